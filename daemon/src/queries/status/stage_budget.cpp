// The resolver's stage-budget report: which stages the last full resolve
// skipped because their projected work exceeded the budget.
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace {

// A failed read comes out as none, so callers treat it like an absent record and the report never
// fails.
std::optional<std::string> recorded(Connection& conn, const std::string& key) {
  auto v = read_resolver_health_value(conn, key);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Absent or unparsable text gives 0, so a 0 estimate or budget in a skipped stage can also mean
// that no usable number was recorded.
std::uint64_t number_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return platform::parse_u64_strict(*text).value_or(0);
}

}  // namespace

// The stage "tier3" gives VOSSIK_TIER3_WORK_BUDGET.
std::string stage_budget_env(const std::string& stage) {
  return "VOSSIK_" + core::unicode::to_uppercase(stage) + "_WORK_BUDGET";
}

std::string gap_budget_semantics(bool tier3_skipped, const std::vector<std::string>& names) {
  if (!tier3_skipped && names.empty()) {
    return "all resolver tiers ran at the last FULL resolve; the gaps below are genuine resolver blind spots, not "
           "budget artifacts";
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  // Recorded names decide both the number and the list. The tier 3 flag without names still counts
  // as 1 stage, shown as "tier3".
  return "the resolver SKIPPED " + std::to_string(names.empty() ? 1 : names.size()) +
         " of its resolution stages (" + (names.empty() ? std::string("tier3") : list) +
         ") at the last FULL resolve because projected work exceeded the budget. An unknown share of the unresolved "
         "refs counted below are therefore BUDGET ARTIFACTS, not resolver blind spots, and the reason codes describe "
         "the state each ref was left in rather than why it was abandoned. Reported recall is a FLOOR. To clear it: "
         "raise the stage's budget above its work_estimate (see `stages_skipped[].env`; tier 3's is "
         "VOSSIK_TIER3_WORK_BUDGET) where the index is written, then run `vossik index` or restart the daemon \u2014 "
         "the first pass under a budget that affords the stage decides every reference again, also on an unchanged "
         "tree. Do that before treating this table as a recall backlog.";
}

std::optional<ResolverDegradation> stage_budget_report(Connection& conn) {
  auto tier3 = recorded(conn, "tier3_degraded");
  // Without this record nothing is known about the last full resolve, so there is no report rather
  // than one saying that all tiers ran.
  if (!tier3) return std::nullopt;
  ResolverDegradation d;
  d.tier3_import_boost_skipped = *tier3 == "1";
  if (auto measured = recorded(conn, "stage_budget.measured")) {
    std::vector<SkippedStage> skipped;
    std::size_t start = 0;
    // Runs one step past the end so that the last name is closed without a trailing comma: "a,,b"
    // yields "a" at 1, an empty name at 2 that is skipped, and "b" at 4.
    for (std::size_t i = 0; i <= measured->size(); ++i) {
      if (i < measured->size() && (*measured)[i] != ',') continue;
      std::string name = measured->substr(start, i - start);
      start = i + 1;
      if (name.empty()) continue;
      auto degraded = recorded(conn, "stage_budget." + name + ".degraded");
      if (!degraded || *degraded != "1") continue;
      SkippedStage stage;
      stage.work_estimate = number_or_zero(recorded(conn, "stage_budget." + name + ".estimate"));
      stage.budget = number_or_zero(recorded(conn, "stage_budget." + name + ".budget"));
      stage.env = stage_budget_env(name);
      // Moved last, since the keys and the variable name above are built from it.
      stage.stage = std::move(name);
      skipped.push_back(std::move(stage));
    }
    // Set even when empty: an empty list says the stages were measured and none is recorded as
    // skipped, an absent one that no measurement was found.
    d.stages_skipped = std::move(skipped);
  }
  // Unlike the stage numbers, an unparsable budget stays absent here instead of becoming 0.
  if (auto budget = recorded(conn, "tier3_work_budget")) d.work_budget = platform::parse_u64_strict(*budget);
  std::vector<std::string> names;
  if (d.stages_skipped) {
    for (const auto& s : *d.stages_skipped) names.push_back(s.stage);
  }
  d.semantics = gap_budget_semantics(d.tier3_import_boost_skipped, names);
  return d;
}

}  // namespace vossik::daemon
