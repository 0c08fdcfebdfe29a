#include "pipeline/cold_run_internal.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include "db/deferred_indexes_internal.hpp"
#include "pipeline/batch_commit_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::index";

std::mutex g_timings_mutex;
ColdRunTimings g_timings;

std::uint64_t ns_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

ColdRunTimings cold_run_timings() {
  std::lock_guard<std::mutex> lock(g_timings_mutex);
  return g_timings;
}

void add_stage_time(std::uint64_t ColdRunTimings::*stage, std::chrono::steady_clock::time_point since) {
  const std::uint64_t ns = ns_since(since);
  std::lock_guard<std::mutex> lock(g_timings_mutex);
  g_timings.*stage += ns;
}

db::IndexStatus assign_walk_order_ids(db::Connection& conn, bool cold, std::vector<ParseJob>& parse_jobs,
                                      std::vector<TextOnlyJob>& text_jobs) {
  std::int64_t base = 0;
  if (cold) {
    VOSSIK_TRY_ASSIGN(base, conn.query_int64("SELECT COALESCE(MAX(id), 0) FROM files"));
  }
  const auto number = [&](auto& jobs) {
    for (auto& job : jobs) job.file_id = cold ? base + job.file_id : 0;
  };
  number(parse_jobs);
  number(text_jobs);
  return {};
}

ColdRunSettings& cold_run_settings() {
  static ColdRunSettings settings;
  return settings;
}

bool ColdRun::applies(const FileSnapshot& snapshot, std::size_t jobs) {
  return cold_run_settings().enabled && snapshot.empty() && jobs > 0;
}

ColdRun::ColdRun(db::Connection& conn) : conn_(conn) {
  // While the file is mapped, each batch's reads probe the write-ahead log's
  // hash tables for every page they fetch (see `UnmappedWhileWriting`), and
  // the mapped pages they touch stay resident beside the cache above. On the
  // mixed corpus unmapped, the peak resident size is about 800 MiB against
  // 900 MiB mapped, the write and its indexes as long; on four copies the
  // write phase holds 27 MB of file pages against 150 MB.
  unmapped_.emplace(conn_);
  if (auto size = conn_.query_int64("PRAGMA cache_size"); size.ok()) previous_cache_ = *size;
  (void)conn_.execute_batch("PRAGMA cache_size = -" + std::to_string(kColdRunCacheKib));
  const auto started = std::chrono::steady_clock::now();
  auto deferred = db::defer_secondary_indexes(conn_);
  add_stage_time(&ColdRunTimings::defer_ns, started);
  if (!deferred.ok())
    VOSSIK_WARN(kTarget, "secondary indexes kept for the first index", log::field("error", deferred.error()));
  else
    deferred_ = deferred->size();
}

ColdRun::~ColdRun() {
  // A run that stops on an exception: its connection keeps serving.
  if (!finished_) (void)db::restore_deferred_indexes(conn_);
  if (previous_cache_) (void)conn_.execute_batch("PRAGMA cache_size = " + std::to_string(*previous_cache_));
}

WriterOptions ColdRun::writer_options() const {
  WriterOptions options;
  options.limits = cold_run_settings().limits;
  options.final_flush_waits = true;
  // SQLite forgets an interrupt that lands between two statements, and the
  // writer runs hundreds of them per batch: a Ctrl-C or SIGTERM during the
  // write of a first index (200 s on the 35,000-file corpus) was only seen
  // once every file had been written. The run's mark counts it, so the next
  // batch is not begun.
  options.commit = [interrupt = conn_.interrupt_handle()](db::Connection& c, std::span<const FileUpdate> batch)
      -> db::IndexResult<BatchStats> {
    if (interrupt.stop_requested()) return db::IndexError::interrupted();
    auto r = commit_batch(c, batch, BatchQueueing::FirstIndex);
    if (r.ok()) db::deferred_index_probe("batch");
    return r;
  };
  return options;
}

std::size_t ColdRun::channel_capacity(const std::vector<TextOnlyJob>& text_jobs,
                                      const std::vector<ParseJob>& parse_jobs) {
  const std::size_t jobs = text_jobs.size() + parse_jobs.size();
  if (jobs == 0) return kColdChannelMin;
  std::uint64_t bytes = 0;
  for (const auto& j : text_jobs) bytes += j.size;
  for (const auto& j : parse_jobs) bytes += j.size;
  const std::uint64_t average = std::max<std::uint64_t>(1, bytes / jobs);
  const std::uint64_t wanted = 2 * static_cast<std::uint64_t>(cold_run_settings().limits.max_bytes) / average;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(wanted, kColdChannelMin, kColdChannelMax));
}

db::IndexStatus ColdRun::finish() {
  const auto started = std::chrono::steady_clock::now();
  finished_ = true;
  // A run that was told to stop (Ctrl-C, SIGTERM, a watcher's stop) does not
  // build the indexes first: on a large first index that takes longer than
  // the rest of the write. Its mark stays, and the next writable open
  // builds them before anything reads.
  const db::InterruptHandle interrupt = conn_.interrupt_handle();
  const auto stopped = [&] { return interrupt.stop_requested(); };
  auto restored = db::restore_deferred_indexes(conn_, stopped, db::RestoredPart::BeforeFirstPass);
  if (!restored.ok()) {
    if (restored.error().is_interrupted())
      VOSSIK_INFO(kTarget, "secondary indexes of the first index left to the next open: the run was stopped",
                  log::field("indexes", deferred_));
    return std::move(restored).error();
  }
  add_stage_time(&ColdRunTimings::create_ns, started);
  VOSSIK_INFO(kTarget, "index stage complete: secondary indexes of the first index",
              log::field("indexes", *restored), log::field("elapsed_ms", ns_since(started) / 1000000));
  return {};
}

db::IndexStatus ColdRun::finish_after_first_pass(db::Connection& conn) {
  const auto started = std::chrono::steady_clock::now();
  const db::InterruptHandle interrupt = conn.interrupt_handle();
  if (interrupt.stop_requested()) return db::IndexError::interrupted();
  db::deferred_index_probe("resolved");
  const auto stopped = [&] { return interrupt.stop_requested(); };
  auto restored = db::restore_deferred_indexes(conn, stopped);
  if (!restored.ok()) {
    if (restored.error().is_interrupted())
      VOSSIK_INFO(kTarget, "indexes of the first index built after its first pass left to the next open: the run "
                           "was stopped");
    return std::move(restored).error();
  }
  add_stage_time(&ColdRunTimings::create_after_pass_ns, started);
  VOSSIK_INFO(kTarget, "index stage complete: indexes of the first index built after its first pass",
              log::field("indexes", *restored), log::field("elapsed_ms", ns_since(started) / 1000000));
  return {};
}

}  // namespace vossik::indexer::pipeline
