/*
 * Turns a tool's parameter list into two things: the JSON schema a client sees and the decoder
 * that checks a call's arguments. Both switch on `ValueKind`, so a new kind needs a case in
 * `value_kind_schema` and in `decode_value`, and one in `is_optional` if it takes null. Decoders
 * return either the decoded JSON or an error string; the first error is passed up unchanged
 * through `decode_list` and `decode_arguments`. Handlers then read the finished record through the
 * typed getters of `ToolArguments`.
 */
#include "tools/tool_definition_internal.hpp"

#include <cstdint>
#include <limits>

namespace vossik::mcp_server {

namespace {

constexpr std::string_view kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// Tells which kinds accept an explicit null. A nullable kind missing from this list falls to the
// default branch, and its null is then refused by the plain decoder.
bool is_optional(ValueKind kind) {
  switch (kind) {
    case ValueKind::optional_text:
    case ValueKind::optional_flag:
    case ValueKind::optional_uint:
    case ValueKind::optional_uint32:
    case ValueKind::optional_text_list:
      return true;
    default:
      return false;
  }
}

// The nullable 32-bit case gives {"type":["integer","null"],"format":"uint32","minimum":0}. `Json`
// here is the ordered variant, so keys are published in the order they are assigned.
Json integer_schema(std::string_view format, bool nullable, bool unsigned_kind) {
  Json s = Json::object();
  s["type"] = nullable ? Json::array({"integer", "null"}) : Json("integer");
  s["format"] = format;
  if (unsigned_kind) s["minimum"] = 0;
  return s;
}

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
    // `dump` adds the quotes and escapes, so the text x is reported as string "x".
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

// For a value of the wrong JSON type; `invalid_value` is for an integer that has the right type
// but lies outside the range.
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: integer `" + value.dump() + "`, expected " + std::string(expected);
}

std::variant<Json, std::string> decode_text(const Json& v) {
  if (v.is_string()) return v;
  return invalid_type(v, "a string");
}

std::variant<Json, std::string> decode_flag(const Json& v) {
  if (v.is_boolean()) return v;
  return invalid_type(v, "a boolean");
}

std::variant<Json, std::string> decode_unsigned(const Json& v, std::uint64_t max, std::string_view word) {
  // The unsigned test has to come first, because nlohmann's `is_number_integer` is also true for
  // unsigned values. With u32, 4294967296 exceeds the maximum and gives "invalid value: integer
  // `4294967296`, expected u32".
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return invalid_value(v, word);
    return v;
  }
  // Reached by signed storage: the parser keeps -1 this way, and so does a JSON value built from a
  // plain int. Negatives are refused and the rest become unsigned. 1.0 is a float and falls
  // through to the type fault.
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) return invalid_value(v, word);
    return Json(v.get<std::uint64_t>());
  }
  return invalid_type(v, word);
}

std::variant<Json, std::string> decode_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned, so this check stops 9223372036854775808
    // from wrapping to a negative number in the conversion below.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(v, "i64");
    return Json(v.get<std::int64_t>());
  }
  if (v.is_number_integer()) return v;
  return invalid_type(v, "i64");
}

std::variant<Json, std::string> decode_list(const Json& v, ValueKind element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  Json out = Json::array();
  for (const Json& item : v) {
    // Goes back through `decode_value`, so elements obey the rules of their own kind. One bad
    // element discards the whole list, and the message does not give its position: [1, "x"] as
    // integers yields "invalid type: string "x", expected i64".
    auto decoded = decode_value(element, item);
    if (auto* err = std::get_if<std::string>(&decoded)) return std::move(*err);
    out.push_back(std::move(std::get<Json>(decoded)));
  }
  return out;
}

std::variant<Json, std::string> decode_query_input(const Json& v) {
  if (v.is_string()) return v;
  if (v.is_array()) {
    // Starts true, so an empty array is accepted; ["a", 1] is refused as a whole.
    bool all_text = true;
    for (const Json& item : v) all_text = all_text && item.is_string();
    if (all_text) return v;
  }
  // The explicit `std::string` selects the error alternative; a bare literal could convert to
  // either member of the variant.
  return std::string("data did not match any variant of untagged enum QueryInput");
}

std::variant<Json, std::string> decode_symbol_id_or_string(const Json& v) {
  if (v.is_string()) return v;
  if (v.is_number_integer() || v.is_number_unsigned()) return Json(v.dump());
  return invalid_type(v, "a string, or the integer symbol id `search_symbols` emits");
}

std::variant<Json, std::string> decode_read_target(const Json& v) {
  if (v.is_string()) return v;
  if (v.is_number_integer() || v.is_number_unsigned()) return Json(v.dump());
  // Elements are passed on undecoded: 42 alone becomes "42", but [42] keeps its integer.
  if (v.is_array()) return v;
  return "a string, an integer symbol id, or a list of them; got " + v.dump();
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
    // Letters are raised by ASCII arithmetic, independent of locale. A digit after an underscore
    // stays as it is and uses up the pending capital.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out + "Args";
}

}  // namespace

Param required(std::string_view name, ValueKind kind, std::string_view description) {
  return Param{name, kind, std::nullopt, description};
}

Param optional(std::string_view name, ValueKind kind, std::string_view description) {
  // Holds a JSON null inside an engaged optional, which is different from the `std::nullopt` that
  // marks a required parameter.
  return Param{name, kind, Json(nullptr), description};
}

Param defaulted(std::string_view name, ValueKind kind, Json value, std::string_view description) {
  return Param{name, kind, std::move(value), description};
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
    // Tests whether a default exists, not its value, so a null default is still published as
    // "default": null and the parameter stays out of `required`.
    if (p.default_value) property["default"] = *p.default_value;
    else required_names.push_back(p.name);
    properties[std::string(p.name)] = std::move(property);
  }
  schema["properties"] = std::move(properties);
  if (!required_names.empty()) schema["required"] = std::move(required_names);
  schema["$schema"] = kSchemaUri;
  return schema;
}

const Json& ToolArguments::operator[](std::string_view name) const {
  // Static because a reference to it leaves the function. An unknown name and a parameter holding
  // null look the same to the caller.
  static const Json null_value;
  for (const auto& [field, value] : fields)
    if (field == name) return value;
  return null_value;
}

std::optional<std::string> ToolArguments::text(std::string_view name) const {
  const Json& value = (*this)[name];
  // A `query_input` given as a list also reads as nothing here; such a caller has to inspect the
  // raw value.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool ToolArguments::flag(std::string_view name) const {
  const Json& value = (*this)[name];
  return value.is_boolean() && value.get<bool>();
}

std::uint64_t ToolArguments::uint(std::string_view name) const {
  const Json& value = (*this)[name];
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Needed for defaults: a client's 20 is decoded to unsigned storage, while a default written as
  // 20 in a tool definition is copied as a signed integer.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

std::int64_t ToolArguments::int64(std::string_view name) const {
  const Json& value = (*this)[name];
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

std::variant<Json, std::string> decode_value(ValueKind kind, const Json& value) {
  // Must precede the switch, since optional and plain kinds share decoders that refuse null.
  if (is_optional(kind) && value.is_null()) return Json(nullptr);
  switch (kind) {
    case ValueKind::text:
    case ValueKind::optional_text: return decode_text(value);
    case ValueKind::flag:
    case ValueKind::optional_flag: return decode_flag(value);
    case ValueKind::uint:
    case ValueKind::optional_uint: return decode_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ValueKind::uint32:
    case ValueKind::optional_uint32: return decode_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ValueKind::int64: return decode_int64(value);
    case ValueKind::text_list:
    case ValueKind::optional_text_list: return decode_list(value, ValueKind::text);
    case ValueKind::int64_list: return decode_list(value, ValueKind::int64);
    case ValueKind::query_input: return decode_query_input(value);
    case ValueKind::symbol_id_or_string: return decode_symbol_id_or_string(value);
    case ValueKind::read_target: return decode_read_target(value);
  }
  return std::string("unsupported value kind");
}

std::variant<ToolArguments, std::string> decode_arguments(const ToolDefinition& tool, const Json* arguments) {
  // One slot per parameter. An empty slot means the name was not sent; a slot holding null means
  // the client sent null, so no default replaces it.
  std::vector<std::optional<Json>> seen(tool.params.size());
  if (arguments && arguments->is_object()) {
    for (const auto& [key, value] : arguments->items()) {
      for (std::size_t i = 0; i < tool.params.size(); ++i) {
        if (tool.params[i].name != key) continue;
        auto decoded = decode_value(tool.params[i].kind, value);
        if (auto* err = std::get_if<std::string>(&decoded)) return std::move(*err);
        seen[i] = std::move(std::get<Json>(decoded));
        break;
      }
    }
  } else if (arguments && !arguments->is_null()) {
    // An array passed to `search_text` gives "invalid type: sequence, expected struct
    // SearchTextArgs".
    return invalid_type(*arguments, "struct " + record_name(tool.name));
  }
  // Runs after all sent values are decoded, so a type fault wins over a missing field:
  // {"limit":"x"} without `query` reports the bad limit.
  for (std::size_t i = 0; i < tool.params.size(); ++i)
    if (!seen[i] && !tool.params[i].default_value) return "missing field `" + std::string(tool.params[i].name) + "`";
  ToolArguments out;
  // Walks the parameters, not the sent object, so the record has one field per parameter in
  // declared order. Names are stored as views and need the underlying text to outlive the record.
  for (std::size_t i = 0; i < tool.params.size(); ++i)
    out.fields.emplace_back(tool.params[i].name, seen[i] ? std::move(*seen[i]) : *tool.params[i].default_value);
  return out;
}

}  // namespace vossik::mcp_server
