/*
 * Turns tree-sitter's byte positions into the character columns of the index. build_line_index
 * scans a text once for line starts and continuation bytes; char_column then takes the byte
 * distance from the line start and subtracts the continuation bytes between, so that each UTF-8
 * character counts once. The span functions apply this to both ends of a range.
 */
#include "core/positions_internal.hpp"

#include <algorithm>
#include <limits>

namespace vossik::plugins {

namespace {

inline bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

std::uint32_t count_continuations(std::string_view text, std::size_t from, std::size_t to) {
  std::uint32_t n = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) ++n;
  }
  return n;
}

// Continuation bytes in the first `x` bytes: the block entry plus the partial
// block counted directly.
std::uint32_t continuations_before(const LineIndex& index, std::size_t x) {
  // Needs a non-empty table, since size() - 1 would wrap. For x = 700 it takes entry 1 and scans
  // bytes 512 to 699.
  const auto& blocks = index.block_counts();
  const std::size_t entry = std::min(x / kLineIndexBlock, blocks.size() - 1);
  const std::size_t block_start = (x / kLineIndexBlock) * kLineIndexBlock;
  return blocks[entry] + count_continuations(index.text(), block_start, x);
}

}  // namespace

LineIndex build_line_index(std::string_view text) {
  LineIndex index;
  index.text_ = text;
  index.line_starts_.reserve(text.size() / 40 + 2);
  index.line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') index.line_starts_.push_back(i + 1);
  }
  // The closing entry is where rows past the last line land: "a\nb" gives 0, 2, 3.
  index.line_starts_.push_back(text.size());

  const bool ascii = std::none_of(text.begin(), text.end(),
                                  [](char c) { return is_continuation(static_cast<unsigned char>(c)); });
  if (!ascii) {
    index.block_counts_.reserve(text.size() / kLineIndexBlock + 2);
    std::uint32_t running = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Pushed before byte i is counted, so an entry covers only the blocks before its own.
      if (i % kLineIndexBlock == 0) index.block_counts_.push_back(running);
      if (is_continuation(static_cast<unsigned char>(text[i]))) ++running;
    }
    index.block_counts_.push_back(running);
  }
  return index;
}

// In "é = 1" the "=" is at byte column 3; one continuation byte lies before it, so the result is 3
// - 1 + 1 = 3.
std::uint32_t char_column(const LineIndex& index, std::uint32_t row, std::uint32_t byte_column) {
  const auto& starts = index.line_starts();
  const std::size_t len = index.text().size();
  // A default-constructed index has no line starts; the byte column is used as it is, and the
  // maximum stays put instead of wrapping to 0.
  if (starts.empty()) return byte_column == std::numeric_limits<std::uint32_t>::max() ? byte_column : byte_column + 1;
  const std::size_t line = std::min<std::size_t>(row, starts.size() - 1);
  const std::size_t line_start = std::min(starts[line], len);
  std::size_t pos = line_start + byte_column;
  if (pos < line_start) pos = std::numeric_limits<std::size_t>::max();  // saturate
  pos = std::min(pos, len);

  std::uint32_t column = static_cast<std::uint32_t>(pos - line_start);
  if (!index.block_counts().empty()) {
    column -= continuations_before(index, pos) - continuations_before(index, line_start);
  }
  return column + 1;
}

Span point_span(const LineIndex& index, TSPoint start, TSPoint end) {
  return Span{start.row + 1, char_column(index, start.row, start.column), end.row + 1,
              char_column(index, end.row, end.column)};
}

Span node_span(const LineIndex& index, TSNode node) {
  return point_span(index, ts_node_start_point(node), ts_node_end_point(node));
}

}  // namespace vossik::plugins
