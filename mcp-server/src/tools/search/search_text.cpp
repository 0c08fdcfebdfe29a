/*
 * Answers the text search tool call for one query or a list of them. A single query's reply goes
 * back as it came, while the entries of a list run one after another through the same timed path,
 * and each reply is parsed back into JSON and nested in one combined object. Refusals of arguments
 * travel inside ordinary replies, whereas an McpError is handed up separately and ends the call.
 * The definition at the end ties the argument struct, its defaults and its help texts to the
 * handler.
 */
#include <chrono>

#include "support/json_edit_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/search/search_text_internal.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/fts_query.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

namespace {

// The argument's name goes into the error's query slot, so the caller can see which parameter to
// change, and the hint carries the reason.
ToolError invalid_argument(std::string_view argument, std::string_view hint) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_arguments"), argument), hint);
}

// Trims Unicode white space and not only the ASCII kind, so a query made up of nothing but such
// characters counts as empty too.
bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

constexpr std::string_view kTimingsTarget = "vossik_mcp::search_text";

// The double keeps the fraction: 250 microseconds come out as 0.25, where a cast to whole
// milliseconds would give 0.
double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One query, with where its time went in a debug event: the daemon calls
// (the index) and the files read again from disk. The counters are the
// process's, so queries running at once share them.
ToolReply timed_query(const IndexServer& server, const SearchTextArgs& args, const std::string& query) {
  // A steady clock does not follow changes to the system time, so the elapsed time cannot turn
  // negative.
  const auto began = std::chrono::steady_clock::now();
  // Both totals are running sums, so one snapshot is taken before the search and one after it, and
  // only the differences are logged. The search has to stay between the two pairs.
  const daemon::DaemonCallTotals index_before = daemon::daemon_call_totals();
  const DiskRereadTotals disk_before = disk_reread_totals();
  ToolReply reply = search_text_query(server, args, query);
  const daemon::DaemonCallTotals index_after = daemon::daemon_call_totals();
  const DiskRereadTotals disk_after = disk_reread_totals();
  // `reread_ms` adds up the time of each single read, and the whole-word check reads files in
  // parallel, so it can come out larger than `total_ms`.
  VOSSIK_DEBUG(kTimingsTarget, "search_text query timings", log::field("query", query),
               log::field("total_ms", ms_of(std::chrono::steady_clock::now() - began)),
               log::field("index_calls", index_after.calls - index_before.calls),
               log::field("index_ms", ms_of(index_after.spent - index_before.spent)),
               log::field("reread_files", disk_after.files - disk_before.files),
               log::field("reread_bytes", disk_after.bytes - disk_before.bytes),
               log::field("reread_ms", ms_of(disk_after.spent - disk_before.spent)));
  return reply;
}

// A query too large for one search is refused before anything runs, with
// the same limits and words as the daemon's.
std::optional<ToolReply> oversized_query(std::string_view query) {
  // There are three outcomes. A failure of the check itself is logged and returned as an internal
  // error, a filled inner optional is the refusal text that becomes the hint, and an empty one
  // means the query may run.
  auto refused = daemon::oversized_text_query(query);
  if (!refused.ok()) return ToolReply(log_internal_tool_error(refused.error()));
  if (*refused) return tool_error_reply(invalid_argument("query", **refused));
  return std::nullopt;
}

}  // namespace

ToolReply search_text_call(const IndexServer& server, const SearchTextArgs& args) {
  // This check concerns an explicit 0 alone. An absent value is let through, and so is one above
  // the range the message names.
  if (args.max_lines_per_file && *args.max_lines_per_file == 0) {
    return tool_error_reply(invalid_argument(
        "max_lines_per_file",
        "`max_lines_per_file: 0` would list no line of any file beside a non-zero `count`. REFUSED rather than "
        "clamped: omit it for the default 20, or pass 1..=1000."));
  }
  // The cursor is checked together with the query because it belongs to a single query and may not
  // come beside a list. The result is either the refusal or a QueryBatch, which in turn holds a
  // pointer to one string or to a vector of them.
  auto batch = check_query_batch(args.query, args.cursor);
  if (auto* refusal = std::get_if<ToolError>(&batch)) return tool_error_reply(*refusal);
  // The variant stores a pointer and get_if returns a pointer to that, which is why the text is
  // reached with two dereferences.
  if (auto* single = std::get_if<const std::string*>(&std::get<QueryBatch>(batch))) {
    if (blank(**single)) {
      return tool_error_reply(invalid_argument(
          "query",
          "`query` is empty. An empty text search matches nothing and reports `total: 0`, which reads as a measured "
          "absence rather than as a question nobody asked. (`search_symbols` differs: there an empty query is browse "
          "mode.)"));
    }
    if (auto refused = oversized_query(**single)) return std::move(*refused);
    // The wrapper with `batches` and `entries_refused` is built for lists only, so a caller sees a
    // different reply shape for a list of one than for a plain string.
    return timed_query(server, args, **single);
  }
  const auto& list = *std::get<const std::vector<std::string>*>(std::get<QueryBatch>(batch));
  // Sizes are checked in a pass of their own, so an oversized third entry is refused before the
  // first two have cost a search.
  for (const std::string& query : list) {
    if (auto refused = oversized_query(query)) return std::move(*refused);
  }
  Json batches = Json::array();
  std::optional<Json> semantics;
  // Running the entries in sequence keeps `batches` in the order of the caller's list.
  for (const std::string& query : list) {
    // A blank entry ends the whole call with one refusal. It is not recorded as a refused entry
    // beside the others.
    if (blank(query)) {
      return tool_error_reply(invalid_argument(
          "query",
          "one entry is empty. An empty text query matches nothing and would report `total: 0` beside its siblings' "
          "real counts, which reads as a measured absence rather than as a query nobody wrote."));
    }
    ToolReply reply = timed_query(server, args, query);
    // Only an McpError stops the batch. A refusal of this one query is still a ToolResult, so it
    // is kept as the entry's value, counted further down, and the remaining queries still run.
    if (auto* error = std::get_if<McpError>(&reply)) return *error;
    // The reply's content is already serialized. Parsing it again lets it sit in the combined
    // object as real JSON instead of a quoted string.
    auto value = reparse_tool_result(std::get<ToolResult>(reply).content);
    if (auto* error = std::get_if<McpError>(&value)) return *error;
    Json entry = std::get<Json>(std::move(value));
    if (entry.is_object()) {
      // This explanation would otherwise be repeated in the entries, so the first one found is
      // copied to the top level and it is removed from each entry that has it. The copy has to
      // come before the erase, which destroys the value `found` points to.
      if (auto found = entry.find("snippet_origin_semantics"); found != entry.end()) {
        if (!semantics) semantics = *found;
        erase_moving_last(entry, "snippet_origin_semantics");
      }
    }
    batches.push_back(query_echo(query, std::move(entry)));
  }
  std::uint64_t refused = 0;
  // The bool adds 0 or 1, so three entries of which one carries `error` give 1. The test runs on
  // what query_echo returned, so the count depends on `error` staying a top-level key there. The
  // is_object test comes first, and a value that is no object counts as 0.
  for (const auto& entry : batches) refused += entry.is_object() && entry.contains("error");
  Json out = Json::object();
  out["entries_refused"] = refused;
  out["batches"] = std::move(batches);
  // The key is left out when no entry carried the explanation, so a reader must not expect it in
  // each reply.
  if (semantics) out["snippet_origin_semantics"] = std::move(*semantics);
  return tool_json_reply(out);
}

// Adapts search_text_call to the handler signature the framework expects, by moving whichever arm
// the reply holds into a ToolOutcome. Of the call, only the server is used.
ToolOutcome search_text(const ToolCall& call, const SearchTextArgs& args) {
  ToolReply reply = search_text_call(call.server, args);
  if (auto* error = std::get_if<McpError>(&reply)) return *error;
  return std::get<ToolResult>(std::move(reply));
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. The language makes this initialization run once even when several threads arrive
// together.
const ToolDefinition& search_text_tool() {
  // These texts tell the client about limits, defaults and reply fields that other code applies,
  // such as the default of 20 lines and the cut at 240 characters. A change to that behaviour
  // needs the same change here, or the caller is told something untrue.
  static const ToolDefinition tool = define_tool<SearchTextArgs, &search_text>(
      "search_text",
      "Search indexed source AND metadata text — use INSTEAD OF recursive grep/rg for phrases, TODOs, string "
      "literals, error text, and comments. Fans out across primary + linked projects by default, covering linked "
      "sources a shell grep would miss.\n\n"
      "The index returns one row per file, so `line` is only the FIRST match; every hit also carries "
      "`matches_in_file` (`count`, up to 20 `lines`, `lines_truncated`) — the file's whole occurrence census — where "
      "`enclosing_symbol=true` names the symbol each line is in, plus `snippet_line`, the line the `snippet` was "
      "actually cut from. `matches_in_file` is absent only together with `matches_in_file_unmeasured`, which names "
      "why. Hits also carry `path`, `lang`, `kind` (`\"code\"` = source file, `\"text\"` = metadata) and `project`. "
      "For finding things by symbol name, use `search_symbols`.\n\n"
      "**Trigram + case-fold matches subwords** (`TODO` matches `ToDouble`); `whole_word=true` post-filters to "
      "word-boundary matches. It filters a bounded candidate window: when the reply's `whole_word_window.saturated` "
      "is true, `total` is a floor and `next_cursor: null` means the window is exhausted, NOT that every whole-word "
      "match was seen — narrow with `path_glob`, `lang` or `category`. `category=\"code\"` gives code-only results, "
      "`\"text\"` metadata only; omit it for both.\n\n"
      "**Terms under 3 characters cannot be matched at all** and fail silently (`to` returns `total: 0` on a codebase "
      "full of it); the reply's `text_scan` says so. A phrase is measured whole, so `\"to be\"` matches where `to` "
      "cannot; otherwise lengthen the term, use `search_symbols`, or use grep. Plain text is auto-quoted as a phrase "
      "and matched as a literal substring, so a separator is content: `source map` and `source-map` are disjoint "
      "searches; when such a query finds nothing, the reply carries `separator_scan` with the measured total of each "
      "other spelling. Write FTS5 operators explicitly: `\"foo bar\"` phrase, `foo*` prefix, `(foo OR bar)` "
      "boolean.\n\n"
      "`limit=0` is count-only. Cursors belong to a single query: replay them VERBATIM, never beside a list of "
      "queries; rules in resource `vossik://docs/cursors`.",
      required<&SearchTextArgs::query>(
          "query",
          "Text query for indexed search — or a LIST of them, run in one\ncall, each with its own `batches` "
          "entry. Use before shell\ngrep/rg; default fan-out covers linked projects too. Double\nquotes for "
          "phrase, `*` for prefix."),
      optional<&SearchTextArgs::lang>("lang"),
      optional<&SearchTextArgs::path_glob>("path_glob"),
      optional<&SearchTextArgs::category>(
          "category",
          "Restrict to one file category: `\"code\"` (parsed by a\nlanguage plugin) or `\"text\"` (FTS5-only "
          "metadata files\nlike XAML/SQL/CSPROJ/MD). Default is both."),
      defaulted<&SearchTextArgs::limit>(
          "limit", 20, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
      optional<&SearchTextArgs::cursor>(
          "cursor",
          "Opaque cursor from `next_cursor`. Pass it back VERBATIM or get\n`invalid_cursor`. Resource "
          "`vossik://docs/cursors`."),
      defaulted<&SearchTextArgs::whole_word>(
          "whole_word",
          false,
          "Post-filter results to only files where the query appears\nas a whole word (Unicode boundaries, "
          "as `rg -w`), so `TODO`\ndoes not match `ToDouble`. An FTS5 expression is REFUSED,\nnot answered "
          "0. One file-read per candidate hit."),
      defaulted<&SearchTextArgs::context_tokens>(
          "context_tokens",
          32,
          "Snippet width in FTS5 tokens around the first match in each\nhit. Default 32. Clamped to [1, 64] "
          "by SQLite. Increase for\nmore surrounding context per snippet; decrease for tighter\nexcerpts when "
          "scanning many hits."),
      optional<&SearchTextArgs::project>(
          "project",
          "Narrow to one project. Omit (default) to fan out across primary + every available linked project; "
          "each hit is tagged with its `project`. Pass the literal \"primary\" to scope to primary only.").trimmed(),
      optional<&SearchTextArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise hits keep project/path/lang/kind/line with a one-line "
          "snippet — roughly half the tokens. Use concise when scanning many hits; re-run detailed (or "
          "read_code) on the few that matter.").trimmed(),
      defaulted<&SearchTextArgs::line_text>(
          "line_text",
          false,
          "Fill `matches_in_file.line_text` with each matching line's TEXT (`{line, text, text_truncated}`), "
          "not just its number; parallel to `lines`, each line cut to 240 chars. Off by default: one file "
          "read per returned hit."),
      defaulted<&SearchTextArgs::enclosing_symbol>(
          "enclosing_symbol",
          false,
          "Fill `matches_in_file.enclosing` with the symbol each matching line sits inside (`{line, symbol: "
          "{name, kind, start_line}}`), parallel to `lines`; a line inside no symbol has no `symbol`, and a "
          "file without symbols says why in `enclosing_unavailable`. Off by default: one span probe per "
          "hit."),
      optional<&SearchTextArgs::max_lines_per_file>(
          "max_lines_per_file",
          "Per-file cap on `matches_in_file.lines` (default 20, max 1000); `lines_widening` reports what "
          "applied."));
  return tool;
}

}  // namespace vossik::mcp_server
