// One gitignore matcher, used by the project walk and by the single-path
// verdicts alike, so both always give the same answer.
//
// Syntax as git reads it: '#' comments, unescaped trailing blanks dropped,
// '!' negation, a trailing '/' for directories only, a pattern with an inner
// or leading '/' anchored at the matcher's root (otherwise it matches the file
// name at any depth), '*', '?', '[...]' (with '!'/'^', ranges and [:class:])
// that never match '/', and '**' as a whole component ("**/x", "x/**",
// "a/**/b"). Matching is byte-wise and case-sensitive; the last matching line
// wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

enum class IgnoreMatch { None, Ignore, Whitelist };

class GitignoreMatcher {
 public:
  // The empty matcher: matches nothing.
  GitignoreMatcher() = default;
  // A matcher rooted at `root` (one leading "./" removed).
  explicit GitignoreMatcher(std::filesystem::path root);

  // Adds one gitignore line. Blank lines and comments are accepted and add
  // nothing; a line that can never be a valid pattern (an unclosed '[', a
  // trailing lone '\', nothing left after '!' or '/') is refused with an error
  // and the matcher is unchanged.
  Status add_line(std::string_view line, std::optional<std::filesystem::path> source = {});

  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }
  const std::filesystem::path& root() const { return root_; }

  // The decision of the last line that matches `rel` itself; `rel` is
  // relative to the root with '/' separators and no leading '/'.
  IgnoreMatch matched(std::string_view rel, bool is_dir) const;
  // `rel` first, then each parent directory of it upward; the first of them
  // that some line matches decides.
  IgnoreMatch matched_path_or_any_parents(std::string_view rel, bool is_dir) const;
  // The same for a path: made relative to the root when the root is a
  // component-wise prefix of it, else used as it is.
  IgnoreMatch matched_path(const std::filesystem::path& path, bool is_dir) const;

  // The line (as written) that decided the last `matched` call's answer for
  // `rel`, for messages and tests; none when nothing matched.
  std::optional<std::string> matching_line(std::string_view rel, bool is_dir) const;

 private:
  struct Pattern {
    std::string original;
    std::string glob;      // after removing '!', leading and trailing '/'
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no '/' in the pattern: match the file name only
    std::optional<std::filesystem::path> source;
    std::shared_ptr<const struct CompiledGlob> compiled;  // null for a plain literal
  };
  const Pattern* last_match(std::string_view rel, bool is_dir) const;

  std::filesystem::path root_;
  std::vector<Pattern> patterns_;
};

// Git's wildcard match with '/'-aware '*', '?', '[...]' and '**' (exposed for
// tests). Byte-wise and case-sensitive.
bool wildmatch_pathname(std::string_view pattern, std::string_view text);

// A matcher rooted at `dir` holding the lines of `file`: a UTF-8 byte-order
// mark is removed from the first line, "\n" and "\r\n" end lines, refused
// lines are left out, and a line that is not UTF-8 or a read error ends the
// reading (the lines before it stay). A file that cannot be opened, or is not
// a regular file, gives the empty matcher.
GitignoreMatcher build_gitignore_matcher(const std::filesystem::path& dir,
                                         const std::filesystem::path& file);

// The user's global git excludes file: `core.excludesFile` of ~/.gitconfig or
// $XDG_CONFIG_HOME/git/config (else ~/.config/git/config), else
// $XDG_CONFIG_HOME/git/ignore (else ~/.config/git/ignore). None when HOME and
// XDG_CONFIG_HOME give nothing.
std::optional<std::filesystem::path> global_git_excludes_path();

}  // namespace vossik::indexer::files
