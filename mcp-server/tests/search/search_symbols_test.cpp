/*
 * Checks the symbol search reply against scripted backends, so that ranking, paging and refusals
 * are tested without a real index. symbols() installs the search hooks on a backend, the fixture
 * attaches two such backends as `primary` and `alpha`, and call() runs the search and returns the
 * reply as JSON. Hooks have to be set before the call whose reply they shape, and setting them
 * again replaces the earlier answers. Replies are ordered JSON, which lets several tests check the
 * order of keys as well as their values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "search/search_test_support.hpp"
#include "vossik/platform/ascii.hpp"
#include "tools/search/search_symbols_internal.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing;
using Json = nlohmann::ordered_json;

// A project whose symbols are `names`, matched by ASCII case-insensitive
// prefix and paged as the index pages.
void symbols(ScriptedBackend& b, std::vector<SymbolRow> rows, std::optional<TokenTier> tier = std::nullopt) {
  // The rows and the tier are captured by value, so the hook outlives the arguments of symbols().
  // Language and path glob are accepted but ignored; only the name prefix and the kind narrow the
  // rows.
  b.on_search_symbols_ex = [rows, tier](std::string query, std::optional<std::string> kind, auto, auto,
                                        std::uint64_t limit, std::uint64_t offset) -> Result<SymbolSearch> {
    SymbolSearch out;
    std::vector<SymbolRow> matching;
    for (const auto& r : rows) {
      if (platform::ascii_lower(r.name).rfind(platform::ascii_lower(query), 0) != 0) continue;
      if (kind && r.kind != *kind) continue;
      matching.push_back(r);
    }
    // Sorting by lowercased name fixes what an offset means from one page to the next. Names equal
    // but for case keep the order in which the test gave them.
    std::stable_sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
      return platform::ascii_lower(a.name) < platform::ascii_lower(b.name);
    });
    // The total is taken before paging, so it also holds for limit 0 or an offset past the end.
    out.total = matching.size();
    for (std::uint64_t i = offset; i < matching.size() && i < offset + limit; ++i) out.rows.push_back(matching[i]);
    out.tier = tier;
    return out;
  };
  // Answers through the hook above with limit 0, which yields a total and no rows. `b` is captured
  // by reference and its hook is looked up at call time, so the backend must outlive this lambda,
  // which it does as the lambda's owner.
  b.on_search_symbols = [&b](std::string query, std::optional<std::string> kind, std::optional<std::string> lang,
                             std::optional<std::string> glob, std::uint64_t, std::uint64_t) -> Result<SymbolPage> {
    auto all = b.on_search_symbols_ex(query, kind, lang, glob, 0, 0);
    SymbolPage page;
    page.total = all->total;
    return page;
  };
  // The same two names come back whatever was asked. One differs from the query `widget` only in
  // case, which the did_you_mean check below relies on.
  b.on_similar_symbol_names = [](std::string, std::uint64_t) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"WIDGET", "widgets"};
  };
}

// Both backends are attached under scratch roots in SetUp but have no search hooks yet; each test
// installs its own.
class SearchSymbolsCall : public ::testing::Test {
 protected:
  ScratchRoots disk;
  IndexServer server;
  std::shared_ptr<ScriptedBackend> primary = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ScriptedBackend> alpha = std::make_shared<ScriptedBackend>();

  void SetUp() override {
    attach_project(server, "primary", primary, disk.root("primary"));
    attach_project(server, "alpha", alpha, disk.root("alpha"));
    server.attach_wait = std::chrono::milliseconds(10);
  }
  Json call(SearchSymbolsArgs args) { return reply_json(search_symbols_call(server, args)); }
};

// Both counts are set to a measured zero rather than left empty. Tests that need a row without a
// count reset the field themselves.
SymbolRow named_row(std::int64_t id, std::string name, std::string kind = "function") {
  SymbolRow r = symbol_row(id, std::move(name), std::move(kind), "m.py", static_cast<std::uint32_t>(id));
  r.ref_count = 0;
  r.name_fallback_count = 0;
  return r;
}

TEST_F(SearchSymbolsCall, FanOutRanksAcrossProjectsAndPagesTheLosersAgain) {
  // Lowercased, the matches sort as foo, foo_x, foobar, foolish, fooz, since an underscore comes
  // before the letters in ASCII. The limit of 3 cuts after foobar, which leaves one row in each
  // project for the second page.
  symbols(*primary, {named_row(1, "getFoo"), named_row(2, "FooBar"), named_row(3, "fooz"), named_row(4, "foo_x")});
  symbols(*alpha, {named_row(10, "foo"), named_row(11, "Foolish")});
  SearchSymbolsArgs args;
  args.query = std::string("Foo");
  args.limit = 3;
  Json first = call(args);
  std::vector<std::string> names;
  for (const auto& row : first["results"]) names.push_back(row["project"].get<std::string>() + ":" + row["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha:foo", "primary:foo_x", "primary:FooBar"})) << first.dump();
  EXPECT_EQ(first["total"], 5);  // getFoo is no prefix match here
  const std::string cursor = first["next_cursor"];
  // The cursor records how many rows of each project have been shown, not one common offset: one
  // of alpha and two of primary.
  EXPECT_NE(cursor.find("alpha=1|primary=2"), std::string::npos) << cursor;

  args.cursor = cursor;
  // alpha resumes at offset 1 with Foolish and primary at offset 2 with fooz. Rows that lost their
  // place on page one are neither skipped nor repeated.
  Json second = call(args);
  names.clear();
  for (const auto& row : second["results"]) names.push_back(row["project"].get<std::string>() + ":" + row["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha:Foolish", "primary:fooz"}));
  EXPECT_TRUE(second["next_cursor"].is_null());

  // A cursor of another filter set, or one of search_text, does not fit.
  args.kind = "class";
  // The cursor was issued without a kind, so adding one makes it invalid instead of continuing at
  // offsets that count other rows.
  EXPECT_EQ(call(args)["error"], "invalid_cursor");
}

// A project whose daemon is still building its first index holds back the
// fan-out (its names are not all written), and the refusal names it.
TEST_F(SearchSymbolsCall, AProjectStillBuildingItsFirstIndexIsNamedInTheWarmingUpRefusal) {
  symbols(*primary, {named_row(1, "foo")});
  // The generic lambda takes whatever arguments the hook is called with. The added context wraps
  // the message the way a failing backend call might, and the search still has to recognise the
  // state.
  alpha->on_search_symbols_ex = [](auto&&...) -> Result<SymbolSearch> {
    return Error("the daemon is building this project's first index: The first index of this project is being "
                 "built: 3 file(s) written so far.")
        .context("search_symbols_ex");
  };
  SearchSymbolsArgs args;
  args.query = std::string("foo");
  Json reply = call(args);
  EXPECT_EQ(reply["error"], "warming_up") << reply.dump();
  // The field `query` holds the name of the project that is not ready, not the text searched for.
  // primary's match for `foo` is not returned as a partial answer.
  EXPECT_EQ(reply["query"], "alpha") << reply.dump();
  // The hint starts at the progress sentence; the part of the error before it and the added
  // context do not lead it.
  EXPECT_EQ(reply["hint"].get<std::string>().rfind(
                "The first index of this project is being built: 3 file(s) written so far. Until it is done", 0),
            0u)
      << reply.dump();
}

TEST_F(SearchSymbolsCall, EmptyPageRefusalNamesWhatWasSearched) {
  symbols(*primary, {named_row(1, "widget_size")});
  symbols(*alpha, {named_row(10, "gadget")});
  // `wt` is a worktree link without a slot, and `late` is a dependency whose slot exists but never
  // gets a backend. One is left out on principle, the other only because it is not ready.
  server.links.push_back(LinkedProject{});
  server.links.back().name = "wt";
  server.links.back().relationship = LinkRelationship::worktree;
  server.links.push_back(LinkedProject{});
  server.links.back().name = "late";
  server.links.back().relationship = LinkRelationship::dependency;
  server.projects["late"] = new_attach_slot();
  server.roots["late"] = disk.root("late");
  SearchSymbolsArgs args;
  args.query = std::string("widget");
  args.kind = "class";
  Json r = call(args);
  EXPECT_EQ(r["error"], "symbol_not_found");
  EXPECT_EQ(r["query"], "widget");
  // Both backends suggest `WIDGET` and `widgets`. The first equals the query but for case and is
  // dropped, and the second appears once although two projects offer it.
  EXPECT_EQ(r["did_you_mean"], Json::array({"widgets"}));
  EXPECT_EQ(r["hint"],
            "Searched: alpha, primary. NOT searched: wt \u2014 worktree link(s), never part of a fan-out because they "
            "hold a second copy of the same files. Pass `project=\"wt\"` to search one. Try a shorter prefix, drop "
            "filters, or use search_text for substring search inside source. `empty_population` says whether the "
            "query or a filter is the reason.");
  EXPECT_EQ(r["empty_population"]["basis"], "filtered");
  // Without the kind, widget_size of primary is the single match. That is what makes the filter,
  // not the query, the reason.
  EXPECT_EQ(r["empty_population"]["unfiltered_total"], 1);

  // A page of rows: the warming link and the worktree link are named.
  args.kind.reset();
  // With the kind gone the search has a row to return, so these notes stand in fields of their own
  // beside the results.
  Json page = call(args);
  EXPECT_EQ(page["projects_warming"], Json::array({"late"}));
  EXPECT_EQ(page["projects_excluded_from_fan_out"], Json::array({"wt"}));

  // limit 0 is a count, never a refusal.
  args.query = std::string("nothing");
  args.limit = 0;
  Json count = call(args);
  EXPECT_EQ(count["total"], 0);
  EXPECT_TRUE(count["next_cursor"].is_null());
}

TEST_F(SearchSymbolsCall, BatchesCountRefusedEntriesLast) {
  symbols(*primary, {named_row(1, "widget")});
  symbols(*alpha, {});
  SearchSymbolsArgs args;
  // One entry that matches, one that finds nothing, and one that is empty: a refusal in the middle
  // must not stop the entry after it.
  args.query = std::vector<std::string>{"widget", "zzz", ""};
  Json r = call(args);
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.items()) keys.push_back(k);
  // The comparison fixes the order too, with the count of refused entries after the batches.
  EXPECT_EQ(keys, (std::vector<std::string>{"batches", "entries_refused"}));
  EXPECT_EQ(r["entries_refused"], 1);
  // The refusal's own echo moves to error_subject and its last member into the gap.
  const Json& refused = r["batches"][1];
  std::vector<std::string> refused_keys;
  for (const auto& [k, _] : refused.items()) refused_keys.push_back(k);
  EXPECT_EQ(refused_keys,
            (std::vector<std::string>{"query", "error_subject", "error", "empty_population", "did_you_mean", "hint"}));
  EXPECT_EQ(r["batches"][2]["total"], 1);  // the empty query browses
}

TEST(NameFallbackCensus, NotesInOrder) {
  // Four ways a row can stand: with a count, without one and without a reason, without one but
  // with a reason, and an import, which carries neither count.
  SymbolRow counted = named_row(1, "a");
  SymbolRow silent = named_row(2, "b");
  silent.name_fallback_count.reset();
  SymbolRow unknown = named_row(3, "c");
  unknown.name_fallback_count.reset();
  unknown.name_fallback_unmeasured = "future_reason";
  SymbolRow generated = named_row(4, "d");
  generated.name_fallback_count.reset();
  generated.name_fallback_unmeasured = "uses_may_be_generated";
  SymbolRow import_row = named_row(5, "e", "import");
  import_row.ref_count.reset();
  import_row.name_fallback_count.reset();
  // The import row has no fallback count, yet it does not make the page mixed.
  EXPECT_EQ(name_fallback_census_note({&counted, &counted, &import_row}), std::nullopt);
  // Pointers to the same row are repeated to get the numbers: 3 counted, 2 silent, 2 with the
  // first reason and 1 with the other.
  auto note = name_fallback_census_note({&counted, &counted, &counted, &silent, &silent, &unknown, &unknown, &generated});
  ASSERT_TRUE(note);
  // The 2 are the silent rows only. The three rows that give a reason are left out here and get
  // sentences of their own.
  EXPECT_EQ(note->rfind("Mixed disclosure on this page: 3 row(s) report `name_fallback_count` and 2 do not", 0), 0u);
  const auto unknown_at = note->find("2 row(s) carry `name_fallback_unmeasured: \"future_reason\"`");
  const auto generated_at = note->find("1 row(s) carry `name_fallback_unmeasured: \"uses_may_be_generated\"`");
  ASSERT_NE(unknown_at, std::string::npos);
  ASSERT_NE(generated_at, std::string::npos);
  EXPECT_LT(unknown_at, generated_at);
}

TEST_F(SearchSymbolsCall, TokenTierFields) {
  // The scripted backend reports the tier beside its rows whatever they matched. widgetFetch would
  // fit the prefix as well, but it is counted under name_tokens because primary says that tier
  // served it.
  symbols(*primary, {named_row(1, "widgetFetch")}, TokenTierServed{"name_tokens", 1});
  symbols(*alpha, {named_row(10, "widgetize")});
  SearchSymbolsArgs args;
  args.query = std::string("widget");
  Json r = call(args);
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "total", "next_cursor", "matched_by_semantics",
                                            "total_by_population", "token_tier"}));
  for (const auto& row : r["results"]) {
    // The mark depends on the project: alpha reported no tier, so its row goes without matched_by.
    EXPECT_EQ(row.contains("matched_by"), row["project"] == "primary") << row.dump();
  }
  // One row from alpha's prefix match and one from primary's tier. Comparing the dumps fixes the
  // key order as well.
  EXPECT_EQ(r["total_by_population"].dump(), R"({"prefix":1,"name_tokens":1})");
  EXPECT_EQ(r["token_tier"].dump(), R"({"primary":{"state":"served","matched_by":"name_tokens","names":1}})");

  // A refused tier turns a measured zero into a refusal past a cap.
  symbols(*primary, {}, TokenTierRefused{"name_tokens", "rows", 900, 500});
  // alpha measures a plain zero, but one refused tier is enough to make the whole reply `refused`,
  // since primary's zero is not a complete answer.
  symbols(*alpha, {});
  args.query = std::string("zz");
  Json refused = call(args);
  EXPECT_EQ(refused["empty_population"]["basis"], "refused") << refused.dump();
  EXPECT_EQ(refused["hint"].get<std::string>().rfind("The name-token fallback REFUSED (see `token_tier`)", 0), 0u);
  EXPECT_NE(refused["hint"].get<std::string>().find(" Searched: alpha, primary."), std::string::npos);
}

}  // namespace
}  // namespace vossik::mcp_server
