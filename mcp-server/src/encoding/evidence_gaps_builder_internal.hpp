// Decides, for one finished reply, which evidence gaps it must disclose,
// and downgrades the absence verdict of `safe_delete` and `check_rename`
// when it rests on incomplete evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/evidence_gaps_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::uint64_t kPartialSourceCensusCap = 500;

// What the call core gathered for the projects behind one answer.
struct EvidenceCensusInput {
  std::vector<ProjectPartialSource> sources;
  std::optional<std::uint64_t> in_index;  // none: no project could be asked
  bool truncated = false;
  std::vector<std::string> unmeasured_projects;
  std::vector<UnmeasuredSymbol> unmeasured_population;
  bool probe_capped = false;
  std::vector<NameFallbackSymbol> name_fallback;
};

// None: the reply gets no `evidence_gaps`. May rewrite the reply's top-level
// `reasons` (the downgrade).
std::optional<EvidenceGaps> build_evidence_gaps(std::string_view tool, const EvidenceCensusInput& census,
                                                Json& reply);

// Whether the value holds, at any depth, a member `graph_semantics` whose
// string begins with "resolved_dependencies" (a resolved-edge traversal).
bool is_resolved_edge_traversal(const Json& reply);

}  // namespace vossik::mcp_server
