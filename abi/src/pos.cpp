/*
 * Maps byte offsets to lines and columns through a prebuilt index. Building scans the text for
 * line starts, then counts continuation bytes per block if there are any; a lookup bisects the
 * line starts and subtracts continuation bytes from the byte distance.
 */
#include "vossik/abi/pos.hpp"

#include <algorithm>
#include <cstddef>

namespace vossik::abi {
namespace {

bool is_continuation(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

std::uint64_t count_continuations(std::string_view text, std::uint64_t from, std::uint64_t to) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin() + static_cast<std::ptrdiff_t>(from),
                    text.begin() + static_cast<std::ptrdiff_t>(to), is_continuation));
}

// Continuation bytes before offset `x`: the entry of x's block plus the
// bytes from the block's start up to x.
std::uint64_t continuations_before(const AbiLineIndex& index, std::uint64_t x) {
  // For x = 1300 the block is 2, so its stored count is joined by a scan of bytes 1024 to 1299.
  const std::uint64_t block = x / ABI_LINE_INDEX_BLOCK;
  const std::size_t entry =
      static_cast<std::size_t>(std::min<std::uint64_t>(block, index.block_counts.size() - 1));
  return index.block_counts[entry] +
         count_continuations(index.text, std::min(block * ABI_LINE_INDEX_BLOCK, x), x);
}

}  // namespace

AbiLineIndex build_abi_line_index(std::string_view text) {
  AbiLineIndex index;
  index.text = text;
  index.line_starts.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') index.line_starts.push_back(i + 1);
  index.line_starts.push_back(text.size());

  if (std::any_of(text.begin(), text.end(), is_continuation)) {
    index.block_counts.reserve(text.size() / ABI_LINE_INDEX_BLOCK + 2);
    std::uint32_t running = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % ABI_LINE_INDEX_BLOCK == 0) index.block_counts.push_back(running);
      if (is_continuation(text[i])) ++running;
    }
    // The total serves an offset equal to a length that is a multiple of 512, which begins no
    // counted block.
    index.block_counts.push_back(running);
  }
  return index;
}

LineCol offset_to_line_col(const AbiLineIndex& index, std::uint64_t offset) {
  offset = std::min<std::uint64_t>(offset, index.text.size());
  // The last line start not above the offset, the final sentinel left out.
  const auto starts_end = index.line_starts.end() - 1;
  auto after = std::upper_bound(index.line_starts.begin(), starts_end, offset);
  std::size_t line = static_cast<std::size_t>(after - index.line_starts.begin());
  line = line == 0 ? 0 : line - 1;
  line = std::min(line, index.line_starts.size() - 2);
  const std::uint64_t start = index.line_starts[line];

  std::uint64_t chars = offset - start;
  // In "éx", offset 2 is two bytes in, less one continuation byte, so column 2.
  if (!index.block_counts.empty())
    chars -= continuations_before(index, offset) - continuations_before(index, start);
  return LineCol{static_cast<std::uint32_t>(line + 1), static_cast<std::uint32_t>(chars + 1)};
}

}  // namespace vossik::abi
