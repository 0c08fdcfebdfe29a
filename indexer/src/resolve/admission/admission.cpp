// Which plug-in generation's rows a resolver query sees, and whether candidate
// pools are gated by the capabilities granted to the producing component.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

// What admission follows from besides each contribution's own component and
// generation: the mode, the generations' states and the grants.
db::IndexResult<std::string> pool_admit_basis(db::Connection& conn, generations::AdmissionMode mode,
                                              std::int64_t generation, bool grants_generation_scoped) {
  VOSSIK_TRY_ASSIGN(std::string states,
                    conn.query_text("SELECT COALESCE((SELECT group_concat(x, ';') FROM (SELECT id || ':' || state AS x\n"
                                    "  FROM plugin_generations ORDER BY id)), '')"));
  VOSSIK_TRY_ASSIGN(std::string grants,
                    conn.query_text(std::string("SELECT COALESCE((SELECT group_concat(x, ';') FROM (SELECT component_id") +
                                    (grants_generation_scoped ? " || ':' || generation_id" : "") +
                                    " || ':' || capability AS x FROM component_capabilities ORDER BY 1)), '')"));
  return std::to_string(static_cast<int>(mode)) + ":" + std::to_string(generation) + ":" +
         (grants_generation_scoped ? "1" : "0") + "|" + states + "|" + grants;
}

// The admitted (contribution, capability) pairs. They stay on the connection
// from one load to the next with the contributions they were admitted from
// (id, component, generation, file) and their basis: an active-mode load with the
// same basis admits again only the contributions that came, went or changed
// since, found by comparing the contributions with the kept list.
// The files whose admitted contributions may have moved since a table
// derived from them was last brought up to date (`file_id` -1: every file,
// the pairs were built anew). Its reader empties it.
const std::string kMovedFiles =
    std::string(table::kAdmissionMovedFiles.create) + "\n";

// temp.pool_admit_changed: the contributions that came, went or changed
// since the kept list was made (an id on one side only, or with another
// component, generation or file). Both sides are keyed by id, so the two
// read in id order and merged meet every id of either once and list the
// same ids as probing each side's ids in the other, which cost 11 and 8 ms
// a pass on the mixed corpus's 35,063 contributions. The four columns are
// integers, never null, on either side.
db::IndexStatus collect_changed_contributions(db::Connection& conn) {
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.pool_admit_changed;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE pool_admit_changed (id INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  using Contribution = std::array<std::int64_t, 4>;  // id, component, generation, file
  const auto read = [&](std::string_view table, std::vector<Contribution>& into) {
    return conn.for_each_row(
        "SELECT id, component_id, generation_id, file_id FROM " + std::string(table) + " ORDER BY id",
        [&](const db::Statement& row) {
          into.push_back({row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3)});
        });
  };
  std::vector<Contribution> now, was;
  VOSSIK_TRY(read("file_contributions", now));
  VOSSIK_TRY(read("temp.pool_admit_contributions", was));
  std::vector<std::int64_t> changed;
  std::size_t n = 0, w = 0;
  while (n < now.size() || w < was.size()) {
    if (w == was.size() || (n < now.size() && now[n][0] < was[w][0])) changed.push_back(now[n++][0]);
    else if (n == now.size() || was[w][0] < now[n][0]) changed.push_back(was[w++][0]);
    else {
      if (now[n] != was[w]) changed.push_back(now[n][0]);
      ++n;
      ++w;
    }
  }
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO temp.pool_admit_changed (id) VALUES (?1)"));
  for (const std::int64_t id : changed) {
    VOSSIK_TRY(put.bind_all(id));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

db::IndexStatus fill_pool_admit(db::Connection& conn, generations::AdmissionMode mode, std::int64_t generation,
                                bool grants_generation_scoped) {
  const std::string admitted = generations::capability_admission_clause(mode, generation, grants_generation_scoped);
  std::string basis;
  bool kept = false;
  if (mode == generations::AdmissionMode::Active) {
    VOSSIK_TRY_ASSIGN(basis, pool_admit_basis(conn, mode, generation, grants_generation_scoped));
    VOSSIK_TRY_ASSIGN(const bool tables,
                      db::temp_tables_exist(conn, {"pool_admit", "pool_admit_contributions", "pool_admit_basis"}));
    if (tables) {
      VOSSIK_TRY_ASSIGN(kept, conn.exists("SELECT 1 FROM temp.pool_admit_basis WHERE basis = ?1", basis));
    }
  }
  if (kept) {
    VOSSIK_TRY(collect_changed_contributions(conn));
    // The capabilities are stepped through the primary key one by one:
    // read as the distinct capabilities of every admitted pair, they cost
    // each pass a scan of all the pairs.
    return conn.execute_batch(
        std::string(kMovedFiles) +
        "INSERT OR IGNORE INTO temp.admission_moved_files (file_id)\n"
        "  SELECT file_id FROM temp.pool_admit_contributions WHERE id IN (SELECT id FROM temp.pool_admit_changed);\n"
        "INSERT OR IGNORE INTO temp.admission_moved_files (file_id)\n"
        "  SELECT file_id FROM file_contributions WHERE id IN (SELECT id FROM temp.pool_admit_changed);\n"
        "DELETE FROM temp.pool_admit WHERE contribution_id IN (SELECT id FROM temp.pool_admit_changed)\n"
        "   AND capability IN (WITH RECURSIVE caps (c) AS (SELECT MIN(capability) FROM temp.pool_admit\n"
        "                        UNION ALL SELECT (SELECT MIN(capability) FROM temp.pool_admit WHERE capability > c)\n"
        "                          FROM caps WHERE c IS NOT NULL)\n"
        "                      SELECT c FROM caps WHERE c IS NOT NULL);\n"
        "DELETE FROM temp.pool_admit_contributions WHERE id IN (SELECT id FROM temp.pool_admit_changed);\n"
        "INSERT INTO temp.pool_admit_contributions\n"
        "  SELECT id, component_id, generation_id, file_id FROM file_contributions\n"
        "   WHERE id IN (SELECT id FROM temp.pool_admit_changed);\n"
        "INSERT OR IGNORE INTO temp.pool_admit (contribution_id, capability)\n" + admitted +
        "\n WHERE fc.id IN (SELECT id FROM temp.pool_admit_changed);\n"
        "DROP TABLE temp.pool_admit_changed;");
  }
  VOSSIK_TRY(conn.execute_batch(
      std::string(kMovedFiles) + "INSERT OR IGNORE INTO temp.admission_moved_files (file_id) VALUES (-1);\n"
      "DROP TABLE IF EXISTS temp.pool_admit; DROP TABLE IF EXISTS temp.pool_admit_contributions;\n"
      "DROP TABLE IF EXISTS temp.pool_admit_basis;\n" +
      std::string(table::kPoolAdmit.create) + "\n"
      "INSERT OR IGNORE INTO temp.pool_admit (contribution_id, capability)\n" + admitted + ";"));
  if (mode != generations::AdmissionMode::Active) return {};
  VOSSIK_TRY(conn.execute_batch(
      // scratch: private to this stage
      "CREATE TEMP TABLE pool_admit_contributions (id INTEGER PRIMARY KEY, component_id INTEGER NOT NULL,\n"
      "  generation_id INTEGER NOT NULL, file_id INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.pool_admit_contributions SELECT id, component_id, generation_id, file_id FROM file_contributions;\n"
      "CREATE TEMP TABLE pool_admit_basis (basis TEXT NOT NULL);"));
  VOSSIK_TRY(conn.execute("INSERT INTO temp.pool_admit_basis (basis) VALUES (?1)", basis));
  return {};
}

}  // namespace

db::IndexResult<AdmissionContext> load_admission_context(db::Connection& conn, generations::AdmissionMode mode,
                                                         std::int64_t generation) {
  AdmissionContext ctx;
  ctx.mode = mode;
  ctx.generation = generation;
  VOSSIK_TRY_ASSIGN(bool symbols_have_contribution, db::column_exists(conn, "symbols", "contribution_id"));
  VOSSIK_TRY_ASSIGN(bool has_grants, db::table_exists(conn, "component_capabilities"));
  VOSSIK_TRY_ASSIGN(ctx.imports_generation_scoped, db::column_exists(conn, "imports", "generation_id"));
  if (has_grants) {
    VOSSIK_TRY_ASSIGN(ctx.grants_generation_scoped, generations::capabilities_have_generation_column(conn));
    if (symbols_have_contribution) {
      VOSSIK_TRY(fill_pool_admit(conn, mode, generation, ctx.grants_generation_scoped));
      ctx.gating = true;
    }
  }
  if (ctx.imports_generation_scoped) {
    auto active = db::active_generation_id(conn);
    if (active.ok()) {
      ctx.has_active = true;
      ctx.active_generation = *active;
    } else if (!active.error().is_no_rows()) {
      return std::move(active).error();
    }
  }
  return ctx;
}

std::string generation_filter_clause(const AdmissionContext& ctx, std::string_view generation_column,
                                     std::string_view file_column) {
  if (!ctx.imports_generation_scoped) return {};
  return "AND (" +
         generations::generation_admission_predicate(generation_column, file_column, ctx.mode, ctx.generation,
                                                     ctx.has_active, ctx.active_generation) +
         ")";
}

std::string pool_admit_join(const AdmissionContext& ctx, std::string_view alias, std::string_view contribution_column,
                            std::string_view capability) {
  if (!ctx.gating) return {};
  const std::string a(alias);
  // CROSS JOIN keeps the admission a probe of the row at hand: SQLite never
  // drives a statement from pool_admit through the contribution indexes.
  return " CROSS JOIN pool_admit " + a + " ON " + a + ".contribution_id = " + std::string(contribution_column) + " AND " +
         a + ".capability = '" + std::string(capability) + "'";
}

db::IndexResult<AdmittedContributions> admitted_contributions(Pass& pass, std::string_view capability) {
  if (!pass.adm.gating) return AdmittedContributions();
  std::unordered_set<std::int64_t> out;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT contribution_id FROM temp.pool_admit WHERE capability = ?1",
      [&](const db::Statement& row) { out.insert(row.column_int64(0)); }, capability));
  return AdmittedContributions(std::move(out));
}

std::string contribution_column_suffix(const AdmissionContext& ctx, std::string_view column) {
  return ctx.gating ? "," + std::string(column) : std::string();
}

}  // namespace vossik::indexer::resolve
