/*
 * Checks how text is shortened, how whole words are found and how a JSON member is removed.
 * Shortening counts characters or estimated tokens and marks the cut. Word search runs in two
 * steps, a compiled pattern and then a filter that looks at the neighbouring characters, which
 * `scan` joins for the tests below.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "support/json_edit_internal.hpp"
#include "support/text_trim_internal.hpp"

namespace vossik::mcp_server {
namespace {

TEST(Trimming, Ellipsis) {
  EXPECT_EQ(truncate_with_ellipsis("abcde", 5), "abcde");
  EXPECT_EQ(truncate_with_ellipsis("abcde", 3), "abc\u2026");
  EXPECT_EQ(truncate_with_ellipsis("abcde", 0), "\u2026");
  // The limit counts code points, not bytes: each é takes two bytes but uses up one of the two
  // places.
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(truncate_with_ellipsis("\xF0\x9F\x98\x80" "ab", 1), "\xF0\x9F\x98\x80\u2026");
}

TEST(Trimming, Marker) {
  EXPECT_EQ(token_estimate(""), 0u);
  // Four characters make a token, rounded up, so 5 characters give 2.
  EXPECT_EQ(token_estimate("abcde"), 2u);
  auto whole = truncate_marker(std::string(40, 'x'), 10);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text.size(), 40u);
  auto cut = truncate_marker(std::string(41, 'x'), 10);
  EXPECT_TRUE(cut.truncated);
  // 41 characters come to 11 tokens, one over the limit. The cut keeps 24 characters, and with the
  // 13 of the marker the result stays under 40.
  EXPECT_EQ(cut.text, std::string(24, 'x') + "\u2026[truncated]\u2026");
  // With tiny limits 16 characters are still kept, so the result can exceed the limit. A text
  // shorter than that comes back whole, but with the marker.
  for (std::size_t tokens : {0u, 1u}) {
    EXPECT_EQ(truncate_marker(std::string(30, 'y'), tokens).text, std::string(16, 'y') + "\u2026[truncated]\u2026");
    EXPECT_EQ(truncate_marker("abcdefghi", tokens).text, "abcdefghi\u2026[truncated]\u2026");
  }
  EXPECT_EQ(truncate_marker("abc", 0).text, "abc\u2026[truncated]\u2026");
  EXPECT_FALSE(truncate_marker("abc", 1).truncated);  // within its one token
  EXPECT_EQ(truncate_marker("", 0).truncated, false);
}

TEST(WholeWord, WordCharacters) {
  for (char32_t c : {U'a', U'Z', U'7', U'_', U'\u00e9', U'\u0416', U'\u0663', U'\u216B', U'\u0301', U'\u203F', U'\u200C'})
    EXPECT_TRUE(is_word_char(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U' ', U'-', U'.', U'(', U'\u2014', U'\n'}) EXPECT_FALSE(is_word_char(c)) << static_cast<std::uint32_t>(c);
}

// Returns nullopt both for a refused pattern and for a text without matches, so a caller can't
// tell the two apart.
std::optional<WholeWordMatches> scan(std::string_view literal, std::string_view text, std::size_t max_lines = 20) {
  auto pattern = whole_word_pattern(literal);
  if (!pattern) return std::nullopt;
  return filter_whole_word_matches(text, *pattern, max_lines);
}

TEST(WholeWord, Boundaries) {
  struct Case {
    const char* literal;
    const char* text;
    std::uint32_t count;  // 0: no match
  };
  // The character before a match counts even if the literal starts with punctuation: `.bar` fails
  // in `x.bar` but matches in `x .bar`. In `aaa aa` both overlapping places in the first word are
  // rejected, leaving the last one.
  for (const Case& c : std::vector<Case>{
           {"foo", "Foo(x) foo(x)", 1},
           {"foo", "x.FOO", 0},
           {"foo", "x.foo", 1},
           {"foo", "foo.bar", 1},
           {"foo", "foobar _foo", 0},
           {"foo", "\u00e9foo", 0},
           {"caf\u00e9", "caf\u00e9s", 0},
           {"caf\u00e9", "un CAF\u00c9 noir", 0},
           {"caf\u00e9", "un caf\u00e9 noir", 1},
           {".bar", "foo.bar x.bar", 0},
           {".bar", "x .bar", 1},
           {"foo(", "xfoo( foo(", 1},
           {"aa", "aaa aa", 1},
           {"-x", "a-x b -x", 1},
           {"a.b", "axb a.b", 1},
           {"[i]+", "v[i]+ [i]+", 1},
           {"foo", "foo foo\nfoo", 3},
       }) {
    auto found = scan(c.literal, c.text);
    if (c.count == 0) {
      EXPECT_FALSE(found.has_value()) << c.literal << " in " << c.text;
    } else {
      ASSERT_TRUE(found.has_value()) << c.literal << " in " << c.text;
      EXPECT_EQ(found->count, c.count) << c.literal << " in " << c.text;
    }
  }
  auto aa = scan("aa", "aaa aa");
  EXPECT_EQ(aa->lines, std::vector<std::uint32_t>{1});
}

TEST(WholeWord, LinesAndTheirCap) {
  const std::string text = "x x x\n\n\nx\n";
  auto all = scan("x", text);
  EXPECT_EQ(all->count, 4u);
  EXPECT_EQ(all->lines, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_FALSE(all->lines_truncated);
  auto capped = scan("x", text, 1);
  EXPECT_EQ(capped->count, 4u);
  EXPECT_EQ(capped->lines, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(capped->lines_truncated);
  // A cap of 0 still yields one line.
  EXPECT_EQ(scan("x", text, 0)->lines, std::vector<std::uint32_t>{1});
}

TEST(WholeWord, PatternsTheEngineRefusesAndEmptyLiterals) {
  EXPECT_EQ(whole_word_pattern(""), nullptr);
  EXPECT_EQ(whole_word_pattern(std::string(1 << 20, 'a')), nullptr);
}

TEST(JsonEdit, RemovingMovesTheLastMemberIntoThePlace) {
  auto o = nlohmann::ordered_json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(erase_moving_last(o, "b"));
  // The last member `d` takes the place of `b`, so the order becomes a, d, c. Removing `c` next
  // moves nothing, as it is already last.
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(erase_moving_last(o, "c"));
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(erase_moving_last(o, "zz"));
  auto arr = nlohmann::ordered_json::array({1});
  EXPECT_FALSE(erase_moving_last(arr, "a"));
}

}  // namespace
}  // namespace vossik::mcp_server
