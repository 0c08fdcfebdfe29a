// Strict reading of TOML documents into typed records, shared by every TOML
// format of the system (project configuration, package manifest, expectation
// files, store records).
//
// A record is described once by a `RecordLayout`: its name (for messages), its
// keys in declaration order with a reader for each, and whether undeclared
// keys are refused or skipped. From that one description come the three
// readers every record has: the map reader (a table, keys in document order),
// the positional reader (an array of the values in declaration order) and the
// value reader that picks one of them by the value's kind.
//
// Errors are `ReadError` values: the message, the key path from the root and
// the source span. The first refusal in document order ends the read; nothing
// is returned in part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "vossik/platform/error.hpp"

namespace vossik::package {

// A position in a document: 1-based line, 1-based column in characters.
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Begin and end (exclusive) of the text an error concerns.
struct SourceSpan {
  SourcePos begin;
  SourcePos end;
};

struct ReadError {
  std::string message;
  // Keys from the document's root down to the failing value, outermost first.
  std::vector<std::string> key_path;
  std::optional<SourceSpan> span;

  // "TOML parse error at line L, column C", the quoted line with carets under
  // the failing text, then the message. Without a span: the message, then
  // "in `a.b`" when the key path is not empty.
  std::string render(std::string_view document_text) const;
  // An `Error` whose message is the rendering.
  Error to_error(std::string_view document_text) const;
};

// Either a value or a `ReadError`.
template <class T>
using ReadResult = Result<T, ReadError>;

// A parsed document. The text is kept (without a leading byte-order mark) so
// that errors can quote it.
class TomlDocument {
 public:
  // Refuses bad syntax and repeated keys with the reader's messages, and a
  // nesting deeper than `kMaxNestingDepth` before the parser sees it.
  static ReadResult<TomlDocument> parse(std::string_view text);

  const toml::table& root() const { return root_; }
  std::string_view text() const { return text_; }

 private:
  TomlDocument() = default;
  std::string text_;
  toml::table root_;
};

// A repeated key ("duplicate key `k`") reworded with the table it is
// repeated in: "duplicate key `k` in table `a.b`" or "... in document root".
// The table is the last header above the repetition (its parent when the
// repeated line is itself a header). Other errors are returned unchanged.
ReadError name_duplicate_key_table(ReadError error, std::string_view document_text);

// Tables, arrays and dotted-key segments, counted together along one path.
inline constexpr int kMaxNestingDepth = 64;

// ---- message parts ----------------------------------------------------------

// What a refused value is, as messages show it: `string "a\"b"`,
// "integer `5`", "floating point `2.0`", "boolean `true`", "map", "sequence".
std::string describe_unexpected(const toml::node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);
// A TOML string rendered in double quotes with escapes.
std::string quote_string(std::string_view text);

// The source span of a node or key; empty when the parser gave none.
std::optional<SourceSpan> span_of(const toml::node& node);
std::optional<SourceSpan> span_of(const toml::key& key);

// "invalid type: {unexpected}, expected {expected}" at the node.
ReadError invalid_type(const toml::node& node, std::string_view expected);

// Gives the error the span when it has none yet.
ReadError with_span(ReadError error, const std::optional<SourceSpan>& span);

// ---- single values ----------------------------------------------------------

ReadResult<std::string> read_string(const toml::node& node);
ReadResult<bool> read_bool(const toml::node& node);
ReadResult<std::uint16_t> read_u16(const toml::node& node);
ReadResult<std::uint32_t> read_u32(const toml::node& node);
ReadResult<std::uint64_t> read_u64(const toml::node& node);
// An array (or array of tables) whose elements are all strings.
ReadResult<std::vector<std::string>> read_string_list(const toml::node& node);

// "sha256:" and 64 lower-case hex digits.
bool is_install_identity(std::string_view text);
// A string that is an install identity, returned unchanged; otherwise
// "not an install identity: expected `sha256:` and 64 lowercase hex digits,
// got \"...\"".
ReadResult<std::string> read_install_identity(const toml::node& node);

// An enumeration written as a string naming the value or as a table with
// exactly one key naming it (whose value is empty). Returns the index of the
// name in `names`.
ReadResult<std::size_t> read_enum(const toml::node& node,
                                  const std::vector<std::string_view>& names);

// ---- records ----------------------------------------------------------------

enum class Presence {
  kRequired,   // absent from a table: "missing field"; needed in the array form
  kOptional,   // absent from a table: unset; still needed in the array form
  kDefaulted,  // absent anywhere: the record's default stays
};

enum class UnknownKeys { kRefuse, kSkip };

template <class R>
struct FieldLayout {
  std::string_view name;
  Presence presence = Presence::kDefaulted;
  // Reads the value into the record; an error is returned unchanged.
  std::function<std::optional<ReadError>(const toml::node&, R&)> read;
};

template <class R>
struct RecordLayout {
  std::string_view name;  // "LinkConfig": messages say "struct LinkConfig"
  std::vector<FieldLayout<R>> fields;
  UnknownKeys unknown_keys = UnknownKeys::kRefuse;

  std::vector<std::string_view> field_names() const {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.name);
    return out;
  }
};

// A field read by `reader` (any callable: node -> ReadResult<V>) into
// `member`, which holds a V or a std::optional<V>.
template <class R, class M, class Reader>
FieldLayout<R> field(std::string_view name, Presence presence, M R::*member, Reader reader) {
  return FieldLayout<R>{
      name, presence,
      [member, reader](const toml::node& node, R& record) -> std::optional<ReadError> {
        auto result = reader(node);
        if (!result.ok()) return std::move(result).error();
        record.*member = std::move(result).value();
        return std::nullopt;
      }};
}

// The entries of a table in document order (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(
    const toml::table& table);

namespace detail {
ReadError unknown_field(std::string_view key, const std::vector<std::string_view>& names,
                        std::optional<SourceSpan> span);
ReadError missing_field(std::string_view key, std::optional<SourceSpan> span);
ReadError invalid_length(std::size_t index, std::string_view record, std::size_t count,
                         std::optional<SourceSpan> span);
bool is_datetime(const toml::node& node);
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";
}  // namespace detail

// Map reader: a table (or inline table).
template <class R>
ReadResult<R> read_record_table(const toml::table& table, const RecordLayout<R>& layout) {
  R record{};
  std::vector<bool> seen(layout.fields.size(), false);
  for (const auto& [key, node] : entries_in_document_order(table)) {
    std::size_t index = layout.fields.size();
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      if (layout.fields[i].name == key->str()) {
        index = i;
        break;
      }
    }
    if (index == layout.fields.size()) {
      if (layout.unknown_keys == UnknownKeys::kSkip) continue;
      return detail::unknown_field(key->str(), layout.field_names(), span_of(*key));
    }
    if (seen[index]) {
      ReadError error{"duplicate field `" + std::string(key->str()) + "`", {}, span_of(*key)};
      return error;
    }
    seen[index] = true;
    if (auto error = layout.fields[index].read(*node, record)) {
      error->key_path.insert(error->key_path.begin(), std::string(key->str()));
      auto span = span_of(*node);
      return with_span(std::move(*error), span ? span : span_of(*key));
    }
  }
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (!seen[i] && layout.fields[i].presence == Presence::kRequired)
      return detail::missing_field(layout.fields[i].name, span_of(table));
  }
  return record;
}

// Positional reader: an array (or array of tables) of the values in
// declaration order; surplus elements are dropped unread.
template <class R>
ReadResult<R> read_record_array(const toml::array& array, const RecordLayout<R>& layout) {
  R record{};
  const std::size_t count = layout.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= array.size()) {
      if (layout.fields[i].presence == Presence::kDefaulted) continue;
      return detail::invalid_length(i, layout.name, count, span_of(array));
    }
    const toml::node& element = *array.get(i);
    if (auto error = layout.fields[i].read(element, record))
      return with_span(std::move(*error), span_of(element));
  }
  return record;
}

// Value reader: a table goes to the map reader, an array to the positional
// reader; a date-time is seen as a table holding `$__toml_private_datetime`;
// anything else is "invalid type: ..., expected struct {Name}".
template <class R>
ReadResult<R> read_record(const toml::node& node, const RecordLayout<R>& layout) {
  if (const auto* table = node.as_table()) return read_record_table(*table, layout);
  if (const auto* array = node.as_array()) return read_record_array(*array, layout);
  if (detail::is_datetime(node)) {
    if (layout.unknown_keys == UnknownKeys::kRefuse)
      return detail::unknown_field(detail::kDatetimeKey, layout.field_names(), span_of(node));
    for (const auto& f : layout.fields)
      if (f.presence == Presence::kRequired) return detail::missing_field(f.name, span_of(node));
    return R{};
  }
  return invalid_type(node, "struct " + std::string(layout.name));
}

// A list of records: an array (or array of tables), each element read with
// the record's value reader; anything else is refused as not a sequence.
template <class R>
ReadResult<std::vector<R>> read_record_list(const toml::node& node, const RecordLayout<R>& layout) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<R> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto record = read_record(element, layout);
    if (!record.ok()) return with_span(std::move(record).error(), span_of(element));
    out.push_back(std::move(record).value());
  }
  return out;
}

// A reader usable with `field` for a nested record or list of records.
template <class R>
auto record_reader(const RecordLayout<R>& layout) {
  return [&layout](const toml::node& node) { return read_record(node, layout); };
}
template <class R>
auto record_list_reader(const RecordLayout<R>& layout) {
  return [&layout](const toml::node& node) { return read_record_list(node, layout); };
}

// `text` as a TOML basic string: quoted, with `"` and `\` escaped, the named
// control escapes, and \uXXXX (upper-case hex) for the other control bytes.
std::string toml_basic_string(std::string_view text);

}  // namespace vossik::package
