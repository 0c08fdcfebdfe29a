// `review_diff`: the changed symbols of a diff judged for risk (removed API,
// untested changes, wide blast radius, blind spots), ranked, capped and
// written as one reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/records/impact_records.hpp"

namespace vossik::mcp_server {

inline constexpr std::size_t kImpactBatchSize = 64;
inline constexpr std::uint32_t kImpactMaxDepth = 20;
inline constexpr std::uint64_t kImpactLimit = 2000;
inline constexpr std::uint64_t kSymbolLookupFactor = 64;
inline constexpr std::size_t kMaxFindingMembers = 20;
inline constexpr std::size_t kWideBlastThreshold = 50;
inline constexpr double kLowConfidenceRatePct = 30.0;
inline constexpr std::size_t kMaxFindings = 50;

struct FindingMember {
  std::string name;
  std::string kind;
  std::uint32_t line = 0;
  std::optional<std::string> stable_handle;
};

struct ReviewFinding {
  std::string severity;  // "high", "medium" or "low"
  std::string reason;
  std::string name;
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> evidence;
  std::optional<std::string> stable_handle;
  std::vector<FindingMember> members;
  std::optional<std::uint64_t> members_omitted;
};

// What the change-impact batches add up to.
struct ReviewTally {
  std::uint64_t impact_batches = 0;
  double minimum_batch_resolution_rate_pct = 100.0;
  std::uint64_t unresolved_refs_in_scope_sum = 0;
  std::uint64_t consulted_files_sum = 0;
  std::uint64_t stale_edges_sum = 0;
  std::string graph_semantics;
  bool impact_truncated = false;
  std::set<std::int64_t> affected_ids;
  std::set<std::string> test_role_files;
  std::set<std::int64_t> untested_ids;
  std::map<std::string, std::uint64_t> package_test_role_files;
  std::optional<std::vector<daemon::PathHop>> first_witness_path;

  // Takes one batch's reply; `seeds` are never counted as affected.
  void add(const daemon::ChangeImpactResp& reply, const std::set<std::int64_t>& seeds);
};

// Everything the reply is written from.
struct ReviewOutcome {
  std::vector<ReviewFinding> findings;  // in production order
  std::uint64_t deleted_symbols = 0;
  std::set<std::string> changed_test_files;
  ReviewTally tally;
};

// The findings of a report: lookups of the changed symbols and their
// ancestors, impact in batches, then the findings in production order. A
// failed index call ends it with the mapped refusal.
std::variant<ReviewOutcome, ToolError> review_changes(const ChangedSymbolsReport& report,
                                                      daemon::IndexBackend& backend);

// The reply object: findings ranked by severity and capped, the summary,
// coverage and confidence blocks.
Json review_diff_reply(const ReviewOutcome& outcome, const ChangedSymbolsReport& report, const std::string& base,
                       bool staged, bool concise);

}  // namespace vossik::mcp_server
