// The parts of `repo_map` that need no index: the effective budget, its
// split over the projects a map covers, and the greedy rendering of one
// project's ranking into its share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

inline constexpr std::uint64_t kRepoMapDefaultBudget = 1500;
inline constexpr std::uint64_t kRepoMapMinBudget = 256;
inline constexpr std::uint64_t kRepoMapMaxBudget = 8000;
inline constexpr std::uint64_t kRepoMapSectionFloor = 64;
inline constexpr std::uint64_t kRepoMapRankLimit = 200;
inline constexpr std::size_t kRepoMapSignatureChars = 80;

// 1500 when absent, else clamped to 256..8000.
std::uint64_t effective_repo_map_budget(std::optional<std::uint64_t> requested);

// One budget per project, in the order given (primary first): the whole
// budget for a single project; otherwise 60 % for "primary" and 40 % shared
// by the others, each at least 64.
std::vector<std::uint64_t> repo_map_section_budgets(std::uint64_t budget, const std::vector<std::string>& projects);

struct RenderedSection {
  std::string map;
  std::uint64_t shown = 0;
  std::uint64_t used = 0;  // tokens of the headers and lines written
};

// The ranking grouped by path (paths in order of first appearance), filled
// line by line until the first line that does not fit.
RenderedSection render_repo_map_section(const std::vector<daemon::RankedSymbol>& ranked, std::uint64_t budget);

}  // namespace vossik::mcp_server
