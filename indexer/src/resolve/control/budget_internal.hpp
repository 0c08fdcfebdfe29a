// The gate that every budgeted stage passes before it does its work: one
// estimate query, a strict comparison with the stage's budget, and the
// outcome reported to the log, the resolve control and, at the end of the
// pass, to `resolver_health`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

inline constexpr std::string_view kBudgetTarget = "vossik_indexer::resolve_budget";

struct StageBudgetOutcome {
  std::uint64_t work_estimate = 0;
  std::uint64_t budget = 0;
  ResolverStage stage = ResolverStage::Tier3;
  bool degraded = false;
};

// A stage the index is owed: a pass that decided every reference skipped
// it, with the estimate that pass measured (none when it is not known).
struct OwedStage {
  ResolverStage stage = ResolverStage::Tier3;
  std::optional<std::uint64_t> estimate;
};

// The outcomes of one pass's gates, in the order they ran.
struct StageBudgetLog {
  std::vector<StageBudgetOutcome> outcomes;
  ResolveControl* control = nullptr;
  bool full = false;
  // The pass decides every reference of the index, none of them bound
  // before it: its gates measure what a cold index measures.
  bool decides_all = false;
  // Any other pass skips the stages the index is owed (a pass deciding
  // every reference under the same budgets would skip them), whatever its
  // own estimate: a scoped pass that ran one would bind what a cold index
  // leaves unbound.
  std::vector<OwedStage> owed;
  const BudgetEnv* env = nullptr;
  std::string_view scope_word() const { return full ? "full" : "scoped"; }
  const OwedStage* owes(ResolverStage stage) const;
};

// A float estimate as work units: NaN, infinities and negative values become
// the largest value, everything else is truncated toward zero and saturates.
std::uint64_t clamp_estimate(double estimate);

// The estimate query's first column as a float. nullopt for a failed
// estimate that is no interrupt; the interrupt error is returned.
db::IndexResult<std::optional<double>> run_estimate_query(db::Connection& conn, std::string_view sql);

// The gate: compares `estimate` (already clamped, the largest value for a
// failed estimate) with `budget`, logs, records, and runs `work` when within
// budget. Returns the work's change count, or nothing when skipped.
db::IndexResult<std::optional<std::uint64_t>> budget_gate(StageBudgetLog& log, ResolverStage stage,
                                                          std::uint64_t budget, std::uint64_t estimate,
                                                          std::uint64_t estimate_ms,
                                                          const std::function<db::IndexResult<std::uint64_t>()>& work);

// The common gate with its own estimate query: reads the budget, runs the
// query, then `budget_gate`.
db::IndexResult<std::optional<std::uint64_t>> check_stage_budget(
    StageBudgetLog& log, db::Connection& conn, ResolverStage stage, std::string_view estimate_sql,
    const std::function<db::IndexResult<std::uint64_t>()>& work);

// The estimates of the partial-type insert and the qualified candidate
// scans: grouped counts multiplied per key.
extern const std::string_view kCsharpPartialEstimateSql;
extern const std::string_view kTier1qScandsEstimateSql;

// Writes the pass's outcomes to `resolver_health` (all six stages after a
// full pass; only the degraded ones after a scoped pass).
//
// A stage a budget skipped is owed: the key `kOwedStagesKey` lists the
// stages. A stage skipped in a pass that decided every reference leaves the
// index as a cold index under those budgets leaves it; one skipped in any
// other pass is new debt (the driver then decides every reference again in
// the same transaction, `run_resolve`). A pass that decides every reference
// records each stage's estimate (`kColdEstimateSuffix`), what a cold index
// measures, so that a later budget can be told apart from the one the skips
// were made under.
db::IndexStatus record_stage_budget(const StageBudgetLog& log, db::Connection& conn);

inline constexpr std::string_view kOwedStagesKey = "stage_budget.owed";
// "stage_budget." + stage id + this: the estimate of the last pass that
// decided every reference.
inline constexpr std::string_view kColdEstimateSuffix = ".cold_estimate";
// The stages the index is owed, in table order, with their estimates.
db::IndexResult<std::vector<OwedStage>> owed_stages(db::Connection& conn);
// Whether a cold index under the budgets of `env` would skip other stages
// than the index is owed: an owed stage its budget now affords, or a stage
// whose cold estimate its budget no longer affords. The next pass (an
// unchanged `vossik index` too, or a daemon's start) then decides every
// reference again under them.
db::IndexResult<bool> stage_skips_moved(db::Connection& conn, const BudgetEnv& env);

}  // namespace vossik::indexer::resolve
