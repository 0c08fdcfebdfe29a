// `answer_provenance`: which build answered, how git saw each configured
// project's working tree (kept per project for a time-to-live, or until the
// tree is known to have changed), and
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

// The observation the project's daemon keeps (no older than the
// time-to-live, nor than the project's last `end_tree_observation`), else
// the one kept here under the same two limits, else a fresh one
// (`daemon::observe_tree_afresh`). Never fails: every failure is a reason
// inside the observation, and a daemon that cannot answer sends the server
// to git itself.
TreeObservation observe_tree_state(const IndexServer& server, const std::string& project,
                                   const std::filesystem::path& root);

// Ends what is known of the project's tree now: later observations are made
// after this moment. A tool calls it before it reads the working tree itself
// (a diff), so the provenance of its reply is never older than what it read.
void end_tree_observation(const IndexServer& server, const std::string& project);

// The member of `indexed_trees` for one observation.
Json tree_observation_json(const TreeObservation& observation);

// {build, indexed_trees, daemon_build | daemon_build_unavailable,
// daemon_restarted}; restarts are those recorded on this thread's open tool
// call.
Json build_answer_provenance(const IndexServer& server);

// The `unsearched` block for a measured empty search over `projects`, or
// none when no other checkout exists and none was unmeasured.
std::optional<Json> other_checkouts_disclosure(const IndexServer& server, std::vector<std::string> projects);

}  // namespace vossik::mcp_server
