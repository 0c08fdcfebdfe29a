#include "vossik/core/json_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vossik/platform/utf8.hpp"

namespace vossik::core {

namespace {

using Json = nlohmann::ordered_json;

// A string literal long enough that it is decoded here, once, instead of
// through nlohmann's lexer (which keeps two growing copies of every literal
// it reads: its token buffer and the raw bytes for error messages).
constexpr std::size_t kLongStringBytes = 64 * 1024;

struct LongString {
  std::size_t open;   // offset of the opening quote
  std::size_t close;  // offset of the closing quote
  std::string value;  // the decoded text
  // Filled while parsing: how many characters the lexer had been given
  // before the closing quote, once the body was stepped over.
  std::optional<std::size_t> skipped_at;
};

bool hex_value(char c, std::uint32_t& out) {
  if (c >= '0' && c <= '9') out = static_cast<std::uint32_t>(c - '0');
  else if (c >= 'a' && c <= 'f') out = static_cast<std::uint32_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') out = static_cast<std::uint32_t>(c - 'A' + 10);
  else return false;
  return true;
}

bool read_hex4(std::string_view body, std::size_t at, std::uint32_t& out) {
  if (at + 4 > body.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t digit = 0;
    if (!hex_value(body[at + i], digit)) return false;
    out = out * 16 + digit;
  }
  return true;
}

// Decodes the body of a string literal (between its quotes) as the lexer
// would; nothing when the body holds anything the lexer refuses, so that the
// lexer itself reads it and words the error.
std::optional<std::string> decode_string_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t run = i;
    while (run < body.size() && body[run] != '\\' && static_cast<unsigned char>(body[run]) >= 0x20) ++run;
    // A multi-byte UTF-8 sequence never holds a byte below 0x80, so a run
    // ends only between sequences.
    std::string_view plain = body.substr(i, run - i);
    if (!platform::is_valid_utf8(plain)) return std::nullopt;
    out.append(plain);
    i = run;
    if (i == body.size()) break;
    if (body[i] != '\\' || i + 1 == body.size()) return std::nullopt;  // a control character
    char escape = body[i + 1];
    i += 2;
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(body, i, cp)) return std::nullopt;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u' || !read_hex4(body, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        platform::append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The long string literals of `text` that sit where the parser takes a
// string (after "{", "[", ":" or ","), so that the lexer meets each as a
// whole token. Texts shorter than the bound hold none.
std::vector<LongString> find_long_strings(std::string_view text) {
  std::vector<LongString> found;
  if (text.size() < kLongStringBytes) return found;
  char before = 0;  // the last byte outside strings that is not white space
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '"') {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') before = c;
      ++i;
      continue;
    }
    std::size_t open = i;
    std::size_t j = open + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) return found;  // unterminated: the lexer says so
    std::size_t close = j;
    bool takes_string = before == '{' || before == '[' || before == ':' || before == ',';
    if (takes_string && close - open - 1 >= kLongStringBytes) {
      if (auto value = decode_string_body(text.substr(open + 1, close - open - 1)))
        found.push_back(LongString{open, close, std::move(*value), std::nullopt});
    }
    before = '"';
    i = close + 1;
  }
  return found;
}

// Walks the input for nlohmann's lexer and keeps a count of the bytes it has
// taken, so errors raised by our handler (which nlohmann gives no position)
// can still name a line and column. It steps over the body of each long
// string: the lexer reads it as "" and the handler puts the decoded text in.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed, std::vector<LongString>* skips)
      : p_(p), base_(base), consumed_(consumed), skips_(skips) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++given_;
    if (skips_ != nullptr && next_skip_ < skips_->size()) {
      LongString& skip = (*skips_)[next_skip_];
      if (p_ == base_ + skip.open + 1) {
        p_ = base_ + skip.close;
        skip.skipped_at = given_;
        ++next_skip_;
      }
    }
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
  std::vector<LongString>* skips_ = nullptr;
  std::size_t next_skip_ = 0;
  std::size_t given_ = 0;  // characters handed to the lexer
};

JsonReadError error_at(std::string_view text, std::size_t consumed, std::string detail) {
  JsonReadError err;
  err.detail = std::move(detail);
  if (consumed > text.size()) consumed = text.size();
  if (consumed == 0) return err;
  std::size_t last = consumed - 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] == '\n') {
      ++err.line;
      line_start = i + 1;
    }
  }
  err.column = last - line_start + 1;
  return err;
}

// nlohmann's text is "[json.exception.parse_error.101] parse error at line 1,
// column 2: <what went wrong>"; the position is ours to add.
std::string nlohmann_detail(const std::string& what) {
  std::string detail = what;
  if (auto at = detail.find("parse error"); at != std::string::npos) {
    if (auto colon = detail.find(": ", at); colon != std::string::npos) detail = detail.substr(colon + 2);
  }
  // "last read" quotes the raw input, which may be the very bytes that are
  // not UTF-8; the message must stay printable.
  if (!platform::is_valid_utf8(detail)) {
    if (auto cut = detail.find("; last read:"); cut != std::string::npos) detail.resize(cut);
    if (!platform::is_valid_utf8(detail)) detail = "invalid UTF-8";
  }
  return detail;
}

class DomBuilder {
 public:
  DomBuilder(std::string_view text, const JsonReadOptions& options, const std::size_t* consumed,
             std::vector<LongString>* long_strings)
      : text_(text), options_(options), consumed_(consumed), long_strings_(long_strings) {}

  bool null() { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return add(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)) != nullptr; }
  bool string(Json::string_t& v) {
    take_long_string(v);
    return add(Json(std::move(v))) != nullptr;
  }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    take_long_string(k);
    Frame& top = stack_.back();
    top.replace_at.reset();
    if (auto at = member_at(top, k)) {
      RepeatedKey what = RepeatedKey::kRefuse;
      if (options_.on_repeated_key) {
        std::vector<JsonPathStep> path;
        for (std::size_t i = 1; i < stack_.size(); ++i) path.push_back(stack_[i].step);
        what = options_.on_repeated_key(path, k);
      }
      if (what == RepeatedKey::kRefuse) return fail("duplicate field `" + k + "`");
      top.replace_at = at;
    }
    if (options_.on_key) {
      std::vector<JsonPathStep> path;
      for (std::size_t i = 1; i < stack_.size(); ++i) path.push_back(stack_[i].step);
      if (auto refused = options_.on_key(path, k)) return fail(std::move(*refused));
    }
    top.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) {
      // An error after the whole value was read can only be more input.
      std::string detail = root_done_ ? "trailing characters" : nlohmann_detail(ex.what());
      error_ = error_at(text_, text_position(position), std::move(detail));
    }
    return false;
  }

  std::optional<JsonReadError>& error() { return error_; }
  Json& root() { return root_; }

 private:
  struct Frame {
    Json* container;
    JsonPathStep step;  // where the container sits in its parent
    // Objects only, once they outgrow a short scan: key -> member index.
    std::unordered_map<std::string, std::size_t> keys;
    std::string pending_key;
    std::optional<std::size_t> replace_at;
  };

  using Members = std::vector<std::pair<const std::string, Json>>;
  // Objects up to this many members find a key by scanning them.
  static constexpr std::size_t kScannedMembers = 16;

  static Members& members_of(Frame& frame) {
    return static_cast<Members&>(frame.container->get_ref<Json::object_t&>());
  }

  // The index of the member named `k` in the frame's object, if it has one.
  static std::optional<std::size_t> member_at(Frame& frame, const std::string& k) {
    if (!frame.keys.empty()) {
      auto it = frame.keys.find(k);
      if (it == frame.keys.end()) return std::nullopt;
      return it->second;
    }
    const Members& members = members_of(frame);
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == k) return i;
    return std::nullopt;
  }

  // A member's key is const, so the vector's own growth copies every value
  // already in it; this moves them and copies the keys alone.
  static void grow(Members& members) {
    Members grown;
    grown.reserve(std::max<std::size_t>(8, members.size() * 2));
    for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
    members.swap(grown);
  }

  // The string just read is a long one whose body the lexer stepped over
  // when the reader stands right after its closing quote.
  void take_long_string(Json::string_t& v) {
    if (long_strings_ == nullptr || next_long_ >= long_strings_->size()) return;
    LongString& s = (*long_strings_)[next_long_];
    if (!s.skipped_at || *consumed_ != s.close + 1) return;
    v = std::move(s.value);
    ++next_long_;
  }

  // nlohmann counts the characters it was given; the bodies stepped over
  // are added back to get the offset in the text.
  std::size_t text_position(std::size_t given) const {
    std::size_t position = given;
    if (long_strings_ == nullptr) return position;
    for (const auto& s : *long_strings_)
      if (s.skipped_at && *s.skipped_at < given) position += s.close - s.open - 1;
    return position;
  }

  bool fail(std::string detail) {
    if (!error_) error_ = error_at(text_, *consumed_, std::move(detail));
    return false;
  }

  bool open(Json container) {
    if (stack_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded");
    JsonPathStep step;
    Json* placed = add(std::move(container), &step);
    if (placed == nullptr) return false;
    stack_.push_back(Frame{placed, step, {}, {}, {}});
    return true;
  }

  bool close() {
    if (options_.on_object_end && stack_.back().container->is_object()) {
      std::vector<JsonPathStep> path;
      for (std::size_t i = 1; i < stack_.size(); ++i) path.push_back(stack_[i].step);
      if (auto refused = options_.on_object_end(path, *stack_.back().container))
        return fail(std::move(*refused));
    }
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  // Places a value in the innermost open container (or as the root) and
  // returns where it now lives. Members are appended to the object's vector
  // directly: ordered_json's own insert searches the keys linearly, which a
  // hostile object with many keys would turn quadratic.
  Json* add(Json value, JsonPathStep* step = nullptr) {
    if (stack_.empty()) {
      root_ = std::move(value);
      if (!root_.is_object() && !root_.is_array()) root_done_ = true;
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      auto& arr = top.container->get_ref<Json::array_t&>();
      if (step) step->index = arr.size();
      arr.push_back(std::move(value));
      return &arr.back();
    }
    auto& obj = top.container->get_ref<Json::object_t&>();
    if (top.replace_at) {
      auto& member = obj.begin()[static_cast<std::ptrdiff_t>(*top.replace_at)];
      if (step) step->member = member.first;
      Json& slot = member.second;
      slot = std::move(value);
      top.replace_at.reset();
      return &slot;
    }
    auto& members = static_cast<Members&>(obj);
    if (members.size() == members.capacity()) grow(members);
    members.emplace_back(std::move(top.pending_key), std::move(value));
    if (members.size() > kScannedMembers) {
      if (top.keys.empty())
        for (std::size_t i = 0; i < members.size(); ++i) top.keys.emplace(members[i].first, i);
      else
        top.keys.emplace(members.back().first, members.size() - 1);
    }
    if (step) step->member = members.back().first;
    return &members.back().second;
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  const std::size_t* consumed_;
  std::vector<LongString>* long_strings_;
  std::size_t next_long_ = 0;
  std::vector<Frame> stack_;
  Json root_;
  bool root_done_ = false;
  std::optional<JsonReadError> error_;
};

}  // namespace

std::string JsonReadError::to_string() const {
  return detail + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonReadResult read_json(std::string_view text, const JsonReadOptions& options) {
  // nlohmann skips a byte-order mark silently; a wire format of plain UTF-8
  // JSON has none.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return JsonReadResult(error_at(text, 1, "unexpected byte-order mark"));
  }
  std::size_t consumed = 0;
  std::vector<LongString> long_strings = find_long_strings(text);
  DomBuilder builder(text, options, &consumed, &long_strings);
  CountingIterator first(text.data(), text.data(), &consumed, &long_strings);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed, nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The handler never throws; an allocation failure is the one way here.
    return JsonReadResult(error_at(text, consumed, e.what()));
  }
  if (!ok || builder.error()) {
    if (builder.error()) return JsonReadResult(std::move(*builder.error()));
    return JsonReadResult(error_at(text, consumed, "invalid JSON"));
  }
  return JsonReadResult(std::move(builder.root()));
}

}  // namespace vossik::core
