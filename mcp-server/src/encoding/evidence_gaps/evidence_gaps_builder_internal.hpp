// Decides, for one finished reply, which evidence gaps it must disclose,
// and downgrades the absence verdict of `safe_delete` and `check_rename`
// when it rests on incomplete evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/checks/protocol_lookups_internal.hpp"
#include "encoding/evidence_gaps/evidence_gaps_internal.hpp"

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

// What the builder reads of a reply, whichever form it is in: the wanted
// strings it holds as values at any depth, whether it is a resolved-edge
// traversal, and the reply whose top-level `reasons` a downgrade rewrites
// (nullptr: a reply without them).
struct ReplyReading {
  std::function<void(CollectSetStrings&)> collect_strings;
  std::function<bool()> resolved_edge_traversal;
  Json* reasons_holder = nullptr;
};

// None: the reply gets no `evidence_gaps`. May rewrite the reply's top-level
// `reasons` (the downgrade).
std::optional<EvidenceGaps> build_evidence_gaps(std::string_view tool, const EvidenceCensusInput& census,
                                                const ReplyReading& reply);
std::optional<EvidenceGaps> build_evidence_gaps(std::string_view tool, const EvidenceCensusInput& census,
                                                Json& reply);

// The reading of a reply text that `scan_reply_text` accepts and that has no
// top-level `reasons`.
ReplyReading reply_text_reading(std::string_view text);

// Whether the value holds, at any depth, a member `graph_semantics` whose
// string begins with "resolved_dependencies" (a resolved-edge traversal).
bool is_resolved_edge_traversal(const Json& reply);

}  // namespace vossik::mcp_server
