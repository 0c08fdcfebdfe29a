// One `search_text` query over the primary and every attached linked
// project: asked at once, pages merged in project order, paged by one
// offset per project.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <functional>
#include <map>

#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "tools/search/search_text_internal.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::mcp_server {

// Answers a query in one of two ways that share the merge at the end. A plain search takes index
// rows from each project's offset; a whole-word search reads each project's candidate window from
// its first file, checks the file texts on disk and applies the offsets to the hits that pass.
// Concurrent calls write to slots numbered by project, and the slots are then read in order, so
// the page does not depend on which project answers first. The fingerprint and the snapshot token
// go into both reading the incoming cursor and writing the next one.
std::string search_text_fingerprint(std::string_view query, const SearchTextArgs& args) {
  return fan_out_binding("search_text", {std::string(query), args.lang, args.path_glob, args.category,
                                         args.whole_word ? std::optional<std::string>("w") : std::nullopt});
}

ToolReply fan_out_search_text(const IndexServer& server, const std::string& query, std::uint64_t limit, bool concise,
                              const SearchTextArgs& args, bool complete_rows) {
  const std::string fingerprint = search_text_fingerprint(query, args);
  auto plan_or = fan_out_projects(server);
  if (!plan_or.ok()) return tool_error_reply(plan_or.error());
  FanOutPlan plan = std::move(plan_or).value();
  const std::vector<FanOutTarget>& projects = plan.targets;
  const std::optional<std::string> token = fan_out_snapshot_token(projects);

  ProjectOffsets decoded;
  if (args.cursor) {
    auto offsets = decode_cursor(*args.cursor, fingerprint, token);
    if (auto* refusal = std::get_if<ToolError>(&offsets)) return tool_error_reply(*refusal);
    decoded = std::get<ProjectOffsets>(std::move(offsets));
    if (auto refusal = check_cursor_projects(decoded, *args.cursor, projects)) return tool_error_reply(*refusal);
  }
  const std::uint64_t window = args.whole_word ? kWholeWordCandidateLimit : limit;
  ProjectOffsets start;
  // Every project gets an entry, 0 when the cursor does not name it, so the later `start.at`
  // lookups cannot throw.
  for (const auto& p : projects) start[p.name] = decoded.count(p.name) ? decoded.at(p.name) : 0;

  std::vector<Result<daemon::TextHitPage>> results(projects.size(), Result<daemon::TextHitPage>(Error("not run")));
  // `char` rather than `bool`: `std::vector<bool>` packs its elements into shared bits, and the
  // concurrent calls below write neighbouring elements without a lock.
  std::vector<char> rows_complete(projects.size(), 1);
  std::vector<std::function<void()>> calls;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // `i` is captured by value because the loop moves on before the call runs; each call writes
    // only slot `i`.
    calls.emplace_back([&, i] {
      if (!args.whole_word) {
        // Asks each project for a whole page of `limit` rows, since the projects before it may
        // contribute none; the surplus is cut after the merge.
        results[i] = projects[i].backend->search_text(query, args.lang, args.path_glob, args.category,
                                                      args.context_tokens, window, start.at(projects[i].name));
        return;
      }
      auto files = word_window(*projects[i].backend, query, args, complete_rows);
      if (!files.ok()) {
        results[i] = std::move(files).error();
        return;
      }
      rows_complete[i] = files->rows_complete;
      results[i] = std::move(files->page);
    });
  }
  daemon::run_concurrently(calls);
  std::uint64_t summed = 0;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& result = results[i];
    // One failed project fails the whole query, and the first failure in project order decides the
    // reply. An index still being built is tested first so that the reply can name the project.
    if (!result.ok() && daemon::first_index_progress_of(result.error()))
      return tool_error_reply(map_project_call_error(result.error(), projects[i].name));
    if (!result.ok()) return search_failure_reply(result.error(), query);
    // Saturates instead of wrapping: with `summed` at UINT64_MAX - 5 and a total of 10, the result
    // is UINT64_MAX.
    summed = summed > UINT64_MAX - result->total ? UINT64_MAX : summed + result->total;
  }

  auto scan_or = short_terms_block(query, summed);
  if (auto* error = std::get_if<McpError>(&scan_or)) return *error;

  TextPage page;
  page.index_total = summed;
  page.envelope.text_scan = std::get<std::optional<TextScan>>(std::move(scan_or));
  page.envelope.projects_warming = plan.attaching;
  page.envelope.projects_excluded_from_fan_out = worktree_link_names(server);
  for (const auto& p : projects) {
    page.roots[p.name] = p.root;
    page.backends[p.name] = p.backend;
    page.searched.push_back(p.backend);
    page.searched_names.push_back(p.name);
  }

  std::vector<TextHitRow> rows;
  std::optional<std::size_t> ahead;
  std::map<std::string, daemon::TextHit> known;
  if (args.whole_word) {
    std::vector<daemon::TextHit> all_hits;
    // The rows are copied, as the body check later moves them out of `results`. One matcher is
    // built from all projects' hits and serves them all, so a refusal ends the whole query.
    for (const auto& result : results) all_hits.insert(all_hits.end(), result->rows.begin(), result->rows.end());
    auto matcher_or = whole_word_matcher(query, all_hits);
    if (auto* refusal = std::get_if<ToolError>(&matcher_or)) return tool_error_reply(*refusal);
    const WholeWordMatcher& matcher = std::get<WholeWordMatcher>(matcher_or);
    std::uint64_t examined = 0;
    std::uint64_t kept_total = 0;
    bool filled = false;
    // These counts have to be taken before the body check empties the row lists.
    for (const auto& result : results) {
      examined += result->rows.size();
      filled = filled || result->rows.size() >= kWholeWordCandidateLimit;
    }
    // The first project that can fill the page has its first candidates'
    // rows read while the files are checked.
    std::vector<std::string> ahead_paths;
    for (std::size_t i = 0; i < projects.size() && limit > 0 && matcher.pattern; ++i) {
      const std::vector<daemon::TextHit>& rows_i = results[i]->rows;
      const std::uint64_t from = start.at(projects[i].name);
      // Skips projects that already have full rows or whose offset lies past their window. The
      // offset counts checked hits, not candidates, so the paths chosen are a guess: with offset
      // 40 and limit 20 they are candidates 40 to 59. Rows guessed wrong are fetched by
      // `complete_word_rows`.
      if (rows_complete[i] || from >= rows_i.size()) continue;
      ahead = i;
      for (std::uint64_t k = from; k < rows_i.size() && k - from < limit; ++k) ahead_paths.push_back(rows_i[k].path);
      break;
    }
    // The projects' files are checked at once; their rows are taken in order.
    std::vector<std::vector<daemon::TextHit>> kept_of(projects.size());
    std::vector<std::function<void()>> work;
    work.emplace_back([&] {
      tbb::parallel_for(std::size_t{0}, projects.size(), [&](std::size_t i) {
        kept_of[i] = whole_word_body_check(std::move(results[i]->rows), projects[i].root, matcher,
                                           "fan_out_search_text whole_word: path failed safe_resolve",
                                           projects[i].name);
      });
    });
    if (ahead) {
      work.emplace_back([&] {
        known = rows_ahead(*projects[*ahead].backend, query, args.context_tokens, std::move(ahead_paths));
      });
    }
    daemon::run_concurrently(work);
    for (std::size_t i = 0; i < projects.size(); ++i) {
      std::vector<daemon::TextHit>& kept = kept_of[i];
      kept_total += kept.size();
      // An offset past the kept hits is clamped: offset 30 with 25 kept skips 25 and adds nothing
      // from this project.
      const std::uint64_t skip = std::min<std::uint64_t>(start.at(projects[i].name), kept.size());
      for (std::uint64_t k = skip; k < kept.size() && k - skip < limit; ++k) {
        rows.push_back(TextHitRow{projects[i].name, std::move(kept[k]), std::nullopt});
      }
    }
    page.envelope.total = kept_total;
    page.envelope.whole_word_window =
        whole_word_window(examined, summed, filled, page.envelope.text_scan.has_value());
  } else {
    for (std::size_t i = 0; i < projects.size(); ++i) {
      for (auto& hit : results[i]->rows) rows.push_back(TextHitRow{projects[i].name, std::move(hit), std::nullopt});
    }
    page.envelope.total = summed;
  }
  // Earlier projects fill the page first. With limit 20, 15 rows from the first project and 20
  // from the second, all 15 stay and 5 of the second follow.
  if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  if (args.whole_word) {
    // Full rows for the shown hits of projects whose window came bare.
    std::vector<std::vector<daemon::TextHit*>> shown(projects.size());
    for (auto& row : rows) {
      for (std::size_t i = 0; i < projects.size(); ++i) {
        // These pointers reach into `rows`, which must not grow or shrink until the completions
        // have run.
        if (projects[i].name == row.project && !rows_complete[i]) shown[i].push_back(&row.hit);
      }
    }
    std::vector<Result<bool>> completed(projects.size(), Result<bool>(true));
    std::vector<std::function<void()>> completions;
    for (std::size_t i = 0; i < projects.size(); ++i) {
      if (shown[i].empty()) continue;
      completions.emplace_back(
          [&, i] {
            // Only the project the rows were read for may take `known`; the others get an empty
            // map, so the map is moved from once at most. An unset `ahead` equals no index.
            completed[i] = complete_word_rows(*projects[i].backend, query, args.context_tokens, shown[i],
                                              ahead == i ? std::move(known) : std::map<std::string, daemon::TextHit>());
          });
    }
    daemon::run_concurrently(completions);
    for (const auto& done : completed) {
      if (!done.ok()) return search_failure_reply(done.error(), query);
    }
    for (const auto& done : completed) {
      // False means that the index changed under a shown hit. The whole query starts over, cursor
      // and snapshot token included, because rows from two index states must not share a page.
      // Errors of all projects are looked at before this.
      if (!*done) return fan_out_search_text(server, query, limit, concise, args, true);
    }
  }

  ProjectOffsets next = start;
  // Counts only rows that survived the cut, so a project's dropped rows come first on its next
  // page; a project that showed nothing keeps its offset.
  for (const auto& row : rows) ++next[row.project];
  std::uint64_t next_sum = 0;
  for (const auto& [name, offset] : next) next_sum = next_sum > UINT64_MAX - offset ? UINT64_MAX : next_sum + offset;
  // With offsets 15 and 5 and a total of 35, 20 is below 35 and a cursor is given. Limit 0 gives
  // none, since it would point at the same place again.
  if (limit > 0 && next_sum < page.envelope.total) page.envelope.next_cursor = encode_fan_out_cursor(next, fingerprint, token);

  page.rows = std::move(rows);
  return finish_text_reply(server, std::move(page), args, query, concise);
}

}  // namespace vossik::mcp_server
