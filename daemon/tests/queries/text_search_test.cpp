// File listing, full-text search (expression probe, phrase quoting, filters)
// and the verification of each hit: the literal census, the excerpt's line
// and the hit's line.
#include <gtest/gtest.h>

#include "queries/sql/sql_internal.hpp"
#include "queries/text/files_text_internal.hpp"
#include "queries/text/fts_query_internal.hpp"
#include "queries/text/text_verify_internal.hpp"
#include "queries/text/trigram_snippet_internal.hpp"
#include "query_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

TEST(PhraseUnquoting, OneQuotedPhraseOnly) {
  // The blanks around the phrase and its outer quotes go, and each doubled quote inside reads as
  // one, which is how FTS5 spells a quote within a string.
  EXPECT_EQ(unquote_fts_phrase("  \"say \"\"hi\"\"\"  "), "say \"hi\"");
  EXPECT_EQ(unquote_fts_phrase("\"\""), "");
  EXPECT_EQ(unquote_fts_phrase("\"a\" \"b\""), std::nullopt);
  EXPECT_EQ(unquote_fts_phrase("\"a\" b"), std::nullopt);
  // The last two quotes read as one escaped quote, so the phrase never closes and is not unquoted.
  EXPECT_EQ(unquote_fts_phrase("\"a\"\""), std::nullopt);
  EXPECT_EQ(unquote_fts_phrase("\""), std::nullopt);
  EXPECT_EQ(unquote_fts_phrase("plain"), std::nullopt);
}

TEST(LiteralCensus, CountsPerLineWithoutOverlap) {
  std::string text = "a\nb\nWIDGET and Widget\n" + std::string("x\n") + "x\nx\nx\nx\nwidget widget\n";
  auto census = count_literal_lines(text, "widget", TEXT_MATCH_LINES_CAP);
  ASSERT_TRUE(census.has_value());
  EXPECT_EQ(census->count, 4u);
  EXPECT_EQ(census->lines, (std::vector<std::uint32_t>{3, 9}));
  EXPECT_FALSE(census->truncated);
  // The search resumes after the end of a match: `aaaa` holds `aa` at 0 and 2, and the overlapping
  // one at 1 is not counted.
  EXPECT_EQ(count_literal_lines("aaaa", "aa", 20)->count, 2u);
  // Folding reaches past ASCII, so the accented capitals match their small letters.
  EXPECT_EQ(count_literal_lines("\u00C9T\u00C9 \u00E9t\u00E9", "\u00e9t\u00e9", 20)->count, 2u);
  EXPECT_FALSE(count_literal_lines("abc", "", 20).has_value());
  EXPECT_FALSE(count_literal_lines("abc", "zz", 20).has_value());
  std::string many;
  for (int i = 0; i < 25; ++i) many += "hit\n";
  // The cap bounds the list of lines, not the count: 25 matching lines give 20 listed, the
  // truncated flag and a count of 25.
  auto capped = count_literal_lines(many, "hit", TEXT_MATCH_LINES_CAP);
  EXPECT_EQ(capped->lines.size(), 20u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->count, 25u);
  // Only the text is folded here; the needle must arrive folded. That is why the mixed-case needle
  // below finds nothing even in an identical text.
  EXPECT_EQ(first_line_containing_folded("one\r\nParseConfig here\n", "parseconfig"), 2u);
  EXPECT_FALSE(first_line_containing_folded("ParseConfig", "ParseConfig").has_value());
}

TEST(SnippetLine, TellsHighlightsFromMarkersInTheSource) {
  struct Case {
    std::string snippet, body, needle;
    std::optional<std::uint32_t> line;
  };
  // A line is given only when one place in the body fits the excerpt; any ambiguity yields
  // nullopt, not a guess. An excerpt over several lines reports the line it begins on. `needle`
  // matters for excerpts without a highlight.
  const Case cases[] = {
      // A highlighted term on a unique line.
      {"calls <<parse_config>> with the options", "a\nb\nnext calls parse_config with the options here\n", "", 3},
      // A left shift in the source, the highlight further on: located where
      // the line cannot be read without the highlight.
      {"x << 2 then <<needle>> value here", "x << 2 then needle value here\n", "", 1},
      // The markers match the line both literally and as a highlight: unknown.
      {"shift <<x>> into place now", "shift <<x>> into place now; shift x into place now\n", "", std::nullopt},
      // Only literally: passed over, and nothing else decides.
      {"shift <<x>> into place now", "shift <<x>> into place now\n", "", std::nullopt},
      // Two windows match: unknown.
      {"the <<same>> line text again", "the same line text again\nthe same line text again\n", "", std::nullopt},
      // An excerpt over two lines that begins in mid-line.
      {"end of <<first>>\nstart of second", "zz\nthe end of first\nstart of second and more\n", "", 2},
      // Too little text to search.
      {"<<ab>>", "ab\n", "", std::nullopt},
      // Lines without the excerpt's longest plain run are passed over, but a
      // byte that is no UTF-8 reads as U+FFFD whichever byte it is.
      {"calls <<parse_config>> with the opt\xffons", "calls parse_config\nnext calls parse_config with the opt\xfeons\n",
       "", 2},
      // No highlight: one plain piece found once, inside the literal.
      {"configured value", "one\nthe configured value here\n", "configured value", 2},
      {"configured value", "configured value\nconfigured value\n", "configured value", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_snippet_line(c.snippet, c.body, c.needle), c.line) << c.snippet;
}

TEST(TextHitLine, CensusThenExcerptThenHighlightedTerms) {
  // The body holds the literal, so the census decides: its first line, 2, becomes the hit's line,
  // whatever the excerpt says.
  auto census = verify_text_match("a", "python", "code", "x", "zero\nhas needle\n", std::string("needle"), "needle");
  EXPECT_EQ(census.line, 2u);
  ASSERT_TRUE(census.matches_in_file.has_value());
  EXPECT_FALSE(census.matches_in_file_unmeasured.has_value());
  auto terms = verify_text_match("a", "python", "code", "<<Foo>> and <<bar>>", "one\ntwo bar\nfoo three\n",
                                 std::nullopt, "");
  EXPECT_EQ(terms.line, 2u);
  EXPECT_EQ(terms.matches_in_file_unmeasured, "no_literal_spelling");
  // When nothing places the hit the line falls back to 1, and the reason given for the missing
  // count blames the body, not the query.
  auto absent = verify_text_match("a", "python", "code", "nothing", "", std::string(""), "");
  EXPECT_EQ(absent.line, 1u);
  EXPECT_EQ(absent.matches_in_file_unmeasured, "literal_absent_from_body");
}

TEST(ExpressionCandidates, OnlyQueriesThatMayParseAreProbed) {
  // Passing here only makes a query a candidate. `"open` passes although its quote never closes;
  // whether it parses is found out by running it.
  for (const char* yes : {"name:foo", "\"open", "pars*", "a OR b", "(x)"}) EXPECT_TRUE(looks_like_fts_expression(yes)) << yes;
  // An upper-case OR needs a word on both sides, and a star must close one plain word: `pars*`
  // passes above, while `a*b*` and `pa-rs*` do not.
  for (const char* no : {"parse_config", "OR b c", "a b OR", "a or b", "*", "a*b*", "pa-rs*"}) {
    EXPECT_FALSE(looks_like_fts_expression(no)) << no;
  }
}

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() { index_ = local_index_of(project_, 2); }
  // Declared before `index_`, so it is destroyed after it: the project and its database outlive
  // the index that reads them.
  IndexedProject project_;
  std::shared_ptr<LocalIndex> index_;
};

TEST_F(SearchTest, ListFilesPagesByGlob) {
  auto page = index_->list_files("src/*", 1, 0);
  ASSERT_TRUE(page.ok()) << page.error().one_line();
  EXPECT_EQ(page->total, 2u);  // GLOB's * crosses "/"
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].path, "src/app/main.py");
  EXPECT_EQ(page->rows[0].symbols, 1u);
  // A limit of 0 asks for the count alone: no rows, yet the total still covers all four files of
  // the fixture.
  auto totals = index_->list_files("*", 0, 0);
  EXPECT_TRUE(totals->rows.empty());
  EXPECT_EQ(totals->total, 4u);
  auto second = index_->list_files("src/*", 1, 1);  // the next page, its count kept
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->total, 2u);
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_NE(second->rows[0].path, "src/app/main.py");
  // A commit: the kept count is not the new state's.
  project_.write("src/app/extra.py", "def extra():\n    return 1\n");
  // The listing reads the database, not the disk, so the new file shows only after this run: 4 + 1
  // files in all, 2 + 1 under `src/`.
  project_.reindex();
  EXPECT_EQ(index_->list_files("*", 0, 0)->total, 5u);
  EXPECT_EQ(index_->list_files("src/*", 1, 0)->total, 3u);
}

TEST_F(SearchTest, SearchTextQuotesPlainTextAndProbesExpressions) {
  // The parentheses must be taken as text, not as FTS5 syntax. `helper(2)` stands once in
  // `models.py` and once in `test_models.py`; `main.py` has only `helper(1)` and does not match.
  // The trailing numbers are context tokens, limit and offset.
  auto plain = index_->search_text("helper(2)", std::nullopt, std::nullopt, std::nullopt, 32, 20, 0);
  ASSERT_TRUE(plain.ok()) << plain.error().one_line();
  EXPECT_EQ(plain->total, 2u);
  for (const auto& hit : plain->rows) {
    ASSERT_TRUE(hit.matches_in_file.has_value()) << hit.path;
    EXPECT_EQ(hit.matches_in_file->count, 1u);
  }
  // `models.py` matches by `render` alone and `main.py` by both terms. An expression has no single
  // literal to count, so each hit carries a reason instead of a census.
  auto expr = index_->search_text("render OR missing_call", std::nullopt, std::nullopt, std::nullopt, 32, 20, 0);
  ASSERT_TRUE(expr.ok());
  EXPECT_EQ(expr->total, 2u);
  EXPECT_EQ(expr->rows[0].matches_in_file_unmeasured, "no_literal_spelling");
  auto broken = index_->search_text("\"open", std::nullopt, std::nullopt, std::nullopt, 32, 20, 0);
  ASSERT_TRUE(broken.ok());  // searched as a phrase instead
  // Blanks around the category are trimmed, so this filter works and leaves only the notes, the
  // one file that is not code.
  auto text_only = index_->search_text("helper", std::nullopt, std::nullopt, std::string(" text "), 32, 20, 0);
  ASSERT_TRUE(text_only.ok());
  ASSERT_EQ(text_only->total, 1u);
  EXPECT_EQ(text_only->rows[0].path, "NOTES.md");
  EXPECT_EQ(text_only->rows[0].line, 1u);
  // Case is not forgiven as blanks are. An unknown category is an error, so a misspelled filter
  // cannot pass for a search without results.
  auto bad = index_->search_text("helper", std::nullopt, std::nullopt, std::string("Code"), 32, 20, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid category: Code \u2014 must be \"code\" or \"text\"");
  auto blank = index_->search_text("   ", std::nullopt, std::nullopt, std::nullopt, 32, 20, 0);
  EXPECT_EQ(blank->total, 0u);
  // All three Python files contain `helper`, but only one lies under `tests/`: the filters
  // combine. Zero context tokens are accepted as well.
  auto langs = index_->search_text("helper", std::string("python"), std::string("tests/*"), std::nullopt, 0, 20, 0);
  ASSERT_TRUE(langs.ok());
  EXPECT_EQ(langs->total, 1u);
}

// The page statement as the search runs it keeps FTS5's rank order: no
// sort of its own.
TEST_F(SearchTest, ThePageKeepsTheFullTextRankOrder) {
  // The query body runs on a leased connection while its statements are traced with their bound
  // values. Plans are then asked for on that same connection, and only for statements that contain
  // `ORDER BY rank`.
  auto runs = on_lease(*index_, [](indexer::db::Connection& c) {
    return plans_of(c, "ORDER BY rank", [](indexer::db::Connection& conn) {
      auto page = query_search_text(conn, "helper", std::string("python"), std::nullopt, std::nullopt, 32, 20, 0);
      // A failed or empty search would say nothing about the page statement, so the query has to
      // match something first.
      EXPECT_TRUE(page.ok() && page->total > 0);
    });
  });
  // Without this check the loop below would pass over an empty list, for instance once the marker
  // text no longer occurs in the statement.
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) {
    // SQLite reports a separate sort with this phrase. Such a sort must collect the whole result
    // before the first row comes out, so a small page would cost as much as all matches. The
    // second check shows that the rows come from the virtual table's own index.
    EXPECT_EQ(run.plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << run.text << "\n" << run.plan;
    EXPECT_NE(run.plan.find("VIRTUAL TABLE INDEX"), std::string::npos) << run.text << "\n" << run.plan;
  }
}

// The pool's connections make the page's excerpts without tokenising whole
// files, and they are FTS5's own excerpts.
TEST_F(SearchTest, PooledConnectionsMakeFts5sExcerptsByCharacter) {
  sqlite3* scratch = nullptr;
  sqlite3_open(":memory:", &scratch);
  // A throwaway connection answers whether the function can be installed with the linked SQLite at
  // all. If not, the counter read below would not move and the test has nothing to compare.
  const bool reproduced = install_trigram_snippet(scratch);
  sqlite3_close(scratch);
  if (!reproduced) GTEST_SKIP() << "another SQLite release than the one reproduced: its own snippet() serves";
  // The counter is shared and keeps growing, so only the difference across the search is
  // meaningful, not its value.
  const std::uint64_t before = snippets_by_character();
  auto page = index_->search_text("helper", std::nullopt, std::nullopt, std::nullopt, 6, 20, 0);
  ASSERT_TRUE(page.ok()) << page.error().one_line();
  ASSERT_FALSE(page->rows.empty());
  // Exactly one excerpt by character for each returned row: none fell back to tokenising the whole
  // column, and none was made twice.
  EXPECT_EQ(snippets_by_character() - before, page->rows.size());
  // The same statement on a connection of FTS5's own.
  auto plain = indexer::db::Connection::open(project_.db_path(), indexer::db::OpenMode::ReadOnly);
  ASSERT_TRUE(plain.ok());
  auto theirs = query_search_text(plain.value(), "helper", std::nullopt, std::nullopt, std::nullopt, 6, 20, 0);
  ASSERT_TRUE(theirs.ok());
  ASSERT_EQ(theirs->rows.size(), page->rows.size());
  for (std::size_t i = 0; i < page->rows.size(); ++i) EXPECT_EQ(page->rows[i].snippet, theirs->rows[i].snippet) << i;
}

// One hit as text, every field that reaches a reply.
std::string hit_text(const TextHit& h) {
  std::string out = h.path + "|" + h.lang + "|" + h.kind + "|" + std::to_string(h.line) + "|" + h.snippet + "|";
  if (h.matches_in_file) {
    out += std::to_string(h.matches_in_file->count) + ":";
    for (auto l : h.matches_in_file->lines) out += std::to_string(l) + ",";
    out += h.matches_in_file->lines_truncated ? "+" : "";
  }
  out += "|" + h.matches_in_file_unmeasured.value_or("-") + "|";
  out += h.snippet_line ? std::to_string(*h.snippet_line) : "-";
  return out;
}

TEST_F(SearchTest, BareFilesKeepThePageOrderAndRowsRepeatThePage) {
  // Files of equal rank among others, so ties must fall as the page has them.
  for (int i = 0; i < 24; ++i) {
    std::string body = i % 3 == 0 ? "def helper():\n    return 1\n" : "x = 1\n# helper helper " + std::to_string(i) + "\n";
    project_.write("pkg/m" + std::to_string(i) + (i % 4 == 0 ? ".md" : ".py"), body);
  }
  // Indexed but without the word `helper`: it is named further down to show that such a file is
  // left out of the rows.
  project_.write("pkg/plain.py", "x = 2\n");
  project_.reindex();
  struct Filters {
    std::optional<std::string> lang, glob, category;
  };
  // No filter, each of the three alone, then all together, so that each must act in the bare
  // listing as it does in the full search.
  const Filters cases[] = {{}, {std::string("python"), {}, {}}, {{}, std::string("pkg/*"), {}},
                           {{}, {}, std::string("code")}, {std::string("python"), std::string("pkg/*"), std::string("code")}};
  for (const auto& f : cases) {
    auto full = index_->search_text("helper", f.lang, f.glob, f.category, 32, 1000, 0);
    auto files = index_->search_text_files("helper", f.lang, f.glob, f.category, 32, 1000);
    ASSERT_TRUE(full.ok() && files.ok());
    // The bare page declares its rows unfinished: excerpt, line and census are still to be had
    // from `search_text_rows`.
    EXPECT_FALSE(files->rows_complete);
    EXPECT_EQ(files->page.total, full->total);
    ASSERT_EQ(files->page.rows.size(), full->rows.size());
    for (std::size_t i = 0; i < full->rows.size(); ++i) {
      const TextHit& bare = files->page.rows[i];
      // Path, language and kind are what a bare row is compared on, index by index, so a tie
      // broken differently would fail here.
      EXPECT_EQ(bare.path + bare.lang + bare.kind, full->rows[i].path + full->rows[i].lang + full->rows[i].kind) << i;
      EXPECT_FALSE(bare.matches_in_file_unmeasured.has_value());
    }
    EXPECT_EQ(index_->search_text_files("helper", f.lang, f.glob, f.category, 32, 0)->page.total, full->total);
  }

  // The 9 context tokens must be the same in the calls below, because the excerpts are compared
  // too. At least six rows are needed since index 5 is used.
  auto full = index_->search_text("helper", std::nullopt, std::nullopt, std::nullopt, 9, 1000, 0);
  ASSERT_GE(full->rows.size(), 6u);
  // Named in another order, with a file that is not indexed and one the
  // query does not match.
  auto rows = index_->search_text_rows("helper", 9, {full->rows[5].path, full->rows[0].path, "pkg/absent.py",
                                                     "pkg/plain.py", full->rows[2].path});
  ASSERT_TRUE(rows.ok()) << rows.error().one_line();
  std::vector<std::string> got, want{hit_text(full->rows[5]), hit_text(full->rows[0]), hit_text(full->rows[2])};
  for (const auto& r : rows->rows) got.push_back(hit_text(r));
  EXPECT_EQ(got, want);
  EXPECT_EQ(rows->total, 3u);
  // An empty list of paths means no rows, not all of them.
  EXPECT_TRUE(index_->search_text_rows("helper", 9, {})->rows.empty());
  // Spread over several connections, the same rows in the same order.
  auto wide = local_index_of(project_, 6);
  auto spread = wide->search_text_rows("helper", 9, {full->rows[5].path, full->rows[0].path, "pkg/absent.py",
                                                     "pkg/plain.py", full->rows[2].path});
  ASSERT_TRUE(spread.ok()) << spread.error().one_line();
  std::vector<std::string> spread_got;
  for (const auto& r : spread->rows) spread_got.push_back(hit_text(r));
  EXPECT_EQ(spread_got, want);
  EXPECT_EQ(spread->total, 3u);

  // That an expression has no literal follows from the query alone, so here even the bare rows
  // carry the reason, unlike those of a plain word above.
  auto expression = index_->search_text_files("render OR missing_call", std::nullopt, std::nullopt, std::nullopt, 32, 5);
  ASSERT_TRUE(expression.ok());
  ASSERT_FALSE(expression->page.rows.empty());
  for (const auto& r : expression->page.rows) EXPECT_EQ(r.matches_in_file_unmeasured, "no_literal_spelling");
}

TEST_F(SearchTest, FilteredCountsOfAnAbsentLiteral) {
  const struct {
    std::optional<std::string> lang, glob, category;
    std::uint64_t total;
  } cases[] = {
      {std::string("python"), {}, {}, 2}, {{}, {}, std::string("code"), 2}, {{}, std::string("tests/*"), {}, 1},
      {std::string("markdown"), {}, std::string("text"), 0}, {std::string("python"), std::string("zz/*"), std::string("code"), 0},
  };
  // The limit of 0 leaves only the count, which must respect the filters. `helper(2)` is in two
  // Python files, one of them under `tests/`; the notes say `helper` without the call, so the
  // markdown case gives 0.
  for (const auto& c : cases) {
    auto page = index_->search_text("helper(2)", c.lang, c.glob, c.category, 32, 0, 0);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, c.total) << c.lang.value_or("-") << c.glob.value_or("-") << c.category.value_or("-");
    EXPECT_TRUE(page->rows.empty());
    // A literal found nowhere must count 0 under every filter: a filter may only narrow the
    // matches, never add files of its own.
    EXPECT_EQ(index_->search_text("zqxj-absent", c.lang, c.glob, c.category, 32, 20, 0)->total, 0u);
  }
}

}  // namespace
}  // namespace vossik::daemon::testing
