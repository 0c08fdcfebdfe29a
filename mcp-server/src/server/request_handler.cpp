// The session-level answers, the tool list and calls, and empty lists for
// what the capabilities promise; every other method is not served yet.
#include "server/request_handler_internal.hpp"

#include "server/tool_registry_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/argument_checker_internal.hpp"
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

namespace {

Answer empty_list(const char* key) {
  Json result = Json::object();
  result[key] = Json::array();
  return Answer::ok(std::move(result));
}

// `tools/call` as far as the catalogue takes it: look the tool up, check its
// arguments against the published schema, decode them and run its call. A decoding fault reaches the client as an error
// result carrying the bare message.
Answer call_tool_request(const IndexServer& server, const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return Answer::error(-32602, "tool not found");
  const ToolEntry* entry = find_tool(server.tools, name->get_ref<const std::string&>());
  if (!entry) return Answer::error(-32602, "tool not found");
  auto arguments = params.find("arguments");
  const Json* given = arguments == params.end() || arguments->is_null() ? nullptr : &*arguments;
  ToolReply reply;
  if (given && !given->is_object()) {
    reply = tool_error_reply(tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_arguments"), "arguments"),
                                                  "`arguments` must be a JSON object of argument names to values."));
  } else {
    const Json empty = Json::object();
    const Json& args = given ? *given : empty;
    std::optional<ToolError> refused;
    if (!args.empty()) refused = check_unknown_arguments(entry->name, entry->input_schema, args);
    if (!refused) refused = check_required_arguments(entry->name, entry->input_schema, args);
    if (!refused && !args.empty()) refused = check_argument_types(entry->name, entry->input_schema, args);
    reply = refused ? tool_error_reply(*refused) : call_tool(server, *entry, given, std::chrono::steady_clock::now() + std::chrono::seconds(daemon::tool_call_budget_secs()));
  }
  if (auto* error = std::get_if<McpError>(&reply)) {
    if (error->code != -32602) return Answer::error(error->code, error->message);
    ToolResult result;
    result.content.push_back(text_content(error->message));
    result.is_error = true;
    return Answer::ok(result.to_json());
  }
  return Answer::ok(std::get<ToolResult>(reply).to_json());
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
  if (method == "tools/list")
    return Answer::ok(server.tools_list.is_null() ? tools_list_result(server.tools) : server.tools_list);
  if (method == "tools/call") return call_tool_request(server, params);
  if (method == "prompts/list") return empty_list("prompts");
  if (method == "resources/list") return empty_list("resources");
  if (method == "resources/templates/list") return empty_list("resourceTemplates");
  return Answer::error(-32601, method);
}

}  // namespace vossik::mcp_server
