// SQLite's sorter set up for statements that build indexes: on worker
// threads, with short runs.
//
// CREATE INDEX sorts every entry of its table. The library's default is no
// worker thread: one thread sorts each run and merges them. A run is as large
// as the connection's page cache, 256 MB in a cold index run, and is sorted
// whole before the next one is read. With four threads and 16 MB runs the
// runs are sorted and merged beside the read. Two indexes of `refs` (by name
// and language, by file and line) built in one transaction with the build's
// SQLite: on the mixed corpus's index 11.0 s and 540 MB resident alone
// against 5.95 s and 103 MB; on four copies of it 53.3 s against 22.4 s
// (32 MB runs: 23.2 s, 204 MB; on two copies 64 MB runs took 20.0 s on one
// thread and 14.1 s on four, against 22.5 s with 256 MB on one). In a cold
// index the 28 deferred indexes took 23.7 s against 33.4 s on the mixed
// corpus and 92.8 s against 148.2 s on four copies. The indexes are the
// same; both settings are put back.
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
