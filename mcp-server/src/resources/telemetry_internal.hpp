// The record of `vossik://telemetry`: per-tool usage of this server process
// (names and timings only, never arguments or results), counted by the
// request handler into `IndexServer::telemetry`. Its point is the list of
// registered tools nobody called.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/index_server_internal.hpp"

namespace vossik::mcp_server {

// The record over `counters`; `registered` are the tool names in name order.
// Rows by calls, highest first, equal counts in name order; `avg_ms`
// unrounded.
nlohmann::ordered_json telemetry_record(const std::map<std::string, ToolCallStats>& counters,
                                        const std::vector<std::string>& registered);

// The record over the server's counters, read under their lock.
nlohmann::ordered_json telemetry_resource(const IndexServer& server, const std::vector<std::string>& registered);

}  // namespace vossik::mcp_server
