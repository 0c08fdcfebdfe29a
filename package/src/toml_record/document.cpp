// Parsing a TOML document and rendering reading errors against its text.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vossik/package/toml_record.hpp"

namespace vossik::package {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Line and column (in characters) of a byte offset.
SourcePos position_of(std::string_view text, std::size_t offset) {
  SourcePos pos{1, 1};
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if (!is_utf8_continuation(c)) {
      ++pos.column;
    }
  }
  return pos;
}

// toml++ builds nested tables for every segment of a dotted key or table
// header and walks (and destroys) them recursively, so a hostile document of
// a few hundred kilobytes can exhaust the stack. This scan measures, before
// the parser runs, the depth that each statement reaches: table-header
// segments, dotted-key segments and open arrays and inline tables along one
// path. It only counts; syntax errors are left to the parser.
class DepthScanner {
 public:
  DepthScanner(std::string_view text, int limit) : s_(text), limit_(limit) {}

  // The offset where the limit is first exceeded, or npos.
  std::size_t run() {
    int header_depth = 0;
    while (i_ < s_.size() && !failed()) {
      const std::size_t before = i_;
      if (stack_.empty()) {
        skip_blank_lines_and_comments();
        if (i_ >= s_.size()) break;
        if (s_[i_] == '[') {
          int extra = 0;
          ++i_;
          if (i_ < s_.size() && s_[i_] == '[') {
            extra = 1;
            ++i_;
          }
          const std::size_t at = i_;
          header_depth = scan_key() + extra;
          if (header_depth > limit_) fail(at);
          skip_to_line_end();
        } else {
          const std::size_t at = i_;
          const int depth = header_depth + scan_key();
          if (depth > limit_) fail(at);
          skip_spaces();
          if (i_ < s_.size() && s_[i_] == '=') {
            ++i_;
            start_value(depth);
          }
        }
      } else {
        skip_blank_lines_and_comments();
        if (i_ >= s_.size()) break;
        const Frame frame = stack_.back();
        const char c = s_[i_];
        if (c == (frame.kind == '[' ? ']' : '}')) {
          stack_.pop_back();
          ++i_;
        } else if (c == ',') {
          ++i_;
        } else if (frame.kind == '[') {
          start_value(frame.depth);
        } else {
          const std::size_t at = i_;
          const int depth = frame.depth + scan_key();
          if (depth > limit_) fail(at);
          skip_spaces();
          if (i_ < s_.size() && s_[i_] == '=') {
            ++i_;
            start_value(depth);
          }
        }
      }
      if (i_ == before) ++i_;  // malformed input: keep moving, the parser reports it
    }
    return fail_at_;
  }

 private:
  struct Frame {
    char kind;
    int depth;
  };

  bool failed() const { return fail_at_ != std::string_view::npos; }
  void fail(std::size_t at) {
    if (!failed()) fail_at_ = at;
  }

  void skip_spaces() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void skip_blank_lines_and_comments() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skip_to_line_end();
      } else {
        break;
      }
    }
  }

  // Skips a string of any of the four kinds starting at a quote.
  void skip_string() {
    const char q = s_[i_];
    const bool basic = q == '"';
    if (s_.substr(i_, 3) == std::string(3, q)) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (basic && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_.substr(i_, 3) == std::string(3, q)) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == q; ++k) ++i_;
          return;
        }
        ++i_;
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (basic && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == q) {
        ++i_;
        return;
      }
      ++i_;
    }
  }

  static bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  // Counts the segments of a (possibly dotted) key.
  int scan_key() {
    int segments = 0;
    while (i_ < s_.size()) {
      skip_spaces();
      if (i_ >= s_.size()) break;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        skip_string();
      } else if (is_bare_key_char(s_[i_])) {
        while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
      } else {
        break;
      }
      ++segments;
      skip_spaces();
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        continue;
      }
      break;
    }
    return std::max(segments, 1);
  }

  // A value at `depth`: a string or scalar is skipped, an array or inline
  // table opens a frame one level deeper.
  void start_value(int depth) {
    skip_spaces();
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[' || c == '{') {
      if (depth + 1 > limit_) fail(i_);
      stack_.push_back(Frame{c, depth + 1});
      ++i_;
    } else {
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == ',' || d == ']' || d == '}' || d == '\n' || d == '#') break;
        ++i_;
      }
    }
  }

  std::string_view s_;
  int limit_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::size_t fail_at_ = std::string_view::npos;
};

// toml++ says "cannot redefine existing integer 'a'" where a key or table is
// given twice; the message names the key the way the record layer does.
std::string reword_parse_error(std::string_view description) {
  constexpr std::string_view kRedefine = "cannot redefine existing ";
  const auto at = description.find(kRedefine);
  if (at == std::string_view::npos) return std::string(description);
  const auto open = description.find('\'', at);
  if (open == std::string_view::npos) return std::string(description);
  const auto close = description.find('\'', open + 1);
  if (close == std::string_view::npos) return std::string(description);
  return fmt::format("duplicate key `{}`", description.substr(open + 1, close - open - 1));
}

}  // namespace

ReadResult<TomlDocument> TomlDocument::parse(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  TomlDocument doc;
  doc.text_ = std::string(text);

  const std::size_t too_deep = DepthScanner(doc.text_, kMaxNestingDepth).run();
  if (too_deep != std::string_view::npos) {
    const SourcePos pos = position_of(doc.text_, too_deep);
    return ReadError{fmt::format("nesting deeper than {} levels (tables, arrays and dotted keys)",
                                 kMaxNestingDepth),
                     {},
                     SourceSpan{pos, pos}};
  }

  try {
    doc.root_ = toml::parse(std::string_view(doc.text_));
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    std::optional<SourceSpan> span;
    if (src.begin.line > 0) {
      span = SourceSpan{{static_cast<std::uint32_t>(src.begin.line),
                         static_cast<std::uint32_t>(src.begin.column)},
                        {static_cast<std::uint32_t>(src.end.line),
                         static_cast<std::uint32_t>(src.end.column)}};
    }
    return ReadError{reword_parse_error(e.description()), {}, span};
  } catch (const std::exception& e) {
    return ReadError{fmt::format("reading the TOML document failed: {}", e.what()), {}, {}};
  }
  return doc;
}

namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The dotted path of a header line "[a.b]" or "[[a.b]]" (spaces dropped), or
// none when the line is no header.
std::optional<std::string> header_path(std::string_view line) {
  line = trim_spaces(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const auto comment = line.find('#');
  if (comment != std::string_view::npos) line = trim_spaces(line.substr(0, comment));
  while (!line.empty() && line.front() == '[') line.remove_prefix(1);
  while (!line.empty() && line.back() == ']') line.remove_suffix(1);
  std::string out;
  for (char c : line)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

}  // namespace

ReadError name_duplicate_key_table(ReadError error, std::string_view text) {
  if (error.message.rfind("duplicate key `", 0) != 0 || !error.span) return error;
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const std::size_t line = error.span->begin.line;
  std::optional<std::string> table;
  if (line >= 1 && line <= lines.size()) {
    if (auto own = header_path(lines[line - 1])) {
      const auto dot = own->rfind('.');
      if (dot != std::string::npos) table = own->substr(0, dot);
    } else {
      for (std::size_t i = line - 1; i-- > 0;) {
        if (auto found = header_path(lines[i])) {
          table = *found;
          break;
        }
      }
    }
  }
  error.message += table ? fmt::format(" in table `{}`", *table) : std::string(" in document root");
  return error;
}

std::string ReadError::render(std::string_view text) const {
  if (!span || span->begin.line == 0) {
    std::string out = message;
    if (!key_path.empty()) {
      std::string joined;
      for (const auto& k : key_path) {
        if (!joined.empty()) joined += '.';
        joined += k;
      }
      out += fmt::format("\nin `{}`", joined);
    }
    return out;
  }

  // Find the line and the byte offsets of the span within it.
  std::size_t line_start = 0;
  for (std::uint32_t line = 1; line < span->begin.line; ++line) {
    const auto nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) {
      line_start = text.size();
      break;
    }
    line_start = nl + 1;
  }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view content = text.substr(line_start, line_end - line_start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);

  auto byte_of_column = [&](std::uint32_t column) {
    std::size_t i = 0;
    std::uint32_t col = 1;
    while (i < content.size() && col < column) {
      ++i;
      while (i < content.size() && is_utf8_continuation(static_cast<unsigned char>(content[i]))) ++i;
      ++col;
    }
    return i;
  };
  const std::size_t start = byte_of_column(span->begin.column);
  std::size_t end = content.size();
  if (span->end.line == span->begin.line && span->end.column >= span->begin.column)
    end = byte_of_column(span->end.column);
  const std::size_t carets = std::max<std::size_t>(1, end > start ? end - start : 0);

  const std::string line_number = std::to_string(span->begin.line);
  const std::string gutter(line_number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", span->begin.line,
                                span->begin.column);
  out += gutter + "|\n";
  out += line_number + " | " + std::string(content) + "\n";
  out += gutter + "|" + std::string(span->begin.column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  return out;
}

Error ReadError::to_error(std::string_view document_text) const {
  return Error(render(document_text));
}

}  // namespace vossik::package
