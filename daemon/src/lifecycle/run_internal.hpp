// The daemon body: start-up, activation and arming, the main loop and the
// shutdown, run on the main thread once the root lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/approval_watch_internal.hpp"
#include "lifecycle/armed_watcher_internal.hpp"
#include "lifecycle/maintenance_internal.hpp"
#include "lifecycle/root_lock_internal.hpp"
#include "lifecycle/shutdown_internal.hpp"
#include "queries/backend/local_index_internal.hpp"
#include "queries/plugins/plugin_state_internal.hpp"
#include "server/accept_loop_internal.hpp"
#include "server/runtime_internal.hpp"
#include "server/server_state_internal.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::daemon {

struct DaemonSettings {
  std::filesystem::path root;  // canonical
  std::filesystem::path db;
  std::chrono::seconds idle_timeout{1800};
  std::chrono::milliseconds debounce{200};
  std::optional<std::chrono::milliseconds> reconcile_interval;
};

// The package report step: the index's coverage gaps, the offers over them,
// the silent enables by parity, handed to the plug-in state.
void report_packages(const DaemonSettings& settings, ProjectPluginState& state);

// Everything the daemon body holds while it runs.
struct Daemon {
  DaemonSettings settings;
  std::optional<DaemonLock> lock;
  RpcRuntime* runtime = nullptr;
  WatcherStarter start_watcher;

  // The write connection of the open, until its integrity check passed.
  std::optional<indexer::db::Connection> unchecked;
  std::shared_ptr<ServerState> server;
  std::optional<AcceptLoopHandle> accept_loop;
  std::shared_ptr<ServingStatus> serving = std::make_shared<ServingStatus>();
  std::shared_ptr<ShutdownSignals> signals = std::make_shared<ShutdownSignals>();
  std::shared_ptr<ProjectPluginState> plugin_state;
  // The query backend the accept loop serves (which owns it).
  std::weak_ptr<LocalIndex> index;
  std::shared_ptr<indexer::pipeline::ResolveControl> control;
  std::vector<plugins::ExtractorHandle> builtins;
  indexer::generations::Activation activation;
  std::optional<ApprovalWatch> approvals;

  std::unique_ptr<ArmedWatcher> watcher;
  std::shared_ptr<ArmedWatcherView> watcher_view;
  std::optional<MaintenanceThread> wal;
  std::optional<MaintenanceThread> guard;

  // The project root's device and inode at the start (none when it could not
  // be read), to notice the root deleted or replaced under the daemon.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> root_identity;
};

// The directory's device and inode; none when it cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_identity(const std::filesystem::path& dir);
// Whether the root the daemon started on is gone: no such directory any
// more, or another one in its place. A root that cannot be read for another
// reason is not gone.
bool root_gone(const Daemon& d);
// Ends a daemon whose root is gone. Nothing is written or removed under the
// root's path (it may name another tree now, and recreating it would bring
// a deleted project back): the cause goes to the log alone.
void end_for_gone_root(Daemon& d, bool serving);

// Start-up up to the ready line; an error is fatal.
Status start_serving(Daemon& d);
// The integrity check of the index the daemon serves, then the start-up
// checkpoint of its write-ahead log: nothing writes to the index before the
// check passed. A failed check is the error (fatal); false when a shutdown
// was asked meanwhile (the daemon has then ended).
Result<bool> check_index(Daemon& d);
// Activation, the initial reconciliation with back-off, and the maintenance
// threads. True when the daemon goes on to its main loop; false when it
// already ended (an early shutdown).
Result<bool> activate_and_arm(Daemon& d);
// The main loop until the daemon ends, with its shutdown sequence.
void run_main_loop(Daemon& d);

// The whole body: start-up, arming, main loop; the lock is released on
// every way out.
Status run_daemon(DaemonSettings settings, DaemonLock lock, RpcRuntime& runtime, WatcherStarter start_watcher);

// The shutdowns before the main loop: cause, RPC server stopped, lock
// released.
void early_shutdown(Daemon& d, std::string_view cause);
// Cancels the RPC server and waits at most 5 s for the accept loop.
void stop_rpc_server(Daemon& d);
// The shutdown sequence of a running daemon (the cause already recorded).
void shutdown_sequence(Daemon& d);
// Keeps `watcher` as the armed one and tells the status queries.
void keep_armed_watcher(Daemon& d, std::unique_ptr<ArmedWatcher> watcher);
// Takes the armed watcher out (the status queries stop seeing it).
std::unique_ptr<ArmedWatcher> take_armed_watcher(Daemon& d);

// The watcher arguments of the daemon's current activation.
WatcherArming arming_of(const Daemon& d);
// Runs the blocking watcher start on a thread of its own and waits; an
// escaped exception becomes `panic_prefix` and its text.
Result<std::unique_ptr<ArmedWatcher>> arm_on_blocking_thread(Daemon& d, const WatcherArming& arming,
                                                             std::string_view panic_prefix);

// The main loop's health checks over the armed watcher, in order.
enum class WatcherHealth { Fine, NoWatcher, DispatcherExited, WriterExited, Idle };
class HealthChecks {
 public:
  // Logs the warnings; the refused-registration warning once per increase.
  WatcherHealth check(const ArmedWatcher* watcher, bool watcher_expected, bool idle, std::chrono::seconds idle_timeout);

 private:
  std::uint64_t refused_reported_ = 0;
};

// The `is_idle` test over the server's last admitted request.
bool daemon_is_idle(const Daemon& d);

// "1800s": a duration as the log shows it.
std::string duration_seconds_text(std::chrono::seconds s);

}  // namespace vossik::daemon
