/*
 * Speaks length-prefixed frames to a port on the loopback address and judges how a daemon there
 * answers. The socket is non-blocking: each operation tries its system call first and sleeps in
 * `wait_for` only when that call would block, which holds it to the caller's deadline. Frames are
 * built on `send_bytes` and `read_exact`; `call` and `probe_handshake` put one request and one
 * reply on top. Nothing marks frame boundaries in the stream, so after a transfer that failed
 * midway the connection cannot carry another frame.
 */
#include "server/frame_socket_internal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vossik::daemon {

namespace {

using Clock = FrameSocket::Clock;

// Waits for `events` until the deadline: 1 ready, 0 timed out, -1 failed.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    // A deadline already past still polls once with a zero wait, so a socket that is ready wins
    // over the timeout.
    pollfd p{fd, events, 0};
    // Waits are cut into slices of at most 60000 ms, which keeps the cast to int in range: a
    // deadline 150 s away takes slices of 60, 60 and 30 s. A slice that ends early is no timeout;
    // only the clock check below decides that.
    int rc = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    // `poll` also reports errors and hang-ups as ready, so the caller learns of them from its next
    // system call or from SO_ERROR.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
    if (rc == 0 && Clock::now() >= deadline) return 0;
  }
}

Error timed_out(const char* what) { return Error(std::string(what) + " timed out"); }

}  // namespace

Result<FrameSocket> FrameSocket::connect(std::uint16_t port, Clock::time_point deadline) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::from_errno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Error::from_errno("connect", errno);
    int ready = wait_for(fd.get(), POLLOUT, deadline);
    if (ready == 0) return timed_out("connect");
    if (ready < 0) return Error::from_errno("connect", errno);
    // Writable means only that the connection attempt has ended. SO_ERROR tells how: 0 for
    // connected, else the error, which is not in `errno` at this point.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error::from_errno("connect", err);
  }
  // `send_frame` writes header and body separately; without TCP_NODELAY a small body could be held
  // back until the peer acknowledges the header.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return FrameSocket(std::move(fd));
}

Status FrameSocket::send_bytes(std::string_view bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which `closed_by_peer` looks for,
    // where SIGPIPE would by default end the process.
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = wait_for(fd_.get(), POLLOUT, deadline);
      if (ready == 0) return timed_out("write");
      if (ready < 0) return Error::from_errno("write", errno);
      continue;
    }
    return Error::from_errno("write", errno);
  }
  return {};
}

Status FrameSocket::send_frame(std::string_view body, Clock::time_point deadline) {
  // The length counts the body alone: 300 bytes give the header 0, 0, 1, 44. Bodies from
  // `encode_request` are already within MAX_FRAME_BYTES, so they fit the 32 bits.
  auto header = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
  VOSSIK_TRY(send_bytes(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), deadline));
  return send_bytes(body, deadline);
}

Status FrameSocket::read_exact(char* out, std::size_t n, Clock::time_point deadline, bool* clean_eof) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_.get(), out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) {
      // Set wherever among the `n` bytes the close falls, so the probe can tell it from a timeout.
      // A caller that passes null has only the error text to go by.
      if (clean_eof) *clean_eof = true;
      return Error("end of stream");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = wait_for(fd_.get(), POLLIN, deadline);
      if (ready == 0) return timed_out("read");
      if (ready < 0) return Error::from_errno("read", errno);
      continue;
    }
    return Error::from_errno("read", errno);
  }
  return {};
}

Result<std::string> FrameSocket::read_frame(std::uint32_t cap, Clock::time_point deadline) {
  std::array<unsigned char, 4> header{};
  VOSSIK_TRY(read_exact(reinterpret_cast<char*>(header.data()), header.size(), deadline, nullptr));
  std::uint32_t length = rpc::frame_length(header);
  // Checked before the body is allocated, so a peer's length cannot make this side reserve more
  // than `cap`. The refused body stays in the stream, where a further read would take its bytes
  // for a header.
  if (length > cap) return Error(rpc::frame_too_large_text(length, cap));
  std::string body(length, '\0');
  VOSSIK_TRY(read_exact(body.data(), body.size(), deadline, nullptr));
  return body;
}

Result<rpc::RpcResponse> FrameSocket::call(const rpc::RpcRequest& request, Clock::time_point deadline) {
  VOSSIK_TRY_ASSIGN(std::string body, rpc::encode_request(request));
  VOSSIK_TRY(send_frame(body, deadline));
  // Sending and receiving share one deadline, so a slow send leaves less time for the reply.
  VOSSIK_TRY_ASSIGN(std::string reply, read_frame(rpc::MAX_FRAME_BYTES, deadline));
  auto decoded = rpc::decode_response(reply);
  if (!decoded.ok()) return Error("malformed frame: " + decoded.error().message());
  return decoded;
}

bool FrameSocket::peer_closed(Clock::time_point deadline) {
  char sink[4096];
  for (;;) {
    ssize_t r = ::recv(fd_.get(), sink, sizeof sink, 0);
    if (r == 0) return true;
    // Bytes still queued come out ahead of the end of the stream, so they must be drained before a
    // close can show. Whatever reply they held is lost to later reads.
    if (r > 0) continue;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    // A timeout and a failed `poll` both count as not closed.
    if (wait_for(fd_.get(), POLLIN, deadline) <= 0) return false;
  }
}

namespace {

// A close or a reset by the peer, as the frame client reports it.
bool closed_by_peer(const Error& e, bool clean_eof) {
  return clean_eof || e.sys_errno() == ECONNRESET || e.sys_errno() == EPIPE;
}

}  // namespace

Handshake probe_handshake(std::uint16_t port, const std::optional<std::string>& token, std::chrono::milliseconds limit) {
  // Fixed once, so connecting, sending and both reads together stay within `limit`.
  const auto deadline = Clock::now() + limit;
  auto socket = FrameSocket::connect(port, deadline);
  if (!socket.ok()) return Handshake::Unanswered;
  rpc::RpcRequest request;
  request.id = 1;
  request.method = "health";
  request.params = rpc::Json::object();
  request.token = token;
  auto body = rpc::encode_request(request);
  if (!body.ok()) return Handshake::Unanswered;
  // The peer may drop the connection before it has read the request, so a reset or EPIPE here
  // already means Closed; a timeout means Unanswered.
  if (auto sent = socket->send_frame(*body, deadline); !sent.ok())
    return closed_by_peer(sent.error(), false) ? Handshake::Closed : Handshake::Unanswered;
  std::array<unsigned char, 4> header{};
  bool clean_eof = false;
  if (auto got = socket->read_exact(reinterpret_cast<char*>(header.data()), header.size(), deadline, &clean_eof);
      !got.ok())
    return closed_by_peer(got.error(), clean_eof) ? Handshake::Closed : Handshake::Unanswered;
  const std::uint32_t length = rpc::frame_length(header);
  if (length > rpc::MAX_FRAME_BYTES) return Handshake::Unanswered;
  std::string reply(length, '\0');
  if (auto got = socket->read_exact(reply.data(), reply.size(), deadline, &clean_eof); !got.ok())
    return closed_by_peer(got.error(), clean_eof) ? Handshake::Closed : Handshake::Unanswered;
  // The connection-limit refusal is tested ahead of the id, so it counts as Closed whatever id it
  // carries. Any other error response with id 1, such as a token refusal, is Answered.
  auto response = rpc::decode_response(reply);
  // A daemon with no connection left says so before it closes: busy, as a
  // silent close is.
  if (response.ok() && response->error && response->error->code == rpc::kConnectionLimit) return Handshake::Closed;
  return response.ok() && response->id == 1 ? Handshake::Answered : Handshake::Unanswered;
}

bool rpc_client_call(std::uint16_t port, const std::optional<std::string>& token, std::chrono::milliseconds limit) {
  // False covers a busy daemon as well as an absent one; a caller that must tell them apart needs
  // `probe_handshake`.
  return probe_handshake(port, token, limit) == Handshake::Answered;
}

}  // namespace vossik::daemon
