#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// `digest`, `file` and `package` only select which bytes are read; `grant`
// shapes the question put to the operator and can only narrow what the
// package declares. No parameter is an answer (no yes/approve/force): an agent
// cannot confirm on the operator's behalf, so a client without elicitation
// cannot enable a package.
const ToolDefinition& plugin_add_tool() {
  static const ToolDefinition tool{
      "plugin_add",
      "Install, C1-check and grant a SIGNED plugin package for one project. Pass exactly one of `digest`, `file` or "
      "`package`. THE OPERATOR ANSWERS, NOT YOU: the tool elicits the confirmation; no argument approves. "
      "`confirmation_unavailable` (the client declared no elicitation) and `confirmation_declined` both write "
      "nothing. `text_sha256` hashes the exact text shown. Writes the approval record and does not reindex; "
      "`activation_owner` names who will.",
      {
          optional("digest", ValueKind::optional_text, "`sha256:<64 lowercase hex>` already in the store."),
          optional("file", ValueKind::optional_text, "Signed `.qar` path, `.qars` beside it."),
          optional("package", ValueKind::optional_text,
                   "Registry ID from the distribution catalog, whose pinned digest is enforced against the bytes."),
          optional("grant", ValueKind::optional_text_list,
                   "A request PUT TO THE OPERATOR, never an answer: `[\"requested\"]` (default), `[\"none\"]`, or "
                   "names."),
          optional("project", ValueKind::optional_text, "Project name (default \"primary\")."),
      }};
  return tool;
}

}  // namespace vossik::mcp_server
