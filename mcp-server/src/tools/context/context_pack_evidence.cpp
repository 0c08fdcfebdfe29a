/*
 * Collects what surrounds the seeds of a pack: the seed rows, the symbols they call, the symbols
 * that depend on them, one witness path, test files and a confidence block. Seed rows come first
 * because their files and directories decide how dependents are scored. Each stage asks the
 * backend, and any failed call ends the gathering with a mapped error, so partial evidence is
 * never returned. Ordered containers and a full tie-break keep the output stable for the same
 * replies.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "support/stable_handles_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/context/context_pack_internal.hpp"

namespace vossik::mcp_server {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Testing against max - b avoids the overflow itself: with b = 5, any a above max - 5 yields max
  // instead of wrapping round to a small count.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Byte order with a shorter prefix first: std::string's own order.
bool dependent_before(const DependentCandidate& a, const DependentCandidate& b) {
  // Higher scores come first; path, name and finally id break ties. Ids are unique among the
  // candidates, so no two compare equal and the unstable sort still gives one order.
  if (a.score != b.score) return a.score > b.score;
  if (a.path != b.path) return a.path < b.path;
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

}  // namespace

// "src/a/b.cpp" gives "src/a", and "/b.cpp" gives an empty string. A path without a slash gives
// nothing, so files at the top level never count as sharing a directory.
std::optional<std::string> path_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

std::variant<PackEvidence, ToolError> gather_pack_evidence(daemon::IndexBackend& backend, const PackContext& context,
                                                           PackSeeds& seeds) {
  PackEvidence out;
  const std::vector<std::int64_t>& kept = seeds.seeds;
  const std::unordered_set<std::int64_t> seed_set(kept.begin(), kept.end());
  out.seeds_total = kept.size();
  // Without seeds there is nothing to ask the backend; confidence becomes JSON null rather than an
  // object of zeros that would look measured.
  if (kept.empty()) {
    out.confidence = nullptr;
    return out;
  }

  // Targets: the row map's row; the lookup is made regardless (one batch for
  // all seeds) and stands in only when the map has none.
  auto looked_up = backend.get_symbols(kept);
  // This fails the pack even if the row map could have supplied each row.
  if (!looked_up.ok()) return map_daemon_call_error(looked_up.error());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::int64_t id = kept[i];
    std::optional<daemon::SymbolRow> row;
    // Copied, not moved, so the handle attached below does not alter the seed map. The fallback is
    // matched by position: entry i of the lookup belongs to kept[i].
    if (auto known = seeds.rows.find(id); known != seeds.rows.end()) row = known->second;
    else if ((*looked_up)[i]) row = std::move((*looked_up)[i]);
    // A seed with no row yields no target, but its id still takes part in the calls below.
    if (!row) continue;
    attach_stable_handle(*row, context.workspace_id, context.project);
    out.seed_files.insert(row->path);
    if (auto dir = path_directory(row->path)) out.seed_dirs.insert(*dir);
    out.targets.push_back(std::move(*row));
  }

  // Direct dependencies: what the first 32 seeds call.
  out.seeds_consulted = std::min<std::uint64_t>(kept.size(), kCalleeSeeds);
  // The set removes duplicates and yields ids in ascending order, so the cap below keeps the
  // lowest ids whatever order the callees arrived in.
  std::set<std::int64_t> candidates;
  bool per_seed_capped = false;
  for (std::size_t i = 0; i < out.seeds_consulted; ++i) {
    auto callees = backend.find_callees(kept[i], false, kCalleeRows, 0);
    if (!callees.ok()) return map_daemon_call_error(callees.error());
    out.unresolved_calls = saturating_add(out.unresolved_calls, callees->unresolved);
    // Fewer rows than the reported total means this seed has callees that were never considered.
    if (callees->rows.size() < callees->total) per_seed_capped = true;
    for (const daemon::RefRow& row : callees->rows)
      if (row.target_id && !seed_set.contains(*row.target_id)) candidates.insert(*row.target_id);
  }
  std::vector<std::int64_t> dependency_ids;
  for (std::int64_t id : candidates) {
    if (dependency_ids.size() == kDependencyCap) break;
    dependency_ids.push_back(id);
  }
  // Names each cap that took effect; several can apply at once, and an empty list means no issue
  // is reported.
  Json capped_by = Json::array();
  if (candidates.size() > kDependencyCap) capped_by.push_back("dependency_global_cap");
  if (out.seeds_consulted < out.seeds_total) capped_by.push_back("seed_cap");
  if (per_seed_capped) capped_by.push_back("per_seed_callee_cap");
  if (!capped_by.empty()) {
    Json issue = Json::object();
    issue["status"] = "dependencies_capped";
    issue["capped_by"] = std::move(capped_by);
    issue["kept"] = dependency_ids.size();
    issue["candidates_considered"] = candidates.size();
    issue["candidates_scope"] = out.seeds_consulted < out.seeds_total ? "consulted_seeds_only" : "all_seeds";
    // Counts only candidates that were seen and then dropped. Callees cut per seed or belonging to
    // unconsulted seeds are not in it, which is why the scope and the other flags go with it.
    issue["precap_omitted"] = candidates.size() - dependency_ids.size();
    issue["seeds_consulted"] = out.seeds_consulted;
    issue["seeds_total"] = out.seeds_total;
    issue["per_seed_callees_capped"] = per_seed_capped;
    seeds.issues.push_back(std::move(issue));
  }
  if (!dependency_ids.empty()) {
    auto rows = backend.get_symbols(dependency_ids);
    if (!rows.ok()) return map_daemon_call_error(rows.error());
    for (std::optional<daemon::SymbolRow>& row : *rows) {
      if (!row) continue;
      attach_stable_handle(*row, context.workspace_id, context.project);
      out.dependency_rows.push_back(dependency_row(*row));
    }
  }

  // Dependents by bounded change impact, 64 seeds per traversal.
  std::map<std::int64_t, DependentCandidate> dependents;
  // With 150 seeds the batches hold 64, 64 and 22.
  for (std::size_t start = 0; start < kept.size(); start += kImpactBatch) {
    const std::size_t end = std::min(kept.size(), start + kImpactBatch);
    std::vector<std::int64_t> batch(kept.begin() + static_cast<std::ptrdiff_t>(start),
                                    kept.begin() + static_cast<std::ptrdiff_t>(end));
    auto impact = backend.change_impact(std::move(batch), kImpactDepth, "all", kPackImpactLimit);
    if (!impact.ok()) return map_daemon_call_error(impact.error());
    const daemon::ChangeImpactResp& reply = impact.value();
    ++out.impact_batches;
    for (const daemon::ImpactSymbol& symbol : reply.affected) {
      // Seeds can depend on one another; they are targets already and must not return as
      // dependents.
      if (seed_set.contains(symbol.id)) continue;
      // Closeness to a seed decides the tier: same file 300, same directory 200, elsewhere 100.
      // Being exported adds 20 and depth takes off at most 20, so tiers span 280 to 320, 180 to
      // 220 and 80 to 120 and never overlap. An exported symbol in a seed's file at depth 1 scores
      // 319; an unexported one in a seed's directory at depth 3 scores 197.
      std::int64_t base = 100;
      if (out.seed_files.contains(symbol.path)) {
        base = 300;
      } else if (auto dir = path_directory(symbol.path); dir && out.seed_dirs.contains(*dir)) {
        base = 200;
      }
      const std::int64_t score =
          base + (symbol.exported ? 20 : 0) - static_cast<std::int64_t>(std::min<std::uint32_t>(symbol.depth, 20));
      // A symbol reached from several batches is kept once, with its best score.
      auto [it, inserted] = dependents.try_emplace(symbol.id);
      if (inserted) {
        it->second = DependentCandidate{symbol.id, symbol.name, symbol.kind, symbol.path, symbol.start_line,
                                        symbol.exported, score};
      } else {
        it->second.score = std::max(it->second.score, score);
      }
    }
    for (const daemon::ImpactTest& test : reply.test_role_dependents)
      if (!seed_set.contains(test.id)) out.test_role_files.insert(test.path);
    // One path is enough, so the first batch that offers a path with hops supplies it.
    if (out.witness.empty() && !reply.witness_paths.empty()) {
      for (const daemon::PathHop& hop : reply.witness_paths.front())
        out.witness.push_back(WitnessHop{hop.id, hop.name, hop.path, hop.start_line});
    }
    if (reply.resolution_rate_pct) {
      // A NaN never replaces a held rate; the held one is the smallest seen.
      const double rate = *reply.resolution_rate_pct;
      if (!out.resolution_rate || std::isnan(*out.resolution_rate) || rate < *out.resolution_rate)
        out.resolution_rate = rate;
    }
    // Sums over batches, so a file consulted by two of them counts twice.
    out.consulted_files = saturating_add(out.consulted_files, reply.consulted_files);
    out.unresolved_refs_in_scope = saturating_add(out.unresolved_refs_in_scope, reply.unresolved_refs_in_scope);
    // One truncated batch marks the whole result, since its missing rows could be anywhere in the
    // ranking.
    if (reply.truncated || reply.affected_truncated) out.impact_truncated = true;
    if (out.graph_semantics.empty()) out.graph_semantics = reply.graph_semantics;
  }
  out.dependents.reserve(dependents.size());
  for (auto& [id, candidate] : dependents) out.dependents.push_back(std::move(candidate));
  std::sort(out.dependents.begin(), out.dependents.end(), dependent_before);

  Json confidence = Json::object();
  // JSON has no NaN or infinity, so a rate that is not finite is written as null, just like a
  // missing one.
  if (out.resolution_rate && std::isfinite(*out.resolution_rate)) confidence["resolution_rate_pct"] = *out.resolution_rate;
  else confidence["resolution_rate_pct"] = nullptr;
  confidence["dependency_unresolved_calls"] = out.unresolved_calls;
  confidence["impact_truncated"] = out.impact_truncated;
  confidence["graph_semantics"] = out.graph_semantics;
  out.confidence = std::move(confidence);
  return out;
}

}  // namespace vossik::mcp_server
