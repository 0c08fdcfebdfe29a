#include "vossik/daemon/main.hpp"

#include <cstdio>

#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::daemon {

int main(int, char**) {
  // Before any index is opened: migrations that re-resolve need the resolver.
  indexer::resolve::install_resolver_hooks();
  std::fputs("error: vossik-daemon is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vossik::daemon
