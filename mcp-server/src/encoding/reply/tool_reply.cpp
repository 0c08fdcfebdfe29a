/*
 * Turns reply values and refusals into what a tool call returns. A JSON value is serialized and
 * checked by `write_reply_text`, and its text becomes the single content item of a `ToolResult`; a
 * failure yields an `McpError` instead. Text that is already written joins at the UTF-8 check.
 * Refusals are built up by the `tool_error_` functions, which take a record and return it changed,
 * and `tool_error_to_json` gives the finished record its JSON form.
 */
#include "encoding/reply/tool_reply_internal.hpp"

#include "vossik/core/json_writer.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

Json ToolResult::to_json() const {
  Json out = Json::object();
  out["content"] = Json::array();
  for (const Json& item : content) out["content"].push_back(item);
  out["isError"] = is_error;
  return out;
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

McpError mcp_serialize_error(const Error& error) { return McpError{-32603, "serialize: " + error.message()}; }

Error invalid_utf8_error() { return Error("reply text is not valid UTF-8"); }

Result<std::string> write_reply_text(const Json& value) {
  std::string text;
  try {
    text.reserve(128);
    core::append_json(text, value);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // Checking the finished text covers keys and strings at every depth in one pass.
  if (!platform::is_valid_utf8(text)) return invalid_utf8_error();
  return text;
}

ToolReply tool_json_reply(const Json& reply) {
  auto text = write_reply_text(reply);
  // The `McpError` becomes the other alternative of the variant, so callers must test which one
  // they hold before reading content.
  if (!text.ok()) return mcp_serialize_error(text.error());
  ToolResult result;
  result.content.push_back(text_content(std::move(text).value()));
  return result;
}

ToolReply tool_text_reply(std::string text) {
  if (!platform::is_valid_utf8(text)) return mcp_serialize_error(invalid_utf8_error());
  ToolResult result;
  result.content.push_back(text_content(std::move(text)));
  return result;
}

ToolError tool_error_new(std::string code) {
  ToolError record;
  record.error = std::move(code);
  return record;
}

// `ToolError` owns unique pointers and cannot be copied, so a named record must be moved in; the
// result of another call can be passed straight on.
ToolError tool_error_with_query(ToolError record, std::string_view text) {
  record.query = std::string(text);
  return record;
}

ToolError tool_error_with_hint(ToolError record, std::string_view text) {
  record.hint = std::string(text);
  return record;
}

ToolError tool_error_with_did_you_mean(ToolError record, std::vector<std::string> list) {
  record.did_you_mean = std::move(list);
  return record;
}

ToolError tool_error_with_empty_population(ToolError record, std::optional<Json> block) {
  // The block is moved into shared, constant storage. Passing none also clears a block set
  // earlier.
  if (block) record.empty_population = std::make_shared<const Json>(std::move(*block));
  else record.empty_population.reset();
  return record;
}

Result<Json> tool_error_to_json(const ToolError& record) {
  try {
    // `Json` keeps insertion order, so the order of the assignments below is the order of the
    // members in the reply.
    Json out = Json::object();
    out["error"] = record.error;
    // An optional is left out only when unset: an empty query string is still written, unlike an
    // empty `did_you_mean` list.
    if (record.query) out["query"] = *record.query;
    if (!record.did_you_mean.empty()) {
      Json list = Json::array();
      for (const auto& s : record.did_you_mean) list.push_back(s);
      out["did_you_mean"] = std::move(list);
    }
    if (record.hint) out["hint"] = *record.hint;
    if (record.empty_population) out["empty_population"] = *record.empty_population;
    // The presence of the group decides, not its size, so a group without rows gives an empty
    // array plus its truncated flag.
    if (record.candidates) {
      Json rows = Json::array();
      for (const SymbolCandidate& c : record.candidates->rows) {
        Json row = Json::object();
        row["id"] = c.id;
        row["project"] = c.project;
        row["name"] = c.name;
        if (c.qualified_name) row["qualified_name"] = *c.qualified_name;
        row["kind"] = c.kind;
        row["path"] = c.path;
        row["start_line"] = c.start_line;
        row["path_line"] = c.path_line;
        rows.push_back(std::move(row));
      }
      out["candidates"] = std::move(rows);
      out["candidates_truncated"] = record.candidates->truncated;
    }
    // The two parts become separate members of the outer object, with no `index_state` key around
    // them; if neither is set, nothing is written.
    if (record.index_state) {
      if (const auto& skew = record.index_state->schema_skew) {
        Json s = Json::object();
        s["index_schema"] = skew->index_schema;
        s["supported_schema"] = skew->supported_schema;
        out["schema_skew"] = std::move(s);
      }
      if (const auto& pending = record.index_state->reconcile_pending) {
        Json p = Json::object();
        p["converges_on_retry"] = pending->converges_on_retry;
        if (pending->code_files_awaiting_reparse) p["code_files_awaiting_reparse"] = *pending->code_files_awaiting_reparse;
        if (pending->code_files_total) p["code_files_total"] = *pending->code_files_total;
        p["remedy"] = pending->remedy;
        p["semantics"] = pending->semantics;
        out["reconcile_pending"] = std::move(p);
      }
    }
    return out;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vossik::mcp_server
