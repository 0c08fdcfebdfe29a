#include "resources/resource_reader_internal.hpp"

namespace vossik::mcp_server {

Answer read_resource(const IndexServer& /*server*/, const Json& /*params*/, const RequestContext& /*context*/) {
  return Answer::error(-32603, "`resources/read` is not available in this build yet");
}

}  // namespace vossik::mcp_server
