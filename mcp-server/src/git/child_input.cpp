#include "git/child_input_internal.hpp"

#include <unistd.h>

#include <cerrno>

#include "vossik/platform/sigpipe_blocked.hpp"

namespace vossik::mcp_server {

bool write_to_child(int fd, std::string_view bytes) {
  platform::SigpipeBlocked guard;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a write to a pipe without a reader raises the signal.
      if (errno == EPIPE) guard.consume();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vossik::mcp_server
