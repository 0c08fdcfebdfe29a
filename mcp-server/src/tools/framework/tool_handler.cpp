/*
 * Converts between what a handler answers and the reply the pipeline carries on with, dispatching
 * on the variant's alternative at compile time.
 */
#include "tools/framework/tool_handler_internal.hpp"

#include "support/tool_errors_internal.hpp"

namespace vossik::mcp_server {

ToolReply tool_outcome_reply(ToolOutcome outcome) {
  return std::visit(
      [](auto&& value) -> ToolReply {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Json>) {
          return tool_json_reply(value);
        } else if constexpr (std::is_same_v<T, ToolError>) {
          return tool_error_reply(value);
        } else {
          // ToolResult and McpError are moved through unchanged, so nothing is rendered a second
          // time.
          return std::move(value);
        }
      },
      std::move(outcome));
}

ToolOutcome reply_outcome(ToolReply reply) {
  return std::visit([](auto&& value) -> ToolOutcome { return std::move(value); }, std::move(reply));
}

}  // namespace vossik::mcp_server
