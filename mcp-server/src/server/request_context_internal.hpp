// What a request handler knows about the request beyond its parameters:
// the protocol version it speaks, whether the current rules serve it, and
// its `_meta`.
#pragma once

#include <optional>
#include <string>

#include "encoding/checks/protocol_lookups_internal.hpp"
#include "server/session_internal.hpp"

namespace vossik::mcp_server {

struct RequestContext {
  const SessionState& session;
  // The request's own `_meta` declaration, if a string.
  std::optional<std::string> declared_version;
  // The declared version, else the version `initialize` agreed.
  std::optional<std::string> effective_version;
  bool current_rules = false;
  // The request's `_meta` object; nullptr when it has none.
  const Json* meta = nullptr;
};

// The client's capabilities as they stand for this request: the request's
// `_meta` declaration in a per-request metadata session, else what the
// client sent with `initialize`; none when neither states them.
std::optional<Json> client_capabilities(const RequestContext& context);

}  // namespace vossik::mcp_server
