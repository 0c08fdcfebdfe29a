/*
 * Pins the JSON pieces added to or taken out of a tool's reply, such as the index snapshot, the
 * token budget, the query echo and the resolved symbol. Some helpers edit the JSON in place,
 * others return a new block or result. Much is compared as serialized text, so key order is part
 * of the contract. Replies that are not objects are the recurring edge case: the attach and cache
 * helpers leave them alone, while query_echo keeps only the query.
 */
#include <gtest/gtest.h>

#include "support/reply_blocks_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

using nlohmann::ordered_json;

std::string text(const Json& v) { return core::to_json_text(v); }

daemon::ContentRevision rev(std::string nonce, std::int64_t r) { return {"i", std::move(nonce), r}; }

TEST(ReplyBlocks, IndexSnapshot) {
  // The roots are nested on purpose: an index below `/w/a/b` lies under both, and the deeper root,
  // lib, must claim it.
  std::map<std::string, std::filesystem::path> roots = {{"primary", "/w/a"}, {"lib", "/w/a/b"}};
  // No evidence leaves `reads` out, while evidence without reads gives an empty object; both are
  // unreported.
  EXPECT_EQ(text(index_snapshot_block(roots, nullptr)), R"({"status":"unreported"})");
  daemon::ReadEvidence none;
  EXPECT_EQ(text(index_snapshot_block(roots, &none)), R"({"reads":{},"status":"unreported"})");
  daemon::ReadEvidence e;
  e.reads["/w/a/.vossik/index.db"] = {rev("n1", 3)};
  e.reads["/w/a/b/.vossik/index.db"] = {rev("n2", 4)};
  // `/w/a/bc` begins with the text of lib's root but is another directory, so it belongs to
  // primary.
  e.reads["/w/a/bc/index.db"] = {rev("n3", 5)};
  e.reads["/elsewhere/x.db"] = {rev("n4", 6)};
  // A path under no root keeps its full name as the key. Two indexes fall to primary: `n3:5`
  // replaces `n1:3`, and the key keeps its earlier place ahead of lib.
  EXPECT_EQ(text(index_snapshot_block(roots, &e)),
            R"({"reads":{"/elsewhere/x.db":"n4:6","primary":"n3:5","lib":"n2:4"},"status":"captured"})");
  e.unreported = true;
  EXPECT_EQ(index_snapshot_block(roots, &e)["status"], "unreported");
  // A second revision of one index makes the status mixed, which outranks the unreported flag
  // still set above, and turns that entry into an array.
  e.reads["/w/a/b/.vossik/index.db"].push_back(rev("n9", 5));
  auto mixed = index_snapshot_block(roots, &e);
  EXPECT_EQ(mixed["status"], "mixed");
  EXPECT_EQ(text(mixed["reads"]["lib"]), R"(["n2:4","n9:5"])");
}

TEST(ReplyBlocks, TokenBudget) {
  auto reply = ordered_json::parse(R"({"budget":{"tokens_used":0,"token_budget":256,"budget_exceeded":false},"pad":""})");
  // Pad the compact text to 1,030 characters.
  const std::size_t base = core::to_json_text(reply).size();
  reply["pad"] = std::string(1030 - base, 'x');
  token_budget_block(reply);
  // 1,030 characters at four to a token are 257.5, rounded up to 258, which is over the budget of
  // 256.
  EXPECT_EQ(reply["budget"]["tokens_used"], 258);
  EXPECT_EQ(reply["budget"]["budget_exceeded"], true);
  // The reply with -1 comes to about 18 tokens, more than its budget, yet a negative budget is not
  // reported as exceeded. Usage is still filled in.
  for (const char* budget : {"-1", "256.0"}) {
    auto r = ordered_json::parse(std::string(R"({"budget":{"tokens_used":0,"token_budget":)") + budget +
                                 R"(,"budget_exceeded":false}})");
    token_budget_block(r);
    EXPECT_EQ(r["budget"]["budget_exceeded"], false) << budget;
    EXPECT_GT(r["budget"]["tokens_used"].get<int>(), 0);
  }
  // Fields that the budget lacks are not added.
  auto without = ordered_json::parse(R"({"budget":{"token_budget":1}})");
  token_budget_block(without);
  EXPECT_EQ(text(without), R"({"budget":{"token_budget":1}})");
}

TEST(ReplyBlocks, StripSemantics) {
  auto v = ordered_json::parse(R"({"a":1,"semantics":"s","b":2,"c_semantics":"t","d":{"semantics":"u"}})");
  std::set<std::string> dropped;
  strip_semantics(v, "", dropped);
  // Removing a key moves the last key into its place: taking out `semantics` puts `d` ahead of
  // `b`. `d` itself stays although it is now empty.
  EXPECT_EQ(text(v), R"({"a":1,"d":{},"b":2})");
  EXPECT_EQ(dropped, (std::set<std::string>{"/c_semantics", "/d/semantics", "/semantics"}));

  auto w = ordered_json::parse(
      R"({"semantics":{"semantics":"x"},"_semantics":"y","semantic":"z","results":[{"semantics":"r"},{"semantics":"q"}]})");
  dropped.clear();
  strip_semantics(w, "", dropped);
  // An object under `semantics` is entered, not dropped, so the path recorded is that of the
  // string inside. Array elements share `*`, so the two rows leave one path.
  EXPECT_EQ(dropped, (std::set<std::string>{"/_semantics", "/results/*/semantics", "/semantics/semantics"}));
  EXPECT_TRUE(w.contains("semantic"));
}

TEST(ReplyBlocks, QueryEcho) {
  // The reply's own `query` moves to `error_subject`, which frees the key for the caller's query.
  EXPECT_EQ(text(query_echo("foo", ordered_json::parse(R"({"error":"x","query":"limit","hint":"h"})"))),
            R"({"query":"foo","error_subject":"limit","error":"x","hint":"h"})");
  EXPECT_EQ(text(query_echo("foo", ordered_json::parse(R"({"results":[],"total":0})"))),
            R"({"query":"foo","results":[],"total":0})");
  EXPECT_EQ(text(query_echo("foo", ordered_json::parse("[1]"))), R"({"query":"foo"})");
}

TEST(ReplyBlocks, SnippetOrigin) {
  // The two numbers decide the origin: equal gives none, an absent second gives `unlocated`, a
  // different one `other_line`. Runs of whitespace shrink to one space and the ends are trimmed.
  auto hit = mark_snippet_origin({"  fn  main()\n\t{ ", 3, 3, std::nullopt});
  EXPECT_EQ(hit.snippet, "fn main() {");
  EXPECT_EQ(hit.snippet_origin, std::nullopt);
  // No-break and ideographic spaces count as whitespace too, so nothing is left.
  EXPECT_EQ(mark_snippet_origin({" \u00a0\u3000 ", 1, 1, std::nullopt}).snippet, "");
  EXPECT_EQ(mark_snippet_origin({"x", 1, std::nullopt, std::nullopt}).snippet_origin, "unlocated");
  EXPECT_EQ(mark_snippet_origin({"x", 1, 2, std::nullopt}).snippet_origin, "other_line");
  // The cut keeps 80 characters and adds the ellipsis, so the result is 81 characters long.
  EXPECT_EQ(mark_snippet_origin({std::string(100, 'a'), 1, 1, std::nullopt}).snippet, std::string(80, 'a') + "\u2026");
}

ToolResult result_of(std::string reply, bool is_error = false) {
  ToolResult r;
  r.content.push_back(text_content(std::move(reply)));
  r.is_error = is_error;
  return r;
}

TEST(ReplyBlocks, AttachAndReplace) {
  Json block = build_resolved_symbol("f", 7, "f", "primary", "name", std::vector<std::string>{"lib"});
  EXPECT_EQ(text(block), R"({"query":"f","id":7,"name":"f","project":"primary","via":"name","projects_not_searched":["lib"]})");
  // An absent list leaves the key out altogether.
  EXPECT_EQ(text(build_resolved_symbol("a.py:3", 7, "f", "primary", "path_line", std::nullopt)),
            R"({"query":"a.py:3","id":7,"name":"f","project":"primary","via":"path_line"})");

  // The reply already has a `resolved_symbol`, and the block takes its place. Searching backwards
  // from position 0 makes the check below a test of the beginning alone.
  auto attached = std::get<ToolResult>(attach_resolved_symbol(result_of(R"({"resolved_symbol":1,"rows":[]})"), block));
  EXPECT_EQ(attached.content[0]["text"].get<std::string>().rfind(R"({"resolved_symbol":{"query":"f")", 0), 0u);
  // The text stays as it is for an error result, for a reply that is not an object and for an
  // absent block.
  auto error = std::get<ToolResult>(attach_resolved_symbol(result_of(R"({"a":1})", true), block));
  EXPECT_EQ(error.content[0]["text"], R"({"a":1})");
  auto list = std::get<ToolResult>(attach_lines_widening(result_of("[1]"), Json::object()));
  EXPECT_EQ(list.content[0]["text"], "[1]");
  auto unchanged = std::get<ToolResult>(attach_lines_widening(result_of(R"({"a":1})"), std::nullopt));
  EXPECT_EQ(unchanged.content[0]["text"], R"({"a":1})");

  ToolResult three = result_of("old");
  three.content.push_back(text_content("two"));
  three.content.push_back(text_content("three"));
  three.is_error = true;
  // Only the first content item gets the new text; the later items and the error mark are carried
  // over.
  ToolResult replaced = replace_reply_text(three, "new");
  ASSERT_EQ(replaced.content.size(), 3u);
  EXPECT_EQ(replaced.content[0]["text"], "new");
  EXPECT_EQ(replaced.content[2]["text"], "three");
  EXPECT_TRUE(replaced.is_error);
}

TEST(ReplyBlocks, CacheMetaAndRetractedReasons) {
  Json o = ordered_json::parse(R"({"skill":"x"})");
  result_cache_meta(o);
  EXPECT_EQ(text(o), R"({"skill":"x","resultType":"complete","ttlMs":300000,"cacheScope":"public"})");
  Json l = ordered_json::parse("[1]");
  result_cache_meta(l);
  EXPECT_EQ(text(l), "[1]");

  auto reasons = ordered_json::parse(R"(["clean","has_resolved_references","no_evidence_of_use",3])");
  std::vector<std::string> retracted;
  Json kept = Json::array();
  // The return value says whether to keep the reason, and a retracted one is added to the vector.
  // The number 3 is no string to match, so it is kept.
  for (const auto& r : reasons)
    if (retract_clean_reason(retracted, r)) kept.push_back(r);
  EXPECT_EQ(text(kept), R"(["has_resolved_references",3])");
  EXPECT_EQ(retracted, (std::vector<std::string>{"clean", "no_evidence_of_use"}));
}

}  // namespace
}  // namespace vossik::mcp_server
