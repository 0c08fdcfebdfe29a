// One `search_text` query: the named-project road here, the fan-out road in
// search_text_fan_out.cpp, and what both do once their page is chosen.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/json_edit_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "tools/search/search_text_internal.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/fts_query.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

// Takes one query from its arguments to a finished reply. `search_text_query` settles page size
// and format, then either hands over to the fan-out or searches the named project itself; both
// roads fill a `TextPage` and end in `finish_text_reply`, which adds line details, hints and
// disclosures before encoding. Two counts travel side by side: `index_total` is what the index
// matched, `envelope.total` what remains after the whole-word check, and they are equal for a
// plain search. The failure and short-term helpers serve both roads.
constexpr std::string_view kSyntaxHint =
    "FTS5 query syntax: plain words \u2192 AND, \"foo bar\" \u2192 phrase, foo* \u2192 prefix. Special characters "
    "like - or : need quoting.";

}  // namespace

std::optional<std::string> broad_match_hint(std::uint64_t total, std::string_view query) {
  // The bound itself counts as narrow: 200 files give no hint, 201 do.
  if (total <= kBroadMatchFiles) return std::nullopt;
  return fmt::format(
      "Broad match: {} files contain \"{}\". Narrow with `path_glob`/`lang`/`category`, pass `whole_word=true`, or use "
      "`search_symbols` if you're looking for a definition.",
      total, query);
}

// A failed index search: the syntax refusal, the index still being built,
// else an internal error.
ToolReply search_failure_reply(const Error& error, std::string_view query) {
  // Has to come before the text tests and the fallback, or an index still being built would be
  // logged as an internal error.
  if (daemon::first_index_progress_of(error)) return tool_error_reply(map_daemon_call_error(error));
  const std::string text = error_text(error);
  // The syntax case is recognised by the wording of the message alone; an error without either
  // phrase is reported as internal.
  if (text.find("fts5:") != std::string::npos || text.find("syntax error") != std::string::npos) {
    return tool_error_reply(
        tool_error_with_hint(tool_error_with_query(tool_error_new("search_text_syntax"), query), kSyntaxHint));
  }
  return log_internal_tool_error(error);
}

std::variant<std::optional<TextScan>, McpError> short_terms_block(std::string_view query, std::uint64_t index_total) {
  auto terms = daemon::short_fts_terms(query);
  if (!terms.ok()) return log_internal_tool_error(terms.error());
  // An empty optional means that no term is short, which differs from the error above: callers
  // return the error but carry on without a block.
  if (terms->empty()) return std::optional<TextScan>();
  return std::optional<TextScan>(text_scan_block(std::move(*terms), index_total));
}

ToolReply search_text_query(const IndexServer& server, const SearchTextArgs& args, const std::string& query,
                            bool complete_rows) {
  // The cap holds on both roads: a limit of 500 becomes 100.
  const std::uint64_t page_size = std::min(args.limit, kSearchPageCap);
  auto format = parse_response_format(args.response_format);
  if (auto* refusal = std::get_if<ToolError>(&format)) return tool_error_reply(*refusal);
  const bool concise = std::get<ResponseFormat>(format) == ResponseFormat::concise;
  // An empty project name counts as none given, so it fans out too.
  if (!args.project || args.project->empty()) return fan_out_search_text(server, query, page_size, concise, args, complete_rows);

  auto routed = route_project(server, args.project);
  if (!routed.ok()) return tool_error_reply(routed.error());
  RoutedProject project = std::move(routed).value();
  // The name as the caller gave it keys the rows as well as `roots` and `backends`. The three must
  // agree, because `finish_text_reply` skips a row whose project it cannot find there.
  const std::string& name = *args.project;
  const std::optional<std::string> token = read_snapshot_token(*project.backend, project.name);
  auto offset_or = decode_page_cursor(args.cursor, token);
  if (auto* refusal = std::get_if<ToolError>(&offset_or)) return tool_error_reply(*refusal);
  const std::uint64_t offset = std::get<std::uint64_t>(offset_or);

  daemon::TextHitPage index_page;
  bool rows_complete = true;
  if (args.whole_word) {
    // The window takes no offset: the cursor counts hits that passed the disk check, so the page
    // can only be cut after that check.
    auto window = word_window(*project.backend, query, args, complete_rows);
    if (!window.ok()) return search_failure_reply(window.error(), query);
    index_page = std::move(window->page);
    rows_complete = window->rows_complete;
  } else {
    auto result = project.backend->search_text(query, args.lang, args.path_glob, args.category, args.context_tokens,
                                               page_size, offset);
    if (!result.ok()) return search_failure_reply(result.error(), query);
    index_page = std::move(result).value();
  }

  auto scan_or = short_terms_block(query, index_page.total);
  if (auto* error = std::get_if<McpError>(&scan_or)) return *error;
  std::optional<TextScan> text_scan = std::get<std::optional<TextScan>>(std::move(scan_or));

  TextPage page;
  page.index_total = index_page.total;
  page.envelope.text_scan = std::move(text_scan);
  std::vector<daemon::TextHit> hits;
  if (args.whole_word) {
    auto matcher = whole_word_matcher(query, index_page.rows);
    if (auto* refusal = std::get_if<ToolError>(&matcher)) return tool_error_reply(*refusal);
    // Taken now because the body check moves the rows away.
    const std::uint64_t examined = index_page.rows.size();
    // The rows of the page's first candidates are read while the files are
    // checked (see `rows_ahead`).
    std::vector<std::string> ahead_paths;
    if (!rows_complete && std::get<WholeWordMatcher>(matcher).pattern) {
      // Paths are copied before the two tasks start, since one of them empties `index_page.rows`.
      // Offset 20 with page size 20 picks candidates 20 to 39, or fewer at the window's end.
      for (std::uint64_t k = offset; k < index_page.rows.size() && k - offset < page_size; ++k)
        ahead_paths.push_back(index_page.rows[k].path);
    }
    std::map<std::string, daemon::TextHit> known;
    std::vector<daemon::TextHit> kept;
    std::vector<std::function<void()>> work;
    work.emplace_back([&] {
      kept = whole_word_body_check(std::move(index_page.rows), project.root, std::get<WholeWordMatcher>(matcher),
                                   "search_text whole_word: indexed path failed safe_resolve, skipping", "");
    });
    if (!ahead_paths.empty()) {
      work.emplace_back(
          [&] { known = rows_ahead(*project.backend, query, args.context_tokens, std::move(ahead_paths)); });
    }
    daemon::run_concurrently(work);
    page.envelope.total = kept.size();
    // Both ends are clamped to the kept hits: offset 40, page size 20 and 45 kept give 40 to 45,
    // while offset 50 gives an empty page.
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kept.size()));
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(from + page_size, kept.size()));
    hits.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(to)));
    if (!rows_complete) {
      std::vector<daemon::TextHit*> shown;
      // Completion overwrites the hits through these pointers, so `hits` must keep its size until
      // it is done.
      for (auto& hit : hits) shown.push_back(&hit);
      auto completed = complete_word_rows(*project.backend, query, args.context_tokens, shown, std::move(known));
      if (!completed.ok()) return search_failure_reply(completed.error(), query);
      // The index no longer matches a shown hit, so the query is run from the start, this time
      // asking for full rows.
      if (!*completed) return search_text_query(server, args, query, true);
    }
    page.envelope.whole_word_window =
        whole_word_window(examined, index_page.total, examined >= kWholeWordCandidateLimit,
                          page.envelope.text_scan.has_value());
  } else {
    page.envelope.total = index_page.total;
    hits = std::move(index_page.rows);
  }
  // `envelope.total` must be set by now on either road: it is the kept count for whole words and
  // the index count otherwise.
  page.envelope.next_cursor = encode_page_cursor(offset, page_size, page.envelope.total, token);
  for (auto& hit : hits) page.rows.push_back(TextHitRow{name, std::move(hit), std::nullopt});
  page.roots[name] = project.root;
  page.backends[name] = project.backend;
  page.searched.push_back(project.backend);
  page.searched_names.push_back(project.name);
  return finish_text_reply(server, std::move(page), args, query, concise);
}

ToolReply finish_text_reply(const IndexServer& server, TextPage page, const SearchTextArgs& args,
                            std::string_view query, bool concise) {
  std::optional<LineBudget> widening;
  // Widening comes first because the two steps after it work on each hit's listed lines; run
  // later, it could list lines with no text or symbol.
  if (args.max_lines_per_file) {
    widening = widen_match_lines(page.rows, page.roots, query, *args.max_lines_per_file, args.line_text,
                                 args.whole_word);
  }
  if (args.line_text) {
    for (auto& row : page.rows) {
      auto root = page.roots.find(row.project);
      if (root != page.roots.end()) validate_search_hit_path(row.hit, root->second);
    }
  }
  if (args.enclosing_symbol) {
    for (auto& row : page.rows) {
      auto backend = page.backends.find(row.project);
      if (backend != page.backends.end()) fill_enclosing_symbols(row.hit, *backend->second);
    }
  }
  FanOutEnvelope& e = page.envelope;
  // The hint and the brace note use the total shown to the caller, while the scans below use the
  // index's own count. A whole-word search that rejects every candidate therefore does not count
  // as an empty index result.
  e.hint = broad_match_hint(e.total, query);
  e.note = path_glob_brace_warning(args.path_glob, e.total);
  e.separator_scan = scan_separator_spellings(page.searched, args, query, page.index_total);
  std::optional<UnsearchedRoots> others;
  if (page.index_total == 0) others = other_checkouts_of(server, page.searched_names);
  e.empty_population =
      search_text_scope_disclosure(others, page.searched, args, query, page.index_total, e.text_scan.has_value());

  bool any_origin = false;
  for (auto& row : page.rows) {
    // Computed before the concise form replaces the rows. The explanation of the origins is added
    // once for the reply, and only if some row has one.
    row.snippet_origin = snippet_origin_of(row.hit.line, row.hit.snippet_line);
    any_origin = any_origin || row.snippet_origin.has_value();
  }
  if (any_origin) e.snippet_origin_semantics = std::string(kSnippetOriginSemantics);

  ToolReply reply;
  if (concise) {
    for (auto& row : page.rows) row = concise_text_hit_row(std::move(row));
    reply = search_text_reply_origin_last(e, page.rows);
  } else {
    reply = search_text_reply_origin_first(e, page.rows);
  }
  if (!widening) return reply;
  // The line budget is not part of the envelope, so it is added to the reply after encoding, and
  // only when `max_lines_per_file` was given.
  return attach_lines_widening(std::move(reply), line_budget_to_json(*widening));
}

}  // namespace vossik::mcp_server
