// Refusals shared by the tools: the error reply, internal failures, failed
// daemon calls, and the argument checks several tools make alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/argument_values_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/package/store_refusal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view kServerTarget = "vossik_mcp::server";
inline constexpr std::size_t kQueryBatchCap = 8;

enum class ResponseFormat { detailed, concise };
enum class ReadCodeFormat { json, text };
enum class ResolutionFilter { resolved, name_fallback };  // none: both arms

// A single query, or a batch of 1 to 8 (borrowed from the decoded input).
using QueryBatch = std::variant<const std::string*, const std::vector<std::string>*>;

// The record as a tool result with the error flag set ({"error":"internal"}
// when it cannot be encoded), or -32603 "serialize: ...".
ToolReply tool_error_reply(const ToolError& record);

// Logs WARN "tool call failed (internal error)" and answers -32603 with the
// error's text and causes.
McpError log_internal_tool_error(const Error& error);

// `call_timed_out` for a call that ran out of time (naming the limit that ran
// out), `warming_up` with its progress for a read of an index whose first
// index is being built, `internal_error` for anything else.
ToolError map_daemon_call_error(const daemon::CallError& error);
// The same for one project's part of a call that asks several: a first index
// in progress there is refused with that project as the `query`.
ToolError map_project_call_error(const daemon::CallError& error, std::string_view project);

// A plug-in store, approval, grant or conformance refusal: `error` its code,
// `hint` its message, nothing else.
ToolError tool_error_from_store_error(const package::StoreRefusal& refusal);

// The JSON of the first text item, or -32603.
std::variant<Json, McpError> reparse_tool_result(const std::vector<Json>& content);

ToolError symbol_not_found_error(std::int64_t id);
std::optional<ToolError> invalid_symbol_id_error(std::int64_t id);
std::variant<ResponseFormat, ToolError> parse_response_format(const std::optional<std::string>& value);
std::variant<ReadCodeFormat, ToolError> parse_read_code_format(const std::optional<std::string>& value);
std::variant<std::optional<ResolutionFilter>, ToolError> parse_resolution_filter(const std::optional<std::string>& value);
ToolError invalid_target_error(std::string_view target, const std::optional<std::string>& indexed_file);
std::variant<QueryBatch, ToolError> check_query_batch(const QueryInput& query, const std::optional<std::string>& cursor);

// A duration as "120.000412s", "2s", "1.5ms", "250µs", "10ns".
std::string format_waited(std::chrono::nanoseconds waited);

// An error's text: its message, then each cause after ": ".
std::string error_text(const Error& error);

}  // namespace vossik::mcp_server
