/*
 * Serves source text to a caller, either for one target or for a list of up to eight. The handler
 * picks the path by the type the argument was decoded to, and both paths get their text from
 * `read_code_target`, which returns a reply object, a refusal or a protocol error. In the text
 * format the source is then taken out of that object and sent as a content item of its own. A
 * batch works through its targets in order and keeps one token count for all of them, so what an
 * early entry spends can lower the cap of later ones.
 */
#include <fmt/format.h>

#include "encoding/checks/reply_checks_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/files/file_tool_texts_internal.hpp"
#include "tools/files/read_code_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ReadCodeArgs {
  ReadTarget target;
  std::uint32_t context_lines = 3;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

namespace {

ReadCodeOptions read_options(const ReadCodeArgs& args) {
  return ReadCodeOptions{args.project, args.context_lines, args.response_format};
}

// Runs one read under the full per-read cap. The JSON format returns the object as it is; the text
// format returns two items, the object without its source and then the source itself.
ToolOutcome single_read(const ToolCall& call, const ReadCodeArgs& args, const std::string& target) {
  const ReadCodeOptions options = read_options(args);
  ReadOutcome read = read_code_target(call.server, options, target, kReadTokenCap);
  if (auto* refused = std::get_if<ToolError>(&read)) return std::move(*refused);
  if (auto* error = std::get_if<McpError>(&read)) return std::move(*error);
  Json& reply = std::get<Json>(read);
  // The format was accepted by the read itself.
  if (std::get<ReadCodeFormat>(parse_read_code_format(options.response_format)) == ReadCodeFormat::json)
    return std::move(reply);
  // Item 0 is the JSON, so the source is item 1. This has to come before `write_reply_text`, or
  // the written JSON would still hold the source and lack the `content_in` that points to it.
  std::string content = take_content_out(reply, "content[1]");
  auto text = write_reply_text(reply);
  if (!text.ok()) return mcp_serialize_error(text.error());
  return ToolResult{{text_content(std::move(text).value()), text_content(std::move(content))}, false};
}

// The target text of a batch entry: a string as it is, an integer as its
// decimal text; anything else has none.
std::optional<std::string> entry_target_text(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  // The integer 42 and the string `42` lead to the same symbol read. A number written as 42.0 is a
  // float to the JSON library and has no target text.
  if (entry.is_number_integer()) return entry.dump();
  return std::nullopt;
}

ToolOutcome batch_read(const ToolCall& call, const ReadCodeArgs& args, const std::vector<Json>& targets) {
  const ReadCodeOptions options = read_options(args);
  // Checked once before the loop. Each read parses the format as well, so a bad value would
  // otherwise come back as a refusal in one entry after another.
  auto format = parse_read_code_format(options.response_format);
  if (auto* refused = std::get_if<ToolError>(&format)) return std::move(*refused);
  const bool text_format = std::get<ReadCodeFormat>(format) == ReadCodeFormat::text;
  if (targets.empty())
    return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_arguments"), "target"),
                                texts::kEmptyBatchHint);
  // Eight targets pass; nine refuse the whole call before a file is read.
  if (targets.size() > kReadBatchMaxTargets)
    return tool_error_with_hint(
        tool_error_with_query(tool_error_new("invalid_arguments"), "target"),
        fmt::format(fmt::runtime(texts::kBatchTooLargeHint), targets.size(), kReadBatchMaxTargets));

  std::uint64_t spent = 0;
  std::uint64_t not_read = 0;
  std::uint64_t refused_entries = 0;
  std::vector<std::string> sources;
  Json batches = Json::array();
  for (const Json& target : targets) {
    Json entry = Json::object();
    entry["target"] = target;
    Json reply;
    const std::optional<std::string> text = entry_target_text(target);
    // `spent` is an estimate made after each read and can end above the budget, where a plain
    // unsigned subtraction would wrap to a huge remainder. After 5,000 tokens 3,000 are left and
    // become the next cap; after 1,000 the cap stays at 4,000, the limit of a single read.
    const std::uint64_t remaining = spent > kReadBatchTokenBudget ? 0 : kReadBatchTokenBudget - spent;
    ToolError refused;
    bool read_made = false;
    if (!text) {
      refused = tool_error_with_hint(tool_error_new("invalid_target"), texts::kBatchEntryTypeHint);
    } else if (remaining < kReadBatchMinRemaining && !is_line_span_target(*text)) {
      // Said, never dropped: an entry the budget no longer covers comes back
      // as NOT READ, so it cannot pass for an empty file.
      ++not_read;
      refused = tool_error_with_hint(
          tool_error_with_query(tool_error_new("batch_budget_exhausted"), *text),
          fmt::format(fmt::runtime(texts::kBatchBudgetExhaustedHint), kReadBatchTokenBudget));
    } else {
      read_made = true;
      ReadOutcome read = read_code_target(call.server, options, *text, std::min(remaining, kReadTokenCap));
      // A protocol error ends the batch and discards the entries built so far, whereas a refusal
      // is written into its own entry and the loop goes on.
      if (auto* error = std::get_if<McpError>(&read)) return std::move(*error);
      if (auto* read_refusal = std::get_if<ToolError>(&read)) {
        refused = std::move(*read_refusal);
        read_made = false;
      } else {
        reply = std::move(std::get<Json>(read));
        std::string content = reply.value("content", std::string());
        // Estimated before `content` is moved away below, and on the text as served, so the budget
        // is charged for what is sent and not for the size of the file.
        spent += token_estimate(content);
        if (text_format) {
          // Pushed first so that the count matches the item number: item 0 is the JSON, and the
          // first source, with `sources.size()` at 1, becomes `content[1]`. Refused entries push
          // nothing, so the numbers follow the successful reads and not the positions in the
          // batch.
          sources.push_back(std::move(content));
          take_content_out(reply, fmt::format("content[{}]", sources.size()));
        }
      }
    }
    if (!read_made) {
      auto written = tool_error_to_json(refused);
      if (!written.ok()) return mcp_serialize_error(written.error());
      reply = std::move(written).value();
      // Counts refusals of every kind, the entries in `not_read` among them, so the two numbers
      // are not to be added up.
      ++refused_entries;
    }
    // The fields of the reply or refusal are laid beside the echoed `target` in one flat object; a
    // key that both had would take the reply's value.
    for (auto& [key, value] : reply.items()) entry[key] = std::move(value);
    batches.push_back(std::move(entry));
  }

  Json out = Json::object();
  out["entries_refused"] = refused_entries;
  out["batches"] = std::move(batches);
  Json budget = Json::object();
  budget["tokens"] = kReadBatchTokenBudget;
  budget["spent"] = spent;
  budget["not_read"] = not_read;
  out["batch_budget"] = std::move(budget);
  if (!text_format) return out;
  auto written = write_reply_text(out);
  if (!written.ok()) return mcp_serialize_error(written.error());
  ToolResult result{{text_content(std::move(written).value())}, false};
  // Appended in the order of the pushes above; another order would make the `content_in` labels
  // point to the wrong source.
  for (auto& source : sources) result.content.push_back(text_content(std::move(source)));
  return result;
}

ToolOutcome read_code_handler(const ToolCall& call, const ReadCodeArgs& args) {
  if (const auto* targets = std::get_if<std::vector<Json>>(&args.target)) return batch_read(call, args, *targets);
  return single_read(call, args, std::get<std::string>(args.target));
}

}  // namespace

const ToolDefinition& read_code_tool() {
  static const ToolDefinition tool = define_tool<ReadCodeArgs, &read_code_handler>(
      "read_code",
      "Read source bytes — use INSTEAD OF `Read`, `cat`/`head` and `sed -n '120,160p'`. Three target forms, one call "
      "each, no lookup hop: a bare `\"<path>\"` serves the file from line 1 up to the token cap; "
      "`\"<path>:<start>-<end>\"` serves those lines; a numeric `id` taken straight from a `search_symbols` or "
      "`file_outline` row serves that symbol. The token budget is enforced (at most ~4000 tokens); overflow returns "
      "`truncated: true`.\n\n"
      "`start_line`/`end_line` describe the content EXACTLY: `content.lines()[i]` is file line `start_line + i`, and "
      "`end_line - start_line + 1` is the number of lines served. Both include `context_lines` (default 3, so the "
      "window is wider than what you asked for) and reflect truncation — they are NOT an echo of the request; "
      "`requested_start_line`/`requested_end_line` carry the request whenever it differs, and paging continues "
      "precisely from `end_line`. A range starting past the end of the file returns empty `content` with a `note`, "
      "never an inverted span.\n\n"
      "A bare-path read adds `total_lines`, the file's measured length, so `truncated: true` is a measurement, never "
      "a silent prefix: `total_lines - end_line` is what the cap withheld, and `<path>:<end_line+1>-…` continues. "
      "`total_lines` is absent on the other two forms (not measured — never \"that is the length\"); the bare-path "
      "form takes no `context_lines`; an empty file answers `total_lines: 0` with an `empty_file` note. Any truncated "
      "read, bare path or span, is cut back to the last complete line so continuing skips nothing; the single "
      "exception, one line longer than the whole budget, ships `partial_last_line: true` and continues from "
      "`end_line` itself.\n\n"
      "The range separator is the LAST colon, so Windows paths parse. The path is validated against the chosen "
      "project's root. When a symbol id is passed, the reply carries `span_verified`: the content is always read live "
      "from disk but the span came from the index; `false` means the file changed since indexing, so the lines "
      "returned may no longer be that symbol; absent means not checked (you supplied the span, or the probe failed) "
      "and NEVER means \"fine\".",
      required<&ReadCodeArgs::target>(
          "target",
          "`<path>` (whole file, to the token cap), `<path>:<start>-<end>`,\nor a `<symbol_id>` — or a LIST of "
          "them, each its own `batches`\nentry."),
      defaulted<&ReadCodeArgs::context_lines>("context_lines", 3),
      optional<&ReadCodeArgs::project>(
          "project",
          "Override routing. For a `<path>:<start>-<end>` target, an absolute path auto-routes to the owning "
          "project; relative paths default to primary. For a symbol_id target, this picks the project that "
          "owns the id (default \"primary\").").trimmed(),
      optional<&ReadCodeArgs::response_format>(
          "response_format",
          "\"json\" (default) or \"text\": the source as a second, unescaped content item (`content_in`).").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
