// The guard around the Ruby grammar's scanner: a heredoc start the scanner
// really reads with a delimiter it cannot keep refuses the file; anything
// else, "<<" in strings, comments and heredoc bodies included, parses.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/grammars_internal.hpp"
#include "core/walkers_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {
namespace {

std::string word(std::size_t n) { return std::string(n, 'E'); }

std::string repeat_text(const std::string& text, std::size_t n) {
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

using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;

ParserPtr guard_parser_for(const TSLanguage* language) {
  ParserPtr parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), language);
  return parser;
}

// The refusal a parse with the guarded grammar ends in, if any.
std::optional<std::string> refusal(const std::string& source) {
  ParserPtr parser = guard_parser_for(guarded_ruby_grammar());
  auto parsed = parse_within_budget(parser.get(), source, parse_budget_for(source.size()));
  if (auto* text = std::get_if<std::string>(&parsed)) return *text;
  EXPECT_NE(std::get<TreePtr>(parsed), nullptr);
  return std::nullopt;
}

#ifndef NDEBUG
// The grammar without the heredoc guard, its saved state bounded as every
// grammar's is (a state past the runtime's buffer aborts for a reason of its
// own, scanner_state_guard.cpp). Only a build with the grammar's assertions
// runs it.
void parse_unguarded(const std::string& source) {
  ParserPtr parser = guard_parser_for(bounded_state_grammar(tree_sitter_ruby()));
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size()));
  ts_tree_delete(tree);
}
#endif

struct Case {
  const char* name;
  std::string source;
  bool refused;
};

std::vector<Case> cases() {
  const std::string e255 = word(255);
  const std::string e256 = word(256);
  const std::string x = "\xC3\xA9";  // two bytes, one character
  const std::string far = "\n" + word(300) + "\n";
  return {
      {"short identifier", heredoc("<<", 0, "EOS"), false},
      {"identifier of 255 characters", heredoc("<<", 0, e255), false},
      {"identifier of 256 characters", heredoc("<<", 0, e256), true},
      {"squiggly, 256", heredoc("<<~", 0, e256), true},
      {"dash, 256", heredoc("<<-", 0, e256), true},
      {"squiggly, 255", heredoc("<<~", 0, e255), false},
      {"single quotes, 255", heredoc("<<", '\'', e255), false},
      {"single quotes, 256", heredoc("<<", '\'', e256), true},
      {"double quotes, 256", heredoc("<<~", '"', e256), true},
      {"backquotes, 256", heredoc("<<-", '`', e256), true},
      {"backquotes, 255", heredoc("<<-", '`', e255), false},
      {"quoted words may hold spaces", heredoc("<<", '"', word(200) + " " + word(60)), true},
      // The scanner reads a quoted delimiter up to its closing quote, across lines.
      {"quoted delimiter across lines", "x = <<\"" + word(100) + "\n" + word(200) + "\"\nbody\n", true},
      {"unclosed quote runs to the end of the file", "x = <<'" + e256, true},
      {"unclosed quote, 255 characters to the end", "x = <<'" + e255, false},
      {"255 two-byte characters", heredoc("<<", '"', repeat_text(x, 255)), false},
      {"256 two-byte characters", heredoc("<<", '"', repeat_text(x, 256)), true},
      {"second of two heredocs", heredoc("<<", 0, "A") + heredoc("<<~", 0, e256), true},
      {"after line continuations", "x = " + repeat_text("\\\n", 12) + "<<~" + e256 + "\nbody\n" + e256 + "\n", true},
      {"long identifier, not after <<", "def " + e256 + "; end\n" + e256 + "\n", false},
      {"long identifier after a spaced <<", "a << " + e256 + "\n", false},
      {"long string after a spaced <<", "a << '" + e256 + "'\n", false},
      {"opener at the very end", "x = <<", false},
      // From 1019 characters on the state no longer fits the runtime's
      // buffer (1,024 bytes: six more than the delimiter) and is not saved.
      {"quoted, 1018 characters", heredoc("<<", '\'', word(1018)), true},
      {"quoted, 1019 characters", heredoc("<<", '\'', word(1019)), false},
      {"quoted, 1020 characters", heredoc("<<", '\'', word(1020)), false},
      {"identifier, 1020 characters", heredoc("<<~", 0, word(1020)), false},
      {"unclosed quote, long run to the end", "x = <<'" + word(5000), false},
      // "<<" that is no heredoc start, with the next quote far away.
      {"'<<' in a string", "a = '<<'" + far + "b = 'c'\n", false},
      {"\"<<\" in a string", "a = \"<<\"" + far + "b = \"c\"\n", false},
      {"'<<' in a comment",
       "class Printer\n  # responds to '<<'\n  # " + word(300) + "\n  def hello; end\nend\n", false},
      {"<< in an interpolated string", "a = \"#{b}<<'\"" + far + "c = 'd'\n", false},
      {"long heredoc start in a comment", "# x = <<~" + e256 + "\nputs 1\n", false},
      {"long heredoc start in a heredoc body", "x = <<~EOS\n  y = <<'" + e256 + "'\nEOS\nputs x\n", false},
      {"long heredoc start in a =begin block", "=begin\nx = <<" + e256 + "\n=end\nputs 1\n", false},
      {"a real one after a string holding <<", "a = '<<'\nx = <<~" + e256 + "\nbody\n" + e256 + "\n", true},
  };
}

TEST(ParseGuard, RubyRefusesExactlyTheHeredocStartsTheScannerCannotKeep) {
  for (const Case& c : cases()) {
    const auto r = refusal(c.source);
    if (c.refused) {
      EXPECT_EQ(r, std::optional<std::string>(kRubyHeredocRefusal)) << c.name;
    } else {
      EXPECT_EQ(r, std::nullopt) << c.name;
    }
  }
}

// The file the old guard refused for a quote in a comment: every definition
// is there.
TEST(ParseGuard, RubyFileWithLessThanLessInACommentKeepsItsSymbols) {
  const std::string source = "class Printer\n  # responds to '<<'\n  # " + word(300) + "\n  def hello; end\nend\n";
  ParserPtr parser = guard_parser_for(guarded_ruby_grammar());
  auto parsed = parse_within_budget(parser.get(), source, parse_budget_for(source.size()));
  ASSERT_TRUE(std::holds_alternative<TreePtr>(parsed));
  const ExtractOutput out = ruby_extract(std::get<TreePtr>(parsed).get(), source);
  std::vector<std::string> names;
  for (const auto& s : out.symbols) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Printer", "hello"}));
}

// A refusal leaves the parser ready for the next file, which parses in full.
TEST(ParseGuard, ParserWorksAfterARefusal) {
  ParserPtr parser = guard_parser_for(guarded_ruby_grammar());
  const std::string bad = heredoc("<<~", 0, word(300));
  auto first = parse_within_budget(parser.get(), bad, parse_budget_for(bad.size()));
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  const std::string good = heredoc("<<~", 0, "EOS");
  auto second = parse_within_budget(parser.get(), good, parse_budget_for(good.size()));
  ASSERT_TRUE(std::holds_alternative<TreePtr>(second));
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(std::get<TreePtr>(second).get())));
}

// The guard refuses what really takes the unguarded grammar down, and only
// that: each case's fate under the grammar without the heredoc guard.
TEST(ParseGuard, RefusedRubyFilesAreTheOnesThatAbortTheGrammar) {
#ifdef NDEBUG
  GTEST_SKIP() << "the grammar's assertion is compiled out in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases()) {
    if (c.refused) {
      // The grammar's assertion aborts; under a sanitizer its report ends the process first.
      EXPECT_DEATH(parse_unguarded(c.source), "") << c.name;
    } else {
      EXPECT_EXIT(
          {
            parse_unguarded(c.source);
            std::exit(0);
          },
          testing::ExitedWithCode(0), "")
          << c.name;
    }
  }
#endif
}

TEST(ParseGuard, OtherGrammarsAreTheirOwn) {
  auto ex = builtin_extractors();
  for (const auto& e : ex) {
    if (e->name() == "ruby") {
      EXPECT_EQ(e->grammar("lib/a.rb"), guarded_ruby_grammar());
    } else {
      EXPECT_NE(e->grammar("a"), guarded_ruby_grammar());
    }
  }
  EXPECT_EQ(ts_language_abi_version(guarded_ruby_grammar()), ts_language_abi_version(tree_sitter_ruby()));
}

}  // namespace
}  // namespace vossik::plugins
