// The reference resolver's contract with the rest of the program: the resolve
// driver and the full reset (the index run, the writer's per-batch resolve,
// plug-in activation), one resolution pass inside a caller's transaction
// (the migrations), the derived counts and edges, the stage work budgets and
// the admission of plug-in contributions into candidate pools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/admission_sql.hpp"
#include "vossik/indexer/pipeline/resolve_control.hpp"
#include "vossik/indexer/pipeline/resolve_seam.hpp"

namespace vossik::indexer::resolve {

using pipeline::ResolveControl;
using pipeline::ResolveOutcome;
using pipeline::ResolveScope;
using pipeline::ResetResolveOutcome;

// --- stage work budgets --------------------------------------------------------

// The budgeted stages, in their fixed order.
enum class ResolverStage : std::uint8_t {
  Tier3 = 0,
  Tier1rOrigin = 1,
  Tier1rIdent = 2,
  CsharpPartial = 3,
  Tier1qScands = 4,
  Bridge = 5,
};
inline constexpr std::size_t kResolverStageCount = 6;
inline constexpr std::uint64_t DEFAULT_WORK_BUDGET = 50000000;

// "tier3", "tier1r_origin", "tier1r_ident", "csharp_partial", "tier1q_scands", "bridge".
std::string_view stage_id(ResolverStage stage);
// "VOSSIK_" + upper-case id + "_WORK_BUDGET".
std::string_view stage_env_name(ResolverStage stage);

// Where budgets are read from. The process environment by default; tests
// hand in their own values instead of changing the environment while other
// threads run.
class BudgetEnv {
 public:
  virtual ~BudgetEnv() = default;
  // The variable's value when set and valid UTF-8.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};
const BudgetEnv& process_budget_env();

// The budget of one stage, read afresh: an unsigned decimal with an optional
// leading '+'; anything else (unset, blanks, sign, overflow) gives the default.
std::uint64_t read_work_budget_env(ResolverStage stage, const BudgetEnv& env = process_budget_env());

struct ResolveOptions {
  const BudgetEnv* env = nullptr;  // null: the process environment
  // SQLite virtual-machine steps between two heartbeats of a pass; tests use
  // a short window to reach a heartbeat on a small index.
  int progress_period_steps = 50000000;
};

// --- admission -------------------------------------------------------------------

struct AdmissionContext {
  generations::AdmissionMode mode = generations::AdmissionMode::Active;
  std::int64_t generation = 0;
  bool has_active = false;
  std::int64_t active_generation = 0;
  bool gating = false;  // temp.pool_admit was built
  bool imports_generation_scoped = false;
  bool grants_generation_scoped = false;
};

// Probes the schema and, when capability gating applies, rebuilds
// temp.pool_admit with the granted (contribution, capability) pairs.
db::IndexResult<AdmissionContext> load_admission_context(db::Connection& conn, generations::AdmissionMode mode,
                                                         std::int64_t generation);
// "AND (<generation predicate>)" when imports carry a generation, else "".
std::string generation_filter_clause(const AdmissionContext& ctx, std::string_view generation_column,
                                     std::string_view file_column);
// "JOIN pool_admit <alias> ON ..." for one capability when gating, else "".
std::string pool_admit_join(const AdmissionContext& ctx, std::string_view alias, std::string_view contribution_column,
                            std::string_view capability);
// "," + column when gating, else "".
std::string contribution_column_suffix(const AdmissionContext& ctx, std::string_view column);

// --- passes ----------------------------------------------------------------------

struct PendingWork {
  std::uint64_t outline_names = 0;
  std::uint64_t scope_files = 0;
  std::uint64_t path_keys = 0;
};
db::IndexResult<PendingWork> count_pending_resolve_work(db::Connection& conn);

// The resolve driver: decides from the pending work whether and over which
// scope to resolve, and runs the pass in one BEGIN IMMEDIATE transaction.
db::IndexResult<ResolveOutcome> run_resolve(db::Connection& conn, ResolveControl& control,
                                            const ResolveOptions& options);
// Forgets every target and decides every reference again, in one transaction;
// the pending work stays for the next `run_resolve`.
db::IndexResult<ResetResolveOutcome> reset_and_resolve_all(db::Connection& conn, ResolveControl& control,
                                                           const ResolveOptions& options);

// One resolution pass inside the caller's open write transaction; returns the
// number of references it bound. Works on every schema from version 16 on.
db::IndexResult<std::uint64_t> resolve_ref_targets(db::Connection& conn, ResolveScope scope, ResolveControl& control,
                                                   const ResolveOptions& options = {});

// `symbols.ref_count` and `symbol_edges` from the resolved references of the
// active generation; whole-index results.
db::IndexStatus recount_symbol_refs(db::Connection& conn);
db::IndexStatus rebuild_symbol_edges(db::Connection& conn);
// Writes one `resolver_health` key; nothing when the table is missing.
db::IndexStatus upsert_resolver_health(db::Connection& conn, std::string_view key, std::string_view value);

// The display name of a `refs.resolved_by` rule code ("tier1a_unique_own_file", ...).
std::optional<std::string_view> resolved_by_name(std::int64_t code);

// Hands the migrations the real resolver (full scope, inert control), recount
// and edge rebuild. Every program calls it before it opens an index.
void install_resolver_hooks();

}  // namespace vossik::indexer::resolve
