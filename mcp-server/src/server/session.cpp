/*
 * Settles the protocol version and keeps what a session remembers. handle_initialize negotiates
 * first and records the outcome only on success, while discovery and the check of a version
 * declared with a single request leave the session untouched. The session's fields are guarded by
 * one mutex and its getters return copies, so request threads can read them while another thread
 * writes.
 */
#include "server/session_internal.hpp"

#include "server/server_info_internal.hpp"

namespace vossik::mcp_server {

namespace {

Json known_versions() {
  Json list = Json::array();
  for (auto v : kKnownProtocolVersions) list.push_back(v);
  return list;
}

}  // namespace

bool is_known_protocol_version(std::string_view version) {
  for (auto known : kKnownProtocolVersions)
    if (version == known) return true;
  return false;
}

// Versions are compared as text, which matches date order as long as they are written YYYY-MM-DD.
std::optional<std::string> negotiate_protocol_version(std::string_view requested, std::string_view declared) {
  if (requested < kFirstUnnegotiableVersion && is_known_protocol_version(requested)) return std::string(requested);
  // An unknown or too recent request is not an error: the declared version is offered if it can be
  // negotiated, otherwise the newest known one that can. The result is empty only if no known
  // version lies below the bound.
  if (declared < kFirstUnnegotiableVersion) return std::string(declared);
  std::optional<std::string> best;
  for (auto known : kKnownProtocolVersions)
    if (known < kFirstUnnegotiableVersion && (!best || known > *best)) best = std::string(known);
  return best;
}

void SessionState::record_initialize(const Json& params, std::string negotiated) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps the complete `initialize` parameters, not just the part that names the client.
  client_info_ = params;
  protocol_version_ = std::move(negotiated);
}

std::optional<Json> SessionState::client_info() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_info_;
}

std::optional<std::string> SessionState::protocol_version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocol_version_;
}

bool SessionState::per_request_metadata() const {
  std::lock_guard<std::mutex> lock(mu_);
  return per_request_metadata_;
}

void SessionState::set_per_request_metadata(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  per_request_metadata_ = on;
}

Answer handle_initialize(const IndexServer& server, SessionState& session, const Json& params) {
  std::string requested;
  // A missing or non-string version leaves `requested` empty, which then takes the fallback in the
  // negotiation.
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) requested = it->get<std::string>();
  auto negotiated = negotiate_protocol_version(requested, kDeclaredProtocolVersion);
  if (!negotiated) {
    Json data = Json::object();
    data["requested"] = requested;
    data["supported"] = known_versions();
    return Answer::error(-32022, "Unsupported protocol version", std::move(data));
  }
  // Reached only after a successful negotiation, so a refused attempt leaves the earlier state in
  // place.
  session.record_initialize(params, *negotiated);
  Json info = server_info(server);
  info["protocolVersion"] = *negotiated;
  return Answer::ok(std::move(info));
}

Answer handle_discover(const IndexServer& server) {
  Json result = Json::object();
  result["resultType"] = "complete";
  // This list is not filtered by kFirstUnnegotiableVersion, so being listed does not mean that
  // `initialize` can agree on it.
  result["supportedVersions"] = known_versions();
  result["capabilities"] = server_capabilities();
  result["instructions"] = server_instructions(server);
  result["ttlMs"] = 0;
  result["cacheScope"] = "private";
  return Answer::ok(std::move(result));
}

Answer empty_completion() {
  Json completion = Json::object();
  completion["values"] = Json::array();
  Json result = Json::object();
  result["resultType"] = "complete";
  result["completion"] = std::move(completion);
  return Answer::ok(std::move(result));
}

// A value of the wrong type at any level counts as not declared, so a malformed `_meta` is not
// refused here.
std::optional<std::string> declared_protocol_version(const std::optional<Json>& params) {
  if (!params) return std::nullopt;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  // The slash is part of a plain key; find does not treat it as a path.
  auto version = meta->find("io.modelcontextprotocol/protocolVersion");
  if (version == meta->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// An empty return means the request may go on, which includes a request that declares no version.
// A value is the refusal to send.
std::optional<Answer> check_declared_version(const std::optional<Json>& params) {
  auto declared = declared_protocol_version(params);
  if (!declared || is_known_protocol_version(*declared)) return std::nullopt;
  Json data = Json::object();
  data["requested"] = *declared;
  data["supported"] = known_versions();
  return Answer::error(-32022, "Unsupported protocol version", std::move(data));
}

void SessionState::attach_peer(std::shared_ptr<ClientPeer> peer) {
  std::lock_guard<std::mutex> lock(mu_);
  peer_ = std::move(peer);
}

// The returned pointer shares ownership, so a caller can go on using the peer after another one is
// attached.
std::shared_ptr<ClientPeer> SessionState::peer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_;
}

}  // namespace vossik::mcp_server
