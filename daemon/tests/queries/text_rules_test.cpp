// The pure text rules: fingerprints, the identifier test, operator words, the
// name-word splitter, LIKE escaping and the name-token matching.
#include <gtest/gtest.h>

#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/symbols/symbol_search_internal.hpp"
#include "queries/text/text_rules_internal.hpp"

namespace vossik::daemon {
namespace {

TEST(Fingerprints, FnvOverTheCollapsedText) {
  // Missing, empty and blank text share one value. Whitespace collapses to nothing, so no byte is
  // mixed in and the hash keeps its starting value.
  EXPECT_EQ(fingerprint_text(std::nullopt), "cbf29ce484222325");
  EXPECT_EQ(fingerprint_text(""), "cbf29ce484222325");
  EXPECT_EQ(fingerprint_text(" \t\n "), "cbf29ce484222325");
  EXPECT_EQ(fingerprint_text("abc"), "e71fa2190541574b");
  // Runs of any length count as one space and the ends are trimmed. U+00A0 and U+3000 count as
  // whitespace too, so all five hash alike.
  for (const char* spaced : {"a b", "a\tb", "  a \n\n  b  ", "a\u00A0b", "a\u3000b"}) {
    EXPECT_EQ(fingerprint_text(spaced), "e63f991904833892") << spaced;
  }
  // U+FEFF is not whitespace to the collapse: it stays in the text and changes the hash.
  EXPECT_NE(fingerprint_text("a\uFEFFb"), "e63f991904833892");
  EXPECT_EQ(collapse_whitespace("  fn  foo(\n x ) "), "fn foo( x )");
}

TEST(Fingerprints, ShapeReplacesTheOwnNameAsAWholeWord) {
  // The own name is the last segment of `m::foo`. `Foo` differs in case and `foo_bar` is a longer
  // word, so only the first of the three becomes `$NAME`.
  EXPECT_EQ(shape_fingerprint("fn foo(x: Foo) -> foo_bar", "m::foo"),
            fingerprint_text("fn $NAME(x: Foo) -> foo_bar"));
  // Renaming the symbol and its uses in its own signature keeps the shape.
  EXPECT_EQ(shape_fingerprint("def load(load_all)", "load"), shape_fingerprint("def fetch(load_all)", "fetch"));
  EXPECT_NE(fingerprint_text("def load(x)"), fingerprint_text("def fetch(x)"));
  EXPECT_EQ(shape_fingerprint("x", ""), fingerprint_text("x"));
  EXPECT_EQ(short_name("a::b::c"), "c");
  EXPECT_EQ(short_name("Foo#bar"), "bar");
  // A trailing separator is dropped rather than yielding an empty name, and a text made of
  // separators alone comes back whole.
  EXPECT_EQ(short_name("name."), "name");
  EXPECT_EQ(short_name("::"), "::");
}

TEST(IdentifierRule, AsciiWordsWithRubysSuffixes) {
  struct Case {
    const char* lang;
    const char* name;
    bool yes;
  };
  // The suffixes `?`, `!` and `=` pass only for Ruby, also when it is spelled `tree-sitter/ruby`,
  // and only after a name: a bare `?` fails. A leading digit or `$` is accepted.
  const Case cases[] = {
      {"ruby", "valid?", true},     {"ruby", "save!", true},  {"tree-sitter/ruby", "value=", true},
      {"", "valid?", false},        {"ruby", "?", false},     {"", "$scope", true},
      {"python", "2fa", true},      {"", "h\u00E9llo", false}, {"", "a-b", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_identifier_for_lang(c.lang, c.name), c.yes) << c.lang << " " << c.name;
  EXPECT_TRUE(is_fts_operator_word("NEAR"));
  EXPECT_FALSE(is_fts_operator_word("NEAR/2"));
  EXPECT_FALSE(is_fts_operator_word("NOTE"));
  EXPECT_FALSE(is_fts_operator_word("or"));
}

TEST(NameWords, SplitAtCaseChangesAndPunctuation) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_name_words("getUserName"), (W{"get", "user", "name"}));
  // A run of capitals gives its last letter to the lower-case word after it: XML then Http, and
  // below AB then Cdef.
  EXPECT_EQ(split_name_words("XMLHttpRequest"), (W{"xml", "http", "request"}));
  EXPECT_EQ(split_name_words("ABCdef"), (W{"ab", "cdef"}));
  // After a digit only a capital starts a new word, so `parse2Body` splits and `foo2bar` stays
  // whole.
  EXPECT_EQ(split_name_words("parse2Body"), (W{"parse2", "body"}));
  EXPECT_EQ(split_name_words("foo2bar"), (W{"foo2bar"}));
  EXPECT_EQ(split_name_words("__init__"), (W{"init"}));
  EXPECT_EQ(split_name_words("snake_case"), (W{"snake", "case"}));
  EXPECT_EQ(split_name_words("get-user.get%user"), (W{"get", "user", "get", "user"}));
  EXPECT_EQ(split_name_words("\u00C9t\u00E9Long"), (W{"\u00E9t\u00E9", "long"}));
}

TEST(NameWords, EscapedForLikeOncePerCharacter) {
  // Escaping must be a single pass. A second pass over the output would double the backslashes
  // just added; here two characters become exactly four.
  EXPECT_EQ(escape_like_pattern("\\%"), "\\\\\\%");
  EXPECT_EQ(escape_like_pattern("a_b%"), "a\\_b\\%");
}

TEST(NameTokenMatching, EveryQueryWordBeginsADifferentNameWord) {
  auto words = split_name_words;
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::size_t> extra;
  };
  // `extra` counts the name words no query word claimed. Order is free and a prefix is enough, but
  // each name word serves once: the second `user` finds nothing left in `user_name`, hence no
  // match.
  const Case cases[] = {
      {"getUser", "UserGetter", 0},
      {"getUser", "get_current_user", 1},
      {"getUserName", "getUsername", std::nullopt},
      {"user user", "user_name", std::nullopt},
      {"user user", "user_user_id", 1},
      {"ab", "abc", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_token_match(words(c.query), words(c.name)), c.extra) << c.query << " / " << c.name;
  }
}

}  // namespace
}  // namespace vossik::daemon
