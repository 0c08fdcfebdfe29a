// SQLite's sorter set up for statements that build indexes: on worker
// threads, with short runs.
//
// CREATE INDEX sorts every entry of its table. By default one thread sorts
// each run, as large as the connection's page cache (256 MB in a cold index
// run), whole before the next one is read; with four threads and 16 MB runs
// the runs are sorted and merged beside the read. The 28 deferred indexes of
// a cold index of four copies of the mixed corpus take 93 s against 148 s,
// the same indexes. Both settings are put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::db {

class IndexSorter {
 public:
  static constexpr int kThreads = 4;
  static constexpr std::int64_t kShortRunsKib = 16384;

  // The page cache while it holds sets the sorter's run size. Failures only
  // cost speed.
  explicit IndexSorter(Connection& conn) : conn_(conn) {
    if (auto threads = conn_.query_int64("PRAGMA threads"); threads.ok() &&
        conn_.execute_batch("PRAGMA threads=" + std::to_string(kThreads)).ok())
      threads_ = *threads;
    if (auto cache = conn_.query_int64("PRAGMA cache_size"); cache.ok() &&
        conn_.execute_batch("PRAGMA cache_size=-" + std::to_string(kShortRunsKib)).ok())
      cache_ = *cache;
  }
  ~IndexSorter() {
    if (cache_) (void)conn_.execute_batch("PRAGMA cache_size=" + std::to_string(*cache_));
    if (threads_) (void)conn_.execute_batch("PRAGMA threads=" + std::to_string(*threads_));
  }
  IndexSorter(const IndexSorter&) = delete;
  IndexSorter& operator=(const IndexSorter&) = delete;

 private:
  Connection& conn_;
  std::optional<std::int64_t> threads_;
  std::optional<std::int64_t> cache_;
};

}  // namespace vossik::indexer::db
