/*
 * Decides whether each budgeted resolver stage runs, and keeps the record of what was skipped. A
 * gate reads the stage's budget, gets an estimate from SQL, clamps it to an integer and either
 * calls the stage's work or returns nothing. Outcomes gather in the pass's `StageBudgetLog`, which
 * `record_stage_budget` turns into `resolver_health` rows once the gates have run. `owed_stages`
 * and `stage_skips_moved` read those rows back, so a skip in one pass shapes the next. An unusable
 * estimate counts as the largest value, so failure leads to a skip rather than to unbounded work.
 */
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "resolve/control/budget_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

// Stands for an estimate that is unknown or unusable. The gate compares strictly, so only a budget
// of this same value lets it through.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// `id` becomes part of stored keys and of the comma-separated owed list, so it must hold no comma,
// and changing one orphans the rows already recorded under it.
struct StageNames {
  std::string_view id;
  std::string_view env;
};
// Indexed by the enumerator's numeric value, so the rows must stay in the order of
// `ResolverStage`. A swapped pair would read the wrong variable and store under the wrong id.
constexpr std::array<StageNames, kResolverStageCount> kStages = {{
    {"tier3", "VOSSIK_TIER3_WORK_BUDGET"},
    {"tier1r_origin", "VOSSIK_TIER1R_ORIGIN_WORK_BUDGET"},
    {"tier1r_ident", "VOSSIK_TIER1R_IDENT_WORK_BUDGET"},
    {"csharp_partial", "VOSSIK_CSHARP_PARTIAL_WORK_BUDGET"},
    {"tier1q_scands", "VOSSIK_TIER1Q_SCANDS_WORK_BUDGET"},
    {"bridge", "VOSSIK_BRIDGE_WORK_BUDGET"},
}};

class ProcessBudgetEnv final : public BudgetEnv {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // The view need not end in a null byte, so it is copied into a string before `c_str()`.
    return platform::env_text(std::string(name).c_str());
  }
};

// Rounds down: 1.9 ms gives 1.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view stage_id(ResolverStage stage) { return kStages.at(static_cast<std::size_t>(stage)).id; }
std::string_view stage_env_name(ResolverStage stage) { return kStages.at(static_cast<std::size_t>(stage)).env; }

// The object is built on first use and lives until the process ends, so callers may keep the
// reference.
const BudgetEnv& process_budget_env() {
  static const ProcessBudgetEnv env;
  return env;
}

// An unset variable and one that does not parse both give the default, so a mistyped value raises
// no error here.
std::uint64_t read_work_budget_env(ResolverStage stage, const BudgetEnv& env) {
  const auto value = env.get(stage_env_name(stage));
  if (!value) return DEFAULT_WORK_BUDGET;
  return platform::parse_u64_strict(*value).value_or(DEFAULT_WORK_BUDGET);
}

std::uint64_t clamp_estimate(double estimate) {
  // 2^64 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 18446744073709551616.0;
  // NaN needs its own test because every ordered comparison with it is false, and it would
  // otherwise reach the cast below, which is undefined for it.
  if (std::isnan(estimate) || std::isinf(estimate) || estimate < 0.0) return kMax;
  if (estimate >= kLimit) return kMax;
  return static_cast<std::uint64_t>(estimate);
}

db::IndexResult<std::optional<double>> run_estimate_query(db::Connection& conn, std::string_view sql) {
  auto prepared = conn.prepare(sql);
  // An interrupt means the pass is being stopped and must reach the caller as an error. Any other
  // failure only means that there is no estimate.
  if (!prepared.ok()) {
    if (prepared.error().is_interrupted()) return std::move(prepared).error();
    return std::optional<double>();
  }
  db::Statement st = std::move(prepared).value();
  // Nothing is bound here, and SQLite would run the query with its parameters as NULL, giving a
  // figure that means nothing.
  if (st.parameter_count() != 0) return std::optional<double>();
  auto row = st.step();
  if (!row.ok()) {
    if (row.error().is_interrupted()) return std::move(row).error();
    return std::optional<double>();
  }
  if (!*row) return std::optional<double>();
  const int type = sqlite3_column_type(st.raw(), 0);
  // SQLite reads NULL as 0.0, which would pass every budget, so a NULL or text result counts as no
  // estimate.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::optional<double>();
  return std::optional<double>(st.column_double(0));
}

// Returns nothing for a pass that decides every reference, so that pass measures each stage afresh
// and can clear a debt. The pointer leads into `owed` and is invalid once that vector changes.
const OwedStage* StageBudgetLog::owes(ResolverStage stage) const {
  if (decides_all) return nullptr;
  for (const OwedStage& o : owed)
    if (o.stage == stage) return &o;
  return nullptr;
}

// An empty result means skipped, while 0 means the work ran and changed nothing.
db::IndexResult<std::optional<std::uint64_t>> budget_gate(StageBudgetLog& log, ResolverStage stage,
                                                          std::uint64_t budget, std::uint64_t estimate,
                                                          std::uint64_t estimate_ms,
                                                          const std::function<db::IndexResult<std::uint64_t>()>& work) {
  // An owed stage is skipped as the pass that left it skipped it, and shown
  // with that pass's estimate.
  const OwedStage* owed = log.owes(stage);
  // The caller's estimate is dropped for an owed stage; a debt without a known estimate shows the
  // largest value.
  if (owed != nullptr) estimate = owed->estimate.value_or(kMax);
  // With a budget of 100, an estimate of 100 runs and 101 is skipped. An owed stage is skipped
  // even when its estimate fits.
  const bool degraded = owed != nullptr || estimate > budget;
  VOSSIK_DEBUG(kBudgetTarget, "resolver stage budget", log::field("stage", stage_id(stage)),
               log::field("estimate", estimate), log::field("budget", budget), log::field("degraded", degraded),
               log::field("estimate_ms", estimate_ms));
  // Recorded before the work runs, so the outcome is in the log even if the work then fails.
  log.outcomes.push_back(StageBudgetOutcome{estimate, budget, stage, degraded});
  if (log.control != nullptr) {
    pipeline::ResolveStageBudget entry;
    entry.stage = std::string(stage_id(stage));
    entry.scope = std::string(log.scope_word());
    entry.estimate = estimate;
    entry.budget = budget;
    entry.env_var = std::string(stage_env_name(stage));
    entry.degraded = degraded;
    log.control->push_stage_budget(std::move(entry));
  }
  if (owed != nullptr) {
    // Warned of when the pass that left it skipped it; every pass until one
    // affords it skips it again.
    VOSSIK_DEBUG(kBudgetTarget, "resolver stage skipped: the index is owed it", log::field("stage", stage_id(stage)),
                 log::field("estimate", estimate), log::field("budget", budget));
    return std::optional<std::uint64_t>();
  }
  if (degraded) {
    VOSSIK_WARN(kBudgetTarget,
                "resolver stage SKIPPED: projected work exceeds its budget; affected refs left unresolved (never "
                "guessed) so reported recall is a FLOOR (resource `vossik://docs/resolver-degradation`, section *Per-stage budgets*)",
                log::field("stage", stage_id(stage)), log::field("estimate", estimate), log::field("budget", budget),
                log::field("env", stage_env_name(stage)));
    return std::optional<std::uint64_t>();
  }
  VOSSIK_TRY_ASSIGN(std::uint64_t changed, work());
  return std::optional<std::uint64_t>(changed);
}

db::IndexResult<std::optional<std::uint64_t>> check_stage_budget(
    StageBudgetLog& log, db::Connection& conn, ResolverStage stage, std::string_view estimate_sql,
    const std::function<db::IndexResult<std::uint64_t>()>& work) {
  const std::uint64_t budget = read_work_budget_env(stage, log.env != nullptr ? *log.env : process_budget_env());
  // Tested before the query, which would be wasted on a stage that is skipped anyway. The zeros
  // are placeholders: the gate puts the owed estimate in place of the first.
  if (log.owes(stage) != nullptr) return budget_gate(log, stage, budget, 0, 0, work);
  const auto started = std::chrono::steady_clock::now();
  VOSSIK_TRY_ASSIGN(std::optional<double> raw, run_estimate_query(conn, estimate_sql));
  const std::uint64_t estimate = raw ? clamp_estimate(*raw) : kMax;
  // Only the debug line shows the duration, so it is left at 0 when that level is off.
  const std::uint64_t ms = log::enabled(log::Level::Debug, kBudgetTarget) ? whole_ms_since(started) : 0;
  return budget_gate(log, stage, budget, estimate, ms, work);
}

// Three calls and two scope rows under one name count as 3 * 2 = 6. SUM over no rows is NULL,
// which would read as a failed estimate and skip the stage; COALESCE makes it 0.
const std::string_view kCsharpPartialEstimateSql =
    "SELECT COALESCE(SUM(c.n * f.n), 0) FROM\n"
    "  (SELECT encl_fqn, COUNT(*) AS n FROM temp.pc_calls GROUP BY encl_fqn) c\n"
    "  JOIN (SELECT fqn, COUNT(*) AS n FROM temp.cs_scope_fqn GROUP BY fqn) f ON f.fqn = c.encl_fqn";

// Both inserts probe symbols by name: the anchor scan each anchor file's
// symbols for each name its qualifier's groups need, the member scan the
// members of each known qualifier's last segment for those names. Counted
// as every symbol of each anchor file and every child of every symbol named
// like a qualifier's last segment, the estimate was 7.44 M on the mixed
// corpus against 1.15 M probes (14.87 M against 2.08 M at two copies): it
// would pass half its budget at eight copies though the work stays far
// below it.
const std::string_view kTier1qScandsEstimateSql =
    "SELECT\n"
    "  (SELECT TOTAL(a.n * n.n) FROM\n"
    "     (SELECT qualifier, lang, COUNT(*) AS n FROM temp.qual_anchor_files GROUP BY qualifier, lang) a\n"
    "     JOIN (SELECT qualifier, lang, COUNT(*) AS n FROM temp.qual_group_names GROUP BY qualifier, lang) n\n"
    "       ON n.qualifier = a.qualifier AND n.lang = a.lang)\n"
    "  + (SELECT TOTAL(n.n) FROM temp.qual_info qi JOIN temp.qual_known qk ON qk.qualifier = qi.qualifier\n"
    "       JOIN (SELECT qualifier, lang, COUNT(*) AS n FROM temp.qual_group_names GROUP BY qualifier, lang) n\n"
    "         ON n.qualifier = qk.qualifier AND n.lang = qk.lang\n"
    "      WHERE qi.q_last <> '')";

namespace {

std::uint64_t budget_of(ResolverStage stage, const StageBudgetLog& log) {
  return read_work_budget_env(stage, log.env != nullptr ? *log.env : process_budget_env());
}

// The stage keys as recorded: the owed list, and per stage the estimate of
// its last skip and the estimate of the last pass that decided every
// reference.
struct RecordedBudgets {
  // In table order and without duplicates, whatever the order of the stored list.
  std::vector<ResolverStage> owed;
  std::array<std::optional<std::uint64_t>, kResolverStageCount> skipped_at;
  std::array<std::optional<std::uint64_t>, kResolverStageCount> cold;
  // What an owed stage's skip was measured at: a cold pass's estimate, else
  // that of the skip (an index whose skips came from scoped passes only).
  std::optional<std::uint64_t> owed_estimate(ResolverStage stage) const {
    const auto i = static_cast<std::size_t>(stage);
    return cold[i] ? cold[i] : skipped_at[i];
  }
};

// A missing table gives an empty record: no debts and no estimates. A stored number that does not
// parse counts as absent.
db::IndexResult<RecordedBudgets> recorded_budgets(db::Connection& conn) {
  RecordedBudgets out;
  VOSSIK_TRY_ASSIGN(bool table, db::table_exists(conn, "resolver_health"));
  if (!table) return out;
  std::optional<std::string> owed;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT key, value FROM resolver_health WHERE key GLOB 'stage_budget.*'", [&](const db::Statement& row) {
        const std::string key = row.column_text(0);
        if (key == kOwedStagesKey) {
          owed = row.column_text(1);
          return;
        }
        for (std::size_t i = 0; i < kResolverStageCount; ++i) {
          const std::string prefix = "stage_budget." + std::string(stage_id(static_cast<ResolverStage>(i)));
          if (key == prefix + ".estimate") out.skipped_at[i] = platform::parse_u64_strict(row.column_text(1));
          if (key == prefix + std::string(kColdEstimateSuffix)) out.cold[i] = platform::parse_u64_strict(row.column_text(1));
        }
      }));
  // The estimates read so far are still returned, since `stage_skips_moved` needs the cold ones of
  // stages that are not owed.
  if (!owed) return out;
  for (std::size_t i = 0; i < kResolverStageCount; ++i) {
    const auto stage = static_cast<ResolverStage>(i);
    const std::string_view id = stage_id(stage);
    // Compares whole entries, so an id never matches as part of a longer one. In "tier3,bridge"
    // the first entry spans 0 to 5 and the next starts at 6. Entries that match no id are ignored.
    for (std::size_t start = 0; start <= owed->size();) {
      std::size_t comma = owed->find(',', start);
      if (comma == std::string::npos) comma = owed->size();
      if (std::string_view(*owed).substr(start, comma - start) == id) {
        out.owed.push_back(stage);
        break;
      }
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace

db::IndexResult<std::vector<OwedStage>> owed_stages(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const RecordedBudgets recorded, recorded_budgets(conn));
  std::vector<OwedStage> out;
  for (const ResolverStage stage : recorded.owed) out.push_back(OwedStage{stage, recorded.owed_estimate(stage)});
  return out;
}

// Uses recorded estimates only and runs no estimate query, so it is cheap enough to ask before a
// pass.
db::IndexResult<bool> stage_skips_moved(db::Connection& conn, const BudgetEnv& env) {
  VOSSIK_TRY_ASSIGN(const RecordedBudgets recorded, recorded_budgets(conn));
  for (std::size_t i = 0; i < kResolverStageCount; ++i) {
    const auto stage = static_cast<ResolverStage>(i);
    const std::uint64_t budget = read_work_budget_env(stage, env);
    const bool owed = std::find(recorded.owed.begin(), recorded.owed.end(), stage) != recorded.owed.end();
    if (owed) {
      const std::optional<std::uint64_t> estimate = recorded.owed_estimate(stage);
      // Mirrors the gate's strict comparison: a stage owed at 900 moves once its budget reaches
      // 900. Without an estimate nothing shows that the skip still holds, so it counts as moved.
      if (!estimate || *estimate <= budget) return true;
    } else if (recorded.cold[i] && *recorded.cold[i] > budget) {
      return true;
    }
  }
  return false;
}

db::IndexStatus record_stage_budget(const StageBudgetLog& log, db::Connection& conn) {
  // Copied because the log is const and a full pass adds the stages it did not reach.
  std::vector<StageBudgetOutcome> outcomes = log.outcomes;
  if (log.full) {
    for (std::size_t i = 0; i < kResolverStageCount; ++i) {
      const auto stage = static_cast<ResolverStage>(i);
      bool seen = false;
      for (const auto& o : outcomes) seen = seen || o.stage == stage;
      if (seen) continue;
      // A stage whose gate this pass did not reach: owed still where the
      // pass did not decide every reference, else with nothing to skip.
      if (const OwedStage* owed = log.owes(stage))
        outcomes.push_back(StageBudgetOutcome{owed->estimate.value_or(kMax), budget_of(stage, log), stage, true});
      else
        outcomes.push_back(StageBudgetOutcome{0, budget_of(stage, log), stage, false});
    }
  }
  // What stays owed: after a full pass the stages it skipped; after a scoped
  // pass the debts before it and the stages it skipped besides.
  std::vector<ResolverStage> owed;
  // A full pass needs no carrying over: a debt it still honours is already among its degraded
  // outcomes, through the gate or the loop above.
  if (!log.full)
    for (const OwedStage& o : log.owed) owed.push_back(o.stage);
  for (const auto& o : outcomes)
    if (o.degraded && std::find(owed.begin(), owed.end(), o.stage) == owed.end()) owed.push_back(o.stage);
  // Enumerator order is table order, so the stored list does not depend on the order in which the
  // gates ran.
  std::sort(owed.begin(), owed.end());
  std::string measured;
  for (const auto& o : outcomes) {
    // A scoped pass leaves the rows of stages it ran untouched, so they keep what an earlier pass
    // wrote.
    if (!log.full && !o.degraded) continue;
    const std::string prefix = "stage_budget." + std::string(stage_id(o.stage));
    VOSSIK_TRY(upsert_resolver_health(conn, prefix + ".degraded", o.degraded ? "1" : "0"));
    VOSSIK_TRY(upsert_resolver_health(conn, prefix + ".budget", std::to_string(o.budget)));
    // Written for a skip only, so the row keeps the estimate of the last skip after later passes
    // run the stage.
    if (o.degraded) VOSSIK_TRY(upsert_resolver_health(conn, prefix + ".estimate", std::to_string(o.work_estimate)));
    if (o.stage == ResolverStage::Tier3) {
      VOSSIK_TRY(upsert_resolver_health(conn, "tier3_degraded", o.degraded ? "1" : "0"));
      VOSSIK_TRY(upsert_resolver_health(conn, "tier3_work_budget", std::to_string(o.budget)));
    }
    if (log.decides_all)
      VOSSIK_TRY(upsert_resolver_health(conn, prefix + std::string(kColdEstimateSuffix), std::to_string(o.work_estimate)));
    if (!log.full) continue;
    if (!measured.empty()) measured.push_back(',');
    measured.append(stage_id(o.stage));
  }
  if (log.full) VOSSIK_TRY(upsert_resolver_health(conn, "stage_budget.measured", measured));
  std::string list;
  for (const ResolverStage stage : owed) list += (list.empty() ? "" : ",") + std::string(stage_id(stage));
  if (!list.empty()) return upsert_resolver_health(conn, kOwedStagesKey, list);
  // With nothing owed the key is removed, since its absence is what reads as no debt. A scoped
  // pass without skips has written no row by now, so the table may not exist and the DELETE would
  // fail.
  VOSSIK_TRY_ASSIGN(bool table, db::table_exists(conn, "resolver_health"));
  if (table) VOSSIK_TRY(conn.execute("DELETE FROM resolver_health WHERE key = ?1", kOwedStagesKey));
  return {};
}

}  // namespace vossik::indexer::resolve
