// Refusing input the Ruby grammar would abort on: heredoc delimiters too
// long for its saved state, found before the file reaches the parser.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/grammars_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {
namespace {

constexpr const char* kReason = "heredoc delimiter longer than 255 bytes: the Ruby grammar cannot parse this file";

std::string word(std::size_t n) { return std::string(n, 'E'); }

std::string repeat(const std::string& text, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += text;
  return s;
}

// A heredoc with the given opener (`<<` plus marker) and delimiter, the
// delimiter quoted with `quote` when not 0.
std::string heredoc(std::string_view opener, char quote, const std::string& delimiter) {
  std::string s = "x = ";
  s += opener;
  if (quote != 0) s += quote;
  s += delimiter;
  if (quote != 0) s += quote;
  s += "\n  body\n" + delimiter + "\nputs x\n";
  return s;
}

TEST(ParseGuard, RubyHeredocDelimiters) {
  struct Case {
    const char* name;
    std::string source;
    bool refused;
  };
  const std::string e255 = word(255);
  const std::string e256 = word(256);
  const std::string x = "\xC3\xA9";  // two bytes, one character
  const std::vector<Case> cases = {
      {"short identifier", heredoc("<<", 0, "EOS"), false},
      {"identifier of 255 bytes", heredoc("<<", 0, e255), false},
      {"identifier of 256 bytes", heredoc("<<", 0, e256), true},
      {"squiggly, 256", heredoc("<<~", 0, e256), true},
      {"dash, 256", heredoc("<<-", 0, e256), true},
      {"squiggly, 255", heredoc("<<~", 0, e255), false},
      {"single quotes, 255", heredoc("<<", '\'', e255), false},
      {"single quotes, 256", heredoc("<<", '\'', e256), true},
      {"double quotes, 256", heredoc("<<~", '"', e256), true},
      {"backquotes, 256", heredoc("<<-", '`', e256), true},
      {"backquotes, 255", heredoc("<<-", '`', e255), false},
      {"quoted words may hold spaces", heredoc("<<", '"', word(200) + " " + word(60)), true},
      {"unclosed quote runs to the end of the file", "x = <<'" + e256, true},
      {"unclosed quote, 255 bytes to the end", "x = <<'" + e255, false},
      {"non-ASCII bytes count as bytes", heredoc("<<", 0, word(254) + x), true},
      {"long identifier not after <<", "def " + e256 + "; end\n" + e256 + "\n", false},
      {"long identifier after a spaced <<", "a << " + e256 + "\n", false},
      {"long identifier after <<=", "a <<= " + e256 + "\n", false},
      {"long string after a spaced <<", "a << '" + e256 + "'\n", false},
      {"opener at the very end", "x = <<", false},
      {"second of two openers", heredoc("<<", 0, "A") + heredoc("<<~", 0, e256), true},
      {"opener inside run of <", "x = <<<<" + e256 + "\n", true},
      // From 1020 characters on the grammar no longer saves the delimiter.
      {"quoted, 1019 characters", heredoc("<<", '\'', word(1019)), true},
      {"quoted, 1020 characters", heredoc("<<", '\'', word(1020)), false},
      {"identifier, 1019 characters", heredoc("<<~", 0, word(1019)), true},
      {"identifier, 1020 characters", heredoc("<<~", 0, word(1020)), false},
      {"quoted, 1020 two-byte characters", heredoc("<<", '"', repeat(x, 1020)), false},
      {"quoted, 1019 two-byte characters", heredoc("<<", '"', repeat(x, 1019)), true},
      {"unclosed quote, long run to the end", "x = <<'" + word(5000), false},
      // Whether the scanner takes non-ASCII letters into a bare word depends
      // on the locale, so only the ASCII start is sure.
      {"identifier, ASCII start then non-ASCII", heredoc("<<", 0, word(300) + repeat(x, 900)), true},
      {"string '<<' with a quote far away", "a = '<<'\n" + word(300) + "\nb = 'c'\n", true},
  };
  for (const Case& c : cases) {
    const auto refusal = grammar_input_refusal("ruby", c.source);
    if (c.refused) {
      EXPECT_EQ(refusal, std::optional<std::string>(kReason)) << c.name;
    } else {
      EXPECT_EQ(refusal, std::nullopt) << c.name;
    }
  }
}

TEST(ParseGuard, OtherLanguagesAreNeverRefused) {
  const std::string source = heredoc("<<~", 0, word(300));
  for (const char* language : {"rust", "python", "typescript", "javascript", "csharp", "php", ""}) {
    EXPECT_EQ(grammar_input_refusal(language, source), std::nullopt) << language;
  }
  EXPECT_NE(grammar_input_refusal("ruby", source), std::nullopt);
}

void parse_ruby(const std::string& source) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), tree_sitter_ruby());
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size()));
  ts_tree_delete(tree);
}

// The guarded input really does take the process down when parsed, and the
// guard catches it; delimiters on either side of the failing range parse and
// pass.
TEST(ParseGuard, RefusedRubyFileWouldAbortTheParser) {
  for (const std::size_t length : {255, 1020, 1100}) {
    const std::string fine = heredoc("<<~", 0, word(length));
    EXPECT_EQ(grammar_input_refusal("ruby", fine), std::nullopt) << length;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          parse_ruby(fine);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << length;
  }
  for (const std::size_t length : {256, 300, 1019}) {
    const std::string fatal = heredoc("<<~", 0, word(length));
    EXPECT_NE(grammar_input_refusal("ruby", fatal), std::nullopt) << length;
#ifdef NDEBUG
    GTEST_SKIP() << "the grammar's assertion is compiled out in this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The grammar's assertion aborts; under a sanitizer its report ends the process first.
    EXPECT_DEATH(parse_ruby(fatal), "") << length;
#endif
  }
}

}  // namespace
}  // namespace vossik::plugins
