// A listener on 127.0.0.1 that accepts nothing on its own, for the tests of
// programs that probe or connect to a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vossik::testing {

// A listener on 127.0.0.1 that never accepts, on a port of its own or on
// `port` (taken over as soon as its last holder has closed it): a
// connection anyone makes to it waits in its backlog, where `connections`
// counts it.
class PortSquatter {
 public:
  explicit PortSquatter(std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortSquatter() { ::close(fd_); }
  // Whether it listens (another program may hold the port).
  bool listening() const { return port_ != 0; }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;
  std::uint16_t port() const { return port_; }
  // The connections made to it so far (taken from the backlog).
  int connections() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) break;
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  int accepted_ = 0;
};

}  // namespace vossik::testing
