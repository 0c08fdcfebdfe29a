// The watcher: keeps one project's index current while its files change.
//
//   WatchOptions opts;                       // 200 ms debounce, 30 min reconcile, 2 s HEAD poll
//   opts.resolve_control = control;          // absent: the process's inert default
//   auto handle = start_watcher(db_path, root, plugins::builtin_extractors(), opts);
//   ...                                      // poll handle->writer_alive(), ->dispatcher_alive()
//   auto stopped = stop_watcher(std::move(*handle));
//
// `start_watcher` arms the change notifier, opens the index for writing,
// leases the control, runs the initial reconciliation on the calling thread
// and starts the "vossik-writer" and "vossik-dispatcher" threads.
// `stop_watcher` ends both and reports the writer's outcome; dropping an
// armed handle ends them too, without reporting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/dir_watch.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::watch {

struct WatchOptions {
  std::chrono::milliseconds debounce{200};
  // Absent or zero: no periodic reconcile.
  std::optional<std::chrono::milliseconds> reconcile_interval{std::chrono::minutes(30)};
  // Absent or zero: no git HEAD check.
  std::optional<std::chrono::milliseconds> head_poll_interval{std::chrono::seconds(2)};
  // Absent: the process-wide inert default control.
  std::shared_ptr<pipeline::ResolveControl> resolve_control;
  std::shared_ptr<const generations::PluginHost> plugin_lane;
  // A changed ignore file schedules a soft re-walk.
  bool rewalk_on_ignore_change = true;
  // Called on the dispatcher thread whenever it sees the tree change under
  // the root (a path the walk admits, an ignore file, lost events, HEAD
  // moving), before the change is applied: what git says about the tree
  // may differ from then on. Must return at once.
  std::function<void()> on_tree_change;
};

// Counters shared by the handle and the dispatcher thread.
struct WatchStats {
  static constexpr std::size_t kSamplePaths = 16;

  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> paths_seen{0};
  std::atomic<std::uint64_t> paths_admitted{0};
  std::atomic<std::uint64_t> outside_root{0};
  std::atomic<std::uint64_t> rows_purged{0};
  // Live directory watches, and registrations the kernel refused (the
  // user's inotify watch limit); a growing refused count means parts of the
  // tree are not watched.
  std::atomic<std::uint64_t> watches_armed{0};
  std::atomic<std::uint64_t> watches_refused{0};

  // The first admitted paths (absolute), at most kSamplePaths.
  std::vector<std::filesystem::path> sample_paths() const;
  // Adds `path` when fewer than kSamplePaths were admitted before it.
  void add_sample(std::uint64_t admitted_before, const std::filesystem::path& path);

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> samples_;
};

// The directories a watcher of `root` would watch, counted by its notifier
// under the filter the watcher gives it: every directory the project walk
// enters (the root included, never through a link) and the repository's
// `.git/info`. One inotify watch each. Lists directories only; reads no file.
using WatchSetCount = platform::WatchSetCount;
WatchSetCount count_watch_set(const std::filesystem::path& root);

class WatcherHandle {
 public:
  WatcherHandle(WatcherHandle&&) noexcept;
  WatcherHandle& operator=(WatcherHandle&&) noexcept;
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;
  // Stops and joins both threads without reporting; frees the lease.
  ~WatcherHandle();

  // False once that thread has ended.
  bool writer_alive() const;
  bool dispatcher_alive() const;
  const pipeline::IndexStats& initial_stats() const;
  const WatchStats& stats() const;
  std::uint64_t walks_done() const;
  // The reason of the latest soft re-walk that ran.
  std::optional<std::string_view> rewalk_reason() const;
  bool rewalk_in_progress() const;

  struct State;

 private:
  friend Result<WatcherHandle, pipeline::IndexRunError> start_watcher(
      const std::filesystem::path&, const std::filesystem::path&, std::vector<plugins::ExtractorHandle>,
      const WatchOptions&);
  friend Result<void, pipeline::IndexRunError> stop_watcher(WatcherHandle handle);
  explicit WatcherHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Blocks for the initial reconciliation. Errors: `Snapshot` (notifier, index
// opening, read connection), `ControlUnavailable` (lease refused),
// `WriterPanicked` (a thread could not start), or the initial run's own.
Result<WatcherHandle, pipeline::IndexRunError> start_watcher(const std::filesystem::path& db_path,
                                                             const std::filesystem::path& root,
                                                             std::vector<plugins::ExtractorHandle> extractors,
                                                             const WatchOptions& options);

// Error: `Writer` (the writer returned an error) or `WriterPanicked`.
Result<void, pipeline::IndexRunError> stop_watcher(WatcherHandle handle);

}  // namespace vossik::indexer::watch
