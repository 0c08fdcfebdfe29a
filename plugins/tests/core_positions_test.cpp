#include "core/positions_internal.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_parse_util.hpp"
#include "core/grammars_internal.hpp"

namespace vossik::plugins {
namespace {

// Column by counting characters one by one: 1 + characters between the line
// start and the byte position.
uint32_t naive_column(const std::string& text, uint32_t row, uint32_t byte_col) {
  std::size_t line_start = 0;
  for (uint32_t r = 0; r < row; ++r) line_start = text.find('\n', line_start) + 1;
  uint32_t chars = 0;
  for (std::size_t i = line_start; i < line_start + byte_col; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars + 1;
}

TEST(LineIndex, LineStartsOfSmallTexts) {
  struct Case {
    std::string text;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {"a\nb", {0, 2, 3}},
      {"a\n", {0, 2, 2}},
      {"", {0, 0}},
      {"\n\n", {0, 1, 2, 2}},
      {"abc", {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LineIndex index = build_line_index(c.text);
    EXPECT_EQ(index.line_starts(), c.starts);
    EXPECT_TRUE(index.block_counts().empty());
  }
}

TEST(LineIndex, EmptyTextAnswersColumnOneEverywhere) {
  const std::string text;
  const LineIndex index = build_line_index(text);
  EXPECT_EQ(char_column(index, 0, 0), 1u);
  EXPECT_EQ(char_column(index, 7, 40), 1u);
}

TEST(LineIndex, MultiByteCharacterBeforeTheColumn) {
  const std::string text = "\xC3\xA9 = x";  // é = x
  const LineIndex index = build_line_index(text);
  ASSERT_FALSE(index.block_counts().empty());
  EXPECT_EQ(char_column(index, 0, 5), 5u);  // x: byte column 5, four characters before it
  EXPECT_EQ(char_column(index, 0, 6), 6u);  // end of line
  EXPECT_EQ(char_column(index, 0, 2), 2u);  // the space after é
}

TEST(LineIndex, AsciiColumnsAreByteColumnPlusOne) {
  const std::string text = "abc def\n\tx\ry";
  const LineIndex index = build_line_index(text);
  EXPECT_EQ(char_column(index, 0, 0), 1u);
  EXPECT_EQ(char_column(index, 0, 3), 4u);  // end of "abc"
  // A tab and a carriage return count one column each.
  EXPECT_EQ(char_column(index, 1, 1), 2u);
  EXPECT_EQ(char_column(index, 1, 3), 4u);
}

TEST(LineIndex, ClampsRowsAndBytesPastTheEnd) {
  const std::string text = "ab\n\xC3\xA9\xC3\xA9";  // "ab", "éé"
  const LineIndex index = build_line_index(text);
  // Byte position past the end of the text is the end: line 1 holds 2 chars.
  EXPECT_EQ(char_column(index, 1, 100), 3u);
  // A row past the table is the last entry (the text end): column 1.
  EXPECT_EQ(char_column(index, 9, 0), 1u);
  EXPECT_EQ(char_column(index, 9, 5), 1u);
  // Saturating addition: no wrap-around for the largest byte column.
  EXPECT_EQ(char_column(index, 0, UINT32_MAX), 6u);  // a b \n é é, then the end
}

TEST(LineIndex, LongLineAcrossBlockBoundariesMatchesCounting) {
  std::string text = "start\n";
  // Mixed widths so characters straddle 512-byte block boundaries.
  const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "bc"};
  for (int i = 0; text.size() < 3000; ++i) text += pieces[i % 5];
  text += "\nend\xC3\xA9";
  const LineIndex index = build_line_index(text);
  ASSERT_GE(index.block_counts().size(), 6u);
  const std::size_t line_len = text.find('\n', 6) - 6;
  for (uint32_t col = 0; col <= line_len; ++col) {
    // Only positions at character starts (as tree-sitter gives them).
    if ((static_cast<unsigned char>(text[6 + col]) & 0xC0) == 0x80) continue;
    ASSERT_EQ(char_column(index, 1, col), naive_column(text, 1, col)) << "byte column " << col;
  }
  EXPECT_EQ(char_column(index, 2, 5), 5u);
}

TEST(LineIndex, BlockCountsOfExactly1024Bytes) {
  std::string text(1024, 'a');
  text.replace(100, 2, "\xC3\xA9");   // one continuation byte in the first block
  text.replace(600, 3, "\xE2\x82\xAC");  // two in the second
  ASSERT_EQ(text.size(), 1024u);
  const LineIndex index = build_line_index(text);
  EXPECT_EQ(index.block_counts(), (std::vector<uint32_t>{0, 1, 3}));
  // Very end of the text resolves against the last entry.
  EXPECT_EQ(char_column(index, 0, 1024), 1024u - 3u + 1u);
  EXPECT_EQ(char_column(index, 0, 603), 603u - 3u + 1u);
}

TEST(LineIndex, BlockCountsOf1000Bytes) {
  std::string text(1000, 'a');
  text.replace(10, 2, "\xC3\xA9");
  text.replace(700, 2, "\xC3\xA9");
  const LineIndex index = build_line_index(text);
  EXPECT_EQ(index.block_counts(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(char_column(index, 0, 1000), 999u);
}

TEST(NodeSpan, OneBasedLinesAndCharacterColumns) {
  testing::Parsed parsed(tree_sitter_python(), "x = 1\n\xC3\xA9t\xC3\xA9 = f(ab)\n");
  const TSNode call = testing::find(parsed.root(), "call");
  ASSERT_FALSE(ts_node_is_null(call));
  const LineIndex index = build_line_index(parsed.source());
  // "été = f(ab)": f starts after 6 characters.
  EXPECT_EQ(node_span(index, call), (Span{2, 7, 2, 12}));
  const TSNode ident = testing::find(parsed.root(), "identifier", 1);  // été
  EXPECT_EQ(node_span(index, ident), (Span{2, 1, 2, 4}));
}

}  // namespace
}  // namespace vossik::plugins
