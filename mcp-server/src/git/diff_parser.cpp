#include <charconv>
#include <optional>

#include "git/git_diff_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Calls `each` with every line of `text` (a line ends at "\n"; one "\r"
// before it is dropped).
template <class F>
void for_each_line(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

// The length of the C-quoted name at the start of `text` (its quotes
// included); nothing when it is not closed.
std::optional<std::size_t> quoted_length(std::string_view text) {
  if (!starts_with(text, "\"")) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::nullopt;
}

// The new-side name of a "diff --git " header whose names git quoted (a
// name with a control character, a quote, a backslash or, by default, a
// byte above 0x7f): the one after the quoted old name, or, when only the
// new name is quoted, the quoted text at the end. Nothing when neither is.
std::optional<std::string> quoted_header_path(std::string_view rest) {
  std::string_view right;
  if (auto left = quoted_length(rest)) {
    if (rest.substr(*left, 1) != " ") return std::nullopt;
    right = rest.substr(*left + 1);
  } else {
    // An unquoted name holds no quote, so the quoted one starts at the first.
    std::size_t quote = rest.find(" \"");
    if (quote == std::string_view::npos || !rest.ends_with("\"")) return std::nullopt;
    right = rest.substr(quote + 1);
  }
  if (quoted_length(right) != right.size()) return std::nullopt;
  std::string path = unquote_git_path(right);
  if (!starts_with(path, "b/")) return std::nullopt;
  return path.substr(2);
}

// The path of a "diff --git " header. Quoted names are read as such;
// "a/X b/X" with the same X on both sides gives X, whatever X holds (" b/"
// included); otherwise the text after the last " b/". A section without a
// "+++ " line (binary, a mode change) has only this line to name it.
std::string header_path(std::string_view rest) {
  if (auto quoted = quoted_header_path(rest)) return *quoted;
  if (starts_with(rest, "a/") && rest.size() >= 5 && (rest.size() - 5) % 2 == 0) {
    std::size_t n = (rest.size() - 5) / 2;
    std::string_view left = rest.substr(2, n);
    if (rest.substr(2 + n, 3) == " b/" && rest.substr(5 + n) == left) return unquote_git_path(left);
  }
  std::size_t at = rest.rfind(" b/");
  if (at == std::string_view::npos) return {};
  return unquote_git_path(rest.substr(at + 3));
}

// The path of a "--- " or "+++ " line's rest. git appends one tab to a name
// that holds a space, after the closing quote when it quoted the name (a
// tab inside a name is always quoted, so the last raw tab is git's); the
// side prefix goes.
std::string side_path(std::string_view rest) {
  if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
  std::string path = unquote_git_path(rest);
  if (starts_with(path, "a/") || starts_with(path, "b/")) path.erase(0, 2);
  return path;
}

// An unsigned 32-bit decimal, a leading "+" allowed.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (starts_with(text, "+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Range {
  std::uint32_t start = 0;
  std::uint32_t count = 1;
};

Range read_range(std::string_view text) {
  Range range;
  std::size_t comma = text.find(',');
  range.start = read_u32(text.substr(0, comma)).value_or(0);
  range.count = comma == std::string_view::npos ? 1 : read_u32(text.substr(comma + 1)).value_or(1);
  return range;
}

// The hunk of an "@@ " line, when it records one.
std::optional<DiffHunk> read_hunk(std::string_view line) {
  std::string_view body = line.substr(3);
  std::size_t close = body.find(" @@");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view ranges = body.substr(0, close);
  Range new_range;
  Range old_range;
  while (!ranges.empty()) {
    ranges = platform::trim_unicode_whitespace(ranges);
    std::size_t space = 0;
    while (space < ranges.size() && ranges[space] != ' ' && ranges[space] != '\t') ++space;
    std::string_view token = ranges.substr(0, space);
    ranges.remove_prefix(space);
    if (starts_with(token, "+")) new_range = read_range(token.substr(1));
    else if (starts_with(token, "-")) old_range = read_range(token.substr(1));
  }
  if (new_range.count == 0 || new_range.start == 0) return std::nullopt;
  std::uint64_t end = std::uint64_t{new_range.start} + new_range.count - 1;
  DiffHunk hunk;
  hunk.start = new_range.start;
  hunk.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
  hunk.insertion_only = old_range.count == 0;
  return hunk;
}

}  // namespace

std::vector<DiffFile> parse_diff_output(std::string_view output) {
  const std::string text = platform::lossy_utf8(output);
  std::vector<DiffFile> files;
  std::optional<DiffFile> section;
  std::optional<std::string> pending_rename;
  std::optional<std::string> pending_base_path;
  bool new_file = false;
  bool in_hunks = false;

  for_each_line(text, [&](std::string_view line) {
    if (line.size() > 10 && starts_with(line, "diff --git ")) {
      if (section) files.push_back(std::move(*section));
      section = DiffFile{header_path(line.substr(11)), DiffChange{}, {}};
      pending_rename.reset();
      pending_base_path.reset();
      new_file = false;
      in_hunks = false;
    } else if (line.size() >= 12 && starts_with(line, "rename from ")) {
      pending_rename = unquote_git_path(line.substr(12));
    } else if (line.size() >= 10 && starts_with(line, "rename to ")) {
      if (section) {
        section->path = unquote_git_path(line.substr(10));
        section->change = DiffChange{DiffChange::Kind::Renamed, pending_rename.value_or("")};
      }
    } else if (line.size() >= 13 && starts_with(line, "new file mode")) {
      new_file = true;
    } else if (starts_with(line, "--- ") && !in_hunks) {
      if (line != "--- /dev/null") pending_base_path = side_path(line.substr(4));
    } else if (starts_with(line, "+++ ") && section && !in_hunks) {
      if (line == "+++ /dev/null") {
        section->change = DiffChange{DiffChange::Kind::Deleted, ""};
        section->hunks.clear();
        if (pending_base_path) {
          section->path = std::move(*pending_base_path);
          pending_base_path.reset();
        }
      } else {
        std::string path = side_path(line.substr(4));
        if (!path.empty()) section->path = std::move(path);
        if (new_file) section->change = DiffChange{DiffChange::Kind::Added, ""};
      }
    } else if (starts_with(line, "@@ ") && section) {
      in_hunks = true;
      if (section->change.kind == DiffChange::Kind::Deleted) return;
      if (auto hunk = read_hunk(line)) section->hunks.push_back(*hunk);
    }
  });
  if (section) files.push_back(std::move(*section));
  return files;
}

std::vector<std::string> parse_untracked_paths(std::string_view output, std::string_view prefix) {
  const std::string text = platform::lossy_utf8(output);
  std::vector<std::string> paths;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() < 3 || !starts_with(line, "?? ")) return;
    std::string path = unquote_git_path(platform::trim_unicode_whitespace(line.substr(3)));
    if (!prefix.empty()) {
      if (!starts_with(path, prefix)) return;
      path.erase(0, prefix.size());
    }
    paths.push_back(std::move(path));
  });
  return paths;
}

}  // namespace vossik::mcp_server
