/*
 * Answers a `search_symbols` tool call, from argument checks to the finished reply. A lone query
 * goes straight to `search_symbols_query`; a list runs one query after another, and each rendered
 * reply is parsed back and nested under `batches`. A query without a project is handed to the
 * fan-out, while one with a project is routed, searched for one page and turned into rows or a
 * refusal. A tally filled during the search travels with the reply into `search_symbols_results`,
 * which adds the token-tier fields last. The tool definition at the end ties the argument fields
 * to the text that clients read.
 */
#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/symbol_judgements_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/search/search_symbols_internal.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

// Largest page a single query may ask for. A larger `limit` is cut rather than refused, so 500
// becomes 100, while 0 passes through unchanged and keeps its count-only meaning.
constexpr std::uint64_t kSymbolPageCap = 100;

}  // namespace

// An `McpError` from one query ends the whole batch and discards the answers gathered so far. A
// tool-level refusal is an ordinary `ToolResult`, so it becomes one entry and the remaining
// queries still run.
ToolReply search_symbols_call(const IndexServer& server, const SearchSymbolsArgs& args) {
  auto batch = check_query_batch(args.query, args.cursor);
  if (auto* refusal = std::get_if<ToolError>(&batch)) return tool_error_reply(*refusal);
  // `QueryBatch` holds pointers, not copies, so the strings behind them have to stay alive until
  // the last query has been answered.
  if (auto* single = std::get_if<const std::string*>(&std::get<QueryBatch>(batch)))
    return search_symbols_query(server, args, **single);
  const auto& list = *std::get<const std::vector<std::string>*>(std::get<QueryBatch>(batch));
  Json batches = Json::array();
  // Entries follow the order of the list, and a query listed twice is searched twice. The filters,
  // `limit` and `project` are the same for each of them.
  for (const std::string& query : list) {
    ToolReply reply = search_symbols_query(server, args, query);
    if (auto* error = std::get_if<McpError>(&reply)) return *error;
    // The reply has already been rendered to content at this point. Parsing it back lets it sit in
    // `batches` as JSON instead of as an escaped string.
    auto value = reparse_tool_result(std::get<ToolResult>(reply).content);
    if (auto* error = std::get_if<McpError>(&value)) return *error;
    batches.push_back(query_echo(query, std::get<Json>(std::move(value))));
  }
  std::uint64_t refused = 0;
  // Adds a bool to the counter: three entries of which one has a top-level `error` key give
  // `entries_refused` 1. This depends on `query_echo` leaving that key at the top level of the
  // entry.
  for (const auto& entry : batches) refused += entry.is_object() && entry.contains("error");
  Json out = Json::object();
  out["batches"] = std::move(batches);
  out["entries_refused"] = refused;
  return tool_json_reply(out);
}

ToolReply search_symbols_query(const IndexServer& server, const SearchSymbolsArgs& args, const std::string& query) {
  const std::uint64_t limit = std::min(args.limit, kSymbolPageCap);
  auto format_or = parse_response_format(args.response_format);
  if (auto* refusal = std::get_if<ToolError>(&format_or)) return tool_error_reply(*refusal);
  const ResponseFormat format = std::get<ResponseFormat>(format_or);
  // An empty project string means the same as an omitted one. The literal "primary" is not empty,
  // so it goes on to `route_project` and is searched alone.
  if (!args.project || args.project->empty())
    return symbol_search_fan_out(server, query, limit, args, format);

  auto routed = route_project(server, args.project);
  if (!routed.ok()) return tool_error_reply(routed.error());
  RoutedProject project = std::move(routed).value();
  // A cursor is checked against the snapshot token before the search; a
  // first page takes the token from what the search read.
  std::optional<std::string> token;
  if (args.cursor) token = read_snapshot_token(*project.backend, project.name);
  auto offset_or = decode_page_cursor(args.cursor, token);
  if (auto* refusal = std::get_if<ToolError>(&offset_or)) return tool_error_reply(*refusal);
  const std::uint64_t offset = std::get<std::uint64_t>(offset_or);
  auto found = project.backend->search_symbols_ex(query, args.kind, args.lang, args.path_glob, limit, offset);
  if (!found.ok()) return tool_error_reply(map_daemon_call_error(found.error()));
  // Only a first page reads its token here. A continued page keeps the one its cursor was checked
  // against, and `encode_page_cursor` below binds the next cursor to whichever of the two is held.
  if (!args.cursor) token = page_snapshot_token(server, *project.backend, project.name);
  daemon::SymbolSearch search = std::move(found).value();
  // The name as the caller passed it serves both as the tally key and as the label given to the
  // rows. `search_symbols_results` looks up a row's `project` among the tally keys, so the two
  // have to stay equal.
  const std::string& name = *args.project;
  SymbolSearchTally tally;
  record_symbol_search(tally, name, search.total, search.tier);

  // No rows is a refusal only if rows were asked for; with `limit` 0 an empty page is the expected
  // answer and goes on to report `total`. An offset past the last match also lands here, which is
  // why the disclosure weighs the cursor as well.
  if (search.rows.empty() && limit > 0) {
    auto similar = project.backend->similar_symbol_names(query, 5);
    // A failed lookup of similar names costs only the suggestions, and the refusal is still sent.
    // Names equal to the query apart from case are dropped, as they would suggest what was just
    // typed.
    std::vector<std::string> suggestions =
        similar.ok() ? drop_names_equal_ci(std::move(similar).value(), query) : std::vector<std::string>{};
    auto others = other_checkouts_of(server, {name});
    auto population = search_symbols_scope_disclosure(args, {project.backend}, query, others);
    ToolError refusal = symbol_not_found_refusal(
        query, std::move(suggestions),
        "Try a shorter prefix, drop the filters, or use search_text for substring search inside source. "
        "`empty_population` says whether the query or a filter is the reason.",
        population);
    // The refusal passes through the same last step as a page, because a refused name-token
    // fallback has to change its basis from `measured` to `refused`.
    return search_symbols_results(tool_error_reply(refusal), tally);
  }
  FanOutEnvelope envelope;
  envelope.total = search.total;
  envelope.next_cursor = encode_page_cursor(offset, limit, search.total, token);
  const std::optional<std::string> workspace = workspace_id_for_project(server, name);
  for (auto& row : search.rows) attach_stable_handle(row, workspace, name);
  // Holds plain pointers into `search.rows`, so the note must be built before the rows are moved
  // into the reply below.
  std::vector<const daemon::SymbolRow*> census;
  for (const auto& row : search.rows) census.push_back(&row);
  envelope.note = name_fallback_census_note(census);
  // Only the chosen branch is evaluated, so the rows are moved once. The handles were attached in
  // place beforehand and travel with them.
  ToolReply reply = format == ResponseFormat::concise
                        ? search_symbols_fan_out_reply_concise(envelope, symbol_rows_to_concise(std::move(search.rows), name))
                        : search_symbols_fan_out_reply(envelope, symbol_rows_to_fan_out_rows(std::move(search.rows), name));
  return search_symbols_results(std::move(reply), tally);
}

// Adapts the reply to the framework's outcome type: the error is copied out first, after which the
// reply can only hold a `ToolResult`.
ToolOutcome search_symbols(const ToolCall& call, const SearchSymbolsArgs& args) {
  ToolReply reply = search_symbols_call(call.server, args);
  if (auto* error = std::get_if<McpError>(&reply)) return *error;
  return std::get<ToolResult>(std::move(reply));
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The default page size of 20 appears in the `limit` entry, in its description and as the
// initializer in `SearchSymbolsArgs`; a change has to reach all three.
const ToolDefinition& search_symbols_tool() {
  static const ToolDefinition tool = define_tool<SearchSymbolsArgs, &search_symbols>(
      "search_symbols",
      "Find symbols by name across the indexed projects — use INSTEAD OF `grep` for a function/class/type name when "
      "you want resolved hits with signatures + reference counts, not raw text matches. ASCII case-insensitive PREFIX "
      "match on the symbol name only; when nothing matches by prefix, names containing the query's tokens may follow, "
      "tagged `matched_by: \"name_tokens\"` and ranked last. For text inside source (comments, string literals, code "
      "snippets) use `search_text`. An EMPTY `query` is browse mode: it matches every symbol and returns the whole "
      "table ranked by `ref_count` (paginated with `cursor`). `limit=0` is count-only.\n\n"
      "Every row carries BOTH denominators: `ref_count` (references that RESOLVED to this symbol) and "
      "`name_fallback_count` (same-name, same-language references that resolved to nothing). The second is an UPPER "
      "BOUND on how much the first undercounts, NOT more references: for a common name it is dominated by unrelated "
      "same-name uses, nearly all of them standard-library calls that share the name.\n\n"
      "A 0 IS EARNED: it ships only where the index holds a USE-BEARING row with this name (an `import` names, never "
      "uses), and then means no unresolved reference matches this symbol's name, language and call shape. Where "
      "there is no such row the field is ABSENT and `name_fallback_unmeasured` names why, in the row. "
      "`name_fallback_shape_excluded` counts the same-name unresolved calls the CALL-SHAPE filter dropped, so a 0 "
      "beside a non-zero there is about the filter, not the symbol: read it as \"cannot tell unused from "
      "unrecorded\", never as unused. Which zeros are vacuous is MEASURED in `project_overview.count_basis`. NOT the "
      "same population as `same_name_unresolved` of `safe_delete`, which is name-only across all reference kinds and "
      "therefore much larger. ABSENT = not reported (an import row, or a daemon from before name-fallback counts), never "
      "zero.\n\n"
      "The pair reconciles with `find_references` at its DEFAULT `exclude_tests=false`: `ref_count == "
      "total_resolved` and `ref_count + name_fallback_count == total`; with `exclude_tests=true` those totals are "
      "filtered and do NOT match. `id` is `null` for import pseudo-symbols (jump via `path` + `start_line`).\n\n"
      "Fans out across projects by default (see `project`); merged hits keep the ranking, and each row's `project` "
      "routes follow-up `get_symbol`/`read_code` calls. Cursors are single-query: replay them VERBATIM, never beside "
      "a list of queries; resource `vossik://docs/cursors`. Ranking: exact match, then minified last, then "
      "definitions before imports, then `ref_count` descending, then shorter path, then name.",
      required<&SearchSymbolsArgs::query>(
          "query",
          "Symbol name fragment — or a LIST of them, run in one call, each\nwith its own `batches` entry. "
          "ASCII case-insensitive prefix match."),
      optional<&SearchSymbolsArgs::kind>("kind", "Optional kind filter (e.g. \"function\", \"class\", \"method\")."),
      optional<&SearchSymbolsArgs::lang>("lang", "Optional language filter (e.g. \"rust\", \"python\")."),
      optional<&SearchSymbolsArgs::path_glob>("path_glob", "Optional GLOB to restrict to file paths."),
      defaulted<&SearchSymbolsArgs::limit>(
          "limit", 20, "Page size, default 20; `0` = count only: `results: []`, real `total`, `next_cursor: null`."),
      optional<&SearchSymbolsArgs::cursor>(
          "cursor",
          "Opaque cursor from `next_cursor`. Pass it back VERBATIM or get\n`invalid_cursor`. Resource "
          "`vossik://docs/cursors`."),
      optional<&SearchSymbolsArgs::project>(
          "project",
          "Narrow to one project. Omit (default) to fan out across primary + every available linked project; "
          "each hit is tagged with its `project`. Pass the literal \"primary\" to scope to primary only.").trimmed(),
      optional<&SearchSymbolsArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise keeps id/name/kind/path/lines/truncated "
          "signature/ref_count/project/parent_id — roughly half the tokens. Use concise when scanning many "
          "results before drilling into one.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
