// The failure of any git operation of the MCP server.
#pragma once

#include <string>
#include <variant>

namespace vossik::mcp_server {

// The failure of a git operation. The texts shown for it are
// `git_error_text`'s (support/reply_words_internal.hpp).
struct GitError {
  // No `git` program on the search path.
  struct GitMissing {};
  // The directory is not inside a git work tree; `root` as display text.
  struct NotAWorkTree {
    std::string root;
  };
  // `base` exactly as the caller gave it; `reason` says why it was refused.
  struct InvalidBase {
    std::string base;
    std::string reason;
  };
  // Neither the base nor HEAD names a commit.
  struct NoCommits {};
  // Anything else: a start failure's system text, a failed command's trimmed
  // standard error.
  struct Failed {
    std::string message;
  };
  std::variant<GitMissing, NotAWorkTree, InvalidBase, NoCommits, Failed> value;
};

}  // namespace vossik::mcp_server
