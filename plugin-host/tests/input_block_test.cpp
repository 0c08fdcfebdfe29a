/*
 * Parses a broken Python snippet with tree-sitter, builds an input block from the tree and reads
 * the block back by byte offset. The node records are decoded into a plain struct and compared,
 * index by index, with a list made by a recursive walk over the same tree. The tree must therefore
 * stay alive until both the block and the walk are done. A second block, built without a language
 * or tree, covers the empty case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/input_block_internal.hpp"
#include "vossik/platform/le_bytes.hpp"

extern "C" const TSLanguage* tree_sitter_python(void);

namespace vossik::plugin_host {
namespace {

using platform::load_le;

// Holds decoded values and does not mirror the record's layout: in the block, flags sit at byte 4
// and parent at byte 8, so copying a record straight into it would misplace the fields.
struct Node {
  std::uint16_t kind, field, flags;
  std::uint32_t parent, start, end, descendants;
};

std::vector<Node> nodes_of(const std::string& block) {
  std::vector<Node> out;
  // The header keeps the offset of the first node record at byte 44 and the record count at byte
  // 48; a count of 0 gives an empty list.
  const std::uint32_t at = load_le<std::uint32_t>(block.data() + 44);
  const std::uint32_t count = load_le<std::uint32_t>(block.data() + 48);
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* p = block.data() + at + i * NODE_RECORD_BYTES;
    out.push_back({load_le<std::uint16_t>(p), load_le<std::uint16_t>(p + 2), load_le<std::uint16_t>(p + 4),
                   load_le<std::uint32_t>(p + 8), load_le<std::uint32_t>(p + 12), load_le<std::uint32_t>(p + 16),
                   load_le<std::uint32_t>(p + 20)});
  }
  return out;
}

// The same facts by the runtime's own recursive walk, for comparison.
void walk(TSNode node, std::uint32_t parent, std::vector<Node>& out) {
  // The size before the push is this node's own pre-order index, which its children receive as
  // their parent.
  const auto index = static_cast<std::uint32_t>(out.size());
  // Field and flags stay 0 because the walk does not work them out and the test does not compare
  // them.
  out.push_back({ts_node_symbol(node), 0, 0, parent, ts_node_start_byte(node), ts_node_end_byte(node), 0});
  for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) walk(ts_node_child(node, i), index, out);
  // Everything appended since this node is its subtree: index 2 with a final size of 6 gives 6 - 1
  // - 2 = 3. The entry is reached by index because the recursion may reallocate the vector.
  out[index].descendants = static_cast<std::uint32_t>(out.size()) - 1 - index;
}

TEST(InputBlock, NodesInPreOrderWithParentsAndDescendants) {
  const std::string text = "class A:\n    def f(self):\n        return g(1, (2 +\n";  // unfinished: errors
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_python());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  const std::string block = build_input_block("a.snk", text, tree_sitter_python(), tree);

  ASSERT_EQ(block.substr(0, 4), "QGI2");
  EXPECT_EQ(load_le<std::uint32_t>(block.data() + 8) & 1, 1u);  // the tree has errors
  EXPECT_EQ(block.substr(load_le<std::uint32_t>(block.data() + 12), load_le<std::uint32_t>(block.data() + 16)),
            "a.snk");
  EXPECT_EQ(block.substr(load_le<std::uint32_t>(block.data() + 20), load_le<std::uint32_t>(block.data() + 24)), text);
  EXPECT_EQ(load_le<std::uint32_t>(block.data() + 32), ts_language_symbol_count(tree_sitter_python()));
  // Tree-sitter numbers fields from 1 and uses 0 for "no field", hence one entry more than the
  // field count.
  EXPECT_EQ(load_le<std::uint32_t>(block.data() + 40), ts_language_field_count(tree_sitter_python()) + 1);
  // Kind 1's name through the kind table.
  const char* kinds = block.data() + load_le<std::uint32_t>(block.data() + 28);
  // A kind entry takes 8 bytes, with the name's offset in the first four and its length in the
  // next two, so kind 1 starts at byte 8.
  const char* entry = kinds + 8 * 1;
  EXPECT_EQ(std::string(block.data() + load_le<std::uint32_t>(entry), load_le<std::uint16_t>(entry + 4)),
            ts_language_symbol_name(tree_sitter_python(), 1));

  std::vector<Node> expected;
  walk(ts_tree_root_node(tree), NO_PARENT, expected);
  const auto nodes = nodes_of(block);
  ASSERT_EQ(nodes.size(), expected.size());
  bool saw_error = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].parent, expected[i].parent) << i;
    EXPECT_EQ(nodes[i].start, expected[i].start) << i;
    EXPECT_EQ(nodes[i].end, expected[i].end) << i;
    EXPECT_EQ(nodes[i].descendants, expected[i].descendants) << i;
    // Error nodes carry ERROR_KIND in the block, so they are checked for their flag instead of
    // being compared with the runtime's symbol.
    if (nodes[i].kind == ERROR_KIND) saw_error = (nodes[i].flags & kNodeError) != 0;
    else EXPECT_EQ(nodes[i].kind, expected[i].kind) << i;
  }
  EXPECT_TRUE(saw_error);
  ts_tree_delete(tree);
  ts_parser_delete(parser);

  // Without a grammar: the path and text only.
  const std::string bare = build_input_block("p", "t", nullptr, nullptr);
  // Byte 32 is the kind count and byte 48 the node count.
  EXPECT_EQ(load_le<std::uint32_t>(bare.data() + 32), 0u);
  EXPECT_EQ(load_le<std::uint32_t>(bare.data() + 48), 0u);
}

}  // namespace
}  // namespace vossik::plugin_host
