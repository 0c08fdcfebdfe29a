#include "queries/text/text_rules_internal.hpp"

#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    if (uni::is_white_space(uni::next_code_point(text, i))) {
      if (!current.empty()) pieces.push_back(std::move(current));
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
      if (name.empty()) return false;
    }
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The reserved words of each built-in language that no declaration may be
// named by (soft and contextual keywords are left out: `match`, `type`,
// `get` and the like name symbols every day).
constexpr std::string_view kPythonReserved[] = {
    "False", "None",   "True",    "and",      "as",       "assert", "async",  "await",  "break",
    "class", "continue", "def",   "del",      "elif",     "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",       "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",      "while",  "with",   "yield"};
constexpr std::string_view kScriptReserved[] = {
    "await",  "break",  "case",      "catch",    "class",      "const",   "continue", "debugger",
    "default", "delete", "do",       "else",     "enum",       "export",  "extends",  "false",
    "finally", "for",   "function",  "if",       "implements", "import",  "in",       "instanceof",
    "interface", "let", "new",       "null",     "package",    "private", "protected", "public",
    "return", "static", "super",     "switch",   "this",       "throw",   "true",     "try",
    "typeof", "var",    "void",      "while",    "with",       "yield"};
constexpr std::string_view kRustReserved[] = {
    "Self",  "abstract", "as",    "async",   "await",   "become", "box",    "break",  "const",   "continue",
    "crate", "do",       "dyn",   "else",    "enum",    "extern", "false",  "final",  "fn",      "for",
    "if",    "impl",     "in",    "let",     "loop",    "macro",  "match",  "mod",    "move",    "mut",
    "override", "priv",  "pub",   "ref",     "return",  "self",   "static", "struct", "super",   "trait",
    "true",  "try",      "type",  "typeof",  "unsafe",  "unsized", "use",   "virtual", "where",  "while",
    "yield", "_"};
constexpr std::string_view kCsharpReserved[] = {
    "abstract", "as",       "base",     "bool",      "break",     "byte",     "case",     "catch",
    "char",     "checked",  "class",    "const",     "continue",  "decimal",  "default",  "delegate",
    "do",       "double",   "else",     "enum",      "event",     "explicit", "extern",   "false",
    "finally",  "fixed",    "float",    "for",       "foreach",   "goto",     "if",       "implicit",
    "in",       "int",      "interface", "internal", "is",        "lock",     "long",     "namespace",
    "new",      "null",     "object",   "operator",  "out",       "override", "params",   "private",
    "protected", "public",  "readonly", "ref",       "return",    "sbyte",    "sealed",   "short",
    "sizeof",   "stackalloc", "static", "string",    "struct",    "switch",   "this",     "throw",
    "true",     "try",      "typeof",   "uint",      "ulong",     "unchecked", "unsafe",  "ushort",
    "using",    "virtual",  "void",     "volatile",  "while"};
// Compared without regard to case, as PHP does.
constexpr std::string_view kPhpReserved[] = {
    "abstract", "and",     "array",      "as",         "bool",        "break",     "callable",   "case",
    "catch",    "class",   "clone",      "const",      "continue",    "declare",   "default",    "do",
    "echo",     "else",    "elseif",     "empty",      "enddeclare",  "endfor",    "endforeach", "endif",
    "endswitch", "endwhile", "eval",     "exit",       "extends",     "false",     "final",      "finally",
    "float",    "fn",      "for",        "foreach",    "function",    "global",    "goto",       "if",
    "implements", "include", "include_once", "instanceof", "insteadof", "int",     "interface",  "isset",
    "iterable", "list",    "match",      "mixed",      "namespace",   "never",     "new",        "null",
    "object",   "or",      "print",      "private",    "protected",   "public",    "readonly",   "require",
    "require_once", "return", "static",  "string",     "switch",      "throw",     "trait",      "true",
    "try",      "unset",   "use",        "var",        "void",        "while",     "xor",        "yield"};
constexpr std::string_view kRubyReserved[] = {
    "BEGIN",  "END",  "__ENCODING__", "__FILE__", "__LINE__", "alias", "and",    "begin",  "break",
    "case",   "class", "def",         "defined?", "do",       "else",  "elsif",  "end",    "ensure",
    "false",  "for",  "if",           "in",       "module",   "next",  "nil",    "not",    "or",
    "redo",   "rescue", "retry",      "return",   "self",     "super", "then",   "true",   "undef",
    "unless", "until", "when",        "while",    "yield"};

template <std::size_t N>
bool listed(const std::string_view (&words)[N], std::string_view name, bool fold_case) {
  for (std::string_view w : words) {
    if (w.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < w.size(); ++i) {
      char a = w[i], b = name[i];
      if (fold_case && b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> identifier_refusal(std::string_view language, std::string_view name) {
  const std::size_t slash = language.rfind('/');
  const std::string_view lang = slash == std::string_view::npos ? language : language.substr(slash + 1);
  const bool script = lang == "typescript" || lang == "javascript";
  const bool php = lang == "php";
  if (!(script || php || lang == "python" || lang == "rust" || lang == "csharp" || lang == "ruby")) return std::nullopt;
  if (name.empty()) return std::nullopt;
  // PHP writes a property's name with its "$"; the rest is the identifier.
  std::string_view body = php && name.front() == '$' ? name.substr(1) : name;
  if (body.empty()) return "a name there is more than a `$`";
  if (body.front() >= '0' && body.front() <= '9') return "a name there cannot start with a digit";
  if (!script && body.find('$') != std::string_view::npos) return "`$` is no identifier character there";
  bool reserved = false;
  if (lang == "python") reserved = listed(kPythonReserved, name, false);
  else if (script) reserved = listed(kScriptReserved, name, false);
  else if (lang == "rust") reserved = listed(kRustReserved, name, false);
  else if (lang == "csharp") reserved = listed(kCsharpReserved, name, false);
  else if (php) reserved = listed(kPhpReserved, body, true);
  else reserved = listed(kRubyReserved, name, false);
  if (reserved) return "it is a reserved word there";
  return std::nullopt;
}

bool is_fts_operator_word(std::string_view word) {
  return word == "OR" || word == "AND" || word == "NOT" || word == "NEAR";
}

}  // namespace vossik::daemon
