// The session-level answers, and empty lists for what the capabilities
// promise; every other method is not served yet.
#include "server/request_handler_internal.hpp"

#include "server/tool_registry_internal.hpp"

namespace vossik::mcp_server {

namespace {

Answer empty_list(const char* key) {
  Json result = Json::object();
  result[key] = Json::array();
  return Answer::ok(std::move(result));
}

}  // namespace

Answer handle_request(const IndexServer& server, SessionState& session, const ClientMessage& request) {
  const std::string& method = request.method;
  const Json no_params = Json::object();
  const Json& params = request.params ? *request.params : no_params;
  if (method == "initialize" && !request.custom) return handle_initialize(server, session, params);
  if (auto refused = check_declared_version(request.params)) return *refused;

  // Not offered: no logging capability, no tasks extension, and
  // subscriptions only from the protocol version that serves them.
  if (method == "logging/setLevel" || method == "tasks/get" || method == "tasks/update" ||
      method == "tasks/cancel" || method == "resources/subscribe" || method == "resources/unsubscribe")
    return Answer::error(-32601, method);
  if (request.custom && is_known_request_method(method))
    return Answer::error(-32602, "invalid params for `" + method + "`");
  if (method == "ping") return Answer::ok(Json::object());
  if (method == "server/discover") return handle_discover(server);
  if (method == "completion/complete") return empty_completion();
  if (method == "tools/list") return Answer::ok(tools_list_result(server.tools));
  if (method == "prompts/list") return empty_list("prompts");
  if (method == "resources/list") return empty_list("resources");
  if (method == "resources/templates/list") return empty_list("resourceTemplates");
  return Answer::error(-32601, method);
}

}  // namespace vossik::mcp_server
