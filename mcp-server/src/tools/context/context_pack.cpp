/*
 * Answers one context_pack call by running a fixed pipeline: route the project, check the budget,
 * normalise the seeds, resolve them, gather evidence around them, then fit the result to the token
 * budget. Each stage can refuse, and the first refusal becomes the answer. The stages share a
 * PackContext, which says where to look, and a PackSeeds, which evidence gathering also writes to;
 * PackGathered then collects everything the fitting step needs. The tool definition at the end
 * binds the decoded arguments to the handler.
 */
#include <algorithm>

#include "server/answer_provenance_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "server/evidence_census_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "tools/context/context_pack_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ContextPackArgs {
  std::vector<std::int64_t> symbol_ids;
  std::vector<std::string> handles;
  std::vector<std::string> paths;
  std::optional<std::string> diff_base;
  std::vector<std::string> task_terms;
  // The same default is passed to the parameter definition below, and the two have to stay equal.
  std::uint64_t token_budget = 4000;
  std::optional<std::string> project;
};

namespace {

// Runs the whole call. Routing failures come back as the routing error, and later failures as tool
// errors.
ToolOutcome context_pack_handler(const ToolCall& call, const ContextPackArgs& args) {
  const IndexServer& server = call.server;
  PackContext context;
  context.project_arg = args.project;
  // The name is derived before routing because the workspace id is looked up by it; both go into
  // the stable handles attached to rows later.
  context.project = changed_symbols_project_name(context.project_arg);
  context.workspace_id = workspace_id_for_project(server, context.project);
  // Backend and root come from the same routing result, so index lookups and file paths refer to
  // one project. Routing precedes the budget check, so a call wrong in both is refused for its
  // project.
  auto routed = route_project(server, context.project_arg);
  if (!routed.ok()) return std::move(routed).error();
  context.backend = routed->backend;
  context.root = routed->root;

  const std::uint64_t token_budget = args.token_budget;
  // Both bounds are inclusive. The hint spells them out as text, so a change to either constant
  // has to be repeated there.
  if (token_budget < kPackMinBudget || token_budget > kPackMaxBudget)
    return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_token_budget"), std::to_string(token_budget)),
                                "token_budget must be between 256 and 16000.");

  SeedInputs inputs;
  inputs.symbol_ids = args.symbol_ids;
  // Sorting first is what lets `unique` drop every duplicate, since it removes only adjacent ones:
  // 7, 3, 7 becomes 3, 7. The pack therefore does not depend on the order in which ids were given.
  // Handles, paths and terms are passed on as they came.
  std::sort(inputs.symbol_ids.begin(), inputs.symbol_ids.end());
  inputs.symbol_ids.erase(std::unique(inputs.symbol_ids.begin(), inputs.symbol_ids.end()), inputs.symbol_ids.end());
  inputs.handles = args.handles;
  inputs.paths = args.paths;
  inputs.diff_base = args.diff_base;
  inputs.task_terms = args.task_terms;

  // Covers only the ids the caller listed, not seeds later found through handles, paths, the diff
  // or task terms.
  EvidenceCensusInput census = collect_partial_source_census(server, inputs.symbol_ids, context.project_arg);

  // The diff is supplied as a callback, so seed resolution can ask for it with the base it needs.
  // It captures locals by reference and must not outlive this call.
  auto resolved = resolve_pack_seeds(server, context, inputs, [&](const std::string& base) {
    return changed_symbols_settled(server, context.project_arg, base, false);
  });
  if (auto* refusal = std::get_if<ToolError>(&resolved)) return std::move(*refusal);
  // Deliberately not const: gathering evidence may append a `dependencies_capped` issue to these
  // seeds.
  PackSeeds& seeds = std::get<PackSeeds>(resolved);
  auto gathered_evidence = gather_pack_evidence(*context.backend, context, seeds);
  if (auto* refusal = std::get_if<ToolError>(&gathered_evidence)) return std::move(*refusal);
  const PackEvidence& evidence = std::get<PackEvidence>(gathered_evidence);

  PackGathered g;
  g.token_budget = token_budget;
  g.project = context.project;
  g.workspace_id = context.workspace_id;
  g.root = context.root;
  g.seeds = seeds.seeds;
  g.omitted_seeds = seeds.omitted_seeds;
  g.targets = evidence.targets;
  g.dependency_rows = evidence.dependency_rows;
  // The two lists are filled in step, so position i in both refers to the same dependent. They
  // keep the rank order that the evidence was sorted into, best first.
  for (const DependentCandidate& candidate : evidence.dependents) {
    g.dependent_rows.push_back(dependent_row(candidate, evidence));
    g.dependent_ids.push_back(candidate.id);
  }
  // Needs both the seeds and the finished evidence, so it cannot move above the gathering step.
  g.items = build_pack_items(seeds, evidence);
  // Read only after gathering, otherwise an issue added there would be missing from the count.
  g.seed_issues = seeds.issues.size();
  g.witness_hops = seeds.seeds.empty() ? 0 : evidence.witness.size();
  g.test_files = seeds.seeds.empty() ? 0 : evidence.test_role_files.size();
  g.confidence = evidence.confidence;
  // Observed after the seeds: a `diff_base` seed read the working tree, and
  // the provenance must not be older than that diff.
  g.provenance = build_answer_provenance(server);
  g.snapshot = current_index_snapshot_block(server);
  g.census = std::move(census);
  // Lets the fitting step tell a pack without seeds from one whose seeds simply led to little
  // evidence.
  g.no_seeds = seeds.seeds.empty();

  // The backend is passed along with the gathered data, so this step too can end in a refusal.
  auto fitted = fit_context_pack(*context.backend, g);
  if (auto* refusal = std::get_if<ToolError>(&fitted)) return std::move(*refusal);
  return std::get<Json>(std::move(fitted));
}

}  // namespace

const ToolDefinition& context_pack_tool() {
  // The template arguments tie each parameter to a member of ContextPackArgs, so a renamed or
  // retyped member fails at compile time instead of being silently ignored. Adding an argument
  // takes a member, an entry here and a use in the handler.
  static const ToolDefinition tool = define_tool<ContextPackArgs, &context_pack_handler>(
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
      defaulted<&ContextPackArgs::symbol_ids>("symbol_ids", {}, "Seed symbol ids (current-generation numeric ids)."),
      defaulted<&ContextPackArgs::handles>(
          "handles",
          {},
          "Seed stable handles (durable, from any prior response). Each\nis decoded and routed to its own "
          "embedded project."),
      defaulted<&ContextPackArgs::paths>(
          "paths",
          {},
          "Seed file paths — a broad bounded all-symbol pool is ranked\nproduction/callable-first, then the "
          "best 64 become seeds."),
      optional<&ContextPackArgs::diff_base>("diff_base", "Seed from a git diff (changed symbols), like review_diff."),
      defaulted<&ContextPackArgs::task_terms>(
          "task_terms",
          {},
          "Lexical task focus: each term runs search_symbols in the pack\nproject and its top matches become "
          "seeds. Natural-language\nextraction stays client-side — pass concrete symbol-name-ish\nterms. A "
          "term with no match is reported in seed_issues."),
      defaulted<&ContextPackArgs::token_budget>(
          "token_budget",
          4000,
          "Token budget for the whole pack, default 4000. Strict-bounded on\nthe complete serialized "
          "response; there is no per-class\nreservation, and every omission is counted in `budget`."),
      optional<&ContextPackArgs::project>("project").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
