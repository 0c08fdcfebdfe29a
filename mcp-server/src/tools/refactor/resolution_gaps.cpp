/*
 * Answers a query about references that did not resolve, grouped by reason and bounded to a number
 * of rows. The handler routes the call to a project's index backend, checks an optional language
 * against the backend's own statistics, bounds the row count and passes the filters on; the
 * backend's answer is then written as a text reply. Every failing step returns its error at once,
 * so a later step can rely on the results of the earlier ones. The definition at the end ties
 * argument names, defaults and help text to the struct fields and to the handler.
 */
#include <algorithm>

#include "encoding/tool_replies/refactor_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ResolutionGapsArgs {
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  bool exclude_tests = false;
  // The default of 25 is stated again in the definition's `limit` parameter and in its help text;
  // the three have to change together.
  std::uint64_t limit = 25;
  std::optional<std::string> project;
};

namespace {

// Ceiling on the rows asked of the backend. A larger limit is lowered to it without an error or a
// notice.
constexpr std::uint64_t kDefaultRowCap = 200;

ToolOutcome resolution_gaps_handler(const ToolCall& call, const ResolutionGapsArgs& args) {
  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  daemon::IndexBackend& backend = *routed.value().backend;

  const std::optional<std::string>& lang = args.lang;
  // Statistics are fetched only when a language was given, so an unfiltered call makes a single
  // backend request after routing.
  if (lang) {
    auto stats = backend.stats();
    if (!stats.ok()) return map_daemon_call_error(stats.error());
    // Byte for byte: a language differing only in case is another language.
    std::vector<std::string> names;
    bool known = false;
    // The loop runs on after a match because the same pass gathers the full list of names, which
    // the error below needs as candidates for a suggestion.
    for (const auto& [name, files] : stats.value().by_lang) {
      names.push_back(name);
      known = known || name == *lang;
    }
    // A misspelt language is refused here; passed on as a filter, it could come back as an empty
    // table that reads like an index without gaps.
    if (!known) return tool_error_with_did_you_mean(tool_error_with_query(tool_error_new("unknown_lang"), *lang),
                                                    std::move(names));
  }

  const std::uint64_t limit = args.limit;
  // The backend is asked for at least one row, so a limit of 0 is not a count-only request here: 0
  // becomes 1, 25 stays 25 and 1000 becomes 200.
  const std::uint64_t rows = limit == 0 ? 1 : std::min(limit, kDefaultRowCap);
  auto answered = backend.resolution_gaps(lang, args.path_glob, args.exclude_tests, rows);
  if (!answered.ok()) return map_daemon_call_error(answered.error());
  return reply_outcome(tool_text_reply(write_resolution_gaps_reply(answered.value())));
}

}  // namespace

const ToolDefinition& resolution_gaps_tool() {
  static const ToolDefinition tool = define_tool<ResolutionGapsArgs, &resolution_gaps_handler>(
      "resolution_gaps",
      "WHY a ref did not resolve — use INSTEAD OF guessing. Deterministic blind-spot telemetry. "
      "`unresolved_qualified` means only that a qualifier exists, NOT that the target is external. "
      "`unresolved_import` is a reason code of its own and NOT part of `unresolved_qualified`: an import reference is "
      "an edit site that names a module rather than a call target, and one that binds nothing is usually a genuinely "
      "external package rather than recoverable recall. The matching count travels beside the others as "
      "`unresolved_import_refs`, which is three-state: absent means a daemon older than this split, whose "
      "`unresolved_qualified` still contains those references. Further evidence-safe reasons include "
      "`missing_receiver_*`, `no_candidate`, `unreachable_unique` and `ambiguous`. Candidate counts are diagnostic, "
      "NEVER permission to guess.\n\n"
      "Read `resolver_degradation` BEFORE any count: it is three-state, and absent is one of the states — this index "
      "did not report, which is NOT \"no degradation\". `tier3_import_boost_skipped: true` means an unknown share of "
      "the rows are budget artifacts rather than resolver blind spots. The block carries a self-describing "
      "`semantics` string; all three states and the remedy are in resource `vossik://docs/resolver-degradation`.\n\n"
      "`scope` names the population every count was taken over; with `exclude_tests=true` it reports how many "
      "test-role references were removed, so two tables taken with different flags are not compared as if they "
      "described the same index.",
      optional<&ResolutionGapsArgs::lang>("lang", "Restrict to one language (e.g. \"rust\")."),
      optional<&ResolutionGapsArgs::path_glob>("path_glob", "Restrict to paths matching this GLOB."),
      defaulted<&ResolutionGapsArgs::exclude_tests>(
          "exclude_tests", false, "Ignore refs inside test code (roles bit 32)."),
      defaulted<&ResolutionGapsArgs::limit>("limit", 25, "Max rows in `top_unresolved`, default 25."),
      optional<&ResolutionGapsArgs::project>("project").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
