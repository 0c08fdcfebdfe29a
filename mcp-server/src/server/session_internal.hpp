// The session level of MCP: protocol versions, the `initialize` answer and
// the answers of the methods the server does not really serve.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/index_server_internal.hpp"

namespace vossik::mcp_server {

class ClientPeer;

using Json = nlohmann::ordered_json;

// Oldest first.
inline constexpr std::array<std::string_view, 5> kKnownProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The first version a session cannot agree over `initialize`.
inline constexpr std::string_view kFirstUnnegotiableVersion = "2026-07-28";

bool is_known_protocol_version(std::string_view version);

// The session's version for a requested one; nothing when no known version
// can be agreed (not reachable with the list above).
std::optional<std::string> negotiate_protocol_version(std::string_view requested,
                                                      std::string_view declared);

// What the session keeps of the client's `initialize`.
class SessionState {
 public:
  void record_initialize(const Json& params, std::string negotiated);
  std::optional<Json> client_info() const;
  std::optional<std::string> protocol_version() const;
  // A session whose client states its capabilities in every request's
  // `_meta` instead of over `initialize`; every request is then validated.
  bool per_request_metadata() const;
  void set_per_request_metadata(bool on);
  // The way to send requests to the client during a call (elicitation);
  // none outside a running service loop.
  void attach_peer(std::shared_ptr<ClientPeer> peer);
  std::shared_ptr<ClientPeer> peer() const;

 private:
  mutable std::mutex mu_;
  std::optional<Json> client_info_;
  std::optional<std::string> protocol_version_;
  bool per_request_metadata_ = false;
  std::shared_ptr<ClientPeer> peer_;
};

// A request's answer: a result, or a JSON-RPC error.
struct Answer {
  bool is_error = false;
  Json result;  // result object
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
  // A result that asks the client for input first (current rules only).
  bool input_required = false;
  // The result already written as JSON text (a fixed answer serialised once);
  // when set it stands for `result`.
  std::shared_ptr<const std::string> result_text;

  static Answer ok(Json result) { return Answer{false, std::move(result), 0, {}, std::nullopt, false, nullptr}; }
  static Answer ok_text(std::shared_ptr<const std::string> text) {
    return Answer{false, Json(), 0, {}, std::nullopt, false, std::move(text)};
  }
  static Answer error(std::int64_t code, std::string message, std::optional<Json> data = std::nullopt) {
    return Answer{true, Json(), code, std::move(message), std::move(data), false, nullptr};
  }
};

// `initialize`: records the client and answers the server info with the
// negotiated version.
Answer handle_initialize(const IndexServer& server, SessionState& session, const Json& params);
// `server/discover`.
Answer handle_discover(const IndexServer& server);
// `completion/complete`: no values.
Answer empty_completion();

// The request's own protocol version (`_meta`
// "io.modelcontextprotocol/protocolVersion", a string), if it declares one.
std::optional<std::string> declared_protocol_version(const std::optional<Json>& params);
// -32022 "Unsupported protocol version" for a declared version outside the
// known list.
std::optional<Answer> check_declared_version(const std::optional<Json>& params);

}  // namespace vossik::mcp_server
