// The four prompts: short guided workflows naming which tools to call in
// which order. Fixed; built per request from constants.
#pragma once

#include "server/session_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view kMissingFeatureDescription = "(missing feature_description)";
inline constexpr std::string_view kMissingSymbolName = "(missing symbol_name)";

// {"prompts":[...], "resultType":"complete"}
Json prompts_list_result();

// The prompt's one user message, or -32602 "unknown prompt: <name>".
// `arguments`: the request's object or nullptr; a missing or non-text
// argument takes its placeholder.
Answer get_prompt(std::string_view name, const Json* arguments);

}  // namespace vossik::mcp_server
