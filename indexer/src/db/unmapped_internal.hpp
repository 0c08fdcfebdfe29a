// A long write transaction's reads, with the database file memory-mapped
// off for its length.
//
// With the map on, SQLite asks the write-ahead log for every page a
// read-only cursor fetches, cached or not, and the log probes one hash table
// per 4,096 frames it holds. Every page a transaction writes stays in the log
// until it commits, so each read of a long transaction (a resolve pass, the
// build of a first index's secondary indexes) costs more the more it has
// written. Without the map only a page the cache lacks asks the log: a full
// pass over the mixed corpus takes about 178 s against 196 s mapped.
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
