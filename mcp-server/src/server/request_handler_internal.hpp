// The request handler the service loop calls for every request of an open
// session (and for `initialize` and `ping` before it opens): protocol
// refusals, dispatch by method, the per-call scope and telemetry of
// `tools/call`, and the shaping of each answer to the request's version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/index_server_internal.hpp"
#include "server/session_internal.hpp"
#include "stdio/client_message_internal.hpp"
#include "support/tool_errors_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view kInputRequiredRefusal =
    "InputRequiredResult requires negotiated protocol version 2026-07-28 or newer";

Answer handle_request(const IndexServer& server, SessionState& session, const ClientMessage& request);

// The answer as the request's effective protocol version takes it: an
// input-required result is refused before "2026-07-28", earlier versions
// lose `resultType` "complete" (when `strip_result_type`: the standard result
// kinds), and the current version answers a missing resource (-32002) as
// invalid parameters (-32602).
Answer shape_answer(Answer answer, const std::optional<std::string>& effective_version, bool strip_result_type);

// Adds one call to the tool's telemetry entry (made on first use).
void record_tool_call(const IndexServer& server, const std::string& tool, bool failed, std::uint64_t elapsed_us);

}  // namespace vossik::mcp_server
