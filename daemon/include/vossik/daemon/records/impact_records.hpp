// Records of the graph and resolution analyses: change impact, dependency
// paths, symbol identity and resolution gaps. Member order is the wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/status_records.hpp"

namespace vossik::daemon {

struct ImpactSymbol {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::string package;
  std::uint32_t depth = 0;
  std::string role;
  bool exported = false;
};

struct ImpactTest {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::uint32_t start_line = 0;
  std::string lang;
};

struct PackageTestRoleFiles {
  std::string package;
  std::uint64_t files = 0;
};

struct TestRolePopulation {
  std::vector<PackageTestRoleFiles> packages;
  std::uint64_t files = 0;
  std::uint64_t files_reached = 0;
  std::string semantics;
};

struct PathHop {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::optional<std::uint32_t> weight;
};

struct ChangeImpactResp {
  std::vector<std::int64_t> seeds;
  std::vector<std::int64_t> missing_seeds;
  std::vector<ImpactSymbol> affected;
  std::uint64_t total_affected = 0;
  std::optional<std::uint64_t> affected_matching_filter;
  std::string role_filter_applied;
  std::uint64_t production_count = 0;
  std::uint64_t test_count = 0;
  std::vector<ImpactTest> test_role_dependents;
  std::vector<std::string> test_role_files;
  std::optional<TestRolePopulation> test_role_population;
  std::vector<std::int64_t> no_test_role_dependents;
  std::vector<std::vector<PathHop>> witness_paths;
  bool truncated = false;
  bool affected_truncated = false;
  std::uint32_t max_depth_applied = 0;
  std::optional<bool> depth_limited;
  std::uint64_t stale_edges = 0;
  std::uint64_t consulted_files = 0;
  std::uint64_t unresolved_refs_in_scope = 0;
  std::optional<double> resolution_rate_pct;
  std::string graph_semantics;
};

struct ExplainDependencyResp {
  bool found = false;
  std::string direction;
  std::vector<PathHop> hops;
  std::vector<std::int64_t> missing;
  std::optional<double> from_file_resolution_pct;
  std::optional<double> to_file_resolution_pct;
  std::uint64_t stale_edges = 0;
  std::string graph_semantics;
};

struct HandleCandidate {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::optional<std::string> signature;
};

struct HandleResolution {
  std::string status;
  std::optional<std::int64_t> symbol_id;
  std::optional<std::string> evidence;
  std::vector<HandleCandidate> candidates;
};

struct GapSummaryRow {
  std::string lang;
  std::string ref_kind;
  bool qualifier_captured = false;
  std::uint64_t total = 0;
  std::uint64_t resolved = 0;
  std::optional<double> resolved_pct;
};

struct GapName {
  std::string name;
  std::string lang;
  std::string ref_kind;
  std::string reason;
  std::uint64_t count = 0;
  std::string example_path;
  std::uint32_t example_line = 0;
};

struct GapScope {
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  bool exclude_tests = false;
  std::uint64_t test_refs_excluded = 0;
  std::uint64_t test_refs_excluded_unresolved = 0;
  std::string semantics;
};

struct DynamicInfluence {
  std::uint64_t builtin_only = 0;
  std::uint64_t dynamic_endpoint = 0;
  std::uint64_t dynamic_influenced = 0;
  std::uint64_t not_reported = 0;
  std::vector<std::string> components;
  std::string semantics;
};

struct ResolutionGapsResp {
  std::vector<GapSummaryRow> summary;
  std::string qualifier_semantics;
  std::vector<KindResolution> by_kind;
  std::vector<GapName> top_unresolved;
  std::uint64_t qualified_unresolved_refs = 0;
  std::optional<std::uint64_t> unresolved_import_refs;
  std::uint64_t receiver_unbound_refs = 0;
  std::uint64_t missing_receiver_refs = 0;
  std::uint64_t ambiguous_refs = 0;
  std::uint64_t no_candidate_refs = 0;
  std::uint64_t unreachable_unique_refs = 0;
  std::uint64_t single_candidate_method_calls = 0;
  std::optional<ResolverDegradation> resolver_degradation;
  std::optional<GapScope> scope;
  std::optional<DynamicInfluence> dynamic_influence;
  std::optional<std::uint64_t> name_asserted_refs;
};

}  // namespace vossik::daemon
