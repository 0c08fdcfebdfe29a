/*
 * Builds the inputs from which an activation identity is computed, and records them for a
 * generation. Approved or active packages, the engine text and the project's index settings are
 * gathered into ActivationInputs; pin_generation_packages then writes the packages and the
 * resulting identity to the database. Separately, active_fingerprint condenses the active
 * generation's rows into counts and id sums that can be compared or printed.
 */
#include "vossik/indexer/generations/identities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/toml_record.hpp"

namespace vossik::indexer::generations {

// Lists just the settings that differ from their defaults, so a project with default settings gets
// an empty list and its identity inputs carry no knobs. A config that fails to load contributes no
// ignore patterns.
std::vector<package::IndexKnob> index_knobs_text(const std::filesystem::path& root) {
  std::vector<package::IndexKnob> knobs;
  const std::uint64_t limit = files::effective_file_size_limit();
  if (limit != DEFAULT_FILE_SIZE_LIMIT) knobs.push_back({"index.max_file_size_bytes", std::to_string(limit)});
  auto config = config::Config::load(root);
  if (config.ok() && !config->index.extra_ignores.empty()) {
    // The patterns are joined in config order, one per line: `a` and `b` become `a`, newline, `b`.
    // Reordering them therefore changes the text.
    std::string joined;
    for (const auto& pattern : config->index.extra_ignores) {
      if (!joined.empty()) joined += '\n';
      joined += pattern;
    }
    knobs.push_back({"index.extra_ignores", std::move(joined)});
  }
  return knobs;
}

package::EngineIdentity host_identity(std::string_view engine_text) {
  package::EngineIdentity engine;
  engine.program_version = std::string(PROGRAM_VERSION_TEXT);
  engine.engine = std::string(engine_text);
  return engine;
}

package::ActivationInputs approved_activation_inputs(const std::filesystem::path& root,
                                                     const std::vector<package::PlannedPackage>& planned,
                                                     std::optional<std::string_view> worker_build_line) {
  std::vector<package::ActivationPackage> packages;
  for (const auto& p : planned) {
    // A package takes part only if both its digest and its extraction identity have the install
    // form; otherwise it is passed over without an error.
    if (!package::is_install_identity(p.digest) || !package::is_install_identity(p.extraction_identity)) continue;
    package::ActivationPackage a;
    a.id = p.package_key;
    a.digest = p.digest;
    a.extraction_identity = p.extraction_identity;
    for (const auto& claim : p.claims) a.component_keys.push_back(claim.language);
    a.capabilities = p.capabilities;
    a.bridges = p.bridges;
    packages.push_back(std::move(a));
  }
  // The worker's build line counts only when at least one package is left. With no packages and
  // default settings the inputs are the same as those of builtin_activation_identity, whatever
  // worker is present. This must be decided before `packages` is moved from below.
  std::string_view engine = !packages.empty() && worker_build_line ? *worker_build_line : ENGINE_IDENTITY_TEXT;
  return package::canonical_identity_inputs(std::move(packages), host_identity(engine), index_knobs_text(root));
}

package::ActivationInputs activation_inputs(const std::filesystem::path& root,
                                            const std::vector<std::shared_ptr<const ActivePackage>>& active,
                                            std::optional<std::string_view> worker_build_line) {
  std::vector<package::ActivationPackage> packages;
  for (const auto& p : active) {
    // The package key is taken from the first claim, so a package without claims has no key to be
    // listed under, and front() needs at least one.
    if (p->claims.empty()) continue;
    package::ActivationPackage a;
    a.id = split_component_key(p->claims.front().language).package_key;
    a.digest = p->digest;
    a.extraction_identity = p->extraction_identity;
    for (const auto& claim : p->claims) a.component_keys.push_back(claim.language);
    // These are the capabilities granted to the active package, where approved_activation_inputs
    // takes those of the plan.
    a.capabilities = p->granted_capabilities;
    a.bridges = p->bridges;
    packages.push_back(std::move(a));
  }
  std::string_view engine = !packages.empty() && worker_build_line ? *worker_build_line : ENGINE_IDENTITY_TEXT;
  return package::canonical_identity_inputs(std::move(packages), host_identity(engine), index_knobs_text(root));
}

// The identity with no packages, no knobs and the program's own engine text. It reads nothing from
// a project.
std::string builtin_activation_identity() {
  return package::compute_activation_identity(
      package::canonical_identity_inputs({}, host_identity(ENGINE_IDENTITY_TEXT), {}));
}

// Replaces the generation's package rows with those of `inputs` and stores the matching activation
// identity. It opens no transaction itself, so after a failure part way the earlier statements are
// undone only if the caller rolls back.
db::IndexStatus pin_generation_packages(db::Connection& conn, std::int64_t generation,
                                        const package::ActivationInputs& inputs) {
  // Rows from an earlier call go first, so pinning the same generation again does not add to the
  // old set.
  VOSSIK_TRY(conn.execute("DELETE FROM generation_packages WHERE generation_id = ?1", generation));
  std::set<std::string> refreshed;
  for (const auto& p : inputs.packages) {
    VOSSIK_TRY_ASSIGN(std::int64_t package_row, ensure_plugin_package(conn, p.id));
    for (const auto& component_key : p.component_keys) {
      ComponentKey key = split_component_key(component_key);
      // This check has to stay ahead of ensure_extraction_component, so that a reserved key is
      // refused before a component exists for it.
      if (is_reserved_package_key(key.package_key))
        return db::IndexError::plugin_contract(fmt::format(
            "activation claim `{}` resolved to the reserved key `{}`; minting its component would call `grant_all` "
            "and hand this package every pool capability without an operator grant",
            component_key, key.package_key));
      VOSSIK_TRY(ensure_extraction_component(conn, key.package_key, key.component, key.lang));
    }
    // plugin_packages holds one row per package, so when an id occurs twice in the inputs the
    // first entry sets its digest and identity. Each entry still gets its own generation_packages
    // row.
    if (refreshed.insert(p.id).second) {
      // IS NOT compares nulls as values: a package whose digest is still null is updated, where
      // `<>` would yield NULL and skip it. Rows that already match are not written.
      VOSSIK_TRY(conn.execute(
          "UPDATE plugin_packages\n"
          "                    SET package_digest = ?2, extraction_identity = ?3\n"
          "                  WHERE id = ?1\n"
          "                    AND (package_digest IS NOT ?2 OR extraction_identity IS NOT ?3)",
          package_row, p.digest, p.extraction_identity));
    }
    VOSSIK_TRY(conn.execute(
        "INSERT INTO generation_packages\n"
        "                 (generation_id, package_id, package_digest, extraction_identity,\n"
        "                  capability_grants)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5)",
        generation, package_row, p.digest, p.extraction_identity, package::render_grants(p.capabilities)));
  }
  // Written last, once every package has been accepted and pinned.
  VOSSIK_TRY(conn.execute(
      "UPDATE plugin_generations SET activation_digest = ?2\n"
      "          WHERE id = ?1 AND activation_digest IS NOT ?2",
      generation, package::compute_activation_identity(inputs)));
  return {};
}

namespace {

// Three integers whose meaning depends on the query that filled them.
struct Triple {
  std::int64_t a = 0, b = 0, c = 0;
};

// The SQL must select exactly three integer columns in one row; queries that need two pad with a
// literal 0. With no row the zeros stay.
db::IndexResult<Triple> triple(db::Connection& conn, std::string_view sql) {
  Triple t;
  VOSSIK_TRY(conn.for_each_row(sql, [&](const db::Statement& row) {
    t.a = row.column_int64(0);
    t.b = row.column_int64(1);
    t.c = row.column_int64(2);
  }));
  return t;
}

}  // namespace

// Counts alone would miss a row that was replaced, so id sums go with them: symbols 1, 2, 3 give
// count 3 and sum 6, and after 3 is replaced by 4 the count is still 3 but the sum is 7.
db::IndexResult<ActiveFingerprint> active_fingerprint(db::Connection& conn) {
  ActiveFingerprint fp;
  VOSSIK_TRY_ASSIGN(Triple s, triple(conn,
                                     "SELECT COUNT(*), COALESCE(SUM(s.id), 0), 0 FROM symbols s\n"
                                     "               JOIN plugin_generations g ON g.id = s.generation_id AND "
                                     "g.state = 'active'"));
  fp.symbols = s.a;
  fp.symbol_ids = s.b;
  // A reference without a target adds 0 to the target sum, so resolving it later changes
  // ref_targets while the count and id sum stay the same.
  VOSSIK_TRY_ASSIGN(Triple r, triple(conn,
                                     "SELECT COUNT(*), COALESCE(SUM(r.id), 0), COALESCE(SUM(COALESCE(r.target_id, "
                                     "0)), 0)\n"
                                     "               FROM refs r\n"
                                     "               JOIN plugin_generations g ON g.id = r.generation_id AND "
                                     "g.state = 'active'"));
  fp.refs = r.a;
  fp.ref_ids = r.b;
  fp.ref_targets = r.c;
  VOSSIK_TRY_ASSIGN(Triple i, triple(conn,
                                     "SELECT COUNT(*), COALESCE(SUM(i.id), 0), 0 FROM imports i\n"
                                     "               JOIN plugin_generations g ON g.id = i.generation_id AND "
                                     "g.state = 'active'"));
  fp.imports = i.a;
  fp.import_ids = i.b;
  // Files are counted over the whole table, not per generation as the other figures are.
  VOSSIK_TRY_ASSIGN(fp.files, conn.query_int64("SELECT COUNT(*) FROM files"));
  VOSSIK_TRY_ASSIGN(fp.contributions,
                    conn.query_int64("SELECT COUNT(*) FROM file_contributions fc\n"
                                     "  JOIN plugin_generations g ON g.id = fc.generation_id AND g.state = 'active'"));
  VOSSIK_TRY_ASSIGN(bool has_table, component_capabilities_exists(conn));
  bool scoped = false;
  // The column is asked about only once the table is known to exist. If either is absent, the
  // grant figures keep their initial values and the rest of the fingerprint is still returned.
  if (has_table) {
    VOSSIK_TRY_ASSIGN(scoped, capabilities_have_generation_column(conn));
  }
  if (scoped) {
    VOSSIK_TRY_ASSIGN(Triple g, triple(conn,
                                       "SELECT COUNT(*), COALESCE(SUM(cc.component_id), 0), 0\n"
                                       "  FROM component_capabilities cc\n"
                                       "  JOIN plugin_generations g ON g.id = cc.generation_id AND g.state = "
                                       "'active'"));
    fp.grants = g.a;
    fp.grant_components = g.b;
  }
  return fp;
}

std::string debug_text(const ActiveFingerprint& fp) {
  return fmt::format(
      "ActiveFingerprint {{ symbols: {}, symbol_ids: {}, refs: {}, ref_ids: {}, ref_targets: {}, imports: {}, "
      "import_ids: {}, files: {}, contributions: {}, grants: {}, grant_components: {} }}",
      fp.symbols, fp.symbol_ids, fp.refs, fp.ref_ids, fp.ref_targets, fp.imports, fp.import_ids, fp.files,
      fp.contributions, fp.grants, fp.grant_components);
}

}  // namespace vossik::indexer::generations
