/*
 * Publishes the change_impact tool to clients: its name, the guidance a client reads before
 * calling it, and its parameters with their value kinds. No traversal runs here; the single
 * function builds a constant table and hands out a reference to it. The long text is part of the
 * tool's contract, because it tells the caller how to read caps, empty lists and absent fields in
 * the reply, so it has to change together with the behaviour it describes.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

// Returns the same object on every call, so callers may keep the reference or compare addresses,
// but must not expect a fresh copy.
const ToolDefinition& change_impact_tool() {
  // A function-local static is built on the first call, and C++ guarantees that this happens once
  // even when threads race to it. Only `limit` hands its default, 200, over as a value; the
  // defaults of `max_depth`, `role_filter` and `response_format` appear in prose alone, so
  // changing one of them where it is applied leaves this text stale. The bounds 20, 50 and 2000
  // are likewise typed into the strings. By that text, `limit` 30 allows 30 rows in each of the
  // two lists, 200 allows 200 and 50, and 5000 allows 2000 and 50.
  static const ToolDefinition tool{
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
      {
          required("symbol_ids", ValueKind::int64_list,
                   "Seed symbol ids (the symbols being changed). For a git diff,\ncompose: `changed_symbols` → collect "
                   "`id`s → pass here."),
          optional("max_depth", ValueKind::optional_uint32, "Traversal depth cap, default 20 (also the maximum)."),
          optional("role_filter", ValueKind::optional_text,
                   "\"all\" (default) | \"production\" | \"tests\" — filters the\naffected LIST; counts and test "
                   "selection always see the full\nclosure. `affected_matching_filter` reports how many rows\nsurvived "
                   "it, and `role_filter_applied` echoes the filter in\nforce, so the two counts stay legible side by "
                   "side."),
          defaulted("limit", ValueKind::uint, 200,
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
          optional("project", ValueKind::optional_text),
          optional("response_format", ValueKind::optional_text,
                   "\"detailed\" (default) or \"concise\". Concise drops the affected\nlist, witness paths, AND the "
                   "per-function test_role_dependents\nlist; `test_role_files`, all counts, `no_test_role_dependents` "
                   "and\nthe confidence block stay complete — the agent-preflight view.\n\n"
                   "An empty `test_role_dependents` — under \"concise\", under\n`limit: 0` or under the 50-row cap — "
                   "means DROPPED, not that none\nexist. Read it against `test_role_dependents_total`, which counts\n"
                   "the same population as this response received it, NOT against\n`test_count`, which counts every "
                   "test-role symbol of any kind in\nthe closure while `test_role_dependents` lists only functions "
                   "and\nmethods, so the two legitimately differ."),
      }};
  // The reference stays valid until static objects are destroyed at program exit. The object is
  // const, so concurrent readers need no lock once it has been built.
  return tool;
}

}  // namespace vossik::mcp_server
