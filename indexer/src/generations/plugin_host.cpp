// What an index run does with its plug-in host after the walk: the
// generation's package set and activation digest are pinned to the run.
#include "vossik/platform/log.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/packages.hpp"

#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::generations {

// Walks from each digest through the active generation's pinned packages and their components to
// the files those contributed, and returns the union of the paths. A digest that the active
// generation does not pin matches no rows and adds nothing.
db::IndexResult<std::unordered_set<std::string>> held_package_paths(db::Connection& conn,
                                                                    const std::vector<std::string>& digests) {
  std::unordered_set<std::string> out;
  for (const std::string& digest : digests) {
    std::string key;
    // Counts only paths this digest was first to add. If two digests both contributed to one file,
    // the earlier one in the list counts it and the later one does not, so the warnings' totals
    // add up to the size of the returned set.
    std::size_t files = 0;
    VOSSIK_TRY(conn.for_each_row(
        "SELECT f.path, p.package_key\n"
        "  FROM generation_packages gp\n"
        "  JOIN plugin_generations g ON g.id = gp.generation_id AND g.state = 'active'\n"
        "  JOIN plugin_packages p ON p.id = gp.package_id\n"
        "  JOIN extraction_components ec ON ec.package_id = p.id\n"
        "  JOIN file_contributions fc ON fc.component_id = ec.id AND fc.generation_id = g.id\n"
        "  JOIN files f ON f.id = fc.file_id\n"
        " WHERE gp.package_digest = ?1",
        [&](const db::Statement& row) {
          key = std::string(row.column_text(1));
          if (out.insert(std::string(row.column_text(0))).second) ++files;
        },
        digest));
    // A non-zero count means the row callback ran, so the key is filled in by the time it is
    // logged.
    if (files > 0)
      VOSSIK_WARN("vossik_indexer::packages",
                  "an approved package could not run in this index run; the files it contributed keep their rows",
                  log::field("package", key), log::field("digest", digest), log::field("files", files));
  }
  return out;
}

// Answers for one path what held_package_paths answers for all of them, over the same joins less
// the package key. It stops at the first digest that matches and logs nothing. Change the two
// queries together, or they will disagree about which files are held.
db::IndexResult<bool> is_held_package_path(db::Connection& conn, const std::vector<std::string>& digests,
                                           std::string_view path) {
  for (const std::string& digest : digests) {
    VOSSIK_TRY_ASSIGN(bool held, conn.exists("SELECT 1\n"
                                             "  FROM generation_packages gp\n"
                                             "  JOIN plugin_generations g ON g.id = gp.generation_id AND g.state = "
                                             "'active'\n"
                                             "  JOIN extraction_components ec ON ec.package_id = gp.package_id\n"
                                             "  JOIN file_contributions fc ON fc.component_id = ec.id AND "
                                             "fc.generation_id = g.id\n"
                                             "  JOIN files f ON f.id = fc.file_id\n"
                                             " WHERE gp.package_digest = ?1 AND f.path = ?2",
                                             digest, path));
    if (held) return true;
  }
  return false;
}

db::IndexStatus record_activation_digest(db::Connection& conn, std::string_view root,
                                         const PluginHost* host) {
  VOSSIK_TRY_ASSIGN(bool has_column, db::column_exists(conn, "plugin_generations", "activation_digest"));
  // A database whose table lacks the column has nowhere to keep the digest, so the call succeeds
  // without writing.
  if (!has_column) return {};
  // A package that could not run this time keeps its place in the record;
  // pinning now would drop its grant with nothing having revoked it.
  if (host && !host->held_digests().empty()) {
    // The id is dropped; the lookup runs so that its error still reaches the caller on this path.
    VOSSIK_TRY(current_generation(conn));
    return {};
  }
  const std::vector<PackageHandle> none;
  // A null host gives the inputs an empty package list.
  const package::ActivationInputs inputs =
      activation_inputs(root, host ? host->active_packages() : none, worker_build_line());
  // SQLite does not nest BEGIN, so inside an open transaction the pin joins it and the commit is
  // left to the caller.
  if (!conn.is_autocommit()) {
    VOSSIK_TRY_ASSIGN(std::int64_t generation, current_generation(conn));
    return pin_generation_packages(conn, generation, inputs);
  }
  // Finding the active generation and pinning to it share one transaction, so the pin cannot land
  // on a generation that was switched out in between.
  VOSSIK_TRY_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  VOSSIK_TRY_ASSIGN(std::int64_t generation, current_generation(conn));
  VOSSIK_TRY(pin_generation_packages(conn, generation, inputs));
  return tx.commit();
}

}  // namespace vossik::indexer::generations
