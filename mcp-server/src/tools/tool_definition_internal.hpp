// A tool described as data: its name, description and parameters. The
// published input schema and the argument decoder both come from this one
// description, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/tool_reply_internal.hpp"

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

struct Param {
  std::string_view name;
  ValueKind kind;
  // Nothing: required. Otherwise the default the record holds and the schema
  // publishes (null for the optional kinds).
  std::optional<Json> default_value;
  std::string_view description;  // empty: the property carries none
};

// A required parameter.
Param required(std::string_view name, ValueKind kind, std::string_view description = {});
// An optional parameter whose default is absent (published as null).
Param optional(std::string_view name, ValueKind kind, std::string_view description = {});
// A parameter with a concrete default.
Param defaulted(std::string_view name, ValueKind kind, Json value, std::string_view description = {});

struct ToolCall;
// What a handler answers: its reply object (sent as the result's one text
// item, the envelope added after), a refusal (sent as a tool error reply),
// or, rarely, a result or MCP error of its own making.
using ToolOutcome = std::variant<Json, ToolError, ToolResult, McpError>;
// A tool's handler; its contract is tools/tool_handler_internal.hpp.
using ToolHandler = ToolOutcome (*)(const ToolCall& call);

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  std::vector<Param> params;  // in record-field order
  // The tool's handler (tools/tool_handler_internal.hpp); none: the tool is
  // not available in this build.
  ToolHandler handler = nullptr;
};

// The value kind's own schema (before "description" and "default").
Json value_kind_schema(ValueKind kind);

// {"type":"object","properties":{...},"required":[...]?,"$schema":...}
Json input_schema(const ToolDefinition& tool);

// A decoded argument record: one value per parameter, in declared order.
// Absent optional values are null; integer symbol ids given to
// `symbol_id_or_string` and single `read_target` ids are their decimal text.
struct ToolArguments {
  std::vector<std::pair<std::string_view, Json>> fields;
  const Json& operator[](std::string_view name) const;
  // Typed reads of decoded values (a parameter of another kind is a
  // programming error and reads as absent, false or 0).
  std::optional<std::string> text(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::uint64_t uint(std::string_view name) const;
  std::int64_t int64(std::string_view name) const;
};

// Decodes the `arguments` object (absent or null counts as empty): members
// are visited in object order, names that are no parameter are skipped, the
// first fault ends decoding; then the first missing required parameter in
// declared order; then defaults. The error is the decoder's own text.
std::variant<ToolArguments, std::string> decode_arguments(const ToolDefinition& tool, const Json* arguments);

// Decoders of single values, with the decoder's fault text.
std::variant<Json, std::string> decode_value(ValueKind kind, const Json& value);

}  // namespace vossik::mcp_server
