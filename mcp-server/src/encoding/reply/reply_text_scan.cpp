/*
 * Walks a reply text once with a recursive-descent scanner and hands back views into it instead of
 * parsed values. `value` picks `object`, `array`, `string`, `literal` or `number` by the first
 * character; each moves `pos_` past what it accepted, and a false from one of them ends the whole
 * scan. `scan_reply_text` collects the outer object's members, while `for_each_reply_string` makes
 * the same walk with a visitor and ignores the outcome. Member values are views, so the scanned
 * text must outlive the result.
 */
#include "encoding/reply/reply_text_scan_internal.hpp"

#include <charconv>
#include <cstdint>
#include <unordered_set>

#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {

namespace {

// Past this many keys an object's repeats are looked up in a hash set.
constexpr std::size_t kLinearKeys = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer's hex digits are lowercase
}

// One pass over the text. Accepts only the writer's own form; with a
// visitor, hands it every string value on the way.
class Scanner {
 public:
  // Good for one `top_object` call, since `pos_` is not rewound. The text and the visitor are not
  // copied and must outlive the scanner; a null visitor means no strings are reported.
  Scanner(std::string_view text, std::size_t max_depth, const ReplyStringVisitor* visit)
      : text_(text), max_depth_(max_depth), visit_(visit) {}

  std::optional<ReplyTextScan> top_object() {
    if (pos_ >= text_.size() || text_[pos_] != '{') return std::nullopt;
    ReplyTextScan scan;
    // The outer object is level 1, and it must end exactly at the end of the text: even a trailing
    // newline gives no result.
    if (!object(1, &scan) || pos_ != text_.size()) return std::nullopt;
    return scan;
  }

 private:
  // `depth` is the level of the enclosing container, and scalars add none. With a maximum of 2,
  // {"a":[1]} passes, but {"a":[[1]]} fails at the inner array, which would be level 3.
  bool value(std::size_t depth, std::string_view member_key) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view raw;
        if (!string(&raw)) return false;
        // The visitor runs before the rest of the text is checked. Its value may be a view into
        // `scratch_`, which the next decoded string overwrites, so a visitor that keeps the value
        // must copy it.
        if (visit_ != nullptr) (*visit_)(member_key, decoded(raw));
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // `top` is set only for the outermost object; nested objects are checked and visited, but their
  // members are not recorded.
  bool object(std::size_t depth, ReplyTextScan* top) {
    if (depth > max_depth_) return false;
    ++pos_;  // '{'
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // Keys are compared in their written form: the writer's escapes are
    // one text per key, so equal keys are equal texts.
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> many;
    for (;;) {
      std::string_view key;
      // After a comma the loop comes back here and demands a quote, so a trailing comma before the
      // brace is rejected.
      if (pos_ >= text_.size() || text_[pos_] != '"' || !string(&key)) return false;
      if (keys.size() < kLinearKeys) {
        for (std::string_view seen : keys)
          if (seen == key) return false;
        keys.push_back(key);
        // The 32nd key copies all keys so far into the set. From the 33rd on only the set is asked
        // and `keys` stops growing, so this copy happens once.
        if (keys.size() == kLinearKeys) many.insert(keys.begin(), keys.end());
      } else if (!many.insert(key).second) {
        return false;
      }
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      const std::size_t start = pos_;
      // A nested object may overwrite `key_scratch_` while this value is read. That does no harm,
      // because `member_key` is used only when the value itself is a string.
      if (!value(depth, visit_ != nullptr ? decoded_key(key) : std::string_view())) return false;
      // The key is decoded and copied, while the value stays as written: for "a":"x\n" the
      // recorded value keeps its quotes and its backslash.
      if (top != nullptr) top->members.push_back({std::string(decoded(key)), text_.substr(start, pos_ - start)});
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool array(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++pos_;  // '['
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!value(depth, std::string_view())) return false;
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // The string at `pos_` as written, without its quotes; only the escapes
  // the writer uses are accepted.
  bool string(std::string_view* raw) {
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      // Without the cast, bytes of 0x80 and above could be negative where char is signed and would
      // fail the control character test below.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        *raw = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return false;
      switch (text_[pos_ + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 't':
        case 'n':
        case 'f':
        case 'r': pos_ += 2; continue;
        case 'u': {
          if (pos_ + 5 >= text_.size() || text_[pos_ + 2] != '0' || text_[pos_ + 3] != '0') return false;
          const int high = hex_value(text_[pos_ + 4]);
          const int low = hex_value(text_[pos_ + 5]);
          if (high < 0 || high > 1 || low < 0) return false;
          const int code = high * 16 + low;
          if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
          pos_ += 6;
          continue;
        }
        default: return false;
      }
    }
    return false;
  }

  // The value of a written string (its escapes undone).
  std::string_view decoded(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return raw;
    scratch_.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        scratch_ += raw[i];
        continue;
      }
      // Reading ahead needs no bounds check, because `string` has already accepted the text and
      // left no escape cut short.
      const char e = raw[++i];
      switch (e) {
        case 'b': scratch_ += '\b'; break;
        case 't': scratch_ += '\t'; break;
        case 'n': scratch_ += '\n'; break;
        case 'f': scratch_ += '\f'; break;
        case 'r': scratch_ += '\r'; break;
        case 'u':
          scratch_ += static_cast<char>(hex_value(raw[i + 3]) * 16 + hex_value(raw[i + 4]));
          i += 4;
          break;
        default: scratch_ += e; break;  // '"' or '\\'
      }
    }
    return scratch_;
  }

  // A member key handed to the visitor: its own copy, since the value's
  // strings reuse the scratch.
  std::string_view decoded_key(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return raw;
    key_scratch_ = std::string(decoded(raw));
    return key_scratch_;
  }

  bool literal(std::string_view word) {
    // Only the prefix is compared: truex passes here and is refused by the caller, which then
    // expects a comma or a closing bracket.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Integers as the writer writes 64-bit ones; other numbers only in the
  // writer's shortest form, which reads back to the same double.
  bool number() {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // Needs at least one digit and no leading zero: 0 and 0.5 go on, while 01 and a lone minus
    // sign fail.
    if (pos_ == digits || (text_[digits] == '0' && pos_ - digits > 1)) return false;
    bool whole = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      whole = false;
      const std::size_t fraction = ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == fraction) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      whole = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t exponent = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == exponent) return false;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (whole) {
      if (token == "-0") return false;  // read as the integer 0
      // Negative integers must fit int64 and the others uint64, so 18446744073709551615 is
      // accepted and 18446744073709551616 fails as out of range.
      if (token.front() == '-') {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        return ec == std::errc() && end == last;
      }
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      return ec == std::errc() && end == last;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) return false;
    std::string written;
    core::append_json_number(written, v);
    // Writing the number again exposes other spellings: 1.50 reads as 1.5, which is written 1.5,
    // so the token differs and is refused.
    return written == token;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  const ReplyStringVisitor* visit_;
  std::string scratch_;
  std::string key_scratch_;
};

}  // namespace

// Null when the key is absent. The pointer leads into `members`, so it is valid only while that
// vector lives and is not changed.
const ReplyTextMember* ReplyTextScan::find(std::string_view key) const {
  for (const ReplyTextMember& member : members)
    if (member.key == key) return &member;
  return nullptr;
}

std::optional<ReplyTextScan> scan_reply_text(std::string_view text, std::size_t max_depth) {
  return Scanner(text, max_depth, nullptr).top_object();
}

// Sets no depth limit, so recursion goes as deep as the text nests. If the text turns out not to
// be acceptable, the strings before the failing point have already been visited.
void for_each_reply_string(std::string_view text, const ReplyStringVisitor& visit) {
  (void)Scanner(text, SIZE_MAX, &visit).top_object();
}

}  // namespace vossik::mcp_server
