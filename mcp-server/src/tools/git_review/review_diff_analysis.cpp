/*
 * Judges a changed-symbol report for risk. Deleted rows become findings directly, while surviving
 * symbols are looked up together with their ancestors, reduced to a set of seeds and sent to the
 * index in impact batches. A tally merges the batch replies, and the untested, wide-reach and
 * low-confidence findings are read from it only after the last batch. The ancestor table has to be
 * filled before that, since both the test check and the collapsing of enclosing seeds use it. A
 * failed index call discards the findings gathered so far and returns the mapped error.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "support/reply_words_internal.hpp"
#include "support/symbol_ancestry_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/git_review/review_diff_internal.hpp"
#include "vossik/daemon/package_key.hpp"

namespace vossik::mcp_server {
namespace {

// What the report says about a surviving changed symbol, kept by id so that findings can show its
// name, line and handle even when the index lookup returns no row.
struct ChangedSymbolInfo {
  std::string name;
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> stable_handle;
};

// Compares before adding, so the sum itself cannot wrap: with a = UINT64_MAX - 1 and b = 5, a
// exceeds UINT64_MAX - 5 and the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The caller passes only rows whose visibility is absent, "exported", "unknown" or "module", so
// the low branch stands for "module" alone. Another visibility let through there would get the
// wrong evidence text.
ReviewFinding deletion_finding(const ChangedFile& file, const ChangedSymbol& row) {
  ReviewFinding finding;
  finding.name = row.name;
  finding.path = file.path;
  finding.line = row.start_line;
  if (!row.visibility || *row.visibility == "exported" || *row.visibility == "unknown") {
    finding.severity = "high";
    finding.reason = "api_break_deleted";
    finding.evidence = "base-side " + (row.visibility ? *row.visibility : std::string("unknown-visibility")) +
                       " symbol removed";
  } else {
    finding.severity = "low";
    finding.reason = "internal_symbol_deleted";
    finding.evidence =
        "base-side module-visible (crate/package-internal) symbol removed: not a public API break; only in-project "
        "callers can depend on it";
  }
  return finding;
}

// Falls back to a text such as "symbol 42" for an id the report did not list.
std::string symbol_label(const std::unordered_map<std::int64_t, ChangedSymbolInfo>& index, std::int64_t id) {
  auto it = index.find(id);
  return it == index.end() ? "symbol " + std::to_string(id) : it->second.name;
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

// Batches are merged by different rules: counters add up, the resolution rate keeps its minimum,
// and id and path sets drop repeats. The sums are therefore not distinct counts; a file consulted
// by two batches counts twice.
void ReviewTally::add(const daemon::ChangeImpactResp& reply, const std::set<std::int64_t>& seeds) {
  ++impact_batches;
  // A batch without a usable rate leaves the minimum alone: rates of 92.0, none and 28.5 give
  // 28.5.
  if (reply.resolution_rate_pct && !std::isnan(*reply.resolution_rate_pct))
    minimum_batch_resolution_rate_pct = std::min(minimum_batch_resolution_rate_pct, *reply.resolution_rate_pct);
  unresolved_refs_in_scope_sum = saturating_add(unresolved_refs_in_scope_sum, reply.unresolved_refs_in_scope);
  consulted_files_sum = saturating_add(consulted_files_sum, reply.consulted_files);
  stale_edges_sum = saturating_add(stale_edges_sum, reply.stale_edges);
  if (graph_semantics.empty()) graph_semantics = reply.graph_semantics;
  impact_truncated = impact_truncated || reply.truncated || reply.affected_truncated;
  // `seeds` covers the whole run, not just this batch, so a seed of batch 2 that depends on one in
  // batch 1 is not counted as affected.
  for (const auto& affected : reply.affected)
    if (!seeds.contains(affected.id)) affected_ids.insert(affected.id);
  for (const auto& test : reply.test_role_dependents)
    if (!seeds.contains(test.id)) test_role_files.insert(test.path);
  untested_ids.insert(reply.no_test_role_dependents.begin(), reply.no_test_role_dependents.end());
  // Assigned, not added: a package reported by several batches keeps the last count and is not
  // counted double.
  if (reply.test_role_population)
    for (const auto& package : reply.test_role_population->packages)
      package_test_role_files[package.package] = package.files;
  if (!first_witness_path && !reply.witness_paths.empty()) first_witness_path = reply.witness_paths.front();
}

// Findings are appended in a fixed order: deletions, the cap notice, untested files, wide reach,
// low confidence. Ranking is left to the reply.
std::variant<ReviewOutcome, ToolError> review_changes(const ChangedSymbolsReport& report,
                                                      daemon::IndexBackend& backend) {
  ReviewOutcome outcome;
  std::unordered_map<std::int64_t, ChangedSymbolInfo> changed_index;
  std::vector<std::int64_t> changed_ids;

  for (const auto& file : report.files) {
    for (const auto& row : file.symbols) {
      if (row.change == "deleted") {
        // Counts private deletions as well, so this number can exceed the deletion findings.
        ++outcome.deleted_symbols;
        // An absent visibility is treated like an exported one, so a deletion is not played down
        // for lack of data.
        const bool finding = !row.visibility || *row.visibility == "exported" || *row.visibility == "unknown" ||
                             *row.visibility == "module";
        if (finding) outcome.findings.push_back(deletion_finding(file, row));
        continue;
      }
      if (!row.id) continue;
      changed_ids.push_back(*row.id);
      changed_index[*row.id] = ChangedSymbolInfo{row.name, file.path, row.start_line, row.stable_handle};
    }
  }

  if (report.truncated) {
    ReviewFinding capped;
    capped.severity = "medium";
    capped.reason = "coverage_capped";
    // Counts only surviving rows with an id; deleted rows are not part of this number.
    capped.name = std::to_string(changed_ids.size()) + " changed symbols analyzed (diff capped)";
    capped.evidence =
        "the diff exceeds the changed-symbol caps; symbols past the cap were not classified or impact-analyzed "
        "\u2014 narrow the base";
    outcome.findings.push_back(std::move(capped));
  }

  // The changed symbols and their ancestors, one lookup at a time.
  SymbolTable table;
  // Works as a breadth-first queue: parents are appended behind the changed symbols, so those are
  // looked up first if the bound cuts the walk short.
  std::vector<std::int64_t> queue = changed_ids;
  const std::uint64_t product = changed_ids.size() > UINT64_MAX / kSymbolLookupFactor
                                    ? UINT64_MAX
                                    : changed_ids.size() * kSymbolLookupFactor;
  // Limits queue positions, repeats included: 3 changed symbols allow 3 * 64 = 192. The product is
  // pinned to UINT64_MAX where it would overflow.
  const std::uint64_t bound = std::max<std::uint64_t>(kSymbolLookupFactor, product);
  for (std::size_t at = 0; at < queue.size() && at < bound; ++at) {
    const std::int64_t id = queue[at];
    // Siblings share a parent, which is fetched once; this check also ends a cycle of parent
    // links.
    if (table.contains(id)) continue;
    auto row = backend.get_symbol(id);
    if (!row.ok()) return map_daemon_call_error(row.error());
    // An id without a row is no failure: the symbol stays a seed but has no known kind or
    // ancestors.
    if (!*row) continue;
    // The parent id has to be read before the next statement moves the row into the table.
    if ((*row)->parent_id) queue.push_back(*(*row)->parent_id);
    table.emplace(id, std::move(**row));
  }

  std::set<std::string> test_components;
  for (std::int64_t id : changed_ids) {
    auto it = table.find(id);
    if (it == table.end() || !is_test_symbol(id, table)) continue;
    outcome.changed_test_files.insert(it->second.path);
  }
  // Reduces the changed test files to component keys, which later lower the severity of untested
  // findings in the same component.
  for (const auto& path : outcome.changed_test_files) test_components.insert(lexical_package_key(path));

  std::vector<std::int64_t> seeds = changed_ids;
  SeedOrigins origins;
  for (std::int64_t id : changed_ids) origins[id] = 3;
  // Every changed symbol enters with the same origin value. This must run before batching, so that
  // the impact calls and `seed_set` see the same reduced list.
  collapse_enclosing_seeds(seeds, origins, table);
  sort_ids(seeds);
  dedup_ids(seeds);
  const std::set<std::int64_t> seed_set(seeds.begin(), seeds.end());

  // 150 seeds make three calls of 64, 64 and 22. Without seeds there is no call, and the tally
  // keeps its starting rate of 100, so the low-confidence check stays quiet.
  for (std::size_t start = 0; start < seeds.size(); start += kImpactBatchSize) {
    std::vector<std::int64_t> batch(seeds.begin() + static_cast<std::ptrdiff_t>(start),
                                    seeds.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(seeds.size(), start + kImpactBatchSize)));
    auto reply = backend.change_impact(std::move(batch), kImpactMaxDepth, "all", kImpactLimit);
    if (!reply.ok()) return map_daemon_call_error(reply.error());
    outcome.tally.add(*reply, seed_set);
  }
  const ReviewTally& tally = outcome.tally;

  // One finding per file of untested production symbols.
  std::map<std::string, std::vector<std::int64_t>> groups;
  // The ordered set and map make the output repeatable: files come in path order and ids ascend
  // within each. An id the report did not list is grouped under the empty path.
  for (std::int64_t id : tally.untested_ids) {
    if (is_test_symbol(id, table)) continue;
    auto it = changed_index.find(id);
    groups[it == changed_index.end() ? std::string() : it->second.path].push_back(id);
  }
  for (const auto& [path, ids] : groups) {
    ReviewFinding finding;
    finding.reason = "untested_change";
    finding.path = path;
    // A group exists only once an id was pushed into it, so `front` is valid. The lowest id
    // supplies the line and handle for the whole finding.
    const std::int64_t first = ids.front();
    finding.name = ids.size() == 1 ? symbol_label(changed_index, first)
                                   : std::to_string(ids.size()) + " production symbols";
    if (auto it = changed_index.find(first); it != changed_index.end()) {
      finding.line = it->second.line;
      finding.stable_handle = it->second.stable_handle;
    }
    // 27 untested symbols list 20 members and set `members_omitted` to 7; up to 20 leave it unset.
    for (std::size_t i = 0; i < ids.size() && i < kMaxFindingMembers; ++i) {
      FindingMember member;
      member.name = symbol_label(changed_index, ids[i]);
      auto row = table.find(ids[i]);
      member.kind = row == table.end() ? "unknown" : row->second.kind;
      if (auto it = changed_index.find(ids[i]); it != changed_index.end()) {
        member.line = it->second.line;
        member.stable_handle = it->second.stable_handle;
      }
      finding.members.push_back(std::move(member));
    }
    if (ids.size() > kMaxFindingMembers) finding.members_omitted = ids.size() - kMaxFindingMembers;

    // Stays empty when the impact replies gave no count for the package, which is different from a
    // reported count of zero.
    std::string package_note;
    const std::string package = daemon::lexical_package_of(path);
    if (auto it = tally.package_test_role_files.find(package); it != tally.package_test_role_files.end()) {
      package_note = it->second > 0 ? "; " + std::to_string(it->second) + " indexed test-role file(s) in `" +
                                          package + "`; none resolved as a dependent"
                                    : "; no indexed test-role file in `" + package + "`";
    }
    if (test_components.contains(lexical_package_key(path))) {
      finding.severity = "low";
      finding.evidence =
          "changed tests exist in this component, but no static test-role dependency was resolved (static proxy, "
          "not runtime coverage)" +
          package_note;
    } else {
      finding.severity = "medium";
      finding.evidence = std::to_string(ids.size()) +
                         " changed production symbol(s) have no resolved test-role dependent (static proxy, not "
                         "runtime coverage)" +
                         package_note;
    }
    outcome.findings.push_back(std::move(finding));
  }

  // Strictly more than the threshold: 50 dependents give no finding, 51 do. It concerns the whole
  // diff, so path and line stay unset.
  if (tally.affected_ids.size() > kWideBlastThreshold) {
    ReviewFinding wide;
    wide.severity = "medium";
    wide.reason = "wide_blast";
    wide.name = std::to_string(tally.affected_ids.size()) + " transitive dependents";
    if (tally.first_witness_path) {
      std::string chain;
      for (const auto& hop : *tally.first_witness_path) chain += (chain.empty() ? "" : " -> ") + hop.name;
      wide.evidence = std::move(chain);
    }
    outcome.findings.push_back(std::move(wide));
  }

  // Needs both signs: a minimum of exactly 30.0 does not qualify, nor does a low rate with no
  // unresolved references behind it.
  if (tally.minimum_batch_resolution_rate_pct < kLowConfidenceRatePct && tally.unresolved_refs_in_scope_sum > 0) {
    ReviewFinding blind;
    blind.severity = "low";
    blind.reason = "low_confidence_area";
    blind.name = one_decimal(tally.minimum_batch_resolution_rate_pct) + "% minimum batch resolution";
    blind.evidence = std::to_string(tally.unresolved_refs_in_scope_sum) +
                     " unresolved refs in the consulted files \u2014 this review is partially blind here";
    outcome.findings.push_back(std::move(blind));
  }
  return outcome;
}

}  // namespace vossik::mcp_server
