// `resources/read`: the reader of every URI the resource lists announce.
#pragma once

#include "main/index_server_internal.hpp"
#include "server/request_context_internal.hpp"

namespace vossik::mcp_server {

// `params` holds a string `uri`. A read result, an input-required answer
// (`Answer::input_required`), or an MCP error (-32002 for a URI not served).
Answer read_resource(const IndexServer& server, const Json& params, const RequestContext& context);

}  // namespace vossik::mcp_server
