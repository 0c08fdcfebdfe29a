// The writer loop: the one thread that writes an index. It collects file
// updates into batches (by default at most 100, committed 500 ms after their
// first message at the latest), keeps and retries a batch while another process
// holds the write lock, and in watch mode resolves references after batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "pipeline/batch_commit_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "pipeline/tasks_internal.hpp"

namespace vossik::indexer::pipeline {

inline constexpr std::size_t kBatchMax = 100;
inline constexpr std::chrono::milliseconds kBatchWindow{500};
// A cold run (every file new, secondary indexes deferred) commits by size:
// fewer, larger transactions cut the commit and full-text merge work, and
// memory stays bounded by the batch and the channel, not the project.
inline constexpr std::size_t kColdBatchBytes = std::size_t{8} << 20;
inline constexpr std::chrono::milliseconds kColdBatchWindow{1000};
// A burst (a checkout, a branch switch): a batch that is full while updates
// still wait behind it grows up to these bounds, under a page cache of
// `kBurstCacheKib` until the writer has nothing left to take. The SQLite
// work of a deleted file (its references out of nine indexes and three
// roll-ups) dirties pages all over the reference indexes: with batches of
// 100 under the 64 MiB cache each batch spills pages to the log before its
// commit and reads them back. The daemon writes the benchmark's branch switch
// (5,000 files rewritten, 1,037 deleted, mixed corpus, Release) in 16.0 s
// with the larger cache, against 18.7 s without it. The age bound keeps what a reader
// waits for during the burst near an ordinary batch's wait.
inline constexpr std::size_t kBurstBatchMax = 1000;
inline constexpr std::size_t kBurstBatchBytes = kColdBatchBytes;
inline constexpr std::chrono::milliseconds kBurstBatchAge{2000};
inline constexpr std::int64_t kBurstCacheKib = 262144;
// The full-text index's merge setting during a burst, and SQLite's default.
inline constexpr std::int64_t kBurstFtsAutomerge = 8;
inline constexpr std::int64_t kFtsDefaultAutomerge = 4;
inline constexpr std::uint32_t kResolveEveryCommits = 8;
// An update applied to a collecting batch slower than this is logged.
inline constexpr std::chrono::milliseconds kSlowApply{250};
inline constexpr std::chrono::milliseconds kFinalFlushRetryDelay{100};
inline constexpr std::uint32_t kFinalFlushRetries = 2;
inline constexpr std::chrono::milliseconds kEscalateAfter{60000};
// A per-batch resolve that keeps failing waits 500 ms, 1 s, 2 s, ... up to this.
inline constexpr std::chrono::milliseconds kResolveRetryCap{30000};
// How long pending resolution keeps giving way to newer changes: once its
// passes have yielded for this long, the next pass runs to its end whatever
// arrives meanwhile (a tree that never stops changing still gets resolved).
inline constexpr std::chrono::milliseconds kYieldLimit{30000};
// Past that limit resolution still gives way while the changes arrive as a
// burst (a branch switch, a checkout: at least `kBurstFilesPerSecond` files
// committed a second on average since it first gave way), for up to
// `kBurstYieldLimit`: a pass the burst would overtake is cheaper merged into
// the one after it. On the mixed corpus a switch of 5,000 files took about
// 100 s to commit; the pass forced 30 s into it ran over half the burst (a
// whole-index pass of ~200 s, the writer stopped behind it), and the pass
// after it over the rest. The writer took that switch in at 19.5 files a
// second at a load of 14; an agent saving every 200 ms sends 5.
inline constexpr std::chrono::milliseconds kBurstYieldLimit{180000};
inline constexpr std::uint64_t kBurstFilesPerSecond = 10;
// Resolution in step with a stream of changes: once the oldest change no
// pass has covered is `kStepAfter` old, the next pass runs to its end
// whatever arrives meanwhile (the updates behind it wait for it), as long as
// at most `kStepFilesMax` files wait for it; more than that is a burst,
// which gives way as above and is resolved as one. Giving way to every save
// of a rename made file by file, one save every 100 ms, no pass had run
// until the saves stopped.
//
// The changes that queued behind a pass in step count, once they are all
// committed, as pending since that pass began: the writer cannot tell when
// each came, and in a stream the first came just after the pass began. A
// pass of a second or more is then followed by the next as soon as they are
// committed; a shorter one leaves the rest of the second to single saves. A
// queue that does not empty counts from its first commit. Counted from
// their commit, that rename (`sympify` in 208 files of the mixed corpus) went
// in cycles of a pass of 1.0 to 2.6 s over 11 to 50 files, the commit of the
// saves that queued behind it, then a second of single saves: those of the
// pass and of its commit were seen 2 to 4.1 s after they were made, and each
// file's uses were bound a cycle later. Counted from the pass's start, the
// passes follow each other, each over 12 to 46 files, and the uses are bound
// at the median in 3.5 to 3.9 s instead of 4.6 to 6.0 s (a load of 9 to 14).
inline constexpr std::chrono::milliseconds kStepAfter{1000};
inline constexpr std::uint64_t kStepFilesMax = 100;
// A producer's piece of work (what comes before its `BatchEnd`) of more
// than `kStepFilesMax` updates is a burst: no pass begins while it arrives,
// only once it has ended, or once no update of it has come for
// `kBurstPieceGap` (a producer that stopped part way). The watcher sends a
// branch switch's files a few hundred at a time, parsing each part while the
// writer waits: a pass begun in each wait gave way at the next part, 0.3 to
// 1.1 s of the writer each, three to five times in the benchmark's switch.
inline constexpr std::chrono::milliseconds kBurstPieceGap{2000};
// Pieces that end less than `kStreamGap` apart are a stream of saves (an
// agent's rename saved file by file, one every 100 ms, ends a piece every
// 60 to 110 ms). Once a pass has given way to one of them and none has
// since ended within that gap, no pass that may give way is begun while the
// stream lasts: it would be stopped by the next save and its work thrown
// away (0.5 to 3.2 s of the writer's 36 s in the benchmark's rename of
// `sqrt` in 359 files of the Python corpus, 0.1 s without); the passes run
// in step instead (`kStepAfter`), and the next once the stream has paused
// for the gap (the stream's last save waits that much for its pass). Saves
// 200 ms apart are no such stream.
inline constexpr std::chrono::milliseconds kStreamGap{150};
// The heartbeat period of a pass that gives way, in SQLite steps between two
// looks at the queue. A step of the pass's seeks costs far more than a step
// of a scan: at a million steps an update saved back to back waited 20 to
// 190 ms (about 100 at the median) for the pass to give way, mostly in the
// refill's statements on the mixed corpus; at 100,000 it waits 12 ms at the
// median, and a look (a clock read and two uncontended locks) stays far
// below a microsecond per 100,000 steps.
inline constexpr int kYieldPeriodSteps = 100000;

struct WriterTotals {
  std::uint64_t written = 0;
  std::uint64_t touched = 0;
  std::uint64_t deleted = 0;
  std::uint64_t parse_errors = 0;
  std::uint64_t outline_changed = 0;
  std::uint64_t batch_resolves = 0;
};

// Clocks and sleeping, replaceable in tests.
struct WriterClock {
  std::function<SteadyTime()> steady_now = [] { return std::chrono::steady_clock::now(); };
  std::function<WallTime()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  void sleep_for(std::chrono::milliseconds d) const;
};

using BatchCommitFn = std::function<db::IndexResult<BatchStats>(db::Connection&, std::span<const FileUpdate>)>;
// A per-batch resolve; `yield`, when set, is the test a pass asks to know
// whether it must give way to a waiting update (resolve::ResolveOptions).
using ResolveYield = std::function<bool()>;
using ResolveFn =
    std::function<db::IndexResult<ResolveOutcome>(db::Connection&, ResolveControl&, const ResolveYield& yield)>;
// The warm-up of the resolver's kept tables (resolve::warm_resolve_tables):
// true when it built them.
using WarmFn = std::function<db::IndexResult<bool>(db::Connection&, ResolveControl&, const ResolveYield& yield)>;

// When a batch is committed: at `max_files` updates, at `max_bytes` of file
// content, or `window` after its first update, whichever comes first.
struct BatchLimits {
  std::size_t max_files = kBatchMax;
  std::size_t max_bytes = SIZE_MAX;
  std::chrono::milliseconds window = kBatchWindow;

  static BatchLimits cold_run() { return BatchLimits{SIZE_MAX, kColdBatchBytes, kColdBatchWindow}; }
};

// The bytes an update adds to its batch: the file's text (its facts are of
// the same order).
std::size_t batch_bytes(const FileUpdate& update);

struct WriterOptions {
  bool per_batch_resolve = false;
  BatchLimits limits;
  // The last batch waits out another process's write lock like every other
  // batch instead of failing after a few tries (a cold run's last batch can
  // hold megabytes of work).
  bool final_flush_waits = false;
  // Each update is applied as it arrives, in a transaction held open until
  // the batch commits (`OpenBatch`), so the window's end leaves only the
  // COMMIT. A batch begun while another process holds the lock, or one
  // whose early work failed, is written whole at its commit as before. Off
  // with an injected `commit`.
  bool apply_on_arrival = false;
  // A batch grows past its limits while updates wait behind it (see
  // `kBurstBatchMax`). Off with an injected `commit`.
  bool burst_batches = false;
  // A per-batch resolve gives way to a file update that arrives while it
  // runs: the pass stops (nothing of it is kept, its pending work stays),
  // the update is committed, and resolution starts again at the next quiet
  // moment, covering both (for at most `kYieldLimit` in a row).
  bool resolve_yields = false;
  std::shared_ptr<ResolveControl> control;  // null: default_resolve_control()
  BatchCommitFn commit;                     // empty: commit_batch
  ResolveFn resolve;                        // empty: run_resolve
  // Once, the first time the writer waits with nothing to commit or
  // resolve, it builds what the first pass on its connection would (a
  // per-batch resolve only): that pass then finds it ready. The warm-up
  // gives way to any update that arrives, and is not tried again.
  bool warm_when_idle = false;
  WarmFn warm;  // empty: warm_resolve_tables
  // Work is pending from before the loop (a reconcile whose resolution gave
  // way to the changes the loop is about to write): resolved at the first
  // quiet moment as after a commit (a per-batch resolve only).
  bool resolve_at_start = false;
  WriterClock clock;
};

// The busy-retry state of one blockage.
struct BlockedState {
  std::uint32_t blocked_attempts = 0;
  bool escalated = false;
};

// The back-off after the n-th consecutive busy refusal: 25 ms doubling, at
// most 1000 ms.
std::chrono::milliseconds busy_backoff(std::uint32_t attempts);

// Commits the batch, or keeps it (false) when the database is busy after the
// back-off; an error is final and leaves the batch as it was.
db::IndexResult<bool> commit_batch_with_retry(db::Connection& conn, std::vector<FileUpdate>& batch,
                                              WriterTotals& totals, BlockedState& state,
                                              ResolveControl& control, const WriterOptions& options);

// Runs until the channel is disconnected and drained, a per-batch resolve was
// cancelled, a stop was requested while the writer was blocked (watch mode),
// or a commit failed for good.
db::IndexResult<WriterTotals> writer_loop(db::Connection& conn, UpdateReceiver& receiver,
                                          const WriterOptions& options);
db::IndexResult<WriterTotals> writer_loop(db::Connection& conn, UpdateReceiver& receiver,
                                          bool per_batch_resolve,
                                          std::shared_ptr<ResolveControl> control);

}  // namespace vossik::indexer::pipeline
