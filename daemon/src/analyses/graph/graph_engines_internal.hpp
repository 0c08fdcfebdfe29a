// The two graph engines: change impact (who uses the seeds, directly or
// transitively, walking the reverse graph) and dependency explanation (the
// shortest chain of resolved uses between two symbols, on the forward
// graph). Both run on the caller's connection and take the live graph from
// `cache`; a refused graph or a failing statement fails the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyses/graph/graph_cache_internal.hpp"

namespace vossik::daemon {

inline constexpr std::size_t kMaxImpactSeeds = 64;
inline constexpr std::uint32_t kMaxImpactDepth = 20;
inline constexpr std::size_t kMaxAffected = 2000;
inline constexpr std::size_t kMaxWitnessPaths = 5;
inline constexpr std::size_t kTestRoleIdChunk = 500;

// A graph not yet kept is loaded in `shares`.
Result<ChangeImpactResp> compute_change_impact(Connection& conn, GraphCache& cache, std::vector<std::int64_t> seeds,
                                               const std::string& role_filter, std::uint64_t limit,
                                               std::uint32_t max_depth, const ScanShares& shares = {});

Result<ExplainDependencyResp> resolved_dependencies(Connection& conn, GraphCache& cache, std::int64_t from,
                                                    std::int64_t to, bool reverse, const ScanShares& shares = {});

// Resolved share of the countable references in the file of `symbol`, in
// percent; 0 when there are none or the statement fails.
double file_resolution_pct(Connection& conn, const GenerationScope& scope, std::int64_t symbol);

}  // namespace vossik::daemon
