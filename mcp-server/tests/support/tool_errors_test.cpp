/*
 * Pins the exact JSON and wording of tool errors and replies, from argument checks through daemon
 * failures to the final reply envelope. Builders fill a `ToolError`, `tool_error_to_json` writes
 * it, and `tool_error_reply` wraps that text in a result marked as an error. Argument parsers
 * return either a value or such an error, and `map_daemon_call_error` turns a failed call into
 * one. The daemon tests set an environment variable, and the time-out record lasts only as long as
 * its scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/tool_errors_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/daemon/call_records.hpp"

namespace vossik::mcp_server {
namespace {

// Comparing the written text, not the fields, also checks member order and which members are left
// out.
std::string json_of(const ToolError& e) { return core::to_json_text(tool_error_to_json(e).value()); }

std::string tool_reply_text(const ToolReply& reply) {
  // `std::get` throws if the reply holds a protocol error instead of a result, which fails the
  // calling test.
  const auto& result = std::get<ToolResult>(reply);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.content.size(), 1u);
  return result.content[0]["text"].get<std::string>();
}

TEST(ToolError, GoldenSymbolNotFoundReply) {
  EXPECT_EQ(
      tool_reply_text(tool_error_reply(symbol_not_found_error(42))),
      "{\"error\":\"symbol_not_found\",\"query\":\"42\",\"hint\":\"No symbol with that id in this project. Symbol ids "
      "are project-local and can change on re-index \xE2\x80\x94 use search_symbols to get a current id (pass the "
      "`project` from the row that produced it).\"}");
  // The error is JSON inside a JSON string, so its quotes appear escaped once more here. The
  // negative id is echoed unchanged.
  EXPECT_EQ(core::to_json_text(std::get<ToolResult>(tool_error_reply(symbol_not_found_error(-3))).content[0]),
            R"({"type":"text","text":"{\"error\":\"symbol_not_found\",\"query\":\"-3\",\"hint\":\"No symbol with that id in this project. Symbol ids are project-local and can change on re-index — use search_symbols to get a current id (pass the `project` from the row that produced it).\"}"})");
}

TEST(ToolError, MembersAndTheirOrder) {
  EXPECT_EQ(json_of(tool_error_new("invalid_arguments")), R"({"error":"invalid_arguments"})");
  // A query that was set is written even when empty, whereas an empty suggestion list is left out.
  ToolError e = tool_error_with_did_you_mean(tool_error_with_query(tool_error_new("x"), ""), {});
  EXPECT_EQ(json_of(e), R"({"error":"x","query":""})");
  e = tool_error_with_hint(tool_error_with_hint(tool_error_new("x"), "first"), "second");
  // The query is set after the hint but written before it: the writer fixes the order, not the
  // sequence of calls. The second hint has replaced the first.
  e = tool_error_with_query(std::move(e), "q");
  EXPECT_EQ(json_of(e), R"({"error":"x","query":"q","hint":"second"})");
  e = tool_error_with_did_you_mean(std::move(e), {"a", "b"});
  e = tool_error_with_empty_population(std::move(e), Json::parse(R"({"reason":"none"})"));
  e.candidates = std::make_unique<ToolError::Candidates>();
  // The nullopt is the qualified name. It is left out of the first row, while the second row
  // writes `m.g`.
  e.candidates->rows.push_back({7, "primary", "f", std::nullopt, "function", "a.py", 3, "a.py:3"});
  e.candidates->rows.push_back({-1, "lib", "g", std::string("m.g"), "method", "b.py", 9, "b.py:9"});
  e.index_state = std::make_unique<ToolError::IndexState>();
  // The two nullopt fields don't appear in the JSON. This state is set before `schema_skew` but
  // comes after it in the output.
  e.index_state->reconcile_pending = ReconcilePending{true, std::nullopt, std::nullopt, "wait", "s"};
  e.index_state->schema_skew = SchemaSkew{72, 71};
  EXPECT_EQ(json_of(e),
            R"({"error":"x","query":"q","did_you_mean":["a","b"],"hint":"second","empty_population":{"reason":"none"},)"
            R"("candidates":[{"id":7,"project":"primary","name":"f","kind":"function","path":"a.py","start_line":3,"path_line":"a.py:3"},)"
            R"({"id":-1,"project":"lib","name":"g","qualified_name":"m.g","kind":"method","path":"b.py","start_line":9,"path_line":"b.py:9"}],)"
            R"("candidates_truncated":false,"schema_skew":{"index_schema":72,"supported_schema":71},)"
            R"("reconcile_pending":{"converges_on_retry":true,"remedy":"wait","semantics":"s"}})");
  // Passing nullopt clears a value set earlier, and the member disappears.
  e = tool_error_with_empty_population(std::move(e), std::nullopt);
  EXPECT_EQ(json_of(e).find("empty_population"), std::string::npos);
}

TEST(ToolError, EmptyCandidateListIsWritten) {
  ToolError e = tool_error_new("ambiguous");
  // The pointer decides whether the members are written, not the number of rows: an empty list
  // gives `[]` together with its truncation flag.
  e.candidates = std::make_unique<ToolError::Candidates>();
  e.candidates->truncated = true;
  EXPECT_EQ(json_of(e), R"({"error":"ambiguous","candidates":[],"candidates_truncated":true})");
}

TEST(SharedChecks, ResponseFormats) {
  auto fmt = [](std::optional<std::string> v) { return parse_response_format(v); };
  // The argument checker trimmed the word; its case is read here.
  EXPECT_EQ(std::get<ResponseFormat>(fmt("Concise")), ResponseFormat::concise);
  EXPECT_EQ(std::get<ResponseFormat>(fmt("CONCISE")), ResponseFormat::concise);
  // An empty word counts as no word and gives the default, not an error.
  EXPECT_EQ(std::get<ResponseFormat>(fmt("")), ResponseFormat::detailed);
  EXPECT_EQ(std::get<ResponseFormat>(fmt(std::nullopt)), ResponseFormat::detailed);
  // The echoed query is the lowercased word, so `Brief` comes back as `brief`.
  EXPECT_EQ(json_of(std::get<ToolError>(fmt("Brief"))),
            R"({"error":"invalid_response_format","query":"brief","hint":"`response_format` must be \"concise\" or \"detailed\" (default)."})");

  EXPECT_EQ(std::get<ReadCodeFormat>(parse_read_code_format("JSON")), ReadCodeFormat::json);
  EXPECT_EQ(std::get<ReadCodeFormat>(parse_read_code_format("text")), ReadCodeFormat::text);
  // `concise` is valid for the other parser but refused here, and the hint says where that word
  // belongs.
  EXPECT_EQ(json_of(std::get<ToolError>(parse_read_code_format("concise"))),
            R"({"error":"invalid_response_format","query":"concise","hint":"`read_code`'s `response_format` must be \"json\" (default) or \"text\". \"concise\"/\"detailed\" belong to the row-returning tools; `read_code` has no rows to drop."})");

  EXPECT_EQ(std::get<std::optional<ResolutionFilter>>(parse_resolution_filter("Resolved")), ResolutionFilter::resolved);
  // Success holds an optional of its own: nullopt inside it means no filter, which differs from
  // the error alternative.
  EXPECT_EQ(std::get<std::optional<ResolutionFilter>>(parse_resolution_filter(std::nullopt)), std::nullopt);
  // The accepted spelling has an underscore; the hyphenated form isn't folded into it.
  EXPECT_EQ(json_of(std::get<ToolError>(parse_resolution_filter("name-fallback"))),
            R"({"error":"invalid_resolution","query":"name-fallback","hint":"`resolution` must be \"resolved\" or \"name_fallback\". Omit it for both arms."})");
}

TEST(SharedChecks, SymbolIdsAndTargets) {
  // A value here is the error, so true means the id was refused. The smallest accepted id is 1.
  EXPECT_TRUE(invalid_symbol_id_error(0));
  EXPECT_TRUE(invalid_symbol_id_error(-5));
  EXPECT_FALSE(invalid_symbol_id_error(1));
  EXPECT_EQ(json_of(*invalid_symbol_id_error(0)),
            R"({"error":"invalid_symbol_id","hint":"Symbol ids are positive integers. Imports carry `id: null` — jump via `path` + `start_line` instead."})");
  EXPECT_EQ(json_of(invalid_target_error("src/a.py", std::nullopt)),
            R"({"error":"invalid_target","query":"src/a.py","hint":"A path needs a line: pass \"path:line\" with a non-negative integer line, a numeric id, or a symbol name."})");
  // With an indexed path as the second argument the hint changes: it quotes the target as typed,
  // `./a.py`, but suggests the indexed form, `a.py:<line>`.
  EXPECT_EQ(json_of(invalid_target_error("./a.py", std::string("a.py"))),
            R"({"error":"invalid_target","query":"./a.py","hint":"`./a.py` names the indexed file `a.py`, not a symbol. Pass \"a.py:<line>\" for the symbol on a line, a numeric id, or a symbol name."})");
}

TEST(SharedChecks, QueryBatches) {
  const std::optional<std::string> cursor = "c";
  // A cursor is accepted with a single query; combined with a list of two it is refused below.
  EXPECT_TRUE(std::holds_alternative<QueryBatch>(check_query_batch(QueryInput("one"), cursor)));
  auto refused = [&](QueryInput q, std::optional<std::string> c) { return json_of(std::get<ToolError>(check_query_batch(q, c))); };
  // The cursor is passed here too, yet the empty list is reported, as is the list of nine below:
  // the size checks win over the cursor check. In these errors `query` names the offending
  // argument, not its value.
  EXPECT_EQ(refused(std::vector<std::string>{}, cursor),
            R"({"error":"invalid_arguments","query":"query","hint":"`query` is an empty list. An empty batch returns `batches: []`, which is indistinguishable from a batch whose every query found nothing."})");
  EXPECT_EQ(refused(std::vector<std::string>(9, "q"), cursor),
            R"({"error":"invalid_arguments","query":"query","hint":"9 queries exceeds the batch cap of 8. REFUSED rather than truncated: a dropped query comes back as a missing `batches` entry, and the natural reading of a missing entry is \"that one found nothing\". Split the call."})");
  EXPECT_EQ(refused(std::vector<std::string>{"a", "b"}, cursor),
            R"({"error":"invalid_arguments","query":"cursor","hint":"a cursor is bound to ONE query, to the project set and to the generation that minted it, so it cannot address a batch. Each entry in `batches` carries its own `next_cursor`; page by re-issuing that ONE query with it."})");
  // Eight is the cap itself and still passes.
  EXPECT_TRUE(std::holds_alternative<QueryBatch>(check_query_batch(std::vector<std::string>(8, "q"), std::nullopt)));
}

TEST(DaemonCallErrors, DeadlinesNameTheLimitThatRanOut) {
  ::setenv("VOSSIK_CALL_TIMEOUT_SECS", "120", 1);
  using std::chrono::milliseconds;
  // The environment sets the call's own limit to 120 s. Giving up after 119.9 s falls short of it,
  // so the hint blames the shared budget; the second error waited the full 120 s and names the
  // call's own variable.
  daemon::CallError budget(Error("deadline"), daemon::CallTimedOut{"search_text", milliseconds(119900)});
  ToolError e = map_daemon_call_error(budget);
  EXPECT_EQ(json_of(e),
            R"({"error":"call_timed_out","query":"search_text","hint":"`search_text` did not answer within 119.9s. This is a TIMEOUT, not a lost connection: nothing on the socket failed, the query simply had not returned — so the answer is UNKNOWN, not empty, and re-running it unchanged will wait at least as long. Narrow the query (a smaller `limit`, a `path_glob`, fewer seeds), or raise VOSSIK_TOOL_CALL_BUDGET_SECS if this call is legitimately this slow (the tool call's SHARED budget ran out before this one RPC's own timeout: earlier RPCs of the same call spent the rest)."})");
  daemon::CallError own(Error("deadline"), daemon::CallTimedOut{"stats", milliseconds(120000)});
  std::string hint = *map_daemon_call_error(own).hint;
  EXPECT_NE(hint.find("within 120s."), std::string::npos);
  EXPECT_NE(hint.find("raise VOSSIK_CALL_TIMEOUT_SECS if this call is legitimately this slow."), std::string::npos);
  ::unsetenv("VOSSIK_CALL_TIMEOUT_SECS");

  // Without a `CallTimedOut` the failure becomes an internal error, whose hint puts the added
  // context before the cause.
  daemon::CallError lost(Error("connection reset").context("rpc stats failed"));
  EXPECT_EQ(json_of(map_daemon_call_error(lost)),
            R"({"error":"internal_error","hint":"rpc stats failed: connection reset. Retry once; if it persists the daemon or index DB may be down — project_overview reports index health."})");
}

// The backends hand a daemon failure on as a plain error: a time-out the tool
// call recorded is still answered as one, and only that failure.
TEST(DaemonCallErrors, APlainErrorOfATimedOutCallIsATimeOut) {
  ::setenv("VOSSIK_CALL_TIMEOUT_SECS", "120", 1);
  const daemon::CallTimedOut t{"find_references", std::chrono::milliseconds(120000)};
  const std::string text = "`find_references` did not answer within 120s.";
  {
    // The record belongs to this scope, so the inner braces matter: they end it before the last
    // check below.
    daemon::ToolCallScope scope;
    daemon::record_call_timeout(text, t);
    // A plain error carries no type, so its text is what links it to the recorded time-out.
    ToolError e = map_daemon_call_error(Error(text));
    EXPECT_EQ(e.error, "call_timed_out");
    EXPECT_EQ(e.query, std::optional<std::string>("find_references"));
    // Added context changes the message, but the time-out is still recognised underneath.
    EXPECT_EQ(map_daemon_call_error(Error(text).context("find_references failed")).error, "call_timed_out");
    // An unrelated failure in the same scope must not be taken for the recorded time-out.
    EXPECT_EQ(map_daemon_call_error(Error("connection reset")).error, "internal_error");
  }
  // The same text after the scope has ended is an ordinary error again.
  EXPECT_EQ(map_daemon_call_error(Error(text)).error, "internal_error");
  ::unsetenv("VOSSIK_CALL_TIMEOUT_SECS");
}

TEST(DaemonCallErrors, WaitedIsWrittenInItsUnit) {
  using namespace std::chrono;
  // The largest unit that leaves a whole part is used and trailing zeros are dropped: 120000412000
  // ns is 120.000412 s, and 1500 µs becomes 1.5 ms.
  EXPECT_EQ(format_waited(nanoseconds(120'000'412'000)), "120.000412s");
  EXPECT_EQ(format_waited(seconds(2)), "2s");
  EXPECT_EQ(format_waited(microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_waited(nanoseconds(250'000)), "250\u00b5s");
  EXPECT_EQ(format_waited(nanoseconds(10)), "10ns");
}

TEST(Replies, InternalErrorsAndReparsing) {
  McpError e = log_internal_tool_error(Error("disk").context("reading index"));
  // -32603 is the JSON-RPC code for an internal error.
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "reading index: disk");

  std::vector<Json> items = {Json::parse(R"({"type":"image","data":"x"})"), text_content(R"( {"a":1} )")};
  // The image item is passed over and the text item parsed; blanks around the object are allowed.
  EXPECT_EQ(std::get<Json>(reparse_tool_result(items)), Json::parse(R"({"a":1})"));
  // Anything left after a complete object makes the parse fail, even though the object itself was
  // valid.
  auto bad = std::get<McpError>(reparse_tool_result({text_content(R"({"a":1} x)")}));
  // `rfind` with position 0 tests for a prefix. The rest of the message is left unchecked.
  EXPECT_EQ(bad.message.rfind("re-parse tool result: ", 0), 0u);
  EXPECT_EQ(std::get<McpError>(reparse_tool_result({})).message, "tool result carried no text");

  auto ok = std::get<ToolResult>(tool_json_reply(Json::parse(R"({"rows":[],"x":1.0})")));
  EXPECT_FALSE(ok.is_error);
  // The number 1.0 keeps its decimal point, and `isError` is written even when false.
  EXPECT_EQ(core::to_json_text(ok.to_json()), R"({"content":[{"type":"text","text":"{\"rows\":[],\"x\":1.0}"}],"isError":false})");
}

}  // namespace
}  // namespace vossik::mcp_server
