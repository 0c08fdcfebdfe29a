/*
 * Puts git failures into words: the output of a command that ran and failed is cut down to one
 * reason, while a GitError is worded by its kind.
 */
#include "vossik/daemon/git_runner.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

std::string git_failure_reason(std::string_view output, std::string_view fallback) {
  std::string taken(fallback);
  std::size_t start = 0;
  // The first line with text wins: "\n fatal: x\r\nmore" gives "fatal: x". Empty or blank output
  // passes through here too and leaves the fallback in place.
  while (start <= output.size()) {
    std::size_t lf = output.find('\n', start);
    std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = platform::trim_unicode_whitespace(line);
    if (!trimmed.empty()) {
      taken = std::string(trimmed);
      break;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // Tested on the fallback as well; the fixed token replaces git's whole line.
  if (taken.find("not a git repository") != std::string::npos) return "not_a_git_checkout";
  return taken;
}

std::string git_error_text(const GitError& error) {
  struct Text {
    std::string operator()(const GitError::GitMissing&) const { return "git executable not found on PATH"; }
    std::string operator()(const GitError::NotAWorkTree& e) const {
      // Set by git_layout_refusal, whose text is returned alone, without the root put before it.
      if (!e.refusal.empty()) return e.refusal;
      return e.root + " is not inside a git work tree";
    }
    std::string operator()(const GitError::InvalidBase& e) const {
      return "cannot resolve base ref `" + e.base + "`: " + e.reason;
    }
    std::string operator()(const GitError::NoCommits&) const { return "repository has no commits yet"; }
    std::string operator()(const GitError::Failed& e) const { return "git failed: " + e.message; }
  };
  return std::visit(Text{}, error.value);
}

}  // namespace vossik::daemon
