#include "vossik/daemon/main.hpp"

#include <cstdio>

namespace vossik::daemon {

int main(int, char**) {
  std::fputs("error: vossik-daemon is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vossik::daemon
