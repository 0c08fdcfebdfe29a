/*
 * Answers a change-impact question from a small store when the same question was already answered
 * on the same snapshot, and otherwise runs the caller's `compute`. The mutex covers the lookup and
 * the storing but not the computation, so the store is checked again before an answer goes in. The
 * store holds answers of one snapshot at a time.
 */
#include "analyses/graph/impact_answers_internal.hpp"

#include <algorithm>

namespace vossik::daemon {

namespace {

// What an answer holds, in symbols: its rows dominate its size.
std::size_t answer_symbols(const ChangeImpactResp& answer) {
  // The extra 1 gives even an empty answer a cost.
  std::size_t n = answer.affected.size() + answer.test_role_dependents.size() + 1;
  for (const auto& path : answer.witness_paths) n += path.size();
  return n;
}

}  // namespace

ImpactQuestion impact_question(std::vector<std::int64_t> seeds, std::uint32_t max_depth, std::string role_filter,
                               std::uint64_t limit) {
  // `unique` drops only adjacent repeats, hence the sort: {7, 3, 7} and {3, 7} become the same
  // question.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  return ImpactQuestion{std::move(seeds), max_depth, std::move(role_filter), limit};
}

Result<ChangeImpactResp> ImpactAnswers::get(const std::optional<SnapshotKey>& snapshot, const ImpactQuestion& question,
                                            const std::function<Result<ChangeImpactResp>()>& compute) {
  if (snapshot) {
    std::lock_guard lock(mu_);
    if (snapshot_ == snapshot) {
      for (const auto& [asked, answer] : kept_)
        if (asked == question) return answer;
    }
  }
  Result<ChangeImpactResp> fresh = compute();
  std::lock_guard lock(mu_);
  ++computations_;
  if (!snapshot || !fresh.ok()) return fresh;
  if (snapshot_ != snapshot) {
    kept_.clear();
    kept_symbols_ = 0;
    snapshot_ = snapshot;
  }
  for (const auto& [asked, answer] : kept_)
    if (asked == question) return fresh;  // a concurrent asker kept it first
  const std::size_t size = answer_symbols(*fresh);
  // Checked before evicting, so an answer too large to keep pushes nothing out.
  if (size > kKeptImpactSymbols) return fresh;
  while (!kept_.empty() && (kept_.size() >= kKeptImpactAnswers || kept_symbols_ + size > kKeptImpactSymbols)) {
    kept_symbols_ -= answer_symbols(kept_.front().second);
    kept_.pop_front();
  }
  kept_.emplace_back(question, *fresh);
  kept_symbols_ += size;
  return fresh;
}

std::uint64_t ImpactAnswers::computations() const {
  std::lock_guard lock(mu_);
  return computations_;
}

}  // namespace vossik::daemon
