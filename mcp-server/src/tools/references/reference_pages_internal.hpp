// The rules the three reference tools share for one page: offset and size,
// totals split by resolution, the hidden test references, the notices for a
// per-row fact the rows lack, the concise form's provenance notice, the
// call-shape complement and the `confidence` block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoding/disclosures/trust_blocks_internal.hpp"
#include "encoding/rows/ref_rows_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

inline constexpr std::uint64_t kReferencePageLimitMax = 200;

struct PageParams {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
std::variant<PageParams, ToolError> reference_page_params(const std::optional<std::string>& cursor,
                                                          std::uint64_t limit,
                                                          const std::optional<std::string>& token);

struct ResolutionTotals {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> total_resolved;
  std::optional<std::uint64_t> excluded_by_resolution;
};
std::variant<ResolutionTotals, ToolError> resolution_totals(const daemon::RefCounts& counts,
                                                            std::optional<ResolutionFilter> filter);
std::optional<std::string> total_resolved_unavailable(const std::optional<std::uint64_t>& total_resolved);
ExcludedTestRefs excluded_test_refs_block(const daemon::RefCounts& counts);

enum class DaemonBuildRelation { daemon_predates, rows_absent, unattributed };
DaemonBuildRelation daemon_build_relation(const daemon::IndexBackend& backend);
DaemonBuildRelation daemon_build_relation(const daemon::DaemonVersion& version);

struct PageCounts {
  std::uint64_t page_rows = 0;
  std::uint64_t page_resolved = 0;
  std::uint64_t page_name_fallback = 0;
};
PageCounts page_resolution_counts(const std::vector<RefRow>& rows);

struct ProvenanceDisclosures {
  std::optional<std::string> resolved_by_unavailable;
  std::optional<std::string> influence_unavailable;
  std::optional<std::string> test_role_unavailable;
};
ProvenanceDisclosures row_provenance_disclosures(const std::vector<RefRow>& rows, DaemonBuildRelation relation);
bool concise_drops_provenance(const std::vector<RefRow>& rows);

struct ShapeComplement {
  std::optional<std::uint64_t> count;
  std::optional<std::string> unavailable;
};
// The symbol row comes from `symbol_row_in_call`: a page whose population
// was empty has read it already.
ShapeComplement shape_complement_disclosure(const RoutedProject& project, const std::vector<RefRow>& rows,
                                            std::int64_t symbol_id);

enum class ReferenceTool { find_references, find_callers, find_callees };

// What a reference tool has settled before it asks the index, checked in
// this order: the routed project, its snapshot token, the page, the format
// and (where the tool takes one) the resolution filter. Only a cursor needs
// the token before the page is read; a first page takes it afterwards from
// what it read (`settle_page_token`).
struct ReferenceQuery {
  RoutedProject project;
  std::optional<std::string> token;
  bool token_settled = false;
  PageParams page;
  ResponseFormat format = ResponseFormat::detailed;
  std::optional<ResolutionFilter> filter;
};

// Sets the token of a first page once its index call ran.
void settle_page_token(const IndexServer& server, ReferenceQuery& q);
// The page arguments of a reference tool; `resolution` is null for a tool
// that takes no resolution filter.
struct ReferencePageArgs {
  const std::optional<std::string>& cursor;
  std::uint64_t limit = 0;
  const std::optional<std::string>& response_format;
  const std::optional<std::string>* resolution = nullptr;
};
Result<ReferenceQuery, ToolError> prepare_reference_query(const IndexServer& server,
                                                          const std::optional<std::string>& project,
                                                          const ReferencePageArgs& args);
std::optional<daemon::ResolutionFilter> daemon_resolution_filter(std::optional<ResolutionFilter> filter);

// An empty population is only answered for a symbol that exists: its row,
// or `symbol_not_found` (a failed read: the mapped error).
Result<daemon::SymbolRow, ToolError> confirm_symbol(const RoutedProject& project, std::int64_t id);
// A failed page: the index refuses a page of a symbol it does not hold as a
// failed read, and an unknown id (ids change when a file is indexed again)
// is the agent's to fix, not a lost daemon: `symbol_not_found` then, else
// the mapped error.
ToolError reference_page_error(const RoutedProject& project, std::int64_t id, const Error& failed);
CallGraphConfidence reference_page_confidence(ReferenceTool tool, const PageCounts& counts,
                                              const ShapeComplement& shape, std::uint64_t unresolved_calls);

}  // namespace vossik::mcp_server
