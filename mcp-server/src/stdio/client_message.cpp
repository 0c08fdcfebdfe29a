/*
 * Checks one parsed JSON value against the JSON-RPC and MCP message shapes and sorts it into a
 * request, notification, response or error response. A broken envelope is an error, while a
 * request with an unknown method or unfitting parameters still decodes and is marked `custom`,
 * which leaves the choice of answer to the caller. The functions hold no state; the large members
 * are moved out of the caller's value.
 */
#include "stdio/client_message_internal.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace vossik::mcp_server {

namespace {

constexpr std::array<std::string_view, 18> kKnownRequests = {
    "ping",          "initialize",   "server/discover",          "completion/complete",
    "logging/setLevel", "prompts/get", "prompts/list",            "resources/list",
    "resources/templates/list", "resources/read", "subscriptions/listen", "resources/subscribe",
    "resources/unsubscribe", "tools/call", "tools/list", "tasks/get", "tasks/update", "tasks/cancel"};

bool is_string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// An explicit null counts as absent here, unlike in `is_string_member`, which refuses it.
bool optional_string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_string();
}

bool optional_object_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_object();
}

bool object_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object();
}

// Whether the parameters fit the known method's parameter record. Absent
// parameters read as an empty object.
bool params_fit(std::string_view method, const Json& params) {
  // The members are checked before `params["clientInfo"]` is read, because `operator[]` on a const
  // object must not be given a missing key. The same order protects `ref` and `argument` below.
  if (method == "initialize") {
    if (!is_string_member(params, "protocolVersion") || !object_member(params, "capabilities") ||
        !object_member(params, "clientInfo"))
      return false;
    const Json& info = params["clientInfo"];
    return is_string_member(info, "name") && is_string_member(info, "version");
  }
  if (method == "completion/complete") {
    if (!object_member(params, "ref") || !object_member(params, "argument")) return false;
    const Json& argument = params["argument"];
    return is_string_member(params["ref"], "type") && is_string_member(argument, "name") &&
           is_string_member(argument, "value");
  }
  // The level must match one of the eight names exactly: "warning" fits, while "warn" or "Warning"
  // makes the request custom.
  if (method == "logging/setLevel") {
    static constexpr std::array<std::string_view, 8> kLevels = {
        "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
    auto it = params.find("level");
    if (it == params.end() || !it->is_string()) return false;
    const auto& level = it->get_ref<const std::string&>();
    for (auto known : kLevels)
      if (level == known) return true;
    return false;
  }
  // Here `name` is required, so a `tools/call` without parameters does not fit, whereas
  // `tools/list` without parameters does, its cursor being optional.
  if (method == "prompts/get" || method == "tools/call")
    return is_string_member(params, "name") && optional_object_member(params, "arguments");
  if (method == "prompts/list" || method == "resources/list" || method == "resources/templates/list" ||
      method == "tools/list")
    return optional_string_member(params, "cursor");
  if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe")
    return is_string_member(params, "uri");
  if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel")
    return is_string_member(params, "taskId");
  return true;  // ping, server/discover, subscriptions/listen: any object
}

}  // namespace

// The library's `is_number_integer` is also true for unsigned values, so these are split off and
// compared with the signed maximum: 9223372036854775807 passes and 9223372036854775808 does not.
// Floats such as 1.0, booleans and null are refused.
bool is_usable_request_id(const Json& id) {
  if (id.is_string() || (id.is_number_integer() && !id.is_number_unsigned())) return true;
  if (id.is_number_unsigned())
    return id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return false;
}

bool is_known_request_method(std::string_view method) {
  for (auto known : kKnownRequests)
    if (method == known) return true;
  return false;
}

// Nothing is moved out of `value` until its last check has passed, so after an error the caller
// still finds it whole. `method` and `id` are copied and stay readable in `value` even on success.
Result<ClientMessage> decode_client_message(Json& value) {
  if (!value.is_object()) return Error("expected a JSON-RPC message object");
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return Error("`jsonrpc` must be \"2.0\"");

  ClientMessage message;
  auto method = value.find("method");
  auto id = value.find("id");
  // A null id is treated like a missing one: with a method the message becomes a notification,
  // without one it is an error.
  const bool has_id = id != value.end() && !id->is_null();

  // `method` decides first, so a message that also has `result` or `error` is still read as a
  // request or notification.
  if (method != value.end()) {
    if (!method->is_string()) return Error("`method` must be a string");
    message.method = method->get<std::string>();
    auto params = value.find("params");
    if (params != value.end() && !params->is_null()) {
      if (!params->is_object()) return Error("`params` must be an object");
      message.params = std::move(*params);
    }
    if (has_id && is_usable_request_id(*id)) {
      message.kind = ClientMessage::Kind::Request;
      message.id = *id;
      const Json empty = Json::object();
      // Both tests feed one flag: an unknown "foo/bar" and a `tools/call` whose name is 5 both
      // give a custom request, not an error.
      message.custom = !is_known_request_method(message.method) ||
                       !params_fit(message.method, message.params ? *message.params : empty);
    } else {
      // An unusable id leaves a notification: the transport tells the two
      // apart by the raw value.
      message.kind = ClientMessage::Kind::Notification;
    }
    return message;
  }

  if (!has_id) return Error("a message without `method` needs an `id`");
  if (!is_usable_request_id(*id)) return Error("`id` must be a string or an integer");
  message.id = *id;
  // `result` is looked up before `error`; when both are present the message is a plain response
  // and `error` is ignored.
  if (auto result = value.find("result"); result != value.end()) {
    if (!result->is_object()) return Error("`result` must be an object");
    message.kind = ClientMessage::Kind::Response;
    message.payload = std::move(*result);
    return message;
  }
  if (auto error = value.find("error"); error != value.end()) {
    if (!error->is_object()) return Error("`error` must be an object");
    auto code = error->find("code");
    if (code == error->end() || !code->is_number_integer()) return Error("`error.code` must be an integer");
    if (!is_string_member(*error, "message")) return Error("`error.message` must be a string");
    message.kind = ClientMessage::Kind::ErrorResponse;
    message.payload = std::move(*error);
    return message;
  }
  return Error("expected `method`, `result` or `error`");
}

}  // namespace vossik::mcp_server
