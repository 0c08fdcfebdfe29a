/*
 * Turns resolved seeds and gathered evidence into the JSON rows and small items that the fitting
 * step prices and admits. Dependencies, dependents and witness hops each get a row builder, and
 * build_pack_items lines up the small items in one pool. The order of that pool is a rule: the
 * fitting takes a prefix of it and drops from its end, so earlier items survive longer.
 */
#include "tools/context/context_pack_internal.hpp"

namespace vossik::mcp_server {

namespace {

// The closest relation wins: a file that holds a seed is tested before its directory. A path
// without a directory never matches by directory, so a file at the root is either same-file or
// transitive.
std::string_view dependent_label(const DependentCandidate& candidate, const PackEvidence& evidence) {
  if (evidence.seed_files.contains(candidate.path)) return "same-file dependent";
  if (auto dir = path_directory(candidate.path); dir && evidence.seed_dirs.contains(*dir)) return "same-dir dependent";
  return "transitive dependent";
}

PackItem confidence_entry(std::string key, Json value) {
  return PackItem{PackItem::Kind::confidence_entry, std::move(key), std::move(value)};
}

}  // namespace

Json dependency_row(const daemon::SymbolRow& row) {
  Json out = Json::object();
  out["symbol_id"] = row.id ? Json(*row.id) : Json(nullptr);
  out["stable_handle"] = row.stable_handle ? Json(*row.stable_handle) : Json(nullptr);
  out["name"] = row.name;
  out["kind"] = row.kind;
  out["path"] = row.path;
  out["start_line"] = row.start_line;
  out["end_line"] = row.end_line;
  out["signature"] = row.signature ? Json(*row.signature) : Json(nullptr);
  // The same for every dependency, so the score does not rank them among themselves.
  out["score"] = 500;
  out["reason"] = "direct resolved dependency";
  return out;
}

Json dependent_row(const DependentCandidate& candidate, const PackEvidence& evidence) {
  Json out = Json::object();
  out["symbol_id"] = candidate.id;
  out["name"] = candidate.name;
  out["kind"] = candidate.kind;
  out["path"] = candidate.path;
  out["start_line"] = candidate.start_line;
  out["exported"] = candidate.exported;
  out["score"] = candidate.score;
  out["reason"] = dependent_label(candidate, evidence);
  return out;
}

Json witness_hop_json(const WitnessHop& hop) {
  Json out = Json::object();
  out["symbol_id"] = hop.id;
  out["name"] = hop.name;
  out["path"] = hop.path;
  out["start_line"] = hop.start_line;
  return out;
}

std::vector<PackItem> build_pack_items(const PackSeeds& seeds, const PackEvidence& evidence) {
  std::vector<PackItem> items;
  for (const Json& issue : seeds.issues) items.push_back(PackItem{PackItem::Kind::seed_issue, {}, issue});
  // Without seeds there is no confidence object to extend, so the pool holds seed issues alone.
  if (seeds.seeds.empty()) return items;
  items.push_back(confidence_entry("unresolved_refs_in_scope", evidence.unresolved_refs_in_scope));
  items.push_back(confidence_entry("consulted_files_across_batches", evidence.consulted_files));
  items.push_back(confidence_entry("impact_batches", evidence.impact_batches));
  items.push_back(confidence_entry("dependency_seeds_consulted", evidence.seeds_consulted));
  items.push_back(confidence_entry("dependency_seeds_total", evidence.seeds_total));
  // The explanatory text is long and competes for the small share, so it is added only when there
  // are unresolved calls to explain.
  if (evidence.unresolved_calls > 0)
    items.push_back(confidence_entry("dependency_semantics", std::string(kDependencySemantics)));
  for (const WitnessHop& hop : evidence.witness)
    items.push_back(PackItem{PackItem::Kind::witness_hop, {}, witness_hop_json(hop)});
  for (const std::string& path : evidence.test_role_files)
    items.push_back(PackItem{PackItem::Kind::test_file, {}, path});
  return items;
}

}  // namespace vossik::mcp_server
