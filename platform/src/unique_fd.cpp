#include "vossik/platform/unique_fd.hpp"

#include <unistd.h>

namespace vossik::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux frees the descriptor even when close reports EINTR; never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace vossik::platform
