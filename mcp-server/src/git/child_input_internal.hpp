// Writing to the input of a git child that may die while we write.
#pragma once

#include <string_view>

namespace vossik::mcp_server {

// Writes all of `bytes` to `fd`; false when the reader went away. SIGPIPE is
// blocked on this thread meanwhile, and one raised is consumed, so the
// program never sees it.
bool write_to_child(int fd, std::string_view bytes);

}  // namespace vossik::mcp_server
