// A closed-loop caller for the benchmark's concurrent clients, so that the
// client's own cost per call stays small beside the daemon's: a request body
// is its kind's encoded text with the id put in, header and body go out in
// one send, the reply lands in a buffer kept across calls, and only the
// reply's id and whether it holds a result are read from it. The bytes on
// the wire are the framing's own (the codec encodes the request texts).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol_internal.hpp"

namespace vossik::bench {

// One method and its parameters, encoded once: the body of any id is
// prefix + id + suffix.
struct EncodedCall {
  std::string prefix;
  std::string suffix;

  static std::optional<EncodedCall> of(const std::string& method, const daemon::rpc::Json& params,
                                       const std::string& token) {
    constexpr std::uint64_t kMark = 918273645546372819ULL;
    daemon::rpc::RpcRequest req{kMark, method, params, token};
    auto body = daemon::rpc::encode_request(req);
    if (!body.ok()) return std::nullopt;
    const std::string mark = std::to_string(kMark);
    const std::size_t at = body->find(mark);
    if (at == std::string::npos) return std::nullopt;
    return EncodedCall{body->substr(0, at), body->substr(at + mark.size())};
  }
};

class LeanFrameCaller {
 public:
  LeanFrameCaller() = default;
  LeanFrameCaller(const LeanFrameCaller&) = delete;
  LeanFrameCaller& operator=(const LeanFrameCaller&) = delete;
  ~LeanFrameCaller() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A blocking loopback connection whose sends and receives give up after
  // `seconds`.
  bool connect(std::uint16_t port, int seconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval limit{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // True when the reply to this call arrived whole and holds a result.
  bool call(const EncodedCall& encoded) {
    const std::string id = std::to_string(next_id_);
    std::string_view body;
    if (!exchange(encoded, body)) return false;
    // The envelope's members come in a fixed order and every string in it is
    // escaped, so this text appears only as the reply's own id with a result.
    if (body.find("\"id\":" + id + ",\"result\":") != std::string_view::npos) return true;
    std::fprintf(stderr, "unexpected reply: %.*s\n", static_cast<int>(std::min<std::size_t>(body.size(), 300)),
                 body.data());
    return false;
  }

  // The reply's body as it arrived, whatever it holds; false when no whole
  // reply came. The view lasts until the next call.
  bool exchange(const EncodedCall& encoded, std::string_view& body) {
    const std::string id = std::to_string(next_id_++);
    out_.assign(4, '\0');
    out_ += encoded.prefix;
    out_ += id;
    out_ += encoded.suffix;
    const auto header = daemon::rpc::frame_header(static_cast<std::uint32_t>(out_.size() - 4));
    out_.replace(0, 4, reinterpret_cast<const char*>(header.data()), header.size());
    return send_all(out_) && read_frame(body);
  }

 private:
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `in_` holds `want` bytes past the start of this frame.
  bool fill(std::size_t want) {
    if (in_.size() < want) in_.resize(std::max(want, in_.size() * 2));
    while (have_ < want) {
      ssize_t n = ::recv(fd_, in_.data() + have_, in_.size() - have_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_frame(std::string_view& body) {
    // A reply never runs into the next one (one call at a time), so the
    // buffer starts empty for every frame.
    have_ = 0;
    if (in_.size() < kFirstRead) in_.resize(kFirstRead);
    if (!fill(4)) return false;
    std::array<unsigned char, 4> header{};
    std::copy(in_.begin(), in_.begin() + 4, header.begin());
    const std::uint32_t length = daemon::rpc::frame_length(header);
    if (length > daemon::rpc::MAX_FRAME_BYTES || !fill(4 + static_cast<std::size_t>(length))) return false;
    body = std::string_view(in_.data() + 4, length);
    return true;
  }

  static constexpr std::size_t kFirstRead = 64 * 1024;
  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string out_;
  std::vector<char> in_;
  std::size_t have_ = 0;
};

}  // namespace vossik::bench
