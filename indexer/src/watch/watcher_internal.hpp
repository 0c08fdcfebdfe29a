// The watcher's inside: the state its threads share, the dispatcher's inbox,
// the event loop, the per-path re-index and the soft re-walk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/git_head_internal.hpp"
#include "pipeline/jobs_internal.hpp"
#include "pipeline/snapshot_internal.hpp"
#include "pipeline/tasks_internal.hpp"
#include "pipeline/writer_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/watch/watcher.hpp"
#include "vossik/platform/dir_watch.hpp"
#include "walk/ignore_rules_internal.hpp"

namespace vossik::indexer::watch {

using SteadyTime = std::chrono::steady_clock::time_point;
using StoredFileStat = pipeline::SnapshotEntry;

inline constexpr std::string_view kTarget = "vossik_indexer::watcher";

// Soft re-walk reasons.
inline constexpr std::string_view kReasonBurst = "event burst settled; this backend cannot signal overflow";
inline constexpr std::string_view kReasonHead = "git HEAD moved";
inline constexpr std::string_view kReasonPeriodic = "periodic reconcile";
inline constexpr std::string_view kReasonRescan = "kernel rescan signal";

inline constexpr std::chrono::seconds kRewalkMinGap{5};
inline constexpr std::chrono::seconds kBurstRewalkDelay{2};
inline constexpr std::chrono::seconds kIgnoreRewalkDelay{1};
inline constexpr std::size_t kBurstEvents = 64;
// The paths of a batch whose files are parsed together ahead of their turn:
// enough to keep the pool busy, few enough that their parsed facts stay small.
inline constexpr std::size_t kPreparsePart = 256;
inline constexpr std::size_t kWriterQueueCapacity = 64;

// The extractors with the optional plug-in lane.
struct Extraction {
  std::vector<plugins::ExtractorHandle> extractors;
  std::shared_ptr<const generations::PluginHost> lane;
};

// The reason of the latest walk, shared with the handle.
struct ReasonCell {
  mutable std::mutex mu;
  std::optional<std::string_view> reason;
};

struct RewalkState {
  std::optional<SteadyTime> last_walk;
  std::optional<SteadyTime> pending;
  std::shared_ptr<files::IgnoreContext> ignore_filter;
  std::shared_ptr<std::atomic<std::uint64_t>> walks_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> in_progress = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReasonCell> reason = std::make_shared<ReasonCell>();
  bool rewalk_on_ignore_change = true;
};

// The dispatcher's five sources behind one lock: the wake flag, the change
// batches (the notifier delivers here) and the deadlines the loop hands in.
class DispatcherInbox : public platform::WatchSink {
 public:
  // `root`: the watched root, against which delivered paths are told apart.
  explicit DispatcherInbox(std::filesystem::path root) : root_(std::move(root)) {}
  void deliver(platform::WatchBatch batch) override;
  bool has_unread() const override;
  void closed() override;

  // The stop's wake message (idempotent).
  void wake();
  // A batch delivered since the inbox was made held a change of the tree (a
  // lost-events rescan counts), not only of a repository's own files (the
  // `.git/info/exclude` the first open of the index writes) or of the
  // index's directory. Told when the batch comes, so that asking costs a
  // load: a pass asks at each of its stop points.
  bool tree_change_delivered() const { return tree_change_.load(std::memory_order_relaxed); }

  enum class Source { Wake, Pending, Head, Reconcile, Events, EventsClosed };
  struct Served {
    Source source = Source::Wake;
    std::optional<platform::WatchBatch> batch;
  };
  // Waits, without a time limit, until at least one source is ready and
  // serves one of the ready ones, chosen at random; a due re-walk is ready
  // only while no change batch is queued.
  Served wait(std::optional<SteadyTime> pending, std::optional<SteadyTime> head_due,
              std::optional<SteadyTime> reconcile_due);

 private:
  bool changes_tree(const platform::WatchBatch& batch) const;

  const std::filesystem::path root_;
  std::atomic<bool> tree_change_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool events_closed_ = false;
  std::deque<platform::WatchBatch> batches_;
};

// Everything the dispatcher thread owns.
// A changed file of a batch read and parsed ahead of its turn, on the pool,
// with the stored row and the file's status it was parsed against: its turn
// takes the result only while both are still the same.
struct PreparsedFile {
  pipeline::FileSnapshot prior;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  pipeline::FileVerdict::Kind kind = pipeline::FileVerdict::Kind::Parse;
  std::optional<Result<std::optional<pipeline::FileUpdate>>> outcome;
};
using PreparsedFiles = std::unordered_map<std::string, PreparsedFile>;

struct DispatchContext {
  std::optional<db::Connection> conn;  // read-only
  db::Connection& db() { return *conn; }
  std::filesystem::path root;
  Extraction ex;
  pipeline::UpdateSender writer;
  std::shared_ptr<DispatcherInbox> inbox;
  std::optional<std::chrono::milliseconds> reconcile_interval;
  std::optional<std::chrono::milliseconds> head_poll_interval;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  RewalkState rewalk;
  std::shared_ptr<WatchStats> stats = std::make_shared<WatchStats>();
  std::shared_ptr<platform::DirWatch> notifier;  // kept alive; resynced after walks
  std::function<void()> on_tree_change;           // WatchOptions::on_tree_change
  PreparsedFiles preparsed;                       // of the part of a batch being served

  files::IgnoreContext& filter() { return *rewalk.ignore_filter; }
};

// What the notifier of a watcher of `root` watches: the directories the
// walk enters under `filter`, and the repository's `.git/info` (its
// `exclude` must reach the event loop). The watcher arms it; `vossik
// doctor` counts it (`count_watch_set`).
platform::DirWatchOptions watch_set_options(std::shared_ptr<const files::IgnoreContext> filter,
                                            const std::filesystem::path& root);

// The event loop; returns when woken or when the notifier is gone.
Status dispatch_watch_events(DispatchContext& ctx);

// One batch of events or errors, as the loop serves it.
Status handle_batch(DispatchContext& ctx, const platform::WatchBatch& batch);

// HEAD poll state of the loop.
struct HeadState {
  std::optional<std::string> at_walk;
  std::optional<std::string> last_seen;
  files::PackedRefsCache cache;
};
void handle_head_tick(DispatchContext& ctx, HeadState& head);

// Removes the rows below `rel` ('/'-separated); the number of rows found.
std::uint64_t subtree_purge(DispatchContext& ctx, const std::string& rel);

// The index row of one stored path, or none (no row or any error).
std::optional<StoredFileStat> stored_file_stat(db::Connection& conn, std::string_view rel);
// The prior-stat lookup of one file: its row, when there is one.
pipeline::FileSnapshot prior_stat_map(db::Connection& conn, std::string_view rel);

// Brings the index entry of one absolute path up to date through the writer;
// a file found in `preparsed` as it is now takes the result parsed there
// (and leaves it).
Status process_changed(db::Connection& conn, const std::filesystem::path& root, const Extraction& ex,
                       const files::IgnoreContext& filter, pipeline::UpdateSender& writer,
                       const std::filesystem::path& path, PreparsedFiles* preparsed = nullptr);

// Reads and parses on the pool the files of `paths` that their turn in
// process_changed would parse, into `out` (keyed by path).
void preparse_changed(db::Connection& conn, const std::filesystem::path& root, const Extraction& ex,
                      const files::IgnoreContext& filter, const std::vector<std::filesystem::path>& paths,
                      PreparsedFiles& out);

// True when a walk ran (also when a stop cancelled it), false when suppressed.
bool soft_rewalk(RewalkState& state, db::Connection& conn, const std::filesystem::path& root, const Extraction& ex,
                 pipeline::UpdateSender& writer, const std::atomic<bool>& stop, std::string_view reason,
                 platform::DirWatch* notifier = nullptr);

// The batch commit of the watcher's writer thread; empty: the ordinary one.
// Tests replace it to make the writer thread die, which no real index does.
pipeline::BatchCommitFn& watch_writer_commit();

// VOSSIK_RECONCILE_DELAY_MS when it holds a valid number.
std::optional<std::chrono::milliseconds> reconcile_delay_from_env();

}  // namespace vossik::indexer::watch
