// `answer_provenance`: which build answered, how git saw each configured
// project's working tree (kept per project, made again behind the calls
// once older than a time-to-live or the tree is known to have changed, and
// reported with its age meanwhile), and
// whether the daemon behind the call is another build or was replaced
// during it; and the other-checkouts note of a measured empty search.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "main/index_server_internal.hpp"
#include "server/tree_state_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"

namespace vossik::mcp_server {

// "<version> (<build>)", as `--version` prints it.
std::string build_text();

// `VOSSIK_TREE_STATE_TTL_MS` (trimmed, optional "+"), read at every call;
// 60 s when unset or unparsable; zero turns the cache off.
std::chrono::milliseconds tree_state_ttl();

// An observation as a reply reports it. When it is not current (older than
// the time-to-live, or the tree was seen to change after it was made: a new
// one is then being made behind the calls), its age, and whether that
// change was seen.
struct TreeReading {
  TreeObservation observation;
  std::optional<std::chrono::milliseconds> stale_age;
  bool changed_since = false;
};

// The observation the project's daemon keeps (with its age, and the change
// the daemon or this server saw since), else the one kept here, made
// behind the calls once it is older than the time-to-live or the project's
// last `end_tree_observation` (`daemon::TreeStateCache`). Waits for git only
// for a project's first observation, or with a time-to-live of zero. Never
// fails: every failure is a reason inside the observation, and a daemon that
// cannot answer sends the server to git itself.
TreeReading observe_tree_state(const IndexServer& server, const std::string& project,
                               const std::filesystem::path& root);

// Ends what is known of the project's tree now: an observation made before
// this moment is reported as changed since. A tool calls it before it reads
// the working tree itself (a diff), so that the provenance of its reply
// says when it predates what the tool read.
void end_tree_observation(const IndexServer& server, const std::string& project);

// The member of `indexed_trees` for one observation: its head and worktree
// parts; for a reading not current, then `observed_ms_ago` and, when the tree
// changed since, `changed_since_observed` (true).
Json tree_observation_json(const TreeObservation& observation);
Json tree_observation_json(const TreeReading& reading);

// {build, indexed_trees, daemon_build | daemon_build_unavailable,
// daemon_restarted}; restarts are those recorded on this thread's open tool
// call.
Json build_answer_provenance(const IndexServer& server);

// The `unsearched` block for a measured empty search over `projects`, or
// none when no other checkout exists and none was unmeasured.
std::optional<Json> other_checkouts_disclosure(const IndexServer& server, std::vector<std::string> projects);

}  // namespace vossik::mcp_server
