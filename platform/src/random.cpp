/*
 * Fills buffers from the kernel's random generator through getrandom and writes bytes as lowercase
 * hex; random_hex chains the two, so its text has two characters per requested byte.
 */
#include "vossik/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace vossik::platform {

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass continues at `done`; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("OS CSPRNG unavailable", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<std::string> random_hex(std::size_t n_bytes) {
  std::vector<std::uint8_t> buf(n_bytes);
  VOSSIK_TRY(random_bytes(buf));
  return to_hex(buf);
}

}  // namespace vossik::platform
