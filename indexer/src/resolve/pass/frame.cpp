// One resolution pass: the prologue (pass opened on the control, heartbeat,
// probes, admission, resets), the stages in their fixed order with a DEBUG
// event and a step record after each, and the epilogue (drop batch, summary,
// budget report, count).
#include <sqlite3.h>

#include <array>
#include <chrono>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/control/progress_internal.hpp"
#include "resolve/pass/stage_observer_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

using Clock = std::chrono::steady_clock;

struct StageDef {
  std::string_view name;
  db::IndexStatus (*run)(Pass&);
  bool needs_qualifier;  // neither run nor recorded without refs.qualifier
  bool noop_without_qualifier;  // recorded, nothing done, without refs.qualifier
  // The shared tables (pass/shared_tables_internal.hpp) the stage reads and
  // those it makes or writes, by name; every stage of a scoped pass reads
  // temp.scope_refs and temp.scope_ref_files besides.
  std::string_view reads;
  std::string_view writes;
};

// Stage 1 runs inside the prologue; these follow it in this order. With
// their reads and writes they are the pass's data-flow map.
constexpr std::array<StageDef, 37> kStages = {{
    {"file_keys_file_pkg_build", build_file_keys_file_pkg, false, false,
     "pool_admit admission_moved_files",
     "file_keys file_pkg file_anch file_rows_moved key_rel_moved"},
    {"temp_evidence_indexes", create_temp_evidence_indexes, false, false,
     "",
     ""},
    {"import_rel_build", build_import_rel, false, false,
     "",
     "import_rel reexport_reach"},
    {"import_key_rel_build", build_import_key_rel, false, false,
     "resolve_stats file_keys file_pkg key_rel_moved",
     "key_rel_moved key_rel_kept import_key_rel import_key_spans"},
    {"symbol_buckets_index", create_symbol_buckets_index, false, false,
     "",
     ""},
    {"local_scope", build_local_scope_facts, false, false,
     "",
     "shadow_local shadow_alias local_head fixture_bind fixture_param sym_modlevel sym_free"},
    {"tier1a", run_tier1a, false, false,
     "pool_admit symbol_buckets exported_pools",
     "resolve_stats resolve_decisions"},
    {"tier1b", run_tier1b, false, false,
     "python_import_reach resolve_stats file_pkg import_rel import_key_rel reexport_reach",
     "resolve_decisions"},
    {"tier2", run_tier2, false, false,
     "resolve_stats",
     "resolve_decisions"},
    {"t1q_groups_info", t1q_groups_info, true, false,
     "python_import_refs local_head",
     "qual_refs qual_groups qual_info qual_langs qual_known qual_anchor_files qual_tail_files qual_stem_files "
     "qual_root file_root_anc root_pkg_reach qual_names qual_group_names qual_scands qual_decisions"},
    {"t1q_precompute_glob_tables", t1q_precompute_glob_tables, true, false,
     "file_anch file_rows_moved qual_info",
     "qseg_pkg qual_stem_scands pkg_lang anch_lang_files first_stem"},
    {"t1q_qual_known", t1q_qual_known, true, false,
     "file_keys qual_info qual_langs qseg_pkg pkg_lang",
     "qual_known"},
    {"t1q_qual_root", t1q_qual_root, true, false,
     "file_anch qual_info qual_langs qseg_pkg anch_lang_files",
     "qual_root file_root_anc root_pkg_reach"},
    {"t1q_anchor_files", t1q_anchor_files, true, false,
     "file_keys file_anch qual_info qual_langs qual_known qual_tail_files qual_root file_root_anc root_pkg_reach "
     "qseg_pkg anch_lang_files",
     "qual_anchor_files"},
    {"t1q_stem_files", t1q_stem_files, true, false,
     "file_anch qual_info qual_known qual_root file_root_anc root_pkg_reach first_stem",
     "qual_stem_files"},
    {"t1q_scands", t1q_scands, true, false,
     "qual_refs qual_groups qual_info qual_known qual_anchor_files qual_names qual_group_names",
     "qual_scands qual_syms local_bind"},
    {"t1q_stem_scands", t1q_stem_scands, true, false,
     "sym_modlevel qual_tail_files qual_stem_files qual_group_names qual_syms",
     "qual_scands qual_stem_scands"},
    {"t1q_decide_pass1", t1q_decide_pass1, true, false,
     "file_pkg sym_free qual_groups qual_info qual_scands local_bind",
     "qual_decisions"},
    {"t1q_decide_rel_samefile", t1q_decide_rel_samefile, true, false,
     "sym_free qual_groups qual_info qual_syms",
     "qual_decisions qual_rel_groups"},
    {"t1q_decide_tiebreak", t1q_decide_tiebreak, true, false,
     "file_pkg sym_free qual_groups qual_info qual_stem_scands",
     "qual_decisions"},
    {"t1q_decide_rel_pkg", t1q_decide_rel_pkg, true, false,
     "file_pkg qual_info qual_syms qual_rel_groups",
     "qual_decisions"},
    {"t1q_receiver_veto", t1q_receiver_veto, true, false,
     "file_pkg qual_refs qual_decisions local_bind php_ref_fqn",
     "qual_pick qual_receiver_veto php_ref_fqn"},
    {"tier1q", tier1q_write_back, false, true,
     "qual_refs qual_pick qual_receiver_veto",
     ""},
    {"tier_type_fqn", tier_type_fqn, false, true,
     "qual_refs php_ref_fqn",
     "php_ref_fqn"},
    {"tier3_reachability", tier3_reachability, false, false,
     "python_import_reach symbol_buckets resolve_stats file_pkg file_anch import_rel import_key_rel import_key_spans "
     "sym_free reexport_reach",
     "resolve_decisions own_import_refused"},
    {"apply_update_tiers123", apply_update_tiers123, false, false,
     "python_import_refs python_import_fence python_fence_files resolve_decisions own_import_refused group_sizes "
     "shadow_local shadow_alias fixture_param sym_free php_ref_fqn",
     "php_ref_fqn self_calls"},
    {"apply_pytest_fixture", apply_pytest_fixture, false, false,
     "fixture_bind",
     ""},
    {"tier1r", tier1r, false, true,
     "pool_admit python_import_origin file_keys file_pkg import_rel self_calls",
     ""},
    {"tier_ext", tier_ext, false, false,
     "import_rel import_key_rel",
     ""},
    {"tier_partial", tier_partial, false, false,
     "",
     ""},
    {"tier_bridge", tier_bridge, false, false,
     "",
     ""},
    {"type_ref_reclassify", type_ref_reclassify, false, false,
     "",
     ""},
    {"type_ref_member_access", type_ref_member_access, false, false,
     "",
     "bound_kind_refs"},
    {"access_ref_unbound", access_ref_unbound, false, false,
     "bound_kind_refs",
     ""},
    {"access_ref_to_type", access_ref_to_type, false, false,
     "bound_kind_refs",
     ""},
    {"access_ref_to_member_access", access_ref_to_member_access, false, false,
     "bound_kind_refs",
     ""},
    {"resolution_influence", resolution_influence, false, false,
     "pool_admit file_keys file_pkg import_rel import_key_rel first_stem",
     ""},
}};

// Whether the space- or comma-separated `list` holds `word`.
consteval bool lists(std::string_view list, std::string_view word) {
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find_first_of(" ,", at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

// Every table a stage names is a shared table that names the stage back,
// and every stage a shared table names names that table: the stage map and
// the tables' declarations say the same.
consteval bool stage_map_agrees() {
  for (const StageDef& stage : kStages) {
    for (const bool writes : {false, true}) {
      const std::string_view names = writes ? stage.writes : stage.reads;
      std::size_t at = 0;
      while (at < names.size()) {
        std::size_t end = names.find(' ', at);
        if (end == std::string_view::npos) end = names.size();
        const std::string_view name = names.substr(at, end - at);
        bool found = false;
        for (const SharedTable* t : table::kSharedTables)
          if (t->name == name) found = lists(writes ? t->filled_by : t->read_by, stage.name);
        if (!found) return false;
        at = end + 1;
      }
    }
  }
  for (const SharedTable* t : table::kSharedTables) {
    for (const StageDef& stage : kStages) {
      if (lists(t->filled_by, stage.name) && !lists(stage.writes, t->name)) return false;
      if (lists(t->read_by, stage.name) && !lists(stage.reads, t->name)) return false;
    }
  }
  return true;
}
static_assert(stage_map_agrees(), "kStages and pass/shared_tables_internal.hpp disagree on a table");

// Dropped at the end of a successful pass; the tables kept across passes
// (pool_admit, import_rel, import_key_rel, value_head_refs, ...) are rebuilt
// by the stage that owns them, sym_modlevel, sym_free, the file keys and
// packages and the qualified tier's stems updated by theirs.
constexpr std::string_view kDropBatch =
    "DROP TABLE IF EXISTS temp.reachable_stats; DROP TABLE IF EXISTS temp.t3_groups;"
    " DROP TABLE IF EXISTS temp.t3_reach; DROP TABLE IF EXISTS temp.import_name_target;"
    " DROP TABLE IF EXISTS temp.file_dir; DROP TABLE IF EXISTS temp.dir_bucket;"
    " DROP TABLE IF EXISTS temp.t3_key_buckets; DROP TABLE IF EXISTS temp.t3_file_keys;"
    " DROP TABLE IF EXISTS temp.t3_open; DROP TABLE IF EXISTS temp.recv_keys;"
    " DROP TABLE IF EXISTS temp.shadow_local;"
    " DROP TABLE IF EXISTS temp.shadow_alias; DROP TABLE IF EXISTS temp.shadow_refused;"
    " DROP TABLE IF EXISTS temp.php_ref_fqn; DROP TABLE IF EXISTS temp.self_calls;"
    " DROP TABLE IF EXISTS temp.python_self_call_bases;"
    " DROP TABLE IF EXISTS temp.local_head; DROP TABLE IF EXISTS temp.local_bind;"
    " DROP TABLE IF EXISTS temp.qual_groups; DROP TABLE IF EXISTS temp.qual_info;"
    " DROP TABLE IF EXISTS temp.qual_langs; DROP TABLE IF EXISTS temp.qual_known;"
    " DROP TABLE IF EXISTS temp.qual_anchor_files; DROP TABLE IF EXISTS temp.qual_tail_files;"
    " DROP TABLE IF EXISTS temp.qual_stem_files; DROP TABLE IF EXISTS temp.qual_root;"
    " DROP TABLE IF EXISTS temp.file_root_anc; DROP TABLE IF EXISTS temp.root_pkg_reach;"
    " DROP TABLE IF EXISTS temp.qual_names; DROP TABLE IF EXISTS temp.qual_scands;"
    " DROP TABLE IF EXISTS temp.qual_syms; DROP TABLE IF EXISTS temp.qual_group_names;"
    " DROP TABLE IF EXISTS temp.qseg_pkg; DROP TABLE IF EXISTS temp.qual_stem_scands;"
    " DROP TABLE IF EXISTS temp.qual_decisions; DROP TABLE IF EXISTS temp.tqt_groups;"
    " DROP TABLE IF EXISTS temp.tqt_decisions; DROP TABLE IF EXISTS temp.resolve_decisions;"
    " DROP TABLE IF EXISTS temp.own_import_refused; DROP TABLE IF EXISTS temp.resolve_stats;"
    " DROP TABLE IF EXISTS temp.exported_pools; DROP TABLE IF EXISTS temp.symbol_buckets;"
    " DROP TABLE IF EXISTS temp.group_sizes;"
    " DROP TABLE IF EXISTS temp.scope_ref_files;";

std::uint64_t whole_ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Logs the stage, records it on the control and starts the next stage's clock.
db::IndexStatus finish_stage(Pass& pass, std::string_view name, Clock::time_point& stage_started) {
  const std::uint64_t ms = whole_ms_since(stage_started);
  // What a stage of a full pass freed goes back to the system before the
  // next one allocates: the heap kept it resident, and the stages' working
  // sets do not nest (mixed corpus: the pass at 669 to 771 MB resident
  // instead of 828 MB, the hand-backs 13 to 25 ms each, 0.6 s of a 190 s
  // pass). A scoped pass, a second or so after an edit, would spend a
  // third of it there.
  std::uint64_t trim_us = 0;
  if (pass.full()) {
    const auto t = Clock::now();
    platform::release_free_heap();
    trim_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
  }
  VOSSIK_DEBUG(kTarget, "resolve stage", log::field("perf_step", name), log::field("ms", ms), log::field("trim_us", trim_us));
  if (!pass.warm) {
    pass.control.record_completed_step(name);
    if (const auto& observe = stage_observer()) VOSSIK_TRY(observe(pass.conn, name));
  }
  stage_started = Clock::now();
  return {};
}

db::IndexStatus probe_columns_and_build_expressions(Pass& pass) {
  VOSSIK_TRY_ASSIGN(pass.has_qualifier, db::column_exists(pass.conn, "refs", "qualifier"));
  VOSSIK_TRY_ASSIGN(pass.has_lang, db::column_exists(pass.conn, "refs", "lang"));
  VOSSIK_TRY_ASSIGN(pass.plugin_components, plugin_components_present(pass.conn));
  pass.qualifier_expr = pass.has_qualifier ? "refs.qualifier" : "NULL";
  pass.lang_expr = pass.has_lang ? "refs.lang" : "(SELECT f_lang.lang FROM files f_lang WHERE f_lang.id = refs.file_id)";
  pass.import_lang_expr = pass.has_lang ? "i.lang" : "(SELECT f_lang.lang FROM files f_lang WHERE f_lang.id = i.file_id)";
  pass.pool_class_expr =
      "(CASE WHEN refs.kind = 'method_call' THEN 1 WHEN refs.kind IN ('read','write') THEN 0"
      " WHEN refs.kind = 'type' AND (refs.roles & 65536) = 0 THEN 0 ELSE 2 END)";
  // A member through `super` (`base`) or through a property of the object
  // at hand has its receiver's class only from the class hierarchy, which
  // the receiver tier follows: no name tier reads it as a receiver it knows.
  // Every group key of every reference computes this, the kind tested
  // first: with the hierarchy's test first, one computation over the 6.7 M
  // references of the mixed corpus took 0.78 s instead of 0.57 s.
  pass.recv_proof_expr =
      pass.has_qualifier
          ? "(CASE WHEN refs.kind <> 'method_call' THEN (CASE WHEN " + super_access_predicate(pass.lang_expr) +
                " THEN 1 ELSE 0 END) WHEN refs.qualifier IS NULL THEN 1"
                " WHEN " + inherited_access_predicate(pass.lang_expr) + " THEN 1 WHEN " +
                language_list_predicate(pass.lang_expr, {"csharp", "php"}) +
                " AND refs.qualifier NOT IN ('self','this','$this') THEN 2 ELSE 0 END)"
          : std::string("0");
  return {};
}

// Nothing of an earlier pass survives on the references in scope: no rule on
// an unbound reference, and the re-kinding of the reclassification stages
// undone so that they can decide again.
db::IndexStatus reset_references(Pass& pass) {
  const std::string rule_left =
      pass.has_resolved_by ? "(" + pass.unresolved() + " AND refs.resolved_by IS NOT NULL)" : std::string("0");
  const std::string to_type = "(refs.kind = 'member_access' AND (refs.roles & 262144) = 0)";
  // A real member access (bit 262144) keeps its kind; only rows whose kind
  // really changes are written, so unchanged rows fire no rollup trigger.
  const std::string to_access =
      "(refs.kind IN ('type','member_access','read','write') AND (refs.roles & 12) != 0 AND (refs.roles & 262144) = 0\n"
      "   AND refs.kind <> CASE WHEN (refs.roles & 4) != 0 THEN 'write' ELSE 'read' END)";
  // One scan finds the references that any of the resets below changes (on
  // a fresh index none); the resets then visit only those, by id, in the
  // same order and with the same effect as over every reference. A reference
  // the second reset turns into a type was found by it already.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.reset_refs;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE reset_refs (ref_id INTEGER PRIMARY KEY);\n"
      "INSERT INTO temp.reset_refs (ref_id) SELECT refs.id FROM refs\n WHERE (" + rule_left + " OR " + to_type + " OR " +
      to_access + ") " + pass.scope_filter + ";"));
  const std::string found = "refs.id IN (SELECT ref_id FROM temp.reset_refs) AND ";
  if (pass.has_resolved_by) {
    VOSSIK_TRY(pass.conn.execute_batch("UPDATE refs SET resolved_by = NULL WHERE " + found + rule_left));
  }
  VOSSIK_TRY(pass.conn.execute_batch("UPDATE refs SET kind = 'type' WHERE " + found + to_type));
  VOSSIK_TRY(pass.conn.execute_batch(
      "UPDATE refs SET kind = CASE WHEN (roles & 4) != 0 THEN 'write' ELSE 'read' END WHERE " + found + to_access));
  return pass.conn.execute_batch("DROP TABLE temp.reset_refs;");
}

// The parts of the prologue, timed for the DEBUG log.
void prologue_step(std::string_view step, Clock::time_point& started) {
  VOSSIK_DEBUG(kTarget, "resolve prologue step", log::field("prologue_step", step), log::field("ms", whole_ms_since(started)));
  started = Clock::now();
}

db::IndexStatus run_prologue_and_setup(Pass& pass, const AdmissionContext* admission) {
  Clock::time_point started = Clock::now();
  VOSSIK_TRY_ASSIGN(pass.has_resolved_by, db::column_exists(pass.conn, "refs", "resolved_by"));
  if (admission != nullptr) {
    pass.adm = *admission;
  } else {
    VOSSIK_TRY_ASSIGN(pass.adm, load_admission_context(pass.conn, generations::AdmissionMode::Active, 0));
  }
  VOSSIK_TRY_ASSIGN(pass.influence, influence_grants_signature(pass.conn, pass.adm));
  // The driver collects the scope before its stale-name refill.
  if (!pass.full()) {
    VOSSIK_TRY_ASSIGN(bool collected, db::temp_tables_exist(pass.conn, {"scope_refs"}));
    if (!collected) {
      VOSSIK_TRY_ASSIGN(std::uint64_t taken, collect_refill(pass.conn, false, false, false));
      (void)taken;
      VOSSIK_TRY(collect_scope_refs(pass.conn, false));
    }
    VOSSIK_TRY(collect_scope_ref_files(pass.conn));
    VOSSIK_TRY_ASSIGN(const std::int64_t scope_files, pass.conn.query_int64("SELECT COUNT(*) FROM temp.scope_ref_files"));
    VOSSIK_TRY_ASSIGN(const std::int64_t files, pass.conn.query_int64("SELECT COUNT(*) FROM files"));
    pass.few_scope_files = scope_files * 32 <= files;
  }
  if (!pass.budgets.decides_all) {
    VOSSIK_TRY_ASSIGN(pass.budgets.owed, owed_stages(pass.conn));
  }
  prologue_step("admission_and_scope_files", started);
  VOSSIK_TRY(reset_references(pass));
  VOSSIK_TRY(probe_columns_and_build_expressions(pass));
  prologue_step("reset_references", started);
  VOSSIK_TRY(resolve_python_imports(pass));
  prologue_step("python_imports", started);
  return setup_groups_buckets_stats(pass);
}

db::IndexStatus log_temp_space(db::Connection& conn) {
  if (!log::enabled(log::Level::Debug, kTarget)) return {};
  VOSSIK_TRY_ASSIGN(std::int64_t pages, conn.query_int64("PRAGMA temp.page_count"));
  VOSSIK_TRY_ASSIGN(std::int64_t page_size, conn.query_int64("PRAGMA temp.page_size"));
  VOSSIK_DEBUG(kTarget, "resolve temp space", log::field("temp_pages", pages),
               log::field("temp_bytes", pages * page_size));
  return {};
}

void log_summary(const Pass& pass) {
  const PassCounts& c = pass.counts;
  VOSSIK_INFO(kTarget, "resolve_ref_targets", log::field("tier1_unique", c.tier1_unique),
              log::field("tier1q_anchored", c.tier1q), log::field("tier1r_receiver", c.tier1r),
              log::field("tier2_same_file", c.tier2_same_file), log::field("tier3_import_boost", c.tier3_import_boost),
              log::field("tier3_groups", c.tier3_groups), log::field("tier_ext_method", c.tier_ext),
              log::field("tier_partial", c.tier_partial), log::field("tier_bridge", c.tier_bridge),
              log::field("tier_type_fqn", c.tier_type_fqn), log::field("type_ref_reclassified", c.type_ref_reclassified),
              log::field("type_ref_member_access", c.type_ref_member_access),
              log::field("access_ref_unbound", c.access_ref_unbound), log::field("access_ref_to_type", c.access_ref_to_type),
              log::field("access_ref_to_member_access", c.access_ref_to_member_access),
              log::debug("scope", std::string(pass.scope_debug())));
}

std::uint64_t bound_total(const PassCounts& c) {
  const std::uint64_t bound = c.python_import_origin + c.script_reexport + c.tiers123_measured + c.pytest_fixture + c.tier1q +
                              c.tier_type_fqn + c.tier1r + c.tier_ext + c.tier_partial + c.tier_bridge;
  return bound > c.access_ref_unbound ? bound - c.access_ref_unbound : 0;
}

}  // namespace

std::function<db::IndexStatus(db::Connection&, std::string_view)>& stage_observer() {
  static std::function<db::IndexStatus(db::Connection&, std::string_view)> observer;
  return observer;
}

PartTimes::PartTimes() : on_(log::enabled(log::Level::Debug, kTarget)), last_(Clock::now()) {}

void PartTimes::done(std::string_view part) {
  if (!on_) return;
  const auto now = Clock::now();
  if (!text_.empty()) text_ += ',';
  text_ += part;
  text_ += ':';
  text_ += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
  last_ = now;
}

std::string_view language_family(std::string_view lang) {
  const auto slash = lang.rfind('/');
  if (slash != std::string_view::npos) lang = lang.substr(slash + 1);
  if (lang == "tsx" || lang == "javascript" || lang == "jsx") return "typescript";
  return lang;
}

std::string language_list_predicate(std::string_view lang_expr, std::initializer_list<std::string_view> ids) {
  if (ids.size() == 0) return "0";
  // The same test as "L = 'a' OR L GLOB '*/a' OR ...", with the patterns
  // tried only for a name holding a slash: the built-in languages' rows,
  // nearly all of them, no longer match a pattern per language (several
  // scans of every reference evaluate this per row).
  const std::string l(lang_expr);
  std::string names, patterns;
  for (auto id : ids) {
    if (!names.empty()) {
      names += ", ";
      patterns += " OR ";
    }
    names += "'" + std::string(id) + "'";
    patterns += l + " GLOB '*/" + std::string(id) + "'";
  }
  return "(" + l + " IN (" + names + ") OR (instr(" + l + ", '/') > 0 AND (" + patterns + ")))";
}

std::string super_access_predicate(std::string_view lang_expr) {
  return "(refs.qualifier = 'super' AND " + language_list_predicate(lang_expr, {"python", "typescript", "tsx", "javascript"}) +
         ")";
}

std::string inherited_access_predicate(std::string_view lang_expr) {
  return "(" + super_access_predicate(lang_expr) + "\n OR (refs.kind = 'method_call' AND refs.qualifier = 'base' AND " + language_list_predicate(lang_expr, {"csharp"}) +
         ")\n OR (refs.kind = 'method_call' AND refs.qualifier GLOB 'this.*' AND " +
         language_list_predicate(lang_expr, {"csharp", "typescript", "tsx", "javascript"}) +
         ")\n OR (refs.kind = 'method_call' AND refs.qualifier GLOB '$this->*' AND " +
         language_list_predicate(lang_expr, {"php"}) + "))";
}

std::string importless_predicate(std::string_view lang_expr) {
  return language_list_predicate(lang_expr, {"csharp", "php", "ruby"});
}

std::string refs_of_pairs(std::string_view p) {
  const std::string a(p);
  return " CROSS JOIN refs r ON r.name = " + a + ".name\n"
         "   AND r.id BETWEEN (SELECT MIN(rf.id) FROM refs rf WHERE rf.file_id = " + a + ".file_id)\n"
         "                AND (SELECT MAX(rf.id) FROM refs rf WHERE rf.file_id = " + a + ".file_id)\n"
         "   AND +r.file_id = " + a + ".file_id";
}

db::IndexStatus write_file_ids(db::Connection& conn, std::string_view table, const std::set<std::int64_t>& ids) {
  const std::string name(table);
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp." + name + ";\nCREATE TEMP TABLE " + name +
                                " (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT INTO temp." + name + " (file_id) VALUES (?1)"));
  for (std::int64_t id : ids) {
    VOSSIK_TRY(put.bind_all(id));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

std::string Pass::group_match(std::string_view d) const {
  const std::string a(d);
  return a + ".file_id = refs.file_id AND " + a + ".name = refs.name AND " + a + ".pool_class = " + pool_class_expr +
         " AND " + a + ".qualified = refs.qualified AND " + a + ".recv_unproven = " + recv_proof_expr;
}

db::IndexResult<std::uint64_t> resolve_ref_targets(db::Connection& conn, ResolveScope scope, ResolveControl& control,
                                                   const ResolveOptions& options) {
  auto span = VOSSIK_DEBUG_SPAN(kTarget, "resolve_ref_targets",
                                log::debug("scope", std::string(pipeline::resolve_scope_debug_name(scope))));
  auto entered = span.enter();

  Pass pass(conn, scope, control);
  pass.warm = options.warm_only;
  pass.scope_filter = pass.full() ? std::string() : std::string(kScopedFilter);
  pass.budgets.control = &control;
  pass.budgets.full = pass.full();
  pass.budgets.decides_all = pass.full() && options.decides_every_reference;
  pass.budgets.env = options.env != nullptr ? options.env : &process_budget_env();

  if (!pass.warm) control.begin_resolve_pass(pass.full() ? "full" : "scoped");
  ResolveTicker ticker(control, conn.interrupt_handle());
  ticker.yield = &options.yield_requested;
  ProgressHandlerGuard heartbeat(conn, ticker, options.progress_period_steps);
  pass.ticker = &ticker;
  if (!pass.warm) VOSSIK_TRY(hold_for_test(ticker));

  Clock::time_point stage_started = Clock::now();
  VOSSIK_TRY(run_prologue_and_setup(pass, options.admission));
  VOSSIK_TRY(finish_stage(pass, "setup_groups_buckets_stats", stage_started));

  for (const StageDef& stage : kStages) {
    // A stop that fell between two statements is honoured at the next stage.
    if (ticker.interrupted()) return interrupted_error();
    if (stage.needs_qualifier && !pass.has_qualifier) continue;
    // The influence stage writes every reference when the grants moved, and
    // the grants' signature in any case; it keeps nothing for the next pass.
    if (pass.warm && stage.run == resolution_influence) continue;
    if (!(stage.noop_without_qualifier && !pass.has_qualifier)) VOSSIK_TRY(stage.run(pass));
    VOSSIK_TRY(finish_stage(pass, stage.name, stage_started));
  }
  if (ticker.interrupted()) return interrupted_error();

  VOSSIK_TRY(log_temp_space(conn));
  if (pass.warm) {
    VOSSIK_TRY(conn.execute_batch(kDropBatch));
    return 0;
  }
  VOSSIK_TRY(record_stage_budget(pass.budgets, conn));
  VOSSIK_TRY(conn.execute_batch(kDropBatch));
  log_summary(pass);
  return bound_total(pass.counts);
}

}  // namespace vossik::indexer::resolve
