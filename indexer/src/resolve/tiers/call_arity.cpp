// C# argument and parameter counts read from source text: a scanner over
// the lists in parentheses that steps over literals, comments and type
// argument lists, so that only the list's own commas separate its items.
#include "resolve/tiers/call_arity_internal.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace vossik::indexer::resolve {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || static_cast<unsigned char>(c) >= 0x80;
}

// Past whitespace and comments from `i`.
std::size_t skip_trivia(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      i = t.find('\n', i);
      if (i == kNone) return t.size();
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      i = t.find("*/", i + 2);
      if (i == kNone) return t.size();
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

std::size_t skip_balanced(std::string_view t, std::size_t open);

// Past the literal that starts at `i` (a string of any form or a character),
// `i` itself when none starts there, kNone when it does not close.
std::size_t skip_literal(std::string_view t, std::size_t i) {
  std::size_t j = i;
  bool verbatim = false, interpolated = false;
  while (j < t.size() && (t[j] == '@' || t[j] == '$')) {
    (t[j] == '@' ? verbatim : interpolated) = true;
    ++j;
  }
  if (j >= t.size()) return i;
  if (t[j] == '\'' && j == i) {
    for (std::size_t k = j + 1; k < t.size(); ++k) {
      if (t[k] == '\\') {
        ++k;
      } else if (t[k] == '\'') {
        return k + 1;
      } else if (t[k] == '\n') {
        return kNone;
      }
    }
    return kNone;
  }
  if (t[j] != '"') return i;
  if (t.substr(j, 3) == "\"\"\"") {  // a raw string: up to the same run of quotes
    std::size_t quotes = 0;
    while (j + quotes < t.size() && t[j + quotes] == '"') ++quotes;
    const std::size_t end = t.find(std::string(quotes, '"'), j + quotes);
    return end == kNone ? kNone : end + quotes;
  }
  for (std::size_t k = j + 1; k < t.size(); ++k) {
    const char c = t[k];
    if (!verbatim && c == '\\') {
      ++k;
    } else if (c == '"') {
      if (verbatim && k + 1 < t.size() && t[k + 1] == '"') {
        ++k;
        continue;
      }
      return k + 1;
    } else if (interpolated && c == '{') {
      if (k + 1 < t.size() && t[k + 1] == '{') {
        ++k;
        continue;
      }
      k = skip_balanced(t, k);
      if (k == kNone) return kNone;
      --k;
    } else if (!verbatim && c == '\n') {
      return kNone;
    }
  }
  return kNone;
}

// Past the bracket that closes the one opening at `open` (`(`, `[` or `{`),
// over nested brackets, literals and comments; kNone when it does not close
// or another bracket closes it.
std::size_t skip_balanced(std::string_view t, std::size_t open) {
  std::string closers;
  for (std::size_t i = open; i < t.size();) {
    const char c = t[i];
    if (c == '(' || c == '[' || c == '{') {
      closers.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      if (closers.empty() || closers.back() != c) return kNone;
      closers.pop_back();
      ++i;
      if (closers.empty()) return i;
    } else if (c == '/' && i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '*')) {
      i = skip_trivia(t, i);
    } else if (c == '"' || c == '\'' || c == '@' || c == '$') {
      const std::size_t past = skip_literal(t, i);
      if (past == kNone) return kNone;
      i = past == i ? i + 1 : past;
    } else {
      ++i;
    }
  }
  return kNone;
}

// Past the type argument list that opens at `lt` when the text there reads
// as one (names, dots, commas, `?`, `*`, array ranks, tuples, nested lists);
// kNone otherwise.
std::size_t skip_type_arguments(std::string_view t, std::size_t lt) {
  int depth = 0;
  for (std::size_t i = lt; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (--depth == 0) return i + 1;
    } else if (c == '(') {
      const std::size_t past = skip_balanced(t, i);
      if (past == kNone) return kNone;
      for (std::size_t k = i + 1; k + 1 < past; ++k) {
        if (!(is_ident_char(t[k]) || std::string_view(" \t\r\n.,?[]*:<>").find(t[k]) != kNone)) return kNone;
      }
      i = past - 1;
    } else if (!(is_ident_char(c) || std::string_view(" \t\r\n.,?[]*:").find(c) != kNone)) {
      return kNone;
    }
  }
  return kNone;
}

// Whether a type argument list of an expression ends before `i`: C# reads
// `a < b, c > d` as two comparisons, `F<A, B>(x)` as one generic call, by
// the token that follows the `>` (and `new D<K, V> { ... }` names a type).
bool ends_type_arguments(std::string_view t, std::size_t i) {
  i = skip_trivia(t, i);
  if (i >= t.size()) return false;
  const char c = t[i];
  const char next = i + 1 < t.size() ? t[i + 1] : '\0';
  if (std::string_view("()]}:;,.?[|^&{").find(c) != kNone) return true;
  return (c == '=' || c == '!') && next == '=';
}

// The items of the list in brackets opening at `open`, as the text between
// its separating commas; nothing when it does not close. `expression` marks
// a list of expressions, where `<` is a type argument list only when the
// token after its `>` says so; in a parameter list every `<` opens one.
std::optional<std::vector<std::string_view>> list_items(std::string_view t, std::size_t open, bool expression) {
  std::vector<std::string_view> items;
  std::size_t item_start = open + 1;
  int angles = 0;
  for (std::size_t i = open + 1; i < t.size();) {
    const char c = t[i];
    if (c == ')') {
      if (angles != 0) return std::nullopt;
      const std::string_view last = t.substr(item_start, i - item_start);
      if (!items.empty() || skip_trivia(last, 0) < last.size()) items.push_back(last);
      return items;
    }
    if (c == ',' && angles == 0) {
      items.push_back(t.substr(item_start, i - item_start));
      item_start = ++i;
    } else if (c == '(' || c == '[' || c == '{') {
      i = skip_balanced(t, i);
      if (i == kNone) return std::nullopt;
    } else if (c == ']' || c == '}') {
      return std::nullopt;
    } else if (c == '/' && i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '*')) {
      i = skip_trivia(t, i);
    } else if (c == '"' || c == '\'' || c == '@' || c == '$') {
      const std::size_t past = skip_literal(t, i);
      if (past == kNone) return std::nullopt;
      i = past == i ? i + 1 : past;
    } else if (c == '<' && expression) {
      const std::size_t past = skip_type_arguments(t, i);
      i = past != kNone && ends_type_arguments(t, past) ? past : i + 1;
    } else if (c == '=' && i + 1 < t.size() && t[i + 1] == '>') {
      i += 2;  // a lambda's arrow, which closes no type argument list
    } else {
      if (!expression && c == '<') ++angles;
      if (!expression && c == '>') --angles;
      ++i;
    }
  }
  return std::nullopt;
}

// Past the attribute sections (`[Optional]`, `[In, Out]`) at `i`, with the
// names they hold appended to `names`.
std::size_t skip_attributes(std::string_view t, std::size_t i, std::string* names = nullptr) {
  for (i = skip_trivia(t, i); i < t.size() && t[i] == '['; i = skip_trivia(t, i)) {
    const std::size_t past = skip_balanced(t, i);
    if (past == kNone) return kNone;
    if (names != nullptr) names->append(t.substr(i, past - i));
    i = past;
  }
  return i;
}

bool starts_with_word(std::string_view t, std::string_view word) {
  return t.starts_with(word) && (t.size() == word.size() || !is_ident_char(t[word.size()]));
}

}  // namespace

std::optional<ParameterRange> csharp_parameter_range(std::string_view signature, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::size_t head = skip_attributes(signature, 0);
  if (head == kNone) return std::nullopt;
  // The first occurrence of the name as a whole word that a parameter list
  // (after type parameters) follows; the return type may bear the name too.
  std::size_t open = kNone;
  bool explicit_implementation = false;
  for (std::size_t at = signature.find(name, head); at != kNone; at = signature.find(name, at + 1)) {
    if (at > 0 && is_ident_char(signature[at - 1])) continue;
    std::size_t i = at + name.size();
    if (i < signature.size() && is_ident_char(signature[i])) continue;
    i = skip_trivia(signature, i);
    if (i < signature.size() && signature[i] == '<') {
      i = skip_type_arguments(signature, i);
      if (i == kNone) continue;
      i = skip_trivia(signature, i);
    }
    if (i < signature.size() && signature[i] == '(') {
      open = i;
      explicit_implementation = at > 0 && signature[at - 1] == '.';
      break;
    }
  }
  if (open == kNone) return std::nullopt;
  const auto items = list_items(signature, open, false);
  if (!items) return std::nullopt;
  ParameterRange range;
  range.most = 0;
  range.explicit_implementation = explicit_implementation;
  for (std::string_view item : *items) {
    std::string attributes;
    const std::size_t at = skip_attributes(item, 0, &attributes);
    if (at == kNone) return std::nullopt;
    const std::string_view rest = item.substr(at);
    if (starts_with_word(rest, "params") || starts_with_word(rest, "__arglist")) {
      range.most.reset();
      continue;
    }
    if (rest.empty()) return std::nullopt;
    if (range.most) ++*range.most;
    // A default value follows the first `=` outside brackets and literals.
    const bool optional = rest.find('=') != kNone || attributes.find("Optional") != std::string::npos ||
                          attributes.find("DefaultParameterValue") != std::string::npos;
    if (!optional) ++range.required;
  }
  return range;
}

std::optional<int> csharp_argument_count(std::string_view after) {
  std::size_t i = skip_trivia(after, 0);
  if (i < after.size() && after[i] == '<') {
    i = skip_type_arguments(after, i);
    if (i == kNone) return std::nullopt;
    i = skip_trivia(after, i);
  }
  if (i >= after.size() || after[i] != '(') return std::nullopt;
  const auto items = list_items(after, i, true);
  if (!items) return std::nullopt;
  return static_cast<int>(items->size());
}

}  // namespace vossik::indexer::resolve
