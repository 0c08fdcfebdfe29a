#include "queries/text/text_verify_internal.hpp"

#include <algorithm>
#include <set>

#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

namespace {

constexpr std::string_view kEllipsis = " \u2026 ";

// Lines split at LF, a CR before it dropped, no empty last line after a
// final LF.
std::vector<std::string_view> census_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t count_in(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// The line with ASCII letters folded when both are ASCII, else lower-cased
// character by character.
std::string folded_line(std::string_view line, bool needle_ascii) {
  if (needle_ascii && uni::is_ascii(line)) return platform::ascii_lower(line);
  return uni::to_lowercase(line);
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(uni::next_code_point(s, i));
  return out;
}

std::string_view trim(std::string_view s) { return platform::trim_unicode_whitespace(s); }

// One line of an excerpt piece: its code points, each a plain character or
// half of a marker pair ("<<" opening, ">>" closing).
struct SnippetLinePattern {
  std::string text;  // trimmed, markers included
  struct Token {
    char32_t c;
    bool marker;
    bool opening;
  };
  std::vector<Token> tokens;  // a marker pair is one token of its character
  bool has_highlight = false;
  bool has_markers = false;
  std::size_t plain_chars = 0;  // plain characters that are not white space
  std::string longest_run;      // the longest run of plain characters between markers
};

SnippetLinePattern parse_snippet_line(std::string_view line) {
  SnippetLinePattern p;
  p.text = std::string(trim(line));
  std::vector<char32_t> cps = code_points(p.text);
  std::string run;
  auto end_run = [&] {
    if (run.size() > p.longest_run.size()) p.longest_run = run;
    run.clear();
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if ((cps[i] == U'<' || cps[i] == U'>') && i + 1 < cps.size() && cps[i + 1] == cps[i]) {
      bool opening = cps[i] == U'<';
      p.tokens.push_back({cps[i], true, opening});
      p.has_markers = true;
      p.has_highlight = p.has_highlight || opening;
      end_run();
      ++i;
      continue;
    }
    p.tokens.push_back({cps[i], false, false});
    platform::append_utf8(run, cps[i]);
    if (!uni::is_white_space(cps[i])) ++p.plain_chars;
  }
  end_run();
  return p;
}

enum class Anchor { Anywhere, Suffix, Whole, Prefix };

Anchor anchor_of(bool not_first, bool not_last) {
  if (!not_first && !not_last) return Anchor::Anywhere;
  if (!not_first) return Anchor::Suffix;
  if (not_last) return Anchor::Whole;
  return Anchor::Prefix;
}

bool plain_match(std::string_view pattern, std::string_view line, Anchor anchor) {
  switch (anchor) {
    case Anchor::Anywhere: return line.find(pattern) != std::string_view::npos;
    case Anchor::Suffix: return line.size() >= pattern.size() && line.substr(line.size() - pattern.size()) == pattern;
    case Anchor::Whole: return line == pattern;
    case Anchor::Prefix: return line.substr(0, pattern.size()) == pattern;
  }
  return false;
}

// Every marker may be skipped (an inserted highlight) or matched as its two
// characters. With `need_skipped_open`, a match counts only when an opening
// marker was skipped. States: (token, half of a literal marker matched,
// opening skipped); each step is linear in the pattern.
bool marker_match(const SnippetLinePattern& p, std::string_view line, Anchor anchor, bool need_skipped_open) {
  const std::size_t n = p.tokens.size();
  auto index = [&](std::size_t i, int half, int skipped) { return (i * 2 + static_cast<std::size_t>(half)) * 2 +
                                                                  static_cast<std::size_t>(skipped); };
  const std::size_t states = (n + 1) * 4;
  std::vector<char> current(states, 0), next(states, 0);
  auto close = [&](std::vector<char>& set) {
    // Skipping markers moves forward only, so one ascending pass suffices.
    for (std::size_t i = 0; i < n; ++i) {
      if (!p.tokens[i].marker) continue;
      for (int s = 0; s < 2; ++s) {
        if (set[index(i, 0, s)]) set[index(i + 1, 0, s || p.tokens[i].opening)] = 1;
      }
    }
  };
  auto accepting = [&](const std::vector<char>& set) {
    return set[index(n, 0, 1)] || (!need_skipped_open && set[index(n, 0, 0)]);
  };
  const bool free_start = anchor == Anchor::Anywhere || anchor == Anchor::Suffix;
  const bool free_end = anchor == Anchor::Anywhere || anchor == Anchor::Prefix;
  current[index(0, 0, 0)] = 1;
  close(current);
  if (free_end && accepting(current)) return true;
  std::vector<char32_t> chars = code_points(line);
  for (std::size_t c = 0; c < chars.size(); ++c) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& t = p.tokens[i];
      if (t.c != chars[c]) continue;
      for (int s = 0; s < 2; ++s) {
        if (!t.marker) {
          if (current[index(i, 0, s)]) next[index(i + 1, 0, s)] = 1;
        } else {
          if (current[index(i, 0, s)]) next[index(i, 1, s)] = 1;
          if (current[index(i, 1, s)]) next[index(i + 1, 0, s)] = 1;
        }
      }
    }
    if (free_start) next[index(0, 0, 0)] = 1;
    close(next);
    std::swap(current, next);
    if (free_end && accepting(current)) return true;
  }
  return accepting(current);
}

// mode 0: markers skippable; 1: markers literal; 2: as 0, with an opening skipped.
bool match_snippet_line(const SnippetLinePattern& p, std::string_view body_line, bool not_first, bool not_last, int mode) {
  Anchor anchor = anchor_of(not_first, not_last);
  if (mode == 1 || !p.has_markers) {
    if (mode == 2) return false;
    return plain_match(p.text, body_line, anchor);
  }
  // Plain characters between markers match one for one, so a line without
  // the longest such run cannot match. Bytes stand for characters only in
  // valid UTF-8 (elsewhere several spellings read as U+FFFD).
  if (body_line.find(p.longest_run) == std::string_view::npos && platform::is_valid_utf8(body_line)) return false;
  return marker_match(p, body_line, anchor, mode == 2);
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

std::optional<std::string> unquote_fts_phrase(std::string_view query) {
  std::string_view t = trim(query);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') {
      out += inner[i];
      continue;
    }
    if (i + 1 < inner.size() && inner[i + 1] == '"') {
      out += '"';
      ++i;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

std::optional<LiteralLines> count_literal_lines(std::string_view text, std::string_view needle, std::size_t cap) {
  if (needle.empty()) return std::nullopt;
  const bool needle_ascii = uni::is_ascii(needle);
  LiteralLines out;
  std::uint32_t number = 0;
  for (std::string_view line : census_lines(text)) {
    ++number;
    std::size_t n = count_in(folded_line(line, needle_ascii), needle);
    if (n == 0) continue;
    out.count = std::min<std::uint64_t>(out.count + n, 4294967295ull);
    if (out.lines.size() < cap) {
      out.lines.push_back(number);
    } else {
      out.truncated = true;
    }
  }
  if (out.lines.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> first_line_containing_folded(std::string_view text, std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  const bool needle_ascii = uni::is_ascii(needle);
  std::uint32_t number = 0;
  for (std::string_view line : census_lines(text)) {
    ++number;
    if (folded_line(line, needle_ascii).find(needle) != std::string::npos) return number;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> locate_snippet_line(std::string_view snippet, std::string_view body, std::string_view needle) {
  std::vector<std::string_view> body_lines;
  for (std::string_view piece : split_on(body, "\n")) body_lines.push_back(trim(piece));
  for (std::string_view piece : split_on(snippet, kEllipsis)) {
    if (piece.find("<<") == std::string_view::npos) continue;
    std::vector<SnippetLinePattern> patterns;
    std::size_t plain = 0;
    for (std::string_view part : split_on(piece, "\n")) {
      patterns.push_back(parse_snippet_line(part));
      plain += patterns.back().plain_chars;
    }
    const std::size_t s = patterns.size();
    if (plain < SNIPPET_LOCATE_MIN_CHARS || body_lines.size() < s) continue;
    std::optional<std::size_t> window;
    bool ambiguous = false;
    for (std::size_t w = 0; w + s <= body_lines.size(); ++w) {
      bool all = true;
      for (std::size_t k = 0; k < s && all; ++k) {
        all = match_snippet_line(patterns[k], body_lines[w + k], k != 0, k + 1 < s, 0);
      }
      if (!all) continue;
      if (window) {
        ambiguous = true;
        break;
      }
      window = w;
    }
    if (ambiguous) return std::nullopt;
    if (!window) continue;
    for (std::size_t k = 0; k < s; ++k) {
      if (!patterns[k].has_highlight) continue;
      const std::string_view line = body_lines[*window + k];
      const bool not_first = k != 0, not_last = k + 1 < s;
      if (!match_snippet_line(patterns[k], line, not_first, not_last, 1)) {
        return static_cast<std::uint32_t>(*window + k + 1);
      }
      if (match_snippet_line(patterns[k], line, not_first, not_last, 2)) return std::nullopt;
    }
  }
  // An excerpt without highlights: located only by one unique plain piece.
  if (needle.empty() || snippet.find("<<") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split_on(snippet, kEllipsis)) {
    std::string_view t = trim(piece);
    if (!t.empty()) pieces.push_back(t);
  }
  if (pieces.size() != 1 || pieces[0].find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t non_space = 0;
  for (char32_t c : code_points(pieces[0])) non_space += uni::is_white_space(c) ? 0 : 1;
  if (non_space < SNIPPET_LOCATE_MIN_CHARS) return std::nullopt;
  if (needle.find(uni::to_lowercase(pieces[0])) == std::string_view::npos) return std::nullopt;
  std::optional<std::uint32_t> found;
  std::uint32_t number = 0;
  for (std::string_view line : split_on(body, "\n")) {
    ++number;
    if (line.find(pieces[0]) == std::string_view::npos) continue;
    if (found) return std::nullopt;
    found = number;
  }
  return found;
}

TextHit verify_text_match(std::string path, std::string lang, std::string kind, std::string snippet,
                          std::string_view body, const std::optional<std::string>& literal, std::string_view needle) {
  TextHit hit;
  hit.path = std::move(path);
  hit.lang = std::move(lang);
  hit.kind = std::move(kind);
  auto census = count_literal_lines(body, needle, TEXT_MATCH_LINES_CAP);
  hit.snippet_line = locate_snippet_line(snippet, body, needle);
  if (census) {
    hit.line = census->lines.front();
    FileMatches matches;
    matches.count = census->count;
    matches.lines = census->lines;
    matches.lines_truncated = census->truncated;
    hit.matches_in_file = std::move(matches);
  } else {
    hit.matches_in_file_unmeasured = literal ? "literal_absent_from_body" : "no_literal_spelling";
    if (hit.snippet_line) {
      hit.line = *hit.snippet_line;
    } else {
      std::vector<std::string> terms;
      std::set<std::string> seen;
      for (std::size_t at = snippet.find("<<"); at != std::string::npos; at = snippet.find("<<", at + 2)) {
        std::size_t end = snippet.find(">>", at + 2);
        if (end == std::string::npos) break;
        std::string term = uni::to_lowercase(std::string_view(snippet).substr(at + 2, end - at - 2));
        if (seen.insert(term).second) terms.push_back(std::move(term));
      }
      std::optional<std::uint32_t> best;
      for (const auto& term : terms) {
        auto line = first_line_containing_folded(body, term);
        if (line && (!best || *line < *best)) best = line;
      }
      hit.line = best.value_or(1);
    }
  }
  hit.snippet = std::move(snippet);
  return hit;
}

}  // namespace vossik::daemon
