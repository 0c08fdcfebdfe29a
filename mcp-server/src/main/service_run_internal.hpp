// The service run: handshake, session, and the exit record it leaves.
#pragma once

#include <filesystem>

#include "main/index_server_internal.hpp"
#include "server/serve_internal.hpp"
#include "stdio/tolerant_stdio_internal.hpp"
#include "vossik/platform/beneath.hpp"

namespace vossik::mcp_server {

// The request handler with its crash record, as the program serves.
ServeOptions program_serve_options();

// Errors: "starting MCP service" over the handshake error (after the WARN
// exit record); success once the session ended (after the INFO record).
Status run_mcp_service(const IndexServer& server, TolerantStdio& transport, const platform::PathBeneath& log_path,
                       const ServeOptions& options);

}  // namespace vossik::mcp_server
