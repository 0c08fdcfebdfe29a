// The local scope model: parameter names read from signatures, the scopes of
// one file, and whether a name is bound locally at a reference.
#include <algorithm>

#include "resolve/local_scope/local_scope_internal.hpp"
#include "vossik/core/unicode_text.hpp"

namespace vossik::indexer::resolve {

namespace {

// Decodes the UTF-8 sequence at `pos`; {code point, length}, length 0 when malformed.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  // The lead byte's high bits give the length; a continuation byte or any other pattern gives 0,
  // which callers take as malformed.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return {0, 0};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 A9 gives (0x3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// `pos` must lie inside the text. `len` is set in every case, to 1 for a malformed byte, and that
// byte is not white space.
bool is_space(std::string_view text, std::size_t pos, std::size_t* len) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    *len = 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
  }
  auto [cp, n] = decode_at(text, pos);
  *len = n == 0 ? 1 : n;
  return n != 0 && core::unicode::is_white_space(cp);
}

std::string_view trim_spaces(std::string_view s) {
  std::size_t b = 0;
  std::size_t len = 0;
  while (b < s.size() && is_space(s, b, &len)) b += len;
  s.remove_prefix(b);
  // Trailing white space: ASCII, or a multi-byte space found by decoding forward.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The decoded length has to reach exactly the end of the text; otherwise the tail holds stray
    // bytes and trimming stops there.
    if (!is_space(s, start, &len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// The name of one parameter piece, or "" when it holds none.
std::string piece_name(std::string_view piece) {
  piece = trim_spaces(piece);
  // Drops the marks of variadic parameters, so "**kwargs" and "...rest" give "kwargs" and "rest".
  std::size_t i = 0;
  while (i < piece.size() && (piece[i] == '*' || piece[i] == '.')) ++i;
  piece = trim_spaces(piece.substr(i));
  std::size_t end = 0;
  while (end < piece.size()) {
    const std::size_t n = identifier_char_at(piece, end);
    if (n == 0) break;
    end += n;
  }
  // The name ends at the first character that cannot be in an identifier, so "count: number" gives
  // "count". A destructuring pattern starts with a bracket and gives no name.
  if (end == 0 || (piece[0] >= '0' && piece[0] <= '9')) return {};
  return std::string(piece.substr(0, end));
}

// The index of the '(' that opens the parameter list; npos when none.
std::size_t parameter_list_open(std::string_view sig) {
  if (sig.empty()) return std::string_view::npos;
  if (sig[0] == '(') return 0;
  int depth = sig[0] == '<' ? 1 : 0;
  for (std::size_t i = 1; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      // The '>' of an arrow closes no type parameter list. In "<T extends (x: A) => B>(arg: T)"
      // the depth stays 1 past the arrow, so the list found is the one holding `arg`.
      if (depth > 0 && sig[i - 1] != '=') --depth;
    } else if (c == '(' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The ')' closing the '(' at `open` by parenthesis depth; npos when unclosed.
std::size_t matching_close(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Returns the byte length of the identifier character at `pos`, and 0 for anything else, the end
// of the text and malformed UTF-8 included, so a caller can step by the result and stop on 0.
std::size_t identifier_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ? 1 : 0;
  }
  auto [cp, len] = decode_at(text, pos);
  if (len == 0 || !(core::unicode::is_alphabetic(cp) || core::unicode::is_numeric(cp))) return 0;
  return len;
}

// Collects text up to each comma at depth 0 and takes the name from its start: "(a: Map<K, V>,
// ...rest)" gives "a" and "rest", since the comma between K and V lies at depth 1.
NameSet parse_parameter_names(std::string_view sig) {
  NameSet names;
  const std::size_t open = parameter_list_open(sig);
  if (open == std::string_view::npos) return names;
  int depth = 0;
  std::string piece;
  for (std::size_t i = open + 1; i < sig.size(); ++i) {
    const char c = sig[i];
    // Literals are skipped whole and left out of the piece, so a comma or bracket in a default
    // value does not split the list.
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      while (j < sig.size() && !(sig[j] == c && sig[j - 1] != '\\')) ++j;
      if (j >= sig.size()) return names;  // the text ends inside the literal
      i = j;
      continue;
    }
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      if (depth > 0) {
        // At depth 0 only ')' ends the list; another closer there, such as the '>' of an arrow in
        // a default value, is kept as plain text.
        --depth;
      } else if (c == ')') {
        if (auto n = piece_name(piece); !n.empty()) names.insert(std::move(n));
        return names;
      }
    } else if (c == ',' && depth == 0) {
      if (auto n = piece_name(piece); !n.empty()) names.insert(std::move(n));
      piece.clear();
      continue;
    }
    piece += c;
  }
  return names;  // no closing ')': the piece being collected is dropped
}

// Gathers the parameters of functions written inside a signature, from three places: arrow
// functions in the list, parentheses before the list, and `function` expressions in the list. They
// are kept apart from the scope's own parameters because is_shadowed_at_line gives them a narrower
// reach.
NameSet nested_parameter_names(std::string_view sig) {
  NameSet names;
  const std::size_t open = parameter_list_open(sig);
  if (open == std::string_view::npos) return names;
  const std::size_t close = matching_close(sig, open);
  const std::size_t region_end = close == std::string_view::npos ? sig.size() : close + 1;
  const std::string_view region = sig.substr(0, region_end);
  auto merge = [&](NameSet more) { names.merge(more); };

  for (std::size_t at = region.find("=>", open); at != std::string_view::npos; at = region.find("=>", at + 2)) {
    std::size_t k = at;
    std::size_t len = 0;
    // Steps back over white space, a whole UTF-8 character at a time, to the last character before
    // the arrow.
    while (k > open) {
      std::size_t start = k - 1;
      while (start > open && (static_cast<unsigned char>(region[start]) & 0xC0) == 0x80) --start;
      if (!is_space(region, start, &len)) break;
      k = start;
    }
    if (k <= open) continue;
    const std::size_t last = k - 1;
    if (region[last] == ')') {
      int depth = 0;
      // Walks backwards to the '(' that matches, so "(cb = (x, y) => x)" hands "(x, y)" to the
      // parser and not the outer list.
      for (std::size_t j = last + 1; j-- > open;) {
        if (region[j] == ')') ++depth;
        if (region[j] == '(' && --depth == 0) {
          merge(parse_parameter_names(region.substr(j, last + 1 - j)));
          break;
        }
      }
    } else {
      // A bare parameter: the identifier run ending before the arrow.
      std::size_t begin = k;
      while (begin > open) {
        std::size_t start = begin - 1;
        while (start > open && (static_cast<unsigned char>(region[start]) & 0xC0) == 0x80) --start;
        // Stops at the first character that is not a complete identifier character; "(f = item =>
        // item.id)" gives "item".
        if (identifier_char_at(region, start) != begin - start) break;
        begin = start;
      }
      if (begin < k) names.emplace(region.substr(begin, k - begin));
    }
  }
  // Covers function types among type parameters, such as `x` in "<T extends (x: A) => B>(arg: T)".
  for (std::size_t i = 0; i < open; ++i) {
    if (sig[i] == '(') merge(parse_parameter_names(sig.substr(i, open - i)));
  }
  for (std::size_t at = region.find("function", open); at != std::string_view::npos;
       at = region.find("function", at + 8)) {
    const std::size_t paren = region.find('(', at + 8);
    // The rest of the region is passed on uncut, because parse_parameter_names stops by itself at
    // the matching ')'.
    if (paren != std::string_view::npos) merge(parse_parameter_names(region.substr(paren)));
  }
  return names;
}

void FileScopes::add_scope(std::int64_t id, std::int64_t start_line, std::int64_t end_line,
                           const std::optional<std::string>& signature, std::int64_t start_col) {
  LocalScope s;
  s.symbol_id = id;
  s.start_line = start_line;
  s.end_line = end_line;
  std::int64_t lines = 1;
  if (signature) {
    lines = static_cast<std::int64_t>(std::count(signature->begin(), signature->end(), '\n')) + 1;
    if (!signature->empty() && signature->back() == '\n') --lines;
    lines = std::max<std::int64_t>(lines, 1);
    s.has_body_column = lines <= 1;
    // Counts bytes from the start column, which gives the column where the body begins only while
    // the signature is on one line; has_body_column records that.
    s.body_column = start_col + static_cast<std::int64_t>(signature->size());
  } else {
    s.body_column = start_col;
  }
  s.signature_end_line = start_line + lines - 1;
  if (script_ && signature) {
    s.parameters = parse_parameter_names(*signature);
    s.nested_parameters = nested_parameter_names(*signature);
  }
  scopes_.push_back(std::move(s));
}

const LocalScope* innermost_scope_at_line(const std::vector<LocalScope>& scopes, std::int64_t line) {
  const LocalScope* best = nullptr;
  for (const LocalScope& s : scopes) {
    if (s.start_line > line || line > s.end_line) continue;
    // The latest start wins, then the earlier end; when both are equal the later entry in the list
    // wins. The result points into `scopes` and is void once the vector grows.
    if (best == nullptr || s.start_line > best->start_line ||
        (s.start_line == best->start_line && s.end_line <= best->end_line))
      best = &s;
  }
  return best;
}

namespace {

// On the first line of a scope with a one-line signature, columns from body_column on belong to
// the body, so that "f(a) { let b }" keeps `b` out of the parameters.
bool in_signature_region(const LocalScope& s, std::int64_t line, std::int64_t column) {
  if (line < s.start_line || line > s.signature_end_line) return false;
  return !(line == s.start_line && s.has_body_column && column >= s.body_column);
}

}  // namespace

// Files a binding under the innermost scope at its line, so the scopes have to be added first; a
// binding outside all of them is dropped.
void FileScopes::offer_binding(const std::string& name, std::int64_t line, std::int64_t column) {
  const LocalScope* found = innermost_scope_at_line(scopes_, line);
  if (found == nullptr) return;
  auto& scope = scopes_[static_cast<std::size_t>(found - scopes_.data())];
  if (in_signature_region(scope, line, column)) {
    // A name known only from a nested function must not become a parameter of the scope itself, or
    // it would shadow the whole body.
    if (!(scope.nested_parameters.contains(name) && !scope.parameters.contains(name))) scope.parameters.insert(name);
    return;
  }
  // Body bindings are recorded for scripts only; in other files a binding counts only when it lies
  // in a signature.
  if (script_) body_bindings_[name].push_back(BodyBinding{scope.symbol_id, line, column});
}

bool is_shadowed_at_line(bool is_python, std::int64_t line, std::int64_t column, std::int64_t roles,
                         const FileScopes& model, const std::string& name) {
  // For Python the reference's own role bit gives the answer, and the scope model is not
  // consulted.
  if (is_python) return (roles & kRoleLocallyBound) != 0;
  std::vector<const LocalScope*> enclosing;
  for (const LocalScope& s : model.scopes())
    if (s.start_line <= line && line <= s.end_line) enclosing.push_back(&s);
  if (enclosing.empty()) return false;
  for (const LocalScope* s : enclosing) {
    // On the scope's first line a parameter counts only from the body column on; on later lines it
    // counts throughout, the rest of a longer signature included.
    const bool past_signature_start = line > s->start_line || (s->has_body_column && column >= s->body_column);
    if (s->parameters.contains(name) && past_signature_start) return true;
  }
  for (const LocalScope* s : enclosing) {
    // Nested names count only on the scope's first line and before its body.
    if (line != s->start_line || (s->has_body_column && column >= s->body_column)) continue;
    if (s->nested_parameters.contains(name) && !s->parameters.contains(name)) return true;
  }
  auto it = model.body_bindings().find(name);
  if (it == model.body_bindings().end()) return false;
  for (const BodyBinding& b : it->second) {
    if (!(b.line < line || (b.line == line && b.column < column))) continue;
    for (const LocalScope* s : enclosing)
      if (s->symbol_id == b.scope_id) return true;
  }
  return false;
}

}  // namespace vossik::indexer::resolve
