/*
 * Decides which project serves a call and explains the refusal when none can. route_project turns
 * a name into an attached backend, waiting a bounded time for one that is still opening;
 * route_absolute_path first picks the name from the path, and fan_out_projects requires primary
 * before it gathers the other targets. The attach state is changed by other threads, so it is read
 * as a snapshot and polled. The helpers build refusals that tell a caller whether a retry can
 * help, looking at the index on disk where the state alone does not say. The token functions at
 * the end tie a page to the index revision it was read from.
 */
#include "server/project_routing_internal.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "main/index_server_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "server/server_info_internal.hpp"
#include "support/cursors_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

namespace {

// The pause between two reads of the attach state, and so roughly the longest a finished attach
// goes unnoticed by a waiting call.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Trimmed here too: repo_map and project_overview keep their `project` as
// given, and a handle's or the evidence census's name never passed the
// argument checker.
std::string routed_name(const std::optional<std::string>& project) {
  // A missing, empty or blank name all mean primary: "  " trims to nothing and gives "primary",
  // while " docs " gives "docs".
  if (!project) return "primary";
  std::string_view trimmed = platform::trim_unicode_whitespace(*project);
  return trimmed.empty() ? std::string("primary") : std::string(trimmed);
}

std::optional<std::string> failure_of(const AttachState& state) {
  if (const auto* failed = std::get_if<AttachFailed>(&state)) return failed->message;
  return std::nullopt;
}

// The starter pointer is read under its own mutex, and just its presence is returned, so nothing
// guarded leaves the lock.
bool has_starter(const ProjectSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.starter->mu);
  return slot.starter->starter != nullptr;
}

// The two versions go into the message and also into index_state, so a client can compare the
// numbers without parsing the sentence.
ToolError schema_skew_refusal(const std::string& name, std::uint32_t stored, std::uint32_t supported) {
  ToolError refusal = tool_error_with_hint(
      tool_error_with_query(tool_error_new("project_not_available"), name),
      fmt::format("index schema {} is newer than this build supports ({}); upgrade vossik (or delete .vossik to "
                  "rebuild with this version)",
                  stored, supported));
  refusal.index_state = std::make_unique<ToolError::IndexState>();
  refusal.index_state->schema_skew = SchemaSkew{stored, supported};
  return refusal;
}

// The pointer leads into the server's own list, so it is valid only while that list is not
// changed. Null means no unapproved link has this name.
const indexer::config::UnapprovedLink* unapproved_link(const IndexServer& server, std::string_view name) {
  for (const auto& link : server.unapproved_links)
    if (link.name == name) return &link;
  return nullptr;
}

ToolError not_approved_refusal(const indexer::config::UnapprovedLink& link, std::string_view query,
                               std::vector<std::string> attached) {
  return tool_error_with_hint(
      tool_error_with_did_you_mean(tool_error_with_query(tool_error_new("project_not_approved"), query),
                                   std::move(attached)),
      fmt::format("Link `{}` is named by the project's .vossik.toml and would reach {}. A link is followed only once "
                  "the user approves it for this project, so nothing there is indexed, read or served ({}). The "
                  "user approves it with `{}` after checking where it leads; that decision is theirs, not the "
                  "agent's.",
                  link.name, display_path(link.root), link.reason, link.approve_command));
}

// What the project's daemon publishes while it starts (it may be waiting for
// a `vossik index` that writes the index), as a sentence; empty when no
// daemon of ours is starting there.
std::string starting_daemon_note(const std::filesystem::path& root) {
  auto lookup = daemon::look_up_own_daemon(root);
  if (!lookup.ok() || lookup->kind != daemon::DaemonLookup::Kind::Own) return "";
  const daemon::Registration& reg = lookup->read.registration;
  // A registration without a heartbeat or a phase, or one already serving, says nothing about
  // starting up, so no note is added. The returned sentence begins with a space because the caller
  // places it directly after a full stop.
  if (!reg.heartbeat_unix_s || !reg.startup_phase || *reg.startup_phase == "serving") return "";
  return fmt::format(" Its daemon (pid {}) is starting: {}.", reg.pid, *reg.startup_phase);
}

// Goes from the most certain cause to the least: a recorded failure first, then a database on disk
// that cannot be opened or is too new, and last the plain "still loading" text. The first two tell
// the caller that a retry will not help; the last asks for one and adds row counts when they can
// be read.
std::string loading_hint(const IndexServer& server, const std::string& name,
                         const std::optional<std::string>& failure) {
  if (failure)
    return fmt::format(
        "Index for `{}` is not available. The last attempt failed with: {}. Retries continue in the background, but "
        "a schema-version, corruption or permissions failure will NOT clear on its own — act on the message above. "
        "`vossik doctor --root <project>` reports the same state; if the index itself is unusable, deleting "
        "`<project>/.vossik/` forces a clean rebuild.",
        name, *failure);
  const std::filesystem::path db = project_root_of(server, name) / ".vossik" / "index.db";
  // The overload with an error code does not throw on a directory that cannot be read; such an
  // error counts as no database being present.
  std::error_code ec;
  const bool present = std::filesystem::exists(db, ec) && !ec;
  if (present) {
    std::optional<std::string> reason;
    if (!platform::is_valid_utf8(db.native())) {
      reason = fmt::format(
          "the index database at {} cannot be opened ({}). This will not clear by retrying — check permissions, or "
          "delete the directory to rebuild.",
          display_path(db), "path is not valid UTF-8");
    } else if (auto conn = indexer::db::open_index_db_read_only(db); !conn.ok()) {
      reason = fmt::format(
          "the index database at {} cannot be opened ({}). This will not clear by retrying — check permissions, or "
          "delete the directory to rebuild.",
          display_path(db), conn.error().message());
    } else {
      // The connection served just to show that the file opens. It is closed before the schema
      // probe, which takes the path and not this connection.
      conn->close();
      if (auto newer = probe_schema_version(db))
        reason = fmt::format(
            "the index database is schema v{}, NEWER than this binary supports (v{}). Every tool refuses it and "
            "retrying will not help — upgrade the vossik binary, or point --db at a different index.",
            newer->first, newer->second);
    }
    if (reason)
      return fmt::format(
          "Index for `{}` is NOT loading and will not become available: {} `vossik doctor --root <project>` reports "
          "the same state.",
          name, *reason);
  }
  std::string still_loading =
      fmt::format("Index for `{}` is still loading.{} Retry this exact call in 1-2 seconds; subsequent calls succeed "
                  "automatically.",
                  name, starting_daemon_note(project_root_of(server, name)));
  // Without a database there is nothing to count, and a failed count is no reason to refuse
  // differently, so both cases return the plain text.
  if (!present) return still_loading;
  auto counts = indexer::db::read_loading_counts(db);
  if (!counts.ok()) return still_loading;
  return fmt::format(
      "{} Snapshot of committed counts: {} files, {} symbols, {} resolved refs. These counts climb while files are "
      "walked and parsed; the reference-resolution pass then runs as ONE uncommitted transaction and keeps all "
      "three FROZEN for its whole duration (minutes on a large repository), so a frozen count is NOT evidence that "
      "the daemon is stuck. Once this call stops returning `warming_up`, `project_overview` reports `state` and "
      "live `resolve_progress` from the daemon itself.",
      still_loading, counts->files, counts->symbols, counts->resolved_refs);
}

// Trailing full stops are cut because the sentence adds its own: "disk full.." is shown as "disk
// full." and a message made of stops alone becomes empty.
std::string retried_failure_hint(const std::string& name, std::string_view failure) {
  while (!failure.empty() && failure.back() == '.') failure.remove_suffix(1);
  return fmt::format(
      "Index for `{}` is not available: {}. Retrying this call will not change that until its cause is fixed; this "
      "session tries again in the background and answers once that succeeds. `vossik doctor --root <project>` "
      "reports the same state.",
      name, failure);
}

constexpr std::string_view kReconcileRemedy =
    "run `vossik index` once, or start the daemon (`vossik watch` / the MCP server)";
constexpr std::string_view kReconcileSemantics =
    "This one-shot call indexes in-process (no daemon serves this project) and exits after this reply. Files it "
    "reparses stay in the index, but the reference-resolution stage that follows runs as ONE transaction (about 30 s "
    "on a 3,000-file repository) that is lost whenever the process exits first, so retrying this call alone will "
    "NOT converge. The two counts cover only files already in the index whose cache an upgrade invalidated; files "
    "not yet walked (on a first index, all of them) are not counted. Both counts are omitted when no indexed file "
    "awaits reparse.";

ToolError warming_up(const IndexServer& server, const std::string& name, const ProjectSlot& slot,
                     const std::optional<std::string>& remembered) {
  std::optional<std::string> failure = failure_of(read_attach_state(slot));
  // The current failure is preferred; the one remembered from before the wait is used when the
  // state has since moved on, so the cause is not lost from the refusal.
  if (!failure) failure = remembered;
  ToolError refusal = tool_error_with_query(tool_error_new("warming_up"), name);
  std::string hint = loading_hint(server, name, failure);
  if (server.one_shot && !has_starter(slot)) {
    ReconcilePending pending;
    pending.converges_on_retry = false;
    // The counts are filled in only when some file awaits reparse. Otherwise, or when they cannot
    // be read, both stay unset, as the semantics text promises.
    if (auto counts = indexer::db::read_reparse_counts(project_index_path(server, name));
        counts.ok() && counts->awaiting_reparse > 0) {
      pending.code_files_awaiting_reparse = counts->awaiting_reparse;
      pending.code_files_total = counts->code_files;
    }
    pending.remedy = std::string(kReconcileRemedy);
    pending.semantics = std::string(kReconcileSemantics);
    hint = fmt::format(
        "Index for `{}` is still reconciling inside this one-shot process, which exits after this reply: retrying "
        "this call will NOT finish it (see `reconcile_pending`). To finish it, {}.",
        name, kReconcileRemedy);
    refusal.index_state = std::make_unique<ToolError::IndexState>();
    refusal.index_state->reconcile_pending = std::move(pending);
  }
  return tool_error_with_hint(std::move(refusal), hint);
}

// std::unique drops only neighbouring repeats, so the names must be sorted first.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Path components of an absolute path: empty ones (a doubled or trailing
// "/") and "." dropped, ".." kept as text.
std::vector<std::string_view> components(std::string_view path) {
  // For "/srv//app/./src/" the parts are srv, app and src. They are views into the given text,
  // which therefore has to outlive the result.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = next + 1;
  }
  return parts;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

// Compares whole components, not characters, so "/srv/app2/x" is not under "/srv/app" although the
// text begins the same. A path equal to the root gives an empty string, not nullopt, so callers
// must test the optional and not the text. The file system is not consulted: links are not
// followed.
std::optional<std::string> strip_root_prefix(std::string_view path, std::string_view root) {
  if (!is_absolute(path) || !is_absolute(root)) return std::nullopt;
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  // Also keeps std::equal within bounds, since it reads as many parts of the path as the root has.
  if (root_parts.size() > path_parts.size()) return std::nullopt;
  if (!std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) return std::nullopt;
  std::string rest;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += path_parts[i];
  }
  return rest;
}

// Cannot fail: a relative path, or an absolute one outside the root, comes back as given, and the
// caller has to cope with it not being relative.
std::string project_relative_path(const std::filesystem::path& root, std::string_view path) {
  if (!is_absolute(path)) return std::string(path);
  if (auto rest = strip_root_prefix(path, root.native())) return *rest;
  return std::string(path);
}

Result<RoutedProject, ToolError> route_project(const IndexServer& server, const std::optional<std::string>& project) {
  const std::string name = routed_name(project);
  auto slot_it = server.projects.find(name);
  if (slot_it == server.projects.end()) {
    std::vector<std::string> attached = attached_project_names(server);
    // An unapproved link is reported before the other two refusals, so the caller learns that
    // approval is what is needed and not that the name is unknown.
    if (const auto* link = unapproved_link(server, name)) return not_approved_refusal(*link, name, std::move(attached));
    if (server.unavailable.count(name) != 0)
      return tool_error_with_hint(
          tool_error_with_did_you_mean(tool_error_with_query(tool_error_new("project_not_available"), name),
                                       std::move(attached)),
          "Project is configured in [[links]] but not currently available — check startup logs for the attach "
          "failure.");
    // Here the suggestions cover the attached projects, every slot and the unavailable names. An
    // attached project is then listed twice, which is why the list goes through sorted_unique.
    for (const auto& [slot_name, slot] : server.projects) attached.push_back(slot_name);
    attached.insert(attached.end(), server.unavailable.begin(), server.unavailable.end());
    return tool_error_with_hint(
        tool_error_with_did_you_mean(tool_error_with_query(tool_error_new("project_not_found"), name),
                                     sorted_unique(std::move(attached))),
        "Check [[links]] in .vossik.toml.");
  }
  const ProjectSlot& slot = slot_it->second;
  AttachState state = read_attach_state(slot);
  if (!std::holds_alternative<Attached>(state)) {
    // Checked before any waiting, because no amount of waiting lets this build open a newer
    // schema.
    if (auto newer = probe_schema_version(project_index_path(server, name)))
      return schema_skew_refusal(name, newer->first, newer->second);
    // A failed attach is answered at once with its reason: nothing is in
    // progress that waiting could finish. Its retries, where there are any,
    // go on in the background (a one-shot process exits first).
    auto failed_refusal = [&](const AttachFailed& failed) {
      // Taking the ToolError out of the variant relies on the lookup refusing a failed state;
      // std::get throws if it holds a target instead.
      auto refusal = std::get<ToolError>(lookup_attached_project(server, name, state));
      // The start comes first in the condition on purpose: the second operand is skipped when the
      // first is false, so swapping them would stop a one-shot process from calling
      // start_upgrade_once at all.
      if (start_upgrade_once(slot) && !server.one_shot)
        refusal = tool_error_with_hint(std::move(refusal), retried_failure_hint(name, failed.message));
      return refusal;
    };
    if (const auto* failed = std::get_if<AttachFailed>(&state)) return failed_refusal(*failed);
    // Read afresh, because the attach may have failed since the first read. A retry can replace
    // that state during the wait, and this copy still lets the final refusal name the cause.
    const std::optional<std::string> remembered = failure_of(read_attach_state(slot));
    const auto asked = std::chrono::steady_clock::now();
    auto deadline = asked + server.attach_wait;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (server.one_shot) {
        // A one-shot process exits after this call, so its refusal says a
        // retry will not finish the reconcile; the open before it (the
        // integrity check reads the whole file) is waited out, within its own
        // bound, and the usual wait starts when it ends.
        const OpenPhase phase = read_open_phase(slot);
        // While the open runs, the deadline is kept one poll ahead of now, so the check below
        // cannot end the wait. That stops once one_shot_open_wait has passed since the call asked.
        if (phase.running && now < asked + server.one_shot_open_wait) deadline = std::max(deadline, now + kPollInterval);
        // std::max means the deadline never moves back. If the wait were 2 s and the open ended 10
        // s after the call asked, the deadline would become 12 s after it.
        if (phase.ended) deadline = std::max(deadline, *phase.ended + server.attach_wait);
      }
      // Tested before the sleep, so outside one-shot mode a wait of zero refuses at once without
      // sleeping.
      if (now >= deadline) return warming_up(server, name, slot, remembered);
      std::this_thread::sleep_for(kPollInterval);
      state = read_attach_state(slot);
      if (std::holds_alternative<Attached>(state)) break;
      if (const auto* failed = std::get_if<AttachFailed>(&state)) return failed_refusal(*failed);
    }
  }
  // Uses the state that ended the wait instead of reading the slot again, so a change made
  // meanwhile by another thread does not affect this call. The state is Attached on every way
  // here, which is what lets the next line take the target without a check.
  auto found = lookup_attached_project(server, name, state);
  auto& target = std::get<FanOutTarget>(found);
  return RoutedProject{std::move(target.backend), std::move(target.root), name};
}

Result<RoutedPath, ToolError> route_absolute_path(const IndexServer& server, const std::optional<std::string>& project,
                                                  std::string_view path) {
  // A named project wins over the path, even when an absolute path lies under another root; the
  // path is then passed on unchanged. An empty name counts as not given.
  if (project && !project->empty()) {
    VOSSIK_TRY_ASSIGN(RoutedProject routed, route_project(server, project));
    std::string relative = project_relative_path(routed.root, path);
    return RoutedPath{std::move(relative), std::move(routed.backend), std::move(routed.root), std::move(routed.name)};
  }
  if (is_absolute(path)) {
    const std::string* best_name = nullptr;
    std::size_t best_length = 0;
    // Roots can be nested, so the longest one containing the path is chosen. With roots /srv/app
    // and /srv/app/lib, the path /srv/app/lib/a.rs goes to the second and becomes a.rs.
    for (const auto& [name, root] : server.roots) {
      if (!strip_root_prefix(path, root.native())) continue;
      if (best_name == nullptr || root.native().size() > best_length) {
        best_name = &name;
        best_length = root.native().size();
      }
    }
    if (best_name == nullptr) {
      // Looked at only after no known root matched, so an unapproved link cannot take a path away
      // from a project already served.
      for (const auto& link : server.unapproved_links)
        if (strip_root_prefix(path, link.root.native()))
          return not_approved_refusal(link, path, attached_project_names(server));
      std::vector<std::string> entries;
      for (const auto& [name, root] : server.roots) entries.push_back(name + "=" + display_path(root));
      std::sort(entries.begin(), entries.end());
      return tool_error_with_hint(
          tool_error_with_did_you_mean(tool_error_with_query(tool_error_new("path_outside_known_roots"), path),
                                       std::move(entries)),
          "Absolute path is outside every indexed root. Add a [[links]] entry in .vossik.toml or pass a path that "
          "lives under a known root.");
    }
    const std::string name = *best_name;
    VOSSIK_TRY_ASSIGN(RoutedProject routed, route_project(server, name));
    std::string relative = project_relative_path(routed.root, path);
    return RoutedPath{std::move(relative), std::move(routed.backend), std::move(routed.root), name};
  }
  // A relative path names no root, so it is passed unchanged to primary.
  VOSSIK_TRY_ASSIGN(RoutedProject routed, route_project(server, std::nullopt));
  return RoutedPath{std::string(path), std::move(routed.backend), std::move(routed.root), "primary"};
}

Result<FanOutPlan, ToolError> fan_out_projects(const IndexServer& server) {
  // The whole fan-out is refused if primary cannot be routed, and this is the one step that waits
  // for an attach. The other projects are taken as they stand, and those still warming up are
  // named in the plan so the reply can say they are absent.
  VOSSIK_TRY(route_project(server, std::nullopt));
  FanOutPlan plan;
  plan.targets = collect_fan_out_targets(server);
  // A failure to read the worktree names is replaced by an empty list, so it does not fail the
  // search.
  std::vector<std::string> worktrees = worktree_link_names(server).value_or(std::vector<std::string>{});
  std::vector<std::string> attaching = warming_projects(server, worktrees);
  std::sort(attaching.begin(), attaching.end());
  // The field stays unset when nothing is attaching, so a caller can test its presence instead of
  // its size.
  if (!attaching.empty()) plan.attaching = std::move(attaching);
  return plan;
}

// Prefers the revision the running call has already read, which ties the token to the state the
// page came from and saves a request. When the call has read none or several, or the project has
// no root, the backend is asked for its current revision.
std::optional<std::string> page_snapshot_token(const IndexServer& server, daemon::IndexBackend& backend,
                                               std::string_view project) {
  if (auto root = server.roots.find(std::string(project)); root != server.roots.end()) {
    if (auto read = revision_read_in_this_call(root->second))
      return snapshot_token({{std::string(project), std::move(read->second)}});
  }
  return read_snapshot_token(backend, project);
}

// A failed read does not fail the page: the token is built with the project name and no revision,
// and what that yields is left to snapshot_token.
std::optional<std::string> read_snapshot_token(daemon::IndexBackend& backend, std::string_view project) {
  std::optional<daemon::ContentRevision> revision;
  if (auto read = backend.read_content_revision(); read.ok()) revision = *read;
  return snapshot_token({{std::string(project), std::move(revision)}});
}

}  // namespace vossik::mcp_server
