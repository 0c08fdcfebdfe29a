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

// The outcomes of one pass's gates, in the order they ran.
struct StageBudgetLog {
  std::vector<StageBudgetOutcome> outcomes;
  ResolveControl* control = nullptr;
  bool full = false;
  // A scoped pass whose scope took in what the stages a budget skipped in an
  // earlier scoped pass left (temp.owed_files).
  bool covers_owed = false;
  const BudgetEnv* env = nullptr;
  std::string_view scope_word() const { return full ? "full" : "scoped"; }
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

// The estimates of the receiver tier's decision insert, the partial-type
// insert and the qualified candidate scans: grouped counts multiplied per key.
extern const std::string_view kTier1rIdentEstimateSql;
extern const std::string_view kCsharpPartialEstimateSql;
extern const std::string_view kTier1qScandsEstimateSql;

// Writes the pass's outcomes to `resolver_health` (all six stages after a
// full pass; only the degraded ones after a scoped pass, and those of the
// stages it caught up with).
//
// What a budget skipped in a scoped pass is owed to the next one: the key
// `kOwedStagesKey` lists the stages, and temp.owed_files on the connection
// the files of the skipping pass's references, whose unresolved references
// the next scoped pass takes into its scope (without that table, the next
// pass is a full one). A pass that then runs an owed stage within its budget
// clears its degraded mark and its debt; a full pass owes nothing (a first
// index of the same tree leaves the same).
db::IndexStatus record_stage_budget(const StageBudgetLog& log, db::Connection& conn);

inline constexpr std::string_view kOwedStagesKey = "stage_budget.owed";
// Whether an earlier scoped pass left work that a budget skipped.
db::IndexResult<bool> stage_work_owed(db::Connection& conn);
// Whether this connection holds the files that work lies in.
db::IndexResult<bool> owed_files_kept(db::Connection& conn);

}  // namespace vossik::indexer::resolve
