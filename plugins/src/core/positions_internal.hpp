// Source positions: tree-sitter gives 0-based rows and byte columns, the index
// stores 1-based lines and 1-based character columns. A LineIndex answers a
// column in bounded time: it keeps the line starts and, for non-ASCII text,
// the number of UTF-8 continuation bytes before every 512-byte block, so at
// most two partial blocks are scanned per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "vossik/plugins/records.hpp"

namespace vossik::plugins {

inline constexpr std::size_t kLineIndexBlock = 512;

class LineIndex {
 public:
  LineIndex() = default;

  // 0, the offset after every "\n", then the text length.
  const std::vector<std::size_t>& line_starts() const { return line_starts_; }
  // Empty for text without bytes 0x80..0xBF; otherwise the continuation
  // bytes before offset 512*i for every 512*i < length, then the total.
  const std::vector<std::uint32_t>& block_counts() const { return block_counts_; }
  // The text the index was built over (borrowed: it must outlive the index).
  std::string_view text() const { return text_; }

 private:
  friend LineIndex build_line_index(std::string_view text);
  std::vector<std::size_t> line_starts_;
  std::vector<std::uint32_t> block_counts_;
  std::string_view text_;
};

LineIndex build_line_index(std::string_view text);

// 1-based character column of (0-based row, byte column). A row past the
// table counts from the end of the text; a byte position past the end is the
// end. Unsigned 32-bit arithmetic, saturating.
std::uint32_t char_column(const LineIndex& index, std::uint32_t row, std::uint32_t byte_column);

// Span of two tree-sitter points (rows 0-based, columns in bytes).
Span point_span(const LineIndex& index, TSPoint start, TSPoint end);

// Span of a node: its rows + 1 and the character columns of its points.
Span node_span(const LineIndex& index, TSNode node);

}  // namespace vossik::plugins
