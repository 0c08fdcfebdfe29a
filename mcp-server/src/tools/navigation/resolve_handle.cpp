/*
 * Serves the resolve_handle tool, which finds where a symbol named by a durable handle is now. The
 * handler decodes the handle, routes to the project stored inside it, compares workspaces, and
 * only then asks the backend to match path, identity, kind and fingerprints. Bad handles and
 * failed calls become tool errors, whereas a project that is not here and a handle from another
 * checkout become ordinary replies with a status. What was learned about the workspace travels
 * with the final reply.
 */
#include <fmt/format.h>

#include "server/project_routing_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ResolveHandleArgs {
  std::string handle;
};

namespace {

ToolOutcome resolve_handle_handler(const ToolCall& call, const ResolveHandleArgs& args) {
  const std::string& text = args.handle;
  auto decoded = core::decode_stable_handle(text);
  if (const auto* failure = std::get_if<core::HandleDecodeError>(&decoded)) {
    // Only two error codes leave this branch: whatever is not Malformed is reported as an
    // unsupported version. The flag picks both the code and its hint, so the two cannot disagree.
    const bool malformed = *failure == core::HandleDecodeError::Malformed;
    return tool_error_with_hint(
        tool_error_with_query(tool_error_new(malformed ? "malformed_handle" : "unsupported_handle_version"), text),
        malformed ? texts::kMalformedHandleHint : texts::kUnsupportedHandleVersionHint);
  }
  const core::StableHandle& handle = std::get<core::StableHandle>(decoded);
  // Puts the prefix back on the decoded number, so version 3 is reported as "vsh3".
  const std::string version = fmt::format("vsh{}", handle.version);

  // The project comes from the handle and not from an argument, so a caller cannot steer the
  // handle to another project.
  auto routed = route_project(call.server, handle.project);
  if (!routed.ok()) {
    // A project still attaching is a transient state, not an absence: its
    // refusal says to retry. Every other refusal means the project is not here.
    if (routed.error().error == "warming_up") return std::move(routed).error();
    // A plain JSON reply instead of an error: the handle decoded well and the answer is that its
    // project is not available. No workspace fields are set, because that check has not run yet.
    Json missing = Json::object();
    missing["status"] = "missing";
    missing["project"] = handle.project;
    missing["handle_version"] = version;
    missing["note"] = fmt::format(texts::kHandleProjectMissingNote, handle.project);
    return missing;
  }

  // Becomes true only on an exact workspace match. The two undecided cases go on to the lookup
  // with false and an evidence code that gives the reason.
  bool verified = false;
  std::string evidence;
  // The order of these branches guards the dereferences. By the time the ids are compared, the
  // handle is known to have one and `here`, which stays in scope for the later branches, is known
  // to be set.
  if (!handle.workspace_id) {
    evidence = "handle_predates_workspace_binding";
  } else if (auto here = workspace_id_for_project(call.server, handle.project); !here) {
    evidence = "workspace_unidentified";
  } else if (*here == *handle.workspace_id) {
    verified = true;
    evidence = "workspace_match";
  } else {
    // A proven mismatch stops here, unlike an unknown one. The same path and identity could exist
    // in this tree as well, and a hit would then look like an answer for the other checkout.
    Json foreign = Json::object();
    foreign["status"] = "foreign_workspace";
    foreign["project"] = handle.project;
    foreign["handle_version"] = version;
    foreign["workspace_verified"] = false;
    foreign["workspace_evidence"] = "foreign_workspace";
    foreign["note"] = std::string(texts::kForeignWorkspaceNote);
    return foreign;
  }

  // Reached only with a routed project and no proven mismatch, so routed.value() is valid at this
  // point.
  auto resolution =
      routed.value().backend->resolve_symbol_identity(handle.path, handle.identity, handle.kind, handle.fingerprints);
  if (!resolution.ok()) return map_daemon_call_error(resolution.error());
  // The resolution supplies the base object, and the four fields below are set afterwards, so
  // their values win should a key of the same name already be there.
  Json reply = daemon::wire_json(resolution.value());
  reply["project"] = handle.project;
  reply["handle_version"] = version;
  reply["workspace_verified"] = verified;
  reply["workspace_evidence"] = evidence;
  return reply;
}

}  // namespace

const ToolDefinition& resolve_handle_tool() {
  // The tool takes a single argument, because the handle already carries the project, the
  // workspace and the identity. The evidence codes quoted in the text are the literals the handler
  // writes, so both places have to change together.
  static const ToolDefinition tool = define_tool<ResolveHandleArgs, &resolve_handle_handler>(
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
      required<&ResolveHandleArgs::handle>(
          "handle",
          "A `stable_handle` string from a prior response. The project\nis embedded in the handle; "
          "resolution routes to it and never\ncross-routes to another project."));
  return tool;
}

}  // namespace vossik::mcp_server
