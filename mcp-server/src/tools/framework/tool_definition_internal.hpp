// A tool described as data: its name, description and parameters, each
// parameter bound to a member of the tool's argument record. The published
// input schema, the decoder and the record all come from this one
// description: a parameter's kind is its member's type, its name must be
// its member's name (checked when the description compiles), and every
// member of the record must be a parameter. A record may extend the record
// of another tool (`using extends = <Base>;` beside its own members), whose
// members are then parameters of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/argument_values_internal.hpp"
#include "vossik/platform/panic.hpp"

namespace vossik::mcp_server {

using Json = nlohmann::ordered_json;

// The value kinds tool parameters take.
enum class ValueKind {
  text,
  optional_text,
  flag,
  optional_flag,
  uint,             // unsigned 64-bit count
  optional_uint,
  uint32,
  optional_uint32,
  int64,
  text_list,
  optional_text_list,
  int64_list,
  query_input,          // one text or a list of texts
  symbol_id_or_string,  // an integer symbol id or a text; decoded to a text
  read_target,          // a text, an integer id, or a list of raw targets
};

// The kind a record member's type stands for. A member of any other type
// does not compile.
template <class T>
struct ValueKindOf;
template <ValueKind K>
struct KindIs {
  static constexpr ValueKind value = K;
};
template <> struct ValueKindOf<std::string> : KindIs<ValueKind::text> {};
template <> struct ValueKindOf<std::optional<std::string>> : KindIs<ValueKind::optional_text> {};
template <> struct ValueKindOf<bool> : KindIs<ValueKind::flag> {};
template <> struct ValueKindOf<std::optional<bool>> : KindIs<ValueKind::optional_flag> {};
template <> struct ValueKindOf<std::uint64_t> : KindIs<ValueKind::uint> {};
template <> struct ValueKindOf<std::optional<std::uint64_t>> : KindIs<ValueKind::optional_uint> {};
template <> struct ValueKindOf<std::uint32_t> : KindIs<ValueKind::uint32> {};
template <> struct ValueKindOf<std::optional<std::uint32_t>> : KindIs<ValueKind::optional_uint32> {};
template <> struct ValueKindOf<std::int64_t> : KindIs<ValueKind::int64> {};
template <> struct ValueKindOf<std::vector<std::string>> : KindIs<ValueKind::text_list> {};
template <> struct ValueKindOf<std::optional<std::vector<std::string>>> : KindIs<ValueKind::optional_text_list> {};
template <> struct ValueKindOf<std::vector<std::int64_t>> : KindIs<ValueKind::int64_list> {};
template <> struct ValueKindOf<QueryInput> : KindIs<ValueKind::query_input> {};
template <> struct ValueKindOf<SymbolIdOrString> : KindIs<ValueKind::symbol_id_or_string> {};
template <> struct ValueKindOf<ReadTarget> : KindIs<ValueKind::read_target> {};

// Whether JSON null is the kind's "no value".
constexpr bool is_optional_kind(ValueKind kind) {
  return kind == ValueKind::optional_text || kind == ValueKind::optional_flag || kind == ValueKind::optional_uint ||
         kind == ValueKind::optional_uint32 || kind == ValueKind::optional_text_list;
}

struct Param {
  std::string_view name;
  ValueKind kind;
  // Nothing: required. Otherwise the default the record takes and the schema
  // publishes (null for the optional kinds).
  std::optional<Json> default_value;
  std::string_view description;  // empty: the property carries none
  // Where the member sits in the record; the decoder writes it there.
  std::size_t offset = 0;
  // A text read without the Unicode white space around it: the argument
  // checker trims it once, before the decoder and the tool see it.
  bool trimmed = false;
};

// A decoded argument record of some tool, owned; `get` names its type.
class ToolRecord {
 public:
  template <class Record>
  static ToolRecord make() {
    return ToolRecord(new Record{}, [](void* object) { delete static_cast<Record*>(object); }, type_tag<Record>());
  }
  template <class Record>
  const Record& get() const {
    if (type_ != type_tag<Record>()) platform::panic("argument record read as another tool's record");
    return *static_cast<const Record*>(object_.get());
  }
  std::byte* bytes() { return static_cast<std::byte*>(object_.get()); }
  const std::byte* bytes() const { return static_cast<const std::byte*>(object_.get()); }

 private:
  ToolRecord(void* object, void (*destroy)(void*), const void* type) : object_(object, destroy), type_(type) {}
  template <class Record>
  static const void* type_tag() {
    static const char tag = 0;
    return &tag;
  }
  std::unique_ptr<void, void (*)(void*)> object_;
  const void* type_;
};

struct ToolCall;
// What a handler answers: its reply object (sent as the result's one text
// item, the envelope added after), a refusal (sent as a tool error reply),
// or, rarely, a result or MCP error of its own making.
using ToolOutcome = std::variant<Json, ToolError, ToolResult, McpError>;
// A tool's handler as the pipeline starts it: the call and the decoded
// record. Tools write theirs as `ToolOutcome (const ToolCall&, const
// <Tool>Args&)`; `define_tool` adapts it.
using ToolHandler = ToolOutcome (*)(const ToolCall& call, const ToolRecord& args);

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  // In record-member order; a record that extends another may place its own
  // members among those of the record it extends, which sit before them.
  std::vector<Param> params;
  // A fresh record of the tool's type, every member value-initialised.
  ToolRecord (*new_record)() = nullptr;
  // The tool's handler (tools/framework/tool_handler_internal.hpp); none: the tool is
  // not available in this build.
  ToolHandler handler = nullptr;
  // The bytes of the record it extends (`extends`), 0 when it extends none.
  std::size_t extended_bytes = 0;
};

namespace tool_definition_detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// The member's name as the compiler spells the template argument
// ("[with auto Member = &ns::Record::name]").
template <auto Member>
consteval std::string_view member_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  const std::size_t at = f.find("Member = ");
  std::size_t end = f.find(']', at);
  if (const std::size_t semi = f.find(';', at); semi < end) end = semi;
  const std::size_t start = f.rfind("::", end) + 2;
  return f.substr(start, end - start);
}

template <auto Member, class Record = typename MemberOf<decltype(Member)>::Record>
std::size_t member_offset() {
  const Record probe{};
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*Member)) -
                                  reinterpret_cast<const char*>(&probe));
}

// Converts to any member type: counts an aggregate's members.
struct AnyMember {
  template <class T>
  operator T&() const;
  template <class T>
  operator T&&() const;
};
template <class R, class... Given>
constexpr std::size_t member_count() {
  if constexpr (requires { R{Given{}..., AnyMember{}}; })
    return member_count<R, Given..., AnyMember>();
  else
    return sizeof...(Given);
}
// A record's members with those of the record it extends.
template <class R>
constexpr std::size_t record_member_count() {
  if constexpr (requires { typename R::extends; })
    return record_member_count<typename R::extends>() + member_count<R, typename R::extends>() - 1;
  else
    return member_count<R>();
}

template <class Record, auto Handler>
ToolOutcome run_handler(const ToolCall& call, const ToolRecord& record) {
  return Handler(call, record.get<Record>());
}

}  // namespace tool_definition_detail

template <auto Member>
using MemberRecord = typename tool_definition_detail::MemberOf<decltype(Member)>::Record;
template <auto Member>
using MemberType = typename tool_definition_detail::MemberOf<decltype(Member)>::Type;

// A parameter's name; a literal that is not the name of the member it is
// bound to does not compile.
template <auto Member>
struct ParamName {
  std::string_view text;
  consteval ParamName(const char* name) : text(name) {
    if (text != tool_definition_detail::member_name<Member>())
      throw "a parameter's name must be the name of its record member";
  }
};

// A parameter bound to a record member.
template <auto Member>
struct Field {
  Param param;

  // The text parameter trimmed before it is read (`Param::trimmed`).
  Field trimmed() && {
    static_assert(param_kind == ValueKind::text || param_kind == ValueKind::optional_text,
                  "only a text parameter is trimmed");
    param.trimmed = true;
    return std::move(*this);
  }

 private:
  static constexpr ValueKind param_kind = ValueKindOf<MemberType<Member>>::value;
};

// The member's value as JSON, as the schema publishes a default and as tests
// read a decoded record.
Json member_json(ValueKind kind, const void* member);

// A required parameter.
template <auto Member>
Field<Member> required(ParamName<Member> name, std::string_view description = {}) {
  constexpr ValueKind kind = ValueKindOf<MemberType<Member>>::value;
  static_assert(!is_optional_kind(kind), "a required parameter takes no null");
  return {Param{name.text, kind, std::nullopt, description, tool_definition_detail::member_offset<Member>()}};
}

// An optional parameter: absent and null are its "no value" (published as
// the default null).
template <auto Member>
Field<Member> optional(ParamName<Member> name, std::string_view description = {}) {
  constexpr ValueKind kind = ValueKindOf<MemberType<Member>>::value;
  static_assert(is_optional_kind(kind), "an optional parameter's member holds no value for null");
  return {Param{name.text, kind, Json(nullptr), description, tool_definition_detail::member_offset<Member>()}};
}

// A parameter with a concrete default, taken when the name is absent.
template <auto Member>
Field<Member> defaulted(ParamName<Member> name, const MemberType<Member>& value, std::string_view description = {}) {
  constexpr ValueKind kind = ValueKindOf<MemberType<Member>>::value;
  static_assert(!is_optional_kind(kind), "a defaulted parameter refuses null");
  return {Param{name.text, kind, member_json(kind, &value), description,
                tool_definition_detail::member_offset<Member>()}};
}

// The definition of a tool whose arguments are `Record`, every member of
// which is one of `fields`, and whose handler (if any) is
// `ToolOutcome Handler(const ToolCall&, const Record&)`.
template <class Record, auto Handler = nullptr, auto... Members>
ToolDefinition define_tool(std::string_view name, std::string_view description, Field<Members>... fields) {
  static_assert((std::is_base_of_v<MemberRecord<Members>, Record> && ...), "a parameter of another record");
  static_assert(tool_definition_detail::record_member_count<Record>() == sizeof...(Members),
                "every member of the record must be a parameter, and nothing else");
  static_assert(sizeof...(Members) <= 64, "the decoder marks the given parameters in 64 bits");
  ToolDefinition tool{name, description, {std::move(fields.param)...}, &ToolRecord::make<Record>, nullptr};
  // Where each member sits in this record, the members of the record it
  // extends included.
  [[maybe_unused]] std::size_t at = 0;
  ((tool.params[at++].offset = tool_definition_detail::member_offset<Members, Record>()), ...);
  if constexpr (requires { typename Record::extends; }) tool.extended_bytes = sizeof(typename Record::extends);
  if constexpr (!std::is_null_pointer_v<decltype(Handler)>) {
    static_assert(std::is_same_v<decltype(Handler), ToolOutcome (*)(const ToolCall&, const Record&)>,
                  "the handler takes the call and the tool's record");
    tool.handler = &tool_definition_detail::run_handler<Record, Handler>;
  }
  return tool;
}

// The value kind's own schema (before "description" and "default").
Json value_kind_schema(ValueKind kind);

// {"type":"object","properties":{...},"required":[...]?,"$schema":...}
Json input_schema(const ToolDefinition& tool);

// Decodes the `arguments` object (absent or null counts as empty) into the
// tool's record: members are visited in object order, names that are no
// parameter are skipped, the first fault ends decoding; then the first
// missing required parameter in declared order; then defaults. The error is
// the decoder's own text.
std::variant<ToolRecord, std::string> decode_arguments(const ToolDefinition& tool, const Json* arguments);

// A decoded record as a JSON object of its parameters in declared order
// (absent optional values null, a `SymbolIdOrString` its text).
Json record_json(const ToolDefinition& tool, const ToolRecord& record);

}  // namespace vossik::mcp_server
