// The 16-byte content hash stored in `files.hash` and `files.outline_hash`.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vossik::indexer::files {

using ContentHash = std::array<std::uint8_t, 16>;

// XXH3-128 (seed 0, default secret): the low 64 bits little-endian, then the
// high 64 bits little-endian. This is not xxHash's canonical (big-endian) form.
ContentHash xxh3_128(std::string_view bytes);

}  // namespace vossik::indexer::files
