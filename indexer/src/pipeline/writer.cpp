#include "pipeline/writer_internal.hpp"

#include <algorithm>
#include <thread>

#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::index";

using std::chrono::milliseconds;

bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

void add_stats(WriterTotals& t, const BatchStats& s) {
  t.written += s.written;
  t.touched += s.touched;
  t.deleted += s.deleted;
  t.outline_changed += s.outline_changed;
}

// A batch that landed: its counts kept, the batch emptied, any blockage over.
void record_landed(const BatchStats& stats, std::vector<FileUpdate>& batch, WriterTotals& totals,
                   BlockedState& state, ResolveControl& control) {
  add_stats(totals, stats);
  batch.clear();
  if (state.blocked_attempts > 0)
    VOSSIK_INFO(kTarget, "batch commit landed; the writer is no longer blocked",
                log::field("attempts", state.blocked_attempts));
  state.blocked_attempts = 0;
  state.escalated = false;
  control.clear_writer_blocked();
}

milliseconds resolve_retry_delay(std::uint32_t failures) {
  // 500 ms, 1 s, 2 s, ... capped.
  const std::uint32_t exp = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  const auto d = milliseconds(500) * (std::int64_t{1} << exp);
  return std::min<milliseconds>(d, kResolveRetryCap);
}

// What the writer changes on its connection while a burst lasts, and back.
// The page cache: see `kBurstCacheKib`. The full-text index's merges: a
// level merged once it holds 8 segments instead of 4 writes the benchmark's
// branch switch in about 16 s instead of 18.4 s (most of it in its 5,000
// rewrites), and leaves 27 to 30 segments instead of 15, with phrase
// queries as fast (2 to 9 ms), until later writes or the daemon's
// compaction merge them.
struct BurstSettings {
  bool active = false;  // begun in this burst
  std::optional<std::int64_t> cache_before;
  std::optional<std::int64_t> automerge_before;

  // Once a burst, inside the batch's transaction, which the full-text
  // setting joins. A setting still to be put back from an earlier burst
  // stays as it is.
  void begin(db::Connection& conn) {
    if (active) return;
    active = true;
    if (!cache_before) {
      auto size = conn.query_int64("PRAGMA cache_size");
      if (size.ok() && conn.execute_batch("PRAGMA cache_size=-" + std::to_string(kBurstCacheKib)).ok())
        cache_before = *size;
    }
    if (!automerge_before) {
      auto merge = stored_automerge(conn);
      if (merge.ok() && *merge < kBurstFtsAutomerge && set_automerge(conn, kBurstFtsAutomerge).ok())
        automerge_before = *merge;
    }
  }

  // At the writer's start: only a burst sets the full-text index's merges
  // to `kBurstFtsAutomerge`, so finding it there means a writer was killed
  // during one. It is put back as any burst's end would.
  void recover(db::Connection& conn) {
    auto merge = stored_automerge(conn);
    if (!merge.ok() || *merge != kBurstFtsAutomerge) return;
    automerge_before = kFtsDefaultAutomerge;
    end(conn);
  }

  // With no transaction open: the full-text setting commits on its own. A
  // setting that cannot be put back now is tried again at the next end.
  void end(db::Connection& conn) {
    active = false;
    if (cache_before && conn.execute_batch("PRAGMA cache_size=" + std::to_string(*cache_before)).ok())
      cache_before.reset();
    if (automerge_before && set_automerge(conn, *automerge_before).ok()) automerge_before.reset();
  }

  // The full-text index's merge setting as stored (SQLite's default when none is).
  static db::IndexResult<std::int64_t> stored_automerge(db::Connection& conn) {
    return conn.query_int64("SELECT COALESCE((SELECT v FROM files_fts_config WHERE k = 'automerge'), ?1)",
                            kFtsDefaultAutomerge);
  }
  static db::IndexResult<std::int64_t> set_automerge(db::Connection& conn, std::int64_t merge) {
    return conn.execute("INSERT INTO files_fts (files_fts, rank) VALUES ('automerge', ?1)", merge);
  }
};

struct Loop {
  Loop(db::Connection& c, UpdateReceiver& r, const WriterOptions& o, ResolveControl& ctl, BatchCommitFn cf,
       ResolveFn rf)
      : conn(c), rx(r), opts(o), control(ctl), commit_fn(std::move(cf)), resolve_fn(std::move(rf)) {
    if (opts.per_batch_resolve && opts.resolve_at_start) {
      pending_resolve = true;
      resolve_wanted = true;
      control.resolution_pending.store(true);
    }
    if (opts.burst_batches) burst.recover(conn);
  }
  // A writer that stops during a burst leaves the index's settings as usual.
  ~Loop() {
    if (!early.is_open()) burst.end(conn);
  }

  db::Connection& conn;
  UpdateReceiver& rx;
  const WriterOptions& opts;
  ResolveControl& control;
  BatchCommitFn commit_fn;
  ResolveFn resolve_fn;

  WriterTotals totals;
  std::vector<FileUpdate> batch;
  std::size_t bytes = 0;  // of the batch's updates
  std::optional<SteadyTime> batch_start;
  bool pending_resolve = false;
  std::uint32_t commits_since_resolve = 0;
  bool resolve_wanted = false;
  BlockedState blocked;
  std::uint32_t resolve_failures = 0;
  std::optional<SteadyTime> resolve_not_before;
  // When the pending resolution first gave way to a newer update; cleared
  // by a pass that commits.
  std::optional<SteadyTime> yielding_since;
  std::uint64_t committed_while_yielding = 0;  // files committed since then
  // The first commit no pass has covered yet, and the files committed since
  // the last pass; cleared by a pass that commits.
  std::optional<SteadyTime> pending_since;
  std::uint64_t files_pending = 0;
  bool yielded = false;  // the last pass stopped to let an update in
  // When the last pass began, if it ran in step and updates queued behind
  // it: once they are all committed, they count as pending since then (see
  // `kStepAfter`).
  std::optional<SteadyTime> queued_behind_since;
  // The updates of the producer's piece still arriving (since the last
  // `BatchEnd`), and when its last one came.
  std::uint64_t piece_files = 0;
  std::optional<SteadyTime> piece_last;
  // When the last two pieces ended, and whether passes are overtaken by the
  // saves (one gave way since a pass last ended within `kStreamGap`).
  std::optional<SteadyTime> piece_ended, piece_ended_before;
  bool passes_overtaken = false;
  bool warm_tried = false;
  // The batch applied so far while it collects; `early_off` once this batch
  // is to be written whole at its commit.
  OpenBatch early;
  bool early_off = false;
  BurstSettings burst;  // while a burst lasts (`grows_in_burst`)

  SteadyTime now() const { return opts.clock.steady_now(); }

  // The test a pass asks while it runs: an update is waiting, and the
  // pending resolution has not yet given way for too long. Only the pass's
  // own test says when the limit has passed (`logged`).
  ResolveYield yield_test(bool logged = true) {
    if (!opts.resolve_yields) return {};
    if (in_step()) {
      if (logged)
        VOSSIK_DEBUG(kTarget, "resolution in step with the changes; this pass runs to its end",
                     log::field("pending_ms", static_cast<std::int64_t>(
                                                  std::chrono::duration_cast<milliseconds>(now() - *pending_since).count())),
                     log::field("files", files_pending));
      return {};
    }
    if (yielding_since && now() - *yielding_since >= kYieldLimit) {
      const auto yielding = std::chrono::duration_cast<milliseconds>(now() - *yielding_since);
      const bool burst = yielding < kBurstYieldLimit &&
                         committed_while_yielding * 1000 >= kBurstFilesPerSecond * static_cast<std::uint64_t>(yielding.count());
      if (!burst) {
        if (logged)
          VOSSIK_DEBUG(kTarget, "resolution gave way to newer changes for too long; this pass runs to its end",
                       log::field("limit_ms", kYieldLimit.count()), log::field("yielding_ms", yielding.count()),
                       log::field("files", committed_while_yielding));
        return {};
      }
    }
    return [this] {
      if (rx.empty()) return false;
      yielded = true;
      return true;
    };
  }

  // Changes keep coming, a few at a time, and the oldest has waited for its
  // pass `kStepAfter`: the next pass runs to its end whatever arrives, so
  // passes keep in step with the changes (see `kStepAfter`). A burst larger
  // than `kStepFilesMax` still gives way, to be resolved as one.
  bool in_step() const {
    return opts.resolve_yields && pending_since && now() - *pending_since >= kStepAfter &&
           files_pending <= kStepFilesMax;
  }

  // A burst is still arriving: no pass begins (see `kBurstPieceGap`).
  bool burst_arriving() const {
    return opts.resolve_yields && piece_files > kStepFilesMax && piece_last && now() - *piece_last < kBurstPieceGap;
  }

  // Saves keep coming faster than a pass that may give way could end (see
  // `kStreamGap`): such a pass is not begun.
  bool streaming() const {
    return opts.resolve_yields && passes_overtaken && piece_ended && piece_ended_before &&
           *piece_ended - *piece_ended_before < kStreamGap && now() - *piece_ended < kStreamGap;
  }

  // A pass may begin now that could give way: none is due in step, and
  // either nothing waits or the caller begins it anyway; while a stream
  // lasts, only the pass in step.
  bool may_begin_pass(bool queue_allows) const { return in_step() || (queue_allows && !streaming()); }

  // How long the writer may wait for an update before a deferred pass is
  // due: the stream's gap running out, or the pass falling due in step.
  std::optional<milliseconds> until_pass_due() const {
    if (!opts.resolve_yields || !resolve_wanted || !batch.empty()) return std::nullopt;
    std::optional<milliseconds> due;
    const auto left = [&](SteadyTime at) {
      const auto d = std::chrono::duration_cast<milliseconds>(at - now()) + milliseconds(1);
      const milliseconds m = std::max(milliseconds(0), d);
      due = due ? std::min(*due, m) : m;
    };
    if (streaming()) left(*piece_ended + kStreamGap);
    if (pending_since && files_pending <= kStepFilesMax && !in_step()) left(*pending_since + kStepAfter);
    return due;
  }

  // One per-batch resolve; true when it succeeded.
  bool resolve_after_batch() {
    end_burst();
    platform::stage_clock::mark(platform::stage_clock::Stage::ResolveBegin);
    yielded = false;
    const SteadyTime began = now();
    const bool stepped = in_step();
    auto r = resolve_fn(conn, control, yield_test());
    platform::stage_clock::mark(platform::stage_clock::Stage::ResolveEnd);
    if (r.ok()) queued_behind_since = stepped && !rx.empty() ? std::optional<SteadyTime>(began) : std::nullopt;
    if (r.ok() && now() - began < kStreamGap) passes_overtaken = false;
    if (!r.ok() && yielded && r.error().is_interrupted()) passes_overtaken = true;
    if (r.ok()) {
      totals.batch_resolves += 1;
      // A scoped pass built what a warm-up would and keeps it up to date. A
      // full pass reads the import relation's inputs whole and keeps none,
      // and without them the next batch that brings or removes a file takes
      // in every importer of its names and stems (deleting sympy's
      // `polys/domains/domain.py`, mixed corpus: 194,885 references against
      // 33,716): the next idle moment warms them again.
      warm_tried = r->scope != ResolveScope::Full;
      pending_resolve = false;
      control.resolution_pending.store(false);
      resolve_failures = 0;
      resolve_not_before.reset();
      yielding_since.reset();
      committed_while_yielding = 0;
      pending_since.reset();
      files_pending = 0;
      VOSSIK_DEBUG(kTarget, "per-batch resolve", log::field("resolved", r->resolved),
                   log::field("invalidated", r->invalidated),
                   log::debug("scope", std::string(resolve_scope_debug_name(r->scope))));
      // Once readers are told that nothing is pending (see
      // `caller_frees_leftovers`).
      resolve::free_pass_leftovers(conn);
      return true;
    }
    if (control.stop_requested()) {
      VOSSIK_DEBUG(kTarget, "resolve cancelled; pending work is durable", log::field("error", r.error()));
    } else if (yielded && r.error().is_interrupted()) {
      // Not a failure: the update goes first, this work waits in the
      // pending tables for the next quiet moment.
      if (!yielding_since) yielding_since = now();
      VOSSIK_DEBUG(kTarget, "per-batch resolve gave way to a newer change; pending work is durable");
    } else {
      VOSSIK_WARN(kTarget, "per-batch resolve failed; pending work retained, will retry",
                  log::field("error", r.error()));
      // Back off instead of hammering the database every quiet moment.
      resolve_failures += 1;
      resolve_not_before = now() + resolve_retry_delay(resolve_failures);
    }
    return false;
  }

  // The warm-up, the first time the writer would wait for an update with
  // nothing to do.
  void warm_once() {
    if (warm_tried || !opts.warm_when_idle || !opts.per_batch_resolve || !rx.empty()) return;
    warm_tried = true;
    const SteadyTime began = now();
    ResolveYield yield = [this] { return !rx.empty(); };
    auto r = [&] {
      if (opts.warm) return opts.warm(conn, control, yield);
      resolve::ResolveOptions ro;
      ro.yield_requested = yield;
      ro.progress_period_steps = kYieldPeriodSteps;
      return resolve::warm_resolve_tables(conn, control, ro);
    }();
    const auto ms = static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(now() - began).count());
    if (!r.ok()) {
      VOSSIK_DEBUG(kTarget, "resolver warm-up stopped; the next pass builds its tables", log::field("error", r.error()),
                   log::field("ms", ms));
    } else {
      VOSSIK_DEBUG(kTarget, *r ? "resolver tables warmed" : "resolver warm-up skipped: work is pending",
                   log::field("ms", ms));
    }
  }

  // Step 5; true when the loop must stop.
  bool resolve_and_check(bool honour_backoff) {
    if (honour_backoff && resolve_not_before && now() < *resolve_not_before) return false;
    resolve_after_batch();
    if (control.stop_requested()) {
      VOSSIK_DEBUG(kTarget, "writer loop stopping: resolve cancelled");
      return true;
    }
    if (!pending_resolve) commits_since_resolve = 0;
    resolve_wanted = pending_resolve;
    return false;
  }

  // The update just added to the batch, applied at once when the batch
  // began in the open transaction. On failure the transaction is rolled back
  // and the commit writes the batch whole, which reports any error as before.
  //
  // An update whose rows take long to write shows in the DEBUG log: the
  // batch's `collected_ms` holds it, and rewriting sympy's
  // `core/singleton.py`, whose symbols 305,257 references of other files are
  // bound into, took a 4-file batch 6.3 s to collect with nothing said.
  void apply_early() {
    if (!opts.apply_on_arrival || opts.commit || early_off) return;
    if (!early.is_open() && (batch.size() != 1 || blocked.blocked_attempts > 0 || !early.begin(conn, false).ok())) {
      early_off = true;
      return;
    }
    const SteadyTime began = now();
    if (!early.apply(batch.back()).ok()) early_off = true;
    const auto ms = std::chrono::duration_cast<milliseconds>(now() - began);
    if (ms >= kSlowApply) {
      const FileUpdate& u = batch.back();
      const std::string_view path = u.kind == FileUpdate::Kind::Facts && u.facts ? std::string_view(u.facts->path)
                                    : u.kind == FileUpdate::Kind::Touch && u.touch ? std::string_view(u.touch->path)
                                                                                   : std::string_view(u.deleted_path);
      VOSSIK_DEBUG(kTarget, "update applied slowly while its batch collects", log::field("path", std::string(path)),
                   log::field("ms", static_cast<std::int64_t>(ms.count())), log::field("batch_files", batch.size()));
    }
  }

  // Commits the batch applied while it collected; false when there is none
  // (or its commit failed and was rolled back).
  bool commit_early() {
    if (!early.is_open()) return false;
    if (early.applied() != batch.size()) {
      early.rollback();
      return false;
    }
    auto r = early.commit();
    if (!r.ok()) return false;
    record_landed(*r, batch, totals, blocked, control);
    return true;
  }

  // Step 4. Result: true when the loop must stop (without error).
  db::IndexResult<bool> commit(bool from_full) {
    platform::stage_clock::mark(platform::stage_clock::Stage::CommitBegin);
    const std::size_t files = batch.size();
    const SteadyTime began = now();
    // Raised before the rows land, so that a reader who sees them never
    // reads the flag still down and takes the counters for current; put back
    // when nothing landed.
    const bool was_pending = control.resolution_pending.load();
    if (opts.per_batch_resolve) control.resolution_pending.store(true);
    bool landed = commit_early();
    if (!landed) {
      auto r = commit_batch_with_retry(conn, batch, totals, blocked, control, opts);
      if (!r.ok() || !*r) control.resolution_pending.store(was_pending);
      VOSSIK_TRY_ASSIGN(landed, std::move(r));
    }
    platform::stage_clock::mark(platform::stage_clock::Stage::CommitEnd);
    if (landed && yielding_since) committed_while_yielding += files;
    if (landed) {
      if (!pending_since) pending_since = now();
      // Once all that queued behind the pass is committed.
      if (queued_behind_since && rx.empty()) {
        pending_since = std::min(*pending_since, *queued_behind_since);
        queued_behind_since.reset();
      }
      files_pending += files;
    }
    if (landed && opts.per_batch_resolve)
      VOSSIK_DEBUG(kTarget, "batch committed", log::field("files", files),
                   log::field("ms", static_cast<std::int64_t>(
                                        std::chrono::duration_cast<milliseconds>(now() - began).count())),
                   log::field("collected_ms", batch_start ? static_cast<std::int64_t>(
                                                                std::chrono::duration_cast<milliseconds>(began - *batch_start).count())
                                                          : 0));
    if (!landed) {
      // Watch mode: a stop must not wait for another process to let go of the lock.
      if (opts.per_batch_resolve && control.stop_requested()) {
        VOSSIK_DEBUG(kTarget, "writer loop stopping: stop requested while the database is busy; batch not written",
                     log::field("files", batch.size()));
        return true;
      }
      return false;
    }
    bytes = 0;
    pending_resolve = true;
    if (opts.per_batch_resolve) control.resolution_pending.store(true);
    commits_since_resolve += 1;
    batch_start.reset();
    resolve_wanted = true;
    if (from_full && opts.per_batch_resolve &&
        may_begin_pass(commits_since_resolve >= kResolveEveryCommits || rx.empty()) && !burst_arriving()) {
      if (gives_way_at_once()) return false;
      return resolve_and_check(true);
    }
    return false;
  }

  // A pass begun now would give way at its first look at the queue: an
  // update waits and the pending resolution may still give way. It is not
  // begun, and counts as having given way. Begun, a whole-index pass would
  // drop its two rebuilt indexes and unbind every reference before that
  // first look, and roll both back: 1.8 of the 12 s that the deletion of
  // 1,037 files takes the writer in the benchmark's branch switch.
  bool gives_way_at_once() {
    if (!opts.resolve_yields || rx.empty() || !yield_test(false)) return false;
    if (!yielding_since) yielding_since = now();
    return true;
  }

  db::IndexResult<WriterTotals> final_flush() {
    if (commit_early()) {
      pending_resolve = true;
      resolve_wanted = true;
    }
    if (!batch.empty() && opts.final_flush_waits) {
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool landed, commit_batch_with_retry(conn, batch, totals, blocked, control, opts));
        if (landed) break;
      }
      pending_resolve = true;
      if (opts.per_batch_resolve) {
        resolve_after_batch();
        if (control.stop_requested()) VOSSIK_DEBUG(kTarget, "writer loop stopping: resolve cancelled");
      }
    } else if (!batch.empty()) {
      std::uint32_t retries = 0;
      for (;;) {
        auto r = commit_fn(conn, std::span<const FileUpdate>(batch));
        if (r.ok()) {
          add_stats(totals, *r);
          batch.clear();
          pending_resolve = true;
          break;
        }
        if (r.error().is_busy() && retries < kFinalFlushRetries) {
          retries += 1;
          VOSSIK_WARN(kTarget, "final flush busy; retrying", log::field("error", r.error()),
                      log::field("attempts", retries));
          opts.clock.sleep_for(kFinalFlushRetryDelay);
          continue;
        }
        return std::move(r).error();
      }
      if (opts.per_batch_resolve) {
        resolve_after_batch();
        if (control.stop_requested()) VOSSIK_DEBUG(kTarget, "writer loop stopping: resolve cancelled");
      }
    } else if (opts.per_batch_resolve && resolve_wanted) {
      resolve_after_batch();
      if (control.stop_requested()) VOSSIK_DEBUG(kTarget, "writer loop stopping: resolve cancelled");
    }
    return totals;
  }

  // Commits the batch when `due`, then resolves what waits once nothing
  // more does; true when the loop is to stop.
  db::IndexResult<bool> commit_then_resolve(bool due) {
    if (due) {
      VOSSIK_TRY_ASSIGN(bool stop, commit(false));
      if (stop) return true;
    }
    if (opts.per_batch_resolve && resolve_wanted && batch.empty() && may_begin_pass(rx.empty()) && !burst_arriving())
      return resolve_and_check(true);
    return false;
  }

  bool batch_full() const { return batch.size() >= opts.limits.max_files || bytes >= opts.limits.max_bytes; }

  // A full batch that grows on in a burst: updates wait behind it, it is
  // applied as it collects, and it is within the burst's bounds. The first
  // time, the burst's settings take over until it ends.
  bool grows_in_burst() {
    if (!opts.burst_batches || opts.commit || !early.is_open() || blocked.blocked_attempts > 0 || rx.empty())
      return false;
    if (batch.size() >= kBurstBatchMax || bytes >= kBurstBatchBytes) return false;
    if (!batch_start || now() - *batch_start >= kBurstBatchAge) return false;
    burst.begin(conn);
    return true;
  }

  // The burst is over: nothing waits and nothing is collecting. The pass
  // that follows runs under the usual settings.
  void end_burst() {
    if (batch.empty() && rx.empty()) burst.end(conn);
  }

  db::IndexResult<WriterTotals> run() {
    const milliseconds window = opts.limits.window;
    batch.reserve(std::min<std::size_t>(opts.limits.max_files, kBatchMax));
    for (;;) {
      // A kept batch that is full is retried before anything more is taken,
      // so producers wait on the full channel and memory stays bounded
      // however long another process holds the lock.
      if (blocked.blocked_attempts > 0 && batch_full()) {
        VOSSIK_TRY_ASSIGN(bool stop, commit(true));
        if (stop) return totals;
        continue;
      }
      milliseconds timeout = window;
      if (batch_start) {
        auto elapsed = std::chrono::duration_cast<milliseconds>(now() - *batch_start);
        timeout = std::max(milliseconds(0), window - elapsed);
      }
      if (const auto due = until_pass_due()) timeout = std::min(timeout, *due);
      // With no batch and no resolve wanted a time-out would change nothing:
      // wait for the next message without one, so an idle watcher's writer
      // does not wake twice a second.
      if (batch.empty() && !resolve_wanted) {
        end_burst();
        warm_once();
      }
      auto r = batch.empty() && !resolve_wanted ? rx.recv()
                                                : rx.recv_until(std::chrono::steady_clock::now() + timeout);
      if (r.status == platform::RecvStatus::Message) {
        if (r.value->kind == FileUpdate::Kind::BatchEnd) {
          piece_files = 0;
          piece_last.reset();
          piece_ended_before = piece_ended;
          piece_ended = now();
          // Its producer has sent all of one piece of work: waiting out the
          // window would gather nothing more of it. On a watched tree of
          // 3,171 files the window is 500 of the 710 ms from a save until
          // the edit could be read. Pieces already waiting behind it (saves
          // queued behind a pass) join the batch, within its window and
          // size: committed one by one after a pass, 10 saves take 1.3 s of
          // the writer (40 to 130 ms each), and saves every 100 ms fall
          // behind by 30 s.
          if (!batch.empty() && !rx.empty() && batch_start && now() - *batch_start < window) continue;
          VOSSIK_TRY_ASSIGN(bool stop, commit_then_resolve(!batch.empty()));
          if (stop) return totals;
          continue;
        }
        piece_files += 1;
        piece_last = now();
        if (r.value->failed_facts()) totals.parse_errors += 1;
        if (batch.empty()) {
          batch_start = now();
          early_off = false;
        }
        platform::stage_clock::mark(platform::stage_clock::Stage::WriterReceived);
        bytes += batch_bytes(*r.value);
        batch.push_back(std::move(*r.value));
        apply_early();
        if (!batch_full() || grows_in_burst()) continue;
        VOSSIK_TRY_ASSIGN(bool stop, commit(true));
        if (stop) return totals;
        continue;
      }
      if (r.status == platform::RecvStatus::Timeout) {
        VOSSIK_TRY_ASSIGN(bool stop, commit_then_resolve(batch_start && now() - *batch_start >= window));
        if (stop) return totals;
        continue;
      }
      return final_flush();
    }
  }
};

}  // namespace

std::size_t batch_bytes(const FileUpdate& update) {
  if (update.kind == FileUpdate::Kind::Facts && update.facts) return update.facts->content.size();
  return 0;
}

void WriterClock::sleep_for(std::chrono::milliseconds d) const {
  if (sleep) sleep(d);
  else std::this_thread::sleep_for(d);
}

std::chrono::milliseconds busy_backoff(std::uint32_t attempts) {
  const std::uint32_t exp = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
  const auto d = milliseconds(25) * (std::int64_t{1} << exp);
  return std::min<milliseconds>(d, milliseconds(1000));
}

db::IndexResult<bool> commit_batch_with_retry(db::Connection& conn, std::vector<FileUpdate>& batch,
                                              WriterTotals& totals, BlockedState& state, ResolveControl& control,
                                              const WriterOptions& options) {
  auto r = options.commit ? options.commit(conn, std::span<const FileUpdate>(batch))
                          : commit_batch(conn, std::span<const FileUpdate>(batch));
  if (r.ok()) {
    record_landed(*r, batch, totals, state, control);
    return true;
  }
  if (!r.error().is_busy()) return std::move(r).error();
  state.blocked_attempts += 1;
  const SteadyTime steady = options.clock.steady_now();
  control.record_writer_blocked(state.blocked_attempts, r.error().display(), steady, options.clock.wall_now());
  auto snap = control.writer_blocked_snapshot(steady);
  if (snap && snap->blocked_for_ms >= static_cast<std::uint64_t>(kEscalateAfter.count()) && !state.escalated) {
    state.escalated = true;
    VOSSIK_ERROR(kTarget,
                 "the index writer has been blocked by another process's write lock for over a minute; edits are "
                 "NOT reaching the index. Find the other writer (a `vossik index`, a second daemon, a DB browser) "
                 "and stop it",
                 log::field("error", r.error()), log::field("attempt", state.blocked_attempts),
                 log::field("blocked_s", snap->blocked_for_ms / 1000));
  } else if (is_power_of_two(state.blocked_attempts)) {
    VOSSIK_WARN(kTarget, "batch commit busy; keeping batch, will retry", log::field("error", r.error()),
                log::field("attempt", state.blocked_attempts));
  }
  options.clock.sleep_for(busy_backoff(state.blocked_attempts));
  return false;
}

db::IndexResult<WriterTotals> writer_loop(db::Connection& conn, UpdateReceiver& receiver,
                                          const WriterOptions& options) {
  std::shared_ptr<ResolveControl> control = options.control ? options.control : default_resolve_control();
  BatchCommitFn commit_fn = options.commit;
  if (!commit_fn) commit_fn = [](db::Connection& c, std::span<const FileUpdate> m) { return commit_batch(c, m); };
  ResolveFn resolve_fn = options.resolve;
  if (!resolve_fn) {
    resolve_fn = [](db::Connection& c, ResolveControl& ctl, const ResolveYield& yield) {
      resolve::ResolveOptions ro;
      ro.caller_frees_leftovers = true;
      if (yield) {
        ro.yield_requested = yield;
        ro.progress_period_steps = kYieldPeriodSteps;
      }
      return resolve::run_resolve(c, ctl, ro);
    };
  }
  Loop loop(conn, receiver, options, *control, std::move(commit_fn), std::move(resolve_fn));
  return loop.run();
}

db::IndexResult<WriterTotals> writer_loop(db::Connection& conn, UpdateReceiver& receiver, bool per_batch_resolve,
                                          std::shared_ptr<ResolveControl> control) {
  WriterOptions options;
  options.per_batch_resolve = per_batch_resolve;
  options.control = std::move(control);
  return writer_loop(conn, receiver, options);
}

}  // namespace vossik::indexer::pipeline
