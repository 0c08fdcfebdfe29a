#include <gtest/gtest.h>

#include "tools/framework/tools_internal.hpp"
#include "tools/search/search_symbols_internal.hpp"
#include "tools/search/search_text_internal.hpp"

namespace vossik::mcp_server {
namespace {

// A parameter's name is its member's name; a description that says
// otherwise does not compile.
static_assert(tool_definition_detail::member_name<&SearchTextArgs::max_lines_per_file>() == "max_lines_per_file");
static_assert(tool_definition_detail::member_count<SearchTextArgs>() == 13);
static_assert(tool_definition_detail::member_count<SearchSymbolsArgs>() == 8);

// Every record declares its members in the order its description lists
// them, and what a fresh record holds is the description's default.
TEST(ToolRecords, EveryRecordFollowsItsDescription) {
  ASSERT_EQ(tool_definitions().size(), 23u);
  for (const ToolDefinition* tool : tool_definitions()) {
    SCOPED_TRACE(std::string(tool->name));
    ASSERT_NE(tool->new_record, nullptr);
    EXPECT_NE(tool->handler, nullptr);
    const ToolRecord fresh = tool->new_record();
    const Json values = record_json(*tool, fresh);
    // In member order: the members of an extended record among themselves,
    // the record's own among themselves.
    std::optional<std::size_t> last_extended, last_own;
    for (std::size_t i = 0; i < tool->params.size(); ++i) {
      const Param& p = tool->params[i];
      auto& last = p.offset < tool->extended_bytes ? last_extended : last_own;
      if (last) {
        EXPECT_LT(*last, p.offset) << p.name;
      }
      last = p.offset;
      if (p.default_value) {
        EXPECT_EQ(values[std::string(p.name)], *p.default_value) << p.name;
      }
    }
  }
}

TEST(ToolRecords, TheDecoderFillsTheTypedRecord) {
  Json arguments = Json::parse(
      R"({"query":["a","b"],"context_tokens":64,"max_lines_per_file":0,"whole_word":true,"lang":"rust"})");
  auto decoded = decode_arguments(search_text_tool(), &arguments);
  ASSERT_TRUE(std::holds_alternative<ToolRecord>(decoded)) << std::get<std::string>(decoded);
  const SearchTextArgs& args = std::get<ToolRecord>(decoded).get<SearchTextArgs>();
  EXPECT_EQ(args.query, QueryInput(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args.lang, "rust");
  EXPECT_EQ(args.path_glob, std::nullopt);
  EXPECT_EQ(args.limit, 20u);
  EXPECT_EQ(args.context_tokens, 64u);
  EXPECT_TRUE(args.whole_word);
  EXPECT_FALSE(args.line_text);
  EXPECT_EQ(args.max_lines_per_file, std::optional<std::uint64_t>(0));
  // A record is only ever read as its own tool's.
  EXPECT_THROW((void)std::get<ToolRecord>(decoded).get<SearchSymbolsArgs>(), std::logic_error);
}

}  // namespace
}  // namespace vossik::mcp_server
