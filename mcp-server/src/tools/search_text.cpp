/*
 * Holds the description of the `search_text` tool as data: prose for the client plus a typed
 * parameter list, with no search logic. The list drives both the published schema and the decoding
 * of a call's arguments. Limits and filters told in the prose, such as the snippet width range or
 * the two category names, are not checked by the decoder, which looks at JSON type and integer
 * range alone. Code that runs the search therefore receives those values as the client sent them.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// The function-local static is constructed at first use rather than at program start, so the JSON
// defaults inside it do not depend on the initialization order of other source files. Later calls
// return the same object, and the reference stays valid for the rest of the program.
const ToolDefinition& search_text_tool() {
  // Three kinds of default meet here. `limit`, `context_tokens` and the flags carry concrete
  // values, so an omitted `whole_word` decodes to false, but an explicit null for it is a type
  // fault. The `optional` entries decode to null when omitted. `max_lines_per_file` is one of
  // these: its 20 appears in the prose, not in the record, and `ToolArguments::uint` reads that
  // null as 0, so telling "omitted" from 0 takes a look at the raw value through `operator[]`.
  static const ToolDefinition tool{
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
      {
          required("query", ValueKind::query_input,
                   "Text query for indexed search — or a LIST of them, run in one\ncall, each with its own `batches` "
                   "entry. Use before shell\ngrep/rg; default fan-out covers linked projects too. Double\nquotes for "
                   "phrase, `*` for prefix."),
          optional("lang", ValueKind::optional_text),
          optional("path_glob", ValueKind::optional_text),
          optional("category", ValueKind::optional_text,
                   "Restrict to one file category: `\"code\"` (parsed by a\nlanguage plugin) or `\"text\"` (FTS5-only "
                   "metadata files\nlike XAML/SQL/CSPROJ/MD). Default is both."),
          defaulted("limit", ValueKind::uint, 20, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
          optional("cursor", ValueKind::optional_text,
                   "Opaque cursor from `next_cursor`. Pass it back VERBATIM or get\n`invalid_cursor`. Resource "
                   "`vossik://docs/cursors`."),
          defaulted("whole_word", ValueKind::flag, false,
                    "Post-filter results to only files where the query appears\nas a whole word (Unicode boundaries, "
                    "as `rg -w`), so `TODO`\ndoes not match `ToDouble`. An FTS5 expression is REFUSED,\nnot answered "
                    "0. One file-read per candidate hit."),
          defaulted("context_tokens", ValueKind::uint32, 32,
                    "Snippet width in FTS5 tokens around the first match in each\nhit. Default 32. Clamped to [1, 64] "
                    "by SQLite. Increase for\nmore surrounding context per snippet; decrease for tighter\nexcerpts when "
                    "scanning many hits."),
          optional("project", ValueKind::optional_text,
                   "Narrow to one project. Omit (default) to fan out across primary + every available linked project; "
                   "each hit is tagged with its `project`. Pass the literal \"primary\" to scope to primary only."),
          optional("response_format", ValueKind::optional_text,
                   "\"detailed\" (default) or \"concise\". Concise hits keep project/path/lang/kind/line with a one-line "
                   "snippet — roughly half the tokens. Use concise when scanning many hits; re-run detailed (or "
                   "read_code) on the few that matter."),
          defaulted("line_text", ValueKind::flag, false,
                    "Fill `matches_in_file.line_text` with each matching line's TEXT (`{line, text, text_truncated}`), "
                    "not just its number; parallel to `lines`, each line cut to 240 chars. Off by default: one file "
                    "read per returned hit."),
          defaulted("enclosing_symbol", ValueKind::flag, false,
                    "Fill `matches_in_file.enclosing` with the symbol each matching line sits inside (`{line, symbol: "
                    "{name, kind, start_line}}`), parallel to `lines`; a line inside no symbol has no `symbol`, and a "
                    "file without symbols says why in `enclosing_unavailable`. Off by default: one span probe per "
                    "hit."),
          optional("max_lines_per_file", ValueKind::optional_uint,
                   "Per-file cap on `matches_in_file.lines` (default 20, max 1000); `lines_widening` reports what "
                   "applied."),
      }};
  // `lang` and `path_glob` were given no description, so their schema properties carry a type and
  // a null default but no `description` key. For `context_tokens` the decoder accepts 100
  // unchanged, though the prose gives 64 as the upper bound, and refuses 4294967296, which does
  // not fit in 32 bits.
  return tool;
}

}  // namespace vossik::mcp_server
