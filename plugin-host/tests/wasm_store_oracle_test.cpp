// The runtime shim against the native grammars: the same files parse to the
// same trees through tree-sitter's WASM store (npm grammar modules run by
// WABT) as through the grammars compiled in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "grammar/grammar_internal.hpp"
#include "vossik_wasm_shim.h"

extern "C" {
// These grammars are linked into the test program and give the expected trees.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_php(void);
}

namespace vossik::plugin_host {
namespace {

namespace fs = std::filesystem;

const fs::path kModules = fs::path(VOSSIK_SOURCE_DIR) / "third_party/node_modules";
const fs::path kPluginData = fs::path(VOSSIK_SOURCE_DIR) / "plugins/tests/data";
const fs::path kOwnData = fs::path(VOSSIK_TEST_DATA_DIR) / "oracle";

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// that.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives the tree as tree-sitter's S-expression, which shows node names, fields and nesting but no
// byte positions. Two equal strings therefore do not prove equal ranges.
std::string native_tree(const TSLanguage* language, const std::string& text) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  char* s = ts_node_string(ts_tree_root_node(tree));
  // ts_node_string returns memory from malloc, so the text is copied and then released with free.
  std::string out = s;
  std::free(s);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

std::string wasm_tree(const Grammar& grammar, const std::string& text) {
  TSTree* tree = grammar.parse(text);
  // An S-expression starts with a parenthesis, so this text matches no real tree and a failed
  // parse shows up as a plain mismatch.
  if (tree == nullptr) return "no tree";
  char* s = ts_node_string(ts_tree_root_node(tree));
  std::string out = s;
  std::free(s);
  ts_tree_delete(tree);
  return out;
}

// Pairs a WASM grammar with its native counterpart and the files both must parse. The name leaves
// out the tree_sitter_ prefix, and it also labels failures and parameterized tests.
struct Language {
  std::string name;
  fs::path wasm;
  const TSLanguage* (*native)();
  std::vector<fs::path> files;
};

// Order and number matter: the larger-file test below picks entries by index and has the count of
// 8 written into its range.
std::vector<Language> languages() {
  return {
      {"python", kModules / "tree-sitter-python/tree-sitter-python.wasm", tree_sitter_python,
       {kPluginData / "python/shapes.py", kOwnData / "scanner.py"}},
      {"javascript", kModules / "tree-sitter-javascript/tree-sitter-javascript.wasm", tree_sitter_javascript,
       {kPluginData / "typescript/store.js"}},
      {"typescript", kModules / "tree-sitter-typescript/tree-sitter-typescript.wasm", tree_sitter_typescript,
       {kPluginData / "typescript/shapes.ts"}},
      {"tsx", kModules / "tree-sitter-typescript/tree-sitter-tsx.wasm", tree_sitter_tsx,
       {kPluginData / "typescript/panel.tsx"}},
      {"rust", kModules / "tree-sitter-rust/tree-sitter-rust.wasm", tree_sitter_rust,
       {kPluginData / "rust/shapes.rs"}},
      {"ruby", kModules / "tree-sitter-ruby/tree-sitter-ruby.wasm", tree_sitter_ruby, {kPluginData / "ruby/shop.rb"}},
      {"c_sharp", kModules / "tree-sitter-c-sharp/tree-sitter-c_sharp.wasm", tree_sitter_c_sharp,
       {kOwnData / "shapes.cs"}},
      {"php", kModules / "tree-sitter-php/tree-sitter-php.wasm", tree_sitter_php, {kOwnData / "shapes.php"}},
  };
}

TEST(WasmStoreOracle, NpmGrammarsParseLikeTheNativeOnes) {
  for (const Language& l : languages()) {
    // The last two values are the accepted grammar ABI range, both ends included.
    GrammarOptions options{l.wasm, l.name, 13, 15};
    // The second argument is a memory limit: 256 shifted left by 20 is 268435456 bytes, or 256
    // MiB.
    auto grammar = Grammar::load(options, 256ull << 20);
    ASSERT_TRUE(grammar) << l.name << ": " << grammar.error().one_line();
    // Different symbol counts point to different grammar versions, which explains later tree
    // mismatches better than the trees do.
    EXPECT_EQ(ts_language_symbol_count(grammar->language()), ts_language_symbol_count(l.native())) << l.name;
    for (const fs::path& file : l.files) {
      const std::string text = slurp(file);
      // Without this check a missing fixture would be parsed as empty text on both sides, and the
      // comparison would prove nothing.
      ASSERT_FALSE(text.empty()) << file;
      EXPECT_EQ(wasm_tree(*grammar, text), native_tree(l.native(), text)) << l.name << " " << file;
    }
  }
}

TEST(WasmStoreOracle, TheClangBuiltSideModuleParsesLikeTheNativeGrammar) {
#ifndef VOSSIK_SAMPLES_DIR
  GTEST_SKIP() << VOSSIK_GUEST_TOOLCHAIN_MISSING;
#else
  const fs::path side = fs::path(VOSSIK_SAMPLES_DIR) / "python-side-module/tree-sitter-python.wasm";
  // The samples can exist without this module, so its presence is checked at run time as well.
  if (!fs::exists(side)) GTEST_SKIP() << "wasm-ld-14 is missing; make setup installs it";
  auto grammar = Grammar::load({side, "python", 13, 15}, 256ull << 20);
  ASSERT_TRUE(grammar) << grammar.error().one_line();
  for (const fs::path& file : {kPluginData / "python/shapes.py", kOwnData / "scanner.py"}) {
    const std::string text = slurp(file);
    EXPECT_EQ(wasm_tree(*grammar, text), native_tree(tree_sitter_python(), text)) << file;
  }
#endif
}

// Larger inputs made from the fixtures: each file repeated to about
// `bytes`, so the test stays small in the repository and quick to run.
std::string repeated_to(const std::string& unit, std::size_t bytes) {
  // Whole copies are added, so the result may run past the target: a unit of 1000 bytes and a
  // target of 49152 give 50 copies and 50050 bytes. The newline keeps the last line of one copy
  // apart from the first of the next, and lets the loop end even for an empty unit.
  std::string out;
  while (out.size() < bytes) out += unit + "\n";
  return out;
}

// The parameter is an index into languages().
class WasmStoreOracleLarger : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WasmStoreOracleLarger, ALargerFileParsesLikeTheNativeGrammar) {
  // The entry is copied because the vector is a temporary that is gone after this statement; a
  // reference into it would dangle.
  const Language l = languages()[GetParam()];
  auto grammar = Grammar::load({l.wasm, l.name, 13, 15}, 256ull << 20);
  ASSERT_TRUE(grammar) << l.name;
  const std::string text = repeated_to(slurp(l.files.front()), 48 * 1024);
  EXPECT_EQ(wasm_tree(*grammar, text), native_tree(l.native(), text)) << l.name;
}

// The end of the range is excluded, so 0 to 8 gives the indices 0 to 7. It has to follow the
// length of languages(): too small leaves entries untested, too large reads past the end.
// GoogleTest accepts only letters, digits and underscores in these names, so a new language needs
// such a name.
INSTANTIATE_TEST_SUITE_P(Languages, WasmStoreOracleLarger, ::testing::Range<std::size_t>(0, 8),
                         [](const auto& info) { return languages()[info.param].name; });

TEST(WasmStoreOracle, TheGrammarMemoryGrowsMidParse) {
  // A heredoc whose delimiter is longer than the heap's slack: the PHP
  // scanner reads the whole delimiter in one call, so the grammar's memory
  // grows in the middle of the parse (and the runtime keeps using the data
  // pointer it read before the call).
  const fs::path php = kModules / "tree-sitter-php/tree-sitter-php.wasm";
  auto grammar = Grammar::load({php, "php", 13, 15}, 256ull << 20);
  ASSERT_TRUE(grammar);
  // The shim's peak is not tied to one grammar object, so it is reset first; a larger peak from an
  // earlier test could hide the growth.
  vossik_wasm_shim_reset_largest_memory();
  // A small parse whose tree is ignored; it sets the level that the heredoc has to exceed.
  wasm_tree(*grammar, "<?php\n$x = 1;\n");
  const std::uint64_t before = vossik_wasm_shim_largest_memory_bytes();
  const std::string word(30000, 'A');
  const std::string heredoc = "<?php\n$x = <<<" + word + "\nhello\n" + word + ";\necho $x;\n";
  // Equal trees show that the parse stayed correct across the growth, and the next check shows
  // that the growth did take place.
  EXPECT_EQ(wasm_tree(*grammar, heredoc), native_tree(tree_sitter_php(), heredoc));
  EXPECT_GT(vossik_wasm_shim_largest_memory_bytes(), before);
}

TEST(WasmStoreOracle, RefusesWhatCannotBeLoaded) {
  const fs::path python = kModules / "tree-sitter-python/tree-sitter-python.wasm";
  // The module is a valid grammar here and in the next case, so the refusal comes from the
  // requested name or ABI range and not from the file.
  EXPECT_FALSE(Grammar::load({python, "ruby", 13, 15}, 256ull << 20));             // no such entry point
  EXPECT_FALSE(Grammar::load({python, "python", 13, 14}, 256ull << 20));  // it speaks 15
  EXPECT_FALSE(Grammar::load({kOwnData / "shapes.cs", "c_sharp", 13, 15}, 256ull << 20));  // not wasm
  EXPECT_FALSE(Grammar::load({kOwnData / "missing.wasm", "python", 13, 15}, 256ull << 20));
}

}  // namespace
}  // namespace vossik::plugin_host
