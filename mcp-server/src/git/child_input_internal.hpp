// Writing to the input of a git child that may die, or stop reading, while
// we write.
#pragma once

#include <string_view>

#include "git/git_runner_internal.hpp"

namespace vossik::mcp_server {

// Writes all of `bytes` to `fd`, our end of the child's input pipe (made
// non-blocking here); false when the reader went away or `deadline` passed
// with bytes still unwritten. SIGPIPE is blocked on this thread meanwhile,
// and one raised is consumed, so the program never sees it.
bool write_to_child(int fd, std::string_view bytes, GitDeadline deadline);

}  // namespace vossik::mcp_server
