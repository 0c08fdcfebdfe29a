// The disclosure blocks that turn one optional field of the daemon's `Stats`
// into an object saying first whether it was measured, then what it holds,
// then what its zeros and gaps mean. Shared by the project overview and the
// `vossik://stats` resource.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/status_records.hpp"

namespace vossik::mcp_server {

// `symbol_blind_extensions`.
nlohmann::ordered_json extension_coverage_block(const std::optional<std::vector<daemon::ExtensionCoverage>>& rows,
                                                std::optional<std::int64_t> active_generation);
// `count_basis`.
nlohmann::ordered_json symbol_kinds_measured_block(const std::optional<daemon::CountBasis>& basis);
// `extraction_diagnostics`.
nlohmann::ordered_json extraction_diagnostics_block(std::optional<std::uint64_t> files);
// `extraction_grant_refusals`.
nlohmann::ordered_json derived_name_refusal_block(const std::optional<daemon::WithheldGrantCensus>& census);

}  // namespace vossik::mcp_server
