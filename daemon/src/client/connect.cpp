/*
 * Turns a project root into a connection that has already answered one request. The registration
 * supplies port, token and pid; the socket is opened to that port, and a `stats` exchange then
 * checks the reply id and the root the daemon reports. Lookup, connect and handshake failures all
 * come back as ConnectError, and the same deadline bounds both the connect and the handshake.
 */
#include "client/connect_internal.hpp"

#include "status/status_readers_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::daemon::client {

namespace fs = std::filesystem;
using Clock = FrameSocket::Clock;

std::string debug_some(std::string_view text) {
  std::string out = "Some(\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

Result<DaemonConnection, ConnectError> connect_daemon(const fs::path& root, std::atomic<std::uint64_t>& ids,
                                                      Clock::time_point deadline) {
  auto lookup = look_up_own_daemon(root);
  if (!lookup.ok()) return ConnectError{Error(lookup.error()).context("reading daemon lockfile for " + root.string())};
  if (lookup->kind == DaemonLookup::Kind::None)
    return ConnectError{
        Error("no live daemon lockfile at " + root.string() + " (daemon exited and was not restarted)")};
  if (lookup->kind == DaemonLookup::Kind::Stale) return ConnectError{Error(lookup->stale_text())};
  const Registration& registration = lookup->read.registration;
  std::optional<std::string> token = registration.token;
  // An empty token counts as no token, so later code has one case to test instead of two.
  if (token && token->empty()) token.reset();

  auto socket = FrameSocket::connect(registration.port, deadline);
  if (!socket.ok()) {
    // The clock is read right after the failure: a connect that failed at or past the deadline
    // counts as ended by it, an earlier refusal does not.
    bool late = Clock::now() >= deadline;
    return ConnectError{Error(socket.error().root_cause(), socket.error().sys_errno())
                            .context("connecting to daemon on 127.0.0.1:" + std::to_string(registration.port)),
                        late};
  }
  DaemonConnection connection{std::move(token), registration.pid, std::move(socket).value()};

  rpc::RpcRequest request;
  // The id comes from the client's shared counter, so handshakes and calls do not reuse each
  // other's ids.
  request.id = ids.fetch_add(1);
  request.method = "stats";
  request.params = rpc::Json::object();
  auto response = rpc_exchange(connection, request, deadline);
  if (!response.ok()) {
    ExchangeError failed = std::move(response).error();
    return ConnectError{std::move(failed.error).context("stats handshake on reconnect"), failed.deadline_reached};
  }
  if (response->id != request.id)
    return ConnectError{Error("handshake response id mismatch: sent " + std::to_string(request.id) + ", got " +
                              std::to_string(response->id))};
  if (response->result) {
    auto stats = status::read_stats(std::move(*response->result));
    // Only a root that was reported and differs is refused; stats that cannot be read, or that
    // name no root, leave the connection accepted.
    if (stats.ok() && stats->root && !platform::paths_equal_canonical(fs::path(*stats->root), root)) {
      return ConnectError{Error("daemon on port " + std::to_string(registration.port) +
                                " serves a different project (root=" + debug_some(*stats->root) + "), not " +
                                root.string() + "; refusing to attach to the wrong daemon")};
    }
  }
  return connection;
}

}  // namespace vossik::daemon::client
