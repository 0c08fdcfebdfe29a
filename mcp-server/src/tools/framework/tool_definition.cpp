/*
 * Turns a tool's parameter list into three things: a published JSON schema, a filled argument
 * record, and that record written back as JSON. The switches in decode_member, member_json and
 * value_kind_schema run over the same ValueKind set and must agree on each kind, since one decides
 * what is accepted, one what is shown and one what is advertised. Decoders return a Fault, which
 * is empty on success and otherwise holds the error text that decode_arguments hands to its
 * caller. Members are reached as raw memory, by offset into the record, so kind and offset have to
 * describe the same member.
 */
#include "tools/framework/tool_definition_internal.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <variant>

namespace vossik::mcp_server {

namespace {

constexpr std::string_view kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// The schema states the lower bound only; the upper bound is left to `format` and is enforced when
// the value is decoded. A nullable integer keeps its `minimum`, which JSON Schema applies to
// numbers alone, so null still passes.
Json integer_schema(std::string_view format, bool nullable, bool unsigned_kind) {
  Json s = Json::object();
  s["type"] = nullable ? Json::array({"integer", "null"}) : Json("integer");
  s["format"] = format;
  if (unsigned_kind) s["minimum"] = 0;
  return s;
}

// Takes Json rather than a string so that a single type name and an array of alternatives both
// fit.
Json typed(Json type) {
  Json s = Json::object();
  s["type"] = std::move(type);
  return s;
}

Json with_items(Json schema, Json items) {
  schema["items"] = std::move(items);
  return schema;
}

// How the JSON reader names a value it did not expect.
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // dump() keeps the quotes and escapes, so the text abc is reported as string "abc".
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

// For an integer of the right type but out of range; a value of the wrong type goes through
// invalid_type. The word "integer" is fixed, so callers must have checked that the value is one.
std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: integer `" + value.dump() + "`, expected " + std::string(expected);
}

using Fault = std::optional<std::string>;

// Nothing is coerced: the number 5 is refused here, not read as "5".
Fault decode_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

Fault decode_flag(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// `word` is the type name shown in the error, while the range comes from Unsigned. With a 32-bit
// Unsigned, 4294967295 is accepted and 4294967296 gives "invalid value: integer `4294967296`,
// expected u32". A float such as 3.0 is refused as a wrong type even though it is whole.
template <class Unsigned>
Fault decode_unsigned(const Json& v, std::string_view word, Unsigned& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::numeric_limits<Unsigned>::max()) return invalid_value(v, word);
    out = static_cast<Unsigned>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  // Reached by integers stored as signed: negative ones, and non-negative ones built in code from
  // a signed type. The n < 0 test must come before the cast, which would turn -1 into the largest
  // 64-bit value.
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<Unsigned>::max()) return invalid_value(v, word);
    out = static_cast<Unsigned>(n);
    return std::nullopt;
  }
  return invalid_type(v, word);
}

Fault decode_int64(const Json& v, std::int64_t& out) {
  // This test has to come first, because is_number_integer() is also true for unsigned values.
  // Without it 9223372036854775808, one above the int64 maximum, would be converted to a negative
  // number instead of refused.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(v, "i64");
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  return invalid_type(v, "i64");
}

// Decodes each element straight into a new slot at the end of `out`. The first bad element stops
// the loop and its fault is returned without its index; `out` then holds the elements so far plus
// the failed slot, so it must not be used after a fault. An empty array gives an empty list.
template <class Element, class DecodeElement>
Fault decode_list(const Json& v, std::vector<Element>& out, DecodeElement decode_element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const Json& item : v)
    if (Fault fault = decode_element(item, out.emplace_back())) return fault;
  return std::nullopt;
}

Fault decode_text_list(const Json& v, std::vector<std::string>& out) { return decode_list(v, out, decode_text); }

Fault decode_query_input(const Json& v, QueryInput& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return std::nullopt;
  }
  if (v.is_array()) {
    // Checked before anything is written, so a mixed list such as ["a", 1] leaves `out` as it was.
    // An empty array passes and becomes an empty list.
    bool all_text = true;
    for (const Json& item : v) all_text = all_text && item.is_string();
    if (all_text) {
      auto& list = out.emplace<std::vector<std::string>>();
      list.reserve(v.size());
      for (const Json& item : v) list.push_back(item.get<std::string>());
      return std::nullopt;
    }
  }
  return std::string("data did not match any variant of untagged enum QueryInput");
}

Fault decode_symbol_id_or_string(const Json& v, SymbolIdOrString& out) {
  if (v.is_string()) {
    out.text = v.get<std::string>();
    return std::nullopt;
  }
  // An integer id becomes its decimal text, so 42 and "42" decode to the same value. Floats fall
  // through to the fault.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out.text = v.dump();
    return std::nullopt;
  }
  return invalid_type(v, "a string, or the integer symbol id `search_symbols` emits");
}

Fault decode_read_target(const Json& v, ReadTarget& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return std::nullopt;
  }
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.dump();
    return std::nullopt;
  }
  if (v.is_array()) {
    // Elements are copied as raw JSON and not checked here, so a list holding an object or a float
    // still decodes; whoever reads the target has to judge each element.
    out = std::vector<Json>(v.begin(), v.end());
    return std::nullopt;
  }
  return "a string, an integer symbol id, or a list of them; got " + v.dump();
}

// An optional member: null is no value, anything else the inner kind.
template <class T, class Decode>
Fault decode_optional(const Json& v, void* member, Decode decode) {
  auto& slot = *static_cast<std::optional<T>*>(member);
  if (v.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  // emplace() engages the slot before the inner decoder runs, so after a fault it holds an empty
  // value rather than nothing.
  return decode(v, slot.emplace());
}

// The cast is unchecked: T must be the member's exact type, which holds as long as the kind was
// derived through ValueKindOf.
template <class T>
T& as(void* member) {
  return *static_cast<T*>(member);
}

template <class T>
const T& as(const void* member) {
  return *static_cast<const T*>(member);
}

// `member` points into the record at the parameter's offset. The switch names each enumerator, so
// the text after it is reached only by a value outside the enum.
Fault decode_member(ValueKind kind, void* member, const Json& v) {
  switch (kind) {
    case ValueKind::text: return decode_text(v, as<std::string>(member));
    case ValueKind::optional_text: return decode_optional<std::string>(v, member, decode_text);
    case ValueKind::flag: return decode_flag(v, as<bool>(member));
    case ValueKind::optional_flag: return decode_optional<bool>(v, member, decode_flag);
    case ValueKind::uint: return decode_unsigned(v, "u64", as<std::uint64_t>(member));
    case ValueKind::optional_uint:
      return decode_optional<std::uint64_t>(v, member, [](const Json& j, std::uint64_t& out) {
        return decode_unsigned(j, "u64", out);
      });
    case ValueKind::uint32: return decode_unsigned(v, "u32", as<std::uint32_t>(member));
    case ValueKind::optional_uint32:
      return decode_optional<std::uint32_t>(v, member, [](const Json& j, std::uint32_t& out) {
        return decode_unsigned(j, "u32", out);
      });
    case ValueKind::int64: return decode_int64(v, as<std::int64_t>(member));
    case ValueKind::text_list: return decode_text_list(v, as<std::vector<std::string>>(member));
    case ValueKind::optional_text_list: return decode_optional<std::vector<std::string>>(v, member, decode_text_list);
    case ValueKind::int64_list: return decode_list(v, as<std::vector<std::int64_t>>(member), decode_int64);
    case ValueKind::query_input: return decode_query_input(v, as<QueryInput>(member));
    case ValueKind::symbol_id_or_string: return decode_symbol_id_or_string(v, as<SymbolIdOrString>(member));
    case ValueKind::read_target: return decode_read_target(v, as<ReadTarget>(member));
  }
  return std::string("unsupported value kind");
}

template <class T>
Json optional_json(const void* member) {
  const auto& slot = as<std::optional<T>>(member);
  // Parentheses matter here: with braces the JSON library may wrap the value in a one-element
  // array.
  return slot ? Json(*slot) : Json(nullptr);
}

// "get_symbol" -> "GetSymbolArgs".
std::string record_name(std::string_view tool) {
  std::string out;
  bool upper = true;
  for (char c : tool) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only ASCII lower-case letters are raised. Any other character is copied and still uses up
    // the pending capital, so "a_1b" gives "A1bArgs".
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out + "Args";
}

}  // namespace

Json member_json(ValueKind kind, const void* member) {
  switch (kind) {
    case ValueKind::text: return as<std::string>(member);
    case ValueKind::optional_text: return optional_json<std::string>(member);
    case ValueKind::flag: return as<bool>(member);
    case ValueKind::optional_flag: return optional_json<bool>(member);
    case ValueKind::uint: return as<std::uint64_t>(member);
    case ValueKind::optional_uint: return optional_json<std::uint64_t>(member);
    case ValueKind::uint32: return as<std::uint32_t>(member);
    case ValueKind::optional_uint32: return optional_json<std::uint32_t>(member);
    case ValueKind::int64: return as<std::int64_t>(member);
    case ValueKind::text_list: return as<std::vector<std::string>>(member);
    case ValueKind::optional_text_list: return optional_json<std::vector<std::string>>(member);
    case ValueKind::int64_list: return as<std::vector<std::int64_t>>(member);
    case ValueKind::query_input:
      return std::visit([](const auto& query) { return Json(query); }, as<QueryInput>(member));
    // The text form is all that is kept, so an id sent as 42 is shown as "42".
    case ValueKind::symbol_id_or_string: return as<SymbolIdOrString>(member).text;
    case ValueKind::read_target:
      return std::visit([](const auto& target) { return Json(target); }, as<ReadTarget>(member));
  }
  return Json();
}

Json value_kind_schema(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return typed("string");
    case ValueKind::optional_text: return typed(Json::array({"string", "null"}));
    case ValueKind::flag: return typed("boolean");
    case ValueKind::optional_flag: return typed(Json::array({"boolean", "null"}));
    case ValueKind::uint: return integer_schema("uint", false, true);
    case ValueKind::optional_uint: return integer_schema("uint", true, true);
    case ValueKind::uint32: return integer_schema("uint32", false, true);
    case ValueKind::optional_uint32: return integer_schema("uint32", true, true);
    case ValueKind::int64: return integer_schema("int64", false, false);
    case ValueKind::text_list: return with_items(typed("array"), typed("string"));
    case ValueKind::optional_text_list: return with_items(typed(Json::array({"array", "null"})), typed("string"));
    case ValueKind::int64_list: return with_items(typed("array"), integer_schema("int64", false, false));
    // `items` constrains arrays only, so one schema covers both a single text and a list of texts.
    case ValueKind::query_input: return with_items(typed(Json::array({"string", "array"})), typed("string"));
    case ValueKind::symbol_id_or_string: return typed(Json::array({"string", "integer"}));
    case ValueKind::read_target:
      return with_items(typed(Json::array({"string", "integer", "array"})), typed(Json::array({"string", "integer"})));
  }
  return typed("string");
}

Json input_schema(const ToolDefinition& tool) {
  Json schema = Json::object();
  schema["type"] = "object";
  Json properties = Json::object();
  Json required_names = Json::array();
  for (const Param& p : tool.params) {
    Json property = value_kind_schema(p.kind);
    if (!p.description.empty()) property["description"] = p.description;
    // Tests whether a default exists, not whether it is null: an optional parameter holds a JSON
    // null, so it publishes "default": null and stays out of `required`.
    if (p.default_value) property["default"] = *p.default_value;
    else required_names.push_back(p.name);
    properties[std::string(p.name)] = std::move(property);
  }
  schema["properties"] = std::move(properties);
  if (!required_names.empty()) schema["required"] = std::move(required_names);
  // ordered_json keeps insertion order, so this key comes last and the properties stay in declared
  // order.
  schema["$schema"] = kSchemaUri;
  return schema;
}

std::variant<ToolRecord, std::string> decode_arguments(const ToolDefinition& tool, const Json* arguments) {
  ToolRecord record = tool.new_record();
  std::byte* base = record.bytes();
  // Which parameters the object gave; no tool has more than 64.
  std::uint64_t seen = 0;
  if (arguments && arguments->is_object()) {
    for (const auto& [key, value] : arguments->items()) {
      for (std::size_t i = 0; i < tool.params.size(); ++i) {
        const Param& p = tool.params[i];
        if (p.name != key) continue;
        if (Fault fault = decode_member(p.kind, base + p.offset, value)) return std::move(*fault);
        // The 1 must be 64 bits wide, as shifting an int by 32 or more is undefined. A bit is set
        // for an explicit null too, so a null given to an optional parameter counts as present.
        seen |= std::uint64_t{1} << i;
        break;
      }
    }
  } else if (arguments && !arguments->is_null()) {
    // An array sent to get_symbol gives "invalid type: sequence, expected struct GetSymbolArgs".
    return invalid_type(*arguments, "struct " + record_name(tool.name));
  }
  // Must run before the defaults are filled in: it guarantees that each parameter still unseen has
  // a default, which the next loop dereferences.
  for (std::size_t i = 0; i < tool.params.size(); ++i)
    if (!(seen >> i & 1) && !tool.params[i].default_value)
      return "missing field `" + std::string(tool.params[i].name) + "`";
  for (std::size_t i = 0; i < tool.params.size(); ++i) {
    const Param& p = tool.params[i];
    if (seen >> i & 1) continue;
    // Defaults pass through the same decoder as client values. A fault here comes from the tool's
    // definition, not from the call, hence a panic instead of a returned error.
    if (Fault fault = decode_member(p.kind, base + p.offset, *p.default_value))
      platform::panic("the default of `" + std::string(p.name) + "` does not decode: " + *fault);
  }
  return record;
}

Json record_json(const ToolDefinition& tool, const ToolRecord& record) {
  Json out = Json::object();
  for (const Param& p : tool.params) out[std::string(p.name)] = member_json(p.kind, record.bytes() + p.offset);
  return out;
}

}  // namespace vossik::mcp_server
