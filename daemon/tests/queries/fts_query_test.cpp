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

}  // namespace
}  // namespace vossik::daemon
