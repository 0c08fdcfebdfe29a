// What the git review and coverage tools say about one file's place in the
// index (the parts that need no index record yet).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "encoding/tool_reply_internal.hpp"

namespace vossik::mcp_server {

// Milliseconds `changed_symbols` and `review_diff` wait for pending paths.
inline constexpr int kPendingPathsWaitMs = 3000;

// `index_updating` for changed files the index has not caught up with.
ToolError index_updating_error(std::string_view project, const std::vector<std::string>& pending_paths);

}  // namespace vossik::mcp_server
