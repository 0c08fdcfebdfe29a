// Activation at start-up, the initial reconciliation with back-off, and the
// maintenance threads.
#include <thread>

#include "lifecycle/exit_record_internal.hpp"
#include "lifecycle/run_internal.hpp"
#include "lifecycle/settings_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon";

// The cast drops the fraction, so 1.9 s gives 1 and 999 ms gives 0. A negative duration becomes 0,
// because converting it to unsigned would wrap round to a huge count.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// The coverage gaps are read from the index, so the result depends on when this runs:
// activate_and_arm calls it once before arming and once after.
void report_packages(const DaemonSettings& settings, ProjectPluginState& state) {
  state.record_package_reports(auto_enable_offers(resolve_store_state(settings.root), settings.root,
                                                  coverage_gaps_from_index(settings.db)));
}

// The view keeps a raw pointer to the watcher that d.watcher owns. The parameter is null after the
// move, so the pointer has to be taken from d.watcher.
void keep_armed_watcher(Daemon& d, std::unique_ptr<ArmedWatcher> watcher) {
  d.watcher = std::move(watcher);
  d.watcher_view = std::make_shared<ArmedWatcherView>(d.watcher.get());
  d.serving->set_armed_watcher(d.watcher_view);
  d.serving->mark_armed();
}

// Detaching takes the view's mutex, so it waits for a query that is inside the watcher, and later
// queries get false. Only then does ownership pass to the caller, who may stop or destroy the
// watcher. The result is null when none was armed.
std::unique_ptr<ArmedWatcher> take_armed_watcher(Daemon& d) {
  if (d.watcher_view) d.watcher_view->detach();
  return std::move(d.watcher);
}

// Runs `start` on a thread of its own and waits for it; an exception that
// escapes it comes back as the thread's panic text.
Result<std::unique_ptr<ArmedWatcher>> arm_on_blocking_thread(Daemon& d, const WatcherArming& arming,
                                                             std::string_view panic_prefix) {
  std::optional<Result<std::unique_ptr<ArmedWatcher>>> out;
  // The lambda captures the locals by reference, which holds because the thread is joined before
  // this function returns. If start_watcher throws, emplace is never reached and `out` stays
  // empty.
  auto thread = platform::Thread::spawn("vossik-arming", [&] { out.emplace(d.start_watcher(arming)); });
  if (!thread.ok()) return Error(std::string(panic_prefix) + thread.error().one_line());
  Status joined = thread->join();
  // Only a failed spawn or an escaped exception gets the prefix. An error that the starter returns
  // itself passes through unprefixed, and activate_and_arm relies on that difference.
  if (!joined.ok() || !out) return Error(std::string(panic_prefix) + joined.error().one_line());
  return std::move(*out);
}

// Needs d.control and d.activation to be set already. The control is shared rather than rebuilt,
// so a stop request stored in it reaches every attempt.
WatcherArming arming_of(const Daemon& d) {
  WatcherArming a;
  a.db = d.settings.db;
  a.root = d.settings.root;
  a.debounce = d.settings.debounce;
  a.reconcile_interval = d.settings.reconcile_interval;
  a.control = d.control;
  a.lane = d.activation.lane;
  return a;
}

namespace {

void log_lane(const indexer::generations::Activation& a) {
  if (!a.lane) return;
  VOSSIK_INFO(kTarget, "plugin packages", log::field("active", a.active), log::field("refused", a.refused.size()),
              log::field("unapproved", a.unapproved.size()));
  for (const auto& r : a.refused)
    VOSSIK_WARN(kTarget, "plugin package refused; its files are not indexed", log::field("package", r.package_id),
                log::field("reason", r.reason), log::field("witness", r.witness.value_or("")));
  for (const auto& u : a.unapproved)
    VOSSIK_WARN(kTarget,
                "a requested plugin package is not approved for this project; nothing was staged, compiled or "
                "executed for it",
                log::field("request", u.request), log::field("digest", u.digest.value_or("(unreadable)")),
                log::field("reason", u.reason), log::field("witness", u.witness));
}

// The control is null until activate_and_arm creates it, hence the test before its flag is read.
bool shutdown_asked(const Daemon& d) {
  return d.signals->requested.load() || (d.control && d.control->shutdown_requested.load());
}

}  // namespace

// The lock is released last, so the cause is recorded and the RPC server told to stop while this
// process still holds it.
void early_shutdown(Daemon& d, std::string_view cause) {
  record_shutdown_cause(d.settings.root, cause);
  stop_rpc_server(d);
  d.lock.reset();
}

// Returns true when start-up may go on, with or without a watcher. False means the daemon is
// already ending, through early_shutdown or end_for_gone_root, and the caller has nothing left to
// arm. An error comes from a failed activation or from a maintenance thread that could not be
// spawned.
Result<bool> activate_and_arm(Daemon& d) {
  const auto& root = d.settings.root;
  d.builtins = plugins::builtin_extractors();
  report_packages(d.settings, *d.plugin_state);
  d.approvals = watch_approval_inputs(root);

  auto activation = indexer::generations::builtins_only_reason(root);
  if (!activation.ok()) return std::move(activation).error().context("this project's plugin packages could not be carried");
  d.activation = std::move(activation).value();
  VOSSIK_INFO(kTarget, "plugin activation", log::field("activation", d.activation.text));
  if (!d.plugin_state->attach_project_extractors(extractor_set_of(d.builtins, d.activation.lane), false))
    VOSSIK_WARN(kTarget, "project extractors were already attached; keeping the first set");
  log_lane(d.activation);

  d.control = indexer::pipeline::ResolveControl::create();
  d.serving->set_resolve_progress(d.control);
  // A signal that arrived before the control was published found nothing to
  // stop; hand it on now so the initial reconcile still ends early.
  if (d.signals->requested.load()) {
    // The flag is set before the interrupt, so whatever the interrupt stops can already read that
    // a shutdown was requested.
    d.control->shutdown_requested.store(true);
    d.control->interrupt_resolve();
  }

  // An empty starter is not an error: the retry loop is skipped, and the package report and
  // maintenance threads below still follow.
  if (!d.start_watcher) {
    VOSSIK_WARN(kTarget, "the file watcher is not available in this build; serving the index as it is, without arming");
  } else {
    std::uint64_t attempt = 0;
    std::chrono::seconds delay{1};
    for (;;) {
      ++attempt;
      d.serving->mark_reconciling();
      // The measured time covers the whole blocking reconciliation. It feeds next_backoff as well
      // as the log.
      auto started = std::chrono::steady_clock::now();
      auto armed = arm_on_blocking_thread(d, arming_of(d), "watcher blocking task panicked: ");
      if (armed.ok()) {
        keep_armed_watcher(d, std::move(armed).value());
        d.serving->first_index_armed(d.watcher->initial_resolution_deferred(), d.control->pass_seq.load());
        VOSSIK_INFO(kTarget, "initial reconciliation complete; watcher armed",
                    log::debug("initial", d.watcher->initial_stats()));
        break;
      }
      std::string failure = armed.error().one_line();
      // rfind with position 0 tests for a leading prefix. An error "disk full" becomes "starting
      // watcher: disk full", while "watcher blocking task panicked: disk full" stays as it is. The
      // literal must match the one passed to arm_on_blocking_thread above.
      if (failure.rfind("watcher blocking task panicked: ", 0) != 0) failure = "starting watcher: " + failure;
      auto elapsed = std::chrono::steady_clock::now() - started;
      // Tested before the back-off, so an attempt that a shutdown cut short is not marked as an
      // arming failure and no retry is announced.
      if (shutdown_asked(d)) {
        VOSSIK_INFO(kTarget, "shutting down during initial reconcile; pending resolve work is durable and the next start repairs it",
                    log::field("attempt", attempt), log::field("attempt_elapsed_s", whole_seconds(elapsed)));
        early_shutdown(d, "shutdown requested during the initial reconcile");
        return false;
      }
      // Two values come back: retry_in is the wait for this round, and next_delay is stored at the
      // end of the loop as the input for the next failure.
      Backoff b = next_backoff(elapsed, delay);
      d.serving->mark_arm_failed(failure);
      VOSSIK_WARN(kTarget, "initial reconciliation/watcher startup failed; serving the last durable snapshot and retrying",
                  log::field("attempt", attempt), log::field("error", failure),
                  log::field("attempt_elapsed_s", whole_seconds(elapsed)),
                  log::field("retry_in_s", static_cast<std::uint64_t>(b.retry_in.count())));
      // Waiting on the notifier instead of sleeping lets a notification end the pause early. The
      // checks below run however the wait ended, and if none of them applies the next attempt
      // starts at once.
      d.signals->notifier.wait_until(std::chrono::steady_clock::now() + b.retry_in);
      if (d.signals->requested.load()) {
        VOSSIK_INFO(kTarget, "shutting down while watcher startup is degraded");
        early_shutdown(d, "shutdown requested while watcher startup was degraded");
        return false;
      }
      // Idleness and a vanished root are tested in each failed round, since this function does not
      // return while arming keeps failing and could otherwise retry without end.
      if (daemon_is_idle(d)) {
        VOSSIK_INFO(kTarget, "shutting down while watcher startup is degraded");
        early_shutdown(d, "idle timeout reached while watcher startup was degraded");
        return false;
      }
      if (root_gone(d)) {
        end_for_gone_root(d, false);
        return false;
      }
      delay = b.next_delay;
    }
  }

  // The index now holds the project, so the coverage gaps may differ.
  report_packages(d.settings, *d.plugin_state);
  // The snapshot the first calls read: the answers that read the whole
  // index are read for it now, behind the calls.
  if (auto index = d.index.lock()) index->read_start_answers();

  Millis wal_interval = wal_checkpoint_interval();
  // Both maintenance blocks follow one rule: a connection that cannot be opened costs only that
  // service and a warning, while a thread that cannot be spawned fails the whole activation. Each
  // thread is given a connection of its own.
  if (auto conn = open_wal_maintenance_connection(d.settings.db); !conn.ok()) {
    VOSSIK_WARN(kTarget, "could not open WAL maintenance connection; periodic checkpoint disabled",
                log::field("error", conn.error()));
  } else {
    auto t = spawn_wal_checkpoint_thread(std::move(conn).value(), wal_interval);
    if (!t.ok()) return std::move(t).error().context("spawning WAL checkpoint thread");
    d.wal = std::move(t).value();
    // The interval is in milliseconds and the division truncates, so 1500 ms would be logged as 1.
    VOSSIK_INFO(kTarget, "periodic WAL checkpoint armed",
                log::field("interval_s", static_cast<std::uint64_t>(wal_interval.count() / 1000)));
  }
  Millis guard_interval = schema_check_interval();
  if (auto conn = open_schema_guard_connection(d.settings.db); !conn.ok()) {
    VOSSIK_WARN(kTarget, "could not open schema guard connection; skew guard disabled", log::field("error", conn.error()));
  } else {
    auto t = spawn_schema_guard_thread(std::move(conn).value(), guard_interval, root, d.signals);
    if (!t.ok()) return std::move(t).error().context("spawning schema guard thread");
    d.guard = std::move(t).value();
    VOSSIK_INFO(kTarget, "schema-skew guard armed",
                log::field("interval_ms", static_cast<std::uint64_t>(guard_interval.count())));
  }
  return true;
}

}  // namespace vossik::daemon
