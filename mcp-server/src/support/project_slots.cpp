/*
 * Holds the attach state of each project in shared cells and answers questions about the served
 * projects from it. A starter has to be installed before start_upgrade_once has anything to run,
 * and storing Attached in a slot is what lets the starter run again. The listing functions read
 * one slot at a time, so a list across projects is a series of snapshots, not one consistent
 * moment. Both cells are locked only to copy or swap a value, never while a starter or a
 * destructor of an old value runs.
 */
#include "support/project_slots_internal.hpp"

#include <algorithm>
#include <set>

#include "main/index_server_internal.hpp"
#include "server/server_info_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/indexer/db/open.hpp"

namespace vossik::mcp_server {

ProjectSlot new_attach_slot() {
  return ProjectSlot{std::make_shared<ProjectSlot::StateCell>(), std::make_shared<ProjectSlot::StarterCell>(),
                     std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::int64_t>>(0)};
}

void set_open_phase(const ProjectSlot& slot, bool opening) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // A clock at its epoch still reads as ended.
  const std::int64_t ended = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Phase and end time share one atomic, so a reader cannot see an ended open without its time.
  slot.open_phase->store(opening ? -1 : ended);
}

// Zero sets neither field, a negative value only `running`, a positive one only `ended`:
// 5000000000 becomes the point five seconds after the clock's epoch.
OpenPhase read_open_phase(const ProjectSlot& slot) {
  const std::int64_t phase = slot.open_phase->load();
  OpenPhase out;
  if (phase < 0) out.running = true;
  if (phase > 0)
    out.ended = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(phase)));
  return out;
}

void set_attach_state(const ProjectSlot& slot, AttachState state) {
  // Read before `state` is moved from, so the test at the end does not rest on a moved-from
  // variant.
  const bool attached = std::holds_alternative<Attached>(state);
  // Takes the old state out of the cell. It may hold the last reference to a backend, and this way
  // that backend is destroyed after the lock is released and readers do not wait for it.
  AttachState replaced;
  {
    std::lock_guard<std::mutex> lock(slot.state->mu);
    replaced = std::exchange(slot.state->state, std::move(state));
  }
  // Cleared only after the new state is in place, so a caller that finds the flag clear again also
  // finds the attached state. Storing Attaching or AttachFailed leaves the flag as it is.
  if (attached) slot.upgrade_started->store(false);
}

// Returns a copy, whose shared pointer keeps the backend alive even if the slot changes state
// right afterwards.
AttachState read_attach_state(const ProjectSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.state->mu);
  return slot.state->state;
}

bool start_upgrade_once(const ProjectSlot& slot) {
  // Copied out so the starter runs without the cell's lock; a starter that installed another one
  // would otherwise block on a mutex its own thread holds.
  std::shared_ptr<const UpgradeStarter> starter;
  {
    std::lock_guard<std::mutex> lock(slot.starter->mu);
    starter = slot.starter->starter;
  }
  if (!starter) return false;
  bool expected = false;
  // Of several callers arriving together one wins the exchange and runs the starter; the others
  // still return true. The flag stays set after the starter returns, until set_attach_state stores
  // Attached.
  if (slot.upgrade_started->compare_exchange_strong(expected, true)) (*starter)(slot);
  return true;
}

void install_upgrade_callback(const ProjectSlot& slot, std::filesystem::path root, std::filesystem::path db,
                              std::optional<std::filesystem::path> daemon_bin, UpgradeLoop loop) {
  // The captures are const inside the lambda and reach the loop by value, so each call hands out
  // fresh copies and the starter can run more than once.
  auto starter = std::make_shared<const UpgradeStarter>(
      [root = std::move(root), db = std::move(db), daemon_bin = std::move(daemon_bin),
       loop = std::move(loop)](const ProjectSlot& target) { loop(root, db, daemon_bin, target); });
  std::shared_ptr<const UpgradeStarter> previous;
  {
    std::lock_guard<std::mutex> lock(slot.starter->mu);
    previous = std::exchange(slot.starter->starter, std::move(starter));
  }
}

bool primary_first(const std::string& a, const std::string& b) {
  // Equal names must compare false, or "primary" would sort before itself and break the ordering
  // std::sort requires.
  if (a == b) return false;
  if (a == "primary") return true;
  if (b == "primary") return false;
  return a < b;
}

// A name without a root of its own falls back to the server's root.
std::filesystem::path project_root_of(const IndexServer& server, const std::string& name) {
  auto it = server.roots.find(name);
  return it != server.roots.end() ? it->second : server.root;
}

std::filesystem::path project_index_path(const IndexServer& server, const std::string& name) {
  if (name == "primary") return server.db;
  return project_root_of(server, name) / ".vossik" / "index.db";
}

// Works from the state the caller passes in, so the caller can decide and answer from the same
// snapshot. A project that is still attaching gets the same error as a failed one, without a
// failure message; the suggested names are read afresh.
std::variant<FanOutTarget, ToolError> lookup_attached_project(const IndexServer& server, const std::string& name,
                                                              const AttachState& state) {
  if (const auto* attached = std::get_if<Attached>(&state))
    return FanOutTarget{name, attached->backend, project_root_of(server, name)};
  std::string message;
  if (const auto* failed = std::get_if<AttachFailed>(&state)) message = failed->message;
  return tool_error_with_did_you_mean(
      tool_error_with_hint(tool_error_with_query(tool_error_new("project_not_available"), name), message),
      attached_project_names(server));
}

std::vector<std::string> attached_project_names(const IndexServer& server) {
  std::vector<std::string> names;
  for (const auto& [name, slot] : server.projects)
    if (std::holds_alternative<Attached>(read_attach_state(slot))) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The set drops repeated links and iterates in byte order, which worktree_link_names passes on.
std::set<std::string> worktree_set(const IndexServer& server) {
  std::set<std::string> out;
  for (const auto& link : server.links)
    if (link.relationship == LinkRelationship::worktree) out.insert(link.name);
  return out;
}

}  // namespace

std::vector<FanOutTarget> collect_fan_out_targets(const IndexServer& server) {
  const auto worktrees = worktree_set(server);
  std::vector<FanOutTarget> targets;
  for (const auto& [name, slot] : server.projects) {
    // Links marked as worktrees are skipped even when their slot is attached.
    if (server.unavailable.count(name) != 0 || worktrees.count(name) != 0) continue;
    AttachState state = read_attach_state(slot);
    if (auto* attached = std::get_if<Attached>(&state))
      targets.push_back({name, attached->backend, project_root_of(server, name)});
  }
  std::sort(targets.begin(), targets.end(),
            [](const FanOutTarget& a, const FanOutTarget& b) { return primary_first(a.name, b.name); });
  return targets;
}

// Only Attaching counts as warming, so a failed project is not listed, and neither is "primary".
// The caller supplies the worktree names to skip.
std::vector<std::string> warming_projects(const IndexServer& server, const std::vector<std::string>& worktree_links) {
  std::vector<std::string> out;
  for (const auto& [name, slot] : server.projects) {
    if (name == "primary" || server.unavailable.count(name) != 0) continue;
    if (std::find(worktree_links.begin(), worktree_links.end(), name) != worktree_links.end()) continue;
    if (std::holds_alternative<Attaching>(read_attach_state(slot))) out.push_back(name);
  }
  return out;
}

std::optional<std::vector<std::string>> worktree_link_names(const IndexServer& server) {
  auto names = worktree_set(server);
  if (names.empty()) return std::nullopt;
  return std::vector<std::string>(names.begin(), names.end());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_schema_version(const std::filesystem::path& db) {
  auto stored = indexer::db::probe_stored_schema_version(db);
  const auto supported = static_cast<std::uint32_t>(indexer::db::SUPPORTED_SCHEMA_VERSION);
  // An unreadable version and one equal to or below the supported one all give nothing. With 7
  // supported, a stored 9 gives (9, 7) and a stored 7 gives none.
  if (!stored || *stored <= supported) return std::nullopt;
  return std::make_pair(*stored, supported);
}

std::vector<std::string> project_root_entries(const IndexServer& server) {
  std::vector<std::string> out;
  for (const auto& [name, root] : server.roots) out.push_back(name + "=" + display_path(root));
  return out;
}

std::vector<std::string> path_resolution_note(const IndexServer& server, const std::string& project,
                                              const std::string& relative_path) {
  std::vector<std::string> others;
  for (const auto& [name, root] : server.roots)
    if (name != project) others.push_back(name + "=" + display_path(root));
  // Only the other projects are sorted; the one that resolved the path goes in front. Roots a, b
  // and c with project b give b, a, c, and an unknown project leaves just the sorted others.
  std::sort(others.begin(), others.end());
  std::vector<std::string> out;
  if (auto it = server.roots.find(project); it != server.roots.end())
    out.push_back(project + "=" + display_path(it->second) + " \u2014 where `" + relative_path + "` was resolved");
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

}  // namespace vossik::mcp_server
