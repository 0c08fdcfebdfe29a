// The reference resolver's contract: what the indexing pipeline, the
// migrations and the daemon ask of it, and the control object through which
// the threads of one project coordinate it.
//
// The resolve driver (`run_resolve`) decides from the pending work lists
// (`resolve_scope_files`, `stale_outline_names`, `stale_path_evidence`)
// whether and over which scope to resolve, and runs one pass in one write
// transaction; `reset_and_resolve_all` decides every reference again after a
// grant moved; `resolve_ref_targets` is one pass inside a caller's
// transaction (the migrations); the recount and the edge rebuild keep the
// derived facts; the stage work budgets and the admission of plug-in
// contributions shape every pass.
//
// The resolve control: a lease for at most one live watcher, cancel and
// shutdown flags, the interrupt handle of the leasing watcher's connection,
// the resolver's progress and the writer's blocked state. Runs without a
// control of their own share `default_resolve_control()`, which is inert:
// leasing it gives nothing, stopping it does nothing and no progress is
// recorded in it.
//
// The resolver hooks: the operations that the reheal and re-resolve
// migrations call. Every program installs the real ones with
// `install_resolver_hooks()` at start-up; until then each operation succeeds
// only where there is nothing to resolve (no row in `refs`) and fails loudly
// otherwise, so no migration ever skips work silently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/generations.hpp"

namespace vossik::indexer::pipeline {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The fixed text of `WriterBlocked::holder_unmeasured`.
inline constexpr std::string_view kWriterHolderUnmeasured =
    "SQLite reports that the write lock is held, not by whom; on Linux the holder shows in "
    "/proc/locks against the index's -shm file, and `vossik doctor` names a live daemon for this root";

// What a status reader sees while the writer is held off by another
// process's write lock.
struct WriterBlocked {
  std::uint64_t since_unix_ms = 0;   // wall clock of the first refusal
  std::uint64_t blocked_for_ms = 0;  // monotonic time since the first refusal
  std::uint32_t attempts = 0;        // latest refusal count
  std::string error;                 // display text of the latest refusal
  std::string holder_unmeasured{kWriterHolderUnmeasured};
};

// One stage budget decision of a resolve pass.
struct ResolveStageBudget {
  std::string stage;
  std::string scope;  // "full" or "scoped" (may be empty)
  std::uint64_t estimate = 0;
  std::uint64_t budget = 0;
  std::string env_var;
  bool degraded = false;
};

// The resolver's progress record (copied out for status readers).
struct ResolveProgress {
  std::optional<std::uint64_t> last_pass_ms;
  std::vector<ResolveStageBudget> stage_budgets;
  std::optional<SteadyTime> pass_started;
  std::optional<SteadyTime> last_heartbeat;
  std::optional<SteadyTime> last_step_at;
  std::optional<std::string> scope;
  std::uint64_t heartbeat_ticks = 0;
  std::optional<std::string> last_completed_step;
  std::optional<std::string> last_outcome;
  bool active = false;
};

enum class LeaseRefusal { ShuttingDown, AlreadyLeased };
// "a shutdown has been requested on this resolve control; no new watcher may
// start" / "this resolve control is already leased to a live watcher".
std::string_view lease_refusal_text(LeaseRefusal refusal);

class ResolveControl;

// A watcher's hold on a control; dropping it frees the lease.
class ResolveLease {
 public:
  ResolveLease(ResolveLease&& other) noexcept : control_(std::move(other.control_)) {}
  ResolveLease& operator=(ResolveLease&& other) noexcept;
  ResolveLease(const ResolveLease&) = delete;
  ResolveLease& operator=(const ResolveLease&) = delete;
  ~ResolveLease();

  const std::shared_ptr<ResolveControl>& control() const { return control_; }

 private:
  friend std::variant<std::optional<ResolveLease>, LeaseRefusal> lease_resolve_control(
      const std::shared_ptr<ResolveControl>&, db::InterruptHandle);
  explicit ResolveLease(std::shared_ptr<ResolveControl> c) : control_(std::move(c)) {}
  std::shared_ptr<ResolveControl> control_;
};

class ResolveControl {
 public:
  // A live control (not inert), in its initial state.
  static std::shared_ptr<ResolveControl> create();

  bool inert() const { return inert_; }

  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> leased{false};
  std::atomic<std::uint64_t> pass_seq{0};
  // Set by a per-batch writer while it holds committed changes that no pass
  // has resolved yet (its last pass gave way to newer changes, failed, or is
  // still to run): the references in and into the files those changes wrote
  // carry the decisions they had before until a pass commits.
  std::atomic<bool> resolution_pending{false};

  // Either stop flag.
  bool stop_requested() const { return shutdown_requested.load() || cancel_requested.load(); }

  // --- writer blocked slot (written by the writer thread only) ---
  void record_writer_blocked(std::uint32_t attempts, std::string error);
  void record_writer_blocked(std::uint32_t attempts, std::string error, SteadyTime steady_now,
                             WallTime wall_now);
  void clear_writer_blocked();
  std::optional<WriterBlocked> writer_blocked_snapshot() const;
  std::optional<WriterBlocked> writer_blocked_snapshot(SteadyTime steady_now) const;

  // --- progress (the resolver; no-ops on an inert control) ---
  // Pass start: pass_seq += 1 and a fresh progress record with `scope`.
  void begin_resolve_pass(std::string_view scope);
  void record_completed_step(std::string_view step);
  void finish_resolve_pass(std::string_view outcome);
  void push_stage_budget(ResolveStageBudget budget);
  // The heartbeat: stamps and counts it; true when a stop was requested.
  bool resolve_progress_tick();
  ResolveProgress progress_snapshot() const;

  // --- interrupt (the leasing watcher's connection) ---
  void interrupt_resolve();
  // Sets cancel_requested and interrupts the running statement (not on an inert control).
  void request_cancel();

 private:
  friend std::shared_ptr<ResolveControl> default_resolve_control();
  friend std::variant<std::optional<ResolveLease>, LeaseRefusal> lease_resolve_control(
      const std::shared_ptr<ResolveControl>&, db::InterruptHandle);
  explicit ResolveControl(bool inert) : inert_(inert) {}

  struct BlockedState {
    SteadyTime started;
    WallTime since;
    std::uint32_t attempts = 0;
    std::string error;
  };

  const bool inert_;
  mutable std::mutex blocked_mu_;
  std::optional<BlockedState> blocked_;
  mutable std::mutex progress_mu_;
  ResolveProgress progress_;
  mutable std::mutex interrupt_mu_;
  std::optional<db::InterruptHandle> interrupt_;
};

// The process's inert control, created on first use.
std::shared_ptr<ResolveControl> default_resolve_control();

// Takes the lease of a live control, registering `handle` as the connection
// to interrupt on stop. An inert control gives no lease and no refusal.
std::variant<std::optional<ResolveLease>, LeaseRefusal> lease_resolve_control(
    const std::shared_ptr<ResolveControl>& control, db::InterruptHandle handle);

enum class ResolveScope { Skipped, Scoped, Full };
// "Skipped", "Scoped", "Full".
std::string_view resolve_scope_debug_name(ResolveScope scope);

struct ResolveOutcome {
  std::uint64_t resolved = 0;
  std::uint64_t invalidated = 0;
  ResolveScope scope = ResolveScope::Skipped;
};

struct ResetResolveOutcome {
  std::uint64_t forgotten = 0;
  std::uint64_t resolved = 0;
};

// `resolve::run_resolve` with the process's budgets.
db::IndexResult<ResolveOutcome> run_resolve(db::Connection& conn, ResolveControl& control);

// `resolve::reset_and_resolve_all` with the process's budgets.
db::IndexResult<ResetResolveOutcome> reset_and_resolve_all(db::Connection& conn,
                                                           ResolveControl& control);

// The references of the index and those bound to a symbol: "SELECT
// COUNT(*), SUM(target_id IS NOT NULL) FROM refs", read from `refs_rollup`.
struct RefTotals {
  std::int64_t refs = 0;
  std::int64_t resolved = 0;
};
db::IndexResult<RefTotals> count_refs(db::Connection& conn);

}  // namespace vossik::indexer::pipeline

namespace vossik::indexer::db {

struct ResolverHooks {
  // Binds every reference of the index (full scope, never cancelled) inside
  // the caller's transaction; must cope with any schema from version 16 on.
  IndexStatus (*resolve_all_refs)(Connection& tx) = nullptr;
  // `symbols.ref_count` from the resolved references of the active generation.
  IndexStatus (*recount_symbol_refs)(Connection& tx) = nullptr;
  // `symbol_edges` from the resolved references of the active generation.
  IndexStatus (*rebuild_symbol_edges)(Connection& tx) = nullptr;
};

// Installs the resolver's operations (any member left null keeps its default).
void set_resolver_hooks(const ResolverHooks& hooks);
// The operations in force.
ResolverHooks resolver_hooks();

}  // namespace vossik::indexer::db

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

struct AdmissionContext;

struct ResolveOptions {
  const BudgetEnv* env = nullptr;  // null: the process environment
  // The admission the caller loaded inside the pass's own transaction (the
  // driver loads it to decide the refill's narrowing); null: the pass loads
  // it. Loading it again found nothing changed and cost a one-file edit's
  // pass 0.1 s on the mixed corpus.
  const AdmissionContext* admission = nullptr;
  // SQLite virtual-machine steps between two heartbeats of a pass; tests use
  // a short window to reach a heartbeat on a small index.
  int progress_period_steps = 50000000;
  // Asked at every heartbeat and between stages: true stops the pass with
  // SQLite's interrupt error (the caller's rollback keeps nothing of it, the
  // pending work stays), so that the connection's owner can write a newer
  // change first. A watcher's writer passes "a file update is waiting".
  std::function<bool()> yield_requested;
  // The pass decides nothing: over an empty scope it builds only what passes
  // keep on the connection for the next one (`warm_resolve_tables`), opens
  // no pass on the control and records no stage budget.
  bool warm_only = false;
  // The caller frees what a committed scoped pass kept on the connection
  // (`free_pass_leftovers`) once it has said that resolution is over, instead
  // of `run_resolve` freeing it before it returns: a watcher's writer does so
  // after it has marked nothing pending, so that a reader waiting for the end
  // of resolution does not wait for the free as well (13 to 67 ms of each
  // deletion's pass on the mixed corpus). Left unfreed, it goes when the next
  // pass keeps its own or the connection closes.
  bool caller_frees_leftovers = false;
  // A full pass over an index whose every reference is unbound (a first
  // index, or after all were taken back): its stage budgets measure what a
  // cold index measures, so its skips are the index's own and it settles
  // every stage the index was owed. Any other pass skips the owed stages.
  bool decides_every_reference = false;
  // A scoped pass whose scope holds this many references or more holds the
  // rollup doors of `refs` for its unbinding and its pass, as a full pass
  // does (resolve/counts/held_doors_internal.hpp); tests lower it to hold
  // them on a small index. Holding and releasing them costs the pass 1.5 ms
  // with its commit, and each connection reading the index after it 1.0 ms
  // to read the schema again; each door costs 3.5 us a firing (100,000
  // bound references unbound at random, mixed corpus: 3.3 s with the
  // doors, 3.0 s without), and a reference of the scope fires two or more
  // as it is unbound and bound again. From 10,000 references the saving
  // (70 ms or more) is many times that cost, with a pool of readers too.
  std::uint64_t held_doors_from_scope = 10000;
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
// " CROSS JOIN pool_admit <alias> ON ..." for one capability when gating, else "".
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
// Frees what the last scoped pass kept on the connection for its caller
// (`ResolveOptions::caller_frees_leftovers`); nothing when it kept nothing.
void free_pass_leftovers(db::Connection& conn);
// What the first pass on a connection builds (the tables and lists that
// passes keep there for the next one), built ahead while the connection's
// owner is idle, with nothing pending: true when built, false when work is
// pending (its pass builds them). Nothing stored changes: the transaction
// writes only TEMP tables and commits no page of the index. It stops with
// SQLite's interrupt error once `options.yield_requested` holds or the
// control asks to stop; what it built then goes with its rollback.
db::IndexResult<bool> warm_resolve_tables(db::Connection& conn, ResolveControl& control, const ResolveOptions& options);
// The same warm-up where the connection keeps none of those tables yet,
// before a batch is written on it: true when built, false when they were
// kept already or work is pending (a batch written first would leave the
// first pass without them; see the definition).
db::IndexResult<bool> warm_resolve_tables_before_write(db::Connection& conn, ResolveControl& control,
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
