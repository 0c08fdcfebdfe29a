// The request handler the service loop calls for every request of an open
// session (and for `initialize` and `ping` before it opens).
#pragma once

#include "main/index_server_internal.hpp"
#include "server/session_internal.hpp"
#include "stdio/client_message_internal.hpp"

namespace vossik::mcp_server {

Answer handle_request(const IndexServer& server, SessionState& session, const ClientMessage& request);

}  // namespace vossik::mcp_server
