/*
 * Maps languages to packages and extraction components, records what a component contributed for a
 * file, and keeps the table of capabilities that components hold. A language id is split into a
 * key, the package and component rows are created on demand, and their ids go into contribution
 * rows. Capability rows come in two table layouts, with and without a generation column, and the
 * functions that read or write them first ask which one the database has. Components of the two
 * reserved packages receive the full capability list, while the others receive what their package
 * was granted in a generation.
 */
#include "vossik/indexer/generations/components.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vossik/package/ids.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::indexer::generations {

namespace {

// Built once, on first use, and returned by reference, so callers share one list and must not
// expect a copy.
const std::vector<std::string_view>& all_capabilities() {
  static const std::vector<std::string_view> all(std::begin(package::RESOLVER_CAPABILITIES),
                                                 std::end(package::RESOLVER_CAPABILITIES));
  return all;
}

}  // namespace

// Returns package key, component and language, in that order. No language gives the builtin
// package with component text and an empty language. An id such as pkg/lang splits into pkg and
// lang and keeps the whole id as its language.
ComponentKey split_component_key(std::optional<std::string_view> lang) {
  if (!lang) return {std::string(BUILTIN_PACKAGE_KEY), "text", ""};
  std::string_view id = *lang;
  if (package::is_builtin_language(id)) return {std::string(BUILTIN_PACKAGE_KEY), std::string(id), std::string(id)};
  auto slash = id.find('/');
  // Exactly one slash with text on both sides is required. Ids such as /lang, pkg/ or a/b/c fail
  // this and go whole, as the component, to the unclassified package.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < id.size() &&
      id.find('/', slash + 1) == std::string_view::npos) {
    return {std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)), std::string(id)};
  }
  return {std::string(UNCLASSIFIED_PACKAGE_KEY), std::string(id), std::string(id)};
}

bool is_reserved_package_key(std::string_view key) {
  return key == BUILTIN_PACKAGE_KEY || key == UNCLASSIFIED_PACKAGE_KEY;
}

// The id is read back with a SELECT because an ignored insert leaves last_insert_rowid at whatever
// came before. The same query therefore serves both a new and an existing key.
db::IndexResult<std::int64_t> ensure_plugin_package(db::Connection& conn, std::string_view package_key) {
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO plugin_packages (package_key) VALUES (?1)", package_key));
  return conn.query_int64("SELECT id FROM plugin_packages WHERE package_key = ?1", package_key);
}

// Finds or creates the component and its package. An existing component returns early, so its
// stored language is not updated and no capabilities are granted again.
db::IndexResult<std::int64_t> ensure_extraction_component(db::Connection& conn, std::string_view package_key,
                                                          std::string_view component, std::string_view lang) {
  VOSSIK_TRY_ASSIGN(db::Statement lookup, conn.prepare("SELECT c.id FROM extraction_components c\n"
                                                       "             JOIN plugin_packages p ON p.id = c.package_id\n"
                                                       "             WHERE p.package_key = ?1 AND c.component = ?2"));
  // A lookup that fails after preparing falls through to the insert.
  if (lookup.bind_all(package_key, component).ok()) {
    auto row = lookup.step();
    if (row.ok() && *row) return lookup.column_int64(0);
  }
  VOSSIK_TRY_ASSIGN(std::int64_t package_id, ensure_plugin_package(conn, package_key));
  VOSSIK_TRY(conn.execute(
      "INSERT OR IGNORE INTO extraction_components (package_id, component, lang)\n"
      "         VALUES (?1, ?2, ?3)",
      package_id, component, lang));
  VOSSIK_TRY_ASSIGN(std::int64_t id,
                    conn.query_int64("SELECT id FROM extraction_components WHERE package_id = ?1 AND component = ?2",
                                     package_id, component));
  // Reserved packages get their capabilities when the component is created. The table is checked
  // first because a database may not have it yet, and in that case the component is still created.
  if (is_reserved_package_key(package_key)) {
    VOSSIK_TRY_ASSIGN(bool has_table, component_capabilities_exists(conn));
    if (has_table) VOSSIK_TRY(grant_all(conn, id));
  }
  return id;
}

// Joins with single spaces, so a code that itself holds a space could not be told apart from two
// codes later. An empty list gives an empty string.
std::string joined_diagnostic_codes(const std::vector<std::string>& codes) {
  return fmt::format("{}", fmt::join(codes, " "));
}

db::IndexResult<std::int64_t> insert_file_contribution(
    db::Connection& conn, std::int64_t file_id, std::int64_t component_id, std::int64_t generation_id,
    std::int64_t region_start, std::int64_t region_end,
    const std::optional<std::vector<std::string>>& diagnostic_codes, std::optional<std::string_view> refusal) {
  std::optional<std::string> diagnostics;
  // A missing list stays an empty optional while a present but empty list becomes an empty string,
  // which keeps the two cases distinct when they are bound.
  if (diagnostic_codes) diagnostics = joined_diagnostic_codes(*diagnostic_codes);
  VOSSIK_TRY(conn.execute(
      "INSERT INTO file_contributions\n"
      "             (file_id, component_id, generation_id, region_start, region_end,\n"
      "              diagnostics, refusal)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      file_id, component_id, generation_id, region_start, region_end, diagnostics, refusal));
  // Must directly follow the insert, since another insert on this connection would change the
  // value.
  return conn.last_insert_rowid();
}

// --- capability rows -----------------------------------------------------------

db::IndexResult<bool> component_capabilities_exists(db::Connection& conn) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", "component_capabilities");
}

// Replaces the component's whole set: old rows go first, so an empty list revokes everything, and
// repeated names are ignored. No transaction is opened here, so a caller that needs the delete and
// the inserts to succeed or fail together must hold one.
db::IndexStatus set_capabilities(db::Connection& conn, std::int64_t generation, std::int64_t component_id,
                                 const std::vector<std::string_view>& capabilities) {
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  if (scoped) {
    VOSSIK_TRY(conn.execute("DELETE FROM component_capabilities WHERE generation_id = ?1 AND component_id = ?2",
                            generation, component_id));
    for (std::string_view cap : capabilities) {
      VOSSIK_TRY(conn.execute(
          "INSERT OR IGNORE INTO component_capabilities (generation_id, component_id, capability)\n"
          "         VALUES (?1, ?2, ?3)",
          generation, component_id, cap));
    }
    return {};
  }
  // Without a generation column there is one set per component, so the generation argument has no
  // effect and the new set applies to all generations.
  VOSSIK_TRY(conn.execute("DELETE FROM component_capabilities WHERE component_id = ?1", component_id));
  for (std::string_view cap : capabilities) {
    VOSSIK_TRY(conn.execute(
        "INSERT OR IGNORE INTO component_capabilities (component_id, capability)\n"
        "             VALUES (?1, ?2)",
        component_id, cap));
  }
  return {};
}

db::IndexStatus grant_all(db::Connection& conn, std::int64_t component_id) {
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  // The 0 only fills the generation argument, which set_capabilities ignores in this layout.
  if (!scoped) return set_capabilities(conn, 0, component_id, all_capabilities());
  std::vector<std::int64_t> generations;
  // The ids are gathered before any writing, so the loop below does not change tables while this
  // query is still being stepped.
  VOSSIK_TRY(conn.for_each_row("SELECT id FROM plugin_generations ORDER BY id",
                               [&](const db::Statement& row) { generations.push_back(row.column_int64(0)); }));
  for (std::int64_t gen : generations) VOSSIK_TRY(set_capabilities(conn, gen, component_id, all_capabilities()));
  return {};
}

// Gives one generation the full set for the components of both reserved packages. The result is
// the number of components handled, not of rows written, and it is 0 for the layout without
// generations, where grant_all has already covered them at creation.
db::IndexResult<std::int64_t> grant_reserved_components(db::Connection& conn, std::int64_t generation) {
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  if (!scoped) return std::int64_t{0};
  std::vector<std::int64_t> ids;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT c.id FROM extraction_components c\n"
      "             JOIN plugin_packages p ON p.id = c.package_id\n"
      "             WHERE p.package_key IN (?1, ?2)",
      [&](const db::Statement& row) { ids.push_back(row.column_int64(0)); }, BUILTIN_PACKAGE_KEY,
      UNCLASSIFIED_PACKAGE_KEY));
  for (std::int64_t id : ids) VOSSIK_TRY(set_capabilities(conn, generation, id, all_capabilities()));
  return static_cast<std::int64_t>(ids.size());
}

// Derives a generation's capability rows afresh: reserved components are granted in full, rows of
// other packages are deleted, then the grants stored with the generation's packages are inserted.
// Each component of a package gets all of that package's grants. The result counts only rows
// inserted in this last step, so reserved grants and ignored duplicates are left out.
db::IndexResult<std::int64_t> rebuild_generation_capabilities(db::Connection& conn, std::int64_t generation) {
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  if (!scoped) return std::int64_t{0};
  VOSSIK_TRY(grant_reserved_components(conn, generation));
  VOSSIK_TRY(conn.execute(
      "DELETE FROM component_capabilities\n"
      "          WHERE generation_id = ?1\n"
      "            AND component_id IN (SELECT c.id FROM extraction_components c\n"
      "                                   JOIN plugin_packages p ON p.id = c.package_id\n"
      "                                  WHERE p.package_key NOT IN (?2, ?3))",
      generation, BUILTIN_PACKAGE_KEY, UNCLASSIFIED_PACKAGE_KEY));
  std::vector<std::pair<std::int64_t, std::string>> grants;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT c.id, gp.capability_grants\n"
      "               FROM generation_packages gp\n"
      "               JOIN extraction_components c ON c.package_id = gp.package_id\n"
      "              WHERE gp.generation_id = ?1 ORDER BY c.id",
      [&](const db::Statement& row) { grants.emplace_back(row.column_int64(0), row.column_text(1)); }, generation));
  std::int64_t inserted = 0;
  // The grants are newline-separated text. For a, an empty line, b and a closing newline, the
  // pieces are a, empty, b and empty, so two rows are tried; empty pieces are skipped and the last
  // piece needs no newline.
  for (const auto& [component, text] : grants) {
    std::string_view rest = text;
    for (;;) {
      auto nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      if (!piece.empty()) {
        VOSSIK_TRY_ASSIGN(std::int64_t n,
                          conn.execute("INSERT OR IGNORE INTO component_capabilities (generation_id, component_id, "
                                       "capability)\n"
                                       "         VALUES (?1, ?2, ?3)",
                                       generation, component, piece));
        inserted += n;
      }
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
  }
  return inserted;
}

// Tells whether an active generation holds a contribution from a non-reserved component that has
// at least one capability. Without the capability table nothing can be granted, so the answer is
// false before any query names that table.
db::IndexResult<bool> granted_contribution_exists(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool has_table, component_capabilities_exists(conn));
  if (!has_table) return false;
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  // The extra condition ties a grant to the contribution's own generation, so a grant held only in
  // another generation does not count. It is added only when the column exists, since the query
  // would not prepare without it.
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
  return conn.exists(sql);
}

}  // namespace vossik::indexer::generations
