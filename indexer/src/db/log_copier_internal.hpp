// A write connection's automatic checkpoint, moved onto a thread of its own.
// SQLite copies the write-ahead log into the database file inside the commit
// that crosses the threshold, on the committing thread: a watcher's writer
// then held the next edit back by the copy (often 100 to 350 ms after a
// resolve). Here that commit only wakes the copier, which runs the same
// PASSIVE checkpoint through its own connection; a PASSIVE checkpoint never
// blocks the writer, and the log stays bounded as before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::db {

class LogCopier {
 public:
  // Takes over `writer`'s automatic checkpoint, with the same threshold in
  // log pages. None when it has none, or when the copier's connection or
  // thread cannot be had: the writer then keeps checkpointing itself.
  // `before_copy` runs on the copier's thread before each checkpoint (tests).
  static std::unique_ptr<LogCopier> start(Connection& writer, std::function<void()> before_copy = {});
  // Hands the automatic checkpoint back to the writer and stops the copier
  // (a copy under way is interrupted). Call it on the writer's thread.
  ~LogCopier();
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // Checkpoints run so far.
  std::uint64_t copies() const;

  struct State;

 private:
  LogCopier(Connection& writer, std::shared_ptr<State> state);
  Connection& writer_;
  std::shared_ptr<State> state_;
};

}  // namespace vossik::indexer::db
