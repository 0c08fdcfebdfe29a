/*
 * Drives a TolerantStdio over real pipes and checks which input lines become messages, which are
 * answered with a JSON-RPC error and which are dropped in silence. The table tests hand single
 * lines straight to classify_inbound, while the framing tests feed bytes through the pipe and call
 * stdin_line_reader until the input ends. Both look at two results: the message returned and the
 * lines found on the output pipe. An accepted initialize line changes the transport's state for
 * the lines after it, so most tests send one first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/transport_test_support.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

using testing::PipeTransport;

// A complete initialize request with id 0. The framing tests find that id first among the messages
// read, ahead of the ids of their own lines.
const std::string kTransportInitialize =
    R"J({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})J";

// The brackets balance, so the text is valid JSON at any depth and the nesting limit alone can
// make the parser refuse it.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One line and what must come of it. With an empty reply, yields tells two cases apart: true means
// the line is passed on as a message, false means it is dropped without an answer. The initialized
// flag is both the state set up before the line and the state expected after it.
struct LineCase {
  const char* name;
  bool initialized;
  std::string line;
  std::string reply;  // empty: no reply
  bool yields;
};

std::vector<LineCase> line_cases() {
  // Start of the refusal text shared by several rows. Each of them appends its method name, the
  // closing backtick and the parenthesis, since the message repeats the method that was received.
  const std::string not_init = R"J(server not initialized; send `initialize` first (received `)J";
  // Columns in the parse errors count bytes from 1: in trailing_characters the request takes 40
  // bytes and a space follows, so the stray x is at column 42. At depth 129 the error points at
  // the bracket that goes one too deep, while depth 128 parses and fails later, for not being an
  // object. An id is echoed even when it is unusable, as with 1.5 or true, and is null when no id
  // could be read.
  return {
      {"not_json", false, "xx",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: syntax error while parsing value - invalid literal; last read: 'x' at line 1 column 1"}})J",
       false},
      {"trailing_characters", true, R"J({"jsonrpc":"2.0","id":1,"method":"ping"} x)J",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 42"}})J",
       false},
      {"nesting_beyond_128", true, nested_arrays(129),
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 129"}})J",
       false},
      {"nesting_of_128_is_json", true, nested_arrays(128),
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message: expected a JSON-RPC message object"}})J",
       false},
      {"bad_utf8_in_string", true, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 36"}})J",
       false},
      {"method_and_id_but_params_not_object", true, R"J({"jsonrpc":"2.0","id":7,"method":"tools/call","params":5})J",
       R"J({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params for `tools/call`: `params` must be an object"}})J",
       false},
      {"wrong_jsonrpc_version", true, R"J({"jsonrpc":"1.0","id":"a","method":"ping"})J",
       R"J({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"invalid params for `ping`: `jsonrpc` must be \"2.0\""}})J",
       false},
      {"id_without_method", true, R"J({"jsonrpc":"2.0","id":"a","result":5})J",
       R"J({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"not a JSON-RPC message: `result` must be an object"}})J",
       false},
      {"null_id_without_method", true, R"J({"jsonrpc":"2.0","id":null})J",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message: a message without `method` needs an `id`"}})J",
       false},
      {"batch", true, R"J([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])J",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message: expected a JSON-RPC message object"}})J",
       false},
      {"scalar", true, "5",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message: expected a JSON-RPC message object"}})J",
       false},
      {"object_without_id_or_method", true, R"J({"jsonrpc":"2.0"})J",
       R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"not a JSON-RPC message: a message without `method` needs an `id`"}})J",
       false},
      {"undecodable_notification", true, R"J({"jsonrpc":"2.0","method":"notifications/x","params":5})J", "", false},
      {"fractional_id", true, R"J({"jsonrpc":"2.0","id":1.50,"method":"ping"})J",
       R"J({"jsonrpc":"2.0","id":1.5,"error":{"code":-32600,"message":"unusable request id for `ping`: must be a string or an integer"}})J",
       false},
      {"fractional_id_before_initialize", false, R"J({"jsonrpc":"2.0","id":1.5,"method":"ping"})J",
       R"J({"jsonrpc":"2.0","id":1.5,"error":{"code":-32600,"message":"unusable request id for `ping`: must be a string or an integer"}})J",
       false},
      {"boolean_id", true, R"J({"jsonrpc":"2.0","id":true,"method":"ping"})J",
       R"J({"jsonrpc":"2.0","id":true,"error":{"code":-32600,"message":"unusable request id for `ping`: must be a string or an integer"}})J",
       false},
      {"object_id", true, R"J({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})J",
       R"J({"jsonrpc":"2.0","id":{"a":1},"error":{"code":-32600,"message":"unusable request id for `ping`: must be a string or an integer"}})J",
       false},
      {"id_above_i64", true, R"J({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})J",
       R"J({"jsonrpc":"2.0","id":9223372036854775808,"error":{"code":-32600,"message":"unusable request id for `ping`: must be a string or an integer"}})J",
       false},
      {"id_at_i64_max", true, R"J({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})J", "", true},
      {"negative_id", true, R"J({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})J", "", true},
      {"null_id_is_a_notification", true, R"J({"jsonrpc":"2.0","id":null,"method":"ping"})J", "", true},
      {"notification_before_initialize", false, R"J({"jsonrpc":"2.0","method":"notifications/initialized"})J", "", false},
      {"response_before_initialize", false, R"J({"jsonrpc":"2.0","id":3,"result":{}})J", "", false},
      {"response_after_initialize", true, R"J({"jsonrpc":"2.0","id":3,"result":{}})J", "", true},
      {"initialize_with_bad_params", false,
       R"J({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})J",
       R"J({"jsonrpc":"2.0","id":"i","error":{"code":-32602,"message":"invalid params for `initialize`: a required field is missing or has the wrong type (protocolVersion, capabilities, clientInfo.name, clientInfo.version)"}})J",
       false},
      {"known_request_before_initialize", false, R"J({"jsonrpc":"2.0","id":1,"method":"tools/list"})J",
       R"J({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":")J" + not_init + R"J(tools/list`)"}})J", false},
      {"discover_before_initialize", false, R"J({"jsonrpc":"2.0","id":2,"method":"server/discover"})J",
       R"J({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":")J" + not_init + R"J(server/discover`)"}})J", false},
      {"listed_custom_request_before_initialize", false, R"J({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})J",
       R"J({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":")J" + not_init + R"J(tools/call`)"}})J", false},
      {"notification_method_with_id_before_initialize", false,
       R"J({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})J",
       R"J({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":")J" + not_init + R"J(notifications/initialized`)"}})J",
       false},
      {"unknown_method_before_initialize", false, R"J({"jsonrpc":"2.0","id":5,"method":"foo/bar"})J",
       R"J({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: `foo/bar`"}})J", false},
      {"ping_before_initialize", false, R"J({"jsonrpc":"2.0","id":6,"method":"ping"})J", "", true},
      {"custom_request_after_initialize", true, R"J({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":5}})J",
       "", true},
      {"empty_line", true, "", "", false},
      {"blank_line", true, " \t\f\r ", "", false},
      {"byte_order_mark_alone", true, "\xEF\xBB\xBF  ", "", false},
      {"byte_order_mark_before_request", true, "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}", "", true},
  };
}

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// failures, instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTable, AnswersOrYieldsAsTheFailureTableSays) {
  const LineCase& c = GetParam();
  PipeTransport pipes;
  TolerantStdio& t = pipes.transport();
  if (c.initialized) {
    // The initialize line is passed on and writes no reply, so whatever is on the output pipe
    // afterwards belongs to the line under test.
    ASSERT_TRUE(t.classify_inbound(kTransportInitialize).has_value());
  }
  auto yielded = t.classify_inbound(c.line);
  EXPECT_EQ(yielded.has_value(), c.yields);
  std::vector<std::string> expected;
  if (!c.reply.empty()) expected.push_back(c.reply);
  // With no reply in the row the expected list is empty, so a silent case fails on any output at
  // all. output_lines first waits for queued error replies, then reads what is there.
  EXPECT_EQ(pipes.output_lines(), expected);
  // No row may change the state. That covers initialize_with_bad_params, where a refused
  // initialize has to leave the transport uninitialized.
  EXPECT_EQ(t.initialized(), c.initialized);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Transport, LineTable, ::testing::ValuesIn(line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Transport, InitializeOpensTheGateAndPingDoesNot) {
  PipeTransport pipes;
  TolerantStdio& t = pipes.transport();
  // ping is let through before initialize, but it must not count as the handshake, which the next
  // check confirms.
  ASSERT_TRUE(t.classify_inbound(R"J({"jsonrpc":"2.0","id":6,"method":"ping"})J"));
  EXPECT_FALSE(t.initialized());
  auto init = t.classify_inbound(kTransportInitialize);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->method, "initialize");
  EXPECT_FALSE(init->custom);
  EXPECT_TRUE(t.initialized());
  // The table has this same method refused before initialize; here it passes because the state
  // changed in between.
  EXPECT_TRUE(t.classify_inbound(R"J({"jsonrpc":"2.0","id":1,"method":"tools/list"})J"));
}

// Framing over a real pipe: each bad line is answered, the good request after
// it still arrives.
TEST(Transport, FramingKeepsGoingAfterEachBadLine) {
  PipeTransport pipes;
  const std::string ping = R"J({"jsonrpc":"2.0","id":1,"method":"ping"})J";
  // 1 MiB, or 1048576 bytes: well below the size limit, yet far more than one pipe read is likely
  // to deliver, so the line has to be put together from many pieces.
  const std::string big_string(1 << 20, 'a');
  const std::string one_mib_line = R"J({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")J" + big_string + "\"}}";
  // In order: initialize with CRLF, a line that is no JSON, a ping with CRLF, a ping behind a byte
  // order mark, an empty line, the 1 MiB ping, a batch-like array and a last ping ended by the end
  // of input.
  pipes.feed(kTransportInitialize + "\r\n" + "xx\n" + ping + "\r\n" + "\xEF\xBB\xBF" + ping + "\n" + "\n" + one_mib_line +
             "\n" + "[1]\n" + R"J({"jsonrpc":"2.0","id":3,"method":"ping"})J");  // final line without LF
  TolerantStdio& t = pipes.transport();
  std::vector<std::string> ids;
  while (auto m = t.stdin_line_reader()) ids.push_back(m->id.dump());
  // The loop ends at end of input, which comes when the feeder closes its side of the pipe, so the
  // join has nothing long to wait for. It must happen before the fixture goes, because destroying
  // a joinable std::thread terminates the program.
  pipes.join_feeder();
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "1", "2", "3"}));
  // The 1 MiB line made the pending buffer grow; afterwards its capacity has to be back at the
  // idle size, so one large message does not keep its memory.
  EXPECT_EQ(t.pending_capacity(), kIdleBufferBytes);
  // The two answers are for xx and [1]. The empty line gets none.
  EXPECT_EQ(pipes.output_lines().size(), 2u);
  EXPECT_FALSE(t.stdin_line_reader().has_value());  // end of input stays the end
}

// A line over the limit is answered with the id its start shows, so the
// client hears about its own request.
TEST(Transport, ALineOverTheLimitIsDiscardedAndAnsweredWithItsId) {
  PipeTransport pipes;
  // 17 MiB is 17825792 bytes, above the limit of 16777216. The pad comes after the id in the first
  // long line, so that id lies within the part that is kept.
  const std::string pad = R"J(,"method":"ping","params":{"pad":")J" + std::string(17u << 20, 'a') + "\"}}";
  pipes.feed(kTransportInitialize + "\n" + R"J({"jsonrpc":"2.0","id":1)J" + pad + "\n" +
             R"J({"jsonrpc":"2.0","id":2,"method":"ping"})J" + "\n" + R"J({"jsonrpc":"2.0","params":{"pad":")J" +
             std::string(17u << 20, 'b') + R"J("},"id":3})J" + "\n");
  TolerantStdio& t = pipes.transport();
  std::vector<std::string> ids;
  while (auto m = t.stdin_line_reader()) ids.push_back(m->id.dump());
  pipes.join_feeder();
  // Neither long line is passed on, and the ping between them arrives whole, so discarding stops
  // exactly at the line's LF.
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(pipes.output_lines(),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"message too large: more than 16777216 bytes"}})",
                // Its id comes after the part that was too large: not read.
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too large: more than 16777216 bytes"}})"}));
  EXPECT_EQ(t.pending_capacity(), kIdleBufferBytes);
}

TEST(Transport, TheIdOfALinesStartIsReadWhereItCanBe) {
  // An id is compared as JSON text, so a string keeps its quotes and an id of null, which is
  // found, differs from nullopt, which means no id was found.
  struct Case {
    std::string start;
    std::optional<std::string> id;  // as JSON text
  };
  // The starts are mostly cut off in mid-value, as a discarded line would be. Just an id at the
  // top level of an object counts: with 3 and 4 nested inside params, the answer is 5. An object
  // as id, a top-level array, a missing colon or a doubled comma before the id each give nothing.
  for (const Case& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"x":")", "7"},
           {R"({"jsonrpc":"2.0","method":"tools/call","id":"a-b","params":[1,2)", R"("a-b")"},
           {"\xEF\xBB\xBF" R"({"id":1.5,"params":)", "1.5"},
           {R"({"params":{"id":3,"deep":[{"id":4}]},"id":5,"method")", "5"},
           {R"({"id":null,"method":"x")", "null"},
           {R"({"method":"tools/call","params":{"pad":"aaaa)", std::nullopt},
           {R"({"id":{"nested":1},"method":"x"})", std::nullopt},
           {R"([{"id":1}])", std::nullopt},
           {R"("id")", std::nullopt},
           {R"({"id" 1})", std::nullopt},
           {R"({"a":1,, "id":1})", std::nullopt},
       }) {
    auto id = leading_request_id(c.start);
    EXPECT_EQ(id ? std::optional<std::string>(id->dump()) : std::nullopt, c.id) << c.start;
  }
  // Only the line's start is read.
  EXPECT_FALSE(leading_request_id(R"({"pad":")" + std::string(kLeadingIdScanBytes, 'x') + R"(","id":1})"));
}

// The error replies wait for the writer, never dropped: with standard
// output unread the reader stops, and once it is read every bad line has
// its answer.
TEST(Transport, ABurstOfBadLinesIsAnsweredWholeWhileTheClientReadsLate) {
  PipeTransport pipes;
  // Each reply is about 120 bytes, so 3000 of them come to some 360 KB, several times the 64 KiB
  // that the pipe holds.
  constexpr int kLines = 3000;
  std::string burst = kTransportInitialize + "\n";
  for (int i = 1; i <= kLines; ++i)
    burst += R"({"jsonrpc":"1.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{}})" + "\n";
  pipes.feed(burst);
  TolerantStdio& t = pipes.transport();
  // Reading runs on its own thread because it blocks once the replies have nowhere to go; this
  // thread has to stay free to empty the output pipe. The first call returns the initialize
  // message, and the next one works through all the bad lines before it reports the end of input.
  std::thread reader([&] {
    while (t.stdin_line_reader()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the queue and the pipe fill meanwhile
  // Indexed directly by request id, which starts at 1, so slot 0 stays unused.
  std::vector<bool> seen(kLines + 1, false);
  int answered = 0;
  while (answered < kLines) {
    std::string line = pipes.next_output_line();
    // An empty line means that nothing came within the time limit; leaving the loop turns that
    // into a failed count below.
    if (line.empty()) break;
    auto id = Json::parse(line)["id"].get<int>();
    // The range is checked before the id serves as an index into seen.
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kLines);
    // No id twice, together with a final count of 3000 ids within 1 to 3000, means that every
    // request was answered exactly once. The order of the replies is not checked.
    EXPECT_FALSE(seen[id]) << id;
    seen[id] = true;
    ++answered;
  }
  reader.join();
  pipes.join_feeder();
  EXPECT_EQ(answered, kLines);
}

TEST(Transport, AnOversizedFinalLineIsAnsweredAtTheEnd) {
  PipeTransport pipes;
  // Ten bytes over the 16 MiB limit and no LF, so the end of input is what ends this line.
  pipes.feed(std::string((16u << 20) + 10, 'a'));
  TolerantStdio& t = pipes.transport();
  // The reader has no message to return, but the answer to the long line must still have been
  // queued by then.
  EXPECT_FALSE(t.stdin_line_reader().has_value());
  pipes.join_feeder();
  EXPECT_EQ(pipes.output_lines().size(), 1u);
}

TEST(Transport, WritesAfterCloseFail) {
  PipeTransport pipes;
  TolerantStdio& t = pipes.transport();
  Json ping = Json::object();
  ping["jsonrpc"] = "2.0";
  // Sending does not ask for a complete JSON-RPC message: an object with this one key is written
  // as it stands.
  ASSERT_TRUE(t.send(ping).ok());
  t.close();
  t.close();  // closing twice does nothing
  Status late = t.send(ping);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "transport is closed");
  // The refused send left nothing on the pipe. The output can still be read after close, since the
  // fixture holds the read end itself.
  EXPECT_EQ(pipes.output_lines(), std::vector<std::string>{R"({"jsonrpc":"2.0"})"});
}

TEST(Transport, TextThatIsNotUtf8GoesOutReplaced) {
  PipeTransport pipes;
  Json m = Json::object();
  // The literal is split because b is a hex digit and would otherwise be taken into the \xff
  // escape. The expected text below is split for the same reason.
  m["path"] = std::string("a\xff" "b");
  ASSERT_TRUE(pipes.transport().send(m).ok());
  // The single invalid byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8, and the
  // letters on both sides stay.
  EXPECT_EQ(pipes.output_lines(), std::vector<std::string>{"{\"path\":\"a\xEF\xBF\xBD" "b\"}"});
}

}  // namespace
}  // namespace vossik::mcp_server
