// A long write transaction's reads, with the database file memory-mapped
// off for its length.
//
// With the map on, SQLite asks the write-ahead log for every page a
// read-only cursor fetches before it looks in the page cache, and the log
// answers by probing one hash table per 4,096 frames it holds. Every page a
// transaction writes stays in the log until it commits, so the later
// statements of a long one (a resolve pass, the build of the secondary
// indexes of a first index) walked all of its frames for each page they
// read, cached or not, and the more the transaction had written the slower
// each read became. Without the map only a page the cache lacks asks the
// log. In one transaction holding two copies of the mixed corpus's
// references (about 1.4 GB of log), 200,000 name lookups took 0.33 s mapped
// and 0.25 s unmapped, and a scan of every reference by file 0.40 s against
// 0.36 s; a full pass over that corpus took 179 and 177 s against 206 and
// 186 s in turns, its stages after the first write-back 5 to 30 % less each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::db {

// Take it with no transaction open; it gives the map back as it was.
class UnmappedWhileWriting {
 public:
  explicit UnmappedWhileWriting(Connection& conn) : conn_(conn) {
    auto size = conn_.query_int64("PRAGMA mmap_size");
    if (!size.ok() || *size <= 0) return;
    if (conn_.execute_batch("PRAGMA mmap_size=0").ok()) previous_ = *size;
  }
  ~UnmappedWhileWriting() {
    if (previous_) (void)conn_.execute_batch("PRAGMA mmap_size=" + std::to_string(*previous_));
  }
  UnmappedWhileWriting(const UnmappedWhileWriting&) = delete;
  UnmappedWhileWriting& operator=(const UnmappedWhileWriting&) = delete;

 private:
  Connection& conn_;
  std::optional<std::int64_t> previous_;
};

}  // namespace vossik::indexer::db
