/*
 * Parses a one-line program with each of eight tree-sitter grammars and checks the kind of the
 * root node and that the tree holds no error, so a grammar that cannot be loaded or cannot read
 * its own language fails under its name.
 */
#include "core/grammars_internal.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  const TSLanguage* (*language)();
  const char* source;
  const char* root_kind;
};

TEST(Grammars, EachParsesAOneLineFile) {
  const Case cases[] = {
      {"c_sharp", tree_sitter_c_sharp, "class A { }", "compilation_unit"},
      {"javascript", tree_sitter_javascript, "const a = 1;", "program"},
      {"php", tree_sitter_php, "<?php function f() {}", "program"},
      {"python", tree_sitter_python, "def f(): pass", "module"},
      {"ruby", tree_sitter_ruby, "def f; end", "program"},
      {"rust", tree_sitter_rust, "fn main() {}", "source_file"},
      {"typescript", tree_sitter_typescript, "let a: number = 1;", "program"},
      {"tsx", tree_sitter_tsx, "const e = <div/>;", "program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    // Returns false when the grammar's ABI version does not fit the linked library. ASSERT leaves
    // the whole test, so grammars further down the table then go unchecked.
    ASSERT_TRUE(ts_parser_set_language(parser.get(), c.language()));
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, c.source, std::strlen(c.source)), ts_tree_delete);
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree.get());
    EXPECT_STREQ(ts_node_type(root), c.root_kind);
    EXPECT_FALSE(ts_node_has_error(root));
  }
}

}  // namespace
