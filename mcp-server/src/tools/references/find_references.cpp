/*
 * Serves the tool that finds uses of a symbol of every kind, not just calls. It shares its paging
 * and lookup with find_callers through symbol_reference_page and differs in the tool marker it
 * passes and in one extra flag, which asks for the symbol's definition as well. The argument
 * struct extends the shared one with that flag, and the handler hands both parts over. The
 * definition lists the parameters in the order symbol_id, include_definition, then the shared
 * ones.
 */
#include "tools/framework/tools_internal.hpp"
#include "tools/references/symbol_references_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below: find_callers' and
// whether the definition comes apart.
struct FindReferencesArgs : SymbolReferenceArgs {
  using extends = SymbolReferenceArgs;
  // Off by default here and in the definition below; keep the two in step.
  bool include_definition = false;
};

namespace {

// The shared function is also called with a plain SymbolReferenceArgs, so it sees only the base
// part of these arguments. The flag of the derived struct would be lost on the way and is
// therefore passed on its own.
ToolOutcome find_references_handler(const ToolCall& call, const FindReferencesArgs& args) {
  return symbol_reference_page(call, ReferenceTool::find_references, args, args.include_definition);
}

// Much of this text describes fields that other code writes: the page writer puts out `definition`
// and `total_resolved`, and reference_page_confidence fills the `confidence` block. A change to
// those fields has to be carried over here, because callers read the reply by this description.
constexpr std::string_view kDescription =
    "Find every use of a symbol across the indexed project — use INSTEAD OF `grep` for a name when you need typed "
    "resolution rather than raw text matches. For call sites only, prefer `find_callers`.\n\n"
    "Kinds emitted: `call`, `method_call`, `type`, `member_access` (a name the resolver PROVED binds neither a type "
    "nor a data member, or, from a packaged extractor, one EMITTED as a member access and often unresolved), "
    "`import` (the name an import statement NAMES, at its own span: the edit site a rename must rewrite, in no call "
    "graph and no type dimension), and `read`/`write` (a data member read or assigned through an explicit receiver "
    "— `self.radius`, `$this->prop`, `@ivar` — plus, in C#, an unambiguous bare member name; a compound assignment "
    "emits `write` alone, one reference per syntactic site). `binding` rows are stored but never returned here; "
    "`inherit`/`implement` are declared but emitted by no plug-in — do not filter for them. Full taxonomy, "
    "including the language-dependent `type` vs `member_access` split: resource `vossik://docs/ref-kinds`.\n\n"
    "Each hit carries `target_id` (resolved symbol id, or null) and `resolution`: \"resolved\" = unique match; "
    "\"name_fallback\" = same-language name match whose identity is NOT guaranteed. Rows sort RESOLVED FIRST, so "
    "page 1 is the confident page.\n\n"
    "TWO AGGREGATES with DIFFERENT DENOMINATORS: `total` counts EVERY same-name match including `name_fallback` "
    "rows; `total_resolved` is the resolved subset and the ONLY one comparable to `ref_count` of `search_symbols`/"
    "`get_symbol` (also resolved-only). `total` >> `ref_count` is EXPECTED for common names and does NOT mean a "
    "larger blast radius. Both totals honour `exclude_tests`; a row's `name_fallback_count` does not, so compare "
    "them at the default `exclude_tests=false`.\n\n"
    "`include_definition=true` returns the definition in a separate `definition` field, not mixed into `results`. "
    "`limit=0` is count-only. `symbol_id` also takes an exact name or \"path:line\"; ids are project-local, so pass "
    "the row's `project`. Every response carries a `confidence` block (`counts_scope`, `page_rows`, "
    "`authoritative_for_refactor: false`, `verification`) stating its own scope: read `page_rows` before believing "
    "a zero — `limit=0` and a fully excluded page both return one.";

}  // namespace

const ToolDefinition& find_references_tool() {
  // Initialised once, on first use; later calls return the same object.
  static const ToolDefinition tool = std::apply(
      [](auto... params) {
        // The pack holds symbol_id and include_definition followed by whatever
        // symbol_reference_params returns, so a parameter added to the shared list reaches both
        // reference tools without a change here. The symbol_id member pointer belongs to the base
        // struct and the flag's to the derived one; both apply to FindReferencesArgs.
        return define_tool<FindReferencesArgs, &find_references_handler>("find_references", kDescription,
                                                                         std::move(params)...);
      },
      std::tuple_cat(
          std::tuple{required<&SymbolReferenceArgs::symbol_id>("symbol_id", kSymbolTargetHelp),
                     defaulted<&FindReferencesArgs::include_definition>("include_definition", false)},
          symbol_reference_params(
              "Hide references that live in test code (test-convention paths like tests/, spec/, *_test.*, "
              "*.spec.*, plus rust `mod tests` blocks). The response reports `excluded_test_refs` split by "
              "resolution, because the hidden set is exactly the one whose per-row `resolution` you can no "
              "longer inspect. Default false.",
              "\"detailed\" (default) or \"concise\". Concise ref rows keep file/line/kind/name/target_id/"
              "resolution/resolved_by/influence and drop column spans and snippets — use when scanning many "
              "reference sites.")));
  return tool;
}

}  // namespace vossik::mcp_server
