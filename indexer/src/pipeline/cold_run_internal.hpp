// The cold-run path of a whole-tree run into an index with no `files` rows
// (the first index, or one rebuilt from scratch): batches sized by bytes and
// time, a larger writer page cache, and the secondary indexes of the source
// tables dropped behind a durable mark until every file is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "db/unmapped_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "pipeline/jobs_internal.hpp"
#include "pipeline/snapshot_internal.hpp"
#include "pipeline/writer_internal.hpp"

namespace vossik::indexer::pipeline {

// Bounds of the writer channel of a cold run, in updates.
inline constexpr std::size_t kColdChannelMin = 64;
inline constexpr std::size_t kColdChannelMax = 4096;

// The writer's page cache during a cold run, in KiB: the deferred indexes are
// built from it at the end, and the growing tables' pages stay in it.
inline constexpr std::int64_t kColdRunCacheKib = 262144;

// What a cold run changes, replaceable by tests (smaller batches; the cold
// path off, to compare with the ordinary batches) and the benchmarks.
struct ColdRunSettings {
  bool enabled = true;
  BatchLimits limits = BatchLimits::cold_run();
};
ColdRunSettings& cold_run_settings();

// Time spent deferring and creating again the indexes, and the run's write
// phase and resolution, summed over runs (for the benchmarks' time split).
struct ColdRunTimings {
  std::uint64_t defer_ns = 0;
  std::uint64_t create_ns = 0;
  std::uint64_t create_after_pass_ns = 0;
  std::uint64_t write_phase_ns = 0;
  std::uint64_t resolve_ns = 0;
};
ColdRunTimings cold_run_timings();
void add_stage_time(std::uint64_t ColdRunTimings::*stage, std::chrono::steady_clock::time_point since);

// The ids a cold run's new rows take: each job's place in the walk (which
// the jobs carry from 1) above the highest id in `files`, so that the files
// of one directory, and of one copy of a tree, lie side by side in every
// table and index keyed by file, whatever order their parses end in (a
// large file's parse ends well after those handed out behind it). Numbered
// as their parses ended, with the jobs split in ranges, the four copies of
// the mixed corpus each spread their files over every id of the tree. Any
// other run takes the next free id.
db::IndexStatus assign_walk_order_ids(db::Connection& conn, bool cold, std::vector<ParseJob>& parse_jobs,
                                      std::vector<TextOnlyJob>& text_jobs);

class ColdRun {
 public:
  // A run with work to do on an index with no file rows.
  static bool applies(const FileSnapshot& snapshot, std::size_t jobs);

  // Enlarges the page cache and defers the indexes (a failure to defer only
  // costs speed and is logged).
  explicit ColdRun(db::Connection& conn);
  // Puts the page cache back; when `finish` was not called (an exception),
  // tries to create the indexes again.
  ~ColdRun();
  ColdRun(const ColdRun&) = delete;
  ColdRun& operator=(const ColdRun&) = delete;

  // The writer's batches for the run; the probe sees each commit.
  WriterOptions writer_options() const;

  // Updates the writer channel holds: about two batches of the jobs' average
  // size, so that the pool fills the next batch while one commits (with the
  // ordinary 64 the pool stalled through every commit of a large batch).
  static std::size_t channel_capacity(const std::vector<TextOnlyJob>& text_jobs,
                                      const std::vector<ParseJob>& parse_jobs);
  // And at most two batches' bytes (`batch_bytes`) whatever their count: the
  // parses are handed out in the walk's order, and a directory of large
  // files filled the updates' count with large files only.
  static std::uint64_t channel_bytes() { return 2 * static_cast<std::uint64_t>(cold_run_settings().limits.max_bytes); }

  // Creates the deferred indexes and triggers again, but for those left for
  // after the first resolve pass, which the mark keeps naming. A run that
  // stops before this leaves the whole mark: the next writable open repairs
  // it. So does a run stopped through its connection's interrupt (since the
  // run began, or while the indexes are built): it gives the interrupt error.
  db::IndexStatus finish();

  // After the run's first resolve pass (committed or not): creates what
  // `finish` left and removes the mark. Stopped (as above) it gives the
  // interrupt error and leaves them to the next open.
  static db::IndexStatus finish_after_first_pass(db::Connection& conn);

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> previous_cache_;
  // The run's batches read through the page cache above, not the map: see
  // the constructor.
  std::optional<db::UnmappedWhileWriting> unmapped_;
  std::size_t deferred_ = 0;
  bool finished_ = false;
};

}  // namespace vossik::indexer::pipeline
