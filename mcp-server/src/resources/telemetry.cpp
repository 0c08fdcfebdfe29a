/*
 * Turns the per-tool counters into a usage record: the counted tools sorted by calls, then the
 * registered names that have no counter. `telemetry_record` takes no lock and holds pointers into
 * the map while it works, so `telemetry_resource` keeps the mutex until the record is built.
 */
#include "resources/telemetry_internal.hpp"

#include <algorithm>
#include <limits>

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

// Compares with the room left above `a`, because `a + b` itself could wrap. Once at the maximum,
// the total stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Json telemetry_record(const std::map<std::string, ToolCallStats>& counters, const std::vector<std::string>& registered) {
  // Pointers into the map, so sorting moves no names or counters; the map must not change
  // meanwhile.
  struct Row {
    const std::string* name;
    const ToolCallStats* stats;
  };
  std::vector<Row> rows;
  rows.reserve(counters.size());
  std::uint64_t total = 0;
  for (const auto& [name, stats] : counters) {
    rows.push_back({&name, &stats});
    total = saturating_add(total, stats.calls);
  }
  // Stable: rows with equal calls stay in name order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.stats->calls > b.stats->calls; });

  Json used = Json::array();
  for (const Row& row : rows) {
    // Avoids dividing by zero for a counter without calls. As an example, 4500 microseconds over 3
    // calls give an `avg_ms` of 1.5.
    const std::uint64_t divisor = row.stats->calls == 0 ? 1 : row.stats->calls;
    Json entry = Json::object();
    entry["tool"] = *row.name;
    entry["calls"] = row.stats->calls;
    entry["errors"] = row.stats->errors;
    entry["avg_ms"] = static_cast<double>(row.stats->total_us) / static_cast<double>(divisor) / 1000.0;
    used.push_back(std::move(entry));
  }
  Json never = Json::array();
  // Presence in the map decides, not the count: a counter with zero calls keeps its tool off this
  // list.
  for (const std::string& name : registered)
    if (counters.find(name) == counters.end()) never.push_back(name);

  Json out = Json::object();
  out["scope"] = "this server process, since start";
  out["privacy"] = "tool names and timings only \u2014 never arguments, queries, paths or results";
  out["total_calls"] = total;
  out["tools_used"] = std::move(used);
  out["never_called"] = std::move(never);
  out["note"] =
      "`never_called` is the interesting half: a tool nobody reaches for is either undiscoverable or unwanted, and "
      "the two need opposite fixes.";
  return out;
}

Json telemetry_resource(const IndexServer& server, const std::vector<std::string>& registered) {
  std::lock_guard<std::mutex> lock(server.telemetry_mu);
  return telemetry_record(server.telemetry, registered);
}

}  // namespace vossik::mcp_server
