// The resolve driver: after content was written, decides whether references
// must be resolved and over which scope, and runs one pass in one write
// transaction; and the full reset that decides every reference again.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/control/budget_internal.hpp"
#include "resolve/counts/held_doors_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/control/progress_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "db/content_revision_internal.hpp"
#include "db/deferred_indexes_internal.hpp"
#include "db/index_sorter_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "db/writer_notes_internal.hpp"
#include "db/unmapped_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// Ends an open pass on the control once the transaction is gone: an
// interrupt of the connection counts as a stop request like the flags.
void record_failure(ResolveControl& control, const db::IndexError& error) {
  control.finish_resolve_pass(control.stop_requested() || error.is_interrupted() ? "cancelled" : "failed");
}

// A stop or a give-way interrupts the running statement; when that is a write,
// SQLite rolls the whole transaction back itself, and a statement of the pass
// still open then ends with SQLITE_ABORT_ROLLBACK instead of the interrupt.
// Once a stop or a give-way was asked for, that is the stop: reported as a
// failure it held the writer back (its retry waits) and named a pass "failed".
db::IndexError as_asked_stop(db::IndexError error, ResolveControl& control, const ResolveOptions& options) {
  const bool rolled_back =
      error.kind() == db::IndexErrorKind::Sqlite && error.extended_code() == SQLITE_ABORT_ROLLBACK;
  if (rolled_back && (control.stop_requested() || (options.yield_requested && options.yield_requested())))
    return interrupted_error();
  return error;
}

// SQLite may already have ended the transaction (an interrupt can roll it
// back by itself): roll back only what is still open, ignoring a failure.
void roll_back(db::Connection& conn) {
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
  (void)end_counting_changes(conn);
}

// The recount and the edge rebuild after a pass, timed for the DEBUG log.
// `noted_changes`: the writer's notes hold every count change and every
// deleted symbol since counts and edges were exact.
db::IndexStatus refresh_derived_facts(db::Connection& conn, ResolveScope scope, bool noted_changes = false) {
  const auto started = std::chrono::steady_clock::now();
  VOSSIK_TRY(noted_changes ? recount_changed_symbols(conn) : recount_symbol_refs(conn));
  const auto counted = std::chrono::steady_clock::now();
  VOSSIK_TRY(scope == ResolveScope::Scoped ? rebuild_symbol_edges_of_scope(conn, noted_changes)
                                           : rebuild_symbol_edges(conn));
  const auto ms = [](auto d) { return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  VOSSIK_DEBUG(kTarget, "reference counts and symbol edges rebuilt", log::field("recount_ms", ms(counted - started)),
               log::field("recount_changed_only", noted_changes),
               log::field("edges_ms", ms(std::chrono::steady_clock::now() - counted)));
  return {};
}

// A marker word's directory that came or went, or a marker that came or
// went beside files that stay (one that went with its whole directory moves
// nothing that is left): the package layout every pass reads from all paths
// may have moved.
db::IndexResult<bool> layout_may_move(db::Connection& conn) {
  return conn.exists(
      "SELECT 1 FROM stale_path_evidence WHERE substr(key, 1, length(?1)) = ?1\n"
      "UNION ALL\n"
      "SELECT 1 FROM stale_path_evidence e WHERE substr(e.key, 1, length(?2)) = ?2\n"
      "   AND EXISTS (SELECT 1 FROM files f\n"
      "                WHERE substr(f.path, 1, length(e.key) - length(?2)) = substr(e.key, length(?2) + 1)\n"
      "                  AND instr(substr(f.path, length(e.key) - length(?2) + 1), '/') = 0)\n"
      "LIMIT 1",
      kLayoutDirKey, kLayoutMarkerKey);
}

// A marker of a package right below `src/` that came or went beside files
// that stay: the Python module keys of every file below it move (the package
// is imported by its own name only while the marker stands).
db::IndexResult<bool> source_package_may_move(db::Connection& conn) {
  bool moved = false;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT substr(key, length(?1) + 1) FROM stale_path_evidence WHERE substr(key, 1, length(?1)) = ?1",
      [&](const db::Statement& row) {
        moved = moved || !src_layout_packages({row.column_text(0) + "__init__.py"}).empty();
      },
      kLayoutMarkerKey));
  return moved;
}

// Names and files beyond which a batch's pass runs over the whole index: a
// full pass then costs less than collecting a scope that large.
constexpr std::uint64_t kScopedNameLimit = static_cast<std::uint64_t>(db::kNotedNameLimit);
constexpr std::uint64_t kScopedFileLimit = 2048;

// A pass decides only the references the pending work can change (Scoped)
// unless the package layout every pass reads from all paths may have moved
// (the writer's layout key), a granted language bridge maps names across
// spellings, or the work is large. A file that came or went is scoped too:
// its names are stale names, and the references whose qualifier or whose
// file's imports name its path are in the scope. `retake_all`: a full pass
// that takes every bound reference back too (one too large to scope, or
// one whose bound references cannot be told apart). `notes`: the writer's
// notes as the pass finds them.
db::IndexResult<ResolveScope> choose_scope(db::Connection& conn, const PendingWork& w,
                                           const db::WriterNotesState& notes, bool owed, bool& retake_all) {
  retake_all = false;
  // The budgets now afford a stage the index is owed, or no longer afford
  // one a cold index measured within them: every reference is decided
  // again, as a cold index under these budgets decides them (later tiers
  // bind some of what a skipped stage decides, and a stage's earlier
  // bindings stay where it is skipped now).
  if (owed) {
    retake_all = true;
    return ResolveScope::Full;
  }
  // Every file came with its names (a first index): every reference is to
  // be decided.
  if (w.outline_names > 0 || w.path_keys > 0) {
    VOSSIK_TRY_ASSIGN(std::int64_t outlined, conn.query_int64("SELECT COUNT(*) FROM files WHERE outline_hash IS NOT NULL"));
    if (w.scope_files >= static_cast<std::uint64_t>(outlined)) {
      retake_all = true;
      return ResolveScope::Full;
    }
  }
  if (w.outline_names > kScopedNameLimit || w.scope_files > kScopedFileLimit) {
    retake_all = true;
    return ResolveScope::Full;
  }
  if (w.path_keys > 0) {
    // A source package's marker moves the module keys below it, and with
    // them every walk and import decided through them, wherever they are: a
    // `src/<package>/__init__.py` that went left the imports of that
    // package bound (40) and the uses bound by what they reached (13) in a
    // full pass that kept the bound references. Any other layout change
    // leaves the keys, and a full pass that keeps them costs half as much
    // (a marker added beside django's `bin/` scripts in the Python corpus:
    // 5.7 s against 11.5 s).
    VOSSIK_TRY_ASSIGN(bool layout, layout_may_move(conn));
    if (layout) {
      VOSSIK_TRY_ASSIGN(retake_all, source_package_may_move(conn));
      return ResolveScope::Full;
    }
    // A file came or went, and the notes of this connection may not say
    // which (they began with work pending, written by another connection or
    // before a restart, as after a pass that was stopped or killed): the copy
    // rule's decisions in that file's twins elsewhere in the tree depend on
    // it, and so do the decisions of every walk that passed through it,
    // whatever their names (a use of an alias bound through a package whose
    // re-export went); without the paths neither can be found, so every
    // reference is taken back. Kept, they left `G()` after `from pkg import F
    // as G` bound to what the package no longer passes on.
    if (!notes.counts_complete) {
      retake_all = true;
      return ResolveScope::Full;
    }
  }
  // A Python module written since the last pass may answer a walk through
  // it otherwise for any name (its `__all__`, what it passes on), which only
  // the writer's notes of every batch since then say: without them, the
  // files whose walks run through it are not known, and a reference bound
  // by such a walk may be bound anywhere, so every one is taken back.
  if (w.scope_files > 0 && !notes.counts_complete) {
    VOSSIK_TRY_ASSIGN(const bool python, conn.exists(
        "SELECT 1 FROM resolve_scope_files s CROSS JOIN files f ON f.id = s.file_id WHERE f.lang = 'python' LIMIT 1"));
    if (python) {
      retake_all = true;
      return ResolveScope::Full;
    }
  }
  if (w.outline_names == 0 && w.path_keys == 0) return ResolveScope::Scoped;
  VOSSIK_TRY_ASSIGN(bool bridges, generations::granted_bridge_exists(conn));
  return bridges ? ResolveScope::Full : ResolveScope::Scoped;
}

// The driver's own statements around the pass (the scope, the refill, the
// recount and the edge rebuild) give way to the caller like the pass itself:
// while armed, the heartbeat stops the running statement once the caller's
// yield test holds. The pass installs its own heartbeat in between.
class YieldWatch {
 public:
  YieldWatch(db::Connection& conn, ResolveControl& control, const ResolveOptions& options)
      : conn_(conn), period_(options.progress_period_steps) {
    if (!options.yield_requested) return;
    ticker_ = std::make_unique<ResolveTicker>(control, conn.interrupt_handle());
    ticker_->yield = &options.yield_requested;
  }
  void arm() {
    if (ticker_ && !guard_) guard_.emplace(conn_, *ticker_, period_);
  }
  void disarm() { guard_.reset(); }
  // Between two statements: the caller asked the pass to give way.
  db::IndexStatus check() const {
    if (ticker_ && ticker_->yield_requested()) return db::IndexError::interrupted();
    return {};
  }

 private:
  db::Connection& conn_;
  int period_;
  std::unique_ptr<ResolveTicker> ticker_;
  std::optional<ProgressHandlerGuard> guard_;
};

// The driver's own steps, timed for the DEBUG log one after another.
class StepClock {
 public:
  void done(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    VOSSIK_DEBUG(kTarget, "resolve driver step", log::field("driver_step", step),
                 log::field("ms", static_cast<std::int64_t>(
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count())));
    started_ = now;
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

struct PassResult {
  std::uint64_t resolved = 0;
  std::uint64_t invalidated = 0;
  ResolveScope scope = ResolveScope::Skipped;
  bool committed_without_pass = false;
};

// Indexes of `refs` that no statement of a full pass reads, while every
// reference is decided again: the index of unresolved references (read by
// the daemon's name-fallback counts) would gain an entry for each bound
// reference the reset forgets (2 M on the mixed corpus) and lose most of them
// again as the pass binds, and the target index would move the entry of each
// of those references twice, at random places of an index larger than the
// page cache (the qualified tier's 455 K binds take 18.5 s with it, 6.1 to
// 6.5 s without; building it again takes 4.8 s, mixed corpus). Dropped
// inside the pass's transaction and built again before its commit (and
// before the recount, which reads the target index), so no reader sees one
// missing.
constexpr std::array<std::string_view, 2> kRebuiltAfterFullPass = {"idx_refs_unresolved_name", "idx_refs_target"};

db::IndexResult<std::vector<std::string>> drop_rebuilt_indexes(db::Connection& conn) {
  std::vector<std::string> out;
  for (std::string_view name : kRebuiltAfterFullPass) {
    std::optional<std::string> sql;
    VOSSIK_TRY(conn.for_each_row("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1",
                                 [&](const db::Statement& row) { sql = row.column_text(0); }, name));
    if (!sql) continue;
    VOSSIK_TRY(conn.execute_batch("DROP INDEX " + std::string(name)));
    out.push_back(std::move(*sql));
  }
  return out;
}

// The build sorts its ~4.7 M entries on SQLite's worker threads (none by
// default): 16.5 / 12.2 s alone on one thread on the mixed corpus, 9.6 / 7.7 s
// on four; both together 9.9 to 10.6 s on four threads with the pass's 64 MB
// runs and 6.7 to 7.4 s with 16 MB runs (the system's sqlite3 shell). A full
// pass over that corpus then peaked at 492 MB against 670 MB, in 127.7 s
// against 126.7 to 129.8 s, its recount after as long (0.59 s).
db::IndexStatus build_with_index_sorter(db::Connection& conn, const std::string& create_index) {
  const db::IndexSorter sorter(conn);
  return conn.execute_batch(create_index);
}

// Every bound reference forgotten, its rule with it (the pass's own reset
// would clear those rules in a second write of the same rows; no trigger
// reads the rule). The unary plus reads `refs` in id order: through the
// target index SQLite rewrites the 2 M bound rows of the mixed corpus in
// target order, all over the table, 31.7 s against 20.2 s in id order.
db::IndexResult<std::uint64_t> forget_targets(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool rules, db::column_exists(conn, "refs", "resolved_by"));
  return execute_single(conn, std::string("UPDATE refs SET target_id = NULL") + (rules ? ", resolved_by = NULL" : "") +
                                  " WHERE +target_id IS NOT NULL");
}

// Nothing is owed a pass: no pending work, and the stages a budget skips
// are those the index is owed.
bool nothing_owed(const PendingWork& w, bool stage_owed) {
  return w.outline_names == 0 && w.scope_files == 0 && w.path_keys == 0 && !stage_owed;
}

const BudgetEnv& budget_env(const ResolveOptions& options) {
  return options.env != nullptr ? *options.env : process_budget_env();
}

db::IndexResult<bool> nothing_owed(db::Connection& conn, const ResolveOptions& options) {
  VOSSIK_TRY_ASSIGN(const PendingWork w, count_pending_resolve_work(conn));
  VOSSIK_TRY_ASSIGN(const bool owed, stage_skips_moved(conn, budget_env(options)));
  return nothing_owed(w, owed);
}

// Whether a pass that did not decide every reference left a stage owed that
// was not before it: it skipped a stage a cold index under the same budgets
// skips too (a cold index's estimate holds the pass's), so the bindings that
// stage made in earlier passes are not what a cold index holds.
bool newly_owed(const std::vector<OwedStage>& before, const std::vector<OwedStage>& after) {
  for (const OwedStage& a : after) {
    bool known = false;
    for (const OwedStage& b : before) known = known || b.stage == a.stage;
    if (!known) return true;
  }
  return false;
}

// Steps 12 to 14: the pending work cleared, the revision bumped, the commit.
db::IndexStatus finish_pass(db::Connection& conn) {
  VOSSIK_TRY(conn.execute_batch(
      "DELETE FROM resolve_scope_files; DELETE FROM stale_outline_names; DELETE FROM stale_path_evidence;"));
  VOSSIK_TRY(db::writer_notes_reset_after_pass(conn));
  VOSSIK_TRY(db::bump_content_revision_outline_kept(conn));
  VOSSIK_TRY(db::writer_notes_seal(conn));
  return conn.execute_batch("COMMIT");
}

// Steps 11 to 14 after the pass: the counts and edges it moved (the yield
// watch armed again, a newer change may still take its turn before the
// commit), then the pending work cleared and the commit.
db::IndexStatus derive_and_finish(db::Connection& conn, ResolveScope scope, bool count_changes, YieldWatch& yield,
                                  StepClock& step) {
  yield.arm();
  VOSSIK_TRY(refresh_derived_facts(conn, scope, count_changes));
  step.done("counts_edges");
  VOSSIK_TRY(yield.check());
  yield.disarm();
  VOSSIK_TRY(finish_pass(conn));
  step.done("clear_and_commit");
  return {};
}

// Every bound reference forgotten and all of them decided again, as the
// full reset does, for a pass whose work is too large to scope: the pass
// decides the 4.7 M unresolved references of the mixed corpus either way, so
// taking 2 M more back costs it little, while choosing the ones to take back
// costs more than the pass. A branch switch there (5,000 files rewritten, a
// directory of 1,037 deleted) spends 80 s collecting a refill of 640 K
// references and 32 s taking them back, before a pass of 195 s.
// `held` outlives the caller's rollback, like the reset's.
db::IndexResult<std::uint64_t> retake_every_reference(db::Connection& conn, ResolveControl& control,
                                                      const ResolveOptions& options,
                                                      std::unique_ptr<HeldRollupDoors>& held, YieldWatch& yield,
                                                      StepClock& step) {
  VOSSIK_TRY_ASSIGN(const std::vector<std::string> dropped, drop_rebuilt_indexes(conn));
  VOSSIK_TRY_ASSIGN(held, HeldRollupDoors::hold(conn));
  VOSSIK_TRY_ASSIGN(const std::uint64_t forgotten, forget_targets(conn));
  VOSSIK_DEBUG(kTarget, "every reference taken back before a full pass", log::field("forgotten", forgotten));
  step.done("unbind");
  VOSSIK_TRY(yield.check());
  yield.disarm();
  ResolveOptions every = options;
  every.decides_every_reference = true;
  VOSSIK_TRY_ASSIGN(const std::uint64_t resolved, resolve_ref_targets(conn, ResolveScope::Full, control, every));
  step.done("pass");
  VOSSIK_TRY(held->release());
  for (const std::string& create_index : dropped) VOSSIK_TRY(build_with_index_sorter(conn, create_index));
  step.done("indexes");
  return resolved;
}

// Whether the scope holds `n` references or more, without counting past them.
db::IndexResult<bool> scope_holds_at_least(db::Connection& conn, std::uint64_t n) {
  if (n == 0) return true;
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return conn.exists("SELECT 1 FROM temp.scope_refs LIMIT 1 OFFSET ?1", static_cast<std::int64_t>(std::min(n - 1, kMost)));
}

// Steps 4 to 14 inside BEGIN IMMEDIATE; the caller rolls back on error.
db::IndexResult<PassResult> decide_and_resolve(db::Connection& conn, ResolveControl& control,
                                               const ResolveOptions& options,
                                               std::unique_ptr<HeldRollupDoors>& held) {
  PassResult out;
  StepClock step;
  YieldWatch yield(conn, control, options);
  VOSSIK_TRY_ASSIGN(PendingWork w, count_pending_resolve_work(conn));
  VOSSIK_TRY_ASSIGN(const bool owed, stage_skips_moved(conn, budget_env(options)));
  if (nothing_owed(w, owed)) {
    VOSSIK_DEBUG(kTarget, "resolve skipped — pending work consumed concurrently");
    roll_back(conn);
    out.committed_without_pass = true;
    return out;
  }
  // Whether a qualifier names a path that came or went matters on its own
  // only when the path change is all there is (the pass may then be
  // skipped). With other work pending the pass goes on either way, and the
  // refill's own scan finds the references such a qualifier takes back (none
  // where nothing matches, which is what the test would have said): the test
  // is an automatic index over every qualified reference, 4.2 s of a
  // one-file delete on the mixed corpus.
  const bool path_only = w.path_keys > 0 && w.outline_names == 0 && w.scope_files == 0 && !owed;
  bool hit = w.path_keys > 0;
  if (path_only) {
    VOSSIK_TRY_ASSIGN(hit, exists_path_evidence_hit(conn));
  }
  bool layout = false;
  if (w.path_keys > 0) {
    VOSSIK_TRY_ASSIGN(layout, layout_may_move(conn));
  }
  if (path_only && !hit && !layout) {
    VOSSIK_TRY(conn.execute_batch("DELETE FROM stale_path_evidence;"));
    VOSSIK_TRY(db::bump_content_revision_outline_kept(conn));
    VOSSIK_TRY(conn.execute_batch("COMMIT"));
    VOSSIK_DEBUG(kTarget, "resolve skipped — path change matches no qualifier");
    out.committed_without_pass = true;
    return out;
  }
  yield.arm();
  // Where nothing is bound yet (a first index) nothing needs to be taken
  // back before the pass: on the mixed corpus a refill's name join alone
  // takes 26 s of a first index.
  VOSSIK_TRY_ASSIGN(const bool any_bound, conn.exists("SELECT 1 FROM refs WHERE target_id IS NOT NULL"));
  // A scoped pass whose writer noted every count it changed since the counts
  // were exact recounts only the symbols noted there and during the pass;
  // the same notes say which references of the stale names can change.
  VOSSIK_TRY_ASSIGN(const db::WriterNotesState notes, db::writer_notes_state(conn));
  bool retake_all = false;
  VOSSIK_TRY_ASSIGN(out.scope, choose_scope(conn, w, notes, owed, retake_all));
  const bool count_changes = out.scope == ResolveScope::Scoped && notes.counts_complete;
  std::optional<AdmissionContext> admission;
  VOSSIK_TRY_ASSIGN(const bool notes_narrow, narrowing_allowed(conn, notes.counts_complete, &admission));
  const bool narrowed = notes_narrow && any_bound;
  step.done("choose_scope");
  // `invalidated` stays 0 where every reference is taken back: counting the
  // qualified references a path key names is the scan of every qualified
  // reference against every key that the narrowed refill avoids, and every
  // one of them is taken back anyway.
  auto retake = [&]() -> db::IndexResult<PassResult> {
    ResolveOptions pass_options = options;
    if (admission) pass_options.admission = &*admission;
    out.scope = ResolveScope::Full;
    VOSSIK_TRY_ASSIGN(out.resolved, retake_every_reference(conn, control, pass_options, held, yield, step));
    VOSSIK_TRY(derive_and_finish(conn, out.scope, false, yield, step));
    return out;
  };
  if (out.scope == ResolveScope::Full && retake_all && any_bound) return retake();
  if (count_changes) VOSSIK_TRY(begin_counting_changes(conn));
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.scope_refs; DROP TABLE IF EXISTS temp.refill_refs;"
                                " DROP TABLE IF EXISTS temp.kept_incoming_refs; DROP TABLE IF EXISTS temp.kept_in_place_refs;"
                                " DROP TABLE IF EXISTS temp.in_place_bounded_files; DROP TABLE IF EXISTS temp.in_place_reach_ends;"));
  std::uint64_t refilled = 0;
  if (any_bound) {
    VOSSIK_TRY_ASSIGN(refilled, collect_refill(conn, narrowed, notes.counts_complete, hit));
  } else {
    VOSSIK_TRY(conn.execute_batch(
        std::string(table::kRefillRefs.create) +
        "DROP TABLE IF EXISTS temp.typed_files; " + std::string(table::kTypedFiles.create) +
        "DROP TABLE IF EXISTS temp.hierarchy_files;"
        " " + std::string(table::kHierarchyFiles.create)));
    if (out.scope == ResolveScope::Scoped) VOSSIK_TRY(collect_typed_files(conn, narrowed));
  }
  step.done("refill_collect");
  // A scoped pass reads the targets its references had before they are
  // taken back.
  if (out.scope == ResolveScope::Scoped) VOSSIK_TRY(collect_scope_refs(conn, narrowed));
  step.done("scope_refs_collect");
  VOSSIK_TRY(yield.check());
  // A large scope's unbinding and pass fire the rollup doors for each of
  // its references: held meanwhile, as a full pass holds them (moving
  // sympy's `vector/functions.py` unbinds 477,360 references, and about half
  // of the unbinding's 1.3 s and of the tiers' apply, 1.4 s, went to the
  // doors, mixed corpus). `held` outlives the caller's rollback.
  if (out.scope == ResolveScope::Scoped && any_bound) {
    VOSSIK_TRY_ASSIGN(const bool large, scope_holds_at_least(conn, options.held_doors_from_scope));
    if (large) {
      VOSSIK_TRY_ASSIGN(held, HeldRollupDoors::hold(conn));
    }
    step.done("hold_doors");
  }
  // The writer's provisional decisions (the references of the files written
  // since the last pass, and those bound into their symbols) are taken back
  // here, inside the pass's transaction, so that readers keep them until the
  // pass commits its own; then the references the stale names and path
  // changes take back.
  if (any_bound) {
    // Not the references the scope keeps bound (scope_refs.cpp).
    VOSSIK_TRY_ASSIGN(const bool kept, db::temp_tables_exist(conn, {"kept_incoming_refs"}));
    VOSSIK_TRY_ASSIGN(const bool in_place, db::temp_tables_exist(conn, {"kept_in_place_refs"}));
    const std::string not_in_place = in_place ? "\n   AND id NOT IN (SELECT ref_id FROM temp.kept_in_place_refs)" : "";
    VOSSIK_TRY(conn.execute_batch(
        "UPDATE refs SET target_id = NULL\n"
        " WHERE file_id IN (SELECT file_id FROM resolve_scope_files) AND target_id IS NOT NULL" + not_in_place + ";\n"
        "UPDATE refs SET target_id = NULL\n"
        " WHERE target_id IN (SELECT s.id FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id)" +
        not_in_place + (kept ? "\n   AND id NOT IN (SELECT ref_id FROM temp.kept_incoming_refs);" : ";") +
        "\nDROP TABLE IF EXISTS temp.kept_in_place_refs;"));
    VOSSIK_TRY(unbind_refill(conn));
    VOSSIK_DEBUG(kTarget, "stale-name refill before resolve", log::field("refilled", refilled),
                 log::field("narrowed", narrowed),
                 log::debug("scope", std::string(pipeline::resolve_scope_debug_name(out.scope))));
  }
  out.invalidated = 0;
  // Counted over the refill alone, in that order: driven from `refs` (the
  // planner's choice with the refill empty on a first index) the key test
  // ran for every qualified reference, minutes on the mixed corpus.
  if (hit && refilled > 0) {
    VOSSIK_TRY_ASSIGN(out.invalidated, conn.query_int64(
        "SELECT COUNT(*) FROM temp.refill_refs r CROSS JOIN refs ON refs.id = r.ref_id\n"
        " WHERE r.old_target IS NOT NULL AND refs.qualified = 1 AND refs.qualifier IS NOT NULL\n"
        "   AND EXISTS (SELECT 1 FROM stale_path_evidence e WHERE instr(refs.qualifier, e.key) > 0)"));
  }
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.refill_refs; DROP TABLE IF EXISTS temp.typed_files;"
                                " DROP TABLE IF EXISTS temp.hierarchy_files; DROP TABLE IF EXISTS temp.stale_name_floor; DROP TABLE IF EXISTS temp.stale_near_files;"
                                " DROP TABLE IF EXISTS temp.hierarchy_classes; DROP TABLE IF EXISTS temp.hier_deferred;"));
  step.done("unbind");
  yield.disarm();
  // Nothing since the admission was loaded wrote the contributions, the
  // grants or the generations: the pass takes it as it is.
  ResolveOptions pass_options = options;
  if (admission) pass_options.admission = &*admission;
  // Nothing bound (a first index): a full pass decides every reference.
  pass_options.decides_every_reference = !any_bound;
  // The first pass over a cold run's index builds the target index: a full
  // pass once every reference is bound (as after `drop_rebuilt_indexes`), a
  // scoped one before its statements read it.
  if (out.scope != ResolveScope::Full) VOSSIK_TRY(db::build_marked_index(conn, db::kTargetIndex));
  VOSSIK_TRY_ASSIGN(const std::vector<OwedStage> owed_before, owed_stages(conn));
  VOSSIK_TRY_ASSIGN(out.resolved, resolve_ref_targets(conn, out.scope, control, pass_options));
  step.done("pass");
  // Released before a retake below holds them again (the tally function is
  // the connection's: the older holder would take the newer's with it).
  if (held) {
    VOSSIK_TRY(held->release());
    held.reset();
    step.done("release_doors");
  }
  // A budget skipped a stage the index was not owed: a cold index skips it
  // too, everywhere, so every reference is decided again in this
  // transaction, as a cold index decides them (its own skips are then the
  // index's debts). A scoped pass that skipped tier 3 had left the stage's
  // earlier bindings elsewhere in place.
  if (!(out.scope == ResolveScope::Full && !any_bound)) {
    VOSSIK_TRY_ASSIGN(const std::vector<OwedStage> owed_after, owed_stages(conn));
    if (newly_owed(owed_before, owed_after)) {
      VOSSIK_DEBUG(kTarget, "a budget skipped a stage the index was not owed; every reference is decided again",
                   log::debug("scope", std::string(pipeline::resolve_scope_debug_name(out.scope))));
      if (count_changes) VOSSIK_TRY(end_counting_changes(conn));
      return retake();
    }
  }
  if (out.scope == ResolveScope::Full) {
    VOSSIK_TRY(db::build_marked_index(conn, db::kTargetIndex));
    step.done("indexes");
  }
  VOSSIK_TRY(derive_and_finish(conn, out.scope, count_changes, yield, step));
  return out;
}

}  // namespace

void release_after_pass(db::Connection& conn, std::shared_ptr<void> leftovers) {
  conn.keep_state(kPassLeftovers, std::move(leftovers));
}

void free_pass_leftovers(db::Connection& conn) { conn.keep_state(kPassLeftovers, nullptr); }

db::IndexResult<ResolveOutcome> run_resolve(db::Connection& conn, ResolveControl& control,
                                            const ResolveOptions& options) {
  VOSSIK_TRY_ASSIGN(const bool idle, nothing_owed(conn, options));
  if (idle) {
    VOSSIK_DEBUG(kTarget, "resolve skipped — no pending scope, no stale names, no path change");
    return ResolveOutcome{};
  }
  // The pass reads through the connection's own page cache (64 MB). With
  // 256 MB, as the cold run's write phase has, the first pass over four
  // copies of the mixed corpus is no faster (348 s against 331 s) and
  // peaks at 1.08 GB resident against 0.88 GB.
  const db::UnmappedWhileWriting unmapped(conn);
  VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  std::unique_ptr<HeldRollupDoors> held;
  auto result = decide_and_resolve(conn, control, options, held);
  if (!result.ok()) {
    roll_back(conn);
    held.reset();
    free_pass_leftovers(conn);
    db::IndexError error = as_asked_stop(std::move(result).error(), control, options);
    record_failure(control, error);
    return error;
  }
  ResolveOutcome out;
  if (result->committed_without_pass) return out;
  out.resolved = result->resolved;
  out.invalidated = result->invalidated;
  out.scope = result->scope;
  control.finish_resolve_pass("committed");
  if (!options.caller_frees_leftovers) free_pass_leftovers(conn);
  return out;
}

// The first pass on a connection builds what later passes keep there and
// bring up to date (the Python import graph's base, the file keys and the
// import key relation's inputs, the module-level symbols, the files of every
// qualifier, the writer's notes) and reads the index into the connection's
// page cache: the first rename after a daemon's start takes 3.9 to 6.4 s
// against 1.3 to 1.5 s for the next ones (mixed corpus, Release). A pass
// over an empty scope builds them the same way, deciding nothing: every
// write of its stages is bounded by the scope (the influence stage, which
// is not, is left out), so only TEMP tables change. With
// nothing pending the stored counts are exact, so the notes start complete
// and sealed with the current revision, as a committed pass leaves them;
// otherwise the batch that follows would start them anew and drop the
// module-level symbols with them.
db::IndexResult<bool> warm_resolve_tables(db::Connection& conn, ResolveControl& control,
                                          const ResolveOptions& options) {
  VOSSIK_TRY_ASSIGN(const bool nothing_pending, nothing_owed(conn, options));
  if (!nothing_pending) return false;
  VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  ResolveOptions warm = options;
  warm.warm_only = true;
  warm.admission = nullptr;
  // The stop requests of the owner's control, seen by the inert one the
  // warm-up runs under (nothing of it shows as a pass).
  warm.yield_requested = [&control, &options] {
    return control.stop_requested() || (options.yield_requested && options.yield_requested());
  };
  auto body = [&]() -> db::IndexResult<bool> {
    VOSSIK_TRY_ASSIGN(const bool still_idle, nothing_owed(conn, options));
    if (!still_idle) {
      roll_back(conn);
      return false;
    }
    VOSSIK_TRY(conn.execute_batch(
        "DROP TABLE IF EXISTS temp.scope_refs;\n" +
        std::string(table::kScopeRefs.create)));
    VOSSIK_TRY(warm_qualifier_files(conn));
    // The Python import rows the walk back from a changed module reads
    // (collect_origin_risk). Only a pass with noted paths asks for them; the
    // first such pass on a connection reads them whole (36 ms for the 65,000
    // rows of the mixed corpus), each later one the written files' only.
    VOSSIK_TRY(python_import_rows(conn));
    VOSSIK_TRY(resolve_ref_targets(conn, ResolveScope::Scoped, *pipeline::default_resolve_control(), warm));
    VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.scope_refs; DROP TABLE IF EXISTS temp.scope_ref_files;"));
    VOSSIK_TRY(db::writer_notes_reset_after_pass(conn));
    VOSSIK_TRY(db::writer_notes_seal(conn));
    VOSSIK_TRY(conn.execute_batch("COMMIT"));
    return true;
  };
  auto result = body();
  if (!result.ok()) {
    roll_back(conn);
    return as_asked_stop(std::move(result).error(), control, warm);
  }
  return result;
}

// A batch written on a connection that keeps nothing leaves its pass
// without the import relation's inputs of the last pass (KeyRelInputs),
// which say what the module keys and stems were before the batch: the
// scope then takes in every importer of a stale name or stem as though its
// key had come or gone, and the class lines of those references with them
// (14 files deleted beside a comment added to sympy's `core/singleton.py`,
// mixed corpus: 224,177 references by the module names' importers and
// 200,829 by the class lines, against none and 1,019 once the connection
// keeps them; 921,971 in all against 483,574, 34.3 s against 17.5 s).
// Built here first, they are built from the index as the last pass left it
// (nothing is pending, so no row was written since), that is from what the
// batch is about to change: the connection is then as a watcher's is once
// it warmed up while idle and the batch came after, and the pass takes the
// scope every later pass on that connection takes, the one the comparison
// of each kind of edit with a full pass checks. Where work is pending the
// index is no longer as a pass left it: nothing is built, and the pass
// builds them as before.
db::IndexResult<bool> warm_resolve_tables_before_write(db::Connection& conn, ResolveControl& control,
                                                       const ResolveOptions& options) {
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<const KeyRelInputs> kept, kept_key_rel_inputs(conn));
  if (kept) return false;
  return warm_resolve_tables(conn, control, options);
}

db::IndexResult<ResetResolveOutcome> reset_and_resolve_all(db::Connection& conn, ResolveControl& control,
                                                           const ResolveOptions& options) {
  const db::UnmappedWhileWriting unmapped(conn);
  VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  // Outlives the rollback of a failed pass, which takes the stand-ins of
  // the held doors with it.
  std::unique_ptr<HeldRollupDoors> held;
  auto body = [&]() -> db::IndexResult<ResetResolveOutcome> {
    ResetResolveOutcome out;
    VOSSIK_TRY_ASSIGN(const std::vector<std::string> dropped, drop_rebuilt_indexes(conn));
    VOSSIK_TRY_ASSIGN(held, HeldRollupDoors::hold(conn));
    VOSSIK_TRY_ASSIGN(out.forgotten, forget_targets(conn));
    ResolveOptions every = options;
    every.decides_every_reference = true;
    VOSSIK_TRY_ASSIGN(out.resolved, resolve_ref_targets(conn, ResolveScope::Full, control, every));
    VOSSIK_TRY(held->release());
    for (const std::string& create_index : dropped) {
      const auto started = std::chrono::steady_clock::now();
      VOSSIK_TRY(build_with_index_sorter(conn, create_index));
      VOSSIK_DEBUG(kTarget, "index of references built again", log::field("index", create_index),
                   log::field("ms", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - started)
                                                                  .count())));
    }
    VOSSIK_TRY(refresh_derived_facts(conn, ResolveScope::Full));
    VOSSIK_TRY(db::bump_content_revision_outline_kept(conn));
    VOSSIK_TRY(conn.execute_batch("COMMIT"));
    return out;
  };
  auto result = body();
  if (!result.ok()) {
    roll_back(conn);
    held.reset();
    db::IndexError error = as_asked_stop(std::move(result).error(), control, options);
    record_failure(control, error);
    return error;
  }
  held.reset();
  control.finish_resolve_pass("committed");
  return result;
}

}  // namespace vossik::indexer::resolve

namespace vossik::indexer::pipeline {

db::IndexResult<ResolveOutcome> run_resolve(db::Connection& conn, ResolveControl& control) {
  return resolve::run_resolve(conn, control, resolve::ResolveOptions{});
}

db::IndexResult<ResetResolveOutcome> reset_and_resolve_all(db::Connection& conn, ResolveControl& control) {
  return resolve::reset_and_resolve_all(conn, control, resolve::ResolveOptions{});
}

}  // namespace vossik::indexer::pipeline
