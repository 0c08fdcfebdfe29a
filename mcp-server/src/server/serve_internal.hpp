// The serve operation over the transport: the `initialize` handshake, then
// one task per request with responses in completion order, until the end of
// standard input.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "main/index_server_internal.hpp"
#include "server/session_internal.hpp"
#include "stdio/tolerant_stdio_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view kServeTarget = "vossik_mcp::serve";

using RequestHandler = std::function<Answer(const IndexServer&, SessionState&, const ClientMessage&)>;

struct ServeOptions {
  RequestHandler handler;
  // Called on the request's thread when its handler throws; the request is
  // then answered -32603 "internal error".
  std::function<void(std::string_view what)> on_request_panic;
  // How long responses still pending at the end of input may take.
  std::chrono::milliseconds drain_limit{5000};
  // Request threads.
  unsigned workers = 4;
};

enum class QuitReason { Cancelled, Closed, JoinError };
std::string_view quit_reason_name(QuitReason reason);

// Answers `ping` until `initialize` arrives and answers it. Errors:
// "connection closed: initialize request", "sending initialize response",
// "sending pre-init ping response".
Status handshake(const IndexServer& server, SessionState& session, TolerantStdio& transport,
                 const ServeOptions& options);

// Runs the open session to the end of input, drains, closes the output.
QuitReason serve_session(const IndexServer& server, SessionState& session, TolerantStdio& transport,
                         const ServeOptions& options);

// Whether the client cancelled the request this thread is answering (false
// outside a request of `serve_session`).
bool current_request_cancelled();

// The message that carries an answer to the request `id`.
Json answer_message(const Json& id, const Answer& answer);

}  // namespace vossik::mcp_server
