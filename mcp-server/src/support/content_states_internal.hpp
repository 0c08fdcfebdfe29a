// What the git review and coverage tools say about one file's place in the
// index (the parts that need no index record yet).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/path_eligibility_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/files/walk_state.hpp"

namespace vossik::mcp_server {

// Milliseconds `changed_symbols` and `review_diff` wait for pending paths.
inline constexpr int kPendingPathsWaitMs = 3000;

// `index_updating` for changed files the index has not caught up with.
ToolError index_updating_error(std::string_view project, const std::vector<std::string>& pending_paths);

// What the index's view of one changed file is worth.
struct FileContentState {
  // The file on disk is newer than its indexed copy (or eligible, readable
  // and not indexed yet).
  bool index_stale = false;
  // The word that proves the file can never be indexed as it is.
  std::optional<std::string> not_indexed_reason;
  // "pending_activation" or "unclaimed_by_activation".
  std::optional<std::string> activation_claim;
};

// The modification time of a file in nanoseconds since the epoch; none when
// it cannot be read or lies before 1970.
std::optional<std::int64_t> disk_mtime_ns(const std::filesystem::path& path);

// Whether the file at `full_path` differs from the copy `indexed` records.
bool file_differs_from_index(const daemon::FileOverlap& indexed, const std::filesystem::path& full_path,
                             std::optional<std::int64_t> disk_mtime);

// The content state of one changed file, from its index record, the root's
// walk rules and the path claims. `root` is canonical; `path` comes from git
// and is only looked at beneath the root.
FileContentState file_content_state(const daemon::FileOverlap& indexed, const indexer::files::SkipContext& skip,
                                    const PathEligibility& eligibility, const std::filesystem::path& root,
                                    const std::string& path);

}  // namespace vossik::mcp_server
