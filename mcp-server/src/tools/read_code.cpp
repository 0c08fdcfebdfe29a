/*
 * Describes the `read_code` tool as data: its name, the description an agent reads, and the
 * arguments it accepts. No file is read here; the function only hands out one shared definition.
 * The arguments are declared by name and value kind, without a handler or argument struct bound to
 * them at this point. The description is also the contract for the reply, so a change to the
 * serving behaviour or its limits has to be carried over into this text.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Callers may keep the returned reference, because it refers to a function-local static that lives
// until the program ends.
const ToolDefinition& read_code_tool() {
  static const ToolDefinition tool{
      "read_code",
      "Read source bytes — use INSTEAD OF `Read`, `cat`/`head` and `sed -n '120,160p'`. Three target forms, one call "
      "each, no lookup hop: a bare `\"<path>\"` serves the file from line 1 up to the token cap; "
      "`\"<path>:<start>-<end>\"` serves those lines; a numeric `id` taken straight from a `search_symbols` or "
      "`file_outline` row serves that symbol. The token budget is enforced (at most ~4000 tokens); overflow returns "
      "`truncated: true`.\n\n"
      "`start_line`/`end_line` describe the content EXACTLY: `content.lines()[i]` is file line `start_line + i`, and "
      "`end_line - start_line + 1` is the number of lines served. Both include `context_lines` (default 3, so the "
      "window is wider than what you asked for) and reflect truncation — they are NOT an echo of the request; "
      "`requested_start_line`/`requested_end_line` carry the request whenever it differs, and paging continues "
      "precisely from `end_line`. A range starting past the end of the file returns empty `content` with a `note`, "
      "never an inverted span.\n\n"
      "A bare-path read adds `total_lines`, the file's measured length, so `truncated: true` is a measurement, never "
      "a silent prefix: `total_lines - end_line` is what the cap withheld, and `<path>:<end_line+1>-…` continues. "
      "`total_lines` is absent on the other two forms (not measured — never \"that is the length\"); the bare-path "
      "form takes no `context_lines`; an empty file answers `total_lines: 0` with an `empty_file` note. Any truncated "
      "read, bare path or span, is cut back to the last complete line so continuing skips nothing; the single "
      "exception, one line longer than the whole budget, ships `partial_last_line: true` and continues from "
      "`end_line` itself.\n\n"
      "The range separator is the LAST colon, so Windows paths parse. The path is validated against the chosen "
      "project's root. When a symbol id is passed, the reply carries `span_verified`: the content is always read live "
      "from disk but the span came from the index; `false` means the file changed since indexing, so the lines "
      "returned may no longer be that symbol; absent means not checked (you supplied the span, or the probe failed) "
      "and NEVER means \"fine\".",
      {
          required("target", ValueKind::read_target,
                   "`<path>` (whole file, to the token cap), `<path>:<start>-<end>`,\nor a `<symbol_id>` — or a LIST of "
                   "them, each its own `batches`\nentry."),
          defaulted("context_lines", ValueKind::uint32, 3),
          optional("project", ValueKind::optional_text,
                   "Override routing. For a `<path>:<start>-<end>` target, an absolute path auto-routes to the owning "
                   "project; relative paths default to primary. For a symbol_id target, this picks the project that "
                   "owns the id (default \"primary\")."),
          optional("response_format", ValueKind::optional_text,
                   "\"json\" (default) or \"text\": the source as a second, unescaped content item (`content_in`)."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
