/*
 * Answers what a change to a set of symbols reaches, by checking the arguments, routing to a
 * project's index backend and shaping the record it returns. The traversal itself runs in the
 * backend; this code bounds what is asked of it and trims the evidence lists afterwards. Argument
 * checks come before routing, so a malformed call costs no query. The trimming sizes are taken
 * down before rows are dropped, which lets the reply still state how many there were.
 */
#include <algorithm>

#include "encoding/tool_replies/refactor_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/refactor/refactor_texts_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ChangeImpactArgs {
  // Passed to the backend as received: duplicates are not removed here, and they count towards the
  // seed cap.
  std::vector<std::int64_t> symbol_ids;
  // Absent means the maximum depth, not an unlimited search. A given value outside 1 to 20 is
  // refused rather than clamped.
  std::optional<std::uint32_t> max_depth;
  std::optional<std::string> role_filter;
  // Zero is a valid value and asks for counts without evidence rows. The 200 is repeated in the
  // tool definition below, so the two must stay equal.
  std::uint64_t limit = 200;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

namespace {

// The hint text for too many seeds spells out this 64 as a literal, so changing the constant means
// changing that text too.
constexpr std::size_t kMaxSeeds = 64;
// Serves as both the default and the upper bound. The hint and the argument description repeat the
// 20 as text.
constexpr std::uint32_t kMaxDepth = 20;
// A larger `limit` is lowered to this silently, not refused: 5000 asks the backend for 2000 rows.
constexpr std::uint64_t kIndexRowCap = 2000;
// The test-role list alone was measured at nearly all of a large reply, so it
// has a cap of its own however large `limit` is.
constexpr std::uint64_t kTestRoleCap = 50;

// Builds a refusal from a code and a hint only. The rejected value is not attached, which keeps
// these errors free of echoed input.
ToolError hinted(std::string code, std::string_view hint) {
  return tool_error_with_hint(tool_error_new(std::move(code)), hint);
}

// Runs in three stages: refuse bad arguments, query the routed backend, then cut the record down
// and write it. Failures at any stage return early as an error outcome, so the reply writer sees
// only a record with at least one seed found.
ToolOutcome change_impact_handler(const ToolCall& call, const ChangeImpactArgs& args) {
  // The checks answer in this order; none echoes a query.
  const std::vector<std::int64_t>& seeds = args.symbol_ids;
  // An empty list gets its own error here; past this point there is at least one seed.
  if (seeds.empty()) return hinted("empty_seeds", texts::kEmptySeedsHint);
  // One invalid id refuses the whole call, and the first one in list order is reported. This runs
  // before the size check, so an oversized list that holds a bad id is answered with the id error.
  for (std::int64_t id : seeds)
    if (auto refused = invalid_symbol_id_error(id)) return std::move(*refused);
  if (seeds.size() > kMaxSeeds) return hinted("too_many_seeds", texts::kTooManySeedsHint);
  std::uint32_t depth = kMaxDepth;
  // Zero is refused as well, since a traversal of depth 0 would follow no edge.
  if (args.max_depth) {
    depth = *args.max_depth;
    if (depth < 1 || depth > kMaxDepth) return hinted("invalid_max_depth", texts::kInvalidMaxDepthHint);
  }
  // The comparison is exact and case-sensitive, so "Tests" or a padded value is refused. Leaving
  // the argument out equals "all".
  const std::string role_filter = args.role_filter.value_or("all");
  if (role_filter != "all" && role_filter != "production" && role_filter != "tests")
    return hinted("invalid_role_filter", texts::kInvalidRoleFilterHint);
  // The parse yields either a format or a ready error, so the error alternative must be ruled out
  // before `std::get` reads the format below.
  auto format = parse_response_format(args.response_format);
  if (auto* refused = std::get_if<ToolError>(&format)) return std::move(*refused);
  const bool concise = std::get<ResponseFormat>(format) == ResponseFormat::concise;

  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  const std::uint64_t limit = args.limit;
  // The role filter and the row limit travel with the query, while the test-role list is cut here
  // afterwards. With `limit` 0 the backend is asked for zero rows, which is why `affected` is not
  // cleared separately for that case.
  auto answered = routed.value().backend->change_impact(seeds, depth, role_filter, std::min(limit, kIndexRowCap));
  if (!answered.ok()) return map_daemon_call_error(answered.error());
  // Moved into a local value because the steps below resize and clear its lists in place.
  daemon::ChangeImpactResp record = std::move(answered).value();

  // The cap keeps the index's first rows (path, line order), not the most
  // relevant ones; the four members say how many went.
  TestRoleCut cut;
  // Has to be read before the resize below, or the total would report the rows kept instead of the
  // rows received.
  cut.total = record.test_role_dependents.size();
  // With 120 rows received and `limit` 200, the cap is 50, so 50 are kept, 70 omitted and the cut
  // is flagged. With `limit` 10 the cap is 10 and 110 are omitted. Concise uses cap 0, so the 120
  // are reported as omitted.
  cut.cap = concise ? 0 : std::min(limit, kTestRoleCap);
  const std::uint64_t kept = std::min(cut.total, cut.cap);
  // The kept count never exceeds the current size, so this can only shrink the list and never adds
  // blank rows.
  record.test_role_dependents.resize(kept);
  cut.truncated = kept < cut.total;
  cut.omitted = cut.total - kept;
  // Witness paths are not bounded by a row count, only dropped whole when the caller asked for
  // counts alone.
  if (limit == 0) record.witness_paths.clear();
  // The call fails only when no seed was found at all; a mix of found and missing seeds still gets
  // a normal reply. The error names the first missing id, or 0 when the record lists none.
  if (record.seeds.empty())
    return symbol_not_found_error(record.missing_seeds.empty() ? 0 : record.missing_seeds.front());
  // Clearing comes after the cut was measured, so the totals in `cut` still describe the list as
  // it was received.
  if (concise) {
    record.affected.clear();
    record.witness_paths.clear();
    record.test_role_dependents.clear();
  }
  return reply_outcome(tool_text_reply(write_change_impact_reply(record, cut)));
}

}  // namespace

// Ties the schema to the argument struct through member pointers, so the handler receives decoded
// fields rather than raw input. The definition is built once and shared.
const ToolDefinition& change_impact_tool() {
  static const ToolDefinition tool = define_tool<ChangeImpactArgs, &change_impact_handler>(
      "change_impact",
      "What a change reaches — use INSTEAD OF grepping a name and chasing each hit. A bounded transitive traversal "
      "over every resolved reference (non-NULL `target_id`), member accesses included; taxonomy: "
      "`vossik://docs/ref-kinds`. Confidence uses the same edge set.\n\n"
      "`test_role_dependents`, `test_role_files` and `no_test_role_dependents` are static dependency proxies, NOT "
      "runnable tests or runtime coverage. `test_role_population` counts the indexed test-role files per seed "
      "package; read its `semantics`; absent = unreported.\n\n"
      "`max_depth_applied` echoes the applied `max_depth` (default 20); `depth_limited` means the breadth-first "
      "search reached that horizon, so further dependents may exist. It differs from `truncated` and "
      "`affected_truncated` (the seed and row caps) and is always serialized: absent means an older daemon that never "
      "checked.\n\n"
      "`limit` bounds `affected` (at most 2000) and `test_role_dependents` (also capped at 50); it bounds neither "
      "`test_role_files` nor the counts. `limit: 0` empties `affected`, `test_role_dependents` and `witness_paths` and "
      "nothing else. Read `test_role_dependents_total` with `test_role_dependents_cap`, "
      "`test_role_dependents_truncated` and `test_role_dependents_omitted`: the total is what this response received "
      "before its 50-row cap, and a floor when `truncated: true` cut the upstream closure; `test_count` counts a "
      "different population.\n\n"
      "Empty or short lists do NOT prove absence. The cap retains rows in (path, start_line) order first, not the "
      "most relevant ones. For a diff, pass the ids from `changed_symbols` as `symbol_ids`.",
      required<&ChangeImpactArgs::symbol_ids>(
          "symbol_ids",
          "Seed symbol ids (the symbols being changed). For a git diff,\ncompose: `changed_symbols` → collect "
          "`id`s → pass here."),
      optional<&ChangeImpactArgs::max_depth>("max_depth", "Traversal depth cap, default 20 (also the maximum)."),
      optional<&ChangeImpactArgs::role_filter>(
          "role_filter",
          "\"all\" (default) | \"production\" | \"tests\" — filters the\naffected LIST; counts and test "
          "selection always see the full\nclosure. `affected_matching_filter` reports how many rows\nsurvived "
          "it, and `role_filter_applied` echoes the filter in\nforce, so the two counts stay legible side by "
          "side."),
      defaulted<&ChangeImpactArgs::limit>(
          "limit",
          200,
          "Maximum rows returned in BOTH bounded lists (not paged — raise\nit to see more):\n"
          "- `affected`: up to 2000 rows; `affected_truncated` says when\n  that list was cut, relative to "
          "`affected_matching_filter`.\n"
          "- `test_role_dependents`: additionally held at 50 however large\n  `limit` is — that one list "
          "was measured at 99% of the response;\n  `test_role_dependents_cap` echoes the bound actually "
          "applied\n  and `test_role_dependents_total` the size of the list this\n  response received.\n\n"
          "Every count stays complete under both cuts.\n\n"
          "`0` = count only: it empties the three evidence lists — `affected`,\n`test_role_dependents` and "
          "`witness_paths` — and nothing else;\nevery count, `test_role_files` (the file-level test run-set, "
          "the\npoint of the tool), every bound field and the confidence block are\nstill answered in full."),
      optional<&ChangeImpactArgs::project>("project").trimmed(),
      optional<&ChangeImpactArgs::response_format>(
          "response_format",
          "\"detailed\" (default) or \"concise\". Concise drops the affected\nlist, witness paths, AND the "
          "per-function test_role_dependents\nlist; `test_role_files`, all counts, `no_test_role_dependents` "
          "and\nthe confidence block stay complete — the agent-preflight view.\n\n"
          "An empty `test_role_dependents` — under \"concise\", under\n`limit: 0` or under the 50-row cap — "
          "means DROPPED, not that none\nexist. Read it against `test_role_dependents_total`, which counts\n"
          "the same population as this response received it, NOT against\n`test_count`, which counts every "
          "test-role symbol of any kind in\nthe closure while `test_role_dependents` lists only functions "
          "and\nmethods, so the two legitimately differ.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
