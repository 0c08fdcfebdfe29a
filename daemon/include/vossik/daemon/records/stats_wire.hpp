// The wire form of the `stats` reply as JSON: what the MCP server's
// `vossik://stats` resource shows (members in record order, optional members
// left out when absent).
#pragma once

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/status_records.hpp"

namespace vossik::daemon {

nlohmann::ordered_json stats_wire_json(const Stats& stats);

}  // namespace vossik::daemon
