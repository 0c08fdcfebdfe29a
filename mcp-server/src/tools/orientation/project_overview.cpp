/*
 * Defines the project_overview tool and the handler that gathers its data. The handler routes the
 * project argument by name, or failing that by a root's absolute path, then reads the packages,
 * the index and, for the primary, the linked projects. A failed index read ends the call with a
 * mapped error, except for the health read. What was gathered goes to project_overview_reply,
 * which does the formatting.
 */
#include "encoding/status_blocks/installed_packages_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/orientation/project_overview_internal.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ProjectOverviewArgs {
  // None and "primary" both bring the linked projects into the reply; other values leave them out.
  std::optional<std::string> project;
};

namespace {

// The project whose root `text` names exactly (an absolute path), routed by
// its name; nothing when no root matches.
std::optional<Result<RoutedProject, ToolError>> route_project_root(const IndexServer& server, const std::string& text) {
  const std::string_view path = platform::trim_unicode_whitespace(text);
  // Plain names stop here, so the second routing attempt is made only for text that starts with a
  // slash.
  if (!path.starts_with("/")) return std::nullopt;
  auto routed = route_absolute_path(server, std::nullopt, path);
  // An empty remaining path means the text is the root itself. For a project at `/work/app`,
  // `/work/app/src` leaves `src` and is turned down, so a directory inside a project does not
  // silently stand for the whole project.
  if (!routed.ok() || !routed->path.empty()) return std::nullopt;
  // The first routing served only to find the project's name; routing by that name gives the
  // RoutedProject the handler works with.
  return route_project(server, routed->project);
}

// The index is asked one question at a time; only `index_health` may fail
// without ending the call.
ToolOutcome project_overview_handler(const ToolCall& call, const ProjectOverviewArgs& args) {
  const std::optional<std::string>& project = args.project;
  auto routed = route_project(call.server, project);
  if (!routed.ok()) {
    // A project may also be named by its root's absolute path.
    auto by_root = project ? route_project_root(call.server, *project) : std::nullopt;
    // When the text is no root either, the error of the first attempt is returned, which speaks of
    // the project as the caller named it.
    if (!by_root) return std::move(routed).error();
    routed = std::move(*by_root);
  }
  const RoutedProject target = std::move(routed).value();
  daemon::IndexBackend& backend = *target.backend;

  const InstalledOutcome installed = list_installed_packages(target.root);
  // Linked projects belong to the overview of "primary" asked by that name
  // (or by no name), not to the same root reached by its path.
  const bool primary = !project || *project == "primary";

  OverviewReads reads;
  // Each read is checked before the next one starts, so an index that fails early is not asked
  // further questions.
  auto stats = backend.stats();
  if (!stats.ok()) return map_daemon_call_error(stats.error());
  reads.stats = std::move(stats).value();
  // The whole list is kept here; the reply cuts it and needs the full length for its total.
  auto entry_points = backend.entry_points();
  if (!entry_points.ok()) return map_daemon_call_error(entry_points.error());
  reads.entry_points = std::move(entry_points).value();
  auto top = backend.top_referenced_symbols(kOverviewTopSymbols);
  if (!top.ok()) return map_daemon_call_error(top.error());
  reads.top_referenced = std::move(top).value();
  // On failure reads.health stays empty, and the reply then leaves out the file health and
  // internal resolution fields.
  if (auto health = backend.index_health(kOverviewHealthAsked); health.ok()) reads.health = std::move(health).value();

  std::optional<LinkedProjects> linked;
  // Asks each attached linked project for its stats in turn, so a primary overview takes longer
  // with each link.
  if (primary) linked = read_linked_projects(call.server);
  Json package_updates = read_package_updates(target.root);
  std::optional<Json> daemon_build = daemon_build_block(backend.daemon_version());
  // The linked rows are passed as a pointer into the local optional, valid for the length of this
  // call; null means the overview is not for the primary, which is different from a primary
  // without links.
  return project_overview_reply(reads, linked ? &*linked : nullptr, installed, std::move(package_updates),
                                std::move(daemon_build));
}

}  // namespace

const ToolDefinition& project_overview_tool() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid. The handler is bound as a template argument, and the option below fills the
  // project field before it runs.
  static const ToolDefinition tool = define_tool<ProjectOverviewArgs, &project_overview_handler>(
      "project_overview",
      "Orient in an unfamiliar codebase — use INSTEAD OF `ls -R`, `cloc` and the README. Reports languages, file and "
      "symbol counts, entry points and the top 10 symbols ranked by RESOLVED references. These counts rank symbols, "
      "not blast radius: for `ref_count` together with `name_fallback_count` use `search_symbols`.\n\n"
      "Health: `last_indexed_at_ns` is absent on empty indexes; `parse_error_files` names up to 50 failures (path, "
      "language, error) and is absent when there are none. With `[[links]]`, `linked_projects` includes every "
      "configured link.\n\n"
      "`resolver_degradation` is THREE-STATE: absent means the index did not report; "
      "`tier3_import_boost_skipped: true` makes the resolution figures a FLOOR. Read its `semantics`; the remedy is "
      "in resource `vossik://docs/resolver-degradation`.\n\n"
      "`plugin_activation` is ALWAYS PRESENT: either availability is reported (active and pending generations, "
      "coverage classes, rollback retention) or it is unavailable (an older daemon: no coverage counts, which NEVER "
      "means there are no plug-ins). `coverage_reasons` qualifies it: [] is measured, absence is unreported; the "
      "code catalogue is resource `vossik://docs/reason-codes`.\n\n"
      "SIZE is measured and varies with the language and extension vocabulary: `file_health` is capped at 50, "
      "`entry_points` at 20 with `entry_points_total` and `entry_points_truncated`; the other lists are capped or "
      "bounded by their vocabulary, except `linked_projects`, which is UNCAPPED (one entry per configured link).",
      optional<&ProjectOverviewArgs::project>(
          "project",
          "Pin the overview to one project. Defaults to \"primary\"; pass a link name to summarize that "
          "project instead. The primary overview already lists `linked_projects` with stats, so you usually "
          "don't need to call this per-link."));
  return tool;
}

}  // namespace vossik::mcp_server
