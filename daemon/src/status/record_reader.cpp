/*
 * Reads single JSON values into C++ types with range checks, words the errors, and splits a tagged
 * value into its variant and the rest. Readers test the JSON kind first and return a value or an
 * `Error`. Two per-thread flags, raised by scope objects, choose here how an over-long array is
 * worded. `read_tag` runs before the variant's own fields are read and moves the remaining entries
 * out for that step.
 */
#include "status/record_reader_internal.hpp"

#include <cstdint>
#include <limits>

#include "vossik/core/json_writer.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::status {

namespace {

thread_local bool t_text_path = false;
thread_local bool t_set_aside = false;

template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  // This test comes first because `is_number_integer` is also true for unsigned values. What
  // reaches the second test is stored as signed, as a parsed -1 is, and is refused as a bad value,
  // not a bad type.
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    // Checked before the cast, which would wrap: 256 read as u8 would become 0.
    if (u > std::numeric_limits<T>::max()) return invalid_value(v, name);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) return invalid_value(v, name);
  return invalid_type(v, name);
}

template <class T>
Result<T> read_signed(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    // The limit is cast so that both sides compare as unsigned; 2147483648 read as i32 is refused
    // here.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, name);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return invalid_value(v, name);
    return static_cast<T>(i);
  }
  // A float is the wrong type even when it is whole, such as 3.0.
  return invalid_type(v, name);
}

}  // namespace

std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      // The wire form writes a positive exponent with its sign; messages do not.
      std::string text = core::to_json_text(v);
      // Only the sign goes: `1e+20` becomes `1e20`.
      if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
      return "floating point `" + text + "`";
    }
    case Json::value_t::string: return "string " + core::to_json_text(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + found_text(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Json& v, std::string_view expected) {
  return Error("invalid value: " + found_text(v) + ", expected " + std::string(expected));
}

// `position` is the first element that was needed and not there, which can lie past the array's
// end: with one element given, a defaulted second field and a required third, `read_record`
// reports length 2.
Error invalid_record_length(std::size_t position, std::string_view record, std::size_t field_count) {
  return Error("invalid length " + std::to_string(position) + ", expected struct " + std::string(record) + " with " +
               std::to_string(field_count) + " elements");
}

Error too_many_elements(std::size_t length, std::size_t expected) {
  // Set-aside values are counted against what was read, as a sequence.
  if (t_set_aside)
    return Error("invalid length " + std::to_string(length) + ", expected " + std::to_string(expected) +
                 (expected == 1 ? " element in sequence" : " elements in sequence"));
  // A reader of the text itself stops at the first element it has no place for.
  if (t_text_path) return Error("trailing characters");
  return Error("invalid length " + std::to_string(length) + ", expected fewer elements in array");
}

// The old value is kept so that the end of a nested scope leaves the flag up for the outer one.
TextPathScope::TextPathScope() : previous_(t_text_path) { t_text_path = true; }
TextPathScope::~TextPathScope() { t_text_path = previous_; }
bool TextPathScope::active() { return t_text_path; }

SetAsideScope::SetAsideScope() : previous_(t_set_aside) { t_set_aside = true; }
SetAsideScope::~SetAsideScope() { t_set_aside = previous_; }
bool SetAsideScope::active() { return t_set_aside; }

namespace {

// The wording follows the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string variant_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out;
}

Result<std::size_t> match_variant(const Json& tag, const TaggedEnumSpec& spec) {
  if (!tag.is_string()) return invalid_type(tag, "variant identifier");
  const auto& text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < spec.variants.size(); ++i) {
    if (text == spec.variants[i]) return i;
  }
  // Any unmatched text names the last variant, so `variants` must not be empty. A tag that is not
  // a string has already been refused above.
  if (spec.last_catches_all) return spec.variants.size() - 1;
  return Error("unknown variant `" + text + "`, expected " + variant_names(spec.variants));
}

}  // namespace

// Takes `v` apart: with tag `kind`, {"a":1,"kind":"x","b":2} leaves {"a":1,"b":2} in `rest`, and
// ["x",1,2] leaves [1,2]. After an error `v` may already have lost the entries before the tag.
Result<TaggedValue> read_tag(Json& v, const TaggedEnumSpec& spec) {
  const Error missing_tag("missing field `" + std::string(spec.tag) + "`");
  TaggedValue out;
  if (v.is_object()) {
    bool found = false;
    // Set even if nothing follows: `read_variant` picks the form by the kind of `rest`, and a null
    // left by an object holding only its tag would be read by position.
    out.rest = Json::object();
    for (auto& [key, value] : v.items()) {
      if (!found && key == spec.tag) {
        VOSSIK_TRY_ASSIGN(out.variant, match_variant(value, spec));
        found = true;
        continue;
      }
      out.rest[key] = std::move(value);
    }
    if (!found) return missing_tag;
    return out;
  }
  if (v.is_array()) {
    if (v.empty()) return missing_tag;
    VOSSIK_TRY_ASSIGN(out.variant, match_variant(v[0], spec));
    out.rest = Json::array();
    for (std::size_t i = 1; i < v.size(); ++i) out.rest.push_back(std::move(v[i]));
    return out;
  }
  return invalid_type(v, "internally tagged enum " + std::string(spec.name));
}

Result<std::uint8_t> U8::read(Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Result<std::uint64_t> U64::read(Json& v) { return read_unsigned<std::uint64_t>(v, name); }
Result<std::uint64_t> Usize::read(Json& v) { return read_unsigned<std::uint64_t>(v, name); }
Result<std::uint32_t> U32::read(Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::int32_t> I32::read(Json& v) { return read_signed<std::int32_t>(v, "i32"); }
Result<std::int64_t> I64::read(Json& v) { return read_signed<std::int64_t>(v, "i64"); }

Result<double> F64::read(Json& v) {
  // Integers are accepted too, so 3 reads as 3.0; above 2^53 they may round, as 9007199254740993
  // does to 9007199254740992.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return invalid_type(v, "f64");
}

Result<std::string> Text::read(Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  // Moves the text out, so the same value cannot be read a second time.
  return std::move(v.get_ref<std::string&>());
}

Result<bool> Flag::read(Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::pair<std::string, std::uint64_t>> TextCount::read(Json& v) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!v.is_array()) return invalid_type(v, kTuple);
  // Length checks alternate with the reads, so the first problem in order is reported: [5] fails
  // on the type of 5, ["a"] on length 1.
  if (v.size() < 1) return Error("invalid length 0, expected a tuple of size 2");
  VOSSIK_TRY_ASSIGN(std::string text, Text::read(v[0]));
  if (v.size() < 2) return Error("invalid length 1, expected a tuple of size 2");
  VOSSIK_TRY_ASSIGN(std::uint64_t count, U64::read(v[1]));
  if (v.size() > 2) return too_many_elements(v.size(), 2);
  return std::pair<std::string, std::uint64_t>(std::move(text), count);
}

}  // namespace vossik::daemon::status
