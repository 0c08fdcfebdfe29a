/*
 * Builds the SQL fragments that decide which generation's rows a query may see: those of the
 * active generation, of a given one, or of a pending one overlaid on the active. The pending view
 * takes a file's rows from the active generation unless the pending build has queued that file for
 * reparsing. Generation numbers are written into the text as integers, and column names and
 * aliases are spliced in as passed, so they must fit the query around them. Two further functions
 * probe the schema, so that queries can adapt to tables and columns that are absent.
 */
#include "vossik/indexer/generations/generations.hpp"

#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::generations {

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// True for a file that the pending generation has not queued for reparsing. The subquery uses the
// alias `b`, so `file_column` must not refer to an outer table of that name.
std::string reparse_missing(std::int64_t pending, std::string_view file_column) {
  return "NOT EXISTS (SELECT 1 FROM generation_build_files b WHERE b.generation_id = " + num(pending) +
         " AND b.work = 'reparse' AND b.file_id = " + std::string(file_column) + ")";
}

}  // namespace

db::IndexResult<bool> capabilities_have_generation_column(db::Connection& conn) {
  return conn.exists("SELECT 1 FROM pragma_table_info('component_capabilities') WHERE name = 'generation_id'");
}

std::string capability_admission_clause(AdmissionMode mode, std::int64_t generation, bool grants_generation_scoped) {
  std::string condition;
  std::string grant;
  switch (mode) {
    case AdmissionMode::Active:
      condition = "g.state = 'active'";
      grant = "cc.generation_id = g.id";
      break;
    case AdmissionMode::Given:
      condition = "g.id = " + num(generation);
      grant = "cc.generation_id = g.id";
      break;
    case AdmissionMode::Pending:
      // With 7 pending, a file queued for reparsing counts only through its rows in 7, while a
      // file that is not queued also keeps its rows from the active generation.
      condition = "(g.id = " + num(generation) + " OR (g.state = 'active' AND " +
                  reparse_missing(generation, "fc.file_id") + "))";
      // The grant is tied to the pending generation even for contributions carried over from the
      // active one, so carried files are judged by the new grants.
      grant = "cc.generation_id = " + num(generation);
      break;
  }
  std::string sql =
      "SELECT fc.id AS contribution_id, cc.capability AS capability\n"
      "     FROM file_contributions fc\n"
      "     JOIN plugin_generations g\n"
      "       ON g.id = fc.generation_id AND " +
      condition +
      "\n"
      "     JOIN component_capabilities cc ON cc.component_id = fc.component_id";
  if (grants_generation_scoped) sql += "\n" + std::string(35, ' ') + "AND " + grant;
  return sql;
}

std::string generation_admission_predicate(std::string_view generation_column, std::string_view file_column,
                                           AdmissionMode mode, std::int64_t generation, bool has_active,
                                           std::int64_t active_generation) {
  // The unary plus leaves the value unchanged but keeps SQLite from using an index on this column
  // for the term.
  const std::string c = "+" + std::string(generation_column);
  switch (mode) {
    case AdmissionMode::Active:
      // With no active generation the predicate is the constant 0, which admits no row.
      return has_active ? c + " = " + num(active_generation) : std::string("0");
    case AdmissionMode::Given:
      return c + " = " + num(generation);
    case AdmissionMode::Pending:
      if (!has_active) return c + " = " + num(generation);
      return "(" + c + " = " + num(generation) + " OR (" + c + " = " + num(active_generation) + " AND " +
             reparse_missing(generation, file_column) + "))";
  }
  return "0";
}

std::string generation_join_clause(std::string_view alias_a, std::string_view alias_b, bool generation_scoped) {
  if (!generation_scoped) return {};
  return " AND " + std::string(alias_a) + ".generation_id = " + std::string(alias_b) + ".id";
}

// Each table or column is checked before the query names it, since SQLite refuses to prepare a
// statement that refers to an absent one. A missing piece means no granted bridge, not a failure.
db::IndexResult<bool> granted_bridge_exists(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool table, db::table_exists(conn, "language_bridges"));
  if (!table) return false;
  VOSSIK_TRY_ASSIGN(bool granted, db::column_exists(conn, "language_bridges", "granted"));
  if (!granted) return false;
  VOSSIK_TRY_ASSIGN(bool cc_table, db::table_exists(conn, "component_capabilities"));
  if (!cc_table) return false;
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  const std::string sql =
      "SELECT 1 FROM language_bridges lb\n"
      "  JOIN plugin_generations g ON g.id = lb.generation_id AND g.state = 'active'\n"
      "  JOIN component_capabilities cc ON cc.component_id = lb.source_component_id\n"
      "   AND cc.capability = 'bridge_source'" +
      generation_join_clause("cc", "g", scoped) +
      "\n WHERE lb.granted = 1 LIMIT 1";
  return conn.exists(sql);
}

}  // namespace vossik::indexer::generations
