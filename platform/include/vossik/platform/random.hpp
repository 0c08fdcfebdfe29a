// Random bytes from the kernel's CSPRNG (getrandom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vossik/platform/error.hpp"

namespace vossik::platform {

// Fills `out` completely; retries on EINTR and loops over short reads. Blocks
// only until the kernel pool is initialised at boot. Fails only when the
// system call itself is unavailable or broken.
Status random_bytes(std::span<std::uint8_t> out);

// `n_bytes` random bytes as 2*n_bytes lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t n_bytes);

// A capability token: 16 random bytes as 32 lower-case hex digits.
inline Result<std::string> random_token() { return random_hex(16); }

// Lower-case hexadecimal of arbitrary bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vossik::platform
