/*
 * Checks small helpers with literal inputs: a status test, two scanners that advance a cursor, a
 * schema edit and the tool list. The scanners move the caller's iterator, so repeated calls on one
 * cursor walk on through the sequence, and a case that starts over resets it first. The tool tests
 * change a vector in place and compare serialized text, which pins key order too because the JSON
 * type is ordered.
 */
#include <gtest/gtest.h>

#include "main/index_server_internal.hpp"
#include "main/small_routines_internal.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

TEST(SmallRoutines, IsMixedStatus) {
  EXPECT_TRUE(is_mixed_status(Json("mixed")));
  // Only the exact string counts: case, a trailing blank and the JSON type all matter, and a
  // container that holds "mixed" is not unwrapped.
  for (const Json& v : {Json("Mixed"), Json("mixed "), Json(""), Json("captured"), Json("unreported"), Json(nullptr),
                        Json(1), Json::array({"mixed"}), Json::object({{"status", "mixed"}})})
    EXPECT_FALSE(is_mixed_status(v)) << v.dump();
}

TEST(SmallRoutines, NextRecordInSet) {
  // Two records share the name "a": the first call returns index 0, the second skips "b" and
  // returns index 2, the third finds nothing.
  std::vector<NamedRecord> records = {{"a", "1", {"x"}}, {"b", "2", {}}, {"a", "3", {"y", "z"}}};
  auto cursor = records.cbegin();
  EXPECT_EQ(next_record_in_set(cursor, records.cend(), {"a"}), records[0]);
  EXPECT_EQ(next_record_in_set(cursor, records.cend(), {"a"}), records[2]);
  EXPECT_EQ(next_record_in_set(cursor, records.cend(), {"a"}), std::nullopt);
  cursor = records.cbegin();
  EXPECT_EQ(next_record_in_set(cursor, records.cend(), {"A"}), std::nullopt);
  cursor = records.cbegin();
  // An empty set matches nothing, yet the scan still runs the cursor to the end.
  EXPECT_EQ(next_record_in_set(cursor, records.cend(), {}), std::nullopt);
  EXPECT_EQ(cursor, records.cend());
}

TEST(SmallRoutines, NextNonGenericComponent) {
  std::vector<std::string> parts = {"src", "tests", "billing", "main", "api", "Src", "sources"};
  auto cursor = parts.cbegin();
  std::vector<std::string> kept;
  while (auto c = next_non_generic_component(cursor, parts.cend())) kept.push_back(*c);
  // Whole components are compared with case, so "Src" and "sources" stay while "src" goes.
  EXPECT_EQ(kept, (std::vector<std::string>{"billing", "api", "Src", "sources"}));
  std::vector<std::string> generic = {"specs", "source", "lib", "app", "test", "spec", "main", "tests", "src"};
  cursor = generic.cbegin();
  EXPECT_EQ(next_non_generic_component(cursor, generic.cend()), std::nullopt);
}

TEST(SmallRoutines, QueryInputSchemaName) { EXPECT_EQ(query_input_schema_name(), "QueryInput"); }

TEST(ToolSchemas, EnvelopeIsAddedOnlyWhereThereAreProperties) {
  std::vector<ToolEntry> tools = {
      {"a", "", Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})")},
      {"b", "", Json::parse(R"({"type":"object"})")},
      {"c", "", Json::parse(R"({"type":"object","properties":true})")},
  };
  // Only the first schema has an object under `properties`; a missing one is not created and
  // `true` is not replaced.
  add_envelope_property(tools);
  EXPECT_EQ(tools[0].input_schema.dump(), R"({"type":"object","properties":{"q":{"type":"string"},"envelope":{"type":"string"}}})");
  EXPECT_EQ(tools[1].input_schema.dump(), R"({"type":"object"})");
  EXPECT_EQ(tools[2].input_schema.dump(), R"({"type":"object","properties":true})");
}

}  // namespace
}  // namespace vossik::mcp_server

#include "server/tool_registry_internal.hpp"

namespace vossik::mcp_server {
namespace {

TEST(ToolRegistry, ReplaceLookupAndNameOrder) {
  std::vector<ToolEntry> tools;
  register_tool(tools, {"search_text", "first", Json::object()});
  register_tool(tools, {"change_impact", "c", Json::object()});
  // Registering a name again replaces its entry, so the size stays two.
  register_tool(tools, {"search_text", "second", Json::object()});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(find_tool(tools, "search_text")->description, "second");
  EXPECT_EQ(find_tool(tools, "Search_text"), nullptr);
  auto sorted = list_tools_sorted(tools);
  EXPECT_EQ(sorted.front().name, "change_impact");
  EXPECT_EQ(sorted.back().name, "search_text");
  EXPECT_EQ(tools_list_result(tools).dump(),
            R"({"tools":[{"name":"change_impact","description":"c","inputSchema":{}},{"name":"search_text","description":"second","inputSchema":{}}]})");
}

}  // namespace
}  // namespace vossik::mcp_server
