// The grants in force reach the index: each plug-in component holds exactly
// its package's granted capabilities, and each package's declared bridges
// are recorded, marked granted or not, in the generation they belong to.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "db/schema_helpers_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/grants.hpp"

namespace vossik::indexer::generations {

namespace {

// Collects the bridges of one package key before they are written. `bridges` holds the
// declarations, while `granted` holds rendered text, which is compared with the rendering of each
// declaration.
struct BridgeEntry {
  std::vector<package::BridgeDecl> bridges;
  std::vector<std::string> granted;
};

}  // namespace

// Flattens the current generation's grants into two strings, so that two snapshots can be compared
// with a plain inequality. The `ORDER BY` clauses matter: without a fixed row order, unchanged
// grants could look changed. A missing table leaves its string as it was constructed.
db::IndexResult<GrantSet> read_grant_set(db::Connection& conn) {
  GrantSet set;
  VOSSIK_TRY_ASSIGN(std::int64_t generation, current_generation(conn));
  VOSSIK_TRY_ASSIGN(bool has_caps, component_capabilities_exists(conn));
  if (has_caps) {
    VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
    // Without a generation column the query returns the rows of the whole table. `?1 IS NOT NULL`
    // holds for any generation number and keeps the parameter in the statement, so the same bind
    // call works for both forms.
    const char* sql = scoped ? "SELECT component_id, capability FROM component_capabilities\n"
                               "              WHERE generation_id = ?1 ORDER BY component_id, capability"
                             : "SELECT component_id, capability FROM component_capabilities\n"
                               "              WHERE ?1 IS NOT NULL ORDER BY component_id, capability";
    VOSSIK_TRY(conn.for_each_row(
        sql,
        [&](const db::Statement& row) {
          // The separator goes before every row but the first. Component 3 holding `a` and `b`
          // gives "3:a", a newline, then "3:b".
          if (!set.capabilities.empty()) set.capabilities += '\n';
          set.capabilities += fmt::format("{}:{}", row.column_int64(0), row.column_text(1));
        },
        generation));
  }
  VOSSIK_TRY_ASSIGN(bool has_bridges, db::table_exists(conn, "language_bridges"));
  if (has_bridges) {
    VOSSIK_TRY_ASSIGN(bool granted, db::column_exists(conn, "language_bridges", "granted"));
    // When the `granted` column is absent, a literal 0 takes its place, so column 9 can still be
    // read and every bridge shows as not granted.
    const std::string sql = fmt::format(
        "SELECT source_component_id, source_lang, dest_lang, source_ref_kind,\n"
        "                    dest_symbol_kind, scope, name_map, ambiguity, evidence, {}\n"
        "               FROM language_bridges\n"
        "              WHERE generation_id = ?1\n"
        "              ORDER BY source_component_id, source_lang, dest_lang, source_ref_kind,\n"
        "                       dest_symbol_kind",
        granted ? "granted" : "0");
    VOSSIK_TRY(conn.for_each_row(
        sql,
        [&](const db::Statement& row) {
          if (!set.bridges.empty()) set.bridges += '\n';
          set.bridges += fmt::format("{}:{}:{}:{}:{}:{}:{}:{}:{}:{}", row.column_int64(0), row.column_text(1),
                                     row.column_text(2), row.column_text(3), row.column_text(4), row.column_text(5),
                                     row.column_text(6), row.column_text(7), row.column_text(8), row.column_int64(9));
        },
        generation));
  }
  return set;
}

// Replaces all bridge rows of one package in one generation and returns how many were inserted. An
// empty `bridges` list therefore clears the package's rows. No transaction is opened here, so
// after an error the delete and any earlier inserts stand unless the caller rolls back.
db::IndexResult<std::int64_t> rewrite_language_bridges(db::Connection& conn, std::int64_t generation,
                                                       std::string_view package_key,
                                                       const std::vector<package::BridgeDecl>& bridges,
                                                       const std::vector<std::string>& granted_renderings) {
  VOSSIK_TRY_ASSIGN(bool has_table, db::table_exists(conn, "language_bridges"));
  if (!has_table) return std::int64_t{0};
  VOSSIK_TRY_ASSIGN(bool has_granted, db::column_exists(conn, "language_bridges", "granted"));
  // This check must come before the delete, which would otherwise remove rows held under the
  // reserved key.
  if (is_reserved_package_key(package_key))
    return db::IndexError::plugin_contract(fmt::format(
        "bridge source key `{}` is reserved; writing here would revoke bridge rows this package does not own",
        package_key));
  // Bridge rows carry a component id and not a package key, hence the join. Rows of every
  // component of the package go, including components that no bridge in the new list names.
  VOSSIK_TRY(conn.execute(
      "DELETE FROM language_bridges\n"
      "          WHERE generation_id = ?1\n"
      "            AND source_component_id IN (SELECT c.id FROM extraction_components c\n"
      "                                          JOIN plugin_packages p ON p.id = c.package_id\n"
      "                                         WHERE p.package_key = ?2)",
      generation, package_key));
  // The column list and the placeholder list grow together: ten parameters without `granted`,
  // eleven with it. The two `execute` calls in the loop must match this count. `OR IGNORE` skips a
  // row that breaks a uniqueness constraint instead of failing the whole rewrite.
  const std::string insert = fmt::format(
      "INSERT OR IGNORE INTO language_bridges\n"
      "                 (generation_id, source_component_id, source_lang, dest_lang,\n"
      "                  source_ref_kind, dest_symbol_kind, scope, name_map, ambiguity,\n"
      "                  evidence{})\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10{})",
      has_granted ? ", granted" : "", has_granted ? ", ?11" : "");
  std::int64_t inserted = 0;
  for (const auto& bridge : bridges) {
    const ComponentKey key = split_component_key(bridge.source_language);
    // The delete above covered only this package's components, so a bridge sourced in another
    // package's component is rejected, not added to rows that belong elsewhere.
    if (key.package_key != package_key)
      return db::IndexError::plugin_contract(fmt::format(
          "bridge source language `{}` belongs to package `{}`, but the declaring package is `{}`; writing it would "
          "grant a bridge inside another package's component",
          bridge.source_language, key.package_key, package_key));
    VOSSIK_TRY_ASSIGN(std::int64_t component, ensure_extraction_component(conn, key.package_key, key.component, key.lang));
    // A grant matches by exact rendered text. If any part of the rendering differs, the bridge is
    // still recorded, but with `granted` 0.
    const std::string rendering = package::render_bridge(bridge);
    const bool granted =
        std::find(granted_renderings.begin(), granted_renderings.end(), rendering) != granted_renderings.end();
    if (has_granted) {
      VOSSIK_TRY(conn.execute(insert, generation, component, bridge.source_language, bridge.destination_language,
                              bridge.source_ref_kind, bridge.destination_symbol_kind, bridge.scope, bridge.name_map,
                              bridge.ambiguity, bridge.evidence, granted ? 1 : 0));
    } else {
      VOSSIK_TRY(conn.execute(insert, generation, component, bridge.source_language, bridge.destination_language,
                              bridge.source_ref_kind, bridge.destination_symbol_kind, bridge.scope, bridge.name_map,
                              bridge.ambiguity, bridge.evidence));
    }
    // An insert skipped by `OR IGNORE` changes no rows and adds 0. Three bridges of which one is
    // skipped as a duplicate give 2.
    inserted += conn.changes();
  }
  return inserted;
}

// Takes a snapshot, writes the grants of the active packages into the current generation, then
// takes a second snapshot. The result tells separately whether capabilities or bridges differ.
// Writing the same grants again reports no change, because contents are compared and not the fact
// that rows were rewritten.
db::IndexResult<CapabilitySync> sync_active_capabilities(db::Connection& conn,
                                                         const std::vector<PackageHandle>& active) {
  VOSSIK_TRY_ASSIGN(GrantSet before, read_grant_set(conn));
  VOSSIK_TRY_ASSIGN(std::int64_t generation, current_generation(conn));
  // Bridges are gathered per package key and written after the loop. `rewrite_language_bridges`
  // deletes all rows of its key, so if two active packages shared a key, writing them one at a
  // time would leave only the second one's bridges.
  std::map<std::string, BridgeEntry> by_key;
  for (const auto& package : active) {
    for (const auto& claim : package->claims) {
      const ComponentKey key = split_component_key(claim.language);
      // Tested before the component is ensured and before `set_capabilities` runs, so a claim with
      // a reserved key gets no grants written for it.
      if (is_reserved_package_key(key.package_key))
        return db::IndexError::plugin_contract(fmt::format(
            "package claim `{}` resolved to the reserved key `{}`; writing grants under it would call `grant_all` "
            "and hand this package every pool capability without an operator grant",
            claim.language, key.package_key));
      VOSSIK_TRY_ASSIGN(std::int64_t component,
                        ensure_extraction_component(conn, key.package_key, key.component, key.lang));
      // The views point into the strings of `package->granted_capabilities`, which `active` keeps
      // alive during the call. Each claim of a package receives the same full set.
      std::vector<std::string_view> caps(package->granted_capabilities.begin(), package->granted_capabilities.end());
      VOSSIK_TRY(set_capabilities(conn, generation, component, caps));
    }
    // The bridge key is taken from the first claim, so a package without claims has no key and its
    // bridges are left out. Calling `front()` on the empty list would be undefined.
    if (package->claims.empty()) continue;
    BridgeEntry& entry = by_key[split_component_key(package->claims.front().language).package_key];
    entry.bridges.insert(entry.bridges.end(), package->bridges.begin(), package->bridges.end());
    entry.granted.insert(entry.granted.end(), package->granted_bridges.begin(), package->granted_bridges.end());
  }
  // A package that has claims but no bridges still has an entry here, so bridge rows left from
  // earlier are deleted.
  for (const auto& [key, entry] : by_key)
    VOSSIK_TRY(rewrite_language_bridges(conn, generation, key, entry.bridges, entry.granted));
  VOSSIK_TRY_ASSIGN(GrantSet after, read_grant_set(conn));
  return CapabilitySync{before.capabilities != after.capabilities, before.bridges != after.bridges};
}

db::IndexResult<CapabilitySync> sync_active_capabilities(db::Connection& conn, const PluginHost& host) {
  return sync_active_capabilities(conn, host.active_packages());
}

// Records bridges in the `pending` generation and returns the total number of rows inserted; no
// capabilities are written here. Every input package has its declared bridges recorded, while the
// grants come only from `planned`. If a package declares bridges A and B and its plan holds only
// A, A is stored as granted and B as not granted.
db::IndexResult<std::int64_t> sync_pending_capabilities(db::Connection& conn, std::int64_t pending,
                                                        const package::ActivationInputs& inputs,
                                                        const std::vector<package::PlannedPackage>& planned) {
  VOSSIK_TRY_ASSIGN(bool has_table, db::table_exists(conn, "language_bridges"));
  if (!has_table) return std::int64_t{0};
  std::map<std::string, BridgeEntry> by_key;
  for (const auto& p : inputs.packages) {
    // The lookup creates the entry even when the package declares no bridges, so its old rows in
    // the pending generation are still cleared below.
    BridgeEntry& entry = by_key[p.id];
    entry.bridges.insert(entry.bridges.end(), p.bridges.begin(), p.bridges.end());
  }
  for (const auto& p : planned) {
    auto it = by_key.find(p.package_key);
    // A planned package whose key matches no input has no declarations to mark, so it is passed
    // over.
    if (it == by_key.end()) continue;
    // Rendered with the same function that `rewrite_language_bridges` applies to the declarations,
    // so equal bridges give equal text.
    for (const auto& bridge : p.bridges) it->second.granted.push_back(package::render_bridge(bridge));
  }
  std::int64_t total = 0;
  for (const auto& [key, entry] : by_key) {
    // The key is the input's `id`, and it must equal the package key split from each bridge's
    // source language. Otherwise the rewrite returns an error and the remaining packages are not
    // processed.
    VOSSIK_TRY_ASSIGN(std::int64_t n, rewrite_language_bridges(conn, pending, key, entry.bridges, entry.granted));
    total += n;
  }
  return total;
}

}  // namespace vossik::indexer::generations
