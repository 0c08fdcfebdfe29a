/*
 * Turns failures and bad arguments into the records and replies that a tool caller sees. Refusals
 * a caller can act on become a `ToolError` with a code, often the offending value, and a hint;
 * `tool_error_reply` then wraps that as a tool result marked as an error. Protocol-level failures
 * become an `McpError` instead. The argument parsers return a variant, so the caller must check
 * which arm it holds before using the value.
 */
#include "support/tool_errors_internal.hpp"

#include <fmt/format.h>

#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

namespace {

// ASCII letters lower-cased (the argument checker trimmed the word).
std::string normalise_word(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ToolError refusal(std::string code, std::string_view query, std::string_view hint) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new(std::move(code)), query), hint);
}

// Used on a non-zero fraction, so at least one digit remains after the point.
std::string trim_zeros(std::string digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// `whole` plus up to `places` decimals of `fraction` (of 10^places), trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int places, const char* unit) {
  std::string text = std::to_string(whole);
  // The padding keeps leading zeros: 50000 of 6 places is "050000", trimmed to "05", not "5".
  if (fraction != 0) text += "." + trim_zeros(fmt::format("{:0{}}", fraction, places));
  return text + unit;
}

}  // namespace

// Joins the messages in the order the chain gives them, as in "open index: permission denied".
std::string error_text(const Error& error) {
  std::string text;
  for (const auto& part : error.chain()) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

std::string format_waited(std::chrono::nanoseconds waited) {
  // A negative duration is shown as "0ns"; without the clamp the cast would make it enormous.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count()));
  // The largest unit that gives a whole part of at least 1 is chosen: 1,500,000,000 ns prints as
  // "1.5s" and 1,050,000 ns as "1.05ms".
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

// Falls back in two stages. A record that cannot be encoded is replaced by a bare "internal" error
// object, and only if the text itself cannot be written does the caller get a protocol error
// instead of a tool result.
ToolReply tool_error_reply(const ToolError& record) {
  Json value;
  if (auto encoded = tool_error_to_json(record); encoded.ok()) {
    value = std::move(encoded).value();
  } else {
    value = Json::object();
    value["error"] = "internal";
  }
  auto text = write_reply_text(value);
  if (!text.ok()) return mcp_serialize_error(text.error());
  ToolResult result;
  result.content.push_back(text_content(std::move(text).value()));
  // The reply is otherwise an ordinary result, so this flag is what marks it as a failure.
  result.is_error = true;
  return result;
}

McpError log_internal_tool_error(const Error& error) {
  std::string text = error_text(error);
  VOSSIK_WARN(kServerTarget, "tool call failed (internal error)", log::field("error", text));
  // -32603 is JSON-RPC's code for an internal error.
  return McpError{-32603, std::move(text)};
}

// The refusal's reason becomes the error code and its witness the hint, both unchanged.
ToolError tool_error_from_store_error(const package::StoreRefusal& refusal) {
  return tool_error_with_hint(tool_error_new(refusal.reason), refusal.witness);
}

// The order of the checks decides the answer: index still being built, then timeout, then
// everything else as an internal error. The first case returns before any warning is logged, while
// the other two log one.
ToolError map_daemon_call_error(const daemon::CallError& error) {
  // Not a fault: the index is being built, and an answer from the part
  // written so far would pass for a fact about the code.
  if (auto progress = daemon::first_index_progress_of(error))
    return tool_error_with_hint(
        tool_error_new("warming_up"),
        *progress +
            " Until it is done this call is not answered from the index, which does not hold yet what is still to "
            "be written or resolved. Retry this exact call in a few seconds; once the index is ready calls succeed "
            "without any action.");
  // The index backends hand failures on as plain errors; the tool call
  // remembers which of its daemon calls timed out.
  const std::optional<daemon::CallTimedOut> timed_out =
      error.timed_out() ? error.timed_out() : daemon::timed_out_in_this_call(error);
  if (timed_out) {
    const std::string& method = timed_out->method;
    const std::string shown = format_waited(timed_out->waited);
    VOSSIK_WARN(kServerTarget, "tool call exceeded the per-call daemon deadline", log::field("method", method),
                log::display("waited", shown));
    // Truncated to whole seconds before the comparison. With a 30-second timeout, a wait of 30.2 s
    // counts as 30 and blames the call's own timeout, while 12.7 s counts as 12 and blames the
    // shared budget.
    const auto whole_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timed_out->waited).count());
    const bool budget_ran_out = whole_seconds < daemon::call_timeout_secs();
    // The hint must name the setting that really cut the call short, since raising the other one
    // would not help.
    const std::string variable = budget_ran_out ? "VOSSIK_TOOL_CALL_BUDGET_SECS" : "VOSSIK_CALL_TIMEOUT_SECS";
    const std::string budget_sentence =
        budget_ran_out ? " (the tool call's SHARED budget ran out before this one RPC's own timeout: earlier RPCs of "
                         "the same call spent the rest)"
                       : "";
    // The query field carries the daemon method here, not something the caller typed.
    return refusal("call_timed_out", method,
                   fmt::format("`{}` did not answer within {}. This is a TIMEOUT, not a lost connection: nothing on the "
                               "socket failed, the query simply had not returned \u2014 so the answer is UNKNOWN, not "
                               "empty, and re-running it unchanged will wait at least as long. Narrow the query (a "
                               "smaller `limit`, a `path_glob`, fewer seeds), or raise {} if this call is legitimately "
                               "this slow{}.",
                               method, shown, variable, budget_sentence));
  }
  std::string text = error_text(error);
  VOSSIK_WARN(kServerTarget, "tool call failed (internal error)", log::field("error", text));
  return tool_error_with_hint(
      tool_error_new("internal_error"),
      text + ". Retry once; if it persists the daemon or index DB may be down \u2014 project_overview reports index "
             "health.");
}

ToolError map_project_call_error(const daemon::CallError& error, std::string_view project) {
  ToolError mapped = map_daemon_call_error(error);
  // Only the warming-up record gets the project as its query; a timeout already holds the method
  // in that field and must keep it.
  if (mapped.error == "warming_up") return tool_error_with_query(std::move(mapped), project);
  return mapped;
}

// Reads the JSON back out of the first item that is of type "text" and holds a string. Other items
// are skipped, but if that first text does not parse, the call fails without trying later ones.
std::variant<Json, McpError> reparse_tool_result(const std::vector<Json>& content) {
  for (const Json& item : content) {
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
    core::JsonReadOptions options;
    options.max_depth = 512;
    // A repeated key is accepted and its last value wins, so it does not fail the parse.
    options.on_repeated_key = [](auto, auto) { return core::RepeatedKey::kKeepLast; };
    auto read = core::read_json(text->get_ref<const std::string&>(), options);
    if (!read.ok()) return McpError{-32603, "re-parse tool result: " + read.error().to_string()};
    return std::move(read.value());
  }
  return McpError{-32603, "tool result carried no text"};
}

ToolError symbol_not_found_error(std::int64_t id) {
  // The id goes into the query field as text, so the caller can see which one was missing.
  return refusal("symbol_not_found", std::to_string(id),
                 "No symbol with that id in this project. Symbol ids are project-local and can change on re-index "
                 "\u2014 use search_symbols to get a current id (pass the `project` from the row that produced it).");
}

// Returns an error for zero and negative ids and nothing for a usable one. It checks the sign
// only; whether the symbol exists is a separate question, answered by `symbol_not_found_error`.
std::optional<ToolError> invalid_symbol_id_error(std::int64_t id) {
  if (id > 0) return std::nullopt;
  return tool_error_with_hint(tool_error_new("invalid_symbol_id"),
                              "Symbol ids are positive integers. Imports carry `id: null` \u2014 jump via `path` + "
                              "`start_line` instead.");
}

// An absent value and an empty one both mean the default. Case is ignored, so "CONCISE" is
// accepted, but surrounding blanks must already be gone. A refusal quotes the lower-cased word,
// not the spelling that was typed.
std::variant<ResponseFormat, ToolError> parse_response_format(const std::optional<std::string>& value) {
  if (!value) return ResponseFormat::detailed;
  std::string word = normalise_word(*value);
  if (word.empty() || word == "detailed") return ResponseFormat::detailed;
  if (word == "concise") return ResponseFormat::concise;
  return refusal("invalid_response_format", word, "`response_format` must be \"concise\" or \"detailed\" (default).");
}

// Shares the error code of `parse_response_format` but not its words: "concise" is refused here
// and "text" is refused there, so the two parsers are not interchangeable.
std::variant<ReadCodeFormat, ToolError> parse_read_code_format(const std::optional<std::string>& value) {
  if (!value) return ReadCodeFormat::json;
  std::string word = normalise_word(*value);
  if (word.empty() || word == "json") return ReadCodeFormat::json;
  if (word == "text") return ReadCodeFormat::text;
  return refusal("invalid_response_format", word,
                 "`read_code`'s `response_format` must be \"json\" (default) or \"text\". \"concise\"/\"detailed\" "
                 "belong to the row-returning tools; `read_code` has no rows to drop.");
}

// There are two layers: an empty optional is a success that means no filter, while the `ToolError`
// arm means the word was not understood. The optional type is spelled out in each return so that
// the right arm is chosen.
std::variant<std::optional<ResolutionFilter>, ToolError> parse_resolution_filter(const std::optional<std::string>& value) {
  if (!value) return std::optional<ResolutionFilter>();
  std::string word = normalise_word(*value);
  if (word.empty()) return std::optional<ResolutionFilter>();
  if (word == "resolved") return std::optional<ResolutionFilter>(ResolutionFilter::resolved);
  if (word == "name_fallback") return std::optional<ResolutionFilter>(ResolutionFilter::name_fallback);
  return refusal("invalid_resolution", word,
                 "`resolution` must be \"resolved\" or \"name_fallback\". Omit it for both arms.");
}

// The hint depends on whether the target matched an indexed file. For target "util.cpp" and file
// "src/util.cpp" it suggests "src/util.cpp:<line>", so the caller can retry with the indexed path.
ToolError invalid_target_error(std::string_view target, const std::optional<std::string>& indexed_file) {
  if (!indexed_file)
    return refusal("invalid_target", target,
                   "A path needs a line: pass \"path:line\" with a non-negative integer line, a numeric id, or a "
                   "symbol name.");
  return refusal("invalid_target", target,
                 fmt::format("`{}` names the indexed file `{}`, not a symbol. Pass \"{}:<line>\" for the symbol on a "
                             "line, a numeric id, or a symbol name.",
                             target, *indexed_file, *indexed_file));
}

// The batch is built from a pointer to the caller's string or list, so keep `query` alive while
// the batch is in use. A single string passes without further checks, with or without a cursor.
std::variant<QueryBatch, ToolError> check_query_batch(const QueryInput& query, const std::optional<std::string>& cursor) {
  if (const auto* single = std::get_if<std::string>(&query)) return QueryBatch(single);
  const auto& list = std::get<std::vector<std::string>>(query);
  if (list.empty())
    return refusal("invalid_arguments", "query",
                   "`query` is an empty list. An empty batch returns `batches: []`, which is indistinguishable from a "
                   "batch whose every query found nothing.");
  if (list.size() > kQueryBatchCap)
    return refusal("invalid_arguments", "query",
                   fmt::format("{} queries exceeds the batch cap of 8. REFUSED rather than truncated: a dropped query "
                               "comes back as a missing `batches` entry, and the natural reading of a missing entry is "
                               "\"that one found nothing\". Split the call.",
                               list.size()));
  // Reached by lists of acceptable size, including a list of one: it still counts as a batch, so a
  // cursor needs the plain string form.
  if (cursor)
    return refusal("invalid_arguments", "cursor",
                   "a cursor is bound to ONE query, to the project set and to the generation that minted it, so it "
                   "cannot address a batch. Each entry in `batches` carries its own `next_cursor`; page by re-issuing "
                   "that ONE query with it.");
  return QueryBatch(&list);
}

}  // namespace vossik::mcp_server
