// A strict JSON reader for input we do not trust (RPC frames, MCP lines,
// catalogue files): exactly one value and nothing after it but white space,
// valid UTF-8 only (no byte-order mark), a bound on nesting, and repeated
// object keys reported to the caller, who decides what a repeat means for
// its format. Objects keep their members in document order.
//
// nlohmann's own parser keeps the last of two equal keys without a word and
// nests without limit; this reader runs its SAX interface instead.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vossik::core {

// What to do with a key that occurs a second time in one object.
enum class RepeatedKey {
  kRefuse,    // the text is refused with "duplicate field `<key>`"
  kKeepLast,  // the later value replaces the earlier one, in its place
};

// One step from the top-level value down to a nested one: the member name
// in an object, or the position in an array.
struct JsonPathStep {
  std::string_view member;
  std::optional<std::size_t> index;
};

// Asked for every repeated key; `path` leads from the top-level value to the
// object that holds the key (empty for the top-level object itself).
using RepeatedKeyPolicy =
    std::function<RepeatedKey(std::span<const JsonPathStep> path, std::string_view key)>;

struct JsonReadOptions {
  // The deepest nesting level accepted; the top-level array or object is
  // level 1. A value opened one level deeper is refused.
  std::size_t max_depth = 127;
  // Empty: every repeated key is refused.
  RepeatedKeyPolicy on_repeated_key;
  // Asked for every member name before its value is read; a text refuses
  // the document there ("unknown field ..." of a closed record).
  std::function<std::optional<std::string>(std::span<const JsonPathStep> path, std::string_view key)>
      on_key;
  // Asked when an object's closing brace has been read, with the object;
  // a text refuses the document at that brace (a missing or mistyped field).
  std::function<std::optional<std::string>(std::span<const JsonPathStep> path,
                                           const nlohmann::ordered_json& object)>
      on_object_end;
};

struct JsonReadError {
  std::string detail;      // what was wrong, without the position
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based byte column of the last byte read; 0 before any
  // "<detail> at line <line> column <column>"
  std::string to_string() const;
};

class JsonReadResult {
 public:
  explicit JsonReadResult(nlohmann::ordered_json value) : value_(std::move(value)) {}
  explicit JsonReadResult(JsonReadError error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  nlohmann::ordered_json& value() { return *value_; }
  const nlohmann::ordered_json& value() const { return *value_; }
  const JsonReadError& error() const { return *error_; }

 private:
  std::optional<nlohmann::ordered_json> value_;
  std::optional<JsonReadError> error_;
};

// Reads `text` as one JSON value. Integers keep their kind: a non-negative
// integer reads as unsigned, a negative one as signed, anything with a
// fraction or an exponent (or beyond 64 bits) as a float.
JsonReadResult read_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace vossik::core
