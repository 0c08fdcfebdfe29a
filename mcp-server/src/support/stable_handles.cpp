/*
 * Gives symbol rows a handle built from workspace id, project, path, name, kind and signature; the
 * workspace id comes from a mutex-guarded map on the server, or from the project root when the map
 * has none.
 */
#include "support/stable_handles_internal.hpp"

#include "main/index_server_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/core/workspace_identity.hpp"

namespace vossik::mcp_server {

std::optional<std::string> workspace_id_for_project(const IndexServer& server, const std::string& project) {
  auto& cache_server = const_cast<IndexServer&>(server);
  {
    std::lock_guard lock(cache_server.workspace_ids_mu);
    auto found = cache_server.workspace_ids.find(project);
    if (found != cache_server.workspace_ids.end() && found->second) return found->second;
  }
  // The lock is released before the disk is read, so two first calls may both get here; the later
  // one to finish overwrites the entry.
  std::filesystem::path root = project_root_of(server, project);
  if (root.empty()) return std::nullopt;
  // A failure is not kept: the next call tries again.
  auto id = core::read_or_create_workspace_id(root);
  if (id) {
    std::lock_guard lock(cache_server.workspace_ids_mu);
    cache_server.workspace_ids[project] = id;
  }
  return id;
}

void attach_stable_handle(daemon::SymbolRow& row, const std::optional<std::string>& workspace_id,
                          const std::string& project) {
  if (!row.id || row.kind == "import") return;
  // A missing or empty qualified name falls back to the plain name, so the row's other fields must
  // be filled in before this runs.
  const std::string& identity = row.qualified_name && !row.qualified_name->empty() ? *row.qualified_name : row.name;
  row.stable_handle = core::encode_stable_handle(workspace_id, project, row.path, identity, row.kind, row.signature);
}

}  // namespace vossik::mcp_server
