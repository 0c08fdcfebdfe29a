// Positions in a source text: byte offsets turned into 1-based lines and
// 1-based columns counted in characters. The index keeps every line start
// and, for text that is not pure ASCII, the number of UTF-8 continuation
// bytes before every 512-byte block, so a position costs one bisection and
// at most 511 bytes of counting.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vossik::abi {

inline constexpr std::uint64_t ABI_LINE_INDEX_BLOCK = 512;

struct AbiLineIndex {
  // 0, the offset just after every "\n", then the text length (so a text
  // ending in "\n" ends with its length twice).
  std::vector<std::uint64_t> line_starts;
  // Empty when no byte lies in 0x80..0xBF; otherwise the count of such bytes
  // before every multiple of 512 below the length, then the total.
  std::vector<std::uint32_t> block_counts;
  // The text the index was built over (borrowed: it must outlive the index).
  std::string_view text;
};

struct LineCol {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const LineCol&) const = default;
};

AbiLineIndex build_abi_line_index(std::string_view text);

// The offset is clamped to the text's length first.
LineCol offset_to_line_col(const AbiLineIndex& index, std::uint64_t offset);

}  // namespace vossik::abi
