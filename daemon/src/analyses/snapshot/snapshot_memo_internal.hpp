// One answer kept for the snapshot it was computed on: a later call whose
// key (the content revision it read, the generation scope and its own
// arguments) is equal gets the kept answer instead of asking the index
// again. Any commit changes the revision, so a kept answer is never older
// than what the call reads. A call without a key (an index without a
// revision row) is never kept. Errors are never kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// The snapshot a connection reads (its revision and generation scope) and
// the call's one argument.
struct SnapshotKey {
  ContentRevision revision;
  std::optional<std::int64_t> active;
  bool scoped = false;
  std::uint64_t argument = 0;
  friend bool operator==(const SnapshotKey&, const SnapshotKey&) = default;
};

// Whether what was read from the symbols' names at `kept` holds at `now`:
// the same state, or later states that only resolve passes of this process
// made (they change references and reference counts alone).
bool outline_holds(const SnapshotKey& kept, const SnapshotKey& now);

// None when the index has no revision row.
std::optional<SnapshotKey> snapshot_key(indexer::db::Connection& conn, std::uint64_t argument);
// The same for a caller that has read the generation scope already.
std::optional<SnapshotKey> snapshot_key(indexer::db::Connection& conn, const GenerationScope& scope,
                                        std::uint64_t argument);

template <class Key, class Value>
class SnapshotMemo {
 public:
  // The kept value for `key`, or what `compute()` answers. Computing holds
  // no lock: concurrent first calls may compute twice, and the same answer
  // is kept.
  template <class Compute>
  Result<Value> get(const std::optional<Key>& key, Compute&& compute) {
    if (key) {
      std::lock_guard lock(mu_);
      if (entry_ && entry_->first == *key) return entry_->second;
    }
    Result<Value> fresh = std::forward<Compute>(compute)();
    std::lock_guard lock(mu_);
    ++computations_;
    if (key && fresh.ok()) entry_.emplace(*key, *fresh);
    return fresh;
  }

  // How many calls went to the index, for the tests.
  std::uint64_t computations() const {
    std::lock_guard lock(mu_);
    return computations_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<Key, Value>> entry_;
  std::uint64_t computations_ = 0;
};

}  // namespace vossik::daemon
