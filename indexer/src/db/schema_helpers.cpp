/*
 * Answers schema questions by querying SQLite's catalog tables, and classifies names and paths as
 * test code from their text alone. The probes return their query's result as it comes, so a failed
 * query stays distinct from "not there". The name functions never touch the database.
 */
#include "db/schema_helpers_internal.hpp"

#include <cstdint>
#include <string>

#include "files/paths_internal.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::indexer::db {

// --- probes -------------------------------------------------------------------

IndexResult<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  // The table name is one of the schema's own names, never outside text.
  std::string sql = "SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1";
  return conn.exists(sql, column);
}

// Sees ordinary tables of the main schema only: a view has another type, and a TEMP table is
// listed in sqlite_temp_master.
IndexResult<bool> table_exists(Connection& conn, std::string_view table) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
}

// Stops at the first missing table or failed query; an empty list gives true.
IndexResult<bool> temp_tables_exist(Connection& conn, std::initializer_list<std::string_view> tables) {
  for (const std::string_view table : tables) {
    VOSSIK_TRY_ASSIGN(const bool found,
                      conn.exists("SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = ?1", table));
    if (!found) return false;
  }
  return true;
}

IndexResult<bool> trigger_exists(Connection& conn, std::string_view name) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1", name);
}

IndexResult<bool> index_exists(Connection& conn, std::string_view name) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", name);
}

IndexResult<std::int64_t> count_table_rows(Connection& conn, std::string_view query_template,
                                           std::string_view table) {
  std::string sql(query_template);
  // Only the first "{}" is replaced; a template without one runs unchanged.
  if (auto at = sql.find("{}"); at != std::string::npos) sql.replace(at, 2, table);
  return conn.query_int64(sql);
}

// --- identities and names -------------------------------------------------------

std::string import_bound_name(std::string_view module, std::optional<std::string_view> alias) {
  if (alias) {
    std::string_view a = platform::trim_ascii_space(*alias);
    if (!a.empty()) return std::string(a);
  }
  // Each separator cuts what the one before it left, so the order matters: "a::b/c.d" becomes
  // "b/c.d", then "c.d", then "d". A module ending in a separator gives an empty name.
  std::string_view rest = module;
  for (std::string_view sep : {std::string_view("::"), std::string_view("\\"), std::string_view("/"),
                               std::string_view(".")}) {
    auto at = rest.rfind(sep);
    if (at != std::string_view::npos) rest = rest.substr(at + sep.size());
  }
  return std::string(platform::trim_ascii_space(rest));
}

bool is_test_path(std::string_view path) {
  const std::vector<std::string_view> segments = files::split_path(path);
  // Directories only; the last segment is judged as a file name below. The text before the first
  // dot counts, in any case, so "Tests.Unit" matches as "tests".
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (seg == "__tests__") return true;
    std::string head = platform::ascii_lower(seg.substr(0, seg.find('.')));
    if (head == "test" || head == "tests" || head == "spec" || head == "specs") return true;
  }
  std::string_view name = segments.back();
  if (name.empty() || name == "." || name == "..") return false;
  if (name == "conftest.py") return true;
  std::string_view stem = name;
  std::optional<std::string_view> ext;
  // Splits at the last dot: "app.test.ts" has the stem "app.test" and the extension "ts". Without
  // a dot the whole name is the stem and `ext` stays empty, which equals neither "py" nor "rb".
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  // Case matters here: "FooTest.java" matches, "latest.js" does not.
  if (stem.ends_with(".test") || stem.ends_with(".spec") || stem.ends_with("_test") ||
      stem.ends_with("Test") || stem.ends_with("Tests")) {
    return true;
  }
  if (ext == "py" && stem.substr(0, 5) == "test_") return true;
  if (ext == "rb" && stem.ends_with("_spec")) return true;
  return false;
}

}  // namespace vossik::indexer::db

namespace vossik::indexer::db {

bool is_test_name(std::string_view name) {
  return name == "test" || name == "tests" || name.ends_with("_test") || name.ends_with("_tests");
}

}  // namespace vossik::indexer::db
