/*
 * Tests how requests are answered once they are parsed: version negotiation, the method table,
 * metadata checks and the final shaping of an answer. Most tests build a message, pass it with a
 * server and a session to handle_request, and compare the serialized answer as text, so key order
 * counts. The session carries state between calls, namely the client's initialize params, the
 * agreed version and the flag that makes metadata mandatory. A test that needs a clean state
 * therefore makes its own session.
 */
#include <gtest/gtest.h>

#include "server/request_handler_internal.hpp"
#include "server/serve_internal.hpp"
#include "server/server_info_internal.hpp"
#include "server/session_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

// Initialize never agrees on "2026-07-28" in this table, although the server lists it as supported
// elsewhere. That version, unknown dates, an empty string and plain words all fall back to
// "2025-11-25".
TEST(Negotiation, KnownEarlierVersionsAreKeptEverythingElseGetsTheLatestUsable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2027-01-01", "2025-11-25"},
      {"2025-01-01", "2025-11-25"}, {"", "2025-11-25"},           {"banana", "2025-11-25"},
  };
  for (const auto& [requested, agreed] : cases)
    EXPECT_EQ(negotiate_protocol_version(requested, kDeclaredProtocolVersion), agreed) << requested;
}

// The id is fixed at 1, which is why the expected texts contain "id":1. Leaving params out differs
// from passing an empty object, as the message then has none at all.
ClientMessage client_request(std::string method, std::optional<Json> params = std::nullopt, bool custom = false) {
  ClientMessage m;
  m.kind = ClientMessage::Kind::Request;
  m.id = 1;
  m.method = std::move(method);
  m.params = std::move(params);
  m.custom = custom;
  return m;
}

// Follows a request to its wire text: handle_request gives the answer, answer_message adds the id,
// and the writer serializes it. Tests that need single fields call handle_request directly.
std::string answer_text(const IndexServer& server, SessionState& session, const ClientMessage& m) {
  return core::to_json_text(answer_message(m.id, handle_request(server, session, m)));
}

TEST(SessionAnswers, TheMethodsTheServerDoesNotServe) {
  IndexServer server;
  SessionState session;
  // The cases share one session that was not initialized, so none may depend on a handshake.
  // Refused methods return their own name as the message with -32601. The version in "_meta" acts
  // per request: "2026-07-28" adds "resultType" to the completion result, "2025-06-18" leaves the
  // tool list plain, and the unknown "1999-01-01" gives -32022 with the supported versions. Here
  // the version may stand without client capabilities, because the session does not require full
  // metadata.
  const std::vector<std::pair<ClientMessage, std::string>> cases = {
      {client_request("ping"), R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {client_request("logging/setLevel", Json::parse(R"({"level":"info"})")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {client_request("tasks/get", Json::parse(R"({"taskId":"t"})")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tasks/get"}})"},
      {client_request("tasks/update", Json::parse(R"({"taskId":"t"})")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tasks/update"}})"},
      {client_request("tasks/cancel", Json::parse(R"({"taskId":"t"})")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tasks/cancel"}})"},
      {client_request("resources/subscribe", Json::parse(R"({"uri":"x"})")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources/subscribe"}})"},
      {client_request("completion/complete",
               Json::parse(R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":""}})")),
       R"({"jsonrpc":"2.0","id":1,"result":{"completion":{"values":[]}}})"},
      {client_request("completion/complete",
               Json::parse(R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":""},)"
                           R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}}})")),
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","completion":{"values":[]}}})"},
      {client_request("tools/list"), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      {client_request("vendor/thing", std::nullopt, true),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"vendor/thing"}})"},
      {client_request("tools/list", Json::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}})")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})"},
      {client_request("tools/list", Json::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}})")),
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(answer_text(server, session, message), expected) << message.method;
}

TEST(SessionAnswers, InitializeRecordsTheClientAndASecondOneNegotiatesAgain) {
  IndexServer server;
  server.root = "/p";
  SessionState session;
  // Contains a "_meta" member so that the check on client_info below shows the params being kept
  // whole, not just the name and version.
  auto params = Json::parse(
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"},"_meta":{"k":1}})");
  Answer first = handle_request(server, session, client_request("initialize", params));
  // Fatal, since the checks below read fields that only a successful result has.
  ASSERT_FALSE(first.is_error);
  EXPECT_EQ(first.result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(session.client_info(), params);
  EXPECT_EQ(core::to_json_text(first.result["serverInfo"]), R"({"name":"vossik","title":"vossik MCP","version":"0.32.2"})");
  EXPECT_EQ(core::to_json_text(first.result["capabilities"]),
            R"({"extensions":{"io.modelcontextprotocol/skills":{"directoryRead":false}},"prompts":{},"resources":{},"tools":{}})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.result.items()) keys.push_back(k);
  // "instructions" comes last, after the short fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));

  // The same session is initialized again with a version that cannot be agreed this way. The
  // answer falls back to "2025-11-25", and the session's stored version must change with it from
  // "2025-06-18".
  params["protocolVersion"] = "2026-07-28";
  Answer second = handle_request(server, session, client_request("initialize", params));
  EXPECT_EQ(second.result["protocolVersion"], "2025-11-25");
  EXPECT_EQ(session.protocol_version(), "2025-11-25");
}

TEST(SessionAnswers, APerRequestMetadataSessionValidatesEveryRequest) {
  IndexServer server;
  SessionState session;
  // With this flag each request needs both metadata fields. The first request has no params at
  // all, so the error names both of them.
  session.set_per_request_metadata(true);
  EXPECT_EQ(answer_text(server, session, client_request("tools/list")),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"request _meta is missing or has malformed )"
            R"(required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})");
  // Validated metadata puts the request under the current rules, whatever version it declares.
  EXPECT_EQ(answer_text(server, session,
                        client_request("ping", Json::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18",)"
                                                    R"("io.modelcontextprotocol/clientCapabilities":{"roots":{}}}})"))),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"ping"}})");
  // Only the capabilities are malformed, as "roots" must be an object and not a number. The
  // message therefore names that field alone and leaves out the version, which is well formed.
  EXPECT_EQ(answer_text(server, session,
                        client_request("ping", Json::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18",)"
                                                    R"("io.modelcontextprotocol/clientCapabilities":{"roots":5}}})"))),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"request _meta is missing or has malformed )"
            R"(required fields: io.modelcontextprotocol/clientCapabilities"}})");
}

TEST(SessionAnswers, AnswersAreShapedByTheEffectiveVersion) {
  // The first variable has no initializer and so holds nullopt: no version is known for that
  // request.
  const std::optional<std::string> none, earlier = "2025-11-25", current = "2026-07-28";
  Answer input = Answer::ok(Json::parse(R"({"resultType":"input_required"})"));
  // The flag is set next to the matching "resultType" in the body, so the answer is marked in both
  // places.
  input.input_required = true;
  const std::string refused = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"InputRequiredResult requires )"
                              R"(negotiated protocol version 2026-07-28 or newer"}})";
  const Answer complete = Answer::ok(Json::parse(R"({"x":1,"resultType":"complete"})"));
  const Answer missing = Answer::error(-32002, "unknown resource uri: vossik://x", Json::parse(R"({"uri":"vossik://x"})"));
  // Pairs an answer with the version and strip setting used to shape it. The expected text is the
  // full message, so changes to the error code, the body and the key order all show.
  struct Case {
    Answer answer;
    std::optional<std::string> version;
    bool strip;
    std::string expected;
  };
  // An input-required answer passes only under "2026-07-28"; with an earlier version or none it
  // becomes a -32600 error. The "complete" marker is removed for the earlier version when strip is
  // set, and stays when strip is off or the version is current. The unknown resource error keeps
  // its message and data, but its code changes from -32002 to -32602 under the current version.
  const std::vector<Case> cases = {
      {input, none, true, refused},
      {input, earlier, true, refused},
      {input, current, true, R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"input_required"}})"},
      {complete, earlier, true, R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})"},
      {complete, none, false, R"({"jsonrpc":"2.0","id":1,"result":{"x":1,"resultType":"complete"}})"},
      {complete, current, true, R"({"jsonrpc":"2.0","id":1,"result":{"x":1,"resultType":"complete"}})"},
      {missing, earlier, true,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"unknown resource uri: vossik://x","data":{"uri":"vossik://x"}}})"},
      {missing, current, true,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource uri: vossik://x","data":{"uri":"vossik://x"}}})"},
  };
  // answer_message is given the id 1 directly, since these answers are shaped without a request
  // behind them.
  for (const Case& c : cases)
    EXPECT_EQ(core::to_json_text(answer_message(Json(1), shape_answer(c.answer, c.version, c.strip))), c.expected)
        << (c.version ? *c.version : "none");
}

TEST(SessionAnswers, DiscoverListsEveryKnownVersion) {
  IndexServer server;
  server.root = "/p";
  SessionState session;
  // The request declares "2025-06-18", yet the result carries "resultType" and the list below is
  // not narrowed to that version.
  Answer a = handle_request(server, session,
                            client_request("server/discover", Json::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":)"
                                                                   R"("2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}})")));
  ASSERT_FALSE(a.is_error);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"resultType", "supportedVersions", "capabilities", "instructions", "ttlMs",
                                            "cacheScope"}));
  // This list includes "2026-07-28", which a client can declare in its metadata but does not get
  // from initialize.
  EXPECT_EQ(core::to_json_text(a.result["supportedVersions"]),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
  // Compared with the function's own output and not with a copied text, so rewording the
  // instructions does not break this test.
  EXPECT_EQ(a.result["instructions"], server_instructions(server));
}

}  // namespace
}  // namespace vossik::mcp_server
