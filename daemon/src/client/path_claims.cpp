/*
 * Asks a daemon to classify paths, either through an existing `DaemonClient` or over a socket
 * opened for this one question. Both routes send the same method and parameters and decode with
 * the same reader. Both keep "no answer available" (an empty optional) apart from a real failure
 * (an error), because callers fall back on the first.
 */
#include "client/path_claims_internal.hpp"

#include "requests/method_params_internal.hpp"
#include "status/status_readers_internal.hpp"

namespace vossik::daemon::client {

Result<std::optional<PathClaims>> path_claims(DaemonClient& client, std::vector<std::string> paths) {
  auto result = client.call("path_claims", params_json(PathClaimsParams{std::move(paths)}));
  if (!result.ok()) {
    Error error = std::move(result).error();
    // The refusal is recognised by its text, so a change to the daemon's wording would turn the
    // fallback into an error.
    if (error.one_line().find("unknown method") != std::string::npos) return std::optional<PathClaims>();
    return error;
  }
  if (result->is_null()) return std::optional<PathClaims>();
  auto claims = status::read_path_claims(std::move(result).value());
  if (!claims.ok()) return Error(claims.error().one_line()).context("decoding RPC result");
  return std::optional<PathClaims>(std::move(claims).value());
}

}  // namespace vossik::daemon::client

#include "server/frame_socket_internal.hpp"
#include "server/protocol_internal.hpp"

namespace vossik::daemon {

// Connects, sends one request and returns; the connection and the call share one `deadline`, so a
// slow connect leaves less time for the answer. The caller supplies the port and token, as no
// registration is read here.
Result<std::optional<PathClaims>> ask_path_claims_once(std::uint16_t port, const std::optional<std::string>& token,
                                                       std::vector<std::string> paths,
                                                       std::chrono::steady_clock::time_point deadline) {
  auto socket = FrameSocket::connect(port, deadline);
  if (!socket.ok()) return std::move(socket).error().context("connecting to daemon on 127.0.0.1:" + std::to_string(port));
  rpc::RpcRequest request;
  request.id = 1;
  request.method = "path_claims";
  request.params = params_json(PathClaimsParams{std::move(paths)});
  request.token = token;
  auto response = socket.value().call(request, deadline);
  if (!response.ok()) return std::move(response).error();
  if (response.value().error) {
    const rpc::RpcError& error = *response.value().error;
    if (error.message.find("unknown method") != std::string::npos) return std::optional<PathClaims>();
    return Error("daemon error " + std::to_string(error.code) + ": " + error.message);
  }
  // A response with neither error nor result counts as null too.
  if (!response.value().result || response.value().result->is_null()) return std::optional<PathClaims>();
  auto claims = status::read_path_claims(std::move(*response.value().result));
  if (!claims.ok()) return Error(claims.error().one_line()).context("decoding RPC result");
  return std::optional<PathClaims>(std::move(claims).value());
}

}  // namespace vossik::daemon
