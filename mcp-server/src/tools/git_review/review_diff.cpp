/*
 * Defines the `review_diff` tool and strings its steps together: the arguments are normalised, the
 * settled changed-symbol report is fetched, findings are derived from it with the project's index,
 * and the reply is built from both. Each step that can fail yields a value or a refusal, and the
 * first refusal becomes the tool's answer, so no partial review goes out. The handler keeps no
 * state of its own between calls.
 */
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/git_review/review_diff_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below: those of `changed_symbols`, in a record of this tool's own.
struct ReviewDiffArgs {
  // The definition does not trim this one, unlike `project` and `response_format`;
  // `changed_symbols_base` does that and supplies the default.
  std::optional<std::string> base;
  std::optional<bool> staged;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};
namespace {

ToolOutcome review_diff(const ToolCall& call, const ReviewDiffArgs& args) {
  const bool staged = args.staged.value_or(false);
  const std::string base = changed_symbols_base(args.base);
  // Parsed before the diff and index work, so a bad format is refused at once and not after a
  // settle wait that can last about 3 s.
  auto format = parse_response_format(args.response_format);
  if (auto* refusal = std::get_if<ToolError>(&format)) return std::move(*refusal);
  auto settled = changed_symbols_settled(call.server, args.project, base, staged);
  if (auto* refusal = std::get_if<ToolError>(&settled)) return std::move(*refusal);
  // Refers into `settled`, which must stay alive and unmoved until the reply is built.
  const auto& report = std::get<ChangedSymbolsReport>(settled);
  // Routed a second time because the settled report holds no backend, and the impact queries need
  // one.
  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  auto outcome = review_changes(report, *routed->backend);
  if (auto* refusal = std::get_if<ToolError>(&outcome)) return std::move(*refusal);
  return review_diff_reply(std::get<ReviewOutcome>(outcome), report, base, staged,
                           std::get<ResponseFormat>(format) == ResponseFormat::concise);
}

}  // namespace

// The local static is built on the first call, which the language makes thread-safe, and later
// calls return the same object.
const ToolDefinition& review_diff_tool() {
  // This text repeats facts set elsewhere: the batches of 64 are `kImpactBatchSize`, and the
  // reason names are literals in the analysis. Change both sides together, or callers will misread
  // the findings.
  static const ToolDefinition tool = define_tool<ReviewDiffArgs, &review_diff>(
      "review_diff",
      "Review your own diff — use INSTEAD OF reading `git diff` by eye. Returns risk-ranked findings.\n\n"
      "Structural container spans (class, impl, module, interface, trait — in every language) collapse when changed "
      "leaves inside them exist; a callable parent never collapses merely because it contains local declarations. "
      "`api_break_deleted` (high) applies only to deleted base symbols that are exported or of unknown visibility; "
      "deleting a module-visible symbol (crate- or package-internal: pub(crate), pub(super), internal) is "
      "`internal_symbol_deleted` (low); deleting a private symbol is cleanup.\n\n"
      "`untested_change` covers production leaves with no resolved test-role dependent, aggregated per file with a "
      "bounded list of navigable members; changed tests in the same language-agnostic package component are "
      "counterevidence that downgrades the finding to low — NOT proof of coverage. Changed seeds are analysed in "
      "deterministic batches of 64; `impact_batches` reports the calls actually made, and a diff beyond the "
      "changed-symbol caps yields `coverage_capped`. `wide_blast`, `untested_change` and `low_confidence_area` are "
      "static dependency evidence, not runtime proof.\n\n"
      "Shares the freshness barrier of `changed_symbols`: with a watcher-backed index (daemon mode) the call waits "
      "briefly for changed source files whose index row is behind the disk, and answers with a structured "
      "`index_updating` error rather than anchoring findings to stale lines or handles — retry the same call. "
      "Snapshot mode (`--no-daemon`) cannot heal and instead degrades to the per-file `index_stale` disclosure. Files "
      "the index can never cover never block the call.",
      optional<&ReviewDiffArgs::base>("base", "Diff base, any commit-ish (default HEAD = uncommitted work)."),
      optional<&ReviewDiffArgs::staged>("staged", "true = review the staging area instead of the working tree."),
      optional<&ReviewDiffArgs::project>("project").trimmed(),
      optional<&ReviewDiffArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\": concise keeps findings +\nsummary and drops each finding's "
          "`evidence` string. The\n`stable_handle` is RETAINED in both modes — a finding has no\nnumeric "
          "id, so its handle is the only durable navigable pointer.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
