// `vossik watch`: the daemon guard, the configuration, then a watcher in the
// foreground until Ctrl-C.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "dispatch_internal.hpp"
#include "main/index_run_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/watch/watcher.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/signals.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli {

namespace {

constexpr std::string_view kTarget = "vossik";
constexpr std::uint64_t kDefaultDebounceMs = 200;

constexpr std::string_view kObsoleteKeyAdvice =
    "There is no polling watcher backend; the native backend is the only one. Remove the key. If the native "
    "watcher cannot cover this repository, run `vossik doctor`, which measures the watch set this repository "
    "needs against the kernel limit and names the fix.";

}  // namespace

std::uint64_t effective_debounce_ms(std::uint64_t flag_ms, const std::optional<std::uint64_t>& configured) {
  // 200 is the flag's default, so it cannot be told from no flag at all.
  if (flag_ms == kDefaultDebounceMs && configured) return *configured;
  return flag_ms;
}

Status run_watch(const std::filesystem::path& root, const DbPath& db, std::uint64_t debounce_ms, Streams io) {
  if (db.is_default) {
    VOSSIK_TRY_ASSIGN(auto live, daemon::probe_live_daemon(root));
    if (live) return daemon_guard_refusal(live->pid, live->port, "a direct watcher");
  }
  // Held while the watcher runs: a `vossik index` under way is waited for,
  // and every other writer waits for (or refuses at) this one.
  VOSSIK_TRY_ASSIGN(WriterTurn turn, take_writer_turn(root, db, indexer::db::WriterRole::Watch, "a direct watcher",
                                                      "watching", io));
  if (turn.daemon) return daemon_guard_refusal(turn.daemon->pid, turn.daemon->port, "a direct watcher");
  const indexer::db::WriterLock writer = std::move(*turn.lock);
  VOSSIK_INFO(kTarget, "starting watcher", log::field("root", root), log::field("db", db.path));

  std::uint64_t effective = debounce_ms;
  if (auto config = indexer::config::Config::load(root); config.ok()) {
    indexer::files::set_effective_file_size_limit(*config);
    indexer::files::effective_ignore_set(root, config->index);
    effective = effective_debounce_ms(debounce_ms, config->watcher.debounce_ms);
    for (const auto& key : indexer::config::set_watcher_tuning_keys(config->watcher))
      VOSSIK_WARN(kTarget, fmt::format("`[watcher] {}` in .vossik.toml is accepted for compatibility and DOES "
                                       "NOTHING. {}",
                                       key, kObsoleteKeyAdvice));
  }

  VOSSIK_TRY_ASSIGN(Activation activation, builtins_only_reason(root));
  io.out << fmt::format("{:<20}{}", "activation", activation.text) << "\n" << std::flush;

  indexer::watch::WatchOptions options;
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  options.debounce = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(effective, kMaxMs)));
  options.reconcile_interval = std::chrono::seconds(1800);
  options.head_poll_interval = std::chrono::seconds(2);
  options.rewalk_on_ignore_change = true;
  options.plugin_lane = activation.lane;
  // No control of its own: the inert default, so a Ctrl-C lets the writer
  // finish its batch and resolve before the process ends.
  auto handle = indexer::watch::start_watcher(db.path, root, plugins::builtin_extractors(), options);
  if (!handle.ok()) return Error(std::move(handle).error()).context("starting watcher");

  // The handler goes in before the line is printed: a script that sends
  // SIGINT as soon as it reads the line must reach the orderly stop.
  auto running = std::make_shared<std::atomic<bool>>(true);
  if (Status installed = platform::install_termination_handler([running](int) { running->store(false); });
      !installed.ok())
    return std::move(installed).error().context("installing Ctrl-C handler");

  const indexer::pipeline::IndexStats& s = handle->initial_stats();
  // Flushed at once: scripts wait for this line through a pipe.
  io.out << fmt::format("watcher armed; initial pass: parsed={} stat_skipped={} hash_skipped={} deleted={}",
                        s.parse_count, s.stat_skipped, s.hash_skipped, s.deleted)
         << "\n"
         << std::flush;
  while (running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  io.out << "\nshutting down\u2026\n" << std::flush;
  auto stopped = indexer::watch::stop_watcher(std::move(*handle));
  if (!stopped.ok()) return Error(std::move(stopped).error()).context("stopping watcher");
  return ok_status();
}

}  // namespace vossik::cli
