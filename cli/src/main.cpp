#include "vossik/cli/main.hpp"

#include <cstdio>

namespace vossik::cli {

int main(int, char**) {
  std::fputs("error: the command line is not available in this build yet\n", stderr);
  return 1;
}

}  // namespace vossik::cli
