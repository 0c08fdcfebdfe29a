// The client end of the framing over a blocking loopback TCP socket, every
// step bounded by a deadline: what the daemon's own takeover probe, the
// benchmark client and the tests speak, and what the daemon client builds on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/protocol_internal.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::daemon {

class FrameSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:`port` (close-on-exec, TCP_NODELAY).
  static Result<FrameSocket> connect(std::uint16_t port, Clock::time_point deadline);

  // Raw bytes, all of them (tests send partial and malformed frames).
  Status send_bytes(std::string_view bytes, Clock::time_point deadline);
  // A 4-byte big-endian length, then the body.
  Status send_frame(std::string_view body, Clock::time_point deadline);
  // One frame's body; a body over `cap` is refused unread. The error "end of
  // stream" marks a close at a frame boundary.
  Result<std::string> read_frame(std::uint32_t cap, Clock::time_point deadline);
  // Request out, response in and decoded.
  Result<rpc::RpcResponse> call(const rpc::RpcRequest& request, Clock::time_point deadline);

  // Whether the peer has closed the connection (waits until `deadline` for
  // it; pending bytes are read and dropped).
  bool peer_closed(Clock::time_point deadline);

  // Exactly `n` bytes. A close by the peer fails with "end of stream" and
  // sets `*clean_eof`; the deadline fails with "read timed out".
  Status read_exact(char* out, std::size_t n, Clock::time_point deadline, bool* clean_eof);

  int fd() const { return fd_.get(); }

 private:
  explicit FrameSocket(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  platform::UniqueFd fd_;
};

// How a daemon met the handshake of `probe_handshake`.
enum class Handshake {
  // A well-formed response with id 1, whatever it carries (a token refusal
  // counts).
  Answered,
  // The peer closed or reset the connection before answering: something
  // took it and let it go, as a daemon does at its connection cap (after a
  // frame that says so, which counts the same) or when it sheds a connection
  // without the token to admit a newcomer. Alive and busy.
  Closed,
  // Nothing at all within the limit, a refused connection, or bytes that are
  // not a response.
  Unanswered,
};

// The daemon's own probe of another daemon (the takeover step): one `health`
// request with id 1 and, when given, the token, all within `limit`. Logs
// nothing.
Handshake probe_handshake(std::uint16_t port, const std::optional<std::string>& token, std::chrono::milliseconds limit);
// Whether the probe was answered.
bool rpc_client_call(std::uint16_t port, const std::optional<std::string>& token, std::chrono::milliseconds limit);

}  // namespace vossik::daemon
