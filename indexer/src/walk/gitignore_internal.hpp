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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

enum class IgnoreMatch { None, Ignore, Whitelist };

// Costs time linear in the lines added and memory a small multiple of their
// text. A query looks up the plain-literal lines by hash and tries only the
// lines with wildcards one by one, so a long list of literal names costs
// nothing per path.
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
  Status add_line(std::string_view line);
  // Adds the lines of an ignore file's text: a UTF-8 byte-order mark is
  // removed from the first line, "\n" and "\r\n" end lines, refused lines are
  // left out, and a line that is not UTF-8 ends the reading.
  void add_file_text(std::string text);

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
  static constexpr std::uint32_t kNoLine = UINT32_MAX;
  struct Pattern {
    std::string_view original;  // into one of texts_
    std::string_view glob;      // after removing '!', leading and trailing '/'
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no '/' in the pattern: match the file name only
    bool wildcard = false;  // '*', '?', '[' or '\' in the glob
  };
  // The last literal line of one text, for files and for directories.
  struct LastLiteral {
    std::uint32_t any = kNoLine;       // a line that is not directories-only
    std::uint32_t dir_only = kNoLine;  // a directories-only line
  };
  bool add_view(std::string_view line);
  std::uint32_t last_match(std::string_view rel, bool is_dir) const;

  std::filesystem::path root_;
  // The texts the patterns view into; shared, so copies stay valid.
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::vector<Pattern> patterns_;
  std::vector<std::uint32_t> wildcards_;  // indices of wildcard lines, ascending
  std::unordered_map<std::string_view, LastLiteral> basename_literals_;
  std::unordered_map<std::string_view, LastLiteral> path_literals_;
};

// Git's wildcard match with '/'-aware '*', '?', '[...]' and '**' (exposed for
// tests). Byte-wise and case-sensitive.
bool wildmatch_pathname(std::string_view pattern, std::string_view text);

// Ignore files are small; one larger than this is read only up to its last
// line within the cap, with a WARN naming it.
inline constexpr std::uint64_t kIgnoreFileCapBytes = std::uint64_t{8} << 20;

// A matcher rooted at `dir` holding the lines of `file` (see `add_file_text`).
// A file that cannot be opened, or is not a regular file, gives the empty
// matcher.
GitignoreMatcher build_gitignore_matcher(const std::filesystem::path& dir,
                                         const std::filesystem::path& file);
// The same for the entry `name` of the directory open as `dirfd`, whose path
// is `dir`: no path is resolved from the root, so the cost does not grow with
// the directory's depth.
GitignoreMatcher build_gitignore_matcher_at(int dirfd, const std::string& dir, std::string_view name);

// The user's global git excludes file: `core.excludesFile` of ~/.gitconfig or
// $XDG_CONFIG_HOME/git/config (else ~/.config/git/config), else
// $XDG_CONFIG_HOME/git/ignore (else ~/.config/git/ignore). None when HOME and
// XDG_CONFIG_HOME give nothing.
std::optional<std::filesystem::path> global_git_excludes_path();

}  // namespace vossik::indexer::files
