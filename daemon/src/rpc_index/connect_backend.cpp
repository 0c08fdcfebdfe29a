/*
 * Attaches to a daemon that is already running and returns an index backend speaking to it over
 * one socket. The shorter overload takes the port from the registration under the root and passes
 * it to the longer one, which looks the daemon up again, checks that port and connects. A `health`
 * call must then succeed and must not name another root. Schema and ABI differences are only
 * logged. Only after these checks does the client receive its spawn settings.
 */
#include <chrono>
#include <string>

#include "client/daemon_client_internal.hpp"
#include "queries/status/health_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "vossik_mcp";
constexpr auto kExpectedSchema = static_cast<std::uint32_t>(indexer::db::SUPPORTED_SCHEMA_VERSION);
// The connect phase (token and registration reads, TCP connect) and the
// `health` handshake each get this long.
constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr auto kHandshakeLimit = std::chrono::seconds(2);

}  // namespace

Result<std::shared_ptr<IndexBackend>> connect_daemon_backend(const std::filesystem::path& root,
                                                             const std::filesystem::path& db,
                                                             const std::filesystem::path& program, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  // The clock starts before the registration is looked up, so slow file reads shorten the time
  // left for TCP. A lookup taking 1.5 s leaves 0.5 s of the 2 s limit.
  const auto connect_deadline = Clock::now() + kConnectLimit;
  // Only a port our own daemon of this root listens on is connected to.
  VOSSIK_TRY_ASSIGN(DaemonLookup lookup, look_up_own_daemon(root));
  if (lookup.kind == DaemonLookup::Kind::None) return Error("no live daemon lockfile at " + root.string());
  if (lookup.kind == DaemonLookup::Kind::Stale) return Error(lookup.stale_text());
  const Registration& registration = lookup.read.registration;
  if (registration.port != port)
    return Error("the daemon registered for " + root.string() + " listens on port " +
                 std::to_string(registration.port) + ", not on port " + port_text + "; nothing was sent to port " +
                 port_text);
  std::optional<std::string> token = registration.token;
  // An empty token counts as no token, so the connection below never carries an empty string as
  // one.
  if (token && token->empty()) token.reset();
  const std::optional<std::uint32_t> pid = registration.pid;
  // The lookup takes no deadline and may overrun it. This check ends the attempt before a socket
  // is opened.
  if (Clock::now() >= connect_deadline) return Error("connect timed out");
  auto socket = FrameSocket::connect(port, connect_deadline);
  if (!socket.ok()) {
    // Past the deadline, whatever error the socket gave is reported as a time-out. Earlier
    // failures keep their root cause and system error number.
    if (Clock::now() >= connect_deadline) return Error("connect timed out");
    return Error(socket.error().root_cause(), socket.error().sys_errno())
        .context("connecting to daemon on 127.0.0.1:" + port_text)
        .context("connecting to daemon on port " + port_text);
  }

  // The handshake runs on a client that neither reconnects nor starts a
  // daemon: a failure here is the caller's to act on. The spawn settings
  // are handed over once the daemon has passed.
  auto client = std::make_shared<DaemonClient>(std::nullopt);
  // Recorded before the first request, because `ensure_filter_capability` compares this pid with
  // the one its cached answer came from.
  if (pid) client->state().last_known_pid = *pid;
  // Filling the slot by hand lets the handshake use the socket opened above. The token and socket
  // are moved away here and cannot be used afterwards.
  client->state().slot = client::DaemonConnection{std::move(token), pid, std::move(socket).value()};
  auto index = std::make_shared<RpcIndex>(client, root);
  // A fresh limit: time spent connecting is not deducted from the handshake.
  const auto handshake_deadline = Clock::now() + kHandshakeLimit;
  auto health = [&] {
    // The scope ends with the lambda, so the handshake deadline does not carry over to later calls
    // on the same client.
    ToolCallScope limit(handshake_deadline);
    return index->health();
  }();
  if (!health.ok()) {
    if (Clock::now() >= handshake_deadline) return Error("health handshake timed out");
    return std::move(health).error().context("health handshake");
  }

  // Paths are compared in canonical form, so two spellings of one directory match. A reply without
  // a root skips the comparison.
  if (health->root && !platform::paths_equal_canonical(*health->root, root))
    return Error("daemon on port " + port_text + " serves " + *health->root + ", not " + root.string() +
                 " \u2014 refusing to attach");
  const std::uint32_t schema = health->schema_version;
  // Version 0 falls in neither branch and is passed over silently. Were the expected version 7,
  // then 6 would warn as older and 8 as newer, and the attach would go on in both cases.
  if (schema >= 1 && schema < kExpectedSchema) {
    VOSSIK_WARN(kTarget, "attached daemon serves an older schema version; restart the daemon to migrate",
                log::field("daemon_schema", schema), log::field("expected_schema", kExpectedSchema));
  } else if (schema > kExpectedSchema) {
    VOSSIK_WARN(kTarget, "attached daemon serves a newer schema version; upgrade this MCP server binary",
                log::field("daemon_schema", schema), log::field("expected_schema", kExpectedSchema));
  }
  if (health->plugin_host_abi && *health->plugin_host_abi != plugin_host_abi_text()) {
    VOSSIK_WARN(kTarget,
                "attached daemon speaks a different plugin-host ABI; package extraction is the daemon's own and "
                "unaffected, but the two binaries are from different builds \u2014 restart the daemon to pair them",
                log::field("daemon_plugin_host_abi", *health->plugin_host_abi),
                log::field("expected_plugin_host_abi", plugin_host_abi_text()));
  }
  client->state().settings = SpawnSettings{root, program, db};
  return std::shared_ptr<IndexBackend>(std::move(index));
}

Result<std::shared_ptr<IndexBackend>> connect_daemon_backend(const std::filesystem::path& root,
                                                             const std::filesystem::path& db,
                                                             const std::filesystem::path& program) {
  // The registration is read here only for its port. The call below looks it up afresh, so if a
  // daemon on another port registers in between, the ports disagree and an error comes back.
  VOSSIK_TRY_ASSIGN(auto read, read_registration(root));
  if (read.kind != RegistrationRead::Kind::Present)
    return Error("no live daemon lockfile at " + root.string());
  return connect_daemon_backend(root, db, program, read.registration.port);
}

}  // namespace vossik::daemon
