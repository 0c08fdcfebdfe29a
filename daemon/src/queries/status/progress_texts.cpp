/*
 * Turns the in-memory serving state into progress records and explanatory prose, without touching
 * the database. reconcile_semantics and first_index_text choose a text by arm state first and then
 * by resolver progress, which both get from resolve_progress_semantics. That function takes a
 * fresh snapshot on each call, so texts made by separate calls may describe slightly different
 * moments.
 */
#include "queries/status/progress_texts_internal.hpp"

namespace vossik::daemon {

namespace {

// An absent time stays absent instead of becoming 0, so "never happened" and "just now" remain
// distinct. The clamp is needed because the caller reads the clock before it takes the snapshot: a
// heartbeat recorded 3 ms after `now` gives d = -3, which the cast to unsigned would turn into an
// enormous age, and reads 0 instead.
std::optional<std::uint64_t> ms_since(const std::optional<indexer::pipeline::SteadyTime>& t,
                                      indexer::pipeline::SteadyTime now) {
  if (!t) return std::nullopt;
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

std::optional<ResolveProgress> resolve_progress_semantics(const ServingStatus& serving) {
  auto tracker = serving.resolve_progress();
  if (!tracker) return std::nullopt;
  // One clock reading serves all three ages, so they can be compared with one another.
  const auto now = std::chrono::steady_clock::now();
  // pass_seq, the stop flag and resolution_pending are read from the tracker outside this
  // snapshot, so they may be slightly newer than the fields copied from it.
  indexer::pipeline::ResolveProgress snap = tracker->progress_snapshot();
  std::vector<ResolveStageBudget> stage_budgets;
  for (const auto& b : snap.stage_budgets) stage_budgets.push_back({b.stage, b.estimate, b.budget, b.degraded, b.scope});
  // Built whole, not assigned field by field: GCC 12's Release build reports
  // a copy into the still empty optional strings as a read of uninitialized
  // text.
  ResolveProgress p{.active = snap.active,
                    .pass_seq = tracker->pass_seq.load(),
                    .scope = snap.scope,
                    .elapsed_ms = ms_since(snap.pass_started, now),
                    .heartbeat_age_ms = ms_since(snap.last_heartbeat, now),
                    .heartbeat_ticks = snap.heartbeat_ticks,
                    .last_completed_step = snap.last_completed_step,
                    .since_last_step_ms = ms_since(snap.last_step_at, now),
                    .cancel_requested = tracker->stop_requested(),
                    .stage_budgets = std::move(stage_budgets),
                    .last_pass_ms = snap.last_pass_ms,
                    .last_outcome = snap.last_outcome,
                    .semantics = {}};
  // The first match wins. An open pass is reported as open even while resolution_pending is set,
  // and a pending pass is reported even when pass_seq is above 0, because the "current as of the
  // last completed pass" text would mislead while committed changes still wait. Each branch sets
  // `semantics`, so it never stays empty.
  if (p.active && p.heartbeat_ticks == 0) {
    p.semantics =
        "a resolve transaction is OPEN. It is one transaction, so `files`, `symbols` and `refs_resolved` are FROZEN BY "
        "CONSTRUCTION until it commits \u2014 a frozen count is NOT evidence of a wedge. The resolver's progress "
        "callback has NOT fired yet (`heartbeat_ticks` 0): it runs every 50M SQLite VM operations, so this is ordinary "
        "early in a pass, and `heartbeat_age_ms` is absent rather than reporting an age that would read as a stall.";
  } else if (p.active) {
    p.semantics =
        "a resolve transaction is OPEN. It is one transaction, so `files`, `symbols` and `refs_resolved` are FROZEN BY "
        "CONSTRUCTION until it commits \u2014 a frozen count is NOT evidence of a wedge. `heartbeat_age_ms` shows the "
        "SQLite VM retired ops that recently; it does not prove semantic progress, and it does not fire during non-SQL "
        "work.";
  } else if (tracker->resolution_pending.load()) {
    p.semantics =
        "no resolve transaction is open, but committed changes are WAITING for one: the last pass gave way to a newer "
        "change, or is about to run. The files those changes wrote are current; their "
        "references, and the references into their symbols, carry the decisions they had before until the next "
        "pass commits, and names those changes introduced may still answer only by name fallback.";
  } else if (p.pass_seq > 0) {
    p.semantics = "no resolve transaction is open. Committed counters are current as of the last completed pass.";
  } else {
    p.semantics =
        "no resolve transaction has run yet in this daemon. Committed counters reflect whatever the last durable index "
        "held, NOT this run's progress \u2014 indexing may still be walking and parsing.";
  }
  return p;
}

std::pair<std::optional<std::string>, std::optional<std::string>> reconcile_semantics(const ServingStatus& serving) {
  ArmStatus arm = serving.arm_state();
  switch (arm.state) {
    case ArmState::Armed: {
      auto watcher = serving.watcher();
      // Without a watcher no re-walk can be seen, so an armed daemon then reports no state at all.
      if (watcher && watcher->rewalk_in_progress()) {
        return {"resyncing",
                "a full re-walk is in progress (kernel event loss, branch switch, or the periodic reconcile); rows may "
                "be briefly stale until it completes"};
      }
      return {std::nullopt, std::nullopt};
    }
    case ArmState::Failed:
      return {"degraded", arm.failure};
    case ArmState::Checking:
      return {"reconciling",
              "The index's integrity check is running (it reads the whole index file, once per daemon start). Until it "
              "passes nothing is written to the index: edits wait and are indexed by the reconcile that follows it, and "
              "these answers come from the last durable snapshot, whose soundness is NOT YET VERIFIED. A failed check "
              "ends this daemon with its error."};
    // The only listed state that leaves the switch; the code below splits it into three cases by
    // what the resolver reports.
    case ArmState::Reconciling:
      break;
  }
  auto progress = resolve_progress_semantics(serving);
  if (!progress) {
    return {"reconciling",
            "Reconcile in progress. This daemon does not report resolver progress, so whether a resolve is running "
            "cannot be determined from here \u2014 absence of progress data is NOT evidence of a wedge."};
  }
  if (!progress->active) {
    return {"reconciling",
            "Reconcile in progress; no resolve transaction is currently open (walking and parsing). Committed counters "
            "may still be partial."};
  }
  // A missing heartbeat gets its own wording, since a default of 0 would read as a heartbeat that
  // had just fired.
  std::string heartbeat = progress->heartbeat_age_ms ? std::to_string(*progress->heartbeat_age_ms) + "ms old"
                                                     : "not yet fired (ordinary early in a pass)";
  // Times are cut to whole seconds by integer division, so 12999 ms prints as 12s. An absent
  // elapsed or step time prints as 0s.
  return {"reconciling",
          "Index and resolve are RUNNING. The whole resolve is ONE uncommitted transaction, so `files`, `symbols` and "
          "`refs_resolved` in this response are FROZEN BY CONSTRUCTION until it commits \u2014 a frozen count is NOT "
          "evidence of a wedge. Live: " +
              std::to_string(progress->elapsed_ms.value_or(0) / 1000) + "s elapsed, last completed step `" +
              progress->last_completed_step.value_or("(none yet)") + "` " +
              std::to_string(progress->since_last_step_ms.value_or(0) / 1000) + "s ago, resolver heartbeat " +
              heartbeat + ". Machine-readable form: `resolve_progress`."};
}

std::optional<std::string> first_index_text(const ServingStatus& serving, std::optional<std::uint64_t> files_written) {
  if (!serving.first_index_running()) return std::nullopt;
  // A count of zero prints as "0 file(s)"; only an absent count prints as not counted.
  const std::string files = files_written ? std::to_string(*files_written) + " file(s)" : "files (not counted)";
  const ArmStatus arm = serving.arm_state();
  // Checking and Failed are settled before resolver progress is looked at, because their texts do
  // not depend on it. Armed and Reconciling share the texts that follow.
  if (arm.state == ArmState::Checking)
    return "The first index of this project is about to be built: the index file's integrity check runs first, and "
           "nothing is written yet.";
  if (arm.state == ArmState::Failed)
    return "The first index of this project failed and is being retried (" + files + " written so far): " +
           arm.failure;
  const auto progress = resolve_progress_semantics(serving);
  const std::string lead = "The first index of this project is being built: ";
  // An open pass is tested before pass_seq, because a positive pass_seq does not tell whether a
  // pass is open right now.
  if (progress && progress->active)
    return lead + "every file is written (" + files + ") and reference resolution is running (" +
           std::to_string(progress->elapsed_ms.value_or(0) / 1000) + " s so far, last completed step `" +
           progress->last_completed_step.value_or("(none yet)") + "`).";
  if (progress && progress->pass_seq > 0)
    return lead + "every file is written (" + files + ") and reference resolution has run; the index is being "
                  "finished.";
  return lead + files + " written so far; reference resolution has not started yet (it runs once every file is "
                        "written).";
}

// A missing tracker and a tracker without a blocked snapshot give the same empty result, so a
// caller cannot tell them apart.
std::optional<WriterBlocked> writer_blocked_of(const ServingStatus& serving) {
  auto tracker = serving.resolve_progress();
  if (!tracker) return std::nullopt;
  auto snap = tracker->writer_blocked_snapshot();
  if (!snap) return std::nullopt;
  return WriterBlocked{snap->since_unix_ms, snap->blocked_for_ms, snap->attempts, snap->error, snap->holder_unmeasured};
}

}  // namespace vossik::daemon
