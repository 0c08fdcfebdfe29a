#include "db/schema_helpers_internal.hpp"

#include <cstdint>
#include <string>

#include "files/paths_internal.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::indexer::db {

// --- probes -------------------------------------------------------------------

IndexResult<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  // The table name is one of the schema's own names, never outside text.
  std::string sql = "SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1";
  return conn.exists(sql, column);
}

IndexResult<bool> table_exists(Connection& conn, std::string_view table) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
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
  if (auto at = sql.find("{}"); at != std::string::npos) sql.replace(at, 2, table);
  return conn.query_int64(sql);
}

// --- generations ----------------------------------------------------------------

std::string in_flight_state_predicate() {
  std::string out = "state IN (";
  for (std::size_t i = 0; i < IN_FLIGHT_STATES.size(); ++i) {
    if (i) out += ", ";
    out += "'" + std::string(IN_FLIGHT_STATES[i]) + "'";
  }
  return out + ")";
}

IndexResult<std::int64_t> active_generation_id(Connection& tx) {
  return tx.query_int64("SELECT id FROM plugin_generations WHERE state = 'active' ORDER BY id DESC LIMIT 1");
}

// --- components -----------------------------------------------------------------

ComponentKey split_component_key(bool is_code, std::string_view lang) {
  if (!is_code) return {std::string(BUILTIN_PACKAGE_KEY), "text", ""};
  for (std::string_view b : BUILTIN_LANGUAGES) {
    if (lang == b) return {std::string(BUILTIN_PACKAGE_KEY), std::string(lang), std::string(lang)};
  }
  auto slash = lang.find('/');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < lang.size() &&
      lang.find('/', slash + 1) == std::string_view::npos) {
    return {std::string(lang.substr(0, slash)), std::string(lang.substr(slash + 1)), std::string(lang)};
  }
  return {std::string(UNCLASSIFIED_PACKAGE_KEY), std::string(lang), std::string(lang)};
}

IndexResult<std::int64_t> ensure_plugin_package(Connection& tx, std::string_view package_key) {
  VOSSIK_TRY(tx.execute("INSERT OR IGNORE INTO plugin_packages (package_key) VALUES (?1)", package_key));
  return tx.query_int64("SELECT id FROM plugin_packages WHERE package_key = ?1", package_key);
}

namespace {

bool is_reserved_package_key(std::string_view key) {
  return key == BUILTIN_PACKAGE_KEY || key == UNCLASSIFIED_PACKAGE_KEY;
}

std::vector<std::string_view> all_capabilities() {
  return std::vector<std::string_view>(RESOLVER_CAPABILITIES.begin(), RESOLVER_CAPABILITIES.end());
}

}  // namespace

IndexResult<std::int64_t> ensure_extraction_component(Connection& tx, std::string_view package_key,
                                                      std::string_view component,
                                                      std::string_view lang) {
  VOSSIK_TRY_ASSIGN(auto found, tx.query_optional_int64(
                                    "SELECT c.id FROM extraction_components c\n"
                                    "             JOIN plugin_packages p ON p.id = c.package_id\n"
                                    "             WHERE p.package_key = ?1 AND c.component = ?2",
                                    package_key, component));
  if (found) return *found;
  VOSSIK_TRY_ASSIGN(std::int64_t package_id, ensure_plugin_package(tx, package_key));
  VOSSIK_TRY(tx.execute(
      "INSERT OR IGNORE INTO extraction_components (package_id, component, lang)\n"
      "         VALUES (?1, ?2, ?3)",
      package_id, component, lang));
  VOSSIK_TRY_ASSIGN(std::int64_t id,
                    tx.query_int64("SELECT id FROM extraction_components WHERE package_id = ?1 AND component = ?2",
                                   package_id, component));
  if (is_reserved_package_key(package_key)) {
    VOSSIK_TRY_ASSIGN(bool has_grants, table_exists(tx, "component_capabilities"));
    if (has_grants) VOSSIK_TRY(set_component_capabilities_all_generations(tx, id, all_capabilities()));
  }
  return id;
}

IndexStatus set_component_capabilities_all_generations(Connection& tx, std::int64_t component_id,
                                                       const std::vector<std::string_view>& capabilities) {
  VOSSIK_TRY_ASSIGN(bool scoped, column_exists(tx, "component_capabilities", "generation_id"));
  if (!scoped) {
    VOSSIK_TRY(tx.execute("DELETE FROM component_capabilities WHERE component_id = ?1", component_id));
    for (std::string_view cap : capabilities) {
      VOSSIK_TRY(tx.execute(
          "INSERT OR IGNORE INTO component_capabilities (component_id, capability)\n"
          "             VALUES (?1, ?2)",
          component_id, cap));
    }
    return {};
  }
  std::vector<std::int64_t> generations;
  VOSSIK_TRY(tx.for_each_row("SELECT id FROM plugin_generations ORDER BY id",
                             [&](const Statement& row) { generations.push_back(row.column_int64(0)); }));
  for (std::int64_t gen : generations) {
    VOSSIK_TRY(tx.execute("DELETE FROM component_capabilities WHERE generation_id = ?1 AND component_id = ?2",
                          gen, component_id));
    for (std::string_view cap : capabilities) {
      VOSSIK_TRY(tx.execute(
          "INSERT OR IGNORE INTO component_capabilities (generation_id, component_id, capability)\n"
          "         VALUES (?1, ?2, ?3)",
          gen, component_id, cap));
    }
  }
  return {};
}

IndexResult<bool> contribution_capability_rows(Connection& tx) {
  VOSSIK_TRY_ASSIGN(bool has_table, table_exists(tx, "component_capabilities"));
  if (!has_table) return false;
  VOSSIK_TRY_ASSIGN(bool scoped, column_exists(tx, "component_capabilities", "generation_id"));
  std::string join = scoped ? " AND cc.generation_id = g.id" : "";
  std::string sql =
      "SELECT 1 FROM (SELECT fc.id AS contribution_id, fc.file_id AS file_id,\n"
      "                fc.component_id AS component_id, cc.capability AS capability,\n"
      "                p.package_key || '/' || ec.component AS handle\n"
      "           FROM file_contributions fc\n"
      "           JOIN plugin_generations g\n"
      "             ON g.id = fc.generation_id AND g.state = 'active'\n"
      "           JOIN component_capabilities cc ON cc.component_id = fc.component_id" +
      join +
      "\n"
      "           JOIN extraction_components ec ON ec.id = fc.component_id\n"
      "           JOIN plugin_packages p ON p.id = ec.package_id\n"
      "          WHERE p.package_key <> 'builtin' AND p.package_key <> 'unclassified') d";
  return tx.exists(sql);
}

// --- identities and names -------------------------------------------------------

std::string builtin_activation_identity() {
  package::EngineIdentity engine;
  engine.program_version = PROGRAM_VERSION_TEXT;
  engine.engine = ENGINE_IDENTITY_TEXT;
  return package::compute_activation_identity(package::canonical_identity_inputs({}, engine, {}));
}

std::string import_bound_name(std::string_view module, std::optional<std::string_view> alias) {
  if (alias) {
    std::string_view a = platform::trim_ascii_space(*alias);
    if (!a.empty()) return std::string(a);
  }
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
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (seg == "__tests__") return true;
    auto dot = seg.rfind('.');
    std::string tail = platform::ascii_lower(dot == std::string_view::npos ? seg : seg.substr(dot + 1));
    if (tail == "test" || tail == "tests" || tail == "spec" || tail == "specs") return true;
  }
  std::string_view name = segments.back();
  if (name.empty() || name == "." || name == "..") return false;
  if (name == "conftest.py") return true;
  std::string_view stem = name;
  std::optional<std::string_view> ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (stem.ends_with(".test") || stem.ends_with(".spec") || stem.ends_with("_test") ||
      stem.ends_with("Test") || stem.ends_with("Tests") || stem == "Test") {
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
