// The generation build driver of the approval commands, `plugin rollback`,
// `plugin retry`, and the activation outcome lines all three print. The index
// is written only under no daemon, through the generations machinery.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "plugin/interrupts_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/indexer/generations/generation_reads.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/indexer/generations/planning.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;
namespace gen = indexer::generations;

namespace {

// UTF-8 bytes of the em dash used in the printed lines. Where the same bytes sit inside a longer
// literal, the next character must not be a hex digit, because a `\x` escape takes in every hex
// digit that follows it; the space after each such escape ends it.
constexpr std::string_view kDash = "\xE2\x80\x94";

// Any stat failure counts as absence, not just a missing file, and stat follows symbolic links.
// Callers treat false as "no index to act on", not as an error.
bool index_exists(const fs::path& index) {
  struct stat st {};
  return ::stat(index.c_str(), &st) == 0;
}

// Flattens an index error to its one-line text and adds what was being attempted, so database
// failures leave this driver in the same Error type as the rest of the command.
Error index_error(const indexer::db::IndexError& e, std::string context) {
  return Error(e.one_line()).context(std::move(context));
}

// Why no approved package can run here; none when the record approves none.
std::optional<std::string> host_problem(const fs::path& root) {
  // The zero-approvals test has to come first: a project that approves nothing has no use for a
  // worker, so a missing one is not a problem there. A probe that is absent, or of a kind other
  // than Unpairable, also counts as no problem.
  const auto context = gen::activation_context(root);
  if (context.approvals == 0) return std::nullopt;
  if (!context.worker) return std::string("NOT FOUND beside this executable");
  if (context.probe && context.probe->kind == gen::WorkerHostProbe::Kind::Unpairable)
    return fmt::format("FOUND beside this executable and REFUSED {} {}", kDash, context.probe->fault);
  return std::nullopt;
}

// Everything build_context gathers for one build: the context handed to the generations machinery,
// plus the findings that build_and_promote copies into the outcome for printing. `lane` stays null
// when `host_problem` is set.
struct BuildRun {
  std::shared_ptr<gen::PluginLane> lane;
  gen::BuildContext context;
  std::optional<std::string> host_problem;
  std::vector<std::string> unloadable;
  std::optional<std::string> package_set_note;
};

// Gathers the inputs of one build. `before` and `after` are the approval records on either side of
// the change; retry passes the same record for both. The before side is planned from the store,
// while the after side prefers what the started lane really holds.
Result<BuildRun> build_context(indexer::db::Connection& conn, const fs::path& root, const fs::path& store_root,
                               const package::ApprovalRecord& before, const package::ApprovalRecord& after) {
  BuildRun run;
  run.host_problem = host_problem(root);
  // The lane is started only when host_problem found nothing wrong. Code further down must still
  // test `run.lane` before using it, since a null lane selects the fallback path at each of those
  // points.
  if (!run.host_problem) run.lane = gen::start_plugin_lane(root);
  const package::Store store(store_root);
  const auto planned_before = package::collect_approved_packages(store, before).planned;
  const auto collected_after = package::collect_approved_packages(store, after);
  std::vector<package::PlannedPackage> planned_after;
  // With a lane, the plan follows the packages that are live, not those merely approved. If the
  // record approves three and the lane holds two, planned_after has two entries, and
  // unloadable_lines explains the third.
  if (run.lane) {
    for (const auto& p : run.lane->active_packages()) planned_after.push_back(gen::planned_from_active(*p));
  } else {
    // Without a lane, the plan comes from the packages collected from the store for the new
    // record. The note gives both counts, so two planned out of three approvals reads "2 of 3"; an
    // empty record needs no note.
    planned_after = collected_after.planned;
    if (!after.approvals.empty())
      run.package_set_note = fmt::format(
          "THE APPROVAL RECORD ({} of {} approved package(s)) {} no package host could be consulted, so the live set "
          "could not supply it. Without this the generation would record a BUILTINS-ONLY activation over a record "
          "holding packages",
          planned_after.size(), after.approvals.size(), kDash);
  }
  // Skipped when there is a host problem, because the single `package_host` line already says that
  // no approved package can run. One line per package would only repeat it.
  if (!run.host_problem) run.unloadable = unloadable_lines(after, run.lane.get());
  auto walked = gen::walk_with_active_claims(conn, root);
  if (!walked.ok()) return std::move(walked).error().context("walking the project tree");
  const auto knobs = gen::index_knobs_text(root);
  // May be empty. The identity below uses this line only when there is a lane too, and otherwise
  // falls back to ENGINE_IDENTITY_TEXT; the pinned inputs receive nullopt when it is missing.
  const auto worker_line = gen::worker_build_line();
  // Both sides are spelled by the engine this process runs. What built the
  // active generation is recorded only inside its activation digest, and an
  // index run re-pins that digest to the running worker without extracting
  // again; comparing the worker's build line with the built-in engine text
  // would call every file's facts stale for a change of wording.
  const package::EngineIdentity host =
      gen::host_identity(run.lane && worker_line ? *worker_line : std::string(gen::ENGINE_IDENTITY_TEXT));
  run.context.root = root;
  // Both planning activations take the same knobs and the same host identity, so the two calls
  // differ only in their package lists. Giving them different values would make an unrelated
  // difference look like a package change.
  run.context.before = gen::planning_activation(planned_before, knobs, host);
  run.context.after = gen::planning_activation(planned_after, knobs, host);
  run.context.walked = std::move(walked).value();
  run.context.extractors = plugins::builtin_extractors();
  // Null when no lane was started, which leaves the context with just the built-in extractors set
  // above.
  run.context.host = run.lane;
  // The pinned inputs must describe the same package set as `after`. With a lane they come from
  // its active packages and the worker line; without one they come from planned_after, with no
  // worker line.
  run.context.pinned =
      run.lane ? gen::activation_inputs(root, run.lane->active_packages(),
                                        worker_line ? std::optional<std::string_view>(*worker_line) : std::nullopt)
               : gen::approved_activation_inputs(root, planned_after, std::nullopt);
  run.context.row_ceiling = gen::read_generation_row_ceiling();
  return run;
}

}  // namespace

// Returns one line for each approval in `after` that is not live, in record order, and an empty
// list when all of them are live. A null lane means none is live, so every approval gets a line.
std::vector<std::string> unloadable_lines(const package::ApprovalRecord& after, const gen::PluginLane* lane) {
  std::vector<std::string> lines;
  if (!lane) {
    // Nothing was staged: no approved package runs.
    for (const auto& a : after.approvals)
      lines.push_back(fmt::format(
          "{} {} no package set was staged for this project; the approval record still carries its grant into the "
          "generation this command builds, but the package produces no rows for that grant to authorise",
          a.digest, kDash));
    return lines;
  }
  // Digests identify packages here. Collecting the live ones first makes the loop below a plain
  // membership test per approval.
  std::set<std::string> live;
  for (const auto& p : lane->active_packages()) live.insert(p->digest);
  for (const auto& a : after.approvals) {
    if (live.contains(a.digest)) continue;
    // This default survives only if neither list below mentions the digest. Both loops overwrite
    // it, so the last match wins, and an entry in `refused` takes precedence over one in `failed`.
    std::string reason = "absent from the live package set, and NEITHER its refused nor its unapproved list says why";
    for (const auto& f : lane->activation().failed)
      if (f.digest == a.digest) reason = shown_refusal(f.refusal);
    // A refused entry may carry no digest. It cannot be tied to an approval, so it is skipped here
    // instead of being dereferenced.
    for (const auto& r : lane->activation().refused)
      if (r.digest && *r.digest == a.digest) reason = r.reason + ": " + shown(r.witness);
    // Picks the consequence to report. A package with no capability and no bridge loses only its
    // rows; if either list is non-empty, the text also names the grants that have no effect in
    // this generation and the command that withdraws them.
    const std::string grant =
        a.capabilities.empty() && a.bridges.empty()
            ? std::string("; it holds no capability and no bridge grant, so what this activation loses is its ROWS "
                          "and nothing else")
            : fmt::format("; GRANT NOT IN FORCE {} the generation this command builds records no participation for "
                          "it, so capabilities=[{}] bridges=[{}] are projected into NO candidate pool even though "
                          "`plugin status` still prints them. Restoring the bytes restores the grant; `vossik plugin "
                          "disable {}` withdraws it deliberately",
                          kDash, join(a.capabilities, ","), join(a.bridges, ","), a.digest);
    lines.push_back(fmt::format("{} {} {}{}", a.digest, kDash, reason, grant));
  }
  return lines;
}

namespace {

// Builds a new pending generation, or takes up the one in flight
// (`resume`), and promotes it when ready.
Result<ActivationOutcome> build_and_promote(indexer::db::Connection& conn, BuildRun run, const char* build_context_text,
                                            bool resume = false) {
  // The findings are copied in before the build starts, so every outcome returned below carries
  // them, including NothingToBuild and Refused. `still_owed` is not set here; step_on_index fills
  // it in afterwards.
  ActivationOutcome outcome;
  outcome.host_problem = run.host_problem;
  outcome.unloadable = run.unloadable;
  outcome.package_set_note = run.package_set_note;
  // Both calls take the same context and give the same outcome type, so the rest of the function
  // need not know which ran. Only plugin_retry asks for a resume.
  auto built = resume ? gen::resume_pending_generation(conn, run.context)
                      : gen::build_pending_generation(conn, run.context);
  // An error here means the machinery itself could not finish. A build that was refused or that
  // failed is an ordinary value with its own kind, and is handled in the switch.
  if (!built.ok()) return index_error(built.error(), build_context_text);
  switch (built->kind) {
    case gen::BuildOutcome::Kind::NothingToBuild:
      outcome.kind = ActivationOutcome::NothingToBuild{};
      break;
    case gen::BuildOutcome::Kind::Refused:
      outcome.kind = ActivationOutcome::Refused{built->reason};
      break;
    case gen::BuildOutcome::Kind::Failed:
      // Unlike Refused, a failed build has a generation id. It is kept because the printed line
      // points the reader to the diagnostics held under that generation.
      outcome.kind = ActivationOutcome::Failed{built->reason, built->generation};
      break;
    case gen::BuildOutcome::Kind::Ready: {
      // Building and switching are separate calls. If the switch returns an error, the command
      // ends with that error and not with an outcome; plugin_retry has a branch of its own for a
      // generation found in the Ready state, which promotes without building again.
      auto switched = gen::activate_ready_generation(conn, built->report->generation);
      if (!switched.ok()) return index_error(switched.error(), "promoting the generation");
      // Keeps the build report and the switch result together, since the printer needs both: row
      // counts come from the first, the superseded generation from the second.
      outcome.kind = ActivationOutcome::Promoted{*built->report, std::move(switched).value()};
      break;
    }
  }
  return outcome;
}

// An activation step this process takes: none while another process writes
// the index, or before there is an index to act on; else `step` on the index
// opened for writing, and the work it leaves owed.
template <class Step>
Result<ActivationOutcome> step_on_index(const fs::path& index, const ActivationOwner& owner, Step&& step) {
  ActivationOutcome outcome;
  // The writer test comes before any look at the index. Every owner other than NoDaemon ends here
  // with a normal outcome that names the owner, and the database is not opened, so two processes
  // do not write it through this path.
  if (!std::holds_alternative<NoDaemon>(owner)) {
    outcome.kind = ActivationOutcome::NotPerformedHere{owner};
    return outcome;
  }
  // A missing index is also a normal outcome: the step is not run and the database is not opened.
  // Both early returns leave `still_owed` empty, as no durable state was read.
  if (!index_exists(index)) {
    outcome.kind = ActivationOutcome::NotNeeded{index};
    return outcome;
  }
  auto conn = indexer::db::open_index_db(index);
  if (!conn.ok()) return index_error(conn.error(), "opening database " + path_display_string(index));
  // Declared after `conn`, so it is destroyed before the connection it refers to. It stays alive
  // through both the step and the query for remaining work.
  RegisteredConnection registered(*conn);
  // This replaces the whole outcome, so `still_owed` has to be assigned after it; set earlier, it
  // would be overwritten. An error from the step returns at once.
  VOSSIK_TRY_ASSIGN(outcome, step(*conn));
  // Asked on the same connection once the step is done, so it describes what remains and not what
  // was just handled. If generation 5 is then next in line in the Deleting state, the outcome says
  // its rows await collection.
  outcome.still_owed = generation_event_wording(*conn);
  return outcome;
}

// Shared by the two outcomes that end in a switch: a fresh promotion, and a rollback or retried
// promotion. It prints the counts, the reference resolution, and then whether the grants changed.
void print_switch_notes(const gen::SwitchOutcome& s, std::ostream& out) {
  const auto& p = s.summary;
  print_labelled(out, "switch",
                 fmt::format("carried={} restamped={} reclassified={} grants={} unbound={} edges_dropped={} recounted={}",
                             p.carried, p.restamped, p.reclassified, p.grants, p.unbound, p.edges_dropped, p.recounted));
  print_labelled(out, "resolve",
                 fmt::format("{} ref(s) decided, {} invalidated, scope {} (AFTER the switch committed, OUTSIDE the "
                             "writer lock)",
                             s.refs_decided, s.refs_invalidated, indexer::pipeline::resolve_scope_debug_name(s.scope)));
  std::string authority;
  // Three cases. Grants moved with 12 bindings forgotten gives the first text; grants moved with a
  // count of zero or no count gives the second; unmoved grants give the third, whatever the count.
  // The optional is tested before it is read.
  if (s.grants_moved && s.bindings_forgotten && *s.bindings_forgotten > 0) {
    authority = fmt::format("MOVED across the switch {} {} binding(s) forgotten and decided again under the incoming "
                            "generation's grant (`unbound`/`edges_dropped` above count generation-crossing binds and "
                            "cannot see this)",
                            kDash, *s.bindings_forgotten);
  } else if (s.grants_moved) {
    authority = fmt::format("MOVED across the switch, and NOTHING was bound to re-decide {} a cold index resolves under "
                            "the incoming grant on its first pass",
                            kDash);
  } else {
    authority = fmt::format("UNCHANGED across the switch {} the incoming generation's capability and bridge grants are "
                            "the ones this index already resolved under, so no reference was re-decided",
                            kDash);
  }
  print_labelled(out, "authority_switch", authority);
}

// Prints what a build made before its switch is described. `superseded` is passed in separately
// because it is known only from the switch, not from the validation report.
void print_build_report(const gen::ValidationReport& r, const std::optional<std::int64_t>& superseded,
                        std::ostream& out) {
  // Shared ending of both `deferred_note` texts below, which differ in whether the build produced
  // any contributions.
  const std::string walker =
      "The walker owns discovery and this build deliberately does not walk: a claimed path with no `files` row is "
      "extracted, validated and then carries nothing. It is SELF-HEALING - the next ordinary pass (`vossik index`, or "
      "the daemon's next walk) indexes them - but it has not happened yet.";
  print_labelled(out, "generation",
                 fmt::format("{} ACTIVE (superseded {})", r.generation,
                             superseded ? std::to_string(*superseded) : std::string("none")));
  // Routing declines and accidents are what this process's passes counted;
  // rows settled by an earlier process are `cause_unobserved`.
  const std::int64_t accidents = r.tally.sampled_total;
  const std::int64_t routing = r.tally.declined_total;
  print_labelled(out, "built",
                 fmt::format("reparsed={} carried={} unclaimed={} deferred={} redispatched={}", r.reparse, r.carried,
                             r.unclaimed, r.deferred, r.moved));
  print_labelled(out, "unclaimed_by",
                 fmt::format("routing={} accidents={} cause_unobserved={}", routing, accidents, r.cause_unobserved));
  // Printed only for a resumed build that inherited unclaimed rows. It keeps such rows out of both
  // the routing and the accident counts, where they would look like measured results.
  if (r.cause_unobserved > 0)
    print_labelled(out, "unclaimed_note",
                   fmt::format("{} unclaimed row(s) were settled by an EARLIER process (this build resumed one), so "
                               "this build did not observe their cause. They are not counted as routing and not "
                               "counted as accidents {} nobody here measured them.",
                               r.cause_unobserved, kDash));
  // Only a sample of the accidents is listed. `sampled_total` holds the full count, which is why
  // the remainder is worked out separately below.
  for (const auto& [path, cause] : r.tally.samples)
    print_labelled(out, "unclaimed_accident", fmt::format("{}  {}  {}", path, kDash, cause));
  // The size is cast to a signed type so that both the comparison and the subtraction are signed.
  // With 12 accidents and 5 samples the line reads "7 more not listed"; with equal numbers nothing
  // is printed.
  if (accidents > static_cast<std::int64_t>(r.tally.samples.size()))
    print_labelled(out, "unclaimed_accident",
                   fmt::format("\xE2\x80\xA6 {} more not listed; the count above is complete",
                               accidents - static_cast<std::int64_t>(r.tally.samples.size())));
  // The contribution count decides the wording. With 3 deferred paths and 40 contributions, the
  // deferral sits beside useful output; with 3 deferred and none produced, it is the whole result,
  // and the text says so.
  if (r.deferred > 0)
    print_labelled(out, "deferred_note",
                   r.contributions > 0
                       ? fmt::format("{} claimed path(s) had no `files` row and carry nothing in this generation, "
                                     "beside the {} contribution(s) this build did produce. {}",
                                     r.deferred, r.contributions, walker)
                       : fmt::format("{} claimed path(s) had no `files` row and this build produced NO contributions "
                                     "at all, so the deferral IS this activation: nothing is indexed for them yet. {}",
                                     r.deferred, walker));
  print_labelled(out, "rows",
                 fmt::format("contributions={} carried_contributions={} symbols={} refs={} imports={} refusals={}",
                             r.contributions, r.carried, r.symbols, r.refs, r.imports, r.refused_files));
  if (r.inert_note) print_labelled(out, "pools", *r.inert_note);
  // Refused files do not stop a promotion that reached this point, so they are reported as a
  // partial generation. The block gives the total first, then the sampled paths, then how many
  // were left out.
  if (r.refused_files > 0) {
    print_labelled(out, "refused",
                   fmt::format("{} file(s) {} this generation is PARTIAL. Their producer refused them and they carry NO "
                               "symbols, refs or imports. Nothing was lost by promoting: the active generation held no "
                               "facts for any of them either (a refusal that would have lost facts fails the generation "
                               "instead). Every one is recorded on `file_contributions.refusal` for generation {}",
                               r.refused_files, kDash, r.generation));
    for (const auto& [path, reason] : r.refusal_samples)
      print_labelled(out, "refused_file", fmt::format("{}  {}  {}", path, kDash, reason));
    // Same arithmetic as for the accidents: 30 refused files with 10 samples prints "20 more not
    // listed".
    if (r.refused_files > static_cast<std::int64_t>(r.refusal_samples.size()))
      print_labelled(out, "refused_file",
                     fmt::format("\xE2\x80\xA6 {} more not listed; the count above is complete and the whole set is "
                                 "queryable on that column",
                                 r.refused_files - static_cast<std::int64_t>(r.refusal_samples.size())));
  }
}

}  // namespace

// Turns the next durable action into text for the user. An empty optional means there is nothing
// to tell; a failed read becomes UNDETERMINED text and not an error, so a step that has already
// succeeded is not turned into a failure by this query.
std::optional<std::string> generation_event_wording(indexer::db::Connection& conn) {
  auto next = gen::next_action(conn);
  if (!next.ok()) return fmt::format("UNDETERMINED ({})", next.error().one_line());
  // Two layers are checked in turn: the Result says whether the state could be read, and the inner
  // optional whether any generation needs attention. Only after both may the id and state be used.
  if (!*next) return std::nullopt;
  const auto id = (*next)->generation_id;
  switch ((*next)->state) {
    using S = gen::GenerationState;
    case S::Requested:
      return fmt::format("generation {} was requested and never started {} `vossik plugin retry`", id, kDash);
    case S::Building:
      return fmt::format("generation {} was interrupted mid-build {} `vossik plugin retry`", id, kDash);
    case S::Validating:
      return fmt::format("generation {} needs its gates re-run {} `vossik plugin retry`", id, kDash);
    case S::Ready:
      return fmt::format("generation {} is built and was never switched to {} `vossik plugin retry`", id, kDash);
    case S::Deleting:
      return fmt::format("generation {}'s rows are awaiting collection {} `vossik plugin retry`", id, kDash);
    // States without an unfinished step named above, such as Active or Superseded, produce no
    // message.
    default:
      return std::nullopt;
  }
}

// Entry point for commands that change approvals: the records from before and after the change go
// in, and a promoted generation or the reason for its absence comes out. The work sits inside the
// callback, so step_on_index decides first whether it runs at all.
Result<ActivationOutcome> drive_generation_build(const fs::path& root, const fs::path& index,
                                                 const ActivationOwner& owner, const package::ApprovalRecord& before,
                                                 const package::ApprovalRecord& after) {
  return step_on_index(index, owner, [&](indexer::db::Connection& conn) -> Result<ActivationOutcome> {
    // Resolved inside the callback, so a command that stops early because of another writer or a
    // missing index does not depend on the user store being resolvable.
    auto store = package::resolve_user_store_root();
    if (!store.ok()) return Error(store.error().text());
    // The context is built on the same writable connection that the build then uses. `run` is
    // moved on afterwards, so nothing may read it after the next line.
    VOSSIK_TRY_ASSIGN(BuildRun run, build_context(conn, root, store.value(), before, after));
    return build_and_promote(conn, std::move(run), "building the generation");
  });
}

// Prints in a fixed order: package problems found before the build, then the outcome itself, then
// work still owed. The first group is empty for outcomes that never reached build_context.
void print_activation_outcome(const ActivationOutcome& o, std::ostream& out) {
  if (o.host_problem)
    print_labelled(out, "package_host",
                   fmt::format("{} ({}); no approved package can run, and the generation below was built without them",
                               *o.host_problem, "vossik-plugin-host"));
  for (const auto& line : o.unloadable) print_labelled(out, "package_unloadable", line);
  if (o.package_set_note) print_labelled(out, "activation_identity", *o.package_set_note);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The branch is chosen at compile time for each alternative of `kind`. The last `else`
        // reads `collected`, so a new alternative without that member fails to compile until it
        // gets a branch of its own.
        if constexpr (std::is_same_v<K, ActivationOutcome::NotPerformedHere>) {
          print_labelled(out, "activation", fmt::format("NOT PERFORMED HERE {} {}", kDash, describe_index_writer(k.owner)));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::NotNeeded>) {
          print_labelled(out, "activation",
                         fmt::format("NOT NEEDED {} there is no index at {}; the first `vossik index` builds under this "
                                     "activation",
                                     kDash, path_display_string(k.index)));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::NothingToBuild>) {
          print_labelled(out, "activation",
                         fmt::format("NOTHING TO BUILD {} the dirty domain was empty, so no generation was requested",
                                     kDash));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::Refused>) {
          print_labelled(out, "activation",
                         fmt::format("REFUSED ({}) before any durable write; the active generation is untouched and no "
                                     "attempt identity was spent",
                                     k.reason));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::Failed>) {
          print_labelled(out, "activation",
                         fmt::format("FAILED ({}) {} generation {} holds the diagnostics; the previously active "
                                     "generation still answers every query. `vossik plugin retry` starts a new attempt",
                                     k.reason, kDash, k.generation));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::NothingOwed>) {
          print_labelled(out, "activation",
                         fmt::format("NOTHING OWED {} durable state records no in-flight generation and nothing "
                                     "awaiting collection",
                                     kDash));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::RollbackRefused>) {
          print_labelled(
              out, "activation",
              fmt::format("ROLLBACK REFUSED {} no superseded generation is retained, so there is nothing to return to. "
                          "Nothing was written and the active generation is unchanged. This command EXITS NON-ZERO: "
                          "gate a script on `vossik plugin status` reporting `rollback: available` rather than on this "
                          "command's status, because `rollback: UNDETERMINED` is a third state",
                          kDash));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::Promoted>) {
          // A promotion built the generation in this run, so its build report is printed ahead of
          // the switch notes. The Switched branch has no such report to show.
          print_build_report(k.report, k.switched.summary.superseded, out);
          print_switch_notes(k.switched, out);
        } else if constexpr (std::is_same_v<K, ActivationOutcome::Switched>) {
          // A rollback and a retried promotion both arrive here and are told apart by comparing
          // ids. Active 4 over superseded 5 is marked as rolled back; active 5 over superseded 4
          // is not. With no superseded generation the comparison is skipped.
          const auto& superseded = k.switched.summary.superseded;
          print_labelled(out, "generation",
                         fmt::format("{} ACTIVE (superseded {}){}", k.active,
                                     superseded ? std::to_string(*superseded) : std::string("none"),
                                     superseded && *superseded > k.active ? " \xE2\x80\x94 ROLLED BACK" : ""));
          print_switch_notes(k.switched, out);
        } else {
          const auto& c = k.collected;
          print_labelled(out, "collected",
                         fmt::format("generation {}: contributions={} symbols={} refs={} imports={} batches={}",
                                     c.generation, c.contributions, c.symbols, c.refs, c.imports, c.batches));
        }
      },
      o.kind);
  if (o.still_owed) print_labelled(out, "still_owed", *o.still_owed);
}

// Prints a full report of the intended rollback first, then performs it and prints the outcome.
// The approvals are loaded for the report and its notes only; the rollback itself works from the
// index alone.
Status plugin_rollback(const fs::path& root, const fs::path& index, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  // Probed once, and the same value feeds both the report and step_on_index, so the printed owner
  // is the one the decision was based on.
  const ActivationOwner owner = probe_activation_owner(root);
  // The read-only pre-probe: the newest superseded generation and the active one.
  std::optional<std::int64_t> retained, active;
  // This probe serves the report alone and is best effort: a failed open or read leaves the
  // optionals empty and the command goes on. The read-only connection closes at the end of the
  // inner block, before the index is opened for writing.
  if (index_exists(index)) {
    if (auto conn = indexer::db::open_index_db_read_only(index); conn.ok()) {
      using indexer::generations::GenerationState;
      if (auto r = indexer::generations::newest_generation_in(*conn, GenerationState::Superseded); r.ok())
        retained = *r;
      // The active generation matters only as the counterpart of a retained one, so it is not
      // looked up when nothing is retained.
      if (retained)
        if (auto a = indexer::generations::newest_generation_in(*conn, GenerationState::Active); a.ok()) active = *a;
    }
  }
  std::optional<std::string> refusal;
  // The first match gives the most specific reason: no index, then nothing retained, then nothing
  // active. If none matches, both optionals hold a value.
  if (!retained && !index_exists(index)) {
    refusal = "there is no index at " + path_display_string(index);
  } else if (!retained) {
    refusal = "no superseded generation is retained, so there is nothing to roll back to";
  } else if (!active) {
    refusal = fmt::format("generation {} is retained, but this database names no active generation to roll back FROM",
                          *retained);
  }

  package::EnableReport r;
  // The report type is shared with retry. Neither command names a package, so fields about one
  // package are filled with a sentence saying why they do not apply instead of being left blank.
  r.command = "rollback";
  r.project = path_display_string(root);
  r.project_key = package::project_key_for_root(root);
  r.package_store = path_display_string(package::store_packages_dir(loaded.store_root));
  r.approval_record = path_display_string(package::approvals_file_path(loaded.store_root, root));
  r.record_state = package::describe_approvals_file_state(loaded.file);
  r.package_digest = fmt::format("(none {} a rollback names no package; it restores a generation)", kDash);
  r.package = retained ? fmt::format("generation {}, from its own retained rows", *retained) : "(none is retained)";
  r.derived_names = {package::DerivedNamesState::Kind::kNotDecidedHere,
                     "this command rolls back a generation; no grant moves"};
  if (refusal) {
    r.reindex_domain = package::NoDomain{*refusal};
  } else {
    // Dereferencing both optionals is valid only because `refusal` is empty here, which the chain
    // above allows just when both are set.
    r.reindex_domain = generation_work_counts(index, *retained, *active);
  }
  r.displaces_builtin.undetermined_reason =
      "a rollback names no package; it restores a generation, and with it whatever that generation displaced";
  r.language_profile.not_measured_reason =
      "a rollback names no package; it restores a generation, and with it whatever language profiles that "
      "generation's packages adopted";
  r.activation_owner = describe_index_writer(owner);
  r.writer_lock = promotion_switch_notice(index, owner);
  r.notes = {
      "a rollback EXECUTES NO PACKAGE: `promotion::rollback` takes no extractors, no plugin set and no project root, "
      "so there is no path from it to a parser",
      "the approval record is NOT changed. This restores the INDEX; `plugin disable` and `plugin remove` are what "
      "withdraw a grant",
      "the restored generation is NOT re-gated against the current tree \xE2\x80\x94 it was gated when it was built, "
      "and the ordinary stat/hash reconcile is what converges it afterwards",
      "this SWAPS the two generations rather than popping a stack: the one being replaced becomes the retained one in "
      "the same transaction, and retention is 1 \xE2\x80\x94 so running `rollback` a second time restores what you "
      "have now, and a third returns you to where this one leaves you"};
  for (auto& note : duplicate_package_notes(
           package::collect_approved_packages(package::Store(loaded.store_root), loaded.file.record), false))
    r.notes.push_back(std::move(note));
  // Written out before anything changes, so the reader has the plan even if the step below returns
  // an error.
  out << package::render_enable_report(r) << '\n';
  print_labelled(out, "capability_note",
                 "the restored generation's grant is whatever `generation_packages` recorded for it; the switch "
                 "rebuilds `component_capabilities` from that row, and this command does not read it beforehand");

  // Translates the three possible answers: an error ends the command, an empty optional means
  // there was no generation to return to, and a value is the completed switch.
  const auto roll_back = [&](indexer::db::Connection& conn) -> Result<ActivationOutcome> {
    ActivationOutcome rollback;
    auto rolled = gen::rollback_generation(conn);
    if (!rolled.ok()) return index_error(rolled.error(), "rolling back");
    if (!*rolled) {
      rollback.kind = ActivationOutcome::RollbackRefused{};
    } else {
      // The order inside the braces matters: brace initialisers are evaluated left to right, so
      // the activated id is read before the switch result is moved from.
      rollback.kind = ActivationOutcome::Switched{(*rolled)->summary.activated, std::move(**rolled)};
    }
    return rollback;
  };
  // The `refusal` text above is not consulted here. The rollback is attempted anyway, and the
  // writable connection gives the deciding answer, since the index may have changed after the
  // read-only probe.
  VOSSIK_TRY_ASSIGN(const ActivationOutcome outcome, step_on_index(index, owner, roll_back));
  // The outcome is printed before it is turned into a status, so its lines appear even when the
  // status is a failure.
  print_activation_outcome(outcome, out);
  return activation_result(outcome);
}

// Finishes work that durable state already records. It reports the next action from a read-only
// look, then reads that state again on the writable connection and acts on the second answer.
Status plugin_retry(const fs::path& root, const fs::path& index, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  const ActivationOwner owner = probe_activation_owner(root);
  const package::ApprovalRecord& record = loaded.file.record;
  // The same record stands on both sides because a retry changes no approval. build_context
  // receives the same pair further down.
  ApprovalChangeMeasure measure = measure_approval_change(root, index, loaded.store_root, record, record);

  // This text and the domain below it start out as "could not be read" and are replaced only if
  // the index exists, opens and answers. A failure at any of these steps therefore cannot be
  // mistaken for "nothing owed".
  std::string next_text = "UNDETERMINED \xE2\x80\x94 durable state could not be read";
  package::ReportDomain domain = package::NoDomain{
      fmt::format("{} could not be read for a next action; UNAVAILABLE, not \"nothing owed\"", path_display_string(index))};
  if (index_exists(index)) {
    if (auto conn = indexer::db::open_index_db_read_only(index); conn.ok()) {
      if (auto next = gen::next_action(*conn); next.ok()) {
        if (!*next) {
          next_text = fmt::format("nothing {} no generation is in flight and none awaits collection", kDash);
          domain = package::NoDomain{"durable state records no in-flight generation"};
        } else {
          const auto id = (*next)->generation_id;
          using S = gen::GenerationState;
          // This switch only words the report; it starts nothing. The action itself is chosen in
          // `take_up`.
          switch ((*next)->state) {
            case S::Requested: next_text = fmt::format("start generation {}'s build (requested, never started)", id); break;
            case S::Building: next_text = fmt::format("resume generation {}'s build (interrupted mid-extraction)", id); break;
            case S::Validating:
              next_text = fmt::format("re-run generation {}'s gates from the beginning (a half-run gate proves nothing)", id);
              break;
            case S::Ready: next_text = fmt::format("promote generation {} (built and validated, never switched to)", id); break;
            default: next_text = fmt::format("collect generation {}'s rows", id); break;
          }
          // A retry concerns a single generation, so its id is passed for both parameters, where
          // rollback passes two different ones.
          domain = generation_work_counts(index, id, id);
        }
      }
    }
  }
  // The report shows the union over all approvals. Sets remove duplicates and sort: grants {b, a}
  // and {b, c} are listed as a, b, c, whatever order the record has.
  std::set<std::string> caps, bridges;
  for (const auto& a : record.approvals) {
    caps.insert(a.capabilities.begin(), a.capabilities.end());
    bridges.insert(a.bridges.begin(), a.bridges.end());
  }
  package::EnableReport r;
  r.command = "retry";
  r.project = path_display_string(root);
  r.project_key = package::project_key_for_root(root);
  r.package_store = path_display_string(package::store_packages_dir(loaded.store_root));
  r.approval_record = path_display_string(package::approvals_file_path(loaded.store_root, root));
  r.record_state = package::describe_approvals_file_state(loaded.file);
  r.package_digest = fmt::format("(none {} a retry names no package; it finishes the activation the record above "
                                 "already describes)",
                                 kDash);
  r.package = fmt::format("{} approved package(s) in the record above", record.approvals.size());
  r.capability_grant.assign(caps.begin(), caps.end());
  r.bridge_grant.assign(bridges.begin(), bridges.end());
  r.derived_names = {package::DerivedNamesState::Kind::kNotDecidedHere, "this command retries an activation; no grant moves"};
  r.reindex_domain = domain;
  r.displaces_builtin.undetermined_reason =
      "a retry names no package; it finishes the activation the record above already describes, and displaces "
      "exactly what that activation displaces";
  r.language_profile.not_measured_reason =
      "a retry names no package; the languages that adopt a profile here are the ones the activation the record above "
      "describes already declared";
  r.activation_owner = describe_index_writer(owner);
  r.writer_lock = promotion_switch_notice(index, owner);
  // Assigned first, because it replaces the whole list; the two notes specific to retry are
  // appended after it.
  r.notes = measure.notes;
  r.notes.push_back("next action from durable state: " + next_text);
  r.notes.push_back("a retry DRIVES THE GENERATION THAT ALREADY EXISTS. Starting a new attempt \xE2\x80\x94 with a new "
                    "attempt identity \xE2\x80\x94 is `plugin enable` again");
  out << package::render_enable_report(r) << '\n';

  // Chooses the step from the recorded state: promote a Ready generation, collect a Deleting one,
  // and resume the build for the rest. If nothing is recorded, nothing is done.
  const auto take_up = [&](indexer::db::Connection& conn) -> Result<ActivationOutcome> {
    // Read again instead of reusing the answer printed in the report, because another process may
    // have moved the generation on in the meantime.
    auto next = gen::next_action(conn);
    if (!next.ok()) return index_error(next.error(), "reading durable state");
    using S = gen::GenerationState;
    ActivationOutcome retry;
    if (!*next) {
      retry.kind = ActivationOutcome::NothingOwed{};
    } else if ((*next)->state == S::Ready) {
      // A Ready generation is already built and validated, so this path needs no walk, lane or
      // package set and goes straight to the switch.
      auto switched = gen::retry_promotion(conn);
      if (!switched.ok()) return index_error(switched.error(), "promoting");
      if (*switched) {
        retry.kind = ActivationOutcome::Switched{(*switched)->summary.activated, std::move(**switched)};
      } else {
        // An empty result means there was no longer anything to promote, which is reported as
        // nothing owed and not as a failure.
        retry.kind = ActivationOutcome::NothingOwed{};
      }
    } else if ((*next)->state == S::Deleting) {
      auto collected = gen::collect_owed_generation(conn);
      if (!collected.ok()) return index_error(collected.error(), "collecting");
      if (*collected) {
        retry.kind = ActivationOutcome::Collected{**collected};
      } else {
        retry.kind = ActivationOutcome::NothingOwed{};
      }
    } else {
      // Only this path needs the full build context, so the lane is started and the tree walked
      // here and not for promotion or collection.
      VOSSIK_TRY_ASSIGN(BuildRun run, build_context(conn, root, loaded.store_root, record, record));
      // `true` takes up the generation in flight instead of requesting a new one. It returns
      // directly because build_and_promote fills in its own outcome, leaving `retry` unused on
      // this path.
      return build_and_promote(conn, std::move(run), "resuming the build", true);
    }
    return retry;
  };
  VOSSIK_TRY_ASSIGN(const ActivationOutcome outcome, step_on_index(index, owner, take_up));
  print_activation_outcome(outcome, out);
  return activation_result(outcome);
}

}  // namespace vossik::cli::plugin
