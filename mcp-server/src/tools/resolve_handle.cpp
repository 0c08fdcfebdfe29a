/*
 * Declares the `resolve_handle` tool: a description of the possible outcomes and of the workspace
 * evidence, plus its single parameter.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Each call returns the same object, so its address is stable and the texts are assembled only
// once.
const ToolDefinition& resolve_handle_tool() {
  // `handle` is required and stands alone: the project is embedded in the handle, so there is no
  // `project` parameter that could contradict it. The outcome and evidence names in the
  // description are what an agent matches replies against, so renaming one in the reply means
  // renaming it here too.
  static const ToolDefinition tool{
      "resolve_handle",
      "Where a symbol went after a reindex — use INSTEAD OF re-running the search. Resolves a durable "
      "`stable_handle`. Outcome `exact` returns a current `symbol_id`; `moved_or_changed` returns a `symbol_id` only "
      "when exact evidence proves `signature_changed` or `path_changed`. A rename-tolerant shape can only nominate "
      "`ambiguous` candidates — even a single candidate is not promoted silently, because a deletion plus an "
      "unrelated definition of the same shape cannot be told apart without evidence from the body. `missing` and "
      "unsupported handle versions fail openly. The project embedded in the handle routes the call explicitly; it "
      "never crosses to another project.\n\n"
      "A handle is also bound to the checkout that minted it: `project` is the routing name and is `primary` in "
      "every clone and worktree, so `workspace_verified` says whether the working tree was checked and "
      "`workspace_evidence` says why not: `foreign_workspace` = a handle from another clone or worktree, resolves "
      "nothing; `handle_predates_workspace_binding` = a handle older than the vsh3 format, with no checkout in it; "
      "`workspace_unidentified` = a tree that could not mint an id.",
      {
          required("handle", ValueKind::text,
                   "A `stable_handle` string from a prior response. The project\nis embedded in the handle; "
                   "resolution routes to it and never\ncross-routes to another project."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
