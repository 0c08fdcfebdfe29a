// The telemetry record over the request handler's own counting: row order,
// never-called tools, the unrounded mean, unknown names and saturation.
#include "resources/telemetry_internal.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "server/request_handler_internal.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

// Names passed as the registered tools. The empty-record test expects never_called to repeat them
// in this same order.
const std::vector<std::string> kRegistered = {"file_outline", "get_symbol", "search_text"};

TEST(Telemetry, EmptyRecordListsEveryToolAsNeverCalled) {
  IndexServer server;
  Json record = telemetry_resource(server, kRegistered);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Json is an ordered_json, which keeps insertion order, so this comparison pins the order of the
  // keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "privacy", "total_calls", "tools_used", "never_called", "note"}));
  EXPECT_EQ(record["scope"], "this server process, since start");
  EXPECT_EQ(record["privacy"], "tool names and timings only \u2014 never arguments, queries, paths or results");
  EXPECT_EQ(record["total_calls"], 0);
  EXPECT_EQ(record["tools_used"], Json::array());
  EXPECT_EQ(record["never_called"], Json(kRegistered));
}

TEST(Telemetry, MeanIsUnroundedMilliseconds) {
  IndexServer server;
  // The injected elapsed times: 1 ms, 2 ms and 4 ms.
  for (std::uint64_t us : {1000u, 2000u, 4000u}) record_tool_call(server, "get_symbol", false, us);
  Json row = telemetry_resource(server, kRegistered)["tools_used"][0];
  // 7000 us over 3 calls is 7/3 ms. Comparing the dumped row also fixes the order of its keys.
  EXPECT_EQ(row.dump(), R"({"tool":"get_symbol","calls":3,"errors":0,"avg_ms":2.3333333333333335})");
}

TEST(Telemetry, RowsByCallsThenNameAndUnknownNamesCountAsUsed) {
  IndexServer server;
  record_tool_call(server, "search_text", false, 10);
  record_tool_call(server, "get_symbol", true, 10);  // a refused call
  record_tool_call(server, "no_such_tool", true, 1);
  record_tool_call(server, "search_text", false, 10);
  Json record = telemetry_resource(server, kRegistered);
  std::vector<std::string> order;
  for (const auto& row : record["tools_used"]) order.push_back(row["tool"]);
  // search_text leads with two calls. The other two tie at one call each, so the name decides and
  // get_symbol precedes no_such_tool.
  EXPECT_EQ(order, (std::vector<std::string>{"search_text", "get_symbol", "no_such_tool"}));
  EXPECT_EQ(record["tools_used"][1]["errors"], 1);
  EXPECT_EQ(record["tools_used"][2]["avg_ms"], 0.001);
  // no_such_tool has a row of its own but is not registered, so it neither joins nor shortens this
  // list; file_outline is the one registered name without a call.
  EXPECT_EQ(record["never_called"], Json::array({"file_outline"}));
  EXPECT_EQ(record["total_calls"], 4);
}

TEST(Telemetry, TotalsSaturate) {
  std::map<std::string, ToolCallStats> counters;
  // With wrapping arithmetic the maximum plus the 5 calls of "b" would come out as 4; the total
  // has to stay at the maximum instead.
  counters["a"] = ToolCallStats{std::numeric_limits<std::uint64_t>::max(), 0, 0};
  counters["b"] = ToolCallStats{5, 0, std::numeric_limits<std::uint64_t>::max()};
  Json record = telemetry_record(counters, {});
  EXPECT_EQ(record["total_calls"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(record["tools_used"][0]["tool"], "a");
}

}  // namespace
}  // namespace vossik::mcp_server
