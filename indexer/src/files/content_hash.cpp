/*
 * Hashes the bytes in one call and lays out the result independently of host byte order.
 */
#include "files/content_hash_internal.hpp"

#include <xxhash.h>

namespace vossik::indexer::files {

ContentHash xxh3_128(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  ContentHash out{};
  for (int i = 0; i < 8; ++i) {
    // The cast keeps the lowest byte: i = 1 puts bits 8 to 15 in out[1].
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.low64 >> (8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h.high64 >> (8 * i));
  }
  return out;
}

}  // namespace vossik::indexer::files
