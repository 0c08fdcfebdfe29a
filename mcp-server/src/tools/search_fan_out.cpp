#include "tools/search_fan_out_internal.hpp"

#include <functional>

#include "support/cursors_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

std::optional<std::string> fan_out_snapshot_token(const std::vector<FanOutTarget>& projects) {
  std::vector<std::optional<daemon::ContentRevision>> revisions(projects.size());
  std::vector<std::function<void()>> reads;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    reads.emplace_back([&, i] {
      auto read = projects[i].backend->read_content_revision();
      if (read.ok()) revisions[i] = *read;
    });
  }
  daemon::run_concurrently(reads);
  std::vector<std::pair<std::string, std::optional<daemon::ContentRevision>>> pairs;
  for (std::size_t i = 0; i < projects.size(); ++i) pairs.emplace_back(projects[i].name, revisions[i]);
  return snapshot_token(pairs);
}

std::optional<UnsearchedRoots> other_checkouts_of(const IndexServer&, const std::vector<std::string>&) {
  // The worktree census of the searched roots comes with the reply
  // provenance; until it is wired here a zero names no other checkouts.
  return std::nullopt;
}

}  // namespace vossik::mcp_server
