// The graph analyses: PageRank and the repository map, change impact,
// dependency explanation, the live-graph guard and the graph cache.
#include <gtest/gtest.h>

#include <cmath>

#include "analyses/graph/graph_engines_internal.hpp"
#include "analyses/ranking/pagerank_internal.hpp"
#include "analysis_test_support.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

constexpr std::int64_t A = 1, B = 2, C = 3, D = 4;

// The scores follow from a damping of 0.85. For one edge without a focus, A gets 0.15/2 plus
// 0.85/2 of B's score, as B has no way out and shares its score evenly: A = 0.5/1.425 = 0.350877.
// The weight 3 changes nothing, since it is A's only edge.
TEST(Pagerank, WorkedExamples) {
  struct Case {
    const char* what;
    std::vector<SymbolEdge> edges;
    std::vector<std::int64_t> focus;
    int iterations;
    // Lists only the nodes a case checks; other nodes may have scores too.
    std::map<std::int64_t, double> scores;  // to 6 decimals; exactly 0 when given as 0
  };
  // With the focus on A, ranking starts with the whole score there and B hands its score back to
  // A. The limit would be 1/1.85 = 0.540541, but the swing shrinks by only 0.85 a round, so 30
  // rounds end at 0.544047. In the self-edge case A keeps 0.075 + 0.85 * (0.25 + 0.25) = 0.5, so
  // one round settles it.
  const std::vector<Case> cases = {
      {"one weighted edge", {{A, B, 3}}, {}, 17, {{A, 0.350877}, {B, 0.649123}}},
      {"focus on the source", {{A, B, 3}}, {A}, 30, {{A, 0.544047}, {B, 0.455953}}},
      {"a focus that is no node is no focus", {{A, B, 3}}, {C}, 17, {{A, 0.350877}, {B, 0.649123}}},
      {"what no focus reaches scores exactly 0", {{A, B, 1}, {C, D, 1}}, {A}, 30, {{C, 0.0}, {D, 0.0}}},
      {"a self-edge is no dangling node", {{A, A, 1}, {A, B, 1}}, {}, 1, {{A, 0.5}, {B, 0.5}}},
  };
  for (const auto& c : cases) {
    PagerankResult r = rank_symbols_pagerank(c.edges, c.focus);
    EXPECT_EQ(r.iterations, c.iterations) << c.what;
    for (const auto& [id, score] : c.scores) {
      ASSERT_TRUE(r.scores.contains(id)) << c.what;
      // Compared exactly: a node that no focus reaches must get no share at all, not merely a tiny
      // one.
      if (score == 0.0) {
        EXPECT_EQ(r.scores[id], 0.0) << c.what;
      } else {
        EXPECT_NEAR(r.scores[id], score, 5e-7) << c.what << " id " << id;
      }
    }
  }
  // Nodes come from the edges alone, so a focus cannot bring one into an empty graph.
  EXPECT_TRUE(rank_symbols_pagerank({}, {A}).scores.empty());
}

// If repeats in the focus were dropped, both nodes would score 1/2.
TEST(Pagerank, ARepeatedFocusWeighsTwice) {
  // Two isolated self-loops keep their base share: base A = 2/3, B = 1/3.
  PagerankResult r = rank_symbols_pagerank({{A, A, 1}, {B, B, 1}}, {A, A, B});
  EXPECT_NEAR(r.scores[A], 2.0 / 3.0, 1e-9);
  EXPECT_NEAR(r.scores[B], 1.0 / 3.0, 1e-9);
}

TEST(LiveEdgeGuard, AMillionEdgesLoadOneMoreIsRefused) {
  // The limit itself is still allowed; the refusal starts one edge above it.
  EXPECT_TRUE(check_live_edge_count(1000000).ok());
  auto refused = check_live_edge_count(1000001);
  ASSERT_FALSE(refused.ok());
  // The whole text is pinned, so a change to the limit, the tool names or the wording has to be
  // made here as well.
  EXPECT_EQ(refused.error().message(),
            "this project's dependency graph has 1000001 live edges, beyond the 1000000-edge size the graph tools "
            "support \u2014 explain_dependency and change_impact are unavailable for an index this large (use "
            "find_callers/find_callees for local navigation)");
}

// Edges are written user first: edge(b, a) says that b uses a. Impact walks them backwards, from a
// symbol to its users, and explain walks them forwards unless asked for the reverse. Loaded graphs
// are kept per snapshot, so a test that adds edges after a first question must commit before the
// next one.
class GraphTest : public ::testing::Test {
 protected:
  // The default depth is also the deepest one that is applied. On an error the helper reports a
  // failure and gives back an empty response, so the caller's checks still run.
  ChangeImpactResp impact(std::vector<std::int64_t> seeds, std::uint32_t depth = 20, std::string filter = "all",
                          std::uint64_t limit = 200) {
    auto r = p_.index().change_impact(std::move(seeds), depth, std::move(filter), limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::move(r).value() : ChangeImpactResp{};
  }
  ExplainDependencyResp explain(std::int64_t from, std::int64_t to, bool reverse = false) {
    auto r = p_.index().explain_dependency(from, to, reverse);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::move(r).value() : ExplainDependencyResp{};
  }
  // Keeps the order of the response, so the expectations check the order as well as the members.
  static std::vector<std::pair<std::string, std::uint32_t>> affected(const ChangeImpactResp& r) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& a : r.affected) out.emplace_back(a.name, a.depth);
    return out;
  }
  AnalysisProject p_;
};

TEST_F(GraphTest, ImpactWalksUsersUpToTheHorizon) {
  auto f = p_.file("pkg/src/a.py");
  auto a = p_.fn(f, "a", 1), b = p_.fn(f, "b", 3), c = p_.fn(f, "c", 5);
  p_.edge(b, a);
  p_.edge(c, b);
  auto shallow = impact({a}, 1);
  EXPECT_EQ(affected(shallow), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}}));
  // c lies one step past the horizon, and the flag tells the caller that the list stops short of
  // it.
  EXPECT_EQ(shallow.depth_limited, true);
  auto deep = impact({a});
  EXPECT_EQ(affected(deep), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}, {"c", 2}}));
  EXPECT_EQ(deep.depth_limited, false);
  EXPECT_EQ(deep.total_affected, 2u);
  EXPECT_EQ(deep.affected.front().package, "pkg");
  // The deepest exported symbol's path back to the seed.
  ASSERT_EQ(deep.witness_paths.size(), 2u);
  std::vector<std::string> names;
  for (const auto& hop : deep.witness_paths.front()) names.push_back(hop.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // The depth is brought into the range 1 to 20, so 0 becomes 1 and 25 becomes 20; neither is an
  // error.
  EXPECT_EQ(impact({a}, 0).max_depth_applied, 1u);
  EXPECT_EQ(impact({a}, 25).max_depth_applied, 20u);
}

TEST_F(GraphTest, ImpactDiamondListsOnceAndPassesThroughSeeds) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c"), d = p_.fn(f, "d"), s1 = p_.fn(f, "s1"),
       x = p_.fn(f, "x");
  p_.edge(b, a);
  p_.edge(c, a);
  p_.edge(d, b);
  p_.edge(d, c);
  // d is reached through both b and c, but is listed once, at its shortest distance.
  auto diamond = impact({a});
  EXPECT_EQ(affected(diamond), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}, {"c", 1}, {"d", 2}}));

  // s1 uses the seed d, x uses s1: with seeds [d, s1] s1 is never affected,
  // but x is reached through it.
  p_.edge(s1, d);
  p_.edge(x, s1);
  p_.commit();  // the writer's commit: a new snapshot, so the cached graph is replaced
  // The seeds come back sorted and without repeats; d was created before s1, so it has the smaller
  // id. x stands at depth 1 because it is one step from the seed s1, not two from d.
  auto through = impact({s1, d, d});
  EXPECT_EQ(through.seeds, (std::vector<std::int64_t>{d, s1}));
  EXPECT_EQ(affected(through), (std::vector<std::pair<std::string, std::uint32_t>>{{"x", 1}}));
}

TEST_F(GraphTest, ImpactSeedsAreCappedAndMissingOnesListed) {
  auto f = p_.file("a.py");
  std::vector<std::int64_t> seeds;
  for (int k = 0; k < 70; ++k) seeds.push_back(p_.fn(f, "s" + std::to_string(k), k + 1));
  seeds.push_back(999999);
  // There are 71 ids, of which the 64 smallest are kept. The cut comes before the lookup, so the
  // unknown id 999999 falls away without being reported as missing.
  auto r = impact(seeds);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.seeds.size(), 64u);
  EXPECT_EQ(r.seeds.front(), seeds.front());
  EXPECT_TRUE(r.missing_seeds.empty());  // the 71st id is beyond the 64 smallest

  auto missing = impact({999999, seeds[0]});
  EXPECT_EQ(missing.missing_seeds, std::vector<std::int64_t>{999999});
  EXPECT_FALSE(missing.truncated);

  // No seeds is a valid question. Its answer has a population that is present but empty, and a
  // rate of 0.0 instead of no rate.
  auto none = impact({});
  EXPECT_TRUE(none.seeds.empty());
  ASSERT_TRUE(none.test_role_population.has_value());
  EXPECT_TRUE(none.test_role_population->packages.empty());
  EXPECT_EQ(none.consulted_files, 0u);
  EXPECT_EQ(none.resolution_rate_pct, 0.0);
}

TEST_F(GraphTest, ImpactStopsRecordingAtTwoThousandAffected) {
  auto f = p_.file("a.py");
  auto seed = p_.fn(f, "seed");
  // Makes 2001 users in one statement, one more than the walk records.
  p_.exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 2001) "
          "INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, end_col, visibility) "
          "SELECT " + std::to_string(f) + ", 'u' || k, 'function', 'python', k + 10, 0, k + 10, 0, 'exported' FROM n");
  p_.exec("INSERT INTO symbol_edges (from_id, to_id, weight) SELECT id, " + std::to_string(seed) +
          ", 1 FROM symbols WHERE name LIKE 'u%'");
  // The limit of 5000 lies above the 2000 recorded symbols, so the cut seen here comes from the
  // walk and not from the list limit.
  auto r = impact({seed}, 20, "all", 5000);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.affected.size(), 2000u);
  // The total stops at the cap too. With truncated set it is a lower bound, not the real number of
  // users.
  EXPECT_EQ(r.total_affected, 2000u);
  EXPECT_LE(r.witness_paths.size(), 5u);
}

TEST_F(GraphTest, ImpactRolesFilterTheListButNotTheCounts) {
  auto src = p_.file("pkg/src/a.py");
  auto tests = p_.file("pkg/tests/test_a.py");
  auto helper_file = p_.file("pkg/src/c.py");
  // A file in the same package without any test role, there to show that the population leaves it
  // out.
  p_.file("pkg/sub/d.py");
  auto seed = p_.fn(src, "seed");
  auto user = p_.fn(src, "user", 5);
  auto test_fn = p_.fn(tests, "test_seed");
  auto test_class = p_.symbol(tests, {.name = "TestSeed", .kind = "class", .line = 10, .end_line = 20});
  p_.edge(user, seed);
  p_.edge(test_fn, seed);
  p_.edge(test_class, seed);
  // A reference with the test role makes pkg/src/c.py a test-role file.
  p_.ref(helper_file, {.name = "seed", .target = seed, .roles = 32});

  auto all = impact({seed});
  EXPECT_EQ(all.production_count, 1u);
  EXPECT_EQ(all.test_count, 2u);
  ASSERT_EQ(all.test_role_dependents.size(), 1u);  // the class is counted, not listed
  EXPECT_EQ(all.test_role_dependents.front().name, "test_seed");
  EXPECT_EQ(all.test_role_files, std::vector<std::string>{"pkg/tests/test_a.py"});
  ASSERT_TRUE(all.test_role_population.has_value());
  ASSERT_EQ(all.test_role_population->packages.size(), 1u);
  EXPECT_EQ(all.test_role_population->packages.front().package, "pkg");
  EXPECT_EQ(all.test_role_population->packages.front().files, 2u);  // tests/test_a.py and src/c.py, not sub/d.py
  // Two files have the test role, but only pkg/tests/test_a.py holds an affected symbol;
  // pkg/src/c.py has a reference and no symbol.
  EXPECT_EQ(all.test_role_population->files_reached, 1u);
  EXPECT_TRUE(all.no_test_role_dependents.empty());

  auto only_tests = impact({seed}, 20, "tests");
  EXPECT_EQ(only_tests.affected.size(), 2u);
  EXPECT_EQ(only_tests.affected_matching_filter, 2u);
  // The filter narrows the list and its matching count to 2, while the total still counts the
  // production user.
  EXPECT_EQ(only_tests.total_affected, 3u);
  // An unknown filter lets everything through and is echoed as given, so a caller can notice a
  // misspelt one.
  auto other = impact({seed}, 20, "whatever");
  EXPECT_EQ(other.affected.size(), 3u);
  EXPECT_EQ(other.role_filter_applied, "whatever");

  // A limit of 0 asks for the counts alone, so the empty list is not flagged as cut. A limit of 1
  // with three matches is.
  auto cut = impact({seed}, 20, "all", 0);
  EXPECT_TRUE(cut.affected.empty());
  EXPECT_FALSE(cut.affected_truncated);
  EXPECT_EQ(cut.affected_matching_filter, 3u);
  auto one = impact({seed}, 20, "all", 1);
  EXPECT_TRUE(one.affected_truncated);
}

TEST_F(GraphTest, ExplainFindsTheShortestChainWithHopWeights) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c"), d = p_.fn(f, "d");
  p_.edge(a, b, 2);
  p_.edge(b, c, 5);
  p_.edge(a, d, 1);
  p_.edge(d, b, 1);
  // The chain a, b, c wins over a, d, b, c because it has fewer edges; weights play no part in the
  // choice.
  auto r = explain(a, c);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.direction, "forward");
  ASSERT_EQ(r.hops.size(), 3u);
  EXPECT_EQ(r.hops[0].name, "a");
  // A hop carries the weight of the edge that leads into it, so the start has none.
  EXPECT_FALSE(r.hops[0].weight.has_value());
  EXPECT_EQ(r.hops[1].weight, 2u);
  EXPECT_EQ(r.hops[2].weight, 5u);

  // In reverse the walk goes from a to its users, and nothing uses a yet.
  auto back = explain(a, c, true);
  EXPECT_FALSE(back.found);
  EXPECT_EQ(back.direction, "reverse");
  EXPECT_FALSE(explain(a, a).found);  // no cycle through a

  // A question from a symbol to itself is answered only by a real cycle. This edge closes one, and
  // the commit is needed because the earlier questions already loaded the graph.
  p_.edge(c, a, 1);
  p_.commit();
  auto cycle = explain(a, a);
  EXPECT_TRUE(cycle.found);
  EXPECT_EQ(cycle.hops.size(), 4u);  // a b c a
}

// Both walks take a symbol's neighbours in edge-row order (the table's key
// order), whether the symbol ids are close together or one lies far beyond
// the others: the first path found, and so the chain and the witness,
// follow the row that comes first.
TEST_F(GraphTest, WalksFollowEdgeRowOrderForCloseAndScatteredIds) {
  for (bool scattered : {false, true}) {
    SCOPED_TRACE(scattered ? "scattered" : "close");
    // A fresh project for each round, so that the ids and the kept graph of the first round do not
    // reach the second.
    AnalysisProject p;
    auto f = p.file("a.py");
    auto a = p.fn(f, "a", 1), b = p.fn(f, "b", 3), c = p.fn(f, "c", 5), d = p.fn(f, "d", 7);
    if (scattered) {
      // The id is moved before the edges are written, so they are stored under the new id and sort
      // by it.
      p.exec("UPDATE symbols SET id = 70000000 WHERE id = " + std::to_string(b));
      b = 70000000;
    }
    p.edge(a, b);
    p.edge(a, c);
    p.edge(b, d);
    p.edge(c, d);
    p.commit();
    // The middle symbol with the smaller id comes first.
    const std::string first = scattered ? "c" : "b";
    auto path = p.index().explain_dependency(a, d, false);
    ASSERT_TRUE(path.ok()) << path.error().one_line();
    std::vector<std::string> hops;
    for (const auto& h : path->hops) hops.push_back(h.name);
    EXPECT_EQ(hops, (std::vector<std::string>{"a", first, "d"}));
    auto users = p.index().change_impact({d}, 20, "all", 200);
    ASSERT_TRUE(users.ok()) << users.error().one_line();
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& x : users->affected) got.emplace_back(x.name, x.depth);
    // The list is the same in both rounds, although the scattered walk meets c before b. The order
    // of the walk shows only in the chain and the witness.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}, {"c", 1}, {"a", 2}}));
    ASSERT_EQ(users->witness_paths.size(), 3u);
    std::vector<std::string> witness;
    for (const auto& h : users->witness_paths[0]) witness.push_back(h.name);
    // The witness for a, the deepest user, runs from d through whichever middle symbol the walk
    // met first.
    EXPECT_EQ(witness, (std::vector<std::string>{"d", first, "a"}));
  }
}

TEST_F(GraphTest, ExplainNamesMissingEndpointsWithoutLoadingTheGraph) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a");
  auto r = explain(a, 4242);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.missing, std::vector<std::int64_t>{4242});
  EXPECT_EQ(r.from_file_resolution_pct, 0.0);
  // One unknown id given for both ends is listed once.
  auto both = explain(4242, 4242);
  EXPECT_EQ(both.missing, std::vector<std::int64_t>{4242});
  // The ends are checked first, so a question about an unknown symbol never pays for loading the
  // graph.
  EXPECT_EQ(p_.index().graph_cache().graph_loads(), 0u);
}

TEST_F(GraphTest, ExplainReportsFileResolution) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b");
  p_.edge(a, b);
  p_.ref(f, {.name = "b", .target = b});
  p_.ref(f, {.name = "x"});
  p_.ref(f, {.name = "os", .kind = "import"});
  // Of the two references that count, one has a target: 1/2 = 50%. The import is left out; with it
  // the rate would be a third. Both symbols are in the same file, so both rates agree.
  auto r = explain(a, b);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.from_file_resolution_pct, 50.0);
  EXPECT_EQ(r.to_file_resolution_pct, 50.0);
}

// An edge whose either end is no symbol any more is not part of the graph.
TEST_F(GraphTest, EdgesToGoneSymbolsAreLeftOut) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c");
  p_.edge(b, a);
  p_.edge(c, b);
  p_.edge(4242, a);
  p_.edge(a, 4343);
  // Deleting only the symbol leaves its edge c to b behind. With the two edges to ids that never
  // existed, that makes three stale edges, and b to a is the one live edge.
  p_.exec("DELETE FROM symbols WHERE id = " + std::to_string(c));
  p_.commit();
  auto r = impact({a});
  EXPECT_EQ(affected(r), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}}));
  EXPECT_EQ(r.stale_edges, 3u);
  auto path = explain(b, a);
  EXPECT_TRUE(path.found);
  EXPECT_EQ(path.stale_edges, 3u);
}

TEST_F(GraphTest, ACachedGraphServesTheSameSnapshotAndACommitReplacesIt) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c");
  p_.edge(b, a);
  // Commits before the first question, so that both questions below see one snapshot.
  p_.commit();
  auto first = impact({a});
  auto second = impact({a});
  EXPECT_EQ(affected(first), affected(second));
  EXPECT_EQ(p_.index().graph_cache().graph_loads(), 1u);
  // The dependency path walks the same loaded graph the other way.
  EXPECT_TRUE(explain(b, a).found);
  EXPECT_FALSE(explain(a, b).found);
  // Both directions are kept in one loaded graph, so asking for a dependency after an impact costs
  // no second load.
  EXPECT_EQ(p_.index().graph_cache().graph_loads(), 1u);

  p_.edge(c, a);
  p_.commit();
  auto after = impact({a});
  EXPECT_EQ(affected(after), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}, {"c", 1}}));
  EXPECT_EQ(p_.index().graph_cache().graph_loads(), 2u);
}

TEST_F(GraphTest, ImpactFactsAreKeptPerSnapshotAndACommitRefreshesThem) {
  auto src = p_.file("pkg/src/a.py");
  auto seed = p_.fn(src, "seed");
  auto user = p_.fn(src, "user", 5);
  p_.edge(user, seed);
  p_.ref(src, {.name = "seed", .target = seed, .line = 5});
  p_.ref(src, {.name = "gone", .line = 6});
  p_.commit();
  // The reference is held across the commit below, where the counters go on from their earlier
  // values; hence the comparison with files + 1 at the end.
  const ImpactMemo& memo = p_.index().graph_cache().impact_memo();
  auto first = impact({seed});
  EXPECT_EQ(first.production_count, 1u);
  EXPECT_EQ(first.test_count, 0u);
  EXPECT_EQ(first.unresolved_refs_in_scope, 1u);
  // One of the file's two references has a target, which gives 50%. The fallback of -1 makes an
  // absent rate fail the check.
  EXPECT_DOUBLE_EQ(first.resolution_rate_pct.value_or(-1), 50.0);
  EXPECT_EQ(first.no_test_role_dependents, std::vector<std::int64_t>{seed});
  ASSERT_TRUE(first.test_role_population && first.test_role_population->packages.size() == 1u);
  EXPECT_EQ(first.test_role_population->packages.front().files, 0u);
  const auto symbols = memo.symbols_asked(), files = memo.files_asked();
  EXPECT_GT(symbols, 0u);
  EXPECT_EQ(files, 1u);

  // The same snapshot: the same answer, nothing asked again.
  auto again = impact({seed});
  EXPECT_EQ(affected(again), affected(first));
  EXPECT_EQ(again.unresolved_refs_in_scope, 1u);
  EXPECT_DOUBLE_EQ(again.resolution_rate_pct.value_or(-1), 50.0);
  EXPECT_EQ(memo.symbols_asked(), symbols);
  EXPECT_EQ(memo.files_asked(), files);

  // A test-role reference inside `user`: the next snapshot is read afresh.
  p_.ref(src, {.name = "seed", .target = seed, .line = 6, .roles = 32});
  p_.commit();
  auto after = impact({seed});
  // The reference lies within `user`, so that symbol moves from production to test although its
  // file path did not change.
  EXPECT_EQ(after.production_count, 0u);
  EXPECT_EQ(after.test_count, 1u);
  EXPECT_TRUE(after.no_test_role_dependents.empty());
  ASSERT_TRUE(after.test_role_population && after.test_role_population->packages.size() == 1u);
  EXPECT_EQ(after.test_role_population->packages.front().files, 1u);  // src/a.py holds a test-role reference
  EXPECT_EQ(after.unresolved_refs_in_scope, 1u);
  // The new reference has a target, so two of three are now resolved.
  EXPECT_DOUBLE_EQ(after.resolution_rate_pct.value_or(-1), 200.0 / 3.0);
  EXPECT_EQ(memo.files_asked(), files + 1);
}

TEST_F(GraphTest, AnImpactQuestionAskedAgainOnTheSameSnapshotIsAnsweredFromWhatIsKept) {
  auto f = p_.file("pkg/a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c");
  p_.edge(b, a);
  p_.commit();
  const ImpactAnswers& kept = p_.index().graph_cache().impact_answers();
  // Comparing the whole wire text covers every field that is sent, not just the affected list.
  const std::string first = wire::to_wire(impact({a})).dump();
  // The same question once the seeds are read (sorted, without repeats).
  EXPECT_EQ(wire::to_wire(impact({a, a})).dump(), first);
  EXPECT_EQ(kept.computations(), 1u);
  // Any other argument is another question.
  impact({a}, 1);
  impact({a}, 20, "tests");
  impact({a}, 20, "all", 1);
  impact({a, b});
  // One computation for the first question and four for the new ones: another depth, filter, limit
  // and seed set.
  EXPECT_EQ(kept.computations(), 5u);
  EXPECT_EQ(wire::to_wire(impact({a})).dump(), first);
  // The four later questions did not push out the first answer; it is still served without a
  // computation.
  EXPECT_EQ(kept.computations(), 5u);

  // A commit: nothing kept answers the new snapshot.
  p_.edge(c, a);
  p_.commit();
  EXPECT_EQ(affected(impact({a})), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 1}, {"c", 1}}));
  EXPECT_EQ(kept.computations(), 6u);
}

TEST_F(GraphTest, ARankingIsKeptPerSnapshotAndFocus) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c");
  p_.edge(a, b, 3);
  p_.commit();
  // Puts names and scores into one list, so that a changed score shows even when the order stays
  // the same.
  auto names = [&](std::vector<std::int64_t> focus) {
    auto r = p_.index().repo_map(std::move(focus), 200);
    std::vector<std::string> out;
    if (!r.ok()) return std::vector<std::string>{"error: " + r.error().one_line()};
    for (const auto& s : *r) out.push_back(s.name + " " + std::to_string(s.score));
    return out;
  };
  const auto whole = names({});
  EXPECT_EQ(whole, names({}));
  EXPECT_EQ(p_.index().graph_cache().rankings(), 1u);
  const auto focused = names({a});
  EXPECT_NE(focused, whole);
  EXPECT_EQ(p_.index().graph_cache().rankings(), 2u);
  // The focused ranking replaced the whole one, so this is computed again and must give the same
  // result.
  EXPECT_EQ(names({}), whole);  // only the last ranking is kept
  EXPECT_EQ(p_.index().graph_cache().rankings(), 3u);

  p_.edge(c, a, 1);
  p_.commit();
  const auto after = names({});
  // The new edge brings c into the graph; before it only a and b had edges and could be ranked.
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(p_.index().graph_cache().rankings(), 4u);
  // Four rankings needed just two reads of the edges, one for each snapshot.
  EXPECT_EQ(p_.index().graph_cache().edge_loads(), 2u);
}

// The graphs read in shares on several connections (the live graph's ids
// read alongside) are the graphs of one read: same slots, lists in the same
// order, same stale count, same PageRank numbering; a later commit is read
// by no share of the older snapshot.
TEST_F(GraphTest, GraphsReadInSharesAreTheGraphsOfOneRead) {
  auto f = p_.file("a.py");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(p_.fn(f, "s" + std::to_string(i), i + 1));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each symbol gets three different users spread over the id range, which makes 180 edges, with
    // weights from 1 to 5. Neighbours so far apart would show a share put together in the wrong
    // order.
    for (std::size_t step : {1u, 7u, 29u}) p_.edge(ids[(i * 13 + step) % ids.size()], ids[i], static_cast<int>(i % 5) + 1);
  }
  // One edge with a missing target and one with a missing source, so both kinds of stale edge are
  // counted.
  p_.edge(ids[3], 987654);
  p_.edge(987655, ids[4]);
  p_.commit();

  auto pool = ReadPool::open(p_.db_path(), 4);
  ASSERT_TRUE(pool.ok());
  CallContext call;
  // The scope refers to the call context, which is declared before it and so outlives it.
  CallScope in_call(call);
  const ScanShares shared{pool->get(), 4, 1};
  auto links = [](const std::vector<EdgeGraph::Link>& l) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& x : l) out.emplace_back(x.slot, x.weight);
    return out;
  };
  // Offsets and links are compared in order, not as sets, because the walks depend on the order of
  // the neighbours.
  auto expect_same = [&](const EdgeGraph& g, const EdgeGraph& one) {
    EXPECT_EQ(g.ids, one.ids);
    EXPECT_EQ(g.forward_offsets, one.forward_offsets);
    EXPECT_EQ(g.reverse_offsets, one.reverse_offsets);
    EXPECT_EQ(links(g.forward_links), links(one.forward_links));
    EXPECT_EQ(links(g.reverse_links), links(one.reverse_links));
    EXPECT_EQ(g.stale_edges, one.stale_edges);
  };

  // The lease has begun its read, so its connection goes on seeing this snapshot after the commit
  // further down. The last part of the test relies on that.
  auto lease = (*pool)->checkout();
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->began());
  Connection& conn = lease->connection();
  const GenerationScope scope = read_generation_scope(conn);
  const auto snapshot = snapshot_key(conn, scope, 0);
  ASSERT_TRUE(snapshot.has_value());
  auto one = load_live_edge_graph(conn, scope);
  ASSERT_TRUE(one.ok());
  // Three edges for each symbol; the two stale ones are counted but not linked.
  EXPECT_EQ(one->forward_links.size(), 3 * ids.size());
  EXPECT_EQ(one->stale_edges, 2u);
  auto sharing = load_live_edge_graph(conn, scope, nullptr, shared, snapshot);
  ASSERT_TRUE(sharing.ok());
  expect_same(*sharing, *one);

  auto rows = load_symbol_edges(conn);
  ASSERT_TRUE(rows.ok());
  const PagerankGraph whole = prepare_pagerank_graph(*rows);
  auto shared_rows = load_symbol_edges(conn, shared, snapshot);
  ASSERT_TRUE(shared_rows.ok());
  const PagerankGraph parts = prepare_pagerank_graph(*shared_rows);
  EXPECT_EQ(parts.nodes, whole.nodes);
  EXPECT_EQ(parts.row_start, whole.row_start);
  EXPECT_EQ(parts.target, whole.target);
  EXPECT_EQ(parts.share, whole.share);
  // Compared exactly, not within a tolerance. Sums of doubles depend on the order of their terms,
  // so this holds only if the shares are joined in the order of the single read.
  EXPECT_EQ(rank_pagerank_graph(parts, {}).rank, rank_pagerank_graph(whole, {}).rank);

  // A weight that is no integer fails a load only on a live edge.
  p_.edge(ids[0], ids[1]);
  // The target 987656 is no symbol, so this edge is stale and its text weight must not fail the
  // load.
  p_.exec("INSERT INTO symbol_edges (from_id, to_id, weight) VALUES (" + std::to_string(ids[5]) + ", 987656, 'heavy')");
  p_.commit();
  // The other connections could now see the newer commit. The snapshot passed along must keep
  // those rows out, so the result still equals the first load.
  auto after = load_live_edge_graph(conn, scope, nullptr, shared, snapshot);
  ASSERT_TRUE(after.ok());
  expect_same(*after, *one);
  auto later = (*pool)->checkout();
  ASSERT_TRUE(later.ok());
  Connection& now = later->connection();
  auto plain = load_live_edge_graph(now, scope);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->stale_edges, 3u);
  // Takes the key anew from the later connection; the old key names the snapshot before the
  // commit.
  auto split = load_live_edge_graph(now, scope, nullptr, shared, snapshot_key(now, scope, 0));
  ASSERT_TRUE(split.ok());
  expect_same(*split, *plain);
}

TEST_F(GraphTest, RepoMapRanksByPagerankAndFallsBackToReferenceCounts) {
  auto f = p_.file("a.py");
  auto a = p_.fn(f, "a"), b = p_.fn(f, "b"), c = p_.fn(f, "c"), d = p_.fn(f, "d");
  p_.exec("UPDATE symbols SET ref_count = 7 WHERE id = " + std::to_string(c));
  // Without edges there is nothing to rank, so the reference counts decide: c leads with 7. The
  // focus has no effect, and the scores stay 0.
  auto fallback = p_.index().repo_map({a}, 200);
  ASSERT_TRUE(fallback.ok());
  ASSERT_EQ(fallback->size(), 4u);
  EXPECT_EQ(fallback->front().name, "c");
  EXPECT_EQ(fallback->front().score, 0.0);
  // A limit of 0 gives an empty map, not an unlimited one.
  EXPECT_TRUE(p_.index().repo_map({}, 0)->empty());

  p_.edge(a, b, 3);
  p_.edge(c, d, 1);
  // The fallback above was answered for the old snapshot; the new edges are seen from this commit
  // on.
  p_.commit();
  auto focused = p_.index().repo_map({a}, 200);
  ASSERT_TRUE(focused.ok());
  // c and d cannot be reached from a, so they score exactly 0 and are left out. a keeps the score
  // of the worked example with one edge and a focus on its source.
  ASSERT_EQ(focused->size(), 2u);
  EXPECT_EQ((*focused)[0].name, "a");
  EXPECT_NEAR((*focused)[0].score, 0.544047, 5e-7);
  EXPECT_EQ((*focused)[1].name, "b");
  auto unfocused = p_.index().repo_map({}, 3);
  ASSERT_TRUE(unfocused.ok());
  // All four symbols have edges here, so it is the limit that cuts the map to three.
  EXPECT_EQ(unfocused->size(), 3u);
}

}  // namespace
}  // namespace vossik::daemon::testing
