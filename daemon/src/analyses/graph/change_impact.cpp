/*
 * Finds the symbols that depend, directly or through others, on a set of seed symbols, by walking
 * resolved edges backwards from each seed to a bounded depth. The seeds share one map of depths
 * and one of predecessors, which feed the affected list, the test and production counts and the
 * witness paths. A visited set of its own tells for each seed whether a test-role symbol was
 * reached. The test-role files of the seeds' packages are counted separately from the index, then
 * compared with the test files the walk named. Cuts made by the seed, symbol and depth bounds are
 * flagged in the response.
 */
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "analyses/graph/graph_engines_internal.hpp"
#include "queries/references/imports_internal.hpp"
#include "vossik/indexer/db/test_path.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kImpactSemantics =
    "resolved_dependencies; test-role results are static proxies, not runtime coverage";

constexpr std::string_view kPopulationSemantics =
    "Indexed test-role files in the seeds' lexical packages (`packages`): test-path code files or files with an "
    "active test-role reference. `files_reached` counts the subset named by `test_role_files`; that list can ALSO "
    "name files outside these packages. Reachability is bounded by the traversal. `files_reached: 0` beside a "
    "NON-ZERO `files` does NOT mean the seeds are untested: no in-package file was named by this traversal, which "
    "is also what a test that drives the code across a process boundary (a spawned binary, a socket, stdio) "
    "produces, and what a build unit a test cannot link produces for every symbol it holds. `files: 0` means no "
    "indexed test-role code file in these packages. Both counts are static evidence; neither is a runnable-test or "
    "coverage claim.";

// The test-role code files of one lexical package: test paths, and files
// with a reference that carries the test role in the active generation.
// The package's files are read by path (with the kind open to the planner
// it read every code file's row for any package: 9 ms for Django's against
// 1 ms).
Result<std::uint64_t> package_test_role_files(Connection& conn, const GenerationScope& scope,
                                              const std::string& package) {
  // The bounds rely on byte order: '0' directly follows '/', so package "a/b" reads from "a/b/" up
  // to, but not including, "a/b0". That takes in "a/b/x.cc" and leaves out "a/bc/x.cc". With no
  // package the upper bound is the UTF-8 form of the highest code point, so the range spans the
  // ordinary paths.
  std::string low = package.empty() ? "" : package + "/";
  std::string high = package.empty() ? "\xF4\x8F\xBF\xBF" : package + "0";
  // The unary plus keeps SQLite from using an index on `kind`, which leaves the path range to
  // drive the read.
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT id, path FROM files WHERE +kind = 'code' AND path >= ?1 AND path < ?2"));
  VOSSIK_TRY(st.bind_values(low, high));
  std::uint64_t count = 0;
  std::vector<std::int64_t> others;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
    VOSSIK_TRY_ASSIGN(std::string path, st.text(1));
    // The range also returns files in nested directories, such as "a/b/c/x.cc" for "a/b", so the
    // package of each path is compared exactly.
    if (lexical_package_of(path) != package) continue;
    if (indexer::db::is_test_path(path)) {
      ++count;
    } else {
      // A test path needs no look at its references; only the other files are asked about below.
      others.push_back(id);
    }
  }
  // Chunks bound the number of parameters in one statement. DISTINCT counts a file once however
  // many test references it has, and since each row's id lands in one chunk, the chunk counts can
  // be added up.
  for (std::size_t at = 0; at < others.size(); at += kTestRoleIdChunk) {
    std::vector<std::int64_t> chunk(others.begin() + static_cast<std::ptrdiff_t>(at),
                                    others.begin() + static_cast<std::ptrdiff_t>(std::min(others.size(), at + kTestRoleIdChunk)));
    VOSSIK_TRY_ASSIGN(std::uint64_t n,
                      sql::query_row(conn,
                                     "SELECT COUNT(DISTINCT r.file_id) FROM refs r WHERE r.file_id IN (" +
                                         id_marks(chunk.size()) + ") AND (r.roles & 32) != 0 " +
                                         active_generation_clause(scope, "r.generation_id"),
                                     bound_ids(chunk), [](const sql::Stmt& s) { return s.u64(0); }));
    count += n;
  }
  return count;
}

}  // namespace

// `role_filter` and `limit` shape only the `affected` list. The counts, the test-role lists, the
// witness paths and the resolution rate come from the whole walk, so they stay the same when a
// caller narrows the list.
Result<ChangeImpactResp> compute_change_impact(Connection& conn, GraphCache& cache, std::vector<std::int64_t> seeds,
                                               const std::string& role_filter, std::uint64_t limit,
                                               std::uint32_t max_depth, const ScanShares& shares) {
  GenerationScope scope = read_generation_scope(conn);
  ChangeImpactResp resp;
  // A depth of 0 is raised to 1 and a depth above kMaxImpactDepth is cut to it; the response
  // reports the value used.
  const std::uint32_t horizon = max_depth == 0 ? 1 : std::min(max_depth, kMaxImpactDepth);
  resp.max_depth_applied = horizon;
  resp.depth_limited = false;
  resp.role_filter_applied = role_filter;
  resp.graph_semantics = std::string(kImpactSemantics);

  // Sorting first lets duplicates be removed, so no seed is walked twice, and makes the cut keep
  // the lowest ids whatever order the caller gave.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  if (seeds.size() > kMaxImpactSeeds) {
    seeds.resize(kMaxImpactSeeds);
    resp.truncated = true;
  }
  VOSSIK_TRY_ASSIGN(FactsMap seed_facts, load_symbol_facts(conn, scope, seeds));
  // Seeds without facts go to `missing_seeds` and take no further part. Both lists stay in
  // ascending order because `seeds` is sorted.
  for (std::int64_t s : seeds) (seed_facts.contains(s) ? resp.seeds : resp.missing_seeds).push_back(s);
  const std::unordered_set<std::int64_t> seed_set(resp.seeds.begin(), resp.seeds.end());

  // The test-role population of the seeds' lexical packages, counted on
  // this connection while further ones read a graph not yet kept.
  ImpactMemo& memo = cache.impact_memo();
  // A set, so seeds in the same package have its files counted once.
  std::set<std::string> packages;
  for (std::int64_t s : resp.seeds) packages.insert(lexical_package_of(seed_facts[s].path));
  TestRolePopulation population;
  // Handed to `live_graph`, which runs it during a load or before answering from a kept graph. It
  // appends to `population`, so it may run only once per request, and `population` is not complete
  // until `live_graph` has succeeded.
  auto count_packages = [&]() -> Status {
    for (const auto& package : packages) {
      VOSSIK_TRY_ASSIGN(std::uint64_t files, memo.package_test_role_files(conn, scope, package, [&] {
        return package_test_role_files(conn, scope, package);
      }));
      population.packages.push_back(PackageTestRoleFiles{package, files});
      population.files += files;
    }
    return {};
  };

  // Refused before any walk, also when no seed was given.
  VOSSIK_TRY_ASSIGN(auto graph, cache.live_graph(conn, scope, shares, count_packages));
  resp.stale_edges = graph->stale_edges;

  VOSSIK_TRY_ASSIGN(auto test_role, memo.test_roles(conn, scope, resp.seeds));
  // Smallest depth found from any seed so far; `predecessor` holds the next symbol towards the
  // seed on that route. The two must change together, or a witness path would not match its depth.
  std::unordered_map<std::int64_t, std::uint32_t> affected_depth;
  std::unordered_map<std::int64_t, std::int64_t> predecessor;
  std::unordered_map<std::int64_t, bool> seed_has_test_dependent;

  // Each seed gets a full walk with a fresh visited set. One walk from all seeds at once would
  // give the depths, but could not tell which seeds a test depends on.
  for (std::int64_t seed : resp.seeds) {
    std::unordered_set<std::int64_t> visited{seed};
    std::deque<std::pair<std::int64_t, std::uint32_t>> queue{{seed, 0}};
    while (!queue.empty()) {
      auto [s, d] = queue.front();
      queue.pop_front();
      // A symbol at the horizon is recorded but not expanded. With a horizon of 2, symbols at
      // depths 1 and 2 are recorded and those at depth 2 set the flag, whether or not anything
      // depends on them.
      if (d >= horizon) {
        resp.depth_limited = true;
        continue;
      }
      for (auto [x, w] : graph->neighbours(s, EdgeDirection::Reverse)) {
        if (!visited.insert(x).second) continue;
        // Another seed is walked through but never listed as affected; what lies behind it still
        // counts towards this seed's test dependents.
        if (seed_set.contains(x)) {
          queue.emplace_back(x, d + 1);
          continue;
        }
        auto it = affected_depth.find(x);
        // An earlier seed already recorded this symbol. If it stood at depth 3 and is reached here
        // at depth 2, both depth and predecessor move to the shorter route. It is queued either
        // way, since this seed's walk still has to pass through it.
        if (it != affected_depth.end()) {
          if (d + 1 < it->second) {
            it->second = d + 1;
            predecessor[x] = s;
          }
          queue.emplace_back(x, d + 1);
          continue;
        }
        // At the cap a new symbol is neither recorded nor expanded, yet it is already in
        // `visited`, so its test role still counts for this seed. Symbols recorded before keep
        // being walked.
        if (affected_depth.size() >= kMaxAffected) {
          resp.truncated = true;
          continue;
        }
        affected_depth.emplace(x, d + 1);
        predecessor[x] = s;
        queue.emplace_back(x, d + 1);
      }
    }
    // Roles learned for earlier seeds stay in `test_role`, so only the remaining symbols are asked
    // for. They are sorted because a hash set has no dependable order.
    std::vector<std::int64_t> unclassified;
    for (std::int64_t x : visited) {
      if (x != seed && !test_role.contains(x)) unclassified.push_back(x);
    }
    std::sort(unclassified.begin(), unclassified.end());
    VOSSIK_TRY_ASSIGN(auto more, memo.test_roles(conn, scope, unclassified));
    test_role.merge(more);
    bool reached_test = false;
    // Another seed with the test role counts as a dependent here; the seed's own role is left out
    // and is considered when `no_test_role_dependents` is filled.
    for (std::int64_t x : visited) {
      if (x == seed) continue;
      auto it = test_role.find(x);
      if (it != test_role.end() && it->second) reached_test = true;
    }
    seed_has_test_dependent[seed] = reached_test;
  }

  std::vector<std::int64_t> affected_ids;
  affected_ids.reserve(affected_depth.size());
  for (const auto& [id, depth] : affected_depth) affected_ids.push_back(id);
  std::sort(affected_ids.begin(), affected_ids.end());
  VOSSIK_TRY_ASSIGN(FactsMap facts, load_symbol_facts(conn, scope, affected_ids));

  std::set<std::string> consulted;
  for (std::int64_t id : affected_ids) {
    auto f = facts.find(id);
    // A symbol whose facts were not loaded enters neither count, so `total_affected` can be
    // smaller than the number of symbols walked.
    if (f == facts.end()) continue;
    const SymbolFacts& sym = f->second;
    consulted.insert(sym.path);
    auto role = test_role.find(id);
    const bool is_test = role != test_role.end() && role->second;
    if (is_test) {
      ++resp.test_count;
      // Test symbols of other kinds are counted in `test_count` but not named as dependents.
      if (sym.kind == "function" || sym.kind == "method") {
        resp.test_role_dependents.push_back(ImpactTest{id, sym.name, sym.path, sym.start_line, sym.lang});
      }
    } else {
      ++resp.production_count;
    }
    // Filtering comes after the counting, so the totals cover both roles. A filter value other
    // than "tests" or "production" lets everything pass.
    if ((role_filter == "tests" && !is_test) || (role_filter == "production" && is_test)) continue;
    resp.affected.push_back(ImpactSymbol{id, sym.name, sym.kind, sym.path, sym.start_line,
                                         lexical_package_of(sym.path), affected_depth[id],
                                         is_test ? "test" : "production", sym.exported});
  }
  resp.total_affected = resp.production_count + resp.test_count;

  // Nearest symbols first. The id settles the last ties, so the cut by `limit` always keeps the
  // same entries.
  std::sort(resp.affected.begin(), resp.affected.end(), [](const ImpactSymbol& a, const ImpactSymbol& b) {
    return std::tie(a.depth, a.path, a.name, a.id) < std::tie(b.depth, b.path, b.name, b.id);
  });
  // Taken before the cut: with 10 matches and a limit of 3, this says 10, three entries remain and
  // the flag is set. A limit of 0 empties the list without setting the flag.
  resp.affected_matching_filter = resp.affected.size();
  if (limit < resp.affected.size()) {
    resp.affected.resize(static_cast<std::size_t>(limit));
    resp.affected_truncated = limit != 0;
  }
  std::sort(resp.test_role_dependents.begin(), resp.test_role_dependents.end(),
            [](const ImpactTest& a, const ImpactTest& b) {
              return std::tie(a.path, a.start_line) < std::tie(b.path, b.start_line);
            });
  // The dependents are sorted by path, so equal paths are neighbours, as std::unique needs.
  for (const auto& t : resp.test_role_dependents) resp.test_role_files.push_back(t.path);
  resp.test_role_files.erase(std::unique(resp.test_role_files.begin(), resp.test_role_files.end()),
                             resp.test_role_files.end());

  for (const auto& path : resp.test_role_files) {
    if (packages.contains(lexical_package_of(path))) ++population.files_reached;
  }
  population.semantics = std::string(kPopulationSemantics);
  resp.test_role_population = std::move(population);

  // A seed that is itself a test is not listed, even when no other test reaches it.
  for (std::int64_t s : resp.seeds) {
    if (!test_role[s] && !seed_has_test_dependent[s]) resp.no_test_role_dependents.push_back(s);
  }

  // Witness paths: from the deepest exported affected symbols back to a seed.
  std::vector<std::pair<std::uint32_t, std::int64_t>> candidates;
  // Candidates come from the whole walk, not from the filtered and cut `affected` list. The
  // deepest come first, and equal depths are ordered by lower id.
  for (const auto& [id, depth] : affected_depth) {
    auto f = facts.find(id);
    if (f != facts.end() && f->second.exported) candidates.emplace_back(depth, id);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (candidates.size() > kMaxWitnessPaths) candidates.resize(kMaxWitnessPaths);
  // Follows predecessors until a seed is met. If 3 depends on 2 and 2 on seed 1, the chain grows
  // as 3, 2, 1 and is reversed to 1, 2, 3. The size bound ends the loop even if no seed is met.
  for (const auto& [depth, candidate] : candidates) {
    std::vector<std::int64_t> chain{candidate};
    for (;;) {
      auto p = predecessor.find(chain.back());
      if (p == predecessor.end() || chain.size() >= horizon + 2u) break;
      chain.push_back(p->second);
      if (seed_set.contains(p->second)) break;
    }
    std::reverse(chain.begin(), chain.end());
    VOSSIK_TRY_ASSIGN(FactsMap chain_facts, load_symbol_facts(conn, scope, chain));
    std::vector<PathHop> hops;
    for (std::int64_t id : chain) {
      auto f = chain_facts.find(id);
      if (f != chain_facts.end()) hops.push_back(path_hop(f->second));
    }
    // Hops without facts are dropped, and what remains is shown only if it still links two
    // symbols.
    if (hops.size() >= 2) resp.witness_paths.push_back(std::move(hops));
  }

  for (std::int64_t s : resp.seeds) consulted.insert(seed_facts[s].path);
  resp.consulted_files = consulted.size();
  resp.resolution_rate_pct = 0.0;
  if (!consulted.empty()) {
    // The files are those of all affected symbols with facts, plus the seeds' own. With 200
    // references of which 50 are unresolved the rate is 75.0; with no references it stays 0.0.
    VOSSIK_TRY_ASSIGN(RefTotals totals, memo.ref_totals(conn, scope, consulted));
    resp.unresolved_refs_in_scope = totals.unresolved;
    if (totals.total > 0) {
      resp.resolution_rate_pct =
          static_cast<double>(totals.total - totals.unresolved) * 100.0 / static_cast<double>(totals.total);
    }
  }
  return resp;
}

}  // namespace vossik::daemon
