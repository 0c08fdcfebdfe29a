// What a tool answers: a tool-call result (one text item of compact JSON,
// with its error flag) or an MCP error; and the tool error record that every
// refusal carries, with its JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

using Json = nlohmann::ordered_json;

struct ToolResult {
  std::vector<Json> content;  // content items ({"type":"text","text":...} ...)
  bool is_error = false;
  // {"content":[...],"isError":...}
  Json to_json() const;
};

struct McpError {
  std::int64_t code = -32603;
  std::string message;
};

using ToolReply = std::variant<ToolResult, McpError>;

// One text item.
Json text_content(std::string text);

// A reply value as the one text item of a result (error flag false), or the
// MCP error -32603 "serialize: ..." when it cannot be written.
ToolReply tool_json_reply(const Json& reply);
// The same for a reply a typed writer already put into text: refused with
// -32603 when the text is not UTF-8 (a string the writers copied through).
ToolReply tool_text_reply(std::string text);
McpError mcp_serialize_error(const Error& error);

// A value as compact JSON text; an error when it holds text that is not UTF-8.
Result<std::string> write_reply_text(const Json& value);
// The error a writer reports for reply text that is not UTF-8.
Error invalid_utf8_error();

struct SymbolCandidate {
  std::int64_t id = 0;
  std::string project;
  std::string name;
  std::optional<std::string> qualified_name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::string path_line;
};

struct SchemaSkew {
  std::uint32_t index_schema = 0;
  std::uint32_t supported_schema = 0;
};

struct ReconcilePending {
  bool converges_on_retry = false;
  std::optional<std::uint64_t> code_files_awaiting_reparse;
  std::optional<std::uint64_t> code_files_total;
  std::string remedy;
  std::string semantics;
};

// The record of one refusal. The large optional groups sit behind owned
// pointers so that a plain refusal stays small.
struct ToolError {
  std::string error;
  std::optional<std::string> query;
  std::vector<std::string> did_you_mean;
  std::optional<std::string> hint;
  // The `empty_population` block, already in its JSON form.
  std::shared_ptr<const Json> empty_population;
  struct Candidates {
    std::vector<SymbolCandidate> rows;
    bool truncated = false;
  };
  std::unique_ptr<Candidates> candidates;
  struct IndexState {
    std::optional<SchemaSkew> schema_skew;
    std::optional<ReconcilePending> reconcile_pending;
  };
  std::unique_ptr<IndexState> index_state;
};

ToolError tool_error_new(std::string code);
ToolError tool_error_with_query(ToolError record, std::string_view text);
ToolError tool_error_with_hint(ToolError record, std::string_view text);
ToolError tool_error_with_did_you_mean(ToolError record, std::vector<std::string> list);
ToolError tool_error_with_empty_population(ToolError record, std::optional<Json> block);

// The record's JSON object, members in their fixed order, empty ones left out.
Result<Json> tool_error_to_json(const ToolError& record);

}  // namespace vossik::mcp_server
