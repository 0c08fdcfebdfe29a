// How a full-text query is read: expression or one phrase, and which of its
// terms are too short for the trigram index to match.
#include <gtest/gtest.h>

#include "queries/text/fts_query_internal.hpp"

namespace vossik::daemon {
namespace {

std::string joined(const std::vector<std::string>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? "|" : "") + terms[i];
  return out + "]";
}

TEST(FtsQuery, ShortTermsAreJudgedInTheFormTheSearchRuns) {
  const struct {
    std::string query;
    std::string terms;
  } cases[] = {
      {"foo bar", "[]"},
      {"ab", "[ab]"},
      {"ab cd", "[]"},
      {"foo-bar", "[]"},
      {"x or yz", "[]"},
      {"x OR yz", "[x|yz]"},
      {"ab AND cd", "[ab|cd]"},
      {"AND ab cd", "[]"},
      {"fo*", "[fo]"},
      {"\"ab\"", "[ab]"},
      {"\"hi there\"", "[]"},
      {"\"a\"", "[a]"},
      {"NEAR(ab cd, 5)", "[ab|cd]"},
      {"path:ab", "[ab]"},
      {"{path content}: ab", "[ab]"},
      {"a \"b", "[]"},             // the unclosed quote is refused: one phrase of four characters
      {"", "[]"},
      {" \t\u3000 ", "[]"},
      {"  ab  ", "[ab]"},
      {"*", "[*]"},
      {"ab*cd*", "[]"},
      {"x OR yz OR x", "[x|yz|x]"},
      {"\"a\"\"b\"", "[]"},        // the phrase a"b has three characters
      {"foo:bar", "[]"},           // no column foo: refused, one phrase
      {"\u00e91 OR abc", "[\u00e91]"},  // characters, not bytes
      {"\u00e9\u00e9\u00e9 OR abc", "[]"},
  };
  for (const auto& c : cases) {
    auto terms = short_fts_terms(c.query);
    ASSERT_TRUE(terms.ok()) << c.query << ": " << terms.error().one_line();
    EXPECT_EQ(joined(*terms), c.terms) << c.query;
  }
}

TEST(FtsQuery, MatchTextIsTheExpressionOrOneQuotedPhrase) {
  auto parser = open_fts_query_parser();
  ASSERT_TRUE(parser.ok()) << parser.error().one_line();
  const struct {
    std::string query;
    std::optional<std::string> match;
  } cases[] = {
      {"  x OR yz ", "x OR yz"},
      {"foo bar", "\"foo bar\""},
      {"foo:bar", "\"foo:bar\""},
      {"a \"b", "\"a \"\"b\""},
      {"path:ab", "path:ab"},
      {" \u3000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_match_text(*parser, c.query), c.match) << c.query;
}


// A query too large to answer in time is refused before it runs, counted in
// the form the search runs it.
TEST(FtsQuery, AQueryBeyondTheLimitsIsRefusedInTheFormTheSearchRuns) {
  const auto terms_joined = [](std::size_t n, std::string_view term, std::string_view op) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += (i ? std::string(op) : "") + std::string(term);
    return q;
  };
  const std::size_t most = MAX_TEXT_QUERY_TERMS;
  const struct {
    std::string query;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {terms_joined(most, "abc", " OR "), ""},
      {terms_joined(most + 1, "abc", " OR "), "holds 33 search terms, more than the 32"},
      {terms_joined(20000, "abc", " OR "), "holds 20000 search terms"},
      // Terms too short for a sequence still count, and phrases count once.
      {terms_joined(most + 1, "ab", " OR "), "holds 33 search terms"},
      {terms_joined(most + 1, "\"ab cd\"", " OR "), "holds 33 search terms"},
      // Operators, column names and NEAR distances are no terms.
      {"NEAR(" + terms_joined(most, "abc", " ") + ", 10) AND path:abc", "holds 33 search terms"},
      {"content:(" + terms_joined(most, "abc", " OR ") + ")", ""},
      {"NEAR(" + terms_joined(most, "abc", " ") + ", 10)", ""},
      // Plain text is one phrase, judged by its sequences.
      {terms_joined(60, "ab", " "), ""},
      {std::string(MAX_TEXT_QUERY_SEQUENCES + 2, 'e'), ""},
      {std::string(MAX_TEXT_QUERY_SEQUENCES + 3, 'e'), "asks the full-text index for 257 three-character sequences"},
      {"\"" + std::string(MAX_TEXT_QUERY_SEQUENCES + 3, 'e') + "\"", "for 257 three-character sequences"},
      // Characters, not bytes.
      {terms_joined(MAX_TEXT_QUERY_SEQUENCES + 2, "\u00e9", ""), ""},
      // An expression the index refuses runs as one phrase of all of it.
      {terms_joined(20, "abcdefghij", " OR "), ""},
      {terms_joined(20, "abcdefghij", " OR ") + " OR zz:", "for 281 three-character sequences"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto refused = oversized_text_query(c.query);
    ASSERT_TRUE(refused.ok()) << refused.error().one_line();
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused->has_value()) << c.query.substr(0, 80) << ": " << refused->value_or("");
    } else {
      ASSERT_TRUE(refused->has_value()) << c.query.substr(0, 80);
      EXPECT_NE((*refused)->find(c.refusal), std::string::npos) << **refused;
    }
  }
}

}  // namespace
}  // namespace vossik::daemon
