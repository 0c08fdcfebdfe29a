// Arming, stopping and dropping a watcher, and its two threads.
#include <sys/stat.h>

#include <thread>

#include "db/log_copier_internal.hpp"
#include "pipeline/writer_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/unresolved_names.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"
#include "vossik/platform/thread.hpp"
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

namespace fs = std::filesystem;
using pipeline::IndexRunError;

// ---------------------------------------------------------------------------
// WatchStats

std::vector<fs::path> WatchStats::sample_paths() const {
  // The copy is made under the lock, so the caller can read it while the dispatcher goes on adding
  // samples.
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

// `admitted_before` is the counter's value before this path was counted, so the first path arrives
// with 0. Once the count reaches kSamplePaths, later paths return without taking the lock. The
// size check under the lock keeps the bound whatever number a caller passes.
void WatchStats::add_sample(std::uint64_t admitted_before, const fs::path& path) {
  if (admitted_before >= kSamplePaths) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (samples_.size() < kSamplePaths) samples_.push_back(path);
}

// ---------------------------------------------------------------------------
// The handle

namespace {

// Filled by the writer thread when its loop returns, and read by other threads after joining it,
// so it needs no lock. A result still empty after the join means the thread ended before the loop
// could return one.
struct WriterOutcome {
  std::optional<db::IndexResult<pipeline::WriterTotals>> result;
};

// Sets a liveness flag false when its thread body ends, however it ends.
struct AliveGuard {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AliveGuard() { flag->store(false); }
};

}  // namespace

// What one armed watcher owns. The two threads hold their own shares of the flags, the control and
// the outcome, not a pointer to this struct, so the handle can be moved while they run.
struct WatcherHandle::State {
  std::shared_ptr<platform::DirWatch> notifier;
  std::shared_ptr<DispatcherInbox> wake;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::Thread> dispatcher;
  std::optional<platform::Thread> writer;
  // True from construction, before the thread exists. AliveGuard in the thread body is what clears
  // it, so a State whose writer never started still reads true.
  std::shared_ptr<std::atomic<bool>> writer_alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<pipeline::ResolveControl> control;
  // This and the two re-walk members below stay null until start_watcher has opened the
  // dispatcher's connection. The handle's accessors dereference them unchecked, which holds
  // because a handle is built only when arming has finished.
  std::shared_ptr<std::atomic<std::uint64_t>> walks_done;
  std::shared_ptr<ReasonCell> rewalk_reason;
  std::shared_ptr<std::atomic<bool>> rewalk_in_progress;
  std::shared_ptr<std::atomic<bool>> dispatcher_alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<WatchStats> stats;
  std::optional<pipeline::ResolveLease> lease;
  pipeline::IndexStats initial_stats;
  std::shared_ptr<WriterOutcome> writer_outcome = std::make_shared<WriterOutcome>();

  // Stop steps 1 to 3: the control's stop request and interrupt, the flag,
  // the wake message.
  void signal_stop() {
    // Only a control this watcher leased: a refused arming leaves another
    // watcher's control alone.
    if (lease && lease->control()) control->request_cancel();
    // The flag reaches a re-walk or directory reconcile between two files, and the wake message
    // reaches the loop while it waits in the inbox. Both are needed: the loop itself does not test
    // the flag.
    stop->store(true);
    if (wake) wake->wake();
  }

  // Also the cleanup for an arming that fails halfway, so each member may still be empty. After
  // stop_watcher the signals are repeated and the joins find nothing left. The dispatcher is
  // joined before the writer because it holds the queue's sending end; the writer drains and ends
  // once that is released.
  ~State() {
    signal_stop();
    if (dispatcher && dispatcher->joinable()) (void)dispatcher->join();
    if (writer && writer->joinable()) (void)writer->join();
    // Released in this order: the notifier first, the lease last.
    notifier.reset();
    wake.reset();
    dispatcher.reset();
    writer.reset();
    control.reset();
    stats.reset();
    lease.reset();
  }
};

WatcherHandle::WatcherHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
WatcherHandle::WatcherHandle(WatcherHandle&&) noexcept = default;
// Assigning over a handle that holds a running watcher destroys its State, which stops that
// watcher and blocks until both threads have ended.
WatcherHandle& WatcherHandle::operator=(WatcherHandle&&) noexcept = default;
// Defined here because State is complete only in this file, and the unique_ptr needs the full type
// to delete it. A moved-from handle holds null, so it can be destroyed or assigned to, but its
// accessors must not be called.
WatcherHandle::~WatcherHandle() = default;

bool WatcherHandle::writer_alive() const { return state_->writer_alive->load(); }
bool WatcherHandle::dispatcher_alive() const { return state_->dispatcher_alive->load(); }
const pipeline::IndexStats& WatcherHandle::initial_stats() const { return state_->initial_stats; }
const WatchStats& WatcherHandle::stats() const { return *state_->stats; }
std::uint64_t WatcherHandle::walks_done() const { return state_->walks_done->load(); }
bool WatcherHandle::rewalk_in_progress() const { return state_->rewalk_in_progress->load(); }
// The lock pairs with soft_rewalk, which sets the reason under the same mutex. The reason is not
// cleared when the walk ends, so it names the latest walk; rewalk_in_progress tells whether that
// one is still running.
std::optional<std::string_view> WatcherHandle::rewalk_reason() const {
  std::lock_guard<std::mutex> lock(state_->rewalk_reason->mu);
  return state_->rewalk_reason->reason;
}

// ---------------------------------------------------------------------------
// Arming

pipeline::BatchCommitFn& watch_writer_commit() {
  // One slot for the whole process. start_watcher copies it just before it spawns the writer, so a
  // value set later affects watchers armed after that, not the running one.
  static pipeline::BatchCommitFn commit;
  return commit;
}

// The pause falls between arming the watches and opening the database, so changes made during it
// wait in the inbox. An unset or unparsable value means no pause; "1500" means 1.5 seconds.
std::optional<std::chrono::milliseconds> reconcile_delay_from_env() {
  auto raw = platform::env_text("VOSSIK_RECONCILE_DELAY_MS");
  if (!raw) return std::nullopt;
  auto ms = platform::parse_u64_strict(*raw);
  if (!ms) return std::nullopt;
  // The clamp comes before the signed cast: the largest unsigned 64-bit value would otherwise turn
  // into -1 ms.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMax)));
}

namespace {

// The repository's `.git/info`, when the repository root lies at or below
// the project root: its `exclude` must reach the event loop.
std::vector<fs::path> git_info_dirs(const files::IgnoreContext& ctx, const fs::path& root) {
  std::vector<fs::path> out;
  const auto& repo = ctx.repo.repo_root;
  if (!repo) return out;
  const std::string r = root.native(), p = repo->native();
  // A prefix match that ends on a component boundary. For root /a/b, the repositories /a/b and
  // /a/b/c pass, while /a/bc fails because the character after the prefix is not a slash. A
  // repository above the root is shorter and fails the length test.
  if (p.size() < r.size() || p.compare(0, r.size(), r) != 0 || (p.size() > r.size() && p[r.size()] != '/'))
    return out;
  fs::path info = *repo / ".git" / "info";
  struct stat st {};
  // Where `.git` is a file, as in a linked worktree, this lstat fails and no directory is added. A
  // symlinked `info` is not followed either.
  if (::lstat(info.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(info));
  return out;
}

}  // namespace

// Shared by start_watcher and count_watch_set, so the count and the real watch set follow the same
// rules. Change the selection here, not in one of the callers.
platform::DirWatchOptions watch_set_options(std::shared_ptr<const files::IgnoreContext> filter, const fs::path& root) {
  platform::DirWatchOptions options;
  // Must come before the lambda below, which moves `filter` away and leaves it null.
  options.extra_dirs = git_info_dirs(*filter, root);
  // The predicate keeps a share of the filter, not a copy. In start_watcher it is the same context
  // that soft_rewalk clears and walks with, so watching and walking judge a directory alike.
  options.watch_dir = [filter = std::move(filter)](const fs::path& dir) {
    return !files::is_path_ignored(*filter, dir, true).ignored();
  };
  return options;
}

namespace {

IndexRunError io_snapshot_error(const Error& e) {
  return IndexRunError::snapshot(db::IndexError::io(e));
}

// Whole seconds are shortened: 300000 ms gives "Some(300s)", 1500 ms gives "Some(1500ms)". Zero
// prints as "Some(0s)", although the dispatcher treats it as switched off.
std::string debug_interval(const std::optional<std::chrono::milliseconds>& d) {
  if (!d) return "None";
  const auto ms = d->count();
  if (ms % 1000 == 0) return "Some(" + std::to_string(ms / 1000) + "s)";
  return "Some(" + std::to_string(ms) + "ms)";
}

}  // namespace

// Watches are armed before the initial index pass; the other way round, a change falling between
// the two would go unnoticed until some later re-walk. The call blocks for that whole pass. Any
// error return drops `state`, whose destructor undoes what was set up so far.
Result<WatcherHandle, IndexRunError> start_watcher(const fs::path& db_path, const fs::path& root_arg,
                                                   std::vector<plugins::ExtractorHandle> extractors,
                                                   const WatchOptions& options) {
  // 1. The root in use.
  std::error_code ec;
  fs::path root = fs::canonical(root_arg, ec);
  if (ec) root = root_arg;

  // Declared before the context and the channel, so on an early return it is destroyed after them.
  // Its destructor may join the writer, which needs the sending end gone first.
  auto state = std::make_unique<WatcherHandle::State>();
  auto ctx = std::make_unique<DispatchContext>();
  ctx->root = root;
  // The parameter is moved from here on; the initial pass below reads the extractors from the
  // context instead.
  ctx->ex = Extraction{std::move(extractors), options.plugin_lane};
  ctx->inbox = std::make_shared<DispatcherInbox>(root);
  ctx->reconcile_interval = options.reconcile_interval;
  ctx->head_poll_interval = options.head_poll_interval;
  ctx->on_tree_change = options.on_tree_change;
  ctx->stop = state->stop;

  // 3. The ignore filter, built afresh at each arming.
  ctx->rewalk.ignore_filter = files::build_ignore_context(root);
  ctx->rewalk.rewalk_on_ignore_change = options.rewalk_on_ignore_change;

  // 2. and 4. The notifier and its watches.
  platform::DirWatchOptions nopts = watch_set_options(ctx->rewalk.ignore_filter, root);
  nopts.debounce = options.debounce;
  // These pointers share ownership of the whole WatchStats while pointing at one counter in it, so
  // the notifier can keep counting even if it outlives the context and the handle.
  nopts.watches_armed = std::shared_ptr<std::atomic<std::uint64_t>>(ctx->stats, &ctx->stats->watches_armed);
  nopts.watches_refused = std::shared_ptr<std::atomic<std::uint64_t>>(ctx->stats, &ctx->stats->watches_refused);
  auto notifier = platform::DirWatch::start(root, std::move(nopts), ctx->inbox);
  if (!notifier.ok()) return io_snapshot_error(notifier.error());
  ctx->notifier = std::move(notifier).value();
  platform::stage_clock::mark(platform::stage_clock::Stage::ArmWatchSet);
  VOSSIK_DEBUG(kTarget, "registered directory watches", log::field("armed", ctx->stats->watches_armed.load()),
               log::field("refused", ctx->stats->watches_refused.load()));
  // 5. One reference for the handle, one for the dispatcher.
  state->notifier = ctx->notifier;
  state->wake = ctx->inbox;
  state->stats = ctx->stats;

  // 6.
  if (auto delay = reconcile_delay_from_env()) std::this_thread::sleep_for(*delay);

  // 7.
  auto opened = db::open_index_db(db_path, [](const db::MigrationProgress&) {});
  if (!opened.ok()) return IndexRunError::snapshot(std::move(opened).error());
  auto write_conn = std::make_shared<db::Connection>(std::move(opened).value());

  // 8.
  state->control = options.resolve_control ? options.resolve_control : pipeline::default_resolve_control();
  // Taken once the write connection exists, since it needs that connection's interrupt handle, and
  // before the initial pass, which already runs under this control.
  auto leased = pipeline::lease_resolve_control(state->control, write_conn->interrupt_handle());
  if (auto* refusal = std::get_if<pipeline::LeaseRefusal>(&leased))
    return IndexRunError::control_unavailable(*refusal);
  // The optional may be empty without being a refusal; signal_stop checks for that before it
  // cancels the control.
  state->lease = std::move(std::get<std::optional<pipeline::ResolveLease>>(leased));

  // 9. The initial reconciliation; changes made meanwhile wait in the inbox,
  // and its resolution gives way to them (the writer resolves it after them).
  platform::stage_clock::mark(platform::stage_clock::Stage::ReconcileBegin);
  auto initial = pipeline::index_path(*write_conn, root, ctx->ex.extractors, options.plugin_lane, state->control,
                                      [inbox = ctx->inbox] { return inbox->tree_change_delivered(); });
  platform::stage_clock::mark(platform::stage_clock::Stage::ReconcileEnd);
  if (!initial.ok()) return std::move(initial).error();
  state->initial_stats = *initial;

  // 10. The writer.
  auto [tx, rx] = platform::bounded_channel<pipeline::FileUpdate>(kWriterQueueCapacity);
  auto rx_box = std::make_shared<pipeline::UpdateReceiver>(std::move(rx));
  {
    auto alive = state->writer_alive;
    auto control = state->control;
    auto outcome = state->writer_outcome;
    pipeline::BatchCommitFn commit = watch_writer_commit();
    const bool deferred = state->initial_stats.resolution_deferred;
    auto writer = platform::Thread::spawn("vossik-writer", [write_conn, rx_box, alive, control, outcome, commit,
                                                            deferred] {
      // Declared first, so destroyed last: the flag turns false after the copier is gone and the
      // queue and connection are closed.
      AliveGuard guard{alive};
      struct Closer {
        std::shared_ptr<db::Connection> conn;
        std::shared_ptr<pipeline::UpdateReceiver> rx;
        // Runs however the body ends, after the copier declared below has been destroyed, so the
        // copier is gone before the connection it was started on closes.
        ~Closer() {
          rx->close();
          conn->close();
        }
      } closer{write_conn, rx_box};
      // Edits must not wait behind the log's copy into the database file.
      std::unique_ptr<db::LogCopier> copier = db::LogCopier::start(*write_conn);
      // The readers keep what they grouped of each name's unresolved
      // references across the commits that leave the name alone; without
      // the journal they read every name again after each commit.
      if (auto journal = db::start_unresolved_name_journal(*write_conn); !journal.ok())
        VOSSIK_WARN(kTarget, "the names each commit changes are not noted", log::field("error", journal.error()));
      pipeline::WriterOptions writer_options;
      writer_options.per_batch_resolve = true;
      // An edit's rows are written while its batch window runs, not after it.
      writer_options.apply_on_arrival = true;
      // A checkout's thousands of files go in fewer, larger batches.
      writer_options.burst_batches = true;
      // And a change never waits behind the resolution of an older one.
      writer_options.resolve_yields = true;
      // The first edit after the start finds the resolver's kept tables built.
      writer_options.warm_when_idle = true;
      writer_options.resolve_at_start = deferred;
      writer_options.control = control;
      writer_options.commit = commit;
      outcome->result = pipeline::writer_loop(*write_conn, *rx_box, writer_options);
    });
    // With the local references dropped, the writer thread's closure decides how long the
    // connection and the receiver live.
    write_conn.reset();
    rx_box.reset();
    if (!writer.ok()) return IndexRunError::writer_panicked();
    state->writer = std::move(writer).value();
  }

  // 11. The dispatcher's read connection.
  auto read_conn = db::open_index_db_read_only(db_path);
  if (!read_conn.ok()) {
    // The sending end is still held here, so without this close the join below would wait forever
    // on a writer still expecting updates. Joining now also lets the writer's own error be logged.
    tx.close();
    (void)state->writer->join();
    state->writer.reset();
    if (state->writer_outcome->result && !state->writer_outcome->result->ok())
      VOSSIK_WARN(kTarget, "writer also reported error on cleanup",
                  log::field("error", state->writer_outcome->result->error()));
    return IndexRunError::snapshot(std::move(read_conn).error());
  }
  ctx->conn.emplace(std::move(read_conn).value());
  (void)ctx->conn->execute_batch("PRAGMA busy_timeout = 5000");
  // From here the context owns the sending end, so the writer's end depends on the dispatcher
  // letting go of it.
  ctx->writer = std::move(tx);

  // 12. and 13.
  state->walks_done = ctx->rewalk.walks_done;
  state->rewalk_reason = ctx->rewalk.reason;
  state->rewalk_in_progress = ctx->rewalk.in_progress;
  {
    // `ctx` is null after this line, which is why the handle's shares were taken above. The box
    // lets the thread body take the context out, so that it is released on the dispatcher thread
    // even while the closure still exists.
    auto box = std::make_shared<std::unique_ptr<DispatchContext>>(std::move(ctx));
    auto alive = state->dispatcher_alive;
    auto dispatcher = platform::Thread::spawn("vossik-dispatcher", [box, alive] {
      AliveGuard guard{alive};
      std::unique_ptr<DispatchContext> own = std::move(*box);
      Status st = dispatch_watch_events(*own);
      if (!st.ok()) VOSSIK_WARN(kTarget, "dispatcher exited with error", log::field("error", st.error()));
      // Releases the read connection and the writer queue's sending end, which
      // lets the writer drain and end.
      own.reset();
    });
    // The writer is already running at this point. The box, and the sending end with it, goes when
    // this block is left, and State's destructor then joins the writer.
    if (!dispatcher.ok()) return IndexRunError::writer_panicked();
    state->dispatcher = std::move(dispatcher).value();
  }

  // 14.
  VOSSIK_INFO(kTarget, "watcher armed", log::field("root", root), log::field("debounce_ms", options.debounce.count()),
              log::debug("reconcile_interval", debug_interval(options.reconcile_interval)));
  return WatcherHandle(std::move(state));
}

// ---------------------------------------------------------------------------
// Stop

Result<void, IndexRunError> stop_watcher(WatcherHandle handle) {
  // The handle is taken by value, so its State is destroyed on return, which releases the notifier
  // and the lease. It must hold a watcher, not be moved-from.
  WatcherHandle::State& s = *handle.state_;
  s.signal_stop();
  std::optional<platform::Thread> nudge;
  {
    auto writer_alive = s.writer_alive;
    auto dispatcher_alive = s.dispatcher_alive;
    auto control = s.control;
    auto started = platform::Thread::spawn("vossik-nudge", [writer_alive, dispatcher_alive, control] {
      // One interrupt stops only what is running at that moment, and a resolution could begin just
      // after it, so it is repeated every 100 ms until both threads have ended. The loop relies on
      // both AliveGuards to finish.
      while (writer_alive->load() || dispatcher_alive->load()) {
        control->interrupt_resolve();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // If this helper thread cannot start, stopping continues with the signals already given.
    if (started.ok()) nudge = std::move(started).value();
  }
  if (s.dispatcher && s.dispatcher->joinable()) (void)s.dispatcher->join();
  std::optional<Result<void, IndexRunError>> outcome;
  if (s.writer && s.writer->joinable()) {
    Status joined = s.writer->join();
    // Checked in this order because the result may be read only after the join, and only if the
    // loop left one.
    if (!joined.ok() || !s.writer_outcome->result) outcome = IndexRunError::writer_panicked();
    else if (!s.writer_outcome->result->ok())
      outcome = IndexRunError::writer(std::move(*s.writer_outcome->result).error());
  }
  // Both flags are false once the joins above return, so this waits for little more than one 100
  // ms sleep.
  if (nudge && nudge->joinable()) (void)nudge->join();
  // Only the writer's failure is returned. An error that ended the dispatcher was logged on its
  // own thread.
  if (outcome) return std::move(*outcome);
  return {};
}

}  // namespace vossik::indexer::watch
