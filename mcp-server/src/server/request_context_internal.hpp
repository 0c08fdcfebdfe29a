// What a request handler knows about the request beyond its parameters:
// the protocol version it speaks, whether the current rules serve it, and
// its `_meta`.
#pragma once

#include <optional>
#include <string>

#include "encoding/protocol_lookups_internal.hpp"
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

}  // namespace vossik::mcp_server
