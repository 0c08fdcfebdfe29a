// Exact reply text of the blocks written with the compact writer.
#include <gtest/gtest.h>

#include "encoding/disclosures/empty_results_internal.hpp"
#include "encoding/disclosures/trust_blocks_internal.hpp"
#include "encoding/reply/compact_writer_internal.hpp"
#include "support/tool_errors_internal.hpp"

namespace vossik::mcp_server {
namespace {

// The block writers add a member, key included, to an object that is already open. They need these
// braces around them to give valid JSON.
template <class F>
std::string object_text(F write) {
  std::string text;
  CompactWriter w(text);
  w.begin_object();
  write(w);
  w.end_object();
  return text;
}

TEST(ToolReplyWriting, TextThatIsNotUtf8BecomesTheSerializeError) {
  // The byte 0xff cannot occur in UTF-8. The reply has to become a protocol error here, since the
  // text could not be sent as valid JSON.
  auto typed = tool_text_reply("{\"name\":\"\xff\"}");
  ASSERT_TRUE(std::holds_alternative<McpError>(typed));
  EXPECT_EQ(std::get<McpError>(typed).code, -32603);
  EXPECT_TRUE(std::get<McpError>(typed).message.starts_with("serialize: ")) << std::get<McpError>(typed).message;
  Json value = Json::object();
  // 0xC3 starts a two-byte character that never ends. This value is a Json object and not finished
  // text, so it covers the other way into the same error.
  value["name"] = std::string("\xC3");
  auto built = tool_json_reply(value);
  ASSERT_TRUE(std::holds_alternative<McpError>(built));
  EXPECT_TRUE(std::get<McpError>(built).message.starts_with("serialize: "));
  // An error reply is subject to the same rule: a bad byte in its query yields the protocol error
  // and not a tool result marked as an error.
  auto error = tool_error_reply(tool_error_with_query(tool_error_new("x"), "\xff"));
  ASSERT_TRUE(std::holds_alternative<McpError>(error));
  // Valid text passes through byte for byte and is not parsed and written again.
  auto ok = std::get<ToolResult>(tool_text_reply("{\"a\":1}"));
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.content.at(0)["text"], "{\"a\":1}");
}

EmptyPopulation full_population() {
  EmptyPopulation p;
  p.basis = "filtered";
  p.unfiltered_total = 3;
  // One filter has its total without it and the other does not, so both forms of the row are
  // covered by one record.
  p.filters.push_back({"kind", "class", 3, true});
  p.filters.push_back({"lang", "rust", std::nullopt, false});
  UnsearchedRoots u;
  // The three roots stand for the three states of the checkout count: measured, not measured with
  // a reason, and neither. The last one writes only its project and root.
  u.searched_roots.push_back({"primary", "/r", 2, std::nullopt});
  u.searched_roots.push_back({"lib", "/l", std::nullopt, std::string("no_git")});
  u.searched_roots.push_back({"x", "/x", std::nullopt, std::nullopt});
  u.note = "n1";
  p.unsearched = u;
  p.note = "n2";
  return p;
}

TEST(EmptyResults, EmptyPopulationAbsentAndPresentMembers) {
  // The total of 0 is written because it is a measurement. The empty filter list and the unset
  // unsearched part leave no member behind.
  EmptyPopulation bare{"measured", 0, {}, std::nullopt, "none found"};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_empty_population(w, &bare); }),
            R"({"empty_population":{"basis":"measured","unfiltered_total":0,"note":"none found"}})");
  // Unset optionals are absent here and not null, as the second filter shows by lacking
  // total_without. A false alone_emptied_the_result is still written.
  const std::string full =
      R"({"basis":"filtered","unfiltered_total":3,"filters":[{"arg":"kind","value":"class","total_without":3,)"
      R"("alone_emptied_the_result":true},{"arg":"lang","value":"rust","alone_emptied_the_result":false}],)"
      R"("unsearched":{"searched_roots":[{"project":"primary","root":"/r","other_checkouts":2},)"
      R"({"project":"lib","root":"/l","other_checkouts_unmeasured":"no_git"},{"project":"x","root":"/x"}],)"
      R"("note":"n1"},"note":"n2"})";
  EmptyPopulation p = full_population();
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_empty_population(w, &p); }),
            "{\"empty_population\":" + full + "}");
  // The refusal carries the same bytes.
  ToolError e = tool_error_with_empty_population(tool_error_new("no_match"), empty_population_to_json(p));
  // Two paths produce this block, write_empty_population and empty_population_to_json. They must
  // agree in members and order, so a change to one has to be made in the other.
  EXPECT_EQ(std::get<ToolResult>(tool_error_reply(e)).content.at(0)["text"],
            "{\"error\":\"no_match\",\"empty_population\":" + full + "}");
  // The two empty lists are treated differently. searched_roots stays as [], which says that no
  // root was searched, while filters disappears.
  p.unsearched->searched_roots.clear();
  p.filters.clear();
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_empty_population(w, &p); }),
            R"({"empty_population":{"basis":"filtered","unfiltered_total":3,"unsearched":{"searched_roots":[],"note":"n1"},"note":"n2"}})");
}

TEST(EmptyResults, DegradedOutput) {
  // The fields are filled by position: 9000 tokens before, 5000 after, against a budget of 6000.
  // from and to may be equal, as when only fields were dropped, and dropped_rows is written even
  // at 0.
  DegradedOutput d{"concise", "concise", 9000, 5000, 6000, {"doc", "lang"}, 0, "r"};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_degraded_output(w, &d); }),
            R"({"degraded":{"from":"concise","to":"concise","would_have_been_tokens":9000,"estimated_tokens":5000,)"
            R"("budget_tokens":6000,"dropped_fields":["doc","lang"],"dropped_rows":0,"recover":"r"}})");
}

TEST(TrustBlocks, ConfidenceOfEachToolShape) {
  // The record is filled by position, and each nullopt takes one member out of the reply. This
  // shape gives the unresolved calls of the symbol and has no fallback or shape counts.
  CallGraphConfidence callees{"g", "returned_page", 2, 1, std::nullopt, 5, std::nullopt, std::nullopt,
                              std::nullopt, false, "v"};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_call_graph_confidence(w, callees); }),
            R"({"confidence":{"graph_semantics":"g","counts_scope":"returned_page","page_rows":2,"page_resolved":1,)"
            R"("symbol_unresolved_calls":5,"authoritative_for_refactor":false,"verification":"v"}})");
  // The shape count could not be taken here, so a reason stands in its place under another member
  // name, and no number is given.
  CallGraphConfidence refs{"g", "returned_page", 2, 1, 1, std::nullopt, std::nullopt, std::nullopt,
                           std::string("symbol_row_unavailable; x"), false, "v"};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_call_graph_confidence(w, refs); }),
            R"({"confidence":{"graph_semantics":"g","counts_scope":"returned_page","page_rows":2,"page_resolved":1,)"
            R"("page_name_fallback":1,"symbol_shape_excluded_unavailable":"symbol_row_unavailable; x",)"
            R"("authoritative_for_refactor":false,"verification":"v"}})");
  // Zeros in the page counts are written, page_name_fallback included, because only an unset value
  // is left out. The shape count of 4 comes with the text that explains it.
  CallGraphConfidence all{"g", "c", 0, 0, 0, std::nullopt, 4, std::string("s"), std::nullopt, false, "v"};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_call_graph_confidence(w, all); }),
            R"({"confidence":{"graph_semantics":"g","counts_scope":"c","page_rows":0,"page_resolved":0,)"
            R"("page_name_fallback":0,"symbol_shape_excluded_refs":4,"symbol_shape_excluded_semantics":"s",)"
            R"("authoritative_for_refactor":false,"verification":"v"}})");
}

TEST(TrustBlocks, ExcludedTestRefsAndMemberCensus) {
  // With no split available, the breakdown text takes the place of the two parts.
  ExcludedTestRefs old_daemon{3, std::nullopt, std::nullopt, std::string("b")};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_excluded_test_refs(w, &old_daemon); }),
            R"({"excluded_test_refs":{"total":3,"breakdown":"b"}})");
  // The split adds up to the total, 1 + 2 = 3, and no breakdown text is needed.
  ExcludedTestRefs split{3, 1, 2, std::nullopt};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_excluded_test_refs(w, &split); }),
            R"({"excluded_test_refs":{"total":3,"resolved":1,"name_fallback":2}})");
  // The unset id of a member is written as null, whereas the unset members_unmeasured is left out.
  // Each row therefore always has an id member.
  MemberCensus census{"struct", 3, 4, 1, {{std::nullopt, "m", "method", "a.rs", 7, 2}}, true, std::nullopt, "s"};
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_member_census(w, &census); }),
            R"({"target_is_type":{"kind":"struct","declarations_counted":3,"member_count":4,)"
            R"("members_with_callers_total":1,"members_with_callers":[{"id":null,"name":"m","kind":"method",)"
            R"("path":"a.rs","start_line":7,"direct_callers":2}],"members_complete":true,"semantics":"s"}})");
  // The emptied list is still written as [], and members_with_callers_total stays 1. The total is
  // a field of its own and is not taken from the length of the list.
  census.members_with_callers.clear();
  census.members_complete = false;
  // When the census is not complete, the reason follows the false flag, so a reader can tell a
  // short list from a full one.
  census.members_unmeasured = "impl_blocks_not_counted";
  EXPECT_EQ(object_text([&](CompactWriter& w) { write_member_census(w, &census); }),
            R"({"target_is_type":{"kind":"struct","declarations_counted":3,"member_count":4,)"
            R"("members_with_callers_total":1,"members_with_callers":[],"members_complete":false,)"
            R"("members_unmeasured":"impl_blocks_not_counted","semantics":"s"}})");
}

}  // namespace
}  // namespace vossik::mcp_server
