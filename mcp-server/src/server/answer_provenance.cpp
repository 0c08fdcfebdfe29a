/*
 * Turns tree observations and daemon facts into the JSON that replies carry. The provenance block
 * and the empty-search disclosure both go through observe_tree_state, which takes the daemon's
 * observation when there is one, falls back to the cache in server.tree_state, and then decides
 * whether the reading has to be marked as old. tree_observation_json renders the result. The
 * provenance block also depends on state bound to the calling thread: the restart notices and the
 * daemon version kept for the open tool call.
 */
#include "server/answer_provenance_internal.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "server/call_pipeline_internal.hpp"
#include "server/server_info_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::chrono::milliseconds kDefaultTtl{60'000};

// Starts with a space and a dash because other_checkouts_disclosure appends it directly to one of
// two opening clauses and adds no separator.
constexpr std::string_view kCheckoutsNoteTail =
    " \u2014 a worktree is not indexed by the tree it was made from, and nothing tells this server which tree YOU "
    "are in. If you are working in one, this zero did not measure your files: `index_coverage(<your path>)` proves "
    "that in one call, and `vossik link add <name> <path>` fixes it; until then shell search is the fallback. The "
    "number is a FLOOR, not a census: submodules and nested checkouts are refused too and are not counted.";

// The observation the project's daemon keeps, when one serves the project and
// answers; none sends the caller to git itself.
std::optional<daemon::AgedTreeObservation> daemon_tree_state(const IndexServer& server, const std::string& project,
                                                             std::chrono::milliseconds ttl) {
  auto slot = server.projects.find(project);
  if (slot == server.projects.end()) return std::nullopt;
  // A local copy that has to outlive `attached`, which points into it.
  AttachState state = read_attach_state(slot->second);
  const auto* attached = std::get_if<Attached>(&state);
  if (attached == nullptr || !attached->backend || !attached->backend->is_daemon_backed()) return std::nullopt;
  auto kept = attached->backend->tree_state(ttl);
  // The daemon's error is dropped here rather than reported, since the caller still gets an answer
  // from the fallback.
  if (!kept.ok()) return std::nullopt;
  return std::move(kept).value();
}

}  // namespace

std::string build_text() { return std::string(kProgramVersion) + " (" + std::string(kBuildId) + ")"; }

std::chrono::milliseconds tree_state_ttl() {
  auto value = platform::env_u64("VOSSIK_TREE_STATE_TTL_MS", platform::EnvTrim::kTrim);
  if (!value) return kDefaultTtl;
  // The variable is read as an unsigned 64-bit number but a duration counts in a signed type, so
  // the value is clamped before the cast. With a 64-bit count, 18446744073709551615 becomes the
  // longest duration instead of -1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*value, kMax)));
}

TreeReading observe_tree_state(const IndexServer& server, const std::string& project,
                               const std::filesystem::path& root) {
  // Read once per observation, so the limit, the fallback and the zero test below cannot work from
  // different settings.
  const auto ttl = tree_state_ttl();
  // A project's daemon is asked every time and keeps the observation
  // itself: its watcher ends it at each change under the root, which a copy
  // kept here would outlive. Answered from the daemon's memory, it costs one
  // local round trip: `get_symbol` through the SDK client takes 1.1 ms at
  // p50 against 0.85 ms with a copy kept here (Release).
  const auto limit = server.tree_state.limit(project, ttl);
  // The daemon gets the same limit that the staleness test below uses, so both judge the age
  // against one number.
  std::optional<daemon::AgedTreeObservation> aged = daemon_tree_state(server, project, limit);
  // A tool of this server that read the tree itself ended it here, after
  // the daemon's observation was made.
  const bool ended_here = aged && ttl.count() > 0 && server.tree_state.ended_within(project, aged->age);
  // The lambda holds `root` by value because the cache may run it behind the calls, after this
  // function's reference parameter is gone.
  if (!aged)
    aged = server.tree_state.observe(project, ttl, [root](std::chrono::milliseconds) {
      return daemon::AgedTreeObservation{daemon::observe_tree_afresh(root), {}};
    });
  TreeReading reading{std::move(aged->observation), std::nullopt, false};
  // With a time-to-live of zero the reading goes out as current: neither an age nor a change mark
  // is set, even if the source reported one.
  if (ttl.count() == 0) return reading;
  reading.changed_since = aged->changed_since || ended_here;
  // An age equal to the limit already counts as old. With a limit of 60000 ms and no change seen,
  // 59999 sets no stale_age and 60000 does; a change seen sets it at whatever age.
  if (reading.changed_since || aged->age >= limit) reading.stale_age = aged->age;
  return reading;
}

// Touches the server's own cache and sends nothing to the daemon. For a daemon observation the
// effect comes through `ended_within` in observe_tree_state, which sets this moment against the
// observation's age.
void end_tree_observation(const IndexServer& server, const std::string& project) { server.tree_state.end(project); }

// The head and the worktree count are separate variants, so a failure in one still lets the other
// be reported.
Json tree_observation_json(const TreeObservation& observation) {
  Json member = Json::object();
  if (const auto* measured = std::get_if<TreeObservation::Measured>(&observation.head)) {
    member["head"] = measured->head;
    member["uncommitted_changes"] = measured->uncommitted_changes;
  } else if (const auto* partial = std::get_if<TreeObservation::ComparisonUnmeasured>(&observation.head)) {
    // The commit is known although the comparison with the working tree failed. The reason gets a
    // key of its own, so it cannot be read as a value of `uncommitted_changes`.
    member["head"] = partial->head;
    member["uncommitted_changes_unmeasured"] = partial->reason;
  } else {
    // Takes the last alternative without a test: a further one added to `head` would make std::get
    // throw here.
    member["unavailable"] = std::get<TreeObservation::Unavailable>(observation.head).reason;
  }
  if (const auto* counted = std::get_if<TreeObservation::Counted>(&observation.worktrees)) {
    // A count of zero adds no member to the reply.
    if (counted->others > 0) member["sibling_worktrees"] = counted->others;
  } else if (const auto* unmeasured = std::get_if<TreeObservation::WorktreesUnmeasured>(&observation.worktrees)) {
    member["sibling_worktrees_unmeasured"] = unmeasured->reason;
  }
  return member;
}

Json tree_observation_json(const TreeReading& reading) {
  Json member = tree_observation_json(reading.observation);
  // A reading from observe_tree_state that has `changed_since` also has an age, so there the
  // second member comes with the first.
  if (reading.stale_age) member["observed_ms_ago"] = static_cast<std::uint64_t>(reading.stale_age->count());
  if (reading.changed_since) member["changed_since_observed"] = true;
  return member;
}

Json build_answer_provenance(const IndexServer& server) {
  Json block = Json::object();
  block["build"] = build_text();
  Json trees = Json::object();
  for (const auto& [name, root] : server.roots)  // std::map: byte order of the names
    trees[name] = tree_observation_json(observe_tree_state(server, name, root));
  block["indexed_trees"] = std::move(trees);

  // The daemon build is compared for the project named "primary" alone, even when other projects
  // have daemons of their own.
  if (auto slot = server.projects.find("primary"); slot != server.projects.end()) {
    AttachState state = read_attach_state(slot->second);
    if (const auto* attached = std::get_if<Attached>(&state); attached && attached->backend) {
      // Goes through the per-call record, so repeating this within one call does not ask the
      // daemon again unless a restart was noted in between.
      daemon::DaemonVersion version = daemon_version_in_call(*attached->backend);
      if (const auto* differs = std::get_if<daemon::DaemonDiffers>(&version)) {
        Json build = Json::object();
        build["client"] = differs->client;
        build["daemon"] = differs->daemon;
        build["pid"] = differs->pid;
        block["daemon_build"] = std::move(build);
      } else if (const auto* unknown = std::get_if<daemon::DaemonVersionUnknown>(&version)) {
        block["daemon_build_unavailable"] = unknown->reason;
      }
    }
  }

  if (const auto* restarts = daemon::RestartNoticeScope::current(); restarts && !restarts->notices().empty()) {
    Json list = Json::array();
    for (const daemon::RestartNotice& notice : restarts->notices()) {
      Json row = Json::object();
      // An unknown pid is written as null instead of being left out, so each row has the same
      // keys.
      row["previous_pid"] = notice.previous_pid ? Json(*notice.previous_pid) : Json(nullptr);
      row["previous_exit"] = notice.previous_exit;
      row["previous_exit_basis"] = notice.basis;
      row["pid"] = notice.pid ? Json(*notice.pid) : Json(nullptr);
      row["at_unix_s"] = static_cast<std::int64_t>(notice.at_unix_s);
      row["log"] = notice.log;
      list.push_back(std::move(row));
    }
    block["daemon_restarted"] = std::move(list);
  }
  return block;
}

std::optional<Json> other_checkouts_disclosure(const IndexServer& server, std::vector<std::string> projects) {
  // std::unique removes neighbours only, hence the sort. Without both steps a project named twice
  // with 2 other checkouts would add 4 to the total.
  std::sort(projects.begin(), projects.end());
  projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
  Json roots = Json::array();
  std::uint64_t counted = 0;
  bool unmeasured = false;
  for (const std::string& name : projects) {
    auto root = server.roots.find(name);
    if (root == server.roots.end()) continue;
    const TreeObservation observation = observe_tree_state(server, name, root->second).observation;
    Json record = Json::object();
    record["project"] = name;
    record["root"] = display_path(root->second);
    if (const auto* c = std::get_if<TreeObservation::Counted>(&observation.worktrees)) {
      record["other_checkouts"] = c->others;
      // The sum stops at UINT64_MAX instead of wrapping round to a small number that would
      // understate the checkouts.
      counted = counted > UINT64_MAX - c->others ? UINT64_MAX : counted + c->others;
    } else if (const auto* u = std::get_if<TreeObservation::WorktreesUnmeasured>(&observation.worktrees)) {
      record["other_checkouts_unmeasured"] = u->reason;
      unmeasured = true;
    }
    roots.push_back(std::move(record));
  }
  std::string first;
  // A positive count takes precedence over a failed measurement. If one project counts 2 and
  // another is unmeasured, the note speaks of 2 and the second project's record carries its
  // reason.
  if (counted > 0) {
    first = std::to_string(counted) + " other checkout(s) of the root(s) named here exist and were NOT searched";
  } else if (unmeasured) {
    first =
        "whether other checkouts of the root(s) named here exist could not be measured, so this population is not "
        "known to be complete";
  } else {
    return std::nullopt;
  }
  Json disclosure = Json::object();
  disclosure["searched_roots"] = std::move(roots);
  disclosure["note"] = first + std::string(kCheckoutsNoteTail);
  return disclosure;
}

}  // namespace vossik::mcp_server
