// Pagination cursors bound to the query and to the index snapshot they were
// minted in: single-project offsets and fan-out cursors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::mcp_server {

// 64 lower-case hex digits over the projects' revisions, in the given order;
// nothing when any project has none.
std::optional<std::string> snapshot_token(
    const std::vector<std::pair<std::string, std::optional<daemon::ContentRevision>>>& projects);

// The binding of a fan-out cursor: FNV-1a 64 of the tool name and its bound
// arguments joined by 0x1F, folded to 32 bits, 8 hex digits.
std::string fan_out_binding(std::string_view tool, const std::vector<std::optional<std::string>>& arguments);

std::optional<std::string> encode_page_cursor(std::uint64_t start, std::uint64_t page_size, std::uint64_t total,
                                              const std::optional<std::string>& token);
std::variant<std::uint64_t, ToolError> decode_page_cursor(const std::optional<std::string>& cursor,
                                                          const std::optional<std::string>& token);

using ProjectOffsets = std::map<std::string, std::uint64_t>;
std::string encode_fan_out_cursor(const ProjectOffsets& offsets, std::string_view binding,
                                  const std::optional<std::string>& token);
std::variant<ProjectOffsets, ToolError> decode_cursor(std::string_view cursor, std::string_view binding,
                                                      const std::optional<std::string>& token);
std::optional<ToolError> check_cursor_projects(const ProjectOffsets& offsets, std::string_view cursor,
                                               const std::vector<FanOutTarget>& targets);

ToolError single_query_cursor_refusal(std::string_view cursor);
ToolError snapshot_mismatch_cursor_refusal(std::string_view cursor);

}  // namespace vossik::mcp_server
