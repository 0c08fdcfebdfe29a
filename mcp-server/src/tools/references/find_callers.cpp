/*
 * Serves the tool that finds the call sites of a symbol. The handler holds no logic of its own: it
 * passes the decoded arguments to symbol_reference_page, marked as find_callers, and that marker
 * is what sets this tool apart from find_references in the shared code. The definition joins one
 * parameter of its own with the shared list of reference parameters and registers the result.
 */
#include "tools/framework/tools_internal.hpp"
#include "tools/references/symbol_references_internal.hpp"

namespace vossik::mcp_server {

namespace {

// The shared function's last argument, which find_references uses for its definition flag, is left
// at its default here.
ToolOutcome find_callers_handler(const ToolCall& call, const SymbolReferenceArgs& args) {
  return symbol_reference_page(call, ReferenceTool::find_callers, args);
}

// Held at namespace scope, so the captureless lambda in the definition below can name it directly.
constexpr std::string_view kDescription =
    "Find who calls a function — use INSTEAD OF `grep` for a name when you only care about CALL SITES (not type "
    "uses, reads, or writes). Returns incoming call edges only; `find_references` mixes all reference kinds. Each "
    "hit carries `target_id` and `resolution` (`resolved` = unique `target_id` match; `name_fallback` = "
    "same-language name match whose identity is NOT guaranteed). Every row states `in_test`, so production and test "
    "call sites are separable WITHOUT hiding either; `exclude_tests` hides the test ones. `limit=0` is count-only. "
    "`symbol_id` also takes an exact name or \"path:line\"; ids are project-local, so pass the row's `project`.\n\n"
    "Caveat: name-fallback matches by method name, not receiver type, so common names (`new`, `from`) over-match "
    "unrelated calls; use `resolution=\"resolved\"` for the high-confidence hits. Rows sort RESOLVED FIRST, so "
    "page 1 is the confident page either way. For type-precise impact prefer `find_references` on the containing "
    "class, which also captures `Foo.method()` chains.\n\n"
    "TWO DENOMINATORS: `total` counts every same-name match including `name_fallback`; `total_resolved` is the "
    "resolved subset. It is a CALL-KIND SUBSET of `ref_count` (which spans every reference kind), so it is at most "
    "`ref_count`, and EQUAL to it when every resolved reference is a call — true for most functions.\n\n"
    "Every response carries a `confidence` block: `counts_scope: \"returned_page\"` states that `page_rows`, "
    "`page_resolved` and `page_name_fallback` count THIS page's rows, not the symbol-wide `total` — read "
    "`page_rows` before believing a zero, since `limit=0` and a fully excluded page both return one. "
    "`authoritative_for_refactor: false` + `verification` say the evidence is static and in-project. Emitted in "
    "`concise` too.";

}  // namespace

const ToolDefinition& find_callers_tool() {
  // symbol_reference_params yields a tuple, while define_tool takes its parameters as separate
  // arguments. The two tuples are joined with symbol_id in front, and std::apply unpacks them into
  // the lambda's pack.
  static const ToolDefinition tool = std::apply(
      [](auto... params) {
        // The lambda owns its copies of the parameters, so they can be moved on. The argument
        // struct and handler are template arguments, fixed at compile time, while the texts and
        // parameters are ordinary values.
        return define_tool<SymbolReferenceArgs, &find_callers_handler>("find_callers", kDescription, std::move(params)...);
      },
      std::tuple_cat(
          std::tuple{required<&SymbolReferenceArgs::symbol_id>("symbol_id", kSymbolTargetHelp)},
          symbol_reference_params(
              "Hide call sites that live in test code (test-convention paths like tests/, spec/, *_test.*, "
              "*.spec.*, plus rust `mod tests` blocks). The response reports `excluded_test_refs` split by "
              "resolution, because the hidden set is exactly the one whose per-row `resolution` you can no "
              "longer inspect. Default false. Same semantics as on `find_references`.",
              "\"detailed\" (default) or \"concise\". Concise ref rows keep file/line/kind/name/target_id/"
              "resolution/resolved_by/influence and drop column spans and snippets — use when scanning many call "
              "sites.")));
  return tool;
}

}  // namespace vossik::mcp_server
