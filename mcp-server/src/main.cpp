#include "vossik/mcp_server/main.hpp"

#include <cstdio>

namespace vossik::mcp_server {

int main(int, char**) {
  std::fputs("error: vossik-mcp is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vossik::mcp_server
