// `read_code`: reading one target (a symbol id, `<path>:<start>-<end>` or a
// bare path) under a token cap, and the reply that says exactly which lines
// were served and what was asked for when that differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/tool_errors_internal.hpp"

namespace vossik::mcp_server {

struct IndexServer;

inline constexpr std::uint64_t kReadTokenCap = 4000;
inline constexpr std::size_t kReadBatchMaxTargets = 8;
inline constexpr std::uint64_t kReadBatchTokenBudget = 8000;
inline constexpr std::uint64_t kReadBatchMinRemaining = 64;
inline constexpr std::uint32_t kLastLine = 4294967295u;

// A target text, classified as received (nothing trimmed).
struct SymbolIdTarget {
  std::int64_t id = 0;  // 0 or below is refused
};
struct LineRangeTarget {
  std::string path;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
struct MalformedRangeTarget {};  // looks like a range but does not parse
struct BarePathTarget {
  std::string path;
};
using ReadTargetForm = std::variant<SymbolIdTarget, LineRangeTarget, MalformedRangeTarget, BarePathTarget>;
ReadTargetForm classify_read_target(std::string_view text);

// What one read asked for, and what it got back from the file.
struct ReadRequest {
  std::string path;  // project-relative, as reported
  std::uint32_t start = 1;
  std::uint32_t end = kLastLine;
  std::uint32_t context = 0;
  bool bare = false;
};

// The reply object (with `content` in its place) for `text` as the index
// served it, cut to `cap` tokens.
Json read_reply_object(const ReadRequest& request, const std::string& text, std::uint64_t cap,
                       std::optional<bool> span_verified);

// The arguments every read of one call shares.
struct ReadCodeOptions {
  std::optional<std::string> project;
  std::uint32_t context_lines = 3;
  std::optional<std::string> response_format;
};

// A read's reply object (content included), a refusal, or an MCP error.
using ReadOutcome = std::variant<Json, ToolError, McpError>;
ReadOutcome read_code_target(const IndexServer& server, const ReadCodeOptions& options, std::string_view target,
                             std::uint64_t cap);

// The text form of a reply object: `content` taken out (the last member
// moving into its place) and `content_in` appended; the source itself is
// returned beside it.
std::string take_content_out(Json& reply, std::string_view content_in);

}  // namespace vossik::mcp_server
