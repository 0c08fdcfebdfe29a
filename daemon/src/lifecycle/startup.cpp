// Start-up up to the ready line: token, loopback listener, first
// registration, heartbeat, index open and migrations (the integrity check
// follows once the daemon serves), read pool, termination handler, query backend, accept loop, self-probe,
// "serving".
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <fmt/format.h>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/heartbeat_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "lifecycle/run_internal.hpp"
#include "server/frame_socket_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/writer_lock.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/random.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vossik_daemon";
constexpr std::string_view kServerTarget = "vossik_daemon::server";
constexpr std::chrono::seconds kSelfProbeLimit{5};

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// One write, so a reader on a pipe gets the line whole; a closed standard
// output is ignored.
void print_ready_line(std::uint32_t pid, std::uint16_t port, const fs::path& root) {
  std::string line = fmt::format("vossik-daemon ready: pid={} port={} root={}\n", pid, port, root.string());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// One writer at a time: the index's writer lock, before the index is opened
// or read. A `vossik index` (or an in-process open) under way is waited for
// with the phase published, and the reconcile then does only what changed
// since; a watcher, which writes for as long as it runs, is refused, named.
Status take_writer_turn(Daemon& d, StartupHeartbeat& heartbeat) {
  using indexer::db::WriterLock;
  const fs::path& db = d.settings.db;
  std::optional<Error> refused;
  std::optional<std::string> waiting_for;
  const auto started = std::chrono::steady_clock::now();
  auto locked = WriterLock::acquire(db, indexer::db::WriterRole::Daemon, [&](const WriterLock::Holder& holder) {
    if (holder.role == indexer::db::WriterRole::Watch) {
      refused = Error(fmt::format(
          "{} is writing {} and keeps it current for as long as it runs; a daemon beside it would do all its work "
          "again. Stop it, and the next client starts the daemon",
          holder.text(), db.string()));
      return WriterLock::WhileHeld::GiveUp;
    }
    if (waiting_for != holder.text()) {
      waiting_for = holder.text();
      VOSSIK_INFO(kTarget, "another program is writing the index; waiting for it to finish before opening it",
                  log::field("holder", *waiting_for), log::field("db", db));
      heartbeat.set_phase("waiting for " + *waiting_for + " to finish writing the index");
    }
    return WriterLock::WhileHeld::Wait;
  });
  if (!locked.ok()) return std::move(locked).error().context("taking the writer lock of " + db.string());
  if (refused) return std::move(*refused);
  if (waiting_for) {
    VOSSIK_INFO(kTarget, "the other writer of the index is done; opening it", log::field("waited_ms", ms_since(started)));
    heartbeat.set_phase("opening index");
  }
  d.lock->keep_writer(std::move(**locked));
  return ok_status();
}

}  // namespace

Status start_serving(Daemon& d) {
  const DaemonSettings& s = d.settings;
  const std::uint32_t pid = current_pid();

  auto token = platform::random_token();
  if (!token.ok()) return std::move(token).error().context("mint capability token: OS CSPRNG unavailable");

  asio::ip::tcp::acceptor listener(d.runtime->io());
  std::uint16_t port = 0;
  try {
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    listener.open(loopback.protocol());
    listener.bind(loopback);
    listener.listen(asio::socket_base::max_listen_connections);
    port = listener.local_endpoint().port();
  } catch (const std::system_error& e) {
    return Error(e.what(), e.code().value());
  }
  d.server = std::make_shared<ServerState>(*token, port);
  VOSSIK_INFO(kServerTarget, "RPC server bound", log::field("port", port), log::field("auth", true));

  Registration base;
  base.pid = pid;
  base.port = port;
  base.version = std::string(kDaemonVersion);
  base.build = std::string(kDaemonBuild);
  base.started_at_unix_s = unix_now_s();
  base.root = s.root.string();
  base.db = s.db.string();
  base.token = *token;
  const platform::PathBeneath registration = d.lock->payload_file();
  if (Status st = write_registration_payload(registration, base); !st.ok())
    return std::move(st).error().context("writing daemon.lock payload");
  VOSSIK_INFO(kTarget, "daemon listener bound; lockfile published", log::field("port", port), log::field("pid", pid));

  auto spawned = StartupHeartbeat::spawn(registration, base, "opening index");
  if (!spawned.ok()) return std::move(spawned).error().context("starting the startup heartbeat");
  std::unique_ptr<StartupHeartbeat> heartbeat = std::move(spawned).value();

  if (Status st = take_writer_turn(d, *heartbeat); !st.ok()) return st;
  // Asked before the open, which repairs what an unfinished first index
  // left behind; and only once no other writer runs, whose cold run in
  // progress looks the same.
  if (indexer::db::first_index_pending(s.db)) d.serving->mark_first_index();
  auto open_started = std::chrono::steady_clock::now();
  // The integrity check comes after the daemon serves (`check_index`).
  auto opened = indexer::db::open_index_db_check_deferred(s.db, [&](const indexer::db::MigrationProgress& p) {
    heartbeat->set_phase(fmt::format("migrating schema to v{} ({}), {}/{}", p.version, p.name, p.index, p.total));
    VOSSIK_INFO(kTarget, "applying schema migration", log::field("version", p.version), log::field("name", p.name),
                log::field("applied_so_far", p.index), log::field("to_apply", p.total));
  });
  if (!opened.ok()) return Error(std::move(opened).error()).context("creating index DB at " + s.db.string());
  VOSSIK_INFO(kTarget, "index opened; schema is current", log::field("elapsed_ms", ms_since(open_started)));
  d.unchecked = std::move(opened).value();
  d.serving->mark_checking();

  const std::size_t pool_size = ReadPool::daemon_pool_size();
  heartbeat->set_phase("opening read connections");
  auto pool = ReadPool::open(s.db, pool_size);
  if (!pool.ok()) return std::move(pool).error().context("opening read-only DB connection pool");
  VOSSIK_INFO(kTarget, "read-connection pool opened", log::field("pool_size", pool_size));

  if (Status st = install_shutdown_handler(s.root, d.signals, d.serving); !st.ok())
    return std::move(st).error().context("installing shutdown signal handler");

  d.plugin_state = std::make_shared<ProjectPluginState>(s.root.string());
  auto index = std::make_shared<LocalIndex>(std::move(pool).value(), d.serving);
  index->attach_plugin_state(d.plugin_state);
  d.index = index;
  d.accept_loop = spawn_accept_loop(*d.runtime, std::move(listener), s.root, index, d.server);

  if (!rpc_client_call(port, *token, kSelfProbeLimit))
    return Error(fmt::format("self-probe failed: listener on 127.0.0.1:{} is not serving within {}s; aborting "
                             "startup so a healthy daemon can take over",
                             port, kSelfProbeLimit.count()));

  if (Status st = heartbeat->finish(); !st.ok())
    VOSSIK_WARN(kTarget, "could not publish the final `serving` payload", log::field("error", st.error()));
  heartbeat.reset();
  VOSSIK_INFO(kTarget, "daemon confirmed serving", log::field("port", port), log::field("pid", pid));
  print_ready_line(pid, port, s.root);
  // Read behind the initial reconcile; a reconcile that commits nothing
  // keeps them.
  index->read_start_answers();
  return ok_status();
}

}  // namespace vossik::daemon
