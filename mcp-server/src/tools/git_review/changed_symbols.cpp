/*
 * Handles a `changed_symbols` call and declares the tool that exposes it. The handler normalizes
 * the base ref, checks the response format, obtains a settled report and renders it as a reply,
 * stopping at the first step that yields an error. The tool definition binds this handler and the
 * argument struct together at compile time, so parameter names, argument members and handler stay
 * in one place.
 */
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"

namespace vossik::mcp_server {
namespace {

// Control is a straight line with two early exits. Each fallible step returns a variant holding
// either its value or a `ToolError`, and an error is passed to the client unchanged. The diff work
// and the rendering are left to the functions called here.
ToolOutcome changed_symbols(const ToolCall& call, const ChangedSymbolsArgs& args) {
  // Done first so that the rest of the call sees one spelling of the base: an absent or blank
  // argument becomes "HEAD", and surrounding whitespace is dropped.
  const std::string base = changed_symbols_base(args.base);
  auto format = parse_response_format(args.response_format);
  // The format is checked before any diff is requested, so a bad `response_format` is answered
  // without paying for the computation. `get_if` yields null when the variant holds something
  // other than an error, which lets the handler go on.
  if (auto* refusal = std::get_if<ToolError>(&format)) return std::move(*refusal);
  // An omitted `staged` means false, the working tree. `project` is passed on as the optional it
  // is, leaving the default to the callee.
  auto settled = changed_symbols_settled(call.server, args.project, base, args.staged.value_or(false));
  if (auto* refusal = std::get_if<ToolError>(&settled)) return std::move(*refusal);
  // `std::get` throws on the wrong alternative, so both uses here rely on the error checks above
  // having returned already. Only the choice between concise and not concise reaches the renderer,
  // as a bool.
  return changed_symbols_reply(std::get<ChangedSymbolsReport>(settled),
                               std::get<ResponseFormat>(format) == ResponseFormat::concise);
}

}  // namespace

const ToolDefinition& changed_symbols_tool() {
  // The handler's address is a template argument, so the definition is tied to
  // `ChangedSymbolsArgs` and `changed_symbols` when compiled. Each
  // `optional<&ChangedSymbolsArgs::...>` pairs a member with its public parameter name; renaming
  // the string changes what clients must send, while renaming the member does not. The object is
  // built once on the first call, with concurrent first calls waiting for it.
  static const ToolDefinition tool = define_tool<ChangedSymbolsArgs, &changed_symbols>(
      "changed_symbols",
      "Map the current git diff onto indexed symbols — use AFTER editing or BEFORE committing to see the blast surface "
      "in ONE call instead of `git diff` + N greps. Rows carry `ref_count` (RESOLVED references only) beside "
      "`name_fallback_count`, an UPPER BOUND on how much the first undercounts — never more references, never proof "
      "a symbol is unused. An absent count with `name_fallback_unmeasured`, or `direct_callers` beside "
      "`direct_callers_unmeasured`, means nothing could be counted, which is not zero. Full contract, including when "
      "a 0 is vacuous: resource `vossik://docs/ref-kinds`.\n\n"
      "Per changed file, returns the symbols whose spans intersect the diff. A symbol's leading attribute/decorator "
      "block counts as part of it, so an edit touching only `#[attr]` or `@decorator` lines reports the annotated "
      "symbol, not the enclosing block. Each symbol is classified `added`, `modified` or `deleted` and carries "
      "`direct_callers` (the call sites that depend on it); its `id` feeds `find_callers`/`find_references` to walk "
      "the impact.\n\n"
      "Classification parses the BASE-side content of the file when its language has a plug-in: `added` = no base "
      "symbol with the same name and kind existed; `deleted` = a base symbol vanished (a rename shows as the old name "
      "`deleted` plus the new name `added`). A file git reports as deleted but that still exists on disk was only "
      "removed from git's index (`git rm --cached`) and is reported as `change: \"untracked\"` with no symbol rows. "
      "`deleted` rows have no `id`, zero counts and a BASE-side `start_line` (where the symbol lived in the base "
      "revision, not in the current file). `concise`: see `response_format`.\n\n"
      "`base` accepts any commit-ish (default HEAD = your uncommitted work; `main` = everything on the branch). "
      "`staged=true` inspects the staging area; staged mode classifies HEURISTICALLY (span-based `added`/`modified`, "
      "no `deleted` rows), because the index mirrors the working tree, which can differ from what is staged. "
      "Untracked files are reported too.\n\n"
      "FRESHNESS: in watcher-backed sessions the call waits briefly for changed source files whose index row is "
      "behind the disk, and returns a structured `index_updating` error — rather than shifted ids or spans — if they "
      "do not catch up within that bounded wait; retry the same call. In snapshot mode (`--no-daemon`) nothing can "
      "heal, so the call never blocks and instead flags each such file with the degradation `index_stale: true` "
      "(symbol lines may be shifted). A changed file the index cannot cover at all is disclosed as "
      "`not_indexed: true` instead: PERMANENT, no symbols, never blocking or retrying.\n\n"
      "The project root must be a git work tree. A very large diff is bounded: the response caps the total of files "
      "and symbols and sets `truncated` with the counts `omitted_files` and `omitted_symbols`; a closer `base` "
      "narrows it.",
      optional<&ChangedSymbolsArgs::base>(
          "base",
          "Diff base, any commit-ish (branch, tag, HEAD~N). Default \"HEAD\" = uncommitted working-tree "
          "changes."),
      optional<&ChangedSymbolsArgs::staged>(
          "staged", "true = diff the staging area against base (`git diff --cached`); false (default) = working tree."),
      optional<&ChangedSymbolsArgs::project>(
          "project",
          "Project to diff. Defaults to \"primary\". No fan-out — git diffs are inherently per-repository; "
          "call once per project.").trimmed(),
      optional<&ChangedSymbolsArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise symbol rows keep id/name/kind/change/start_line/"
          "ref_count/direct_callers and drop `signature` — roughly a quarter of the tokens on a wide diff. "
          "Use concise for branch-level diffs; the ids still feed find_callers/find_references.").trimmed());
  // Returned by reference to the static, so repeated calls share one definition.
  return tool;
}

}  // namespace vossik::mcp_server
