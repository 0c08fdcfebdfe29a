// Which project answers a tool call: by name (waiting briefly for one still
// attaching), by an absolute path under a project root, or every project a
// fan-out visits; and the token that binds a page cursor to a snapshot.
//
// Paths: a path is absolute when it begins with "/". Roots match by whole
// components, exactly (no case folding: on a case-sensitive file system
// "/home/a/Proj/x" is not under "/home/a/proj"); the longest root wins, the
// first in the roots map's order on a tie. A routed path is untrusted text
// that may still hold ".." or name a link: it is only a key for the index,
// and it may reach the file system only through `safe_resolve`
// (support/safe_paths_internal.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

struct RoutedProject {
  std::shared_ptr<daemon::IndexBackend> backend;
  std::filesystem::path root;
  std::string name;
};

struct RoutedPath {
  // The path to hand to the index: project-relative when it was absolute
  // under the routed root, otherwise as given.
  std::string path;
  std::shared_ptr<daemon::IndexBackend> backend;
  std::filesystem::path root;
  std::string project;
};

struct FanOutPlan {
  // "primary" first, then by name bytes.
  std::vector<FanOutTarget> targets;
  // Links still attaching, by name bytes; none when there are none.
  std::optional<std::vector<std::string>> attaching;
};

// `project` trimmed, "primary" when absent or blank. A project still
// attaching (or failed with an in-process fallback on its way) is waited for
// up to `IndexServer::attach_wait`, polled every 25 ms; refusals:
// `project_not_found`, `project_not_approved` (a link this user has not
// approved), `project_not_available` (unavailable link, newer index
// schema, failed without fallback), `warming_up`.
Result<RoutedProject, ToolError> route_project(const IndexServer& server, const std::optional<std::string>& project);

// A named `project` (trimmed by the argument checker: every tool that routes
// a path declares it so) routes by name and the path is made relative to its
// root when it lies under it; without one an absolute path routes to the
// project with the longest root containing it (`project_not_approved` when
// only a link not approved does, `path_outside_known_roots` when none does),
// and a relative path goes to "primary" unchanged.
Result<RoutedPath, ToolError> route_absolute_path(const IndexServer& server, const std::optional<std::string>& project,
                                                  std::string_view path);

// The primary (waited for as by `route_project`; its refusal ends the plan)
// and every attached link except unavailable and worktree links.
Result<FanOutPlan, ToolError> fan_out_projects(const IndexServer& server);

// The snapshot token of the project's current content revision; none when
// the revision cannot be read.
std::optional<std::string> read_snapshot_token(daemon::IndexBackend& backend, std::string_view project);

// The snapshot token of a page the running tool call has just read: built
// from the one revision of the project's index the call read (the page's
// own snapshot), with no second read; read afresh when the call read none
// or several.
std::optional<std::string> page_snapshot_token(const IndexServer& server, daemon::IndexBackend& backend,
                                               std::string_view project);

// The remainder of `path` after `root`, components joined with "/" ("."
// dropped, ".." kept); none when `path` is not under `root`. Both must be
// absolute.
std::optional<std::string> strip_root_prefix(std::string_view path, std::string_view root);
// `path` relative to `root` when it is absolute and under it, else unchanged.
std::string project_relative_path(const std::filesystem::path& root, std::string_view path);

}  // namespace vossik::mcp_server
