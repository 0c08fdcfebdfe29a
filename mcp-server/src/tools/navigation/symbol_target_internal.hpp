// One symbol argument (a numeric id, "path:line" or an exact declaration
// name) resolved to one symbol in one project, with the note that tells the
// agent how a position or a name was resolved. A name that matches several
// declarations is refused with its candidates, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

struct IndexServer;

inline constexpr std::uint64_t kNameScanPageRows = 500;
inline constexpr std::uint64_t kNameScanRowCap = 2000;
inline constexpr std::size_t kAmbiguityCandidateLimit = 20;
inline constexpr std::uint64_t kSimilarNameLimit = 5;

struct SymbolTarget {
  // Set for a position: the row `symbol_at` answered (it has an id).
  std::optional<daemon::SymbolRow> row;
  std::int64_t id = 0;
  // A numeric id: the tool's `project` as given; a name: the matching
  // project; a position: the project the path routed to.
  std::optional<std::string> project;
  // The `resolved_symbol` note of a position or a name.
  std::optional<Json> note;
  // A position's line.
  std::optional<std::uint32_t> queried_line;
};

Result<SymbolTarget, ToolError> parse_symbol_target(const IndexServer& server, std::string_view target,
                                                    const std::optional<std::string>& project);

// The name form over the given projects, in order; `not_searched` names the
// linked projects the fan-out left out.
Result<SymbolTarget, ToolError> resolve_symbol_name(const std::vector<FanOutTarget>& projects,
                                                    std::string_view target,
                                                    const std::optional<std::vector<std::string>>& not_searched);

// Whether the row's qualified name ends in `segments` (at least two), or,
// without one, whether its container is the segment before the leaf.
bool matches_qualified_suffix(const daemon::SymbolRow& row, const std::vector<std::string_view>& segments, bool exact);

}  // namespace vossik::mcp_server
