// The three checks a tool call's arguments pass before decoding (unknown
// names, missing required names, wrong JSON kinds), with the help derived
// from the published input schema, and the one normalisation of the
// arguments that pass them. Pure functions of their inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view SINGLE_VALUE_NOTE = " A single value is still a one-element list.";

struct ArgumentAlias {
  std::string_view property;
  std::string_view alias;
};
extern const std::vector<ArgumentAlias> ARGUMENT_ALIASES;

// Help phrases.
std::string json_type_name(const Json& value);
std::optional<std::vector<std::string>> schema_type_names(const Json& schema);
std::optional<std::string> single_type_name(const Json& schema);
std::string describe_expected_type(const std::vector<std::string>& types, const std::optional<std::string>& items);
std::optional<std::string> list_example_text(const std::vector<std::string>& types,
                                             const std::optional<std::string>& items);
// Drops space, '-', '.', '_' and lower-cases (ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic by their Unicode mappings; other characters
// have no case this needs).
std::string normalize_argument_name(std::string_view name);

// The checks, in the order the pipeline runs them.
std::optional<ToolError> check_unknown_arguments(std::string_view tool, const Json& schema, const Json& arguments);
std::optional<ToolError> check_required_arguments(std::string_view tool, const Json& schema, const Json& arguments);
std::optional<ToolError> check_argument_types(std::string_view tool, const Json& schema, const Json& arguments);
// The texts of the tool's trimmed parameters (`Param::trimmed`) without the
// Unicode white space around them, so that nothing after the checks trims
// them again; every other argument stays as the client sent it.
void normalise_arguments(const ToolDefinition& tool, Json& arguments);
// Up to three property names for an unknown name, best first.
std::vector<std::string> suggest_argument_names(std::string_view unknown, const std::vector<std::string>& properties);

}  // namespace vossik::mcp_server
