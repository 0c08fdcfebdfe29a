// The MCP client-to-server message model: what one line decodes into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

using Json = nlohmann::ordered_json;

struct ClientMessage {
  enum class Kind { Request, Notification, Response, ErrorResponse };
  Kind kind = Kind::Notification;
  // Request and responses: a string or an integer in the signed 64-bit range.
  Json id;
  // Request and notification.
  std::string method;
  // The `params` object; absent when the message had none (or null).
  std::optional<Json> params;
  // Request: an unknown method, or a known one whose parameters do not
  // decode into its parameter record.
  bool custom = false;
  // Responses: the `result`, or the `error` object.
  Json payload;

  bool is_request() const { return kind == Kind::Request; }
};

// Whether `id` is a usable request id: a string, or an integer from
// -2^63 to 2^63-1.
bool is_usable_request_id(const Json& id);

// The client request methods of the message model.
bool is_known_request_method(std::string_view method);

// Decodes a JSON value as one client message. The error text describes the
// first thing that did not fit. On success `params`, `result` or `error` are
// moved out of `value` (a huge line is not copied again).
Result<ClientMessage> decode_client_message(Json& value);

}  // namespace vossik::mcp_server
