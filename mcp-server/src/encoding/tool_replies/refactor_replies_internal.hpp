// The replies of the refactoring and impact tools: the daemon's evidence
// records in their wire form (the field tables beside the records), written
// straight into the reply text.
#pragma once

#include <cstdint>
#include <string>

#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/ref_records.hpp"

namespace vossik::mcp_server {

std::string write_safe_delete_reply(const daemon::SafeDeleteResp& record);
std::string write_check_rename_reply(const daemon::CheckRenameResp& record);

// What `change_impact` itself says about its cut of the test-role list.
struct TestRoleCut {
  std::uint64_t total = 0;     // rows the index sent
  std::uint64_t cap = 0;       // the bound applied
  bool truncated = false;      // kept < total
  std::uint64_t omitted = 0;   // written only when rows were cut
};
// `record` as the handler left it (lists already cut), then the cut.
std::string write_change_impact_reply(const daemon::ChangeImpactResp& record, const TestRoleCut& cut);

// Without `missing`, which the handler turns into a refusal.
std::string write_explain_dependency_reply(const daemon::ExplainDependencyResp& record);
std::string write_resolution_gaps_reply(const daemon::ResolutionGapsResp& record);

}  // namespace vossik::mcp_server
