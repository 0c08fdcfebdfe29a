// The `vossik-daemon` entry: command line, root, logging to standard error
// and `daemon.log`, settings, runtime, root lock, the daemon body, and the
// exit status with its traces.
#include "vossik/daemon/main.hpp"

#include <iostream>

#include "lifecycle/entry_internal.hpp"
#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "lifecycle/run_internal.hpp"
#include "lifecycle/settings_internal.hpp"
#include "vossik/core/cmdline.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/log_file.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vossik_daemon";

// The text only informs: settings_from_config logs one such warning for each key that
// set_watcher_tuning_keys returns, and start-up goes on.
std::string watcher_key_warning(std::string_view key) {
  return "`[watcher] " + std::string(key) +
         "` in .vossik.toml is accepted for compatibility and DOES NOTHING. There is no polling watcher backend; the "
         "native backend is the only one. Remove the key. If the native watcher cannot cover this repository, run "
         "`vossik doctor`, which measures the watch set this repository needs against the kernel limit and names "
         "the fix.";
}

// Writes straight to standard error and not through the log, so it also works for a bad --root,
// which is found before the subscriber is installed. It returns 1 so that main can write `return
// fail(...)`.
int fail(const Error& e) {
  std::cerr << e.multi_line() << std::flush;
  return 1;
}

}  // namespace

cmdline::Command daemon_command() {
  using cmdline::Arg;
  using cmdline::ValueKind;
  return cmdline::Command("vossik-daemon")
      .about("Long-lived vossik daemon: watcher + RPC server")
      .version(std::string(kDaemonBuild))
      .arg(Arg::option("root", ValueKind::Path).value_name("ROOT").help("Project root").required())
      .arg(Arg::option("db", ValueKind::Path).value_name("DB").help("SQLite index path. Defaults to `<root>/.vossik/index.db`"))
      .arg(Arg::option("idle_min", ValueKind::U64).value_name("IDLE_MIN").help("Idle timeout in minutes; wins over `[daemon] idle_timeout_min`. Default 30"))
      .arg(Arg::option("log", ValueKind::Text).value_name("LOG").help("Logging filter; falls back to VOSSIK_LOG, then `info`"));
}

// Does not fail: a config that cannot be loaded is reported and replaced by the defaults, so a
// typing error in .vossik.toml does not keep the daemon down. Call it after the subscriber is
// installed, because its warnings go through the log. It also sets the effective file size limit,
// so it does more than fill the returned struct.
DaemonSettings settings_from_config(const fs::path& root, const fs::path& db, std::optional<std::uint64_t> idle_min) {
  DaemonSettings s;
  s.root = root;
  s.db = db;
  auto loaded = indexer::config::Config::load(root);
  // Default-constructed first, so the steps below read the same object whether or not the load
  // succeeded.
  indexer::config::Config config;
  if (loaded.ok()) {
    config = std::move(loaded).value();
  } else {
    VOSSIK_WARN(kTarget, "ignoring malformed .vossik.toml; using defaults", log::field("error", loaded.error().one_line()));
  }
  s.idle_timeout = choose_idle_timeout(idle_min, config.daemon.idle_timeout_min);
  indexer::files::set_effective_file_size_limit(config);
  indexer::files::effective_ignore_set(root, config.index);
  s.reconcile_interval = reconcile_interval_from_env_and(config.daemon.reconcile_interval_min);
  DebounceChoice debounce = choose_debounce(config.watcher.debounce_ms);
  // The warning dereferences the optional, so out_of_range must be true only when the key was set.
  // With `debounce_ms = 5` the log shows requested 5 while the daemon runs with the debounce that
  // choose_debounce put in its place.
  if (debounce.out_of_range)
    VOSSIK_WARN(kTarget, "`[watcher] debounce_ms` must be between 10 and 60000; using the 200 ms default",
                log::field("requested", *config.watcher.debounce_ms));
  s.debounce = debounce.debounce;
  for (const std::string& key : indexer::config::set_watcher_tuning_keys(config.watcher))
    VOSSIK_WARN(kTarget, watcher_key_warning(key));
  return s;
}

// Returns 0 when run_daemon ends without an error and 1 for failures passed to fail. The order of
// the set-up steps matters: logging comes before the settings, which warn through it, and the root
// lock comes before anything that serves or writes the index.
int main(int argc, char** argv) {
  // Before any thread exists, so every later thread inherits the signal mask.
  (void)platform::init_signal_handling();
  // The writer's parse threads must not keep what their largest files freed.
  platform::return_large_blocks_to_system();
  // Before any index is opened: migrations that re-resolve need the resolver.
  indexer::resolve::install_resolver_hooks();

  const cmdline::Command program = daemon_command();
  cmdline::ParseOutcome parsed = cmdline::parse(program, argc, argv);
  // exit_with must not return, since the next line reads the matches of a successful parse.
  if (!parsed.matched()) cmdline::exit_with(parsed.exit());
  const cmdline::Matches& m = parsed.matches();
  // The dereference relies on `root` being declared required in daemon_command: a parse without it
  // does not match.
  const fs::path root_arg(*m.value("root"));
  const std::optional<std::uint64_t> idle_min = m.u64("idle_min");

  std::error_code ec;
  // The canonical form makes `--root .` and a path through a symbolic link end in the same state
  // directory, and so at the same lock. It fails when the path does not exist.
  fs::path root = fs::canonical(root_arg, ec);
  // For an existing regular file canonical succeeds and ec is zero, so the text "not a directory"
  // has to be supplied here.
  if (ec || !fs::is_directory(root))
    return fail(Error(ec ? ec.message() : std::string("not a directory"), ec.value())
                    .context("canonicalizing --root " + root_arg.string()));

  const std::string filter_text = log::choose_filter_text(m.value("log"));
  const platform::PathBeneath log_path = state_file(root, kDaemonLogName);
  std::shared_ptr<log::RotatingLogFile> log_file;
  // A failure to open the directory or the file is not fatal: log_file stays null and standard
  // error is the only output.
  if (platform::open_dir_beneath(state_dir(root), 0700).ok()) {
    auto opened = log::RotatingLogFile::open(log_path, std::string(kDaemonLogRotatedName));
    if (opened.ok()) log_file = std::move(opened).value();
  }
  auto subscriber = std::make_shared<log::Subscriber>(log::LogFilter::parse_reporting(filter_text));
  subscriber->add_output(log::Layout::Text, false, log::stderr_writer());
  if (log_file) subscriber->add_output(log::Layout::Text, false, log_file);
  // Without a subscriber the failure cannot be logged, so it is written directly and the process
  // aborts.
  if (Status st = log::install_global_subscriber(subscriber); !st.ok()) {
    log::write_stderr(st.error().message() + "\n");
    std::abort();
  }
  install_panic_hook("vossik-daemon", log_path);
  if (log_file) {
    VOSSIK_INFO(kTarget, "daemon log", log::field("path", log_path.full()));
  } else {
    VOSSIK_WARN(kTarget,
                "could not open a daemon log under " + (root / ".vossik").string() +
                    "/; this daemon's diagnostics exist only on stderr, which an MCP-spawned daemon has redirected to null",
                log::field("root", root));
  }

  // The default is absolute because root is canonical. A --db value is taken as typed, so a
  // relative one depends on the working directory.
  const fs::path db = m.value("db") ? fs::path(*m.value("db")) : root / ".vossik" / "index.db";
  DaemonSettings settings = settings_from_config(root, db, idle_min);

  // Built before the lock is taken, so a failure here returns without having touched the lock.
  auto runtime = RpcRuntime::start();
  if (!runtime.ok()) return fail(std::move(runtime).error().context("building the asynchronous runtime"));

  auto lock = take_over_or_exit(root);
  // Both refusals stop the runtime and exit with 1. They differ in the trace: a busy root gets one
  // INFO line, as another daemon is already serving it, while other lock failures are logged as
  // errors.
  if (!lock.ok()) {
    const LockError& e = lock.error();
    const std::string text = e.one_line();
    (*runtime)->stop();
    if (e.busy) {
      // Written by path, so it does not depend on log_file having been opened above.
      log::append_log_line(log_path, "INFO",
                           "process=vossik-daemon pid=" + std::to_string(current_pid()) +
                               " not starting: another daemon owns this root: " + text);
      return fail(Error(text));
    }
    VOSSIK_ERROR(kTarget, "daemon exiting: could not acquire this root's lock", log::field("pid", current_pid()),
                 log::field("error", text));
    return fail(e);
  }
  // Set only once the lock is held. A process turned away above must not direct its exit record to
  // the file that the owning daemon uses.
  set_exit_record_path(state_file(root, kDaemonExitName));

  // The lock moves into run_daemon, which releases it. The runtime is only lent by reference, so
  // it has to stay alive until the call returns and is stopped afterwards.
  Status ran = run_daemon(std::move(settings), std::move(lock).value(), **runtime, indexer_watcher_starter());
  // A fatal error leaves three traces: the log line, the exit record and, through fail below,
  // standard error.
  if (!ran.ok()) {
    const std::string text = ran.error().one_line();
    VOSSIK_ERROR(kTarget, "daemon exiting on a fatal error", log::field("pid", current_pid()), log::field("error", text));
    write_exit_record(state_file(root, kDaemonExitName), current_pid(), "fatal error: " + text);
  }
  (*runtime)->stop();
  if (!ran.ok()) return fail(ran.error());
  return 0;
}

}  // namespace vossik::daemon
