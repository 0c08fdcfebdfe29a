/*
 * Cuts text at Unicode white space and tests identifiers and operator words; the functions keep no
 * state and do not call one another.
 */
#include "queries/text_rules_internal.hpp"

#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    // The decoder advances `i`, so `start` to `i` spans one whole code point and multi-byte
    // characters stay intact.
    std::size_t start = i;
    if (uni::is_white_space(uni::next_code_point(text, i))) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next piece.
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

bool is_identifier_for_lang(std::string_view language, std::string_view name) {
  if (name.empty()) return false;
  std::size_t slash = language.rfind('/');
  std::string_view lang = slash == std::string_view::npos ? language : language.substr(slash + 1);
  if (lang == "ruby") {
    char last = name.back();
    if (last == '?' || last == '!' || last == '=') {
      name.remove_suffix(1);
      // A lone "!" leaves nothing and is refused, while "save!" goes on as "save".
      if (name.empty()) return false;
    }
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

bool is_fts_operator_word(std::string_view word) {
  return word == "OR" || word == "AND" || word == "NOT" || word == "NEAR";
}

}  // namespace vossik::daemon
