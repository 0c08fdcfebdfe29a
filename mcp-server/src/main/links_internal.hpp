// The linked projects served beside the primary one: configured links,
// then corpus checkouts, then worktrees of the primary repository.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/index_server_internal.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

inline constexpr const char* kCorpusDirVariable = "TAVU_CORPUS_DIR";
inline constexpr const char* kWorktreesDirVariable = "TAVU_WORKTREES_DIR";

struct DiscoveredLinks {
  std::vector<LinkedProject> links;
  std::vector<SkippedLink> skipped;
  // Configured links this user has not approved for the project: never
  // attached.
  std::vector<indexer::config::UnapprovedLink> unapproved;
};

// The two discovery switches (unset or empty: that source is off).
struct DiscoverySwitches {
  std::optional<std::string> corpus_dir;
  std::optional<std::string> worktrees_dir;
  static DiscoverySwitches from_env();
};

// Fails only when the configured links do not validate. A configured link
// is served only when `approvals` approve it; the discovery switches are the
// user's own environment and need no approval.
Result<DiscoveredLinks> discover_links(const indexer::config::Config& config, const std::filesystem::path& root,
                                       const DiscoverySwitches& switches,
                                       const indexer::config::LinkApprovals& approvals);

// The git directory a `.git` pointer file names, canonical; nothing when the
// path is not such a file or the directory does not resolve.
std::optional<std::filesystem::path> read_gitdir_pointer(const std::filesystem::path& path);

// Logs every skipped link (WARN "skipping link") and every link held back
// for approval (WARN "link not approved; not followed").
void report_skipped_links(const DiscoveredLinks& discovered);

}  // namespace vossik::mcp_server
