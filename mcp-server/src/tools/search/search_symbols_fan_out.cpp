// One `search_symbols` query over the primary and every attached linked
// project: asked at once, the rows of all projects ranked into one page, and
// paged by one offset per project (rows that lost the ranking are asked for
// again on the next page).
#include <algorithm>
#include <functional>

#include "encoding/rows/result_orderings_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/symbol_judgements_internal.hpp"
#include "tools/search/search_fan_out_internal.hpp"
#include "tools/search/search_symbols_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::mcp_server {

// Only the query and the three filters take part. A cursor can therefore be continued with another
// `limit` or `response_format`, while a changed filter changes the binding.
std::string search_symbols_fingerprint(std::string_view query, const SearchSymbolsArgs& args) {
  return fan_out_binding("search_symbols", {std::string(query), args.kind, args.lang, args.path_glob});
}

// Asks each project for a full page from its own offset, merges and ranks the rows, cuts them to
// `limit` and advances each offset by the rows that survived. A failure in any project fails the
// whole query instead of returning a partial ranking.
ToolReply symbol_search_fan_out(const IndexServer& server, const std::string& query, std::uint64_t limit,
                                const SearchSymbolsArgs& args, ResponseFormat format) {
  const std::string fingerprint = search_symbols_fingerprint(query, args);
  auto plan_or = fan_out_projects(server);
  if (!plan_or.ok()) return tool_error_reply(plan_or.error());
  FanOutPlan plan = std::move(plan_or).value();
  const std::vector<FanOutTarget>& projects = plan.targets;
  const std::optional<std::vector<std::string>> excluded = worktree_link_names(server);
  // A cursor is checked against the token before anything is searched; a
  // first page takes the token from what its searches read.
  std::optional<std::string> token;
  ProjectOffsets decoded;
  if (args.cursor) {
    token = fan_out_snapshot_token(projects);
    auto offsets = decode_cursor(*args.cursor, fingerprint, token);
    if (auto* refusal = std::get_if<ToolError>(&offsets)) return tool_error_reply(*refusal);
    decoded = std::get<ProjectOffsets>(std::move(offsets));
    if (auto refusal = check_cursor_projects(decoded, *args.cursor, projects)) return tool_error_reply(*refusal);
  }
  ProjectOffsets start;
  // Covers every target, so the `at` lookup in the tasks below cannot miss. On a first page
  // `decoded` is empty and all offsets are 0; on a later page a target that the cursor does not
  // name also starts at 0.
  for (const auto& p : projects) start[p.name] = decoded.count(p.name) ? decoded.at(p.name) : 0;

  // Each slot starts as an error and is overwritten by its own task, so a slot that was never
  // filled would be reported as a failure, not read as an empty result.
  std::vector<Result<daemon::SymbolSearch>> results(projects.size(), Result<daemon::SymbolSearch>(Error("not run")));
  std::vector<std::function<void()>> calls;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    calls.emplace_back([&, i] {
      // Each project is asked for `limit` rows, not a share of them, because the best rows may all
      // belong to one project.
      results[i] =
          projects[i].backend->search_symbols_ex(query, args.kind, args.lang, args.path_glob, limit, start.at(projects[i].name));
    });
  }
  daemon::run_concurrently(calls);
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // The first failure in plan order is the one reported, whichever call failed first in time.
    if (!results[i].ok()) return tool_error_reply(map_project_call_error(results[i].error(), projects[i].name));
  }
  if (!args.cursor) token = fan_out_page_token(server, projects);

  SymbolSearchTally tally;
  std::uint64_t summed = 0;
  std::vector<FanOutSymbolRow> rows;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    daemon::SymbolSearch& search = *results[i];
    record_symbol_search(tally, projects[i].name, search.total, search.tier);
    summed = summed > UINT64_MAX - search.total ? UINT64_MAX : summed + search.total;
    if (search.rows.empty()) continue;
    const std::optional<std::string> workspace = workspace_id_for_project(server, projects[i].name);
    for (auto& row : search.rows) {
      attach_stable_handle(row, workspace, projects[i].name);
      rows.push_back(FanOutSymbolRow{projects[i].name, std::move(row)});
    }
  }

  if (rows.empty() && limit > 0) {
    std::vector<std::string> suggestions;
    // Suggestions come from the primary alone, and only while it is attached. In any other state
    // the refusal goes out without them.
    if (auto slot = server.projects.find("primary"); slot != server.projects.end()) {
      const AttachState state = read_attach_state(slot->second);
      if (const auto* attached = std::get_if<Attached>(&state)) {
        auto similar = attached->backend->similar_symbol_names(query, 5);
        if (similar.ok()) suggestions = drop_names_equal_ci(std::move(similar).value(), query);
      }
    }
    std::vector<std::string> searched;
    for (const auto& p : projects) searched.push_back(p.name);
    // Sorted in a copy, so the hint lists the names alphabetically while `searched` keeps the plan
    // order.
    std::vector<std::string> sorted = searched;
    std::sort(sorted.begin(), sorted.end());
    std::string searched_list;
    for (const auto& name : sorted) searched_list += (searched_list.empty() ? "" : ", ") + name;
    std::string not_searched;
    if (excluded && !excluded->empty()) {
      std::string names;
      for (const auto& name : *excluded) names += (names.empty() ? "" : ", ") + name;
      not_searched = " NOT searched: " + names +
                     " \u2014 worktree link(s), never part of a fan-out because they hold a second copy of the same "
                     "files. Pass `project=\"" +
                     excluded->front() + "\"` to search one.";
    }
    const std::string hint = "Searched: " + searched_list + "." + not_searched +
                             " Try a shorter prefix, drop filters, or use search_text for substring search inside "
                             "source. `empty_population` says whether the query or a filter is the reason.";
    auto others = other_checkouts_of(server, searched);
    std::vector<std::shared_ptr<daemon::IndexBackend>> backends;
    for (const auto& p : projects) backends.push_back(p.backend);
    auto population = search_symbols_scope_disclosure(args, backends, query, others);
    return search_symbols_results(
        tool_error_reply(symbol_not_found_refusal(query, std::move(suggestions), hint, population)), tally);
  }

  if (rows.size() > 1) {
    // The sort is stable, so rows that rank equal stay in plan order and, within a project, in the
    // order its backend returned them. Paging relies on that: an offset stands for the first rows
    // of one project's own sequence.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const FanOutSymbolRow& a, const FanOutSymbolRow& b) { return rank_search_hits(a, b, query); });
  }
  // Has to come before the offsets are advanced, or rows cut from this page would be skipped on
  // the next.
  if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  ProjectOffsets next = start;
  // With `limit` 3 and offsets a=0 and b=0, a page that keeps two rows of `a` and one of `b` gives
  // a=2 and b=1. The rows of `b` that were cut are fetched again from offset 1.
  for (const auto& row : rows) ++next[row.project];
  std::uint64_t next_sum = 0;
  for (const auto& [name, offset] : next) next_sum = next_sum > UINT64_MAX - offset ? UINT64_MAX : next_sum + offset;

  FanOutEnvelope envelope;
  envelope.projects_warming = plan.attaching;
  envelope.projects_excluded_from_fan_out = excluded;
  envelope.total = summed;
  // Compares rows consumed with rows matched: offsets summing to 3 against totals of 10 + 4 leave
  // more to read, so a cursor is written. With `limit` 0 the offsets would never advance, so none
  // is given.
  if (limit > 0 && next_sum < summed) envelope.next_cursor = encode_fan_out_cursor(next, fingerprint, token);
  // Pointers into `rows` are taken only after sorting and cutting, which move or destroy elements,
  // and are used up before the concise branch moves the rows away.
  std::vector<const daemon::SymbolRow*> census;
  for (const auto& row : rows) census.push_back(&row.row);
  envelope.note = name_fallback_census_note(census);
  ToolReply reply = format == ResponseFormat::concise ? search_symbols_fan_out_reply_concise(envelope, fan_out_rows_to_concise(std::move(rows)))
                                                      : search_symbols_fan_out_reply(envelope, rows);
  return search_symbols_results(std::move(reply), tally);
}

}  // namespace vossik::mcp_server
