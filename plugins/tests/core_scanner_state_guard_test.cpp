// The guard around every grammar's saved scanner state: a state that would
// end past the runtime's buffer (which the runtime answers by ending the
// process) is not saved, and the grammar copied for it is the grammar.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/grammars_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::plugins {
namespace {

using StateParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;

// `depth` nested blocks, one more space each, around an f-string that spans
// two lines: the scanner's state holds one delimiter and every indent.
std::string nested_python_blocks(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "if x:\n";
  return s + std::string(static_cast<std::size_t>(depth), ' ') + "y = f\"\"\"abc {z} def\nghi\"\"\"\n";
}

// `count` heredocs opened on one line, each delimiter `chars` long, then their bodies.
std::string heredocs_on_one_line(int count, std::size_t chars) {
  std::string line = "x = [";
  std::string bodies;
  for (int i = 0; i < count; ++i) {
    std::string delimiter = "H" + std::to_string(100 + i);
    delimiter += std::string(chars - delimiter.size(), 'X');
    line += (i == 0 ? "<<" : ", <<") + delimiter;
    bodies += "body\n" + delimiter + "\n";
  }
  return line + "]\n" + bodies + "puts x\n";
}

TEST(ScannerStateGuard, StatesPastTheRuntimesBufferAreNotSaved) {
  struct Case {
    const char* name;
    const TSLanguage* grammar;
    std::string source;
  };
  const std::vector<Case> cases = {
      // 2 + 1 + 2 * 520 bytes of state, from 1,025 on past the buffer.
      {"python, 520 nested blocks around an f-string", bounded_state_grammar(tree_sitter_python()),
       nested_python_blocks(520)},
      {"python, 510 nested blocks", bounded_state_grammar(tree_sitter_python()), nested_python_blocks(510)},
      // 2 + 33 * (4 + 27) = 1,025 bytes.
      {"ruby, 33 heredocs of 27 characters on one line", guarded_ruby_grammar(), heredocs_on_one_line(33, 27)},
  };
  for (const Case& c : cases) {
    StateParserPtr parser(ts_parser_new(), ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), c.grammar)) << c.name;
    auto parsed = parse_within_budget(parser.get(), c.source, parse_budget_for(c.source.size()));
    ASSERT_TRUE(std::holds_alternative<TreePtr>(parsed)) << c.name << ": " << std::get<std::string>(parsed);
    EXPECT_NE(std::get<TreePtr>(parsed), nullptr) << c.name;
  }
}

TEST(ScannerStateGuard, TheCopyIsTheGrammarOfEitherVersion) {
  const std::vector<const TSLanguage*> grammars = {tree_sitter_c_sharp(), tree_sitter_javascript(), tree_sitter_php(),
                                                   tree_sitter_python(),  tree_sitter_ruby(),       tree_sitter_rust(),
                                                   tree_sitter_typescript(), tree_sitter_tsx()};
  std::vector<std::uint32_t> versions;
  for (const TSLanguage* original : grammars) {
    const TSLanguage* copy = bounded_state_grammar(original);
    ASSERT_NE(copy, original);
    EXPECT_EQ(bounded_state_grammar(original), copy);
    const std::uint32_t version = ts_language_abi_version(original);
    versions.push_back(version);
    EXPECT_EQ(ts_language_abi_version(copy), version);
    EXPECT_EQ(ts_language_symbol_count(copy), ts_language_symbol_count(original));
    EXPECT_EQ(ts_language_field_count(copy), ts_language_field_count(original));
    EXPECT_EQ(ts_language_state_count(copy), ts_language_state_count(original));
    const char* name = ts_language_name(original);
    const char* copied = ts_language_name(copy);
    ASSERT_EQ(name == nullptr, copied == nullptr) << version;
    if (name != nullptr) {
      EXPECT_STREQ(copied, name);
    }
    std::uint32_t n = 0, m = 0;
    const TSSymbol* a = ts_language_supertypes(original, &n);
    const TSSymbol* b = ts_language_supertypes(copy, &m);
    ASSERT_EQ(n, m) << (name ? name : "");
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(a[i], b[i]);
    // The same tree for the same source.
    const std::string source = "x = 1\n";
    StateParserPtr p(ts_parser_new(), ts_parser_delete), q(ts_parser_new(), ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(p.get(), original));
    ASSERT_TRUE(ts_parser_set_language(q.get(), copy));
    TreePtr t(ts_parser_parse_string(p.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    TreePtr u(ts_parser_parse_string(q.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    std::unique_ptr<char, decltype(&std::free)> ts(ts_node_string(ts_tree_root_node(t.get())), &std::free);
    std::unique_ptr<char, decltype(&std::free)> us(ts_node_string(ts_tree_root_node(u.get())), &std::free);
    EXPECT_STREQ(us.get(), ts.get());
  }
  // Both versions of the definition are met.
  EXPECT_NE(std::find(versions.begin(), versions.end(), 14u), versions.end());
  EXPECT_NE(std::find(versions.begin(), versions.end(), 15u), versions.end());
}

}  // namespace
}  // namespace vossik::plugins
