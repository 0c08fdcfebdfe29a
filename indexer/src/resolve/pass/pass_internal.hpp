// What one resolution pass hands its stages: the connection inside the
// caller's transaction, the scope and its filter text, the admission context,
// the column probes with the SQL expressions built from them, the budget log
// and the counts that the closing summary reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "resolve/admission/influence_internal.hpp"
#include "resolve/control/budget_internal.hpp"
#include "resolve/control/progress_internal.hpp"
#include "resolve/pass/rules_internal.hpp"
#include "vossik/abi/record.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

struct KeyRelInputs;

inline constexpr std::string_view kTarget = "vossik_indexer::index";

// The role bit of a supertype reference (a base or mixin a class names) and
// the kinds of symbol the class hierarchy takes for classes, as SQL text.
inline const std::string kSupertypeRoleSql = std::to_string(abi::ROLE_SUPERTYPE);
inline constexpr std::string_view kClassKindsSql = "('class', 'interface', 'trait', 'struct', 'enum', 'module', 'impl')";

// A reference is in the scope of a scoped pass when its file was written
// since the last pass, its name is one the pending work touched, or it is a
// member or qualified access in a file naming such a name
// (`collect_scope_refs`). The pass collects these references once into
// temp.scope_refs (references keep their file and name during a pass), so
// that its statements probe a small key set instead of testing an OR per
// row. The target each had before the pass (before the stale-name refill)
// tells the edge rebuild which files the pass changed.
// `narrowed`: the writer's notes are complete (see stale_refill.cpp), so the
// names of the written files are in the stale names already and a noted
// name's unresolved references matter only in a language it changed in.
// Reads temp.refill_refs and temp.typed_files (`collect_refill`).
db::IndexStatus collect_scope_refs(db::Connection& conn, bool narrowed);

// Whether the writer's notes let a pass narrow the stale names' refill: they
// cover every batch since the last pass, every symbol is in the one
// generation and no capability gates the candidates. `loaded` receives the
// admission when it was loaded to decide.
db::IndexResult<bool> narrowing_allowed(db::Connection& conn, bool notes_complete,
                                        std::optional<AdmissionContext>* loaded = nullptr);
// The bound references the pass decides again (temp.refill_refs, with their
// targets), before it unbinds them: those of the stale names, those with a
// qualifier in files whose receivers may be typed anew (temp.typed_files),
// and, with `path_hit`, the qualified ones whose qualifier names a path
// that came or went. Gives their number.
db::IndexResult<std::uint64_t> collect_refill(db::Connection& conn, bool narrowed, bool notes_complete, bool path_hit);
db::IndexStatus unbind_refill(db::Connection& conn);
// The files of every qualifier, which the path refill keeps on the
// connection, read now when none is kept (one scan of the references with a
// qualifier); a kept list is brought up to date.
db::IndexStatus warm_qualifier_files(db::Connection& conn);
// The unresolved references of the noted stale names whose decision may now
// change, into temp.scope_refs (after a narrowed `collect_refill`).
db::IndexStatus collect_noted_unresolved_scope(db::Connection& conn);
// The C# calls whose receiver's name some symbol may have begun or ceased
// to bear (a name of temp.scope_names), bound or not, into temp.scope_refs,
// the bound ones into temp.refill_refs too.
db::IndexStatus collect_receiver_name_scope(db::Connection& conn);
// The unresolved Python references that the narrowed refill would take
// back if bound, in the files whose walks through a file that came, went
// or was rewritten may end elsewhere now, into temp.scope_refs.
db::IndexStatus collect_walked_unresolved_scope(db::Connection& conn);
// temp.typed_files alone (`collect_refill` builds it too).
db::IndexStatus collect_typed_files(db::Connection& conn, bool narrowed);
// The classes whose deferred supertype references (temp.hier_deferred) the
// scope now holds, followed down their lines as the narrowed refill follows
// its seeds: the files that hold or name them join temp.hierarchy_files,
// and their references that the receiver tier bound or may bind join the
// refill and the scope. True when the scope grew.
db::IndexResult<bool> extend_hierarchy_from_scope(db::Connection& conn);
// The references of the files listed in `files_table` (a temp table of
// `file_id`) that the class hierarchy decided, into temp.refill_refs, and
// those with a qualifier it bound or may now bind, into temp.scope_refs
// (refill/stale_refill.cpp).
std::string hierarchy_refill_sql(std::string_view files_table);
std::string hierarchy_scope_sql(std::string_view files_table);
inline constexpr std::string_view kScopedFilter = "AND refs.id IN (SELECT ref_id FROM temp.scope_refs)";
// A character of a path key's segment: a letter, digit, '_' or '-', the
// class `[0-9A-Za-z_-]` of the refill's segment patterns. No byte of a
// UTF-8 sequence is one, as its character is none.
inline bool is_key_segment_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}
// The files of the references in scope (temp.scope_ref_files), built once
// per scoped pass: the only files whose own imports and bindings it reads.
db::IndexStatus collect_scope_ref_files(db::Connection& conn);

// What a scoped pass built and no longer reads, kept on the connection
// (under `kPassLeftovers`) until the driver has reported the pass committed
// and frees it there (`free_pass_leftovers`), or its caller once it has said
// resolution is over (`ResolveOptions::caller_frees_leftovers`); a pass that
// ends some other way frees it when the next one keeps its own. Freeing the
// Python import walks' maps took about 55 ms of a deletion's pass in twisted
// on the mixed corpus (21,735 references in scope), time a reader waited
// for.
inline constexpr std::string_view kPassLeftovers = "resolve.pass_leftovers";
void release_after_pass(db::Connection& conn, std::shared_ptr<void> leftovers);

// What the stages bound or changed, for the pass summary and the result.
struct PassCounts {
  std::uint64_t python_import_origin = 0;
  std::uint64_t script_reexport = 0;
  std::uint64_t tiers123_measured = 0;
  std::uint64_t tier1_unique = 0;
  std::uint64_t tier2_same_file = 0;
  std::uint64_t tier3_import_boost = 0;
  std::uint64_t tier3_groups = 0;
  std::uint64_t pytest_fixture = 0;
  std::uint64_t tier1q = 0;
  std::uint64_t tier1r = 0;
  std::uint64_t tier_ext = 0;
  std::uint64_t tier_partial = 0;
  std::uint64_t tier_bridge = 0;
  std::uint64_t tier_type_fqn = 0;
  std::uint64_t type_ref_reclassified = 0;
  std::uint64_t type_ref_member_access = 0;
  std::uint64_t access_ref_unbound = 0;
  std::uint64_t access_ref_to_type = 0;
  std::uint64_t access_ref_to_member_access = 0;
};

struct Pass {
  Pass(db::Connection& c, ResolveScope s, ResolveControl& ctl) : conn(c), scope(s), control(ctl) {}

  db::Connection& conn;
  ResolveScope scope;
  ResolveControl& control;
  AdmissionContext adm;
  StageBudgetLog budgets;

  bool has_resolved_by = false;
  bool has_qualifier = false;
  bool has_lang = false;
  // A component other than the built-in extractors is installed
  // (`plugin_components_present`), probed once per pass.
  bool plugin_components = false;

  std::string scope_filter;      // "" in a full pass
  std::string qualifier_expr;    // refs.qualifier, or NULL
  std::string lang_expr;         // the language of a `refs` row
  std::string import_lang_expr;  // the language of an `imports` row aliased i
  std::string pool_class_expr;
  std::string recv_proof_expr;
  // 1 for a reference whose qualifier head is a value at its site; set by
  // the qualified tier's first step.
  std::string head_value_expr = "0";

  PassCounts counts;
  // Computed before the tiers run, applied by the last stage.
  InfluenceGrants influence;
  // The pass's heartbeat, for the stop points of its loops (none outside a pass).
  ResolveTicker* ticker = nullptr;
  // What the import key stage read of every file (the file keys, package
  // tails and code files' paths, resolve/imports/file_keys_internal.hpp), for the
  // stages after it: the files and those tables do not change during the
  // pass, and reading them again cost each later reader 35,000 paths.
  std::shared_ptr<const KeyRelInputs> key_rel_inputs;
  // A warm-up (ResolveOptions::warm_only): nothing recorded, no stage that
  // can write outside the scope.
  bool warm = false;
  // temp.php_ref_fqn is built (`ensure_php_ref_names`).
  bool php_names_built = false;

  bool full() const { return scope == ResolveScope::Full; }
  // An unresolved reference. Most references of an index stay unresolved, so
  // the unary plus keeps SQLite from reading them one by one through the
  // target index: a full pass scans `refs` in order, a scoped one is driven
  // by its scope's keys.
  std::string unresolved() const { return "+refs.target_id IS NULL"; }
  // " AND <file_column> IN (the files of the references in scope)" in a
  // scoped pass, "" in a full one: for the per-file facts (import relations,
  // bindings) that only a referring file's own groups read, so a scoped pass
  // builds them for its files alone.
  std::string referring_files(std::string_view file_column) const {
    if (full()) return {};
    return " AND " + std::string(file_column) + " IN (SELECT file_id FROM temp.scope_ref_files)";
  }
  // A scoped pass whose referring files are at most a thirty-second of the
  // index's (set in the prologue). A read of the symbols of some kinds in
  // those files then goes through the file index (`kind_of`): through the
  // kind index it reads every symbol of the kinds in the project, a fixed
  // cost of each pass (the classes and structs of the mixed corpus, 42,645
  // of them: 22 ms; through the file index, the 55 files of a small Python
  // move: 0.4 ms). Past that share the kind index reads less.
  bool few_scope_files = false;
  // The kind column of a symbol read for the referring files, as the
  // planner should use it: without its index when the files are few.
  std::string kind_of(std::string_view alias) const {
    std::string column(few_scope_files ? "+" : "");
    column.append(alias).append(".kind");
    return column;
  }
  std::string_view scope_debug() const { return pipeline::resolve_scope_debug_name(scope); }
  // The admission join of one capability for a contribution column.
  std::string admit(std::string_view alias, std::string_view column, std::string_view capability) const {
    return pool_admit_join(adm, alias, column, capability);
  }
  // The admission of one capability for a statement that reads a whole
  // table once in a full pass (`join` after its FROM, `filter` after its
  // WHERE): there the admitted contributions are listed once and each row
  // looks its own up among them, where the join's probe compares the
  // capability's text first (the receiver tier's scan of the references of
  // the mixed corpus, 1.3 M rows kept: 1.72 s of CPU against 2.01 s). The
  // unary plus keeps SQLite from driving the scan from that list through a
  // contribution index. A scoped pass keeps the join: the list would be
  // built for each of its statements, whatever the few rows they read.
  struct ScanAdmission {
    std::string join;
    std::string filter;
  };
  ScanAdmission admit_scan(std::string_view alias, std::string_view column, std::string_view capability) const {
    if (!full()) return {admit(alias, column, capability), {}};
    if (!adm.gating) return {};
    return {{}, " AND +" + std::string(column) + " IN (SELECT contribution_id FROM pool_admit WHERE capability = '" +
                    std::string(capability) + "')"};
  }
  std::string import_generation_filter(std::string_view generation_column, std::string_view file_column) const {
    return generation_filter_clause(adm, generation_column, file_column);
  }
  // The SET list that binds a reference: the target, and the rule too when
  // the schema keeps rules.
  std::string write_back(std::string_view target, std::string_view rule_expr) const {
    if (!has_resolved_by) return "target_id = " + std::string(target);
    return "(target_id, resolved_by) = (" + std::string(target) + ", " + std::string(rule_expr) + ")";
  }
  // Binds the still unresolved references of a per-reference decision table
  // (ref_id, target_id, rule). The decisions find their rows by id: joined
  // as UPDATE ... FROM, SQLite walks every unresolved reference of the index
  // through the target index instead.
  std::string apply_ref_decisions(std::string_view table) const {
    const std::string t = "temp." + std::string(table);
    const std::string value = has_resolved_by ? "(target_id, resolved_by) = (SELECT d.target_id, d.rule"
                                              : "target_id = (SELECT d.target_id";
    return "UPDATE refs SET " + value + " FROM " + t + " d WHERE d.ref_id = refs.id)\n WHERE refs.id IN (SELECT ref_id FROM " +
           t + ") AND " + unresolved();
  }
  // The target of `refs` row `alias` as a pass from nothing bound has it
  // when the receiver tier reads it: bound by the stages before the tier
  // only (with `written_back`, by the tier's own decisions too). A pass that
  // keeps references bound by the last one (a scoped pass outside its
  // scope, a full pass that keeps the bound references) meets them as the
  // whole of that pass left them: read as they stand, the C# receiver of
  // `owner_item.Text` (a field named without `this`, which this tier binds
  // itself) typed the access there and not in a cold index.
  std::string target_at_receiver_tier(std::string_view alias, bool written_back) const {
    const std::string a(alias);
    if (!has_resolved_by) return a + ".target_id";
    return "(CASE WHEN " + a + ".resolved_by IN " +
           (written_back ? rules_after_receiver_tier_sql() : rules_from_receiver_tier_sql()) + " THEN NULL ELSE " + a +
           ".target_id END)";
  }
  // The group key of a `refs` row compared with table alias `d`.
  std::string group_match(std::string_view d) const;
};

// The stop point of one turn of a stage's long loop in C++ (see
// `loop_stop_point`): `VOSSIK_TRY(stop_point(pass));` at the top of its body.
inline db::IndexStatus stop_point(Pass& pass) { return loop_stop_point(pass.ticker); }

// The contributions `Pass::admit` keeps for a capability, for a scan that
// filters in memory instead of joining; none when the pass gates nothing.
using AdmittedContributions = std::optional<std::unordered_set<std::int64_t>>;
db::IndexResult<AdmittedContributions> admitted_contributions(Pass& pass, std::string_view capability);
// Whether the admission join would keep a row of that contribution (a row
// without one only when nothing is gated).
inline bool admits(const AdmittedContributions& set, std::optional<std::int64_t> contribution) {
  return !set || (contribution && set->contains(*contribution));
}

// A C# constructor (a method `s` named like the class holding it): no
// candidate of a type position or a call, where its class's name means the
// class. Counted with the class, every type with a constructor of its own
// had two or more candidates, and 78,700 type references of the C# corpus
// (mono) had no other.
inline constexpr std::string_view kCsharpConstructor =
    "(s.kind = 'method' AND s.lang = 'csharp' AND EXISTS (SELECT 1 FROM symbols ctor_of\n"
    "   WHERE ctor_of.id = s.parent_id AND ctor_of.name = s.name))";

// (L = 'a' OR L GLOB '*/a' OR ...); "0" for an empty list.
std::string language_list_predicate(std::string_view lang_expr, std::initializer_list<std::string_view> ids);
// The language of a file or symbol without the host of an embedded one, the
// script languages as one ("typescript").
std::string_view language_family(std::string_view lang);
// A `refs` row reaching a member through `super` (`base`) or through a
// property of the object at hand (`this.store.save()`): its receiver's class
// comes from the class hierarchy alone (resolve/tiers/inherited_members.cpp).
std::string inherited_access_predicate(std::string_view lang_expr);
// Its one arm that holds for a reference of any kind: a member read or
// called through `super`.
std::string super_access_predicate(std::string_view lang_expr);

// The milliseconds of a step's parts, in order ("pools:30,groups:1"), for
// its DEBUG event; nothing is measured while the resolver's DEBUG is off.
class PartTimes {
 public:
  PartTimes();
  // Ends the part named `part`, begun where the one before ended.
  void done(std::string_view part);
  const std::string& text() const { return text_; }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
  std::string text_;
};
// The languages whose files cannot import one another by path.
std::string importless_predicate(std::string_view lang_expr);
// " CROSS JOIN refs r ..." over the (file_id, name) pairs of the rows `p`:
// the references `r` of each pair. A file's references are written
// together, so their ids lie in the file's id range: the name index is
// walked only inside that range, and a name common in the index costs only
// its uses in that file (the file itself is still checked).
std::string refs_of_pairs(std::string_view p);

// `temp.<table>` made afresh, one row `file_id` for each of `ids`: the file
// sets a refill works out in memory, for its statements to join.
db::IndexStatus write_file_ids(db::Connection& conn, std::string_view table, const std::set<std::int64_t>& ids);

// The edge rebuild after a scoped pass, equal to the whole-index rebuild:
// the edges of the files it wrote, and of those it changed a reference's
// target in (with `deletions_noted`, only of the symbols placed on the lines
// of those references). Reads and then drops temp.scope_refs. With
// `deletions_noted` (the writer's deletion notes are complete) the edges left
// dangling are found from those notes.
db::IndexStatus rebuild_symbol_edges_of_scope(db::Connection& conn, bool deletions_noted);

// The incremental recount of a scoped pass: while the pass writes, a TEMP
// trigger notes in temp.count_stale the old and new target of every
// reference whose target changes (the writer noted there the targets of the
// references its batches deleted); only those symbols are counted again,
// which gives the whole-index recount when the notes started from exact counts.
db::IndexStatus begin_counting_changes(db::Connection& conn);
db::IndexStatus recount_changed_symbols(db::Connection& conn);
// Removes the trigger; also after a rollback (harmless when absent).
db::IndexStatus end_counting_changes(db::Connection& conn);

// --- stages --------------------------------------------------------------------
// Python import origins (stage 1, before the groups).
db::IndexStatus resolve_python_imports(Pass& pass);
// Stage 1: groups, buckets, pools and statistics.
db::IndexStatus setup_groups_buckets_stats(Pass& pass);
// Stages 2 to 5: file keys, package rows and import relations.
db::IndexStatus build_file_keys_file_pkg(Pass& pass);
db::IndexStatus create_temp_evidence_indexes(Pass& pass);
db::IndexStatus build_import_rel(Pass& pass);
db::IndexStatus build_import_key_rel(Pass& pass);
// Stage 6.
db::IndexStatus create_symbol_buckets_index(Pass& pass);
// Stage 7: local-scope facts.
db::IndexStatus build_local_scope_facts(Pass& pass);
// Stages 8 to 10: the unqualified tiers. Tier 1 first narrows the pools of a
// few definitions to the referring file's own copy of a tree
// (groups/copy_unique.cpp).
db::IndexStatus narrow_unique_by_copy(Pass& pass);
// The most definitions a pool may hold for that narrowing: a name defined
// once per copy in up to eight copies, or twice in four. The refill's floor
// reads it: a name whose definitions stay above it cannot become unique in a
// copy.
inline constexpr std::int64_t kCopyUniqueMax = 8;
db::IndexStatus run_tier1a(Pass& pass);
db::IndexStatus run_tier1b(Pass& pass);
db::IndexStatus run_tier2(Pass& pass);
// Stages 11 to 24: the qualified tier (11 to 23 only with refs.qualifier).
db::IndexStatus t1q_groups_info(Pass& pass);
db::IndexStatus t1q_precompute_glob_tables(Pass& pass);
db::IndexStatus t1q_qual_known(Pass& pass);
db::IndexStatus t1q_qual_root(Pass& pass);
db::IndexStatus t1q_anchor_files(Pass& pass);
db::IndexStatus t1q_stem_files(Pass& pass);
db::IndexStatus t1q_scands(Pass& pass);
db::IndexStatus t1q_stem_scands(Pass& pass);
db::IndexStatus t1q_decide_pass1(Pass& pass);
db::IndexStatus t1q_decide_rel_samefile(Pass& pass);
db::IndexStatus t1q_decide_tiebreak(Pass& pass);
db::IndexStatus t1q_decide_rel_pkg(Pass& pass);
db::IndexStatus t1q_receiver_veto(Pass& pass);
db::IndexStatus tier1q_write_back(Pass& pass);
// Stage 25.
db::IndexStatus tier_type_fqn(Pass& pass);
// Stage 26.
db::IndexStatus tier3_reachability(Pass& pass);
// Inside stage 26: the own-import rule, after `reachable_stats` is built.
db::IndexStatus follow_own_imports(Pass& pass);
// Stages 27 and 28.
db::IndexStatus apply_update_tiers123(Pass& pass);
// Inside stage 27: the calls on the object at hand (`self`, `this`,
// `$this`) whose decided method belongs to no class of the calling class's
// hierarchy, into temp.shadow_refused (groups/self_calls.cpp). Read off
// temp.tier_matches, whose `self_call` marks the references that
// `self_call_terms_sql` holds for.
db::IndexStatus refuse_foreign_self_calls(Pass& pass);
// The terms of a `refs` row alone that make it such a call.
std::string self_call_terms_sql(const Pass& pass);
// Ruby keeps no qualifier for a receiver that is no plain name (`@x.m`,
// `a.b.m`, `Const.m`, `1.kilobyte`) nor for a bare call: whether a
// reference `r` stands right after another reference on its line that reads
// as its receiver (a chained call, an instance variable, a constant) or is
// marked as written with one that ends in no reference (`qualified`), with
// `kind` one of:
// "constant" (the receiver names a class or module), "value" (any other
// receiver) or "none" (no receiver written: a call on `self`).
std::string ruby_written_receiver_sql(std::string_view r, std::string_view kind);
// Whether reference `r` (language `lang_expr`), a supertype, would bind the
// class `t` it is declared on: a class never extends itself (in the
// languages whose supertype clauses hold no type arguments; in C#, by
// its arity: see `arity_overload_language_sql`).
std::string self_extension_sql(std::string_view r, std::string_view lang_expr, std::string_view t);
// The arity of supertype reference `r` as written in the header of class
// `t` (its signature), NULL where the header does not show it.
std::string supertype_arity_sql(std::string_view r, std::string_view t);
// Whether `lang_expr` is a language that declares types of one name with
// several arities (C#: `AuditRule` and `AuditRule<T>`), so that a
// supertype of another arity than its class is another declaration. In
// TypeScript and Rust one name is one declaration, and a type parameter's
// default lets `class Node<T = any> extends Base<Node>` name the class
// itself with fewer arguments.
std::string arity_overload_language_sql(std::string_view lang_expr);
// temp.php_ref_fqn (ref_id, fqn): the lower-case fully qualified name each
// unresolved PHP class name in scope denotes by its file's namespace and
// imports (tiers/php_names.cpp); built once per pass, by the first stage
// that reads it.
db::IndexStatus ensure_php_ref_names(Pass& pass);
// Whether reference `ref_id` denotes, by temp.php_ref_fqn, another name
// than the qualified name of symbol `t`.
std::string php_name_mismatch_sql(std::string_view ref_id, std::string_view t);
// Binds each unresolved PHP class name of temp.php_ref_fqn (a type, or the
// call of `new C`) to the one project class carrying the full name it
// denotes (rule 50); returns how many.
db::IndexResult<std::uint64_t> bind_php_full_names(Pass& pass);
db::IndexStatus apply_pytest_fixture(Pass& pass);
// Stage 29.
db::IndexStatus tier1r(Pass& pass);
// Inside stage 29: temp.recv_origin, behind the `tier1r_origin` budget.
db::IndexStatus build_receiver_origins(Pass& pass);
// Stages 30 and 31.
db::IndexStatus tier_ext(Pass& pass);
db::IndexStatus tier_partial(Pass& pass);
// Stage 32.
db::IndexStatus tier_bridge(Pass& pass);
// Stages 33 to 37.
db::IndexStatus type_ref_reclassify(Pass& pass);
db::IndexStatus type_ref_member_access(Pass& pass);
db::IndexStatus access_ref_unbound(Pass& pass);
db::IndexStatus access_ref_to_type(Pass& pass);
db::IndexStatus access_ref_to_member_access(Pass& pass);
// Stage 38.
db::IndexStatus resolution_influence(Pass& pass);

}  // namespace vossik::indexer::resolve
