// Resolution gaps with their reason codes, the index health engine that
// shares them, and symbol identity resolution.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "analyses/resolution/gap_reasons_internal.hpp"
#include "analyses/resolution/index_health_internal.hpp"
#include "analyses/resolution/resolution_gaps_internal.hpp"
#include "analysis_test_support.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "queries/text/text_rules_internal.hpp"
#include "query_test_support.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

// Each file's index health as "path refs/resolved/no_candidate/qualified/bare".
std::vector<std::string> health_rows(const std::vector<FileResolution>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r.path + " " + std::to_string(r.refs) + "/" + std::to_string(r.resolved) + "/" +
                  std::to_string(r.no_candidate) + "/" + std::to_string(r.unresolved_qualified) + "/" +
                  std::to_string(r.unresolved_bare));
  }
  return out;
}

class GapsTest : public ::testing::Test {
 protected:
  // Runs before each test body. The influence test below takes a component id from
  // file_contributions, so a component has to exist by then.
  void SetUp() override { p_.seed_builtin_component(); }
  // Calls admit() ahead of the report, so a test can add rows and ask straight away. An error is
  // recorded as a failure and an empty report returned, which makes the later checks fail on
  // values instead of crashing.
  ResolutionGapsResp gaps(std::optional<std::string> lang = std::nullopt,
                          std::optional<std::string> glob = std::nullopt, bool exclude_tests = false,
                          std::uint64_t limit = 25) {
    p_.admit();
    auto r = p_.index().resolution_gaps(lang, glob, exclude_tests, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::move(r).value() : ResolutionGapsResp{};
  }
  // Returns the first entry with that name. The report groups by name, language, reference kind
  // and reason, so one name can have several entries; a test with such a name has to walk the list
  // itself. The fallback text equals no reason code.
  std::string reason_of(const ResolutionGapsResp& r, const std::string& name) {
    for (const auto& g : r.top_unresolved) {
      if (g.name == name) return g.reason;
    }
    return "<none>";
  }
  // Each test gets its own project, which is why the cache tests can expect exact computation
  // counts starting from zero.
  AnalysisProject p_;
};

TEST_F(GapsTest, EachUnresolvedReferenceGetsItsReason) {
  auto f = p_.file("src/a.py");
  auto cls = p_.symbol(f, {.name = "Box", .kind = "class", .line = 1, .end_line = 30});
  p_.symbol(f, {.name = "only_method", .kind = "method", .line = 2, .parent = cls});
  p_.symbol(f, {.name = "twice", .kind = "method", .line = 4, .parent = cls});
  auto cls2 = p_.symbol(f, {.name = "Crate", .kind = "class", .line = 40, .end_line = 60});
  // The second method of this name, in another class, is what turns a call without a receiver from
  // a single candidate into an ambiguous one.
  p_.symbol(f, {.name = "twice", .kind = "method", .line = 41, .parent = cls2});
  p_.symbol(f, {.name = "unique_fn", .line = 70});
  p_.fn(f, "dup_fn", 72);
  p_.fn(f, "dup_fn", 74);
  auto impl = p_.symbol(f, {.name = "Impl", .kind = "impl", .line = 80, .end_line = 90});
  p_.symbol(f, {.name = "LIMIT", .kind = "const", .line = 81, .parent = impl});
  p_.ref(f, {.name = "os", .kind = "import", .line = 1});
  // Being unresolved_qualified takes both parts, a captured qualifier and the flag set to 1. The
  // next reference has a qualifier without the flag and, being a method call, is reported as an
  // unbound receiver whatever candidates exist.
  p_.ref(f, {.name = "qualified_thing", .line = 2, .qualifier = "pkg", .qualified = 1});
  p_.ref(f, {.name = "recv_call", .kind = "method_call", .line = 3, .qualifier = "obj"});
  // These three method calls have no qualifier, so the number of methods with that name decides:
  // one for only_method, none for nowhere, two for twice.
  p_.ref(f, {.name = "only_method", .kind = "method_call", .line = 4});
  p_.ref(f, {.name = "nowhere", .kind = "method_call", .line = 5});
  p_.ref(f, {.name = "twice", .kind = "method_call", .line = 6});
  p_.ref(f, {.name = "unknown_fn", .line = 7});
  p_.ref(f, {.name = "unique_fn", .line = 8});
  p_.ref(f, {.name = "dup_fn", .line = 9});
  p_.ref(f, {.name = "only_method", .line = 10});  // a call to a name that exists only as a method
  p_.ref(f, {.name = "LIMIT", .line = 11});        // a constant inside an impl is no candidate

  auto r = gaps();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"os", "unresolved_import"},
      {"qualified_thing", "unresolved_qualified"},
      {"recv_call", "receiver_unbound"},
      {"nowhere", "no_candidate"},
      {"twice", "missing_receiver_ambiguous"},
      {"unknown_fn", "no_candidate"},
      {"unique_fn", "unreachable_unique"},
      {"dup_fn", "ambiguous"},
      {"LIMIT", "no_candidate"},
  };
  for (const auto& [name, reason] : expected) EXPECT_EQ(reason_of(r, name), reason) << name;
  std::vector<std::string> only_method;
  for (const auto& g : r.top_unresolved) {
    if (g.name == "only_method") only_method.push_back(g.ref_kind + ":" + g.reason);
  }
  // The two entries have equal counts and their order in the report is not the point here, so they
  // are sorted before the comparison.
  std::sort(only_method.begin(), only_method.end());
  EXPECT_EQ(only_method,
            (std::vector<std::string>{"call:unreachable_unique", "method_call:missing_receiver_single_candidate"}));
  EXPECT_EQ(r.unresolved_import_refs, 1u);
  EXPECT_EQ(r.qualified_unresolved_refs, 1u);
  EXPECT_EQ(r.receiver_unbound_refs, 1u);
  // Missing-receiver references include both the single-candidate and the ambiguous case, here
  // only_method and twice. The single-candidate count on the next line is a part of this one and
  // must not be added to it.
  EXPECT_EQ(r.missing_receiver_refs, 2u);
  EXPECT_EQ(r.single_candidate_method_calls, 1u);
  EXPECT_EQ(r.no_candidate_refs, 3u);
  EXPECT_EQ(r.unreachable_unique_refs, 2u);
  EXPECT_EQ(r.ambiguous_refs, 1u);
  ASSERT_TRUE(r.dynamic_influence.has_value());
  // No reference here has an influence value, so all eleven unresolved ones fall into the
  // not-reported share.
  EXPECT_EQ(r.dynamic_influence->not_reported, 11u);
  EXPECT_TRUE(r.dynamic_influence->components.empty());

  // A limit of 0 empties only the list of names; the totals are still counted over all references.
  auto none = gaps(std::nullopt, std::nullopt, false, 0);
  EXPECT_TRUE(none.top_unresolved.empty());
  EXPECT_EQ(none.no_candidate_refs, 3u);
  // A count beyond what SQLite takes is clamped, not a "datatype mismatch".
  EXPECT_EQ(gaps(std::nullopt, std::nullopt, false, ~std::uint64_t{0}).top_unresolved.size(), 11u);
}

TEST_F(GapsTest, CensusScopeAndTestExclusion) {
  auto src = p_.file("src/a.py");
  auto tests = p_.file("tests/test_a.py");
  auto target = p_.fn(src, "target");
  p_.ref(src, {.name = "target", .target = target, .line = 1});
  p_.ref(src, {.name = "target", .target = target, .line = 2});
  p_.ref(src, {.name = "gone", .line = 3});
  p_.ref(src, {.name = "named", .line = 4, .roles = 524288});
  p_.ref(tests, {.name = "target", .target = target, .line = 1, .roles = 32});
  p_.ref(tests, {.name = "gone", .line = 2, .roles = 32});
  // A binding is no reference to resolve, so it is left out of the census: seven rows are added
  // here and the total below is 6.
  p_.ref(src, {.name = "x", .kind = "binding", .line = 5});

  auto all = gaps();
  ASSERT_EQ(all.summary.size(), 1u);
  EXPECT_EQ(all.summary[0].total, 6u);
  EXPECT_EQ(all.summary[0].resolved, 3u);
  EXPECT_EQ(all.summary[0].resolved_pct, 50.0);
  // Bit 524288 of the roles is what this total counts, and a single reference carries it.
  EXPECT_EQ(all.name_asserted_refs, 1u);
  ASSERT_TRUE(all.scope.has_value());
  EXPECT_EQ(all.scope->semantics, "counts describe refs; no test-role filter applied");

  // The glob already leaves the tests directory out, so the test filter finds nothing more to
  // exclude and the text says 0. Four references remain under src, two of them resolved, which
  // gives 50 percent.
  auto slice = gaps("python", "src/*", true);
  ASSERT_EQ(slice.summary.size(), 1u);
  EXPECT_EQ(slice.summary[0].total, 4u);
  EXPECT_EQ(slice.summary[0].resolved_pct, 50.0);
  EXPECT_EQ(slice.scope->semantics,
            "counts describe refs in python under src/*, EXCLUDING 0 test-role refs \u2014 do not compare these figures "
            "with a table taken without the filter");
  auto no_tests = gaps(std::nullopt, std::nullopt, true);
  // Without a glob the two references with role 32 are the excluded ones, and only "gone" among
  // them is unresolved. The exclusion is reported so that the smaller total is not taken for the
  // whole.
  EXPECT_EQ(no_tests.scope->test_refs_excluded, 2u);
  EXPECT_EQ(no_tests.scope->test_refs_excluded_unresolved, 1u);
  EXPECT_EQ(no_tests.summary[0].total, 4u);
  EXPECT_EQ(no_tests.summary[0].resolved_pct, 50.0);

  // The reference is tagged rust although its file is python. The language filter goes by the
  // reference's own language, so this slice holds exactly this one resolved reference.
  p_.ref(src, {.name = "target", .target = target, .line = 6, .lang = "rust"});
  auto two_of_three = gaps("rust");
  ASSERT_EQ(two_of_three.summary.size(), 1u);
  EXPECT_EQ(two_of_three.summary[0].resolved_pct, 100.0);
}

TEST_F(GapsTest, TheInfluenceSplitSumsToTheUnresolvedPopulation) {
  auto f = p_.file("src/a.py");
  p_.ref(f, {.name = "a", .influence = 0});
  p_.ref(f, {.name = "b", .influence = 1});
  p_.ref(f, {.name = "c", .influence = 2});
  p_.ref(f, {.name = "d"});
  // A value outside 0 to 2 is treated like an unset one: "d" and "e" together make the 2 in
  // not_reported. With one reference in each of the other three shares the sum is 5, the same as
  // the number of unresolved references.
  p_.ref(f, {.name = "e", .influence = 7});
  // Both influenced references get the same component, so the report must list it once and not
  // once per reference.
  p_.exec("UPDATE refs SET influence_component_id = (SELECT component_id FROM file_contributions ORDER BY id LIMIT 1) "
          "WHERE influence IN (1, 2)");
  auto r = gaps();
  ASSERT_TRUE(r.dynamic_influence.has_value());
  EXPECT_EQ(r.dynamic_influence->builtin_only, 1u);
  EXPECT_EQ(r.dynamic_influence->dynamic_endpoint, 1u);
  EXPECT_EQ(r.dynamic_influence->dynamic_influenced, 1u);
  EXPECT_EQ(r.dynamic_influence->not_reported, 2u);
  EXPECT_EQ(r.dynamic_influence->components.size(), 1u);
  EXPECT_EQ(r.no_candidate_refs, 5u);
}

// The reason rule in code and the reason expression the index health
// statements carry give the same reason for every input they read.
TEST_F(GapsTest, TheReasonRuleAndTheReasonExpressionAgree) {
  p_.admit();
  const std::string expression(kGapReasonCase);
  for (const char* kind : {"import", "method_call", "call", "type_ref"}) {
    // The value 2 is there because only exactly 1 means qualified. The call to gap_reason below
    // passes that comparison, and the SQL expression has to treat 2 in the same way.
    for (int qualified : {0, 1, 2}) {
      for (bool captured : {false, true}) {
        // The pairs are the candidates of a name and how many of them are methods, so the second
        // never exceeds the first. They cover none, one and several candidates, with and without
        // methods among them.
        for (auto [n, n_method] : std::vector<std::pair<int, int>>{{-1, -1}, {0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1},
                                                                    {3, 2}}) {
          // n = -1 stands for a name the pool has no row for.
          const std::string pool = n < 0 ? "SELECT 'x' AS name, 'python' AS lang, 0 AS n, 0 AS n_method WHERE 0"
                                         : "SELECT 'x' AS name, 'python' AS lang, " + std::to_string(n) +
                                               " AS n, " + std::to_string(n_method) + " AS n_method";
          // The expression refers to the aliases r and p, so the statement builds a one-row r and
          // joins p by name and language as the real statements do. For n = -1 the left join
          // leaves p's columns NULL.
          const std::string text = "WITH p AS (" + pool + ") SELECT " + expression + " FROM (SELECT 'x' AS name, " +
                                   "'python' AS lang, '" + kind + "' AS kind, " + std::to_string(qualified) +
                                   " AS qualified, " + (captured ? "'q'" : "NULL") +
                                   " AS qualifier) r LEFT JOIN p ON p.name = r.name AND p.lang = r.lang";
          auto sql_reason = on_lease(p_.index(), [&](Connection& c) {
            return sql::query_row(c, text, {}, [](const sql::Stmt& st) { return st.text(0); });
          });
          ASSERT_TRUE(sql_reason.ok()) << sql_reason.error().one_line();
          // A name without a pool row reaches the code as 0 candidates and 0 methods, hence the
          // max. NULL in the SQL and zero in the code must lead to the same reason.
          const std::string_view code_reason =
              gap_reason(kind, qualified == 1 && captured, captured, std::max(n, 0), std::max(n_method, 0));
          EXPECT_EQ(*sql_reason, code_reason) << kind << " qualified=" << qualified << " captured=" << captured
                                              << " n=" << n << " n_method=" << n_method;
        }
      }
    }
  }
}

// The report is computed in one pass; the statements below are the plain
// SQL form of its census, its top names with their first occurrence and
// its totals per reason, and both must agree under every filter. The
// fixture holds what the pass handles apart: paths that prefix each other,
// a file id far from the others, a reference whose file row is gone, lines
// whose zero-padded text orders differently from their value, and both
// qualifier flags.
TEST_F(GapsTest, TheOnePassReportAgreesWithThePlainStatements) {
  auto a = p_.file("src/a.py");
  // The example of a group is the smallest text of path, byte 31 and padded line. Byte 31 sorts
  // below the dot, so src/a.py comes before src/a.py.orig; comparing the joined text without such
  // a separator could order the two by their line digits.
  auto a_longer = p_.file("src/a.py.orig");
  auto b = p_.file("src/b.py");
  auto t = p_.file("tests/test_a.py");
  auto rs = p_.file("src/lib.rs", "rust");
  // The row is written by hand to get a chosen id, far above those the project hands out, so that
  // a pass working through id ranges meets a wide gap.
  p_.exec("INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES (90000000, 'src/far.py', "
          "'python', 1, 1, x'00', 1)");
  const std::int64_t far = 90000000;
  auto target = p_.fn(a, "known");
  p_.fn(b, "dup");
  p_.fn(a, "dup");
  auto cls = p_.symbol(b, {.name = "Box", .kind = "class", .line = 1, .end_line = 30});
  p_.symbol(b, {.name = "meth", .kind = "method", .line = 2, .parent = cls});
  struct R {
    std::int64_t file;
    AnalysisProject::Ref ref;
  };
  const std::vector<R> refs = {
      {a, {.name = "known", .target = target, .line = 3}},
      {a, {.name = "missing", .line = 10}},
      {a, {.name = "missing", .line = 9}},
      {a_longer, {.name = "missing", .line = 1}},
      {b, {.name = "missing", .line = 1000000000}},
      {b, {.name = "missing", .line = 999999999}},
      {b, {.name = "late", .line = 999999999}},
      {b, {.name = "late", .line = 1000000000}},
      {a_longer, {.name = "prefixed", .line = 1}},
      {a, {.name = "prefixed", .line = 50}},
      {far, {.name = "missing", .line = 2}},
      {far, {.name = "dup", .line = 4}},
      {b, {.name = "dup", .line = 7, .roles = 524288}},
      {t, {.name = "dup", .line = 1, .roles = 32}},
      {t, {.name = "known", .target = target, .line = 2, .roles = 32 | 524288}},
      {a, {.name = "meth", .kind = "method_call", .line = 20}},
      {a, {.name = "meth", .kind = "method_call", .line = 21, .qualifier = "self"}},
      {a, {.name = "meth", .line = 22, .qualifier = "Box", .qualified = 1}},
      {a, {.name = "meth", .line = 23, .qualified = 1}},
      {b, {.name = "os", .kind = "import", .line = 1, .qualifier = "os", .qualified = 1}},
      {b, {.name = "x", .kind = "binding", .line = 2}},
      {rs, {.name = "missing", .line = 5, .lang = "rust"}},
      {rs, {.name = "dup", .line = 6, .lang = "rust", .influence = 1}},
  };
  for (const auto& r : refs) p_.ref(r.file, r.ref);
  p_.exec("UPDATE refs SET reclassified = 1 WHERE name = 'dup' AND start_line = 4");
  // Foreign keys are switched off for this one insert, because file 777777 does not exist, and on
  // again afterwards. The plain statements drop the row through their join with files, so the pass
  // has to skip it too.
  p_.exec("PRAGMA foreign_keys = OFF; INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, "
          "lang) VALUES (777777, 'missing', 'call', 1, 0, 1, 1, 'python'); PRAGMA foreign_keys = ON;");
  p_.admit();
  p_.commit();

  struct Ask {
    std::optional<std::string> lang, glob;
    bool exclude_tests;
    std::uint64_t limit;
  };
  // The cases cover each filter alone, all of them together, a list cut short and an empty one. In
  // SQLite's GLOB a star also matches slashes, so "*" admits every path and "src/a*" takes in
  // src/a.py.orig.
  const std::vector<Ask> asks = {{std::nullopt, std::nullopt, false, 25}, {std::nullopt, std::nullopt, false, 2},
                                 {"python", std::nullopt, false, 25},     {std::nullopt, "src/*", false, 25},
                                 {std::nullopt, std::nullopt, true, 25},  {"python", "src/a*", true, 0},
                                 {"rust", "*", true, 25}};
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.lang.value_or("-") + " " + ask.glob.value_or("-") + " " + std::to_string(ask.exclude_tests) +
                 " " + std::to_string(ask.limit));
    auto got = gaps(ask.lang, ask.glob, ask.exclude_tests, ask.limit);
    // The same condition is appended to all three statements, so they must name the tables r and
    // f. The values are bound by position: language first, then glob. The test filter has no
    // placeholder.
    std::string filter;
    std::vector<sql::Value> values;
    if (ask.lang) {
      filter += " AND r.lang = ?";
      values.emplace_back(*ask.lang);
    }
    if (ask.glob) {
      filter += " AND f.path GLOB ?";
      values.emplace_back(*ask.glob);
    }
    if (ask.exclude_tests) filter += " AND (r.roles & 32) = 0";
    // Gives each row as its columns joined by a bar, so that the statements' rows and the report's
    // entries can be compared as plain strings, order included.
    auto rows_of = [&](const std::string& text) {
      return on_lease(p_.index(), [&](Connection& c) {
        std::vector<std::string> out;
        auto st = sql::Stmt::prepare(c, text);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().one_line());
        if (!st.ok()) return out;
        EXPECT_TRUE(st->bind(values).ok());
        for (;;) {
          auto row = st->step();
          if (!row.ok() || !*row) break;
          std::string line;
          for (int k = 0; k < st->column_count(); ++k) line += (k ? "|" : "") + st->raw_text(k);
          out.push_back(line);
        }
        return out;
      });
    };
    // The candidate pool depends on the generation scope, so the scope is read first and the text
    // that defines p is built from it.
    auto scope = on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); });
    const std::string pool = candidate_pool_cte(scope);
    const std::string reason(kGapReasonCase);

    std::vector<std::string> census;
    std::uint64_t asserted = 0;
    for (const auto& row : rows_of("SELECT r.lang, r.kind, r.qualifier IS NOT NULL, COUNT(*), "
                                   "COALESCE(SUM(r.target_id IS NOT NULL), 0), COALESCE(SUM((r.roles & 524288) != 0), "
                                   "0) FROM refs r JOIN files f ON f.id = r.file_id WHERE r.kind != 'binding' AND "
                                   "r.reclassified = 0 " +
                                   filter + " GROUP BY 1, 2, 3 ORDER BY 4 DESC, 1, 2, 3")) {
      // The last column is the name-asserted count, which the report gives only as one total. A
      // row "python|call|0|5|1|2" adds "python|call|0|5|1" to the census and 2 to the sum.
      census.push_back(row.substr(0, row.rfind('|')));
      asserted += std::stoull(row.substr(row.rfind('|') + 1));
    }
    std::vector<std::string> got_census;
    for (const auto& s : got.summary) {
      got_census.push_back(s.lang + "|" + s.ref_kind + "|" + (s.qualifier_captured ? "1" : "0") + "|" +
                           std::to_string(s.total) + "|" + std::to_string(s.resolved));
    }
    EXPECT_EQ(got_census, census);
    EXPECT_EQ(got.name_asserted_refs, asserted);

    std::vector<std::string> top;
    // Ties in the count are broken by name, language, kind and reason, which are also the grouping
    // columns. No two rows can tie completely, so the list is deterministic even when the limit
    // cuts it.
    for (const auto& row : rows_of(pool + " SELECT r.name, r.lang, r.kind, " + reason +
                                   " AS reason, COUNT(*) AS cnt, MIN(f.path || char(31) || printf('%09d', "
                                   "r.start_line)) FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN p ON p.name "
                                   "= r.name AND p.lang = r.lang WHERE r.target_id IS NULL AND r.kind != 'binding' AND "
                                   "r.reclassified = 0 " +
                                   filter + " GROUP BY r.name, r.lang, r.kind, reason ORDER BY cnt DESC, r.name, "
                                   "r.lang, r.kind, reason LIMIT " + std::to_string(ask.limit))) {
      const auto sep = row.rfind('|');
      // The example key holds the separator byte and not a bar, so the last bar of the row marks
      // where the key begins. Splitting it gives the path and line that the report shows as
      // separate fields.
      auto [path, line] = split_gap_example(row.substr(sep + 1));
      top.push_back(row.substr(0, sep) + "|" + path + ":" + std::to_string(line));
    }
    std::vector<std::string> got_top;
    for (const auto& g : got.top_unresolved) {
      got_top.push_back(g.name + "|" + g.lang + "|" + g.ref_kind + "|" + g.reason + "|" + std::to_string(g.count) +
                        "|" + g.example_path + ":" + std::to_string(g.example_line));
    }
    EXPECT_EQ(got_top, top);

    // Indexing the map with a reason that has no row gives 0, which is what the report must show
    // for it. The entries this adds are zeros and do not change the sum taken over the map below.
    std::map<std::string, std::uint64_t> by_reason;
    for (const auto& row : rows_of(pool + " SELECT " + reason +
                                   " AS reason, COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN p ON "
                                   "p.name = r.name AND p.lang = r.lang WHERE r.target_id IS NULL AND r.kind != "
                                   "'binding' AND r.reclassified = 0 " +
                                   filter + " GROUP BY reason")) {
      by_reason[row.substr(0, row.find('|'))] = std::stoull(row.substr(row.find('|') + 1));
    }
    EXPECT_EQ(got.unresolved_import_refs, by_reason["unresolved_import"]);
    EXPECT_EQ(got.qualified_unresolved_refs, by_reason["unresolved_qualified"]);
    EXPECT_EQ(got.receiver_unbound_refs, by_reason["receiver_unbound"]);
    EXPECT_EQ(got.missing_receiver_refs,
              by_reason["missing_receiver_single_candidate"] + by_reason["missing_receiver_ambiguous"]);
    EXPECT_EQ(got.single_candidate_method_calls, by_reason["missing_receiver_single_candidate"]);
    EXPECT_EQ(got.no_candidate_refs, by_reason["no_candidate"]);
    EXPECT_EQ(got.unreachable_unique_refs, by_reason["unreachable_unique"]);
    EXPECT_EQ(got.ambiguous_refs, by_reason["ambiguous"]);
    ASSERT_TRUE(got.dynamic_influence.has_value());
    const auto& d = *got.dynamic_influence;
    std::uint64_t unresolved = 0;
    for (const auto& [why, n] : by_reason) unresolved += n;
    // Each unresolved reference belongs to exactly one of the four shares, so under any of the
    // filters they must add up to the sum over the reasons.
    EXPECT_EQ(d.builtin_only + d.dynamic_endpoint + d.dynamic_influenced + d.not_reported, unresolved);
  }
}

TEST_F(GapsTest, TheReportIsKeptForTheSnapshotAndACommitReplacesIt) {
  auto a = p_.file("src/a.py");
  p_.ref(a, {.name = "nothing_here"});
  // The rows are admitted and committed before the first question, so the calls that follow see
  // one snapshot.
  p_.admit();
  p_.commit();
  EXPECT_EQ(gaps().no_candidate_refs, 1u);
  EXPECT_EQ(gaps().no_candidate_refs, 1u);
  // Two equal questions cost one computation. The filters are part of the question, so the call
  // with a language computes again although its answer has the same count.
  EXPECT_EQ(p_.index().resolution_gaps_cache().computations(), 1u);
  EXPECT_EQ(gaps("python").no_candidate_refs, 1u);  // another question
  EXPECT_EQ(p_.index().resolution_gaps_cache().computations(), 2u);

  p_.ref(a, {.name = "nothing_there", .line = 2});
  // A commit makes the kept reports stale, including the one for the unfiltered question asked
  // twice before. Without that the count would stay at 1.
  p_.commit();
  EXPECT_EQ(gaps().no_candidate_refs, 2u);
  EXPECT_EQ(p_.index().resolution_gaps_cache().computations(), 3u);
}

// A project with references of every shape the report groups, spread over
// enough ids that each share holds several names in several files.
std::vector<std::int64_t> seed_many_gaps(AnalysisProject& p) {
  std::vector<std::int64_t> files;
  for (int k = 0; k < 7; ++k) files.push_back(p.file("src/m" + std::to_string(k) + ".py"));
  files.push_back(p.file("tests/test_m.py"));
  auto rs = p.file("src/lib.rs", "rust");
  const auto box = p.symbol(files[1], {.name = "Box", .kind = "class", .line = 1, .end_line = 90});
  // The names differ in their candidates: name0 has none, name1 one function and one method, name2
  // two functions, name9 only a method. Between them they lead to different reasons for the same
  // kind of call.
  for (int k = 0; k < 12; ++k) {
    const std::string name = "name" + std::to_string(k);
    for (int c = 0; c < k % 3; ++c) p.fn(files[static_cast<std::size_t>(c)], name, 100 + k);
    if (k % 4 == 1) p.symbol(files[2], {.name = name, .kind = "method", .line = 3, .parent = box});
  }
  const auto known = p.fn(files[0], "known");
  const std::vector<std::string> kinds = {"call", "method_call", "import", "call", "type_ref"};
  for (int i = 0; i < 600; ++i) {
    const std::size_t f = static_cast<std::size_t>((i * 7) % 8);
    AnalysisProject::Ref r{.name = "name" + std::to_string((i * 5) % 12), .kind = kinds[static_cast<std::size_t>(i % 5)],
                           .line = 1 + (i * 13) % 50};
    // Every ninth reference is bound to `known` whatever its own name is. That is enough here,
    // because resolved means having a target.
    if (i % 9 == 0) r.target = known;
    if (i % 6 == 1) r.qualifier = "self";
    if (i % 10 == 3) r.qualified = 1;
    if (f == 7) r.roles = 32;
    // This bit is added to the roles, while the line before assigns them. In the other order the
    // assignment would wipe the bit for references in the test file.
    if (i % 11 == 2) r.roles |= 524288;
    if (i % 13 == 4) r.influence = i % 3;
    p.ref(files[f], r);
    if (i % 17 == 0) p.ref(rs, {.name = "name" + std::to_string(i % 12), .line = i, .lang = "rust"});
  }
  p.admit();
  p.commit();
  // The list holds the seven python modules and, last, the test file. The rust file is not in it,
  // so a caller that adds references through the list leaves rust alone.
  return files;
}

// Compares whole reports by their wire text, so a difference in any field that is sent shows,
// without a check per field. An error gives an empty string, but the expectation has recorded it
// by then.
std::string gaps_text(const Result<ResolutionGapsResp>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
  return r.ok() ? wire::to_wire(*r).dump() : std::string();
}

TEST_F(GapsTest, SharesReadOnSeveralConnectionsGiveTheReportOfOne) {
  const auto files = seed_many_gaps(p_);
  auto pool = ReadPool::open(p_.db_path(), 4);
  ASSERT_TRUE(pool.ok());
  CallContext call;
  // The scope is built on the call context, so the context is declared first and outlives it. The
  // lease comes after both and is given back before either goes away.
  CallScope in_call(call);
  auto lease = (*pool)->checkout();
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->began());
  Connection& conn = lease->connection();
  struct Ask {
    std::optional<std::string> lang, glob;
    bool exclude_tests;
    std::uint64_t limit;
  };
  const std::vector<Ask> asks = {{std::nullopt, std::nullopt, false, 25}, {std::nullopt, std::nullopt, false, 3},
                                 {"python", "src/*", false, 1000},        {std::nullopt, std::nullopt, true, 25},
                                 {"rust", std::nullopt, true, 0}};
  // Passing this value is the only difference between the two calls in the loop below: without it
  // the given connection reads everything itself, with it other connections of the pool may take
  // shares.
  const ScanShares shared{pool->get(), 4, 1};
  std::vector<std::string> before;
  for (const auto& ask : asks) {
    const std::string one = gaps_text(compute_resolution_gaps(conn, ask.lang, ask.glob, ask.limit, ask.exclude_tests));
    EXPECT_EQ(gaps_text(compute_resolution_gaps(conn, ask.lang, ask.glob, ask.limit, ask.exclude_tests, shared)), one)
        << ask.lang.value_or("-") << " " << ask.glob.value_or("-");
    // The answers of the single connection are kept, because after the commit below they are what
    // the old snapshot must still give.
    before.push_back(one);
  }

  // A commit after this lease's snapshot: the free connections read the
  // new state, so none of them may take a share of this report.
  for (std::int64_t file : files) p_.ref(file, {.name = "late", .line = 7});
  // Clearing all targets makes the new state differ for resolved references as well. A share read
  // from it by mistake would change the census and the totals, not just add the name "late".
  p_.exec("UPDATE refs SET target_id = NULL");
  p_.commit();
  for (std::size_t k = 0; k < asks.size(); ++k) {
    const Ask& ask = asks[k];
    // The same connection still reads the snapshot from before the commit, so each answer has to
    // equal the stored one although the other connections already see the new rows.
    EXPECT_EQ(gaps_text(compute_resolution_gaps(conn, ask.lang, ask.glob, ask.limit, ask.exclude_tests, shared)),
              before[k]);
  }
  // No connection free: the calling one reads every share.
  std::vector<ReadLease> held;
  while (auto more = (*pool)->try_checkout()) held.push_back(std::move(*more));
  // The leases in `held` stay alive during this call, so the pool has nothing left to lend. The
  // computation must neither wait for a connection nor fail, but do all the work on its own.
  EXPECT_EQ(gaps_text(compute_resolution_gaps(conn, std::nullopt, std::nullopt, 25, false, shared)), before[0]);
}

TEST(GapExample, SplitsPathAndLine) {
  // The literal is split after the escape because a hexadecimal escape takes in all hex digits
  // that follow; written in one piece, the zeros would become part of the escape.
  EXPECT_EQ(split_gap_example("src/a.py\x1f" "000000042"), (std::pair<std::string, std::uint32_t>{"src/a.py", 42}));
  EXPECT_EQ(split_gap_example("src/a.py"), (std::pair<std::string, std::uint32_t>{"src/a.py", 0}));
  EXPECT_EQ(split_gap_example("a\x1f+7"), (std::pair<std::string, std::uint32_t>{"a", 7}));
  // The number does not fit 32 bits and the line becomes 0, the same as when there is no
  // separator. The path is still returned.
  EXPECT_EQ(split_gap_example("a\x1f" "99999999999"), (std::pair<std::string, std::uint32_t>{"a", 0}));
  // SQLite's integers are signed with 64 bits, so the largest unsigned limit is cut to 2 to the
  // power of 63 minus 1.
  EXPECT_EQ(limit_text(~std::uint64_t{0}), "9223372036854775807");
}

TEST(FileResolutionCounts, SubtractionsStopAtZero) {
  // Of 10 references 6 are resolved and 1 has no candidate, which leaves 3 missed. The 5 given as
  // qualified is cut to those 3, so nothing is left for the bare count, which would otherwise be 3
  // minus 5 and wrap around as an unsigned number.
  auto r = file_resolution("a", 10, 6, 1, 5);
  EXPECT_EQ(r.internal_missed, 3u);
  EXPECT_EQ(r.unresolved_qualified, 3u);
  EXPECT_EQ(r.unresolved_bare, 0u);
  // More resolved than counted and negative inputs both end at zero, so inconsistent rows cannot
  // turn into huge unsigned counts.
  auto odd = file_resolution("b", 2, 5, -1, -3);
  EXPECT_EQ(odd.internal_missed, 0u);
  EXPECT_EQ(odd.no_candidate, 0u);
}

TEST_F(GapsTest, IndexHealthFastPathAndFullScanAgree) {
  auto a = p_.file("src/a.py");
  auto b = p_.file("src/b.py");
  auto imports_only = p_.file("src/c.py");
  auto t = p_.fn(a, "t");
  for (int k = 0; k < 3; ++k) p_.ref(a, {.name = "t", .target = t, .line = k + 1});
  p_.ref(a, {.name = "nothing_here", .line = 9});
  p_.ref(a, {.name = "q", .line = 10, .qualifier = "m", .qualified = 1});
  p_.ref(b, {.name = "t", .target = t});
  p_.ref(imports_only, {.name = "os", .kind = "import"});
  p_.exec("DELETE FROM file_refs_rollup");
  // The rollup is rebuilt from the references and counts all kinds, so src/c.py has a row of 1 for
  // its import. The fast path must still leave that file out, as the expected rows show.
  p_.exec("INSERT INTO file_refs_rollup (generation_id, file_id, refs) SELECT COALESCE(r.generation_id, 1), r.file_id, COUNT(*) "
          "FROM refs r GROUP BY 1, 2");
  p_.admit();
  auto fast = p_.index().index_health(25);
  ASSERT_TRUE(fast.ok()) << fast.error().one_line();
  auto scope = on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); });
  // The full scan works from the references without the rollup and serves as the yardstick for the
  // fast path. It needs the generation scope passed in, so that is read first.
  auto full = on_lease(p_.index(), [&](Connection& c) { return index_health_full_scan(c, scope, 25); });
  ASSERT_TRUE(full.ok()) << full.error().one_line();
  auto paths = [](const std::vector<FileResolution>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r.path + " " + std::to_string(r.refs) + "/" + std::to_string(r.resolved) + "/" +
                    std::to_string(r.no_candidate) + "/" + std::to_string(r.unresolved_qualified));
    }
    return out;
  };
  // The file with only an import reference has no countable reference.
  const std::vector<std::string> expected = {"src/a.py 5/3/1/1", "src/b.py 1/1/0/0"};
  EXPECT_EQ(paths(*fast), expected);
  EXPECT_EQ(paths(*full), expected);
  // A limit of 0 is a valid question with an empty answer, not an error.
  EXPECT_TRUE(p_.index().index_health(0)->empty());

  // Without the rollup the full scan answers.
  p_.exec("DROP TABLE file_refs_rollup");
  // The answer for this limit was kept for the earlier snapshot. The commit makes the next call
  // compute again, and only then does the dropped table matter.
  p_.commit();
  auto fallback = p_.index().index_health(25);
  ASSERT_TRUE(fallback.ok()) << fallback.error().one_line();
  EXPECT_EQ(paths(*fallback), expected);
}

// The reasons of the top files' references read the candidate pool of the
// whole index: names defined only in files outside the top, in another
// language, as methods or as constants inside an `impl`.
TEST_F(GapsTest, IndexHealthReadsCandidatesDefinedOutsideTheTopFiles) {
  auto top = p_.file("src/top.py");
  auto lib = p_.file("src/lib.py");
  auto other = p_.file("src/other.py");
  auto web = p_.file("web/app.ts", "typescript");
  auto own = p_.fn(top, "own");
  p_.fn(lib, "helper");
  p_.fn(lib, "dup");
  p_.fn(other, "dup");
  auto cls = p_.symbol(lib, {.name = "Box", .kind = "class", .line = 10, .end_line = 20});
  p_.symbol(lib, {.name = "meth", .kind = "method", .line = 11, .parent = cls});
  p_.fn(lib, "plain");
  p_.fn(lib, "read_only_here");
  // The symbol is of another language than the reference to it, so it must not become a candidate:
  // the pool is matched by name and language together.
  p_.symbol(web, {.name = "ts_only", .line = 1}, "typescript");
  auto impl = p_.symbol(other, {.name = "Impl", .kind = "impl", .line = 30, .end_line = 40});
  p_.symbol(other, {.name = "LIMIT", .kind = "const", .line = 31, .parent = impl});
  int line = 1;
  // Gives the references of the top file consecutive lines. The reference is taken by value, so
  // the line can be set on the copy.
  auto ref = [&](AnalysisProject::Ref r) {
    r.line = line++;
    p_.ref(top, r);
  };
  for (int k = 0; k < 4; ++k) ref({.name = "own", .target = own});
  ref({.name = "helper"});                                       // unique elsewhere
  ref({.name = "dup"});                                          // ambiguous elsewhere
  ref({.name = "meth", .kind = "method_call"});                  // single method elsewhere
  ref({.name = "plain", .kind = "method_call"});                 // a function, no method: no candidate
  ref({.name = "plain", .kind = "method_call", .qualifier = "o"});  // receiver unbound
  ref({.name = "ts_only"});                                      // python has none: no candidate
  ref({.name = "LIMIT"});                                        // constant in an impl: no candidate
  ref({.name = "nowhere"});                                      // no candidate
  ref({.name = "nowhere"});
  ref({.name = "helper", .qualifier = "pkg", .qualified = 1});   // qualified
  ref({.name = "dup", .qualified = 1});                          // qualified without qualifier: ambiguous
  ref({.name = "read_only_here", .qualifier = "o"});             // a qualifier, not qualified: unique elsewhere
  ref({.name = "os", .kind = "import"});                         // not counted
  p_.ref(lib, {.name = "nowhere"});
  p_.ref(other, {.name = "helper"});
  p_.exec("DELETE FROM file_refs_rollup");
  // This rollup leaves out bindings, imports and reclassified rows, so the import in the top file
  // does not raise its figure: 16, the same number the report counts as references.
  p_.exec("INSERT INTO file_refs_rollup (generation_id, file_id, refs) SELECT COALESCE(r.generation_id, 1), r.file_id, "
          "COUNT(*) FROM refs r WHERE r.kind NOT IN ('binding','import') AND r.reclassified = 0 GROUP BY 1, 2");
  p_.admit();
  p_.commit();
  auto scope = on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); });
  // The top file has 16 references: 4 bound to `own`, 5 without a candidate (plain as a method,
  // ts_only, LIMIT and nowhere twice), 1 qualified and 6 bare. The last four figures add up to the
  // first.
  const std::vector<std::string> expected = {"src/top.py 16/4/5/1/6", "src/lib.py 1/0/1/0/0",
                                             "src/other.py 1/0/0/0/1"};
  // With a limit of 1 the files that define helper, dup and meth are outside the answer, yet the
  // row of the top file must be the same as with a limit of 3. A pool built from the listed files
  // alone would turn those names into no_candidate.
  for (std::uint64_t limit : {1u, 3u}) {
    auto fast = p_.index().index_health(limit);
    ASSERT_TRUE(fast.ok()) << fast.error().one_line();
    auto full = on_lease(p_.index(), [&](Connection& c) { return index_health_full_scan(c, scope, limit); });
    ASSERT_TRUE(full.ok()) << full.error().one_line();
    const std::vector<std::string> want(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(limit));
    EXPECT_EQ(health_rows(*fast), want) << limit;
    EXPECT_EQ(health_rows(*full), want) << limit;
  }
}

TEST_F(GapsTest, IndexHealthIsKeptForTheSnapshotAndACommitReplacesIt) {
  auto a = p_.file("src/a.py");
  p_.ref(a, {.name = "nothing_here"});
  // The row says 2 while the file has one reference at this point, and the count below is 1: it
  // comes from the references themselves and not from the rollup's figure.
  p_.exec("INSERT INTO file_refs_rollup (generation_id, file_id, refs) VALUES (1, " + std::to_string(a) + ", 2)");
  p_.admit();
  p_.commit();
  // Returns the no-candidate count of the first file. The value 99 stands for an error or an empty
  // answer and matches none of the counts expected here.
  auto count = [&](std::uint64_t limit) {
    auto r = p_.index().index_health(limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() && !r->empty() ? r->front().no_candidate : 99u;
  };
  EXPECT_EQ(count(5), 1u);
  EXPECT_EQ(count(5), 1u);
  EXPECT_EQ(p_.index().index_health_cache().computations(), 1u);
  EXPECT_EQ(count(6), 1u);  // another limit is another question
  EXPECT_EQ(p_.index().index_health_cache().computations(), 2u);

  p_.ref(a, {.name = "nothing_there", .line = 2});
  p_.commit();
  // The limit was 6 in the call before as well, so without the commit this would be answered from
  // what was kept, with a count of 1.
  EXPECT_EQ(count(6), 2u);
  EXPECT_EQ(p_.index().index_health_cache().computations(), 3u);
}

// What the daemon reads ahead after its start is what the overview's first
// calls find kept: the index health is read once, equal to what the engine
// answers on the same snapshot, and the census answers too.
TEST_F(GapsTest, TheOverviewReadAheadAnswersTheFirstCalls) {
  auto a = p_.file("src/a.py");
  p_.ref(a, {.name = "nothing_here"});
  p_.ref(a, {.name = "nothing_there", .line = 2});
  p_.exec("INSERT INTO file_refs_rollup (generation_id, file_id, refs) VALUES (1, " + std::to_string(a) + ", 2)");
  p_.admit();
  p_.commit();
  // The call only starts the reading, so the test has to wait until the counter moves. The loop
  // ends after 1200 pauses of 50 ms, one minute, even if nothing was read; the count check further
  // down then reports it.
  p_.index().read_start_answers();
  // Waits for the read ahead (a bound far past its time, not a timing check).
  for (int i = 0; i < 1200 && p_.index().index_health_cache().computations() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p_.index().read_start_answers();  // the same snapshot: found kept
  // The limit is part of the kept question, so the read ahead and the overview have to use the
  // same constant. With another limit this call would compute a second time.
  auto health = p_.index().index_health(kOverviewHealthAsked);
  ASSERT_TRUE(health.ok()) << health.error().one_line();
  auto stats = p_.index().stats();
  ASSERT_TRUE(stats.ok()) << stats.error().one_line();
  // Still 1 after two requests to read ahead, one health call and one census call: all of them
  // were served by the one computation.
  EXPECT_EQ(p_.index().index_health_cache().computations(), 1u);
  // Calls the engine directly on a lease, past the kept answer, so the comparison below is between
  // the kept rows and a fresh computation.
  auto engine = on_lease(p_.index(), [](auto& c) { return compute_index_health(c, kOverviewHealthAsked); });
  ASSERT_TRUE(engine.ok());
  ASSERT_EQ(health->size(), engine->size());
  ASSERT_EQ(health->size(), 1u);
  EXPECT_EQ(health->front().path, "src/a.py");
  EXPECT_EQ(health->front().no_candidate, engine->front().no_candidate);
  EXPECT_EQ(health->front().refs, engine->front().refs);
  EXPECT_EQ(stats->refs, 2u);
}

// Once the index is armed, a census read afresh (a commit since) has the
// overview's index health read behind it: the index health call then finds
// it read, once per commit, equal to the engine's answer.
TEST_F(GapsTest, ACensusReadAfterACommitHasTheIndexHealthReadBehindIt) {
  auto a = p_.file("src/a.py");
  p_.ref(a, {.name = "nothing_here"});
  p_.exec("INSERT INTO file_refs_rollup (generation_id, file_id, refs) VALUES (1, " + std::to_string(a) + ", 2)");
  p_.admit();
  p_.commit();
  auto pool = ReadPool::open(p_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  auto serving = std::make_shared<ServingStatus>();
  // Being armed is the condition for reading the index health behind a census. The status is set
  // before the index is built around it, so the first census below already finds it armed.
  serving->mark_armed();
  auto index = std::make_shared<LocalIndex>(std::move(pool).value(), serving);
  index->attach_plugin_state(std::make_shared<ProjectPluginState>(p_.root().native()));
  // Waits for the read behind (a bound far past its time, not a timing check).
  const auto read_behind = [&](std::uint64_t n) {
    for (int i = 0; i < 1200 && index->index_health_cache().computations() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Returns the counter even when the wait ran out, so a read that did not happen shows up as a
    // wrong number and does not hang the test.
    return index->index_health_cache().computations();
  };
  for (std::uint64_t commit = 1; commit <= 2; ++commit) {
    SCOPED_TRACE(commit);
    ASSERT_TRUE(index->stats().ok());
    EXPECT_EQ(read_behind(commit), commit);
    // A census answered for the same snapshot must not start another read, or the counter check
    // after the health call would find one too many.
    ASSERT_TRUE(index->stats().ok());  // the same snapshot: nothing read again
    auto health = index->index_health(kOverviewHealthAsked);
    ASSERT_TRUE(health.ok()) << health.error().one_line();
    // The counter still equals the number of commits, so the health call found the answer that was
    // read behind the census and did not compute its own.
    EXPECT_EQ(index->index_health_cache().computations(), commit);
    auto engine = on_lease(*index, [](auto& c) { return compute_index_health(c, kOverviewHealthAsked); });
    ASSERT_TRUE(engine.ok());
    ASSERT_EQ(health->size(), 1u);
    EXPECT_EQ(health->front().refs, engine->front().refs);
    // The file has one reference in the first round and gets a second at its end, so the count
    // equals the round. An answer left over from the first snapshot would fail here in the second.
    EXPECT_EQ(health->front().refs, commit);
    EXPECT_EQ(health->front().no_candidate, engine->front().no_candidate);
    // The new reference and the commit make the next round's census a fresh one, which is what
    // starts the next read behind it.
    p_.ref(a, {.name = "nothing_there", .line = 2});
    p_.commit();
  }
}

// The busiest files' reads are kept between commits while the per-file
// rollup says their references did not change: after every step of edits,
// binds, a name that gains a candidate elsewhere, a delete, a move and a
// fresh daemon, the answer equals the statement's over every reference and
// the full scan, and only the files whose references changed were read.
TEST_F(GapsTest, TheKeptFileReadsOfTheIndexHealthEqualARecomputation) {
  // The source mixes a resolved import, repeated calls, an attribute call, a method call and names
  // defined nowhere. The steps below change its references to helper, nowhere and undefined_call,
  // so those names have to stay.
  const std::string busy =
      "import os\nfrom lib import helper\n\ndef busy():\n    helper()\n    helper()\n    nowhere()\n    nowhere()\n"
      "    os.path.join('a')\n    thing.meth()\n    undefined_call()\n    Later()\n    return missing_name\n";
  p_.write_source("src/busy.py", busy);
  p_.write_source("src/lib.py", "def helper():\n    return nowhere()\n");
  p_.write_source("src/calm.py", "from lib import helper\n\ndef calm():\n    return helper() + also_missing()\n");
  p_.reindex();
  auto rows = [](const std::vector<FileResolution>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r.path + " " + std::to_string(r.refs) + "/" + std::to_string(r.resolved) + "/" +
                    std::to_string(r.no_candidate) + "/" + std::to_string(r.internal_missed) + "/" +
                    std::to_string(r.unresolved_qualified) + "/" + std::to_string(r.unresolved_bare));
    }
    return out;
  };
  // Opened here but first asked near the end, after the edits. It has kept nothing by then and
  // stands for a daemon that starts on an index with a history.
  auto fresh_index = std::make_shared<LocalIndex>(*ReadPool::open(p_.db_path(), 2), std::make_shared<ServingStatus>());
  // `reads`: files read from the references since the last step, -1 for any.
  auto step = [&](const std::string& what, LocalIndex& index, int reads) {
    SCOPED_TRACE(what);
    // The counter only grows, so a step is judged by the difference. It is read before the
    // question, and the limit check at the end takes its own starting value.
    const std::uint64_t before = index.index_health_files().files_read();
    auto kept = index.index_health(kOverviewHealthAsked);
    ASSERT_TRUE(kept.ok()) << kept.error().one_line();
    // Three answers to one question: the index with its kept file reads, the engine's statement,
    // and the full scan. The first may save work, but its rows must equal the other two after each
    // step.
    auto statement = on_lease(index, [](Connection& c) { return compute_index_health(c, kOverviewHealthAsked); });
    ASSERT_TRUE(statement.ok()) << statement.error().one_line();
    auto scope = on_lease(index, [](Connection& c) { return read_generation_scope(c); });
    auto full = on_lease(index, [&](Connection& c) { return index_health_full_scan(c, scope, kOverviewHealthAsked); });
    ASSERT_TRUE(full.ok()) << full.error().one_line();
    EXPECT_FALSE(kept->empty());
    EXPECT_EQ(rows(*kept), rows(*statement));
    EXPECT_EQ(rows(*kept), rows(*full));
    if (reads >= 0) {
      EXPECT_EQ(index.index_health_files().files_read() - before, static_cast<std::uint64_t>(reads));
    }
    // A limit that takes only some of the files reads none again.
    const std::uint64_t at = index.index_health_files().files_read();
    // A smaller limit is a new question, so an answer is put together again, but from file reads
    // already kept. Its one row must be the first row of the longer answer.
    auto one = index.index_health(1);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(rows(*one).front(), rows(*kept).front());
    EXPECT_EQ(index.index_health_files().files_read(), at);
  };
  auto count = [&](const std::string& sql) {
    auto n = p_.writer().query_int64(sql);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  };
  step("as indexed", p_.index(), -1);
  // The steps below change references with plain SQL and not through the indexer, so the database
  // itself has to note which file changed. Checking for the schema object first gives a plain
  // failure here instead of puzzling counts later.
  ASSERT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'file_refs_rollup_on_edit'"), 1);
  EXPECT_GT(p_.index().index_health_files().files_read(), 0u);
  step("the same snapshot", p_.index(), 0);
  p_.commit();
  // A commit replaces the kept answer, yet no file is read: what was kept per file is still valid,
  // because the rollup shows no change for it.
  step("a commit that changed no reference", p_.index(), 0);

  // A name of the busy file gains a candidate in another file: the pool is
  // asked again, no file is read again, and its no-candidate count falls.
  const auto no_candidate_of_busy = [&](LocalIndex& index) {
    // The fallback 999 means that the busy file is not in the answer, which no expected count can
    // equal.
    auto r = index.index_health(kOverviewHealthAsked);
    for (const auto& f : *r)
      if (f.path == "src/busy.py") return f.no_candidate;
    return std::uint64_t{999};
  };
  // Has to be taken before the symbol is added. The busy file calls undefined_call once, so the
  // new definition lowers the count by exactly 1.
  const std::uint64_t none_before = no_candidate_of_busy(p_.index());
  auto other = p_.file("src/other.py");
  p_.symbol(other, {.name = "undefined_call"});
  p_.admit();
  p_.commit();
  step("a candidate for one of its names elsewhere", p_.index(), 0);
  EXPECT_EQ(no_candidate_of_busy(p_.index()), none_before - 1);

  // A bind and an unbind inside one file, as a pass makes them.
  const std::string busy_id = "(SELECT id FROM files WHERE path = 'src/busy.py')";
  // Which symbol the reference is bound to does not matter, only that it has a target, so the
  // lowest id will do. The inner query picks one of the calls to nowhere that are still unbound.
  p_.exec("UPDATE refs SET target_id = (SELECT MIN(id) FROM symbols) WHERE id = (SELECT MIN(id) FROM refs WHERE "
          "file_id = " + busy_id + " AND target_id IS NULL AND name = 'nowhere')");
  p_.commit();
  // Exactly one file is read again: the change touched a single file, and the reads kept for the
  // others must survive the commit.
  step("a bind", p_.index(), 1);
  // Clears the target of every reference to helper in this file. The number of references stays
  // the same, so a rollup that tracked only the count could not reveal the change.
  p_.exec("UPDATE refs SET target_id = NULL WHERE file_id = " + busy_id + " AND name = 'helper'");
  p_.commit();
  step("an unbind", p_.index(), 1);
  // What the reason reads, changed in place: a qualifier captured, a kind.
  p_.exec("UPDATE refs SET qualifier = 'o', qualified = 1 WHERE file_id = " + busy_id + " AND name = 'nowhere'");
  p_.commit();
  step("a qualifier", p_.index(), 1);
  p_.exec("UPDATE refs SET kind = 'method_call' WHERE file_id = " + busy_id + " AND name = 'undefined_call'");
  // Makes sure the update reached the one row it was meant for. If it had matched nothing, the
  // step would fail for a reason that has nothing to do with the kept reads.
  ASSERT_EQ(count("SELECT COUNT(*) FROM refs WHERE kind = 'method_call' AND name = 'undefined_call'"), 1);
  p_.commit();
  step("a kind", p_.index(), 1);

  p_.write_source("src/busy.py", busy + "\ndef more():\n    nowhere()\n    helper()\n");
  p_.reindex();
  // After a reindex the number of files read is not fixed by the test, so -1 skips that check; the
  // comparison of the three answers still applies.
  step("an edit", p_.index(), -1);
  std::filesystem::remove(p_.root() / "src/calm.py");
  p_.reindex();
  step("a delete", p_.index(), -1);
  // The content is unchanged and only the path differs, so an answer that kept old paths would
  // still list src/lib.py and fail against the full scan.
  std::filesystem::rename(p_.root() / "src/lib.py", p_.root() / "src/moved_lib.py");
  p_.reindex();
  step("a move", p_.index(), -1);
  step("a daemon started afresh", *fresh_index, -1);

  // A second generation scopes every read to the active one.
  p_.exec("INSERT INTO plugin_generations (id, created_at, state) VALUES (5, 0, 'requested')");
  p_.commit();
  ASSERT_TRUE(on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); }).scoped);
  step("scoped to the active generation", p_.index(), -1);
  p_.exec("UPDATE refs SET target_id = (SELECT MIN(id) FROM symbols) WHERE id = (SELECT MIN(id) FROM refs WHERE "
          "file_id = " + busy_id + " AND target_id IS NULL AND kind = 'call')");
  p_.commit();
  // The exact count returns: under the scope too, a single changed file costs one read.
  step("a bind under the scope", p_.index(), 1);
}

// A busy file's counts are read from its unresolved references alone, range
// by range of its consecutive reference ids: files whose ids interleave (a
// few runs each, and more runs than are worth a range each) answer as the
// full scan, with resolved, qualified, method-call, import, binding and
// reclassified rows among them.
TEST_F(GapsTest, TheIndexHealthOfFilesWhoseReferenceIdsInterleaveEqualsTheFullScan) {
  p_.write_source("src/lib.py", "def helper():\n    return 1\n");
  p_.reindex();
  // The definition comes from a real indexing run, so its id is looked up to serve as the target
  // of the hand-made references.
  auto helper = p_.writer().query_int64("SELECT id FROM symbols WHERE name = 'helper'");
  ASSERT_TRUE(helper.ok());
  const auto a = p_.file("src/a.py");
  const auto b = p_.file("src/b.py");
  const auto c = p_.file("src/c.py");
  const auto d = p_.file("src/d.py");
  int line = 1;
  // One row of each sort a count tells apart.
  const auto mixed = [&](std::int64_t file, int k) {
    switch (k % 8) {
      case 0: p_.ref(file, {.name = "helper", .target = *helper, .line = line++}); break;
      case 1: p_.ref(file, {.name = "nowhere", .line = line++}); break;
      case 2: p_.ref(file, {.name = "helper", .line = line++}); break;
      case 3: p_.ref(file, {.name = "q", .line = line++, .qualifier = "m", .qualified = 1}); break;
      case 4: p_.ref(file, {.name = "meth", .kind = "method_call", .line = line++, .qualifier = "o"}); break;
      case 5: p_.ref(file, {.name = "helper", .kind = "method_call", .line = line++}); break;
      case 6: p_.ref(file, {.name = "os", .kind = "import", .line = line++}); break;
      default: p_.ref(file, {.name = "later_reclassified", .line = line++}); break;
    }
  };
  // `a` in three runs around single rows of `b`; `c` and `d` alternating.
  for (int block = 0; block < 3; ++block) {
    // Forty rows are five full rounds of the eight sorts, so each run of the file holds all of
    // them. Starting at `block` shifts the order from run to run.
    for (int k = 0; k < 40; ++k) mixed(a, k + block);
    if (block < 2) mixed(b, block);
  }
  // Each id switches to the other file, so every run is one row long and each file has 75 of them.
  // Halving k gives both files the same sequence of sorts.
  for (int k = 0; k < 150; ++k) mixed(k % 2 == 0 ? c : d, k / 2);
  // Only rows with an even id are reclassified, and in the next statement only ids divisible by 3
  // become bindings. Rows of one name can thus count in one place and not in another, so a count
  // must test the row and not just its name.
  p_.exec("UPDATE refs SET reclassified = 1 WHERE name = 'later_reclassified' AND id % 2 = 0");
  p_.exec("UPDATE refs SET kind = 'binding' WHERE name = 'nowhere' AND id % 3 = 0");
  p_.commit();
  const std::uint64_t before = p_.index().index_health_files().files_read();
  auto kept = p_.index().index_health(kOverviewHealthAsked);
  ASSERT_TRUE(kept.ok()) << kept.error().one_line();
  // The four files made here have not been asked about before, so each of them has to be read at
  // least once.
  EXPECT_GE(p_.index().index_health_files().files_read() - before, 4u);
  auto scope = on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); });
  // Makes sure that the unscoped reading is the one tested, since a scoped index may take another
  // way to the same counts.
  ASSERT_FALSE(scope.scoped);
  auto full = on_lease(p_.index(), [&](Connection& c) { return index_health_full_scan(c, scope, kOverviewHealthAsked); });
  ASSERT_TRUE(full.ok()) << full.error().one_line();
  EXPECT_EQ(health_rows(*kept), health_rows(*full));
  // Two answers full of zeros would be equal as well, so the file with the three runs must show a
  // non-zero figure in each class.
  for (const auto& r : *kept) {
    if (r.path != "src/a.py") continue;
    EXPECT_GT(r.resolved, 0u);
    EXPECT_GT(r.no_candidate, 0u);
    EXPECT_GT(r.unresolved_qualified, 0u);
    EXPECT_GT(r.unresolved_bare, 0u);
  }
}

// A busy file's unresolved references are read between its first and last
// reference id: another file's rows between them are passed over, and past
// more of them than the file's own the file is read by its runs of ids.
// Each file has enough resolved rows that counting the other file's rows
// as its own would still look like a count it could have.
TEST_F(GapsTest, TheIndexHealthOfAFileWhoseIdsEncloseAnotherFilesRowsEqualsTheFullScan) {
  p_.write_source("src/lib.py", "def helper():\n    return 1\n");
  p_.reindex();
  auto helper = p_.writer().query_int64("SELECT id FROM symbols WHERE name = 'helper'");
  ASSERT_TRUE(helper.ok());
  const auto outer = p_.file("src/outer.py");
  const auto inner = p_.file("src/inner.py");
  const auto wide = p_.file("src/wide.py");
  const auto many = p_.file("src/many.py");
  int line = 1;
  // `outer` encloses a few rows of `inner`; `wide` encloses 1,100
  // unresolved ones of `many`.
  for (int k = 0; k < 6; ++k) p_.ref(outer, {.name = "helper", .target = *helper, .line = line++});
  // With the six bound rows before it this row starts the part of `outer` that is not resolved.
  // The three rows of `inner` that follow lie inside its id span, and two of them are unresolved
  // and must not be taken for its own.
  p_.ref(outer, {.name = "nowhere", .line = line++});
  p_.ref(inner, {.name = "nowhere", .line = line++});
  p_.ref(inner, {.name = "helper", .line = line++});
  p_.ref(inner, {.name = "helper", .target = *helper, .line = line++});
  p_.ref(outer, {.name = "q", .line = line++, .qualifier = "m", .qualified = 1});
  for (int k = 0; k < 1200; ++k) p_.ref(wide, {.name = "helper", .target = *helper, .line = line++});
  // Half of the rows have no candidate and half name the unique helper, so the file answers
  // 1100/0/550/0/550. Counted by mistake for `wide`, they would still fit below its 1200 bound
  // references.
  for (int k = 0; k < 1100; ++k) p_.ref(many, {.name = k % 2 ? "nowhere" : "helper", .line = line++});
  // Closes the span of `wide` around all rows of `many`. The file has 1201 references with this
  // one as its only unresolved row, so the right answer is 1201/1200/1/0/0.
  p_.ref(wide, {.name = "nowhere", .line = line++});
  // This last row stretches the id span of `outer` over the rows of `wide` and `many` too. The
  // file has 9 references: 6 bound, 1 qualified and 2 without a candidate, because helper is a
  // function and a method call finds no method of that name.
  p_.ref(outer, {.name = "helper", .kind = "method_call", .line = line++});
  p_.commit();
  auto kept = p_.index().index_health(kOverviewHealthAsked);
  ASSERT_TRUE(kept.ok()) << kept.error().one_line();
  auto scope = on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); });
  auto full = on_lease(p_.index(), [&](Connection& c) { return index_health_full_scan(c, scope, kOverviewHealthAsked); });
  ASSERT_TRUE(full.ok()) << full.error().one_line();
  EXPECT_EQ(health_rows(*kept), health_rows(*full));
}

class IdentityTest : public ::testing::Test {
 protected:
  // Packs the answer into one string: status, then id and evidence if present, then the candidates
  // as name, path and line. One comparison thus checks that nothing extra came back. An error
  // becomes text as well and fails the comparison with its message.
  std::string resolve(const std::string& path, const std::string& name, const std::string& fingerprint,
                      const std::string& kind = "function") {
    auto r = p_.index().resolve_symbol_identity(path, name, kind, fingerprint);
    if (!r.ok()) return "error: " + r.error().one_line();
    std::string out = r->status;
    if (r->symbol_id) out += " " + std::to_string(*r->symbol_id);
    if (r->evidence) out += " " + *r->evidence;
    for (const auto& c : r->candidates) out += " [" + c.name + "@" + c.path + ":" + std::to_string(c.start_line) + "]";
    return out;
  }
  // A handle is two fingerprints joined by a dot: the signature as written, and its shape, which
  // is worked out with the symbol's name given. The shape still matches after a plain rename, as
  // the old_name case shows; the first part does not.
  static std::string handle(const std::string& signature, const std::string& name) {
    return fingerprint_text(signature) + "." + shape_fingerprint(signature, name);
  }
  AnalysisProject p_;
};

TEST_F(IdentityTest, StatusesOfAHandleAfterEdits) {
  auto a = p_.file("src/a.py");
  auto b = p_.file("src/b.py");
  const std::string sig = "def load(path, mode)";
  auto load = p_.symbol(a, {.name = "load", .signature = sig});
  auto moved = p_.symbol(b, {.name = "moved", .signature = "def moved(x)"});
  p_.symbol(a, {.name = "over", .line = 10, .signature = "def over(a)"});
  p_.symbol(a, {.name = "over", .line = 5, .signature = "def over(a, b)"});
  p_.symbol(a, {.name = "fresh_name", .line = 20, .signature = "def fresh_name(y, z)"});
  p_.symbol(b, {.name = "Q", .line = 30, .signature = "def Q()", .qualified_name = "pkg.Q"});
  auto bare = p_.symbol(a, {.name = "bare", .line = 40});

  EXPECT_EQ(resolve("src/a.py", "load", handle(sig, "load")), "exact " + std::to_string(load));
  // Path and name still match, so a different signature is reported as a change of the same
  // symbol.
  EXPECT_EQ(resolve("src/a.py", "load", handle("def load(path)", "load")),
            "moved_or_changed " + std::to_string(load) + " signature_changed");
  // Here the path differs and the signature agrees, which is enough to follow the symbol to
  // src/b.py. When both differ, as in the next case, nothing ties the handle to that symbol and it
  // is missing.
  EXPECT_EQ(resolve("src/old.py", "moved", handle("def moved(x)", "moved")),
            "moved_or_changed " + std::to_string(moved) + " path_changed");
  EXPECT_EQ(resolve("src/old.py", "moved", handle("def moved(x, y)", "moved")), "missing");
  EXPECT_EQ(resolve("src/a.py", "over", handle("def over(a)", "over")),
            "ambiguous [over@src/a.py:5] [over@src/a.py:10]");
  // Renamed in place: found by shape, offered as the only candidate.
  EXPECT_EQ(resolve("src/a.py", "old_name", handle("def old_name(y, z)", "old_name")),
            "ambiguous [fresh_name@src/a.py:20]");
  // The same rename as before, but the handle has only the signature part. Without the shape there
  // is nothing to find the new name by.
  EXPECT_EQ(resolve("src/a.py", "old_name", fingerprint_text(std::string_view("def old_name(y, z)"))), "missing");
  // A symbol without a signature has a fingerprint too. It confirms `bare` when path and name
  // match, but it must not lead from an unknown name to some other symbol that also has no
  // signature.
  EXPECT_EQ(resolve("src/a.py", "gone", fingerprint_text(std::nullopt)), "missing");
  EXPECT_EQ(resolve("src/a.py", "bare", fingerprint_text(std::nullopt)), "exact " + std::to_string(bare));
  // A symbol with a qualified name is found by that name. Its id was not stored when it was added,
  // so only the status at the start of the string is compared.
  EXPECT_EQ(resolve("src/b.py", "pkg.Q", handle("def Q()", "Q")).substr(0, 5), "exact");
  // The short name does not match the qualified one, and the handle has no shape part to fall back
  // on, so the symbol is reported as missing.
  EXPECT_EQ(resolve("src/b.py", "Q", fingerprint_text(std::string_view("def Q()"))), "missing");
}

}  // namespace
}  // namespace vossik::daemon::testing
