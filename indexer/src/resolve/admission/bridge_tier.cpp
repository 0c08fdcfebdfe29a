// Stage "tier_bridge": references bound across languages along the bridges
// plug-in packages declare and the operator granted (rule 90). A reference
// binds when exactly one destination symbol matches it over every usable
// bridge that serves it. Gated as a whole by the `bridge` work budget.
#include <array>
#include <chrono>
#include <limits>

#include "resolve/admission/bridge_tier_internal.hpp"
#include "resolve/control/budget_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/package/bridges.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

// Scope names and their codes, in the fixed order the scope predicate uses;
// each predicate compares the candidate's columns with the reference's.
struct ScopeDef {
  std::string_view name;
  std::array<std::string_view, 2> equal_columns;  // "" for an unused slot
};
// The index of an entry is its code: same_file is 0, paired_file 1, same_directory 2.
// fill_and_decide stores the code in bridge_refs and bridge_scope_sql compares against it, so both
// must keep reading this one array. The column names are used behind either alias and must
// therefore exist in bridge_refs and bridge_cands alike.
constexpr std::array<ScopeDef, 3> kScopes = {{
    {"same_file", {"file_id", ""}},
    {"paired_file", {"dir", "pair_key"}},
    {"same_directory", {"dir", ""}},
}};

// An unknown name gives no code, and such a bridge is left out by the usability test, the estimate
// and the fill.
std::optional<int> scope_code(std::string_view scope) {
  for (std::size_t i = 0; i < kScopes.size(); ++i)
    if (kScopes[i].name == scope) return static_cast<int>(i);
  return std::nullopt;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// One reference or one candidate symbol. The path later yields the directory and pair keys, the
// name yields the match key.
struct KeyedRow {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::string path;
  std::string name;
};

// Reads (id, file, path, name) rows of one bridge side.
db::IndexResult<std::vector<KeyedRow>> read_rows(db::Connection& conn, const std::string& sql, std::string_view lang,
                                                 std::string_view kind, std::optional<std::int64_t> component) {
  std::vector<KeyedRow> rows;
  auto on_row = [&](const db::Statement& st) {
    rows.push_back(KeyedRow{st.column_int64(0), st.column_int64(1), st.column_text(2), st.column_text(3)});
  };
  // The component is a third bound value, so it has to be passed exactly when the SQL contains ?3:
  // the reference query does, the candidate query does not.
  if (component) {
    VOSSIK_TRY(conn.for_each_row(sql, on_row, lang, kind, *component));
  } else {
    VOSSIK_TRY(conn.for_each_row(sql, on_row, lang, kind));
  }
  return rows;
}

// Works in two phases: for each bridge the references and candidates are copied into temp tables
// with keys computed here, then a single statement joins them over all bridges. The result of
// applying the decisions becomes the tier's count.
db::IndexResult<std::uint64_t> fill_and_decide(Pass& pass, const std::vector<GrantedBridge>& bridges) {
  // The join to file_contributions ties a bridge to references produced by its own source
  // component (?3), so one plug-in's bridge does not bind another's references.
  const std::string refs_sql =
      "SELECT refs.id, refs.file_id, f.path, refs.name FROM refs JOIN files f ON f.id = refs.file_id\n"
      "  JOIN file_contributions fc ON fc.id = refs.contribution_id" +
      pass.admit("pa_bs", "refs.contribution_id", "bridge_source") + "\n WHERE " + pass.unresolved() + " " +
      pass.scope_filter + " AND " + pass.lang_expr +
      " = ?1 AND refs.kind = ?2 AND refs.kind IN ('call', 'method_call', 'type') AND fc.component_id = ?3";
  // Unlike the references, candidates are not narrowed by the pass's scope filter. A partial pass
  // must still see competing symbols outside its scope, or an ambiguous name would look unique and
  // bind.
  const std::string cands_sql =
      "SELECT s.id, s.file_id, f.path, s.name FROM symbols s JOIN files f ON f.id = s.file_id" +
      pass.admit("pa_bd", "s.contribution_id", "bridge_destination") + "\n WHERE s.lang = ?1 AND s.kind = ?2";
  VOSSIK_TRY_ASSIGN(db::Statement put_ref,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.bridge_refs (ref_id, bridge_id, scope_code, file_id,"
                                      " dir, pair_key, match_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  VOSSIK_TRY_ASSIGN(db::Statement put_cand,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.bridge_cands (bridge_id, sym_id, file_id, dir,"
                                      " pair_key, match_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  for (const GrantedBridge& b : bridges) {
    const auto code = scope_code(b.scope);
    if (!code) continue;
    VOSSIK_TRY_ASSIGN(auto refs, read_rows(pass.conn, refs_sql, b.source_lang, b.source_ref_kind, b.source_component_id));
    for (const KeyedRow& r : refs) {
      // Tested for each row, so a stop ends the stage while only temp tables have been written and
      // no reference has been changed.
      VOSSIK_TRY(stop_point(pass));
      // The last argument is false for the reference side and true for the candidate side below. A
      // name that maps to no key cannot match and is skipped.
      const auto key = package::apply_bridge_name_map(b.name_map, r.name, false);
      if (!key) continue;
      VOSSIK_TRY(put_ref.bind_all(r.id, b.id, std::int64_t{*code}, r.file_id, bridge_dir(r.path),
                                  bridge_pair_key(r.path), *key));
      VOSSIK_TRY(put_ref.run());
      // SQLite takes new bindings on a stepped statement only after a reset.
      put_ref.reset();
    }
    VOSSIK_TRY_ASSIGN(auto cands, read_rows(pass.conn, cands_sql, b.dest_lang, b.dest_symbol_kind, std::nullopt));
    for (const KeyedRow& c : cands) {
      VOSSIK_TRY(stop_point(pass));
      const auto key = package::apply_bridge_name_map(b.name_map, c.name, true);
      if (!key) continue;
      VOSSIK_TRY(put_cand.bind_all(b.id, c.id, c.file_id, bridge_dir(c.path), bridge_pair_key(c.path), *key));
      VOSSIK_TRY(put_cand.run());
      put_cand.reset();
    }
  }
  // Grouping by reference alone counts symbols across all its bridges. If bridges 1 and 2 both
  // lead to symbol 7, the distinct count is 1 and the reference binds; if they lead to 7 and 9,
  // the count is 2 and no decision is written. With a count of 1, MIN simply names that one
  // symbol.
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT INTO temp.bridge_decisions (ref_id, target_id, rule)\n"
      "SELECT r.ref_id, MIN(c.sym_id), " + rule_sql(rule::kBridge) +
      " FROM temp.bridge_refs r JOIN temp.bridge_cands c ON c.bridge_id = r.bridge_id AND c.match_key = r.match_key\n"
      " WHERE " + bridge_scope_sql("r", "c") + "\n GROUP BY r.ref_id HAVING COUNT(DISTINCT c.sym_id) = 1;"));
  return execute_single(pass.conn, pass.apply_ref_decisions("bridge_decisions"));
}

// The symbols the bridges' destination sides could scan, summed without
// overflow: the work the stage may write before its decision.
db::IndexResult<std::uint64_t> bridge_estimate(db::Connection& conn, const std::vector<GrantedBridge>& bridges) {
  VOSSIK_TRY_ASSIGN(db::Statement count, conn.prepare("SELECT COUNT(*) FROM symbols WHERE lang = ?1 AND kind = ?2"));
  std::uint64_t sum = 0;
  // Two bridges with the same destination language and kind are counted twice, matching the fill,
  // which reads and stores candidates once per bridge.
  for (const GrantedBridge& b : bridges) {
    if (!scope_code(b.scope)) continue;
    VOSSIK_TRY(count.bind_all(b.dest_lang, b.dest_symbol_kind));
    VOSSIK_TRY_ASSIGN(bool row, count.step());
    const std::int64_t n = row ? count.column_int64(0) : 0;
    count.reset();
    // Leaving here on zero or less also means the cast below keeps its value.
    if (n < 1) continue;
    const auto u = static_cast<std::uint64_t>(n);
    // Comparing with the room left avoids wrapping. With sum at the maximum minus 5, a count of 5
    // reaches the maximum exactly and a count of 6 is clamped to it.
    sum = u > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + u;
  }
  return sum;
}

}  // namespace

std::string bridge_dir(std::string_view path) {
  const auto slash = path.rfind('/');
  // "src/ui/form.ts" gives "src/ui". A bare "form.ts" gives an empty string rather than null, as
  // the dir columns are NOT NULL, so files without a directory share one key.
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string bridge_pair_key(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "src/form.test.ts" gives "form", which pairs it with "src/form.html". ".env" has nothing
  // before its first dot and keeps its whole name, so the key is not empty for a dotfile.
  const std::string_view stem = file.substr(0, file.find('.'));
  return std::string(stem.empty() ? file : stem);
}

// For aliases r and c the second term reads (r.scope_code = 1 AND (c.dir = r.dir AND c.pair_key =
// r.pair_key)). The terms are joined by OR without outer parentheses, so a caller that adds
// another condition has to wrap the result.
std::string bridge_scope_sql(std::string_view ref_alias, std::string_view cand_alias) {
  std::string out;
  for (std::size_t i = 0; i < kScopes.size(); ++i) {
    if (!out.empty()) out += " OR ";
    std::string pred;
    for (std::string_view col : kScopes[i].equal_columns) {
      if (col.empty()) continue;
      if (!pred.empty()) pred += " AND ";
      pred += std::string(cand_alias) + "." + std::string(col) + " = " + std::string(ref_alias) + "." + std::string(col);
    }
    out += "(" + std::string(ref_alias) + ".scope_code = " + std::to_string(i) + " AND (" + pred + "))";
  }
  return out;
}

// The reference kinds repeat the IN lists in fill_and_decide and apply_bridge_influence, so a new
// kind has to be added in all three places. Ambiguity must be "unique" because the decision join
// binds nothing else.
bool bridge_decl_usable(const GrantedBridge& b, std::string_view ambiguity, std::string_view evidence) {
  return one_of(b.source_ref_kind, {"call", "method_call", "type"}) &&
         one_of(b.dest_symbol_kind, {"class", "field", "method", "struct", "function", "interface"}) &&
         scope_code(b.scope).has_value() && one_of(b.name_map, {"lower", "last_segment", "identity"}) &&
         ambiguity == "unique" && one_of(evidence, {"conventional", "structural"}) && b.source_lang != b.dest_lang;
}

db::IndexResult<std::vector<GrantedBridge>> load_granted_bridges(db::Connection& conn) {
  std::vector<GrantedBridge> out;
  VOSSIK_TRY_ASSIGN(bool has_bridges, db::table_exists(conn, "language_bridges"));
  VOSSIK_TRY_ASSIGN(bool has_grants, db::table_exists(conn, "component_capabilities"));
  if (!has_bridges || !has_grants) return out;
  VOSSIK_TRY_ASSIGN(bool scoped_grants, generations::capabilities_have_generation_column(conn));
  VOSSIK_TRY_ASSIGN(bool has_granted, db::column_exists(conn, "language_bridges", "granted"));
  if (!has_granted) return out;
  const std::string sql =
      "SELECT b.id, b.source_component_id, b.source_lang, b.dest_lang, b.source_ref_kind, b.dest_symbol_kind,"
      " b.scope, b.name_map, b.ambiguity, b.evidence\n"
      "  FROM language_bridges b JOIN plugin_generations g ON g.id = b.generation_id AND g.state = 'active'\n"
      "  JOIN component_capabilities cc ON cc.component_id = b.source_component_id AND cc.capability = ?1" +
      generations::generation_join_clause("cc", "g", scoped_grants) + "\n WHERE b.granted = 1 ORDER BY b.id";
  VOSSIK_TRY(conn.for_each_row(
      sql,
      [&](const db::Statement& st) {
        // Aggregate initialisation follows the field order of GrantedBridge, so the first eight
        // selected columns have to stay in that order; swapping two text columns would still
        // compile.
        GrantedBridge b{st.column_int64(0), st.column_int64(1), st.column_text(2), st.column_text(3),
                     st.column_text(4),  st.column_text(5),  st.column_text(6), st.column_text(7)};
        if (bridge_decl_usable(b, st.column_text(8), st.column_text(9))) out.push_back(std::move(b));
      },
      std::string_view("bridge_source")));
  return out;
}

db::IndexStatus tier_bridge(Pass& pass) {
  // Without gating pool_admit has not been filled, so there are no admitted contributions to bind
  // from.
  if (!pass.adm.gating) return {};
  VOSSIK_TRY_ASSIGN(bool refs_have_contribution, db::column_exists(pass.conn, "refs", "contribution_id"));
  // The reference query joins and filters on this column, so an older schema leaves here instead
  // of failing in SQL.
  if (!refs_have_contribution) return {};
  VOSSIK_TRY_ASSIGN(std::vector<GrantedBridge> bridges, load_granted_bridges(pass.conn));
  if (bridges.empty()) return {};
  // The drops clear what a stopped or failed pass left on the connection, since an early return
  // skips the drop at the end. The key of bridge_cands starts with bridge_id and match_key, the
  // two columns the decision join looks up.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.bridge_refs; DROP TABLE IF EXISTS temp.bridge_cands;\n"
      "DROP TABLE IF EXISTS temp.bridge_decisions;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE bridge_refs (ref_id INTEGER NOT NULL, bridge_id INTEGER NOT NULL, scope_code INTEGER NOT NULL,\n"
      "  file_id INTEGER NOT NULL, dir TEXT NOT NULL, pair_key TEXT NOT NULL, match_key TEXT NOT NULL,\n"
      "  PRIMARY KEY (ref_id, bridge_id)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE bridge_cands (bridge_id INTEGER NOT NULL, sym_id INTEGER NOT NULL, file_id INTEGER NOT NULL,\n"
      "  dir TEXT NOT NULL, pair_key TEXT NOT NULL, match_key TEXT NOT NULL,\n"
      "  PRIMARY KEY (bridge_id, match_key, sym_id)) WITHOUT ROWID;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE bridge_decisions (ref_id INTEGER NOT NULL PRIMARY KEY, target_id INTEGER NOT NULL,\n"
      "  rule INTEGER NOT NULL) WITHOUT ROWID;"));
  const std::uint64_t budget =
      read_work_budget_env(ResolverStage::Bridge, pass.budgets.env != nullptr ? *pass.budgets.env : process_budget_env());
  const auto started = std::chrono::steady_clock::now();
  VOSSIK_TRY_ASSIGN(std::uint64_t estimate, bridge_estimate(pass.conn, bridges));
  const auto estimate_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The fill is passed as a callback, so the gate decides from budget and estimate whether it
  // runs. No value back counts as 0 bound references.
  VOSSIK_TRY_ASSIGN(auto changed, budget_gate(pass.budgets, ResolverStage::Bridge, budget, estimate, estimate_ms,
                                              [&]() { return fill_and_decide(pass, bridges); }));
  pass.counts.tier_bridge = changed.value_or(0);
  return pass.conn.execute_batch(
      "DROP TABLE temp.bridge_refs; DROP TABLE temp.bridge_cands; DROP TABLE temp.bridge_decisions;");
}

}  // namespace vossik::indexer::resolve
