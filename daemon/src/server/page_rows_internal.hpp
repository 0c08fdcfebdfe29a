// A page's `limit` against the reply cap. No row is shorter on the wire than
// a row of its type with every member at its shortest, so a page of more
// rows than `MAX_FRAME_BYTES` over that length cannot be sent, whatever the
// rows hold. The dispatcher asks the query for one row beyond that at most,
// and a page that reaches it is refused before anything is encoded.
// Before, a `limit` of 10^9 built the whole answer (135 MB of reply for one
// heavy symbol; eight such calls took the daemon from 0.55 GB to 3.5 GB)
// only for the frame writer to refuse it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/protocol_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::daemon {

// The fewest bytes a row of type `Row` takes in a reply, its separator
// included, counted from the encoding of a default row: strings empty,
// numbers 0, optional members absent. A member written as null when absent
// can be as short as one byte when present, and true is one byte shorter
// than false; both are taken off.
template <class Row>
std::uint64_t shortest_row_bytes() {
  static const std::uint64_t bytes = [] {
    std::string text;
    if constexpr (std::is_same_v<Row, std::string>) {
      text = "\"\"";
    } else {
      text = core::to_json_text(wire::to_wire(Row{}));
    }
    std::uint64_t n = text.size() + 1;
    auto count = [&](std::string_view word) {
      std::uint64_t k = 0;
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++k;
      return k;
    };
    n -= std::min<std::uint64_t>(n - 2, 3 * count("null") + count("false"));
    return std::max<std::uint64_t>(n, 2);
  }();
  return bytes;
}

// The `limit` a caller asked for and the most rows one reply can carry.
struct PageRows {
  std::uint64_t asked = 0;
  std::uint64_t most = 0;
  std::uint64_t row_bytes = 0;  // the shortest row

  // What the query is asked for: a page that would not fit stops one row
  // past what fits.
  std::uint64_t query_limit() const { return std::min(asked, most + 1); }
  bool too_many(std::size_t rows) const { return rows > most; }
};

template <class Row>
PageRows page_rows(std::uint64_t asked) {
  const std::uint64_t bytes = shortest_row_bytes<Row>();
  return PageRows{asked, rpc::MAX_FRAME_BYTES / bytes, bytes};
}

// The refusal of a page that cannot fit: "`limit` 1000000000 asks for more
// rows than one reply can carry (at most 164482 rows of 102 bytes or more fit
// in 16777216 bytes); ask for fewer and page on with `offset`".
std::string too_many_rows_text(std::string_view key, const PageRows& rows, bool pages_with_offset);

// The most a page's result may take in its reply: the frame less room for
// the envelope around it, its id and the read evidence (about 150 bytes a
// database read; 64 KiB names hundreds of them).
inline constexpr std::uint64_t PAGE_REPLY_BYTES = rpc::MAX_FRAME_BYTES - 65536;

// The bytes `row` takes in a reply, its separator included, written as an
// object: no shorter than any form a reply writes it in.
template <class Row>
std::uint64_t row_reply_bytes(const Row& row) {
  std::string text;
  if constexpr (std::is_same_v<Row, std::string>) {
    core::append_json_string(text, row);
  } else {
    text = core::to_json_text(wire::to_wire(row));
  }
  return text.size() + 1;
}

// How many of `rows`, from the first, fit in a reply of `PAGE_REPLY_BYTES`
// beside `reply_bytes` less what the rows take (the page's own members).
template <class Row>
std::uint64_t rows_that_fit(const std::vector<Row>& rows, std::uint64_t reply_bytes) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(rows.size());
  std::uint64_t all = 0;
  for (const Row& row : rows) all += sizes.emplace_back(row_reply_bytes(row));
  std::uint64_t used = reply_bytes > all ? reply_bytes - all : 0;
  std::uint64_t fit = 0;
  for (std::uint64_t bytes : sizes) {
    used += bytes;
    if (used > PAGE_REPLY_BYTES) break;
    ++fit;
  }
  return fit;
}

// The refusal of a page whose rows are few enough but too long to fit:
// "`limit` 100000 asks for a page of 37000000 bytes, more than one reply can
// carry (16777216 bytes); its first 45000 rows fit: ask for fewer and page on
// with `offset`".
std::string page_too_large_text(std::string_view key, std::uint64_t asked, std::uint64_t reply_bytes,
                                std::uint64_t fitting_rows, bool pages_with_offset);

}  // namespace vossik::daemon
