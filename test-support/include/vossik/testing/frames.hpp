// The daemon's framing as the stand-ins speak it on a blocking socket: a
// 4-byte big-endian length, then that many bytes of JSON.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vossik::testing {

// Reads exactly `n` bytes; false at the end of the stream or an error.
inline bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The body of the next frame; none once the peer closed or cut one short.
inline std::optional<std::string> read_frame(int fd) {
  unsigned char h[4];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  return body;
}

// Sends `body` as one frame, ignoring a peer that has gone.
inline void write_frame(int fd, const std::string& body) {
  const unsigned char h[4] = {static_cast<unsigned char>(body.size() >> 24),
                              static_cast<unsigned char>(body.size() >> 16),
                              static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  std::string out(reinterpret_cast<const char*>(h), 4);
  out += body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace vossik::testing
