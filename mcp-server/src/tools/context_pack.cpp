/*
 * Defines the context_pack tool as plain data: its name, the text that agents read, and seven
 * parameters with their kinds, defaults and help. No request is handled in this code. Five of the
 * parameters are seed sources, and resolve_pack_seeds in context_pack_seeds.cpp works through
 * inputs of matching names in the order ids, handles, paths, diff, task terms. Since agents plan
 * their calls from this text, a change in seeding or budgeting behaviour needs a matching change
 * here.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// The definition is built on the first call and lives until the program ends, so callers may keep
// the reference. Initialising a function-local static is thread-safe in C++11 and later.
const ToolDefinition& context_pack_tool() {
  // Limits in the text are typed by hand. The 64 kept path seeds, for one, will not follow
  // kPathSeedsKept if that constant changes. The 256..16000 range is likewise stated in words
  // here, while the token_budget entry carries a kind, the default 4000 and its help.
  static const ToolDefinition tool{
      "context_pack",
      "Assemble evidence-linked editing context instead of manually composing search→outline→dependencies→tests. "
      "Seeds come from `symbol_ids`, durable handles, `paths`, `diff_base` and lexical `task_terms`. Path seeds rank "
      "a bounded all-symbol candidate pool before 64 are retained, so important methods and functions are not hidden "
      "by source order or by their enclosing types. The pack is single-project and deterministic; cross-project, "
      "missing, loose, capped and ambiguous seeds are disclosed.\n\n"
      "Evidence classes: targets, direct resolved dependencies, transitive dependents, one witness path, test-role "
      "files, and aggregated graph confidence. Exact task-name matches beat loose matches; explicit ids and handles "
      "have the highest retention priority.\n\n"
      "`token_budget` must be 256..16000. Each evidence class gets a fixed share of what is left after the "
      "irreducible core and emits the rank-ordered prefix that fits, so raising the budget never removes evidence; "
      "the rest is counted in `budget.omitted_*` and the shares are disclosed in `allocation`. `budget.tokens_used` "
      "measures the complete response, disclosure blocks included, and `budget_exceeded` is derived from that same "
      "number. `budget_exceeded: true` means the irreducible core did not fit — the only case in which the response "
      "exceeds the budget; `budget.irreducible_tokens` is then what that reply measured, so ask for at least that.\n\n"
      "Every navigable row carries `stable_handle`. `confidence.dependency_unresolved_calls` counts the call "
      "expressions in the consulted seeds that have no in-project target, so a short `dependencies` list is never "
      "read as \"calls nothing\". Absence is budget or static evidence, not proof.",
      {
          defaulted("symbol_ids", ValueKind::int64_list, Json::array(),
                    "Seed symbol ids (current-generation numeric ids)."),
          defaulted("handles", ValueKind::text_list, Json::array(),
                    "Seed stable handles (durable, from any prior response). Each\nis decoded and routed to its own "
                    "embedded project."),
          defaulted("paths", ValueKind::text_list, Json::array(),
                    "Seed file paths — a broad bounded all-symbol pool is ranked\nproduction/callable-first, then the "
                    "best 64 become seeds."),
          optional("diff_base", ValueKind::optional_text, "Seed from a git diff (changed symbols), like review_diff."),
          defaulted("task_terms", ValueKind::text_list, Json::array(),
                    "Lexical task focus: each term runs search_symbols in the pack\nproject and its top matches become "
                    "seeds. Natural-language\nextraction stays client-side — pass concrete symbol-name-ish\nterms. A "
                    "term with no match is reported in seed_issues."),
          defaulted("token_budget", ValueKind::uint, 4000,
                    "Token budget for the whole pack, default 4000. Strict-bounded on\nthe complete serialized "
                    "response; there is no per-class\nreservation, and every omission is counted in `budget`."),
          optional("project", ValueKind::optional_text),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
