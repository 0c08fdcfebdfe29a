/*
 * Turns gitignore text into a list of patterns and decides, for one path at a time, whether the
 * last matching line ignores it, re-includes it or leaves it undecided. Lines enter through
 * `add_line` or `add_file_text`, and both hand `add_view` slices of a text that `texts_` then
 * keeps alive, because patterns and map keys point into it. Queries meet in `last_match`, which
 * consults hashed literal lines first and then later wildcard lines, each compiled to tokens and
 * matched with a memo table. The remaining functions read ignore files into matchers and work out
 * the user's global excludes path from git configuration.
 */
#include "walk/gitignore_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "files/fs_util_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Glob compilation and matching

struct Token {
  // Star stays within one path component, StarStar takes the whole rest of the text, and
  // StarStarSlash takes zero or more leading directories together with their slash.
  enum class Kind : std::uint8_t { Lit, Any, Class, Star, StarStar, StarStarSlash };
  Kind kind;
  unsigned char ch = 0;
  std::bitset<256> set;  // Class: the bytes it accepts ('/' never)
};

// The `is*` functions are given an unsigned char because a negative value other than EOF would be
// undefined behaviour. An unknown name yields false here, so `parse_bracket` checks `known_class`
// first to tell a bad name from a non-member.
bool class_member(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool known_class(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "alnum", "alpha", "blank", "cntrl", "digit", "graph",
      "lower", "print", "punct", "space", "upper", "xdigit"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// Parses a bracket expression starting at p[i] == '['. Returns the index
// after the closing ']', or npos when the expression is malformed (git then
// never matches the pattern).
std::size_t parse_bracket(std::string_view p, std::size_t i, Token& tok) {
  // `tok` gets its set only on success; on npos the kind is already changed, so the caller has to
  // drop the token.
  tok.kind = Token::Kind::Class;
  std::bitset<256> set;
  ++i;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  // -1 means that no range can start here. It is restored after a range or a named class, so in
  // "[a-c-e]" the second '-' is an ordinary member and the set is a, b, c, '-' and e.
  int prev = -1;  // the previous single byte, for ranges
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::string_view::npos;
    unsigned char c = static_cast<unsigned char>(p[i]);
    // A ']' in first place, also after '!' or '^', is a member rather than the end: "[]a]" accepts
    // ']' and 'a'.
    if (c == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::string_view::npos;
      c = static_cast<unsigned char>(p[i + 1]);
      set.set(c);
      prev = c;
      i += 2;
      continue;
    }
    // A '-' is a range only between two members; at the start or just before the closing ']' it
    // stands for itself.
    if (c == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(p[i + 1]);
      std::size_t next = i + 2;
      if (hi == '\\') {
        if (i + 2 >= p.size()) return std::string_view::npos;
        hi = static_cast<unsigned char>(p[i + 2]);
        next = i + 3;
      }
      // The int counter lets the loop end when `hi` is 255, where an unsigned char would wrap
      // round. A reversed range such as "c-a" adds nothing, though 'c' was already added as a
      // single byte.
      for (int b = prev; b <= hi; ++b) set.set(static_cast<std::size_t>(b));
      prev = -1;
      i = next;
      continue;
    }
    if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t close = p.find(']', i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      // The distance check stops one ':' from serving as both opener and closer: in "[[:]" the
      // inner '[' is at 1 and the ']' at 3, which is below 1 + 3, so '[' and ':' are plain
      // members.
      if (close >= i + 3 && p[close - 1] == ':') {
        std::string_view name = p.substr(i + 2, close - 1 - (i + 2));
        if (!known_class(name)) return std::string_view::npos;
        for (int b = 0; b < 256; ++b)
          if (class_member(name, static_cast<unsigned char>(b))) set.set(static_cast<std::size_t>(b));
        prev = -1;
        i = close + 1;
        continue;
      }
      // No ":]": the '[' is an ordinary member.
      set.set('[');
      prev = '[';
      ++i;
      continue;
    }
    set.set(c);
    prev = c;
    ++i;
  }
  if (negated) set.flip();
  // This has to follow the flip, otherwise "[!a]" would accept '/' and let a bracket cross a
  // directory boundary.
  set.reset('/');
  tok.set = set;
  return i;
}

// Compiles a glob into tokens; false when it can never match (an unclosed
// bracket, an unknown character class, a trailing lone backslash).
bool compile_glob(std::string_view p, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < p.size()) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    Token tok{};
    // An escaped byte becomes a literal whatever it is, so "\*" matches only a star.
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      tok.kind = Token::Kind::Lit;
      tok.ch = static_cast<unsigned char>(p[i + 1]);
      out.push_back(tok);
      i += 2;
    } else if (c == '?') {
      tok.kind = Token::Kind::Any;
      out.push_back(tok);
      ++i;
    } else if (c == '[') {
      std::size_t next = parse_bracket(p, i, tok);
      if (next == std::string_view::npos) return false;
      out.push_back(tok);
      i = next;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      bool run = j - i >= 2;
      bool bounded_before = i == 0 || p[i - 1] == '/';
      bool at_end = j == p.size();
      bool slash_after = j < p.size() && p[j] == '/';
      bool escaped_slash_after = j + 1 < p.size() && p[j] == '\\' && p[j + 1] == '/';
      if (run && bounded_before && (at_end || slash_after || escaped_slash_after)) {
        if (at_end) {
          tok.kind = Token::Kind::StarStar;
          i = j;
        } else {
          tok.kind = Token::Kind::StarStarSlash;
          i = j + (slash_after ? 1 : 2);
        }
      } else {
        tok.kind = Token::Kind::Star;
        i = j;
      }
      out.push_back(tok);
    } else {
      tok.kind = Token::Kind::Lit;
      tok.ch = c;
      out.push_back(tok);
      ++i;
    }
  }
  return true;
}

// Matches the token list against the whole text by recursion over (token index, text index). It
// keeps references to the tokens and the memo, so both have to outlive it and stay unshared during
// a run.
class GlobMatch {
 public:
  // `memo` is scratch space, reused between matches of one thread.
  GlobMatch(const std::vector<Token>& toks, std::string_view text, std::vector<std::int8_t>& memo)
      : t_(toks), s_(text), memo_(memo) {
    // One cell per pair of positions, with one extra row and column for "at the end"; -1 is
    // undecided, 0 is no and 1 is yes. Three tokens and four bytes need 4 * 5 = 20 cells.
    memo_.assign((toks.size() + 1) * (text.size() + 1), -1);
  }

  bool run() { return match(0, 0); }

 private:
  // Each pair is computed at most once, which keeps patterns with several stars, such as "*a*a*b",
  // from retrying the same tails exponentially often.
  bool match(std::size_t i, std::size_t j) {
    std::int8_t& m = memo_[i * (s_.size() + 1) + j];
    if (m >= 0) return m != 0;
    bool r = compute(i, j);
    memo_[i * (s_.size() + 1) + j] = r ? 1 : 0;
    return r;
  }

  bool compute(std::size_t i, std::size_t j) {
    // The match is anchored at both ends: running out of tokens succeeds only when the text is
    // used up too.
    if (i == t_.size()) return j == s_.size();
    const Token& tok = t_[i];
    const bool more = j < s_.size();
    const unsigned char c = more ? static_cast<unsigned char>(s_[j]) : 0;
    switch (tok.kind) {
      case Token::Kind::Lit:
        return more && c == tok.ch && match(i + 1, j + 1);
      case Token::Kind::Any:
        return more && c != '/' && match(i + 1, j + 1);
      case Token::Kind::Class:
        return more && tok.set.test(c) && match(i + 1, j + 1);
      case Token::Kind::Star:
        // First lets the star match nothing more, then has it take one byte and stay on the same
        // token; '/' ends its reach.
        if (match(i + 1, j)) return true;
        return more && c != '/' && match(i, j + 1);
      case Token::Kind::StarStar:
        if (match(i + 1, j)) return true;
        return more && match(i, j + 1);
      case Token::Kind::StarStarSlash:
        // Zero directories, or anything up to and including some '/'.
        if (match(i + 1, j)) return true;
        for (std::size_t k = j; k < s_.size(); ++k)
          if (s_[k] == '/' && match(i + 1, k + 1)) return true;
        return false;
    }
    return false;
  }

  const std::vector<Token>& t_;
  std::string_view s_;
  std::vector<std::int8_t>& memo_;
};

// A backslash counts as special as well, since an escaped pattern differs from the text it matches
// and could not be compared or hashed directly.
bool is_plain_literal(std::string_view p) {
  return p.find_first_of("*?[\\") == std::string_view::npos;
}

// Wildcard patterns are compiled at each match into per-thread scratch
// buffers: a stored pattern then costs no more memory than its text.
bool glob_match(std::string_view pattern, std::string_view text) {
  if (is_plain_literal(pattern)) return pattern == text;
  thread_local std::vector<Token> toks;
  thread_local std::vector<std::int8_t> memo;
  // `compile_glob` appends, so tokens left by the previous pattern have to go first.
  toks.clear();
  if (!compile_glob(pattern, toks)) return false;
  return GlobMatch(toks, text, memo).run();
}

}  // namespace

namespace {

// Unescaped trailing blanks are not part of a pattern.
std::string_view trim_trailing_blanks(std::string_view s) {
  std::size_t keep = 0;  // length up to the last significant byte
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      keep = i + 1;
    } else if (s[i] != ' ') {
      keep = i + 1;
    }
  }
  return s.substr(0, keep);
}

// Applied to the root and to queried paths alike, so that root "./src" and path "src/x" can be
// compared component by component.
fs::path strip_dot_slash(fs::path root) {
  const std::string& s = root.native();
  if (s.size() >= 2 && s[0] == '.' && s[1] == '/') return fs::path(s.substr(2));
  return root;
}

std::string_view basename_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

bool wildmatch_pathname(std::string_view pattern, std::string_view text) {
  return glob_match(pattern, text);
}

// ---------------------------------------------------------------------------
// GitignoreMatcher

GitignoreMatcher::GitignoreMatcher(fs::path root) : root_(strip_dot_slash(std::move(root))) {}

Status GitignoreMatcher::add_line(std::string_view line) {
  // `add_view` stores views, so it has to be given this heap copy and not the caller's `line`,
  // which may vanish after the call.
  auto text = std::make_shared<const std::string>(line);
  const std::size_t before = patterns_.size();
  // On refusal the same trimming is repeated merely to choose the message: "!/" ends up with
  // nothing to match, while "[a" has text left but cannot compile.
  if (!add_view(*text)) {
    std::string_view p = trim_trailing_blanks(line);
    if (!p.empty() && p.front() == '!') p.remove_prefix(1);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) return Error("invalid gitignore pattern `" + std::string(line) + "`: nothing to match");
    return Error("invalid gitignore pattern `" + std::string(line) + "`");
  }
  // Comments and blank lines add no pattern, so their copy is released here.
  if (patterns_.size() != before) texts_.push_back(std::move(text));
  return ok_status();
}

void GitignoreMatcher::add_file_text(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  std::string_view rest = *owned;
  // All lines share one owned text, which is kept if at least one of them became a pattern. Moving
  // the shared pointer later leaves the string where it is, so the views stay valid.
  const std::size_t before = patterns_.size();
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      while (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      first = false;
    }
    // Patterns from earlier lines remain in force; this line and those after it are dropped.
    if (!platform::is_valid_utf8(line)) break;
    (void)add_view(line);
  }
  if (patterns_.size() != before) texts_.push_back(std::move(owned));
}

// Adds one line that views into a text the matcher keeps; false when the
// line can never match (nothing is added then).
bool GitignoreMatcher::add_view(std::string_view line) {
  if (line.empty() || line.front() == '#') return true;
  std::string_view p = trim_trailing_blanks(line);
  if (p.empty()) return true;
  Pattern pat;
  pat.original = line;
  // The markers come off in a fixed order: '!' first, then the trailing '/', then the leading one.
  // An escaped "\!x" starts with a backslash and is therefore not a negation.
  if (p.front() == '!') {
    pat.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    pat.dir_only = true;
    p.remove_suffix(1);
  }
  // Tested after the trailing slash is gone but before the leading one is: "build/" matches by
  // name at any depth, whereas "/build/" is tied to the root although both end up with the glob
  // "build".
  pat.basename = p.find('/') == std::string_view::npos;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return false;
  pat.wildcard = !is_plain_literal(p);
  if (pat.wildcard) {
    // Compiled only to validate the pattern before anything is stored; the tokens are discarded
    // and `glob_match` builds them again for each query.
    thread_local std::vector<Token> toks;
    toks.clear();
    if (!compile_glob(p, toks)) return false;
  }
  pat.glob = p;
  const auto index = static_cast<std::uint32_t>(patterns_.size());
  if (pat.wildcard) {
    wildcards_.push_back(index);
  } else {
    // A later line with the same text overwrites the index, as the last one wins. The two slots
    // stay apart so that "build" followed by "!build/" re-includes a directory but still ignores a
    // file of that name.
    LastLiteral& last = (pat.basename ? basename_literals_ : path_literals_)[p];
    (pat.dir_only ? last.dir_only : last.any) = index;
  }
  patterns_.push_back(pat);
  return true;
}

// Returns the index of the deciding line, or `kNoLine`. Indices follow the order of adding, so the
// highest match is the last line.
std::uint32_t GitignoreMatcher::last_match(std::string_view rel, bool is_dir) const {
  if (patterns_.empty() || rel.empty()) return kNoLine;
  const std::string_view base = basename_of(rel);
  // The last literal line that matches, then any later wildcard line.
  std::int64_t best = -1;
  auto consider = [&](const std::unordered_map<std::string_view, LastLiteral>& literals, std::string_view text) {
    auto it = literals.find(text);
    if (it == literals.end()) return;
    if (it->second.any != kNoLine) best = std::max<std::int64_t>(best, it->second.any);
    if (is_dir && it->second.dir_only != kNoLine) best = std::max<std::int64_t>(best, it->second.dir_only);
  };
  consider(basename_literals_, base);
  consider(path_literals_, rel);
  // Walks backwards and stops at the first wildcard line older than the best literal. With a
  // literal at 3 and wildcards at 1 and 5, only 5 is tried; if it fails, 3 is the answer.
  for (auto it = wildcards_.rbegin(); it != wildcards_.rend() && static_cast<std::int64_t>(*it) > best; ++it) {
    const Pattern& p = patterns_[*it];
    if (p.dir_only && !is_dir) continue;
    if (glob_match(p.glob, p.basename ? base : rel)) return *it;
  }
  return best < 0 ? kNoLine : static_cast<std::uint32_t>(best);
}

IgnoreMatch GitignoreMatcher::matched(std::string_view rel, bool is_dir) const {
  const std::uint32_t i = last_match(rel, is_dir);
  if (i == kNoLine) return IgnoreMatch::None;
  return patterns_[i].negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

std::optional<std::string> GitignoreMatcher::matching_line(std::string_view rel, bool is_dir) const {
  const std::uint32_t i = last_match(rel, is_dir);
  if (i == kNoLine) return std::nullopt;
  // Gives the line before trimming, so '!', slashes and trailing blanks are still in it.
  return std::string(patterns_[i].original);
}

IgnoreMatch GitignoreMatcher::matched_path_or_any_parents(std::string_view rel, bool is_dir) const {
  IgnoreMatch m = matched(rel, is_dir);
  // A Whitelist result ends the climb just as Ignore does. For "a/b/c" the order is "a/b/c",
  // "a/b", "a", and the parents are queried as directories whatever `is_dir` says.
  while (m == IgnoreMatch::None) {
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) break;
    rel = rel.substr(0, slash);
    m = matched(rel, true);
  }
  return m;
}

// Asks about the path itself only; its parent directories are not consulted.
IgnoreMatch GitignoreMatcher::matched_path(const fs::path& path, bool is_dir) const {
  if (patterns_.empty()) return IgnoreMatch::None;
  auto rel = relative_below(strip_dot_slash(path), root_);
  if (rel) return matched(*rel, is_dir);
  return matched(path.generic_string(), is_dir);
}

// ---------------------------------------------------------------------------
// Reading ignore files

namespace {

constexpr std::string_view kTarget = "vossik_indexer::index";

// The text of an ignore file, open as `fd` (a regular file, checked), read
// up to the cap; none when it cannot be read.
std::optional<std::string> read_ignore_text(int fd, const std::string& shown) {
  // Takes ownership of `fd`, which is closed on each way out of the function.
  platform::UniqueFd owned(fd);
  struct stat st {};
  // Checked again on the open descriptor, because the name may have come to refer to something
  // else since `open_regular_at` looked at it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  // One byte more than needed: a file within the cap can then reach end of file, and a full buffer
  // beyond the cap reveals an oversized one. A file of exactly the cap size is not reported.
  text.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kIgnoreFileCapBytes) + 1));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like end of file, so the bytes gathered so far are still used.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kIgnoreFileCapBytes) {
    VOSSIK_WARN(kTarget, "ignore file larger than the cap; only its lines within the cap are used",
                log::field("path", shown), log::field("cap_bytes", kIgnoreFileCapBytes));
    // The cut line may be incomplete: keep whole lines only.
    const auto last_nl = std::string_view(text).substr(0, kIgnoreFileCapBytes).rfind('\n');
    // Without a newline inside the cap no line is known to be complete, so nothing is kept.
    text.resize(last_nl == std::string_view::npos ? 0 : last_nl + 1);
  }
  return text;
}

// Opening a device could have effects of its own: only a regular file (links
// followed) is opened.
int open_regular_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  return ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Consumes `fd`. A negative one gives a matcher that has its root but no lines.
GitignoreMatcher matcher_of(int fd, fs::path root, const std::string& shown) {
  GitignoreMatcher m(std::move(root));
  if (fd < 0) return m;
  if (auto text = read_ignore_text(fd, shown)) m.add_file_text(std::move(*text));
  return m;
}

}  // namespace

GitignoreMatcher build_gitignore_matcher(const fs::path& dir, const fs::path& file) {
  return matcher_of(open_regular_at(AT_FDCWD, file.c_str()), dir, file.native());
}

GitignoreMatcher build_gitignore_matcher_at(int dirfd, const std::string& dir, std::string_view name) {
  const std::string n(name);
  const int fd = open_regular_at(dirfd, n.c_str());
  // Returns before the display path is built, so a directory without an ignore file costs no
  // string work. This matcher has an empty root, unlike the one from `build_gitignore_matcher`.
  if (fd < 0) return GitignoreMatcher();
  std::string shown = dir;
  if (!shown.empty() && shown.back() != '/') shown.push_back('/');
  shown += n;
  return matcher_of(fd, dir, shown);
}

namespace {

std::string trim_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `core.excludesFile` of one git configuration file (the last one wins).
// Only plain `[core]` sections and `key = value` lines are understood; include
// directives are not followed.
std::optional<std::string> excludes_file_setting(const fs::path& config) {
  auto text = read_regular_nonblocking(config, 1u << 20);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = text->bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view raw = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string line = trim_ascii(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      std::string section = lower_ascii(trim_ascii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      // Section names ignore case. A header with a subsection, such as `[core "x"]`, is not equal
      // to "core" and switches the section off.
      in_core = section == "core";
      if (close == std::string::npos) continue;
      // A setting may follow the header on the same line, as in `[core] excludesFile = x`, so the
      // remainder is parsed like any other line.
      line = trim_ascii(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (lower_ascii(trim_ascii(line.substr(0, eq))) != "excludesfile") continue;
    std::string value = trim_ascii(line.substr(eq + 1));
    // Strip a trailing comment outside quotes, then the quotes.
    bool quoted = false;
    std::string v;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c == '"') { quoted = !quoted; continue; }
      if (!quoted && (c == '#' || c == ';')) break;
      // An escaped byte is taken as it is, so `\"` does not toggle quoting and `\#` does not start
      // a comment.
      if (c == '\\' && i + 1 < value.size()) { v.push_back(value[++i]); continue; }
      v.push_back(c);
    }
    // For `"~/a b" ; note` the loop stops at ';' with a blank still at the end, which this trim
    // removes.
    found = trim_ascii(v);
  }
  return found;
}

}  // namespace

std::optional<fs::path> global_git_excludes_path() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<fs::path> xdg_git;
  // An XDG_CONFIG_HOME that is set but empty counts as unset and falls back to HOME.
  if (xdg != nullptr && *xdg != '\0') xdg_git = fs::path(xdg) / "git";
  else if (home != nullptr && *home != '\0') xdg_git = fs::path(home) / ".config" / "git";

  std::optional<std::string> setting;
  if (xdg_git) {
    if (auto s = excludes_file_setting(*xdg_git / "config")) setting = s;
  }
  if (home != nullptr && *home != '\0') {
    // Read second so that it overrides the XDG file; a file without the setting leaves the earlier
    // value alone.
    if (auto s = excludes_file_setting(fs::path(home) / ".gitconfig")) setting = s;
  }
  if (setting && !setting->empty()) {
    // Only "~" and "~/..." are expanded; a form like "~name/x" is returned unchanged.
    if ((*setting)[0] == '~' && (setting->size() == 1 || (*setting)[1] == '/')) {
      if (home == nullptr || *home == '\0') return std::nullopt;
      // The slash is dropped along with the tilde, because appending "/x" to a path would replace
      // HOME instead of extending it: "~/x" skips 2 bytes, a lone "~" skips 1.
      return fs::path(home) / setting->substr(setting->size() > 1 ? 2 : 1);
    }
    return fs::path(*setting);
  }
  // Whether this default file exists is not checked here.
  if (xdg_git) return *xdg_git / "ignore";
  return std::nullopt;
}

}  // namespace vossik::indexer::files
