#include "git/child_input_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vossik/platform/sigpipe_blocked.hpp"

namespace vossik::mcp_server {

bool write_to_child(int fd, std::string_view bytes, GitDeadline deadline) {
  // A child that does not read (git waiting on something else) must not
  // hold us past the deadline once the pipe is full.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  platform::SigpipeBlocked guard;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!git_pipe_ready(fd, POLLOUT, deadline)) return false;
        continue;
      }
      // Only a write to a pipe without a reader raises the signal.
      if (errno == EPIPE) guard.consume();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vossik::mcp_server
