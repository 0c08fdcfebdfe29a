/*
 * Collects the linked projects of the primary and writes one JSON row for each.
 * read_linked_projects merges the configured, resolved, unapproved and discovered links into plain
 * LinkRowInput records, asks each attached one for its stats, and hands the records to
 * linked_projects_of. That function and linked_project_row work from their inputs alone, without
 * touching the server. A link that cannot be read keeps its row, marked as unavailable, instead of
 * failing the overview.
 */
#include <set>
#include <system_error>

#include "main/index_server_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "server/server_info_internal.hpp"
#include "tools/orientation/project_overview_internal.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

// Added once beside the rows, not in each of them, when at least one row says "unavailable".
constexpr std::string_view kPackageSetSemantics =
    "HOW TO READ `package_set.availability: \"unavailable\"`, which at least one link below carries: this response could NOT read which package set indexed that project — it is unavailable, its stats call failed, or its daemon predates the activation block. That is never `the same package set as the primary` and never `no packages`: a symbol missing from such a link may be missing because the package that would index it is not enabled there. Query the link directly (`project_overview` with `project`) to find out.";

constexpr std::string_view kNotApprovedNote =
    "This link is named by the repository's .vossik.toml and the user has not approved it for this project, so "
    "nothing there is indexed, read or served and its description is not shown. Approving it is the user's "
    "decision, not the agent's.";

// Compares path text, which is why the caller passes a canonical root; the path itself is not
// resolved here. Without a root nothing can be shown to lie inside it, so the answer is true.
bool outside_root(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root) {
  if (!root) return true;
  return !strip_root_prefix(path.string(), root->string()).has_value();
}

}  // namespace

Json linked_project_row(const LinkRowInput& link, const std::optional<std::filesystem::path>& canonical_primary_root) {
  Json out = Json::object();
  out["name"] = link.name;
  out["path"] = display_path(link.path);
  out["outside_primary_root"] = outside_root(link.path, canonical_primary_root);
  out["relationship"] = link.relationship;
  // An unapproved link shows the reason and the command to approve it in place of its description;
  // the description is withheld here even if the record still holds one.
  if (link.not_approved) {
    Json held = Json::object();
    held["reason"] = link.not_approved->reason;
    held["approve_command"] = link.not_approved->approve_command;
    held["note"] = std::string(kNotApprovedNote);
    out["not_approved"] = std::move(held);
  } else if (!link.description.empty()) {
    out["description"] = link.description;
  }
  out["available"] = link.available;
  // Without stats the counts are left out, not written as 0, so an unread link cannot be taken for
  // an empty one.
  if (link.stats) {
    if (link.stats->last_indexed_at) out["last_indexed_at_ns"] = *link.stats->last_indexed_at;
    out["files"] = link.stats->files;
    out["symbols"] = link.stats->symbols;
  }
  // Written for each row, since a missing block would leave open whether the package set was read.
  // It is "reported" only if the stats arrived and carry an activation record.
  Json package_set = Json::object();
  if (link.stats && link.stats->plugin_activation) {
    const auto& activation = *link.stats->plugin_activation;
    package_set["availability"] = "reported";
    // An explicit null says that the activation was reported without an active generation; in the
    // unavailable case the key is absent.
    package_set["active_generation"] =
        activation.active_generation ? Json(*activation.active_generation) : Json(nullptr);
    package_set["active_activation_digest"] =
        activation.active_activation_digest ? Json(*activation.active_activation_digest) : Json(nullptr);
    if (link.stats->package_set_consulted) package_set["packages_consulted"] = *link.stats->package_set_consulted;
  } else {
    package_set["availability"] = "unavailable";
  }
  out["package_set"] = std::move(package_set);
  return out;
}

LinkedProjects linked_projects_of(const std::vector<LinkRowInput>& links,
                                  const std::optional<std::filesystem::path>& canonical_primary_root) {
  LinkedProjects out;
  for (const auto& link : links) {
    Json row = linked_project_row(link, canonical_primary_root);
    // Reads the row before it is moved into the list below; the first unavailable row sets the
    // text and later ones leave it alone.
    if (!out.package_set_semantics && row["package_set"]["availability"] == "unavailable")
      out.package_set_semantics = std::string(kPackageSetSemantics);
    out.rows.push_back(std::move(row));
  }
  return out;
}

LinkedProjects read_linked_projects(const IndexServer& server) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable root through ec instead of throwing,
  // so the overview goes on without a canonical root.
  std::optional<std::filesystem::path> canonical = std::filesystem::canonical(server.root, ec);
  if (ec) canonical.reset();

  // The configured links in file order (a link that did not resolve keeps
  // its place, at its path as written against the primary root), then the
  // links found by discovery.
  std::vector<LinkRowInput> links;
  // Names already listed from the configuration, so the second loop adds only links that discovery
  // alone found.
  std::set<std::string> configured;
  for (const auto& config : server.configured_links) {
    configured.insert(config.name);
    LinkRowInput row;
    row.name = config.name;
    row.relationship = std::string(indexer::config::to_string(config.relationship));
    row.description = config.description;
    // A purely textual fallback that needs nothing on disk: root `/work/app` with `../lib` gives
    // `/work/lib`. An absolute configured path replaces the root in the join.
    row.path = (server.root / config.path).lexically_normal();
    for (const auto& resolved : server.links)
      if (resolved.name == config.name) row.path = resolved.root;
    // Runs after the lookup above, so the held root wins over a path set there. The description is
    // cleared here as well, which keeps it out of the record altogether.
    for (const auto& held : server.unapproved_links) {
      if (held.name != config.name) continue;
      row.path = held.root;
      row.description.clear();
      row.not_approved = LinkRowInput::NotApproved{held.reason, held.approve_command};
    }
    links.push_back(std::move(row));
  }
  for (const auto& resolved : server.links) {
    if (configured.count(resolved.name) != 0) continue;
    LinkRowInput row;
    row.name = resolved.name;
    row.relationship = std::string(indexer::config::to_string(resolved.relationship));
    row.description = resolved.description;
    row.path = resolved.root;
    links.push_back(std::move(row));
  }

  for (auto& link : links) {
    // Declared outside the block because state ends with it; this shared pointer keeps the backend
    // alive through the stats call.
    std::shared_ptr<daemon::IndexBackend> backend;
    if (auto slot = server.projects.find(link.name); slot != server.projects.end()) {
      // A slot may exist without being attached. Both a missing slot and one in another state
      // leave backend null, and the row is then listed as not available.
      const AttachState state = read_attach_state(slot->second);
      if (const auto* attached = std::get_if<Attached>(&state)) backend = attached->backend;
    }
    // Set before the stats call, so a link whose call fails still shows as available, only without
    // counts and with its package set unavailable.
    link.available = backend != nullptr;
    if (!backend) continue;
    // One link at a time; a failed call leaves the row without stats.
    auto stats = backend->stats();
    if (stats.ok()) link.stats = std::move(stats).value();
  }
  return linked_projects_of(links, canonical);
}

}  // namespace vossik::mcp_server
