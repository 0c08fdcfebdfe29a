/*
 * Checks that `params` carries a string `uri` and hands it to `read_resource_uri`; anything else
 * is answered with JSON-RPC's invalid-params code.
 */
#include "resources/resource_reader_internal.hpp"

#include "resources/read_resource_internal.hpp"

namespace vossik::mcp_server {

Answer read_resource(const IndexServer& server, const Json& params, const RequestContext& /*context*/) {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return Answer::error(-32602, "invalid params for `resources/read`");
  return read_resource_uri(server, uri->get_ref<const std::string&>());
}

}  // namespace vossik::mcp_server
