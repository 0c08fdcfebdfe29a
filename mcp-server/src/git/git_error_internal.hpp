// The failure of any git operation of the MCP server, and its words: the
// daemon library's, whose git runner both programs use.
#pragma once

#include "vossik/daemon/git_runner.hpp"

namespace vossik::mcp_server {

using daemon::git_error_text;
using daemon::git_failure_reason;
using daemon::GitError;

}  // namespace vossik::mcp_server
