// Whole change-impact answers kept for the snapshot they were computed on.
// A context pack asks its impact question again on every budget it is
// fitted to, and an agent repeats a pack or an impact call while it edits
// nothing: on the same snapshot the same question gets the kept answer.
// A call on another snapshot (any commit changes the revision) drops them
// all; an index without a revision row keeps none; errors are never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "vossik/daemon/records/impact_records.hpp"

namespace vossik::daemon {

// The arguments that decide an answer; the seeds as the engine reads them
// (sorted, without repeats).
struct ImpactQuestion {
  std::vector<std::int64_t> seeds;
  std::uint32_t max_depth = 0;
  std::string role_filter;
  std::uint64_t limit = 0;
  friend bool operator==(const ImpactQuestion&, const ImpactQuestion&) = default;
};

ImpactQuestion impact_question(std::vector<std::int64_t> seeds, std::uint32_t max_depth, std::string role_filter,
                               std::uint64_t limit);

// At most this many answers, and symbols in them, are kept; the oldest
// answer goes first.
inline constexpr std::size_t kKeptImpactAnswers = 64;
inline constexpr std::size_t kKeptImpactSymbols = 100000;

class ImpactAnswers {
 public:
  // The kept answer to `question` on `snapshot`, or what `compute()` answers.
  // Computing holds no lock: concurrent first askers may both compute.
  Result<ChangeImpactResp> get(const std::optional<SnapshotKey>& snapshot, const ImpactQuestion& question,
                               const std::function<Result<ChangeImpactResp>()>& compute);

  // How many questions went to the engine, for the tests.
  std::uint64_t computations() const;

 private:
  mutable std::mutex mu_;
  std::optional<SnapshotKey> snapshot_;
  std::deque<std::pair<ImpactQuestion, ChangeImpactResp>> kept_;  // oldest first
  std::size_t kept_symbols_ = 0;
  std::uint64_t computations_ = 0;
};

}  // namespace vossik::daemon
