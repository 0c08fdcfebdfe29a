#include "vossik/mcp_server/main.hpp"

#include <cstdio>

#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::mcp_server {

int main(int, char**) {
  // Before any index is opened: migrations that re-resolve need the resolver.
  indexer::resolve::install_resolver_hooks();
  std::fputs("error: vossik-mcp is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vossik::mcp_server
