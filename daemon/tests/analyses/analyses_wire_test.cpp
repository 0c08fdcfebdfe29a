// The analysis methods over the framing, served by the RPC server on a real
// index: each answers its documented record with the legacy aliases, and a
// refused graph fails only the graph calls.
#include <gtest/gtest.h>

#include "analysis_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

// Returns the keys in the object's own iteration order, without sorting. The tests rely on that:
// one expects "score" to be the last key, another compares the whole key list of a health row.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Anything that is not an object counts as not having the key. An expected absence therefore also
// holds when the value is null or an array, so it says nothing about the value's own shape.
bool has(const Json& object, const std::string& key) { return object.is_object() && object.contains(key); }

TEST(AnalysesOverTheWire, RepoMapOfTwoFunctionsGivesThePagerankFigures) {
  AnalysisProject p;
  p.write_source("app.py", "def helper():\n    return 1\n\n\ndef main():\n    helper()\n    helper()\n    helper()\n");
  p.reindex();
  auto main_id = p.writer().query_int64("SELECT id FROM symbols WHERE name = 'main'");
  auto helper_id = p.writer().query_int64("SELECT id FROM symbols WHERE name = 'helper'");
  // Both ids are dereferenced in the next query, so the test has to stop here if either lookup
  // failed.
  ASSERT_TRUE(main_id.ok() && helper_id.ok());
  // The resolver's edge: main uses helper three times.
  auto weight = p.writer().query_int64("SELECT weight FROM symbol_edges WHERE from_id = ?1 AND to_id = ?2", *main_id,
                                       *helper_id);
  ASSERT_TRUE(weight.ok()) << "no symbol edge from main to helper";
  EXPECT_EQ(*weight, 3);

  TestServer server(local_index_of(p), p.root());
  auto r = server.call("repo_map", Json::object());
  ASSERT_TRUE(r.result.has_value()) << (r.error ? r.error->message : "");
  ASSERT_EQ(r.result->size(), 2u);
  EXPECT_EQ((*r.result)[0]["name"], "helper");
  // Both figures follow from PageRank with the usual damping of 0.85. Helper has no outgoing edge,
  // so its score is spread evenly over the two symbols: main = 0.075 + 0.425 * helper. With helper
  // + main = 1 this gives main = 0.5 / 1.425 = 0.350877 and helper = 0.649123. The edge weight of
  // 3 does not show, because it is main's single outgoing edge.
  EXPECT_NEAR((*r.result)[0]["score"].get<double>(), 0.649123, 5e-7);
  EXPECT_EQ((*r.result)[1]["name"], "main");
  EXPECT_NEAR((*r.result)[1]["score"].get<double>(), 0.350877, 5e-7);
  EXPECT_EQ(keys((*r.result)[0]).back(), "score");

  // Focusing on main turns the order round: the caller now ranks above the function it calls. The
  // tolerance of 5e-7 is half a unit in the sixth decimal, so the score must match all the digits
  // written.
  auto focused = server.call("repo_map", Json{{"focus_ids", Json::array({*main_id})}});
  ASSERT_TRUE(focused.result.has_value());
  EXPECT_EQ((*focused.result)[0]["name"], "main");
  EXPECT_NEAR((*focused.result)[0]["score"].get<double>(), 0.544047, 5e-7);
  ASSERT_TRUE(r.index_reads.has_value());
}

// Fixture with a three-symbol chain, test_user to user to base, spread over a source file and a
// test file, and served by a running server. An edge runs from the dependent to what it depends
// on, so impact is found by walking edges backwards from a seed.
class AnalysisWire : public ::testing::Test {
 protected:
  AnalysisWire() {
    p_.seed_builtin_component();
    auto src = p_.file("pkg/src/a.py", "python", "def base():\n    pass\n\ndef user():\n    base()\n");
    auto tests = p_.file("pkg/tests/test_a.py", "python", "def test_user():\n    user()\n");
    base_ = p_.fn(src, "base", 1);
    user_ = p_.fn(src, "user", 4);
    test_ = p_.fn(tests, "test_user", 1);
    p_.edge(user_, base_);
    p_.edge(test_, user_);
    p_.ref(src, {.name = "base", .target = base_, .line = 5});
    p_.ref(tests, {.name = "user", .target = user_, .line = 2, .roles = 32});
    // This reference has no target, unlike the two above, which makes it the one unresolved
    // reference that the gaps test counts.
    p_.ref(src, {.name = "os", .kind = "import", .line = 1});
    p_.admit();
    p_.commit();
    // The server starts last, once the index is filled, admitted and committed. That is why it is
    // an optional and not a plain member: it cannot be built before the constructor body has run.
    server_.emplace(local_index_of(p_), p_.root());
  }
  // Calls a method that must succeed and returns its result. The checks are EXPECT because ASSERT
  // needs a function returning void; after a failure the test goes on with a JSON null.
  Json ok(const std::string& method, Json params) {
    auto r = server_->call(method, std::move(params));
    EXPECT_TRUE(r.result.has_value()) << method << ": " << (r.error ? r.error->message : "");
    EXPECT_TRUE(r.index_reads.has_value()) << method;
    return r.result.value_or(Json());
  }
  AnalysisProject p_;
  std::int64_t base_ = 0, user_ = 0, test_ = 0;
  // Declared after p_ so that it is destroyed first, while the project it serves still exists.
  std::optional<TestServer> server_;
};

TEST_F(AnalysisWire, ChangeImpactCarriesTheLegacyAliases) {
  // A function without edges, added while the server is already running; the commit makes it
  // visible to the call below.
  auto lonely = p_.fn(p_.file("pkg/src/b.py"), "lonely");
  p_.commit();
  Json r = ok("change_impact", Json{{"seeds", Json::array({base_, lonely})}});
  // The two are user, which calls base, and test_user, which calls user. Lonely adds nobody, and
  // since no test reaches it, it is the one uncovered seed.
  EXPECT_EQ(r["total_affected"], 2);
  EXPECT_EQ(r["test_role_files"], Json::array({"pkg/tests/test_a.py"}));
  EXPECT_EQ(r["test_files"], r["test_role_files"]);
  EXPECT_TRUE(has(r, "affected_tests"));
  EXPECT_EQ(r["uncovered_seeds"], Json::array({lonely}));
  EXPECT_EQ(r["no_test_role_dependents"], r["uncovered_seeds"]);
  EXPECT_EQ(r["graph_semantics"], "resolved_dependencies; test-role results are static proxies, not runtime coverage");
  EXPECT_EQ(r["witness_paths"].size(), 2u);
}

TEST_F(AnalysisWire, ExplainDependencyAndIdentity) {
  Json r = ok("explain_dependency", Json{{"from", test_}, {"to", base_}});
  EXPECT_EQ(r["found"], true);
  // The hops list symbols, not edges: test_user, user and base make three hops for two edges. The
  // first hop has no edge leading to it and so carries no weight; the second has the weight of the
  // edge from test_user to user.
  EXPECT_EQ(r["hops"].size(), 3u);
  EXPECT_FALSE(has(r["hops"][0], "weight"));
  EXPECT_EQ(r["hops"][1]["weight"], 1);
  // An unknown id is reported inside a successful result, which is why this call can go through
  // ok().
  Json missing = ok("explain_dependency", Json{{"from", test_}, {"to", 999999}});
  EXPECT_EQ(missing["missing"], Json::array({999999}));

  Json id = ok("resolve_symbol_identity", Json{{"path", "pkg/src/a.py"},
                                              {"identity_name", "base"},
                                              {"kind", "function"},
                                              {"fingerprint", "cbf29ce484222325"}});
  EXPECT_EQ(id["status"], "exact");
  EXPECT_EQ(id["symbol_id"], base_);
  EXPECT_FALSE(has(id, "candidates"));
}

TEST_F(AnalysisWire, GapsAndHealthFoldTheImportReason) {
  Json r = ok("resolution_gaps", Json::object());
  EXPECT_EQ(r["unresolved_import_refs"], 1);
  EXPECT_EQ(r["qualified_unresolved_refs"], 1);  // the import counted in both after the fold
  EXPECT_EQ(r["external_refs"], 1);
  ASSERT_EQ(r["top_unresolved"].size(), 1u);
  EXPECT_EQ(r["top_unresolved"][0]["reason"], "unresolved_qualified");
  EXPECT_TRUE(has(r["summary"][0], "has_qualifier"));
  EXPECT_FALSE(has(r["dynamic_influence"], "components"));

  Json health = ok("index_health", Json{{"limit", 5}});
  ASSERT_TRUE(health.is_array());
  EXPECT_FALSE(health.empty());
  // Comparing the whole vector fixes the order of the keys as well as their set. There is no
  // column of its own for imports, so their reason has to appear under one of these.
  EXPECT_EQ(keys(health[0]), (std::vector<std::string>{"path", "refs", "resolved", "no_candidate", "internal_missed",
                                                        "unresolved_qualified", "unresolved_bare"}));
}

TEST_F(AnalysisWire, DeleteAndRenameRewriteTheTextReasons) {
  p_.file("docs/notes.md", "text", "base is mentioned here\n");
  p_.commit();
  Json del = ok("safe_delete", Json{{"symbol_id", base_}});
  // The first reason comes from the use of base in user, the second from the mention in
  // docs/notes.md. Array equality also fixes their order.
  EXPECT_EQ(del["reasons"], Json::array({"has_resolved_references", "string_occurrences_found"}));
  EXPECT_EQ(del["string_occurrence_files"], del["text_occurrence_files"]);
  EXPECT_EQ(del["string_scan_reliable"], true);
  EXPECT_EQ(del["authoritative_for_refactor"], false);

  Json ren = ok("check_rename", Json{{"symbol_id", base_}, {"new_name", "user"}});
  // The new name is already taken by user, defined in the same file as base. Only the first reason
  // is pinned down here.
  EXPECT_EQ(ren["reasons"][0], "collision_same_file");
  EXPECT_EQ(ren["evidence_channels"].size(), 7u);
  EXPECT_TRUE(has(ren, "string_occurrence_files"));

  // Goes to the server directly, because ok() would fail on a missing result. For an unknown
  // symbol the reply may omit the result or give null, but must not be an error.
  auto none = server_->call("safe_delete", Json{{"symbol_id", 424242}});
  EXPECT_FALSE(none.error.has_value());
  EXPECT_TRUE(!none.result.has_value() || none.result->is_null());
}

TEST_F(AnalysisWire, FreshnessNamesTheEditedFile) {
  // Writes to disk only, with no reindex or commit afterwards, so the index is behind the file
  // when freshness is asked.
  write_file(p_.root() / "seed.py", "def seed_component():\n    return 2\n");
  Json f = ok("index_freshness", Json::object());
  EXPECT_EQ(f["state"], "lagging");
  EXPECT_EQ(f["lagging_paths"][0]["path"], "seed.py");
}

TEST(AnalysesOverTheWire, AGraphBeyondTheGuardRefusesOnlyTheGraphCalls) {
  AnalysisProject p;
  auto f = p.file("a.py");
  auto seed = p.fn(f, "seed");
  // 1001 x 1000 distinct live pairs: one edge more than the guard allows.
  p.exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1001) INSERT INTO symbols (file_id, "
         "name, kind, lang, start_line, start_col, end_line, end_col) SELECT " +
         std::to_string(f) + ", 's' || k, 'function', 'python', k, 0, k, 0 FROM n");
  // The name seed matches 's%' too, so it is among the sources and targets and, being inserted
  // first, supplies the MIN(id). The range up to MIN + 999 caps the targets at 1000 ids, and b.id
  // != a.id leaves out self pairs.
  p.exec("INSERT INTO symbol_edges (from_id, to_id, weight) SELECT a.id, b.id, 1 FROM symbols a JOIN symbols b ON "
         "b.id != a.id AND b.name LIKE 's%' AND b.id <= (SELECT MIN(id) FROM symbols WHERE name LIKE 's%') + 999 "
         "WHERE a.name LIKE 's%'");
  // The statement above skips self pairs, so this edge from seed to itself is new and adds one
  // more to the count.
  p.exec("INSERT INTO symbol_edges (from_id, to_id, weight) VALUES (" + std::to_string(seed) + ", " +
         std::to_string(seed) + ", 1)");
  auto count = p.writer().query_int64("SELECT COUNT(*) FROM symbol_edges");
  ASSERT_TRUE(count.ok());
  // Guards the rest of the test: with fewer edges the calls below would succeed and the expected
  // refusal would not occur.
  ASSERT_GT(*count, 1000000);
  TestServer server(local_index_of(p), p.root());
  // Reading a million edges before the refusal takes a while in a debug build.
  constexpr std::chrono::minutes kWait{3};
  // The token and the number are passed only to reach the wait argument that follows them.
  auto refused = server.call("change_impact", Json{{"seeds", Json::array({seed})}}, std::string(kToken), 1, kWait);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->message.find("live edges, beyond the 1000000-edge size"), std::string::npos);
  // From and to are the same symbol, so there is no path to search for; the refusal has to come
  // from the size of the graph.
  auto explain = server.call("explain_dependency", Json{{"from", seed}, {"to", seed}}, std::string(kToken), 1, kWait);
  ASSERT_TRUE(explain.error.has_value());
  // The same server still answers a call that needs no graph, so the refusals above neither
  // stopped it nor spread to other methods.
  EXPECT_TRUE(server.call("stats").result.has_value());
}

}  // namespace
}  // namespace vossik::daemon::testing
