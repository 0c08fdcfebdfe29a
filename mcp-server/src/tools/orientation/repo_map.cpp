/*
 * Answers the `repo_map` tool call with a ranked symbol map, one section per project. The handler
 * fixes the token budget, plans a section for the named project or for each fan-out target, and
 * ranks them concurrently. It then renders the sections one after another in plan order. Focus
 * names are resolved per project, but a name counts as missing only if no consulted project has
 * it. If every name misses, the reply is an error with suggestions instead of a map.
 */
#include <algorithm>
#include <functional>
#include <set>

#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/orientation/repo_map_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct RepoMapArgs {
  std::optional<std::vector<std::string>> focus;
  std::optional<std::uint64_t> token_budget;
  std::optional<std::string> project;
};

namespace {

constexpr std::string_view kTruncatedHint =
    "Map was cut by token_budget. Raise token_budget, narrow with `project`, or pass `focus` to rank the relevant "
    "neighborhood first.";
constexpr std::string_view kAllMissingHint =
    "No focus name matched exactly. Use search_symbols to find the right name, or omit `focus` for a global map.";

// One section still to be made. The shared pointer keeps the backend alive through ranking and the
// later suggestion lookups.
struct SectionPlan {
  std::string project;
  std::shared_ptr<daemon::IndexBackend> backend;
  std::uint64_t budget = 0;
};

struct ProjectRanking {
  std::vector<bool> found;  // one per focus name
  std::vector<daemon::RankedSymbol> ranked;
};

// Trims each name and drops blank ones, so `[" Foo ", ""]` becomes `["Foo"]`. An absent or
// all-blank list comes out empty, which leads to the global map. Order and duplicates are kept.
std::vector<std::string> focus_names(const std::optional<std::vector<std::string>>& focus) {
  std::vector<std::string> out;
  if (!focus) return out;
  for (const std::string& item : *focus) {
    std::string_view name = platform::trim_unicode_whitespace(item);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// Focus names to ids by exact, case-sensitive name among the first five
// search rows of each, then the project's ranking around those ids (the
// global ranking when none resolved).
Result<ProjectRanking> repo_map_for_project(daemon::IndexBackend& backend, const std::vector<std::string>& focus) {
  ProjectRanking out;
  out.found.assign(focus.size(), false);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < focus.size(); ++i) {
    auto page = backend.search_symbols(focus[i], std::nullopt, std::nullopt, std::nullopt, 5, 0);
    if (!page.ok()) return std::move(page).error();
    for (const auto& row : page->rows) {
      // Search may return names that merely resemble the focus name, hence the equality test.
      // Several rows with the same name all contribute their ids; a row without an id cannot be
      // ranked around and does not mark the name as found.
      if (row.name != focus[i] || !row.id) continue;
      ids.push_back(*row.id);
      out.found[i] = true;
    }
  }
  // `std::unique` drops only adjacent repeats, so the ids are sorted first. A focus name given
  // twice could yield 7, 3, 7, 3, which becomes 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto ranked = backend.repo_map(std::move(ids), kRepoMapRankLimit);
  if (!ranked.ok()) return std::move(ranked).error();
  out.ranked = std::move(ranked).value();
  return out;
}

ToolOutcome repo_map_handler(const ToolCall& call, const RepoMapArgs& args) {
  const std::uint64_t budget = effective_repo_map_budget(args.token_budget);
  const std::vector<std::string> focus = focus_names(args.focus);

  std::vector<SectionPlan> plans;
  // Stays unset when `project` is given, so `projects_warming` can appear only in a fan-out reply.
  std::optional<std::vector<std::string>> warming;
  if (const auto& project = args.project) {
    auto routed = route_project(call.server, project);
    if (!routed.ok()) return std::move(routed).error();
    plans.push_back(SectionPlan{*project, std::move(routed).value().backend, budget});
  } else {
    auto fan_out = fan_out_projects(call.server);
    if (!fan_out.ok()) return std::move(fan_out).error();
    FanOutPlan plan = std::move(fan_out).value();
    warming = std::move(plan.attaching);
    // The names are collected in target order, so `budgets[i]` belongs to `targets[i]`.
    std::vector<std::string> names;
    for (const auto& target : plan.targets) names.push_back(target.name);
    const std::vector<std::uint64_t> budgets = repo_map_section_budgets(budget, names);
    for (std::size_t i = 0; i < plan.targets.size(); ++i)
      plans.push_back(SectionPlan{plan.targets[i].name, plan.targets[i].backend, budgets[i]});
  }

  // Slots start as errors, so a job that did not run would fail the call rather than pass for an
  // empty ranking.
  std::vector<Result<ProjectRanking>> results(plans.size(), Result<ProjectRanking>(Error("not run")));
  std::vector<std::function<void()>> jobs;
  // Each job writes only its own slot, and the vector is not resized while jobs run, so no lock is
  // needed. The index is captured by value because the loop variable changes; the rest is captured
  // by reference and must outlive the run.
  for (std::size_t i = 0; i < plans.size(); ++i)
    jobs.emplace_back([&, i] { results[i] = repo_map_for_project(*plans[i].backend, focus); });
  daemon::run_concurrently(jobs);
  // The first failure in plan order fails the whole call. The loop further down dereferences every
  // result and relies on this check.
  for (const auto& result : results)
    if (!result.ok()) return map_daemon_call_error(result.error());

  std::vector<bool> found(focus.size(), false);
  std::uint64_t tokens_used = 0;
  bool truncated = false;
  Json sections = Json::array();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const ProjectRanking& ranking = *results[i];
    for (std::size_t f = 0; f < focus.size(); ++f) found[f] = found[f] || ranking.found[f];
    // Budget left over in one section is not handed to the next.
    RenderedSection rendered = render_repo_map_section(ranking.ranked, plans[i].budget);
    const std::uint64_t total = ranking.ranked.size();
    tokens_used += rendered.used;
    // This flag reports a cut by budget alone; reaching the ranking limit is shown per section by
    // `rank_limited`.
    if (rendered.shown < total) truncated = true;
    Json section = Json::object();
    section["project"] = plans[i].project;
    section["shown"] = rendered.shown;
    section["total_ranked"] = total;
    section["rank_limit"] = kRepoMapRankLimit;
    // A ranking of exactly 200 rows also sets this, as the count alone cannot tell whether more
    // would have followed.
    section["rank_limited"] = total >= kRepoMapRankLimit;
    section["map"] = std::move(rendered.map);
    sections.push_back(std::move(section));
  }

  std::vector<std::string> missing;
  for (std::size_t f = 0; f < focus.size(); ++f)
    if (!found[f]) missing.push_back(focus[f]);
  std::vector<std::string> suggestions;
  if (!missing.empty()) {
    std::set<std::string> seen;
    for (const auto& plan : plans) {
      for (const auto& name : missing) {
        auto similar = plan.backend->similar_symbol_names(name, 5);
        // Suggestions are an extra, so a failed lookup is skipped and does not spoil a call whose
        // ranking succeeded.
        if (!similar.ok()) continue;
        // The set stores its own copy on insert, so the string can still be moved afterwards. A
        // name suggested by two projects is listed once.
        for (auto& suggestion : *similar)
          if (seen.insert(suggestion).second) suggestions.push_back(std::move(suggestion));
      }
    }
    // With no ids resolved the rankings are global, not the neighbourhood asked for, so an error
    // replaces them. An empty focus list has nothing missing and never gets here.
    if (missing.size() == focus.size()) {
      std::string joined;
      for (const auto& name : missing) joined += (joined.empty() ? "" : ", ") + name;
      ToolError refusal = tool_error_with_query(tool_error_new("focus_symbols_not_found"), joined);
      refusal = tool_error_with_did_you_mean(std::move(refusal), std::move(suggestions));
      return tool_error_with_hint(std::move(refusal), kAllMissingHint);
    }
  }

  Json reply = Json::object();
  // The effective budget after defaulting and clamping, which may differ from the requested
  // number.
  reply["token_budget"] = budget;
  reply["tokens_used"] = tokens_used;
  reply["truncated"] = truncated;
  reply["sections"] = std::move(sections);
  if (!missing.empty()) reply["focus_missing"] = missing;
  if (!missing.empty() && !suggestions.empty()) reply["did_you_mean"] = suggestions;
  if (warming) reply["projects_warming"] = *warming;
  if (auto excluded = worktree_link_names(call.server)) reply["projects_excluded_from_fan_out"] = *excluded;
  if (truncated) reply["hint"] = kTruncatedHint;
  return reply;
}

}  // namespace

const ToolDefinition& repo_map_tool() {
  // Built once, on the first call; later calls return the same object, so the reference stays
  // valid.
  static const ToolDefinition tool = define_tool<RepoMapArgs, &repo_map_handler>(
      "repo_map",
      "Map an unfamiliar area — use INSTEAD OF `tree` and reading files to guess the architecture. A token-budgeted "
      "map ranked by personalized PageRank over the resolved reference graph. Or pass `focus` with the names of the "
      "symbols you are about to change to get a map of exactly their neighbourhood (callers, callees, siblings) "
      "BEFORE editing.\n\n"
      "Renders one line per symbol (`line kind name — signature`) grouped under file paths, best-ranked first, "
      "filled greedily up to `token_budget` (default 1500). The response carries `tokens_used`, `truncated`, and per "
      "project `shown`/`total_ranked`, so you know what the budget cut. Fans out by default (primary section first, "
      "60% of the budget); `project` narrows it.\n\n"
      "Focus names must be EXACT symbol names: if ALL miss, the answer is a `focus_symbols_not_found` error with "
      "near-miss suggestions; if only SOME miss, the map is still returned and lists them in `focus_missing` "
      "(`did_you_mean` comes along only when near-miss suggestions exist) — check that field before trusting the "
      "coverage of every requested neighbourhood. The miss check covers only CONSULTED projects: when "
      "`projects_warming` is non-empty a missing name may live in a link that is still warming, so retry after "
      "warm-up before concluding it does not exist.\n\n"
      "Briefly after server start the tool returns a structured `warming_up` error; retry in 1-2 seconds.",
      optional<&RepoMapArgs::focus>(
          "focus",
          "Optional focus symbol NAMES (not ids). The map is personalized: the neighborhood of these symbols "
          "ranks first. Pass the symbols you're about to change; omit for a global architecture map."),
      optional<&RepoMapArgs::token_budget>(
          "token_budget",
          "Token budget for the rendered map. Default 1500, clamped to [256, 8000]. The response reports "
          "`tokens_used` and `truncated`."),
      optional<&RepoMapArgs::project>(
          "project",
          "Narrow to one project. Omit (default) to fan out: one section per project, primary first, primary "
          "gets 60% of the budget and links share the rest."));
  return tool;
}

}  // namespace vossik::mcp_server
