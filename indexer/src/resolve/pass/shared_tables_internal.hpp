// The temporary tables the resolver's stages share, declared once: each
// table's CREATE (the stage that fills it runs this text, nowhere else is it
// written), the stage that fills it, the stages that read it, and when it is
// dropped. Stage names are those of `kStages` (pass/frame.cpp), whose reads
// and writes name these tables, so that the two make the pass's data-flow
// map; the steps around the stages are named:
//   refill        collect_refill (refill/stale_refill.cpp), before the pass
//   driver        decide_and_resolve (pass/driver.cpp), before and after it
//   scope         collect_scope_refs (refill/scope_refs.cpp)
//   scope_files   collect_scope_ref_files, in the prologue of a scoped pass
//   warm_up       warm_resolve_tables (pass/driver.cpp)
//   admission     the prologue's admission (admission/admission.cpp)
//   python_imports  the prologue's Python import origins
//   edge_rebuild  rebuild_symbol_edges_of_scope (counts/counts_edges.cpp)
// A table one stage alone makes and reads stays in its stage's file, marked
// "scratch: private to this stage". The writer's notes that the refill reads
// (temp.noted_*, temp.stale_name_*, temp.deleted_symbols, ...) are the
// writer's own (db/kept_outline_internal.hpp).
#pragma once

#include <array>
#include <string_view>

namespace vossik::indexer::resolve {

// One temporary table: the SQL that makes it, and its data flow in words. Only `create` is text
// for SQLite; the other members are names and prose, so a stage that starts to fill or read a
// table has to be added here by hand. The views point at string literals, which lets each record
// be a compile-time constant.
struct SharedTable {
  std::string_view name;       // temp.<name>
  std::string_view create;     // the CREATE statement, ending in ';'
  // Names are separated by a space, so a list split over two literals needs the space at the end
  // of the first, as in kFilePkg; without it two names would run into one. A stage that both fills
  // and reads a table stands in both lists, as import_key_rel_build does in kKeyRelMoved.
  std::string_view filled_by;  // stages, by the names above
  std::string_view read_by;
  // The end of a table's life matters to its next CREATE: a text without IF NOT EXISTS fails while
  // the table is still there, so a table kept on the connection has to be dropped before its text
  // runs again.
  std::string_view dropped;
};

namespace table {

// --- Before the pass: the refill of the references the pending work takes back, and the scope.
inline constexpr SharedTable kRefillRefs{
    "refill_refs",
    "CREATE TEMP TABLE refill_refs (ref_id INTEGER PRIMARY KEY, old_target INTEGER) WITHOUT ROWID;",
    "refill driver",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
// The file is the whole key, so a filler that can meet a file twice has to insert distinct rows or
// ignore the conflict.
inline constexpr SharedTable kTypedFiles{
    "typed_files",
    "CREATE TEMP TABLE typed_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "refill driver",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
inline constexpr SharedTable kHierarchyFiles{
    "hierarchy_files",
    "CREATE TEMP TABLE hierarchy_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "refill driver",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
// The classes whose line of ancestors the narrowed refill follows, and the
// supertype references whose classes it follows only once the scope takes
// them in (refill/stale_refill.cpp, `add_hierarchy_files`).
inline constexpr SharedTable kHierarchyClasses{
    "hierarchy_classes",
    "CREATE TEMP TABLE hierarchy_classes (id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "refill scope",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
// Pairs, not a map: one reference may wait for several classes, and several references for one
// class. The key begins with ref_id, so a search by class alone gets no help from it.
inline constexpr SharedTable kHierDeferred{
    "hier_deferred",
    "CREATE TEMP TABLE hier_deferred (ref_id INTEGER NOT NULL, class_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (ref_id, class_id)) WITHOUT ROWID;",
    "refill scope",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
// A name used in two languages has two rows. Both lows must be given at the insert, while the two
// ok flags stay 0 unless something sets them.
inline constexpr SharedTable kStaleNameFloor{
    "stale_name_floor",
    "CREATE TEMP TABLE stale_name_floor (name TEXT NOT NULL, lang TEXT NOT NULL, method_low INTEGER NOT NULL,\n"
    "  value_low INTEGER NOT NULL, method_ok INTEGER NOT NULL DEFAULT 0, value_ok INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (name, lang)) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
// A name and a file share at most one row, with the four other columns side by side in it. A
// second find for the same pair has to be merged into that row, since another plain insert breaks
// the key.
inline constexpr SharedTable kStaleNearFiles{
    "stale_near_files",
    "CREATE TEMP TABLE stale_near_files (name TEXT NOT NULL, file_id INTEGER NOT NULL, by_stem INTEGER NOT NULL,\n"
    "  stem_import INTEGER NOT NULL, stem_by_path INTEGER NOT NULL, subtree INTEGER NOT NULL,\n"
    "  PRIMARY KEY (name, file_id)) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the driver once the refill is unbound, before the pass"};
// A missing table is not an empty one: the refill drops it when the walks at risk are unknown. A
// reader has to check that it exists before selecting from it, as a statement that names a missing
// table fails in the prepare.
inline constexpr SharedTable kOriginRiskFiles{
    "origin_risk_files",
    "CREATE TEMP TABLE origin_risk_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the refill when the walks at risk are unknown; else kept until the next refill"};
// Dropped under the same condition as origin_risk_files, so the two belong together, present or
// absent. The name is the whole key: a row holds for it in whichever file or language it occurs.
inline constexpr SharedTable kOriginRiskNames{
    "origin_risk_names",
    "CREATE TEMP TABLE origin_risk_names (name TEXT PRIMARY KEY) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the refill when the walks at risk are unknown; else kept until the next refill"};
// `every` has no default, and with the file as key a file has one value of it. As with the risk
// tables, a drop marks the reach as unknown, which an empty table would not say.
inline constexpr SharedTable kOriginReachFiles{
    "origin_reach_files",
    "CREATE TEMP TABLE origin_reach_files (file_id INTEGER PRIMARY KEY, every INTEGER NOT NULL) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the refill when the reach at risk is unknown; else kept until the next refill"};
// The reach can be unknown while the walks at risk are known, so the reach tables and the risk
// tables have to be tested separately for being there.
inline constexpr SharedTable kOriginReachNames{
    "origin_reach_names",
    "CREATE TEMP TABLE origin_reach_names (name TEXT PRIMARY KEY) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the refill when the reach at risk is unknown; else kept until the next refill"};
// The files rewritten in place whose changed import rows' walks are bounded
// (python_origin_risk.cpp, `collect_in_place_ends`), and the files those
// walks may have ended in or may end in now.
inline constexpr SharedTable kInPlaceBoundedFiles{
    "in_place_bounded_files",
    "CREATE TEMP TABLE in_place_bounded_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the refill before it is filled again; else kept until the next refill"};
// Walks from one file may end in several, hence the pair as key. The bounded files have their own
// table, in_place_bounded_files, so a bounded file without any end can still be told from a file
// that is not bounded.
inline constexpr SharedTable kInPlaceReachEnds{
    "in_place_reach_ends",
    "CREATE TEMP TABLE in_place_reach_ends (file_id INTEGER NOT NULL, end_file INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, end_file)) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the refill before it is filled again; else kept until the next refill"};
// The relative script imports whose re-export walks may pass through a
// noted file (imports/script_reexports.cpp, `collect_reexport_risk`).
inline constexpr SharedTable kReexportRisk{
    "reexport_risk",
    "CREATE TEMP TABLE reexport_risk (file_id INTEGER NOT NULL, module TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_id, module)) WITHOUT ROWID;",
    "refill",
    "scope",
    "by the scope once read; else by the next refill"};
// The work list of a scoped pass: a bound reference left out of it keeps its target. old_target
// may be null, which leaves room for a reference that had none. The scope and the warm-up both
// make this table, so each one's rows must be dropped before the other runs the CREATE.
inline constexpr SharedTable kScopeRefs{
    "scope_refs",
    "CREATE TEMP TABLE scope_refs (ref_id INTEGER PRIMARY KEY, old_target INTEGER) WITHOUT ROWID;",
    "scope warm_up",
    "every stage of a scoped pass (Pass::scope_filter), edge_rebuild",
    "by the edge rebuild after a scoped pass, by the warm-up after its pass"};
// The references of other files bound into a rewritten file's symbols
// whose carried decisions the scoped pass keeps (scope_refs.cpp,
// `kKeptIncoming`): out of temp.scope_refs, left bound through the unbind,
// their lines' edges and their targets' counts rebuilt all the same.
inline constexpr SharedTable kKeptIncomingRefs{
    "kept_incoming_refs",
    "CREATE TEMP TABLE kept_incoming_refs (ref_id INTEGER PRIMARY KEY, target INTEGER NOT NULL) WITHOUT ROWID;",
    "scope",
    "driver edge_rebuild",
    "by the driver before each pass and by the edge rebuild after a scoped one"};
// The references of a file rewritten in place that nothing it changed can
// move (scope_refs.cpp, `kept_in_place_sql`): out of
// temp.scope_refs and left bound through the unbind; the file's edges are
// rebuilt from them with the others.
inline constexpr SharedTable kKeptInPlaceRefs{
    "kept_in_place_refs",
    "CREATE TEMP TABLE kept_in_place_refs (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "scope",
    "driver",
    "by the driver after the unbind, and before each pass"};
// Lets a stage restrict itself by file without going over scope_refs. It is filled once, in the
// prologue, so a reference added to scope_refs later may belong to a file that is missing here.
inline constexpr SharedTable kScopeRefFiles{
    "scope_ref_files",
    "CREATE TEMP TABLE scope_ref_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "scope_files",
    "every stage of a scoped pass (Pass::referring_files)",
    "at the end of the pass (kDropBatch)"};

// --- The prologue: admission, Python import origins, groups, buckets and statistics.
inline constexpr SharedTable kPoolAdmit{
    "pool_admit",
    "CREATE TEMP TABLE pool_admit (capability TEXT NOT NULL, contribution_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (capability, contribution_id)) WITHOUT ROWID;",
    "admission",
    "python_imports setup_groups_buckets_stats file_keys_file_pkg_build tier1a tier1r resolution_influence",
    "kept on the connection; the admission brings it up to date"};
// The table outlives the pass, so its CREATE may meet it; IF NOT EXISTS then leaves the noted
// files in place. They have to stay until file_keys_file_pkg_build has read them, and emptying the
// table earlier would lose moves that were not yet taken up.
inline constexpr SharedTable kAdmissionMovedFiles{
    "admission_moved_files",
    "CREATE TEMP TABLE IF NOT EXISTS admission_moved_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "admission",
    "file_keys_file_pkg_build",
    "kept on the connection; file_keys_file_pkg_build empties it once read"};
// All four columns form the key: one binding may come from several target files, and the same
// target may stand once shadowed and once not. A reader must therefore expect more than one row
// for a binding.
inline constexpr SharedTable kPythonImportOrigin{
    "python_import_origin",
    "CREATE TEMP TABLE python_import_origin (file_id INTEGER NOT NULL, binding TEXT NOT NULL,\n"
    "  target_file INTEGER NOT NULL, shadowed INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, binding, target_file, shadowed)) WITHOUT ROWID;",
    "python_imports",
    "tier1r",
    "kept on the connection; its filler makes it anew in the next pass"};
// Coarser than python_import_origin, as it has no binding: a pair says that the file reaches the
// target, not through which name. It can't answer a question about a single name.
inline constexpr SharedTable kPythonImportReach{
    "python_import_reach",
    "CREATE TEMP TABLE python_import_reach (file_id INTEGER NOT NULL, target_file INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, target_file)) WITHOUT ROWID;",
    "python_imports",
    "tier1b tier3_reachability",
    "kept on the connection; its filler makes it anew in the next pass"};
// This table has a rowid, and ref_id is that rowid, so a lookup by reference needs no second
// index. A row with a null target_id differs from a missing row; an inner join on the target would
// lose that difference.
inline constexpr SharedTable kPythonImportRefs{
    "python_import_refs",
    "CREATE TEMP TABLE python_import_refs (ref_id INTEGER PRIMARY KEY, target_id INTEGER);",
    "python_imports",
    "t1q_groups_info apply_update_tiers123",
    "kept on the connection; its filler makes it anew in the next pass"};
// `module` is outside the key, so a name in a file has one module at most; a second one breaks the
// key instead of widening the fence. python_fence_files holds files by the same `module` text.
inline constexpr SharedTable kPythonImportFence{
    "python_import_fence",
    "CREATE TEMP TABLE python_import_fence (file_id INTEGER NOT NULL, name TEXT NOT NULL, module TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;",
    "python_imports",
    "apply_update_tiers123",
    "kept on the connection; its filler makes it anew in the next pass"};
// With `module` first in the key, the files of one module lie together. They are stored once per
// module, so the table does not grow with the number of names that are fenced to it.
inline constexpr SharedTable kPythonFenceFiles{
    "python_fence_files",
    "CREATE TEMP TABLE python_fence_files (module TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (module, file_id)) WITHOUT ROWID;",
    "python_imports",
    "apply_update_tiers123",
    "kept on the connection; its filler makes it anew in the next pass"};
// A file with two contributions has a row for each, so a figure for the whole file is a sum over
// contribution_id. That works for the counts only, never for the ids. The ids may be null while
// the counts may not, so a reader should test the count before it uses the id beside it.
inline constexpr SharedTable kSymbolBuckets{
    "symbol_buckets",
    "CREATE TEMP TABLE symbol_buckets (file_id INTEGER NOT NULL, name TEXT NOT NULL, lang TEXT NOT NULL,\n"
    "  pool_class INTEGER NOT NULL, contribution_id INTEGER NOT NULL, exported_n INTEGER NOT NULL,\n"
    "  exported_id INTEGER, private_n INTEGER NOT NULL, private_id INTEGER, all_n INTEGER NOT NULL, any_id INTEGER,\n"
    "  PRIMARY KEY (file_id, name, lang, pool_class, contribution_id)) WITHOUT ROWID;",
    "setup_groups_buckets_stats",
    "tier1a tier3_reachability",
    "at the end of the pass (kDropBatch)"};
// The key has neither file nor contribution, unlike that of symbol_buckets: one row gathers a
// name, language and pool class across files. candidate_id may be null even though candidate_n is
// set.
inline constexpr SharedTable kExportedPools{
    "exported_pools",
    "CREATE TEMP TABLE exported_pools (name TEXT NOT NULL, lang TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  candidate_n INTEGER NOT NULL, candidate_id INTEGER, PRIMARY KEY (name, lang, pool_class)) WITHOUT ROWID;",
    "setup_groups_buckets_stats",
    "tier1a",
    "at the end of the pass (kDropBatch)"};
// The group is the unit the tiers decide: references of one file with the same name, pool class,
// `qualified` and `recv_unproven` share a row and so an answer. A candidate_n above 1 makes the
// group ambiguous (kTier3StatsGroup). Leaving recv_unproven out of a lookup would mix a group with
// its twin, and `lang` is outside the key, so a group has one language.
inline constexpr SharedTable kResolveStats{
    "resolve_stats",
    "CREATE TEMP TABLE resolve_stats (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, candidate_n INTEGER NOT NULL, candidate_id INTEGER,\n"
    "  same_file_n INTEGER NOT NULL, same_file_id INTEGER, lang TEXT NOT NULL, copy_id INTEGER,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;",
    "setup_groups_buckets_stats tier1a",
    "import_key_rel_build tier1b tier2 tier3_reachability",
    "at the end of the pass (kDropBatch)"};
// Has the five-column key of resolve_stats, so a group gets one decision at most. A later tier has
// to leave out the groups already decided (kStatsGroupUndecided), or a plain insert breaks the
// key. An undecided group has no row at all, since target_id can't be null.
inline constexpr SharedTable kResolveDecisions{
    "resolve_decisions",
    "CREATE TEMP TABLE resolve_decisions (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, target_id INTEGER NOT NULL,\n"
    "  tier INTEGER NOT NULL, rule INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;",
    "setup_groups_buckets_stats tier1a tier1b tier2 tier3_reachability",
    "apply_update_tiers123",
    "at the end of the pass (kDropBatch)"};
// Works per reference although the tiers decide per group, so one reference can be held back at
// the write-back while the rest of its group takes the decision. Two stages add to it; the
// write-back has to follow both.
inline constexpr SharedTable kOwnImportRefused{
    "own_import_refused",
    "CREATE TEMP TABLE own_import_refused (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "setup_groups_buckets_stats tier3_reachability",
    "apply_update_tiers123",
    "at the end of the pass (kDropBatch)"};
// Shares the key of resolve_decisions, so a decision finds the size of its group by one lookup,
// without counting the references again. A group may have a size here and no decision there.
inline constexpr SharedTable kGroupSizes{
    "group_sizes",
    "CREATE TEMP TABLE group_sizes (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, lang TEXT NOT NULL, n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;",
    "setup_groups_buckets_stats",
    "apply_update_tiers123",
    "at the end of the pass (kDropBatch)"};

// --- File keys and import relations.
inline constexpr SharedTable kFileKeys{
    "file_keys",
    "CREATE TEMP TABLE IF NOT EXISTS file_keys (file_id INTEGER NOT NULL, key TEXT NOT NULL);",
    "file_keys_file_pkg_build",
    "import_key_rel_build t1q_qual_known t1q_anchor_files tier1r resolution_influence",
    "kept on the connection; its filler brings it up to date"};
// Without a key the table accepts repeated rows and several packages for one file, so a join that
// counts through it needs DISTINCT or EXISTS. pkg_dir is the empty string unless the insert gives
// it.
inline constexpr SharedTable kFilePkg{
    "file_pkg",
    "CREATE TEMP TABLE IF NOT EXISTS file_pkg (file_id INTEGER NOT NULL, pkg_tail TEXT NOT NULL,\n"
    "  pkg_root TEXT NOT NULL, pkg_dir TEXT NOT NULL DEFAULT '');",
    "file_keys_file_pkg_build",
    "import_key_rel_build tier1b t1q_decide_pass1 t1q_decide_tiebreak t1q_decide_rel_pkg t1q_receiver_veto "
    "tier3_reachability tier1r resolution_influence",
    "kept on the connection; its filler brings it up to date"};
// The scope reads this ahead of the pass that brings it up to date, so what it sees is the state
// an earlier pass left on the connection. A change to the filler therefore shows in the scope one
// pass later.
inline constexpr SharedTable kFileAnch{
    "file_anch",
    "CREATE TEMP TABLE IF NOT EXISTS file_anch (file_id INTEGER NOT NULL, pkg_tail TEXT NOT NULL,\n"
    "  pkg_root TEXT NOT NULL);",
    "file_keys_file_pkg_build",
    "scope t1q_precompute_glob_tables t1q_qual_root t1q_anchor_files t1q_stem_files tier3_reachability",
    "kept on the connection; its filler brings it up to date"};
// A note from one stage to the next. If t1q_precompute_glob_tables did not drop it after reading,
// IF NOT EXISTS would keep the old rows and the next pass would take those files for moved again.
inline constexpr SharedTable kFileRowsMoved{
    "file_rows_moved",
    "CREATE TEMP TABLE IF NOT EXISTS file_rows_moved (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "file_keys_file_pkg_build",
    "t1q_precompute_glob_tables",
    "by t1q_precompute_glob_tables once read"};
// import_key_rel_build reads this table and also adds to it, so files noted in one pass can wait
// for the next build. A full pass carries nothing over and drops it.
inline constexpr SharedTable kKeyRelMoved{
    "key_rel_moved",
    "CREATE TEMP TABLE IF NOT EXISTS key_rel_moved (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "file_keys_file_pkg_build import_key_rel_build",
    "import_key_rel_build",
    "by import_key_rel_build in a full pass; else kept on the connection"};
// A mark rather than data, with no key. import_key_rel_build leaves it for the scope of a later
// pass, which is why it stays on the connection; after a full pass it is gone, so the scope must
// cope with its absence.
inline constexpr SharedTable kKeyRelKept{
    "key_rel_kept",
    "CREATE TEMP TABLE IF NOT EXISTS key_rel_kept (mark INTEGER NOT NULL);",
    "import_key_rel_build",
    "scope",
    "by import_key_rel_build in a full pass; else kept on the connection"};
// The pair is directed, and the key folds repeated imports of one file by another into a single
// row. It serves to test whether a relation exists, not to count imports.
inline constexpr SharedTable kImportRel{
    "import_rel",
    "CREATE TEMP TABLE import_rel (file_id INTEGER NOT NULL, target_file_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, target_file_id)) WITHOUT ROWID;",
    "import_rel_build",
    "tier1b tier3_reachability tier1r tier_ext resolution_influence",
    "kept on the connection; its filler makes it anew in the next pass"};
// The files a script file's imported names reach through the re-exports
// of the modules it imports them from, by name (imports/script_reexports.cpp):
// a name passed on from a module is evidence for that module's declaration
// of it, not for every name that module declares.
inline constexpr SharedTable kReexportReach{
    "reexport_reach",
    "CREATE TEMP TABLE reexport_reach (file_id INTEGER NOT NULL, name TEXT NOT NULL, target_file INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, target_file)) WITHOUT ROWID;",
    "import_rel_build",
    "tier1b tier3_reachability",
    "kept on the connection; its filler makes it anew in the next pass"};
// pkg_tail_ok is 0 unless set and is not part of the key, so a pair can't stand once with each
// value: a filler that finds both has to settle on one.
inline constexpr SharedTable kImportKeyRel{
    "import_key_rel",
    "CREATE TEMP TABLE import_key_rel (file_id INTEGER NOT NULL, target_file_id INTEGER NOT NULL,\n"
    "  pkg_tail_ok INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (file_id, target_file_id)) WITHOUT ROWID;",
    "import_key_rel_build",
    "tier1b tier3_reachability tier_ext resolution_influence",
    "kept on the connection; its filler makes it anew in the next pass"};
// One row per file, against one per target in import_key_rel, so tier3_reachability gets a file's
// figures with a single lookup. The same stage fills both tables, and refilling only one would put
// them at odds.
inline constexpr SharedTable kImportKeySpans{
    "import_key_spans",
    "CREATE TEMP TABLE import_key_spans (file_id INTEGER PRIMARY KEY, n INTEGER NOT NULL, lo INTEGER NOT NULL,\n"
    "  hi INTEGER NOT NULL) WITHOUT ROWID;",
    "import_key_rel_build",
    "tier3_reachability",
    "kept on the connection; its filler makes it anew in the next pass"};

// --- Local scope facts.
inline constexpr SharedTable kShadowLocal{
    "shadow_local",
    "CREATE TEMP TABLE shadow_local (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "local_scope",
    "apply_update_tiers123",
    "at the end of the pass (kDropBatch)"};
// file_level has no default: the filler must say for each reference which case it is, and the key
// allows only one. shadow_local makes no such distinction.
inline constexpr SharedTable kShadowAlias{
    "shadow_alias",
    "CREATE TEMP TABLE shadow_alias (ref_id INTEGER PRIMARY KEY, file_level INTEGER NOT NULL) WITHOUT ROWID;",
    "local_scope",
    "apply_update_tiers123",
    "at the end of the pass (kDropBatch)"};
// Unlike the two shadow tables this one is read by t1q_groups_info and not by the write-back, so
// local_scope has to be done before the qualified references are grouped.
inline constexpr SharedTable kLocalHead{
    "local_head",
    "CREATE TEMP TABLE local_head (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "local_scope",
    "t1q_groups_info",
    "at the end of the pass (kDropBatch)"};
// target_id can't be null and a reference has one row, so the choice between several fixtures has
// to be made before the insert. `exists_fixture_bind` asks only whether there is any row.
inline constexpr SharedTable kFixtureBind{
    "fixture_bind",
    "CREATE TEMP TABLE fixture_bind (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL) WITHOUT ROWID;",
    "local_scope",
    "apply_pytest_fixture",
    "kept on the connection; its filler makes it anew in the next pass"};
// Only marks a reference and names no target, so a reference may stand here without a row in
// fixture_bind. The write-back reads the mark; the binding belongs to apply_pytest_fixture.
inline constexpr SharedTable kFixtureParam{
    "fixture_param",
    "CREATE TEMP TABLE fixture_param (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "local_scope",
    "apply_update_tiers123",
    "kept on the connection; its filler makes it anew in the next pass"};
// The writer keeps this set current between passes. Code that adds or removes symbols without
// going through the writer would leave ids here that no longer fit.
inline constexpr SharedTable kSymModlevel{
    "sym_modlevel",
    "CREATE TEMP TABLE sym_modlevel (sid INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "local_scope",
    "t1q_stem_scands",
    "kept on the connection; the writer brings it up to date (db/kept_outline.cpp)"};
// Kept current by the writer, like sym_modlevel. Its readers lie in the qualified tier, in tier 3
// and in the write-back, so a stale id could shift decisions in each of them.
inline constexpr SharedTable kSymFree{
    "sym_free",
    "CREATE TEMP TABLE sym_free (sid INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "local_scope",
    "t1q_decide_pass1 t1q_decide_rel_samefile t1q_decide_tiebreak tier3_reachability apply_update_tiers123",
    "kept on the connection; the writer brings it up to date (db/kept_outline.cpp)"};

// --- The qualified tier (the t1q_ stages) and what later stages read of it.
inline constexpr SharedTable kQualRefs{
    "qual_refs",
    "CREATE TEMP TABLE qual_refs (id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL, pool_class INTEGER NOT NULL, qualifier TEXT NOT NULL, lang TEXT NOT NULL,\n"
    "  head_value INTEGER NOT NULL, contribution_id INTEGER);",
    "t1q_groups_info",
    "t1q_scands t1q_receiver_veto tier1q tier_type_fqn",
    "by tier_type_fqn"};
// Folds qual_refs into groups, so that a qualified name is decided once for the references of a
// file that share the key. `qualifier` and `ref_qualifier` are both in it: one ref_qualifier may
// go with several qualifiers, and each pair is decided by itself.
inline constexpr SharedTable kQualGroups{
    "qual_groups",
    "CREATE TEMP TABLE qual_groups (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualifier TEXT NOT NULL, ref_qualifier TEXT NOT NULL, lang TEXT NOT NULL, head_value INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualifier, ref_qualifier, head_value)) WITHOUT ROWID;",
    "t1q_groups_info",
    "t1q_scands t1q_decide_pass1 t1q_decide_rel_samefile t1q_decide_tiebreak",
    "at the end of the pass (kDropBatch)"};
// One row per qualifier, whatever the file or language, so a fact that differs by language can't
// be kept here; qual_langs and qual_known have the language in their keys. same_file_only is 0
// unless set.
inline constexpr SharedTable kQualInfo{
    "qual_info",
    "CREATE TEMP TABLE qual_info (qualifier TEXT NOT NULL PRIMARY KEY, q_last TEXT NOT NULL, q_first TEXT NOT NULL,\n"
    "  is_relative INTEGER NOT NULL, same_file_only INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;",
    "t1q_groups_info",
    "t1q_precompute_glob_tables t1q_qual_known t1q_qual_root t1q_anchor_files t1q_stem_files t1q_scands "
    "t1q_decide_pass1 t1q_decide_rel_samefile t1q_decide_tiebreak t1q_decide_rel_pkg",
    "at the end of the pass (kDropBatch)"};
// A qualifier used in two languages has two rows here against one in qual_info, so joining the two
// repeats the qual_info row once per language.
inline constexpr SharedTable kQualLangs{
    "qual_langs",
    "CREATE TEMP TABLE qual_langs (qualifier TEXT NOT NULL, lang TEXT NOT NULL, PRIMARY KEY (qualifier, lang)) WITHOUT ROWID;",
    "t1q_groups_info",
    "t1q_qual_known t1q_qual_root t1q_anchor_files",
    "at the end of the pass (kDropBatch)"};
// There is no flag column: a missing pair means not known. The readers have to wait until
// t1q_qual_known is finished, because a half-filled table looks just like a set of negative
// answers.
inline constexpr SharedTable kQualKnown{
    "qual_known",
    "CREATE TEMP TABLE qual_known (qualifier TEXT NOT NULL, lang TEXT NOT NULL, PRIMARY KEY (qualifier, lang)) WITHOUT ROWID;",
    "t1q_groups_info t1q_qual_known",
    "t1q_anchor_files t1q_stem_files t1q_scands",
    "at the end of the pass (kDropBatch)"};
// A qualifier may lead to several files. With the file in the key, two routes to the same file
// give one row and not two candidates.
inline constexpr SharedTable kQualAnchorFiles{
    "qual_anchor_files",
    "CREATE TEMP TABLE qual_anchor_files (qualifier TEXT NOT NULL, lang TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (qualifier, lang, file_id)) WITHOUT ROWID;",
    "t1q_groups_info t1q_anchor_files",
    "t1q_scands",
    "at the end of the pass (kDropBatch)"};
// Has the shape of qual_anchor_files but is filled before it, as t1q_anchor_files reads this table
// while filling that one.
inline constexpr SharedTable kQualTailFiles{
    "qual_tail_files",
    "CREATE TEMP TABLE qual_tail_files (qualifier TEXT NOT NULL, lang TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (qualifier, lang, file_id)) WITHOUT ROWID;",
    "t1q_groups_info",
    "t1q_anchor_files t1q_stem_scands",
    "at the end of the pass (kDropBatch)"};
// Goes to t1q_stem_scands, whereas qual_anchor_files goes to t1q_scands. Merging the two sets
// would feed files found by stem into the search meant for the anchored ones.
inline constexpr SharedTable kQualStemFiles{
    "qual_stem_files",
    "CREATE TEMP TABLE qual_stem_files (qualifier TEXT NOT NULL, lang TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (qualifier, lang, file_id)) WITHOUT ROWID;",
    "t1q_groups_info t1q_stem_files",
    "t1q_stem_scands",
    "at the end of the pass (kDropBatch)"};
// `root` is in the key, so a qualifier may have several roots in one language, and a reader has to
// try each of them. Filled and read by the same stages as file_root_anc and root_pkg_reach, so the
// three have to be complete together.
inline constexpr SharedTable kQualRoot{
    "qual_root",
    "CREATE TEMP TABLE qual_root (qualifier TEXT NOT NULL, lang TEXT NOT NULL, root TEXT NOT NULL,\n"
    "  PRIMARY KEY (qualifier, lang, root)) WITHOUT ROWID;",
    "t1q_groups_info t1q_qual_root",
    "t1q_anchor_files t1q_stem_files",
    "at the end of the pass (kDropBatch)"};
// A file may have many rows, so a join on file_id alone multiplies it; a reader has to fix `anc`
// too. The text is compared byte by byte, so both sides must be spelled alike.
inline constexpr SharedTable kFileRootAnc{
    "file_root_anc",
    "CREATE TEMP TABLE file_root_anc (file_id INTEGER NOT NULL, anc TEXT NOT NULL, PRIMARY KEY (file_id, anc)) WITHOUT ROWID;",
    "t1q_groups_info t1q_qual_root",
    "t1q_anchor_files t1q_stem_files",
    "at the end of the pass (kDropBatch)"};
// Holds no file ids: a pair is stored once however many files lie behind it.
inline constexpr SharedTable kRootPkgReach{
    "root_pkg_reach",
    "CREATE TEMP TABLE root_pkg_reach (root TEXT NOT NULL, pkg_tail TEXT NOT NULL, PRIMARY KEY (root, pkg_tail)) WITHOUT ROWID;",
    "t1q_groups_info t1q_qual_root",
    "t1q_anchor_files t1q_stem_files",
    "at the end of the pass (kDropBatch)"};
// The name alone, without qualifier or language, so it can only serve as a coarse filter on
// symbols. A hit is not yet a match; qual_group_names has the columns for that.
inline constexpr SharedTable kQualNames{
    "qual_names",
    "CREATE TEMP TABLE qual_names (name TEXT PRIMARY KEY) WITHOUT ROWID;",
    "t1q_groups_info",
    "t1q_scands",
    "at the end of the pass (kDropBatch)"};
// Leaves out the file: a hundred files that write the same name after the same qualifier in one
// language cost one row and one search for candidates.
inline constexpr SharedTable kQualGroupNames{
    "qual_group_names",
    "CREATE TEMP TABLE qual_group_names (qualifier TEXT NOT NULL, lang TEXT NOT NULL, name TEXT NOT NULL,\n"
    "  PRIMARY KEY (qualifier, lang, name)) WITHOUT ROWID;",
    "t1q_groups_info",
    "t1q_scands t1q_stem_scands",
    "at the end of the pass (kDropBatch)"};
// `sid` closes the key, so a candidate found in two ways is one row and does not make a name look
// ambiguous. member_only is 0 unless given; the other flags must be set at the insert.
inline constexpr SharedTable kQualScands{
    "qual_scands",
    "CREATE TEMP TABLE qual_scands (qualifier TEXT NOT NULL, lang TEXT NOT NULL, name TEXT NOT NULL,\n"
    "  is_method INTEGER NOT NULL, is_field INTEGER NOT NULL, sid INTEGER NOT NULL, file_id INTEGER NOT NULL,\n"
    "  vis_local INTEGER NOT NULL, member_only INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (qualifier, lang, name, sid)) WITHOUT ROWID;",
    "t1q_groups_info t1q_scands t1q_stem_scands",
    "t1q_decide_pass1",
    "at the end of the pass (kDropBatch)"};
// Has the key of qual_groups, so a group takes one decision at most. Several t1q_decide_ stages
// write here, and as long as each skips the groups already present, their order is their
// precedence.
inline constexpr SharedTable kQualDecisions{
    "qual_decisions",
    "CREATE TEMP TABLE qual_decisions (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualifier TEXT NOT NULL, ref_qualifier TEXT NOT NULL, target_id INTEGER NOT NULL, rule INTEGER NOT NULL,\n"
    "  head_value INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualifier, ref_qualifier, head_value)) WITHOUT ROWID;",
    "t1q_groups_info t1q_decide_pass1 t1q_decide_rel_samefile t1q_decide_tiebreak t1q_decide_rel_pkg",
    "t1q_receiver_veto",
    "at the end of the pass (kDropBatch)"};
inline constexpr SharedTable kQsegPkg{
    "qseg_pkg",
    "CREATE TEMP TABLE qseg_pkg (seg TEXT NOT NULL, pkg_tail TEXT NOT NULL, PRIMARY KEY (seg, pkg_tail)) WITHOUT ROWID;",
    "t1q_precompute_glob_tables",
    "t1q_qual_known t1q_qual_root t1q_anchor_files",
    "at the end of the pass (kDropBatch)"};
// Read by t1q_decide_tiebreak, while t1q_decide_pass1 reads qual_scands. A candidate stored only
// here therefore has no say in the first decision.
inline constexpr SharedTable kQualStemScands{
    "qual_stem_scands",
    "CREATE TEMP TABLE qual_stem_scands (qualifier TEXT NOT NULL, lang TEXT NOT NULL, name TEXT NOT NULL,\n"
    "  is_method INTEGER NOT NULL, is_field INTEGER NOT NULL, sid INTEGER NOT NULL, file_id INTEGER NOT NULL,\n"
    "  vis_local INTEGER NOT NULL, PRIMARY KEY (qualifier, lang, name, sid)) WITHOUT ROWID;",
    "t1q_precompute_glob_tables t1q_stem_scands",
    "t1q_decide_tiebreak",
    "at the end of the pass (kDropBatch)"};
inline constexpr SharedTable kPkgLang{
    "pkg_lang",
    "CREATE TEMP TABLE pkg_lang (pkg_tail TEXT NOT NULL, lang TEXT NOT NULL, PRIMARY KEY (pkg_tail, lang)) WITHOUT ROWID;",
    "t1q_precompute_glob_tables",
    "t1q_qual_known",
    "kept on the connection; its filler makes it anew in the next pass"};
// A file with two roots has a row for each, so counting files takes DISTINCT. The key begins with
// (pkg_tail, lang), which makes the search for the files of a package in one language a prefix
// search.
inline constexpr SharedTable kAnchLangFiles{
    "anch_lang_files",
    "CREATE TEMP TABLE anch_lang_files (pkg_tail TEXT NOT NULL, lang TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
    "  pkg_root TEXT NOT NULL, PRIMARY KEY (pkg_tail, lang, file_id, pkg_root)) WITHOUT ROWID;",
    "t1q_precompute_glob_tables",
    "t1q_qual_root t1q_anchor_files",
    "kept on the connection; its filler makes it anew in the next pass"};
// Several files may share a stem even within one language, so a lookup gives a set of files, not
// an answer. resolution_influence reads it too, so a change to the stems reaches beyond the
// qualified tier.
inline constexpr SharedTable kFirstStem{
    "first_stem",
    "CREATE TEMP TABLE first_stem (stem TEXT NOT NULL, lang TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (stem, lang, file_id)) WITHOUT ROWID;",
    "t1q_precompute_glob_tables",
    "t1q_stem_files resolution_influence",
    "kept on the connection; its filler makes it anew in the next pass"};
// Keyed so that the symbols of one name in one file lie together. visibility, contribution_id and
// parent_id may be null, and `=` or `<>` against a null is not true, so a plain filter such as
// `visibility <> ...` silently leaves those rows out.
inline constexpr SharedTable kQualSyms{
    "qual_syms",
    "CREATE TEMP TABLE qual_syms (file_id INTEGER NOT NULL, name TEXT NOT NULL, id INTEGER NOT NULL,\n"
    "  kind TEXT NOT NULL, lang TEXT NOT NULL, visibility TEXT, contribution_id INTEGER, parent_id INTEGER,\n"
    "  PRIMARY KEY (file_id, name, id)) WITHOUT ROWID;",
    "t1q_scands",
    "t1q_stem_scands t1q_decide_rel_samefile t1q_decide_rel_pkg",
    "at the end of the pass (kDropBatch)"};
// Has neither a line nor a scope: a row tells that the name is bound in the file, not that the
// binding holds at a given reference.
inline constexpr SharedTable kLocalBind{
    "local_bind",
    "CREATE TEMP TABLE local_bind (file_id INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (file_id, name)) WITHOUT ROWID;",
    "t1q_scands",
    "t1q_decide_pass1 t1q_receiver_veto",
    "at the end of the pass (kDropBatch)"};
// Handed from t1q_decide_rel_samefile to t1q_decide_rel_pkg, which drops it. The second stage has
// to do so even when no group is left, or the next pass's CREATE fails.
inline constexpr SharedTable kQualRelGroups{
    "qual_rel_groups",
    "CREATE TEMP TABLE qual_rel_groups (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualifier TEXT NOT NULL, ref_qualifier TEXT NOT NULL, lang TEXT NOT NULL, head_value INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualifier, ref_qualifier, head_value)) WITHOUT ROWID;",
    "t1q_decide_rel_samefile",
    "t1q_decide_rel_pkg",
    "by t1q_decide_rel_pkg"};
// The key lacks the `qualifier` that qual_decisions has. Where one ref_qualifier has decisions
// under two qualifiers, t1q_receiver_veto has to bring them down to one before the insert, or the
// key is broken.
inline constexpr SharedTable kQualPick{
    "qual_pick",
    "CREATE TEMP TABLE qual_pick (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  ref_qualifier TEXT NOT NULL, head_value INTEGER NOT NULL, target_id INTEGER NOT NULL, rule INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, ref_qualifier, head_value)) WITHOUT ROWID;",
    "t1q_receiver_veto",
    "tier1q",
    "by tier1q"};
// A veto is per reference while a pick is per group, so tier1q can give a group its target and
// still leave out single references of it.
inline constexpr SharedTable kQualReceiverVeto{
    "qual_receiver_veto",
    "CREATE TEMP TABLE qual_receiver_veto (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;",
    "t1q_receiver_veto",
    "tier1q",
    "kept on the connection; its filler makes it anew in the next pass"};
// Three stages both fill and read this table, so what it holds depends on how far the pass has
// come. `bound` starts at 0; `fqn` can't be null, so a reference without one has no row.
inline constexpr SharedTable kPhpRefFqn{
    "php_ref_fqn",
    "CREATE TEMP TABLE php_ref_fqn (ref_id INTEGER PRIMARY KEY, fqn TEXT NOT NULL, bound INTEGER NOT NULL DEFAULT 0)\n"
    "  WITHOUT ROWID;",
    "t1q_receiver_veto tier_type_fqn apply_update_tiers123",
    "t1q_receiver_veto tier_type_fqn apply_update_tiers123",
    "at the end of the pass (kDropBatch)"};

// --- The tier write-back, the receiver tier and the reclassification stages.
inline constexpr SharedTable kSelfCalls{
    "self_calls",
    "CREATE TEMP TABLE self_calls (ref_id INTEGER PRIMARY KEY, cls INTEGER, owner INTEGER NOT NULL,\n"
    "  python INTEGER NOT NULL);",
    "apply_update_tiers123",
    "tier1r",
    "at the end of the pass (kDropBatch)"};
// A snapshot: the three access_ref_ stages work from the kinds type_ref_member_access stored, so a
// kind that one of them rewrites in refs does not change what the next one reads here. The last of
// them drops the table, and a reader placed after it would find none.
inline constexpr SharedTable kBoundKindRefs{
    "bound_kind_refs",
    "CREATE TEMP TABLE bound_kind_refs (ref_id INTEGER PRIMARY KEY, kind TEXT NOT NULL, roles INTEGER NOT NULL,\n"
    "  to_type INTEGER NOT NULL, to_field INTEGER NOT NULL, to_ruby_module INTEGER NOT NULL);",
    "type_ref_member_access",
    "access_ref_unbound access_ref_to_type access_ref_to_member_access",
    "by access_ref_to_member_access"};

// Every table above, for the stage map's check (pass/frame.cpp).
inline constexpr std::array kSharedTables = {
    &kRefillRefs,
    &kTypedFiles,
    &kHierarchyFiles,
    &kHierarchyClasses,
    &kHierDeferred,
    &kStaleNameFloor,
    &kStaleNearFiles,
    &kOriginRiskFiles,
    &kOriginRiskNames,
    &kOriginReachFiles,
    &kOriginReachNames,
    &kInPlaceBoundedFiles,
    &kInPlaceReachEnds,
    &kReexportRisk,
    &kScopeRefs,
    &kKeptIncomingRefs,
    &kKeptInPlaceRefs,
    &kScopeRefFiles,
    &kPoolAdmit,
    &kAdmissionMovedFiles,
    &kPythonImportOrigin,
    &kPythonImportReach,
    &kPythonImportRefs,
    &kPythonImportFence,
    &kPythonFenceFiles,
    &kSymbolBuckets,
    &kExportedPools,
    &kResolveStats,
    &kResolveDecisions,
    &kOwnImportRefused,
    &kGroupSizes,
    &kFileKeys,
    &kFilePkg,
    &kFileAnch,
    &kFileRowsMoved,
    &kKeyRelMoved,
    &kKeyRelKept,
    &kImportRel,
    &kReexportReach,
    &kImportKeyRel,
    &kImportKeySpans,
    &kShadowLocal,
    &kShadowAlias,
    &kLocalHead,
    &kFixtureBind,
    &kFixtureParam,
    &kSymModlevel,
    &kSymFree,
    &kQualRefs,
    &kQualGroups,
    &kQualInfo,
    &kQualLangs,
    &kQualKnown,
    &kQualAnchorFiles,
    &kQualTailFiles,
    &kQualStemFiles,
    &kQualRoot,
    &kFileRootAnc,
    &kRootPkgReach,
    &kQualNames,
    &kQualGroupNames,
    &kQualScands,
    &kQualDecisions,
    &kQsegPkg,
    &kQualStemScands,
    &kPkgLang,
    &kAnchLangFiles,
    &kFirstStem,
    &kQualSyms,
    &kLocalBind,
    &kQualRelGroups,
    &kQualPick,
    &kQualReceiverVeto,
    &kPhpRefFqn,
    &kSelfCalls,
    &kBoundKindRefs,
};

}  // namespace table

}  // namespace vossik::indexer::resolve
