// The daemon client against the RPC server on a loopback listener and
// against scripted servers: calls, their failures and texts, the per-call
// limit and the tool call's budget, the stats handshake, reconnecting and
// explaining a replaced daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "client/call_limits_internal.hpp"
#include "client/child_exits_internal.hpp"
#include "client/connect_internal.hpp"
#include "client/daemon_client_internal.hpp"
#include "client/exchange_internal.hpp"
#include "client/path_claims_internal.hpp"
#include "client/replacement_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "client_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

// Tests the daemon client from the connection up to the accounting of a tool call, with an RPC
// server over a scratch index in one fixture and scripted servers elsewhere. A test writes a
// registration with a pid and a port into a scratch root; connecting reads it, opens the socket
// and does the stats handshake, and later calls use that connection. After a lost connection the
// client reads the registration again, so tests swap daemons by rewriting it, or reset the
// settings to rule out a reconnect. The tool-call, evidence and notice scopes collect what happens
// while they live, so they must be opened before the calls they observe.
std::string text_of(const CallError& e) { return e.one_line(); }

class ServedProject : public ::testing::Test {
 protected:
  // server_ is built from project_, so project_ must stay declared before it; the reverse order of
  // destruction also ends the server before its project.
  ServedProject() : server_(local_index_of(project_), project_.root()) {
    write_registration(project_.root(), static_cast<std::uint32_t>(::getpid()), server_.port());
  }
  // No daemon program is given, so after a lost connection this client can reconnect but not start
  // a daemon.
  SpawnSettings settings() const { return {project_.root(), std::nullopt, project_.db_path()}; }

  ScriptedDaemonsTrusted trusted_;
  ScratchProject project_;
  TestServer server_;
};

TEST_F(ServedProject, CallsAnswerAndMergeTheirReadEvidence) {
  auto client = DaemonClient::connect(settings());
  ASSERT_TRUE(client.ok()) << client.error().one_line();
  {
    ReadEvidenceScope evidence;
    auto stats = (*client)->call("stats", Json::object());
    ASSERT_TRUE(stats.ok()) << text_of(stats.error());
    EXPECT_TRUE(stats->contains("files"));
    ASSERT_EQ(evidence.evidence().reads.size(), 1u);
    EXPECT_EQ(evidence.evidence().reads.begin()->first, project_.root().native());
    EXPECT_FALSE(evidence.evidence().unreported);
  }
  // A response without evidence marks the collector unreported.
  {
    ReadEvidenceScope evidence;
    ASSERT_TRUE((*client)->call("capabilities", Json::object()).ok());
    EXPECT_TRUE(evidence.evidence().reads.empty());
  }

  ProcessLog::get().clear();
  auto unknown = (*client)->call("nosuch", Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(text_of(unknown.error()), "rpc nosuch failed: [-2] unknown method: nosuch");
  EXPECT_FALSE(unknown.error().timed_out());
  // The error response kept the connection.
  EXPECT_TRUE((*client)->call("health", Json::object()).ok());
  // Zero lost connections shows that health went over the old connection and was not rescued by a
  // reconnect.
  EXPECT_EQ(ProcessLog::get().count("daemon connection lost"), 0u);
}

// A daemon without an extractor set of its own answers null: no answer set.
TEST_F(ServedProject, PathClaimsOfADaemonWithoutExtractorsIsNoAnswer) {
  auto client = DaemonClient::connect(settings());
  ASSERT_TRUE(client.ok());
  auto claims = client::path_claims(**client, {"src/a.rs", "notes.bin"});
  ASSERT_TRUE(claims.ok()) << claims.error().one_line();
  // The outer result says that the call succeeded, the inner optional whether the daemon gave an
  // answer; callers must check both.
  EXPECT_FALSE(claims->has_value());
}

// The handshake does not judge the token; the daemon refuses the calls
// (and closes the connection after its refusal).
TEST_F(ServedProject, AnEmptyTokenIsSentAsNone) {
  write_registration(project_.root(), 1, server_.port(), std::string(""));
  auto client = DaemonClient::connect(settings());
  ASSERT_TRUE(client.ok()) << client.error().one_line();
  EXPECT_FALSE((*client)->call("stats", Json::object()).ok());
  EXPECT_GE(ProcessLog::get().count("rejecting RPC request with missing/invalid capability token"), 1u);
}

TEST_F(ServedProject, ConnectRefusesWhatIsNotThisProjectsDaemon) {
  // The counter tells whether a request went out: it stays at 5 while there is no lockfile or no
  // listener, and reaches 6 once the handshake is sent to the wrong daemon.
  std::atomic<std::uint64_t> ids{5};
  const fs::path other = make_scratch_dir("other");
  auto deadline = Clock::now() + 10s;

  auto none = client::connect_daemon(other, ids, deadline);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().error.one_line(),
            "no live daemon lockfile at " + other.string() + " (daemon exited and was not restarted)");
  EXPECT_EQ(ids.load(), 5u);

  ScriptedServer placeholder([](const Json&) { return ScriptedServer::Answer{}; });
  // Read before stop: a port that was just in use and is now closed gives a refusal at once, not a
  // wait.
  const std::uint16_t closed_port = placeholder.port();
  placeholder.stop();
  write_registration(other, 1, closed_port);
  auto refused = client::connect_daemon(other, ids, deadline);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.one_line(),
            "connecting to daemon on 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");
  EXPECT_EQ(ids.load(), 5u);

  // The registration points at the daemon of another project.
  write_registration(other, 1, server_.port());
  auto wrong = client::connect_daemon(other, ids, deadline);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().error.one_line(),
            "daemon on port " + std::to_string(server_.port()) + " serves a different project (root=Some(\"" +
                project_.root().string() + "\")), not " + other.string() + "; refusing to attach to the wrong daemon");
  EXPECT_EQ(ids.load(), 6u);

  // The same directory by another path is the same project.
  write_registration(project_.root(), 1, server_.port());
  // A comparison of path strings would refuse this one; it passes only if both paths are resolved
  // first.
  auto same = client::connect_daemon(project_.root() / "." / ".vossik" / "..", ids, deadline);
  EXPECT_TRUE(same.ok()) << same.error().error.one_line();
  fs::remove_all(other);
}

TEST(ClientHandshake, AcceptsEveryAnswerButAWrongIdOrRoot) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("hs");
  struct Case {
    std::string result;  // the answer's members after "id"
    // Makes the server answer with id 77 instead of the id it was sent.
    bool id_off;
    std::string expected;
  };
  // The first three answers are an error, a string and stats without a root. Each is accepted,
  // because it echoes the right id and does not name another root.
  const Case cases[] = {
      {R"("error":{"code":-1,"message":"busy"})", false, "ok"},
      {R"("result":"not stats")", false, "ok"},
      {R"("result":{"files":0,"symbols":0,"refs":0,"imports":0,"parse_errors":0,"by_lang":[]})", false, "ok"},
      {R"("result":null)", true, "handshake response id mismatch: sent 0, got 77"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const Json& request) -> ScriptedServer::Answer {
      std::string id = c.id_off ? "77" : std::to_string(request["id"].get<std::uint64_t>());
      return {"{\"id\":" + id + "," + c.result + "}"};
    });
    write_registration(root, 1, server.port());
    // New for each case, so that the sent id is 0, as the last expected text says.
    std::atomic<std::uint64_t> ids{0};
    auto r = client::connect_daemon(root, ids, Clock::now() + 10s);
    EXPECT_EQ(r.ok() ? "ok" : r.error().error.one_line(), c.expected) << c.result;
  }
  // No body and true for the second member: the server closes the connection instead of answering.
  ScriptedServer closing([](const Json&) { return ScriptedServer::Answer{std::nullopt, true}; });
  write_registration(root, 1, closing.port());
  std::atomic<std::uint64_t> ids{0};
  auto closed = client::connect_daemon(root, ids, Clock::now() + 10s);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().error.one_line(), "stats handshake on reconnect: daemon closed connection");
  fs::remove_all(root);
}

// Puts the four length bytes before the body, high byte first: {"id":0} has 8 bytes and gets 00 00
// 00 08. The count 4 is passed explicitly because the header's zero bytes would end a C string.
std::string framed(std::string_view body) {
  auto h = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(h.data()), 4) + std::string(body);
}

// One exchange against answers no daemon gives: each with its outcome.
TEST(ClientExchange, ReadsResponsesWithinTheFrameRules) {
  // A body of exactly the cap: an id and spaces.
  std::string at_cap = R"({"id":0,"result":null})";
  // JSON allows white space after the value, so spaces bring the body to exactly 16777216 bytes
  // without changing what it means.
  at_cap += std::string(rpc::MAX_FRAME_BYTES - at_cap.size(), ' ');
  struct Case {
    std::string name;
    std::string raw;
    std::string expected;
  };
  // Length bytes 01 00 00 01 make 16777217, one over the cap, and are refused though no body
  // follows. A stream that ends before all four length bytes are in counts as a closed connection;
  // one that ends after them, as with 5 of 9 body bytes, is a broken frame with a different error.
  const Case cases[] = {
      {"body at the cap", framed(at_cap), "ok"},
      {"length above the cap", std::string("\x01\x00\x00\x01", 4),
       "read response frame: frame too large: 16777217 bytes (cap 16777216)"},
      {"empty body", framed(""), "read response frame: malformed frame: "},
      {"trailing white space", framed("{\"id\":0}\r\n\t "), "ok"},
      {"trailing character", framed("{\"id\":0} x"), "read response frame: malformed frame: trailing characters"},
      {"repeated id", framed(R"({"id":0,"id":0})"), "read response frame: malformed frame: duplicate field `id`"},
      {"closed inside the length", std::string("\x00\x00", 2), "daemon closed connection"},
      {"closed before answering", "", "daemon closed connection"},
      {"closed inside the body", std::string("\x00\x00\x00\x09{\"id\"", 9), "read response frame: end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that a request which never arrives fails the check at the end.
    bool token_sent = true;
    ScriptedServer server([&](const Json& request) -> ScriptedServer::Answer {
      token_sent = request.contains("token");
      return {std::nullopt, false, c.raw};
    });
    auto socket = FrameSocket::connect(server.port(), soon());
    ASSERT_TRUE(socket.ok());
    // Built by hand, without a handshake, so that the raw bytes answer the very first request.
    client::DaemonConnection connection{std::nullopt, std::nullopt, std::move(socket).value()};
    rpc::RpcRequest request{0, "m", Json::object(), std::string("stale")};
    auto r = client::rpc_exchange(connection, request, soon());
    std::string got = r.ok() ? "ok" : r.error().error.one_line();
    // The decoder's own texts follow "malformed frame: "; only their start is fixed here.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    // The prefix match above would also accept a longer text that begins with ok.
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok");
    }
    EXPECT_FALSE(token_sent);  // the connection's token (none) replaces the request's
  }
}

TEST(ClientCalls, AWrongIdFailsAndKeepsTheConnection) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("id");
  // stats_then answers the handshake for this root and hands later requests to the given function.
  ScriptedServer server(stats_then(root, [](const Json& request) -> ScriptedServer::Answer {
    if (request["method"] == "lie") return {R"({"id":999,"result":1})"};
    return {"{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + ",\"result\":2}"};
  }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / ".vossik" / "index.db"});
  ASSERT_TRUE(client.ok());
  ReadEvidenceScope evidence;
  auto lie = (*client)->call("lie", Json::object());
  ASSERT_FALSE(lie.ok());
  // The handshake took id 1, this call id 2.
  EXPECT_EQ(text_of(lie.error()), "rpc id mismatch: sent 2, got 999 (method lie)");
  EXPECT_FALSE(evidence.evidence().unreported);  // a mismatched response is not merged
  auto next = (*client)->call("truth", Json::object());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, Json(2));
  EXPECT_TRUE(evidence.evidence().unreported);  // an answer without evidence
  // Still the first connection: the wrong id was reported as a failure of its own and led to no
  // reconnect.
  EXPECT_EQ(server.connections(), 1);
  fs::remove_all(root);
}

// A call made while another waits on the client's connection is answered
// over a further connection meanwhile, not after the first call's answer.
TEST(ClientCalls, ACallMadeWhileAnotherWaitsIsAnsweredOverAFurtherConnection) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("further");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set by the server once hold has arrived. The test waits for it, since a quick call sent
  // earlier would find the connection free and prove nothing.
  std::atomic<bool> holding{false};
  ScriptedServer server(stats_then(root, [&](const Json& request) -> ScriptedServer::Answer {
    const std::string method = request.value("method", "");
    if (method == "hold") {
      holding = true;
      released.wait_for(60s);  // only a bound against a hang
    }
    return {"{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + ",\"result\":\"" + method + "\"}"};
  }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  std::atomic<bool> held_answered{false};
  std::optional<Result<Json, CallError>> held;
  std::thread holder([&] {
    held = (*client)->call("hold", Json::object());
    held_answered = true;
  });
  while (!holding.load()) std::this_thread::sleep_for(5ms);
  auto quick = (*client)->call("quick", Json::object());
  // Must be read before release.set_value(), after which the held call may finish at any moment
  // and the order could no longer be told.
  const bool answered_first = !held_answered.load();
  release.set_value();
  // Joined before the first ASSERT that follows: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  holder.join();
  ASSERT_TRUE(quick.ok()) << text_of(quick.error());
  EXPECT_EQ(*quick, Json("quick"));
  EXPECT_TRUE(answered_first) << "the call waited for the other one's answer";
  ASSERT_TRUE(held && held->ok());
  EXPECT_EQ(**held, Json("hold"));
  EXPECT_EQ(server.connections(), 2);
  fs::remove_all(root);
}

TEST(ClientCalls, WithoutSpawnSettingsALostConnectionIsAFailure) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("lost");
  ScriptedServer server(stats_then(root, [](const Json&) { return ScriptedServer::Answer{std::nullopt, true}; }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  (*client)->state().settings.reset();
  auto lost = (*client)->call("m", Json::object());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(text_of(lost.error()), "sending m: daemon closed connection");
  auto next = (*client)->call("m", Json::object());
  // The failed call dropped the connection, and without settings nothing tries to replace it, so
  // the next call fails before any exchange.
  EXPECT_EQ(text_of(next.error()), "sending m: not connected");
  fs::remove_all(root);
}

TEST(ClientCalls, TimeOutsNameTheLimitThatRanOut) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("slow");
  ScriptedServer server(stats_then(root, [](const Json&) { return ScriptedServer::Answer{}; }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  {
    ToolCallScope scope(Clock::now() + 300ms);
    auto slow = (*client)->call("slow", Json::object());
    ASSERT_FALSE(slow.ok());
    ASSERT_TRUE(slow.error().timed_out());
    EXPECT_EQ(slow.error().timed_out()->method, "slow");
    EXPECT_LE(slow.error().timed_out()->waited, 300ms);
    const std::string text = text_of(slow.error());
    EXPECT_EQ(text.rfind("`slow` did not answer within ", 0), 0u) << text;
    EXPECT_NE(text.find("or raise VOSSIK_TOOL_CALL_BUDGET_SECS if this call is legitimately this slow (the tool "
                        "call's SHARED budget ran out"),
              std::string::npos)
        << text;
    // The budget is spent: nothing more is sent in this tool call.
    while (Clock::now() < scope.deadline()) std::this_thread::sleep_for(10ms);
    // The wait above uses up the rest of the budget, because the first call may give up slightly
    // before the deadline and a remainder would let this one run.
    auto spent = (*client)->call("slow", Json::object());
    // The 180s is the configured budget, not the 300ms given to this scope.
    EXPECT_EQ(text_of(spent.error()),
              "this tool call has spent its whole daemon budget (180s; VOSSIK_TOOL_CALL_BUDGET_SECS overrides it) "
              "before `slow` could run. The daemon is slow or unreachable; retry, and see the daemon's log");
  }
  // Outside a tool call only the per-call limit applies.
  ScopedEnv timeout("VOSSIK_CALL_TIMEOUT_SECS", "1");
  (*client)->state().settings.reset();
  auto fresh = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(fresh.ok());
  auto slow = (*fresh)->call("slow", Json::object());
  ASSERT_TRUE(slow.error().timed_out());
  // With no tool call around it, the text names the per-call variable and says nothing of a shared
  // budget.
  EXPECT_EQ(text_of(slow.error()),
            "`slow` did not answer within 1s. This is a TIMEOUT, not a lost connection: nothing on the socket "
            "failed, the query simply had not returned — so the answer is UNKNOWN, not empty, and re-running it "
            "unchanged will wait at least as long. Narrow the query (a smaller `limit`, a `path_glob`, fewer seeds), "
            "or raise VOSSIK_CALL_TIMEOUT_SECS if this call is legitimately this slow.");
  fs::remove_all(root);
}

// The index backends hand a daemon failure on as a plain error; the tool call
// still knows which one was a time-out, on its own thread and on the threads
// of a concurrent fan-out, and a lost connection stays a plain failure.
TEST(ClientCalls, ATimeOutHandedOnAsAPlainErrorIsStillKnownInTheToolCall) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("plain-timeout");
  ScriptedServer server(stats_then(root, [](const Json& request) -> ScriptedServer::Answer {
    // An empty answer leaves the connection open, so the client waits until its limit runs out;
    // the other branch gives the lost connection to compare with.
    if (request.value("method", "") == "get_symbol") return {};  // never answers
    return {std::nullopt, true};                                 // drops the connection
  }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  (*client)->state().settings.reset();
  // Takes over the client, whose settings were reset first so that a dropped connection stays a
  // failure and is not reconnected.
  RpcIndex backend(std::shared_ptr<DaemonClient>(std::move(*client)), root);
  {
    ToolCallScope scope(Clock::now() + 300ms);
    auto slow = backend.get_symbol(7);
    ASSERT_FALSE(slow.ok());
    // From here the caller holds only the plain error; the lookup has to find the time-out through
    // what the tool call recorded.
    const Error plain = slow.error();
    auto timed_out = timed_out_in_this_call(plain);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->method, "get_symbol");
    EXPECT_LE(timed_out->waited, 300ms);
    // Wrapped in a context, the time-out is still found.
    EXPECT_TRUE(timed_out_in_this_call(Error(plain).context("reading the symbol")));
    // Naming the same method is not enough to be taken for its time-out.
    EXPECT_FALSE(timed_out_in_this_call(Error("get_symbol: something else")));
    // Another failure of the same tool call is not taken for the time-out.
    auto lost = backend.top_referenced_symbols(1);
    ASSERT_FALSE(lost.ok());
    EXPECT_FALSE(timed_out_in_this_call(lost.error())) << lost.error().one_line();
  }
  // A new tool call starts with none; a time-out on a fan-out thread joins it.
  fs::path root2 = make_scratch_dir("plain-timeout-2");
  ScriptedServer server2(stats_then(root2, [](const Json& request) -> ScriptedServer::Answer {
    if (request.value("method", "") == "get_symbol") return {};
    return {std::nullopt, true};
  }));
  write_registration(root2, 1, server2.port());
  auto fresh = DaemonClient::connect({root2, std::nullopt, root2 / "db"});
  ASSERT_TRUE(fresh.ok());
  (*fresh)->state().settings.reset();
  RpcIndex other(std::shared_ptr<DaemonClient>(std::move(*fresh)), root2);
  {
    ToolCallScope scope(Clock::now() + 300ms);
    std::optional<Error> slow;
    run_concurrently({[&] {
                        auto r = other.get_symbol(1);
                        if (!r.ok()) slow = r.error();
                      },
                      [&] {}});
    ASSERT_TRUE(slow);
    EXPECT_TRUE(timed_out_in_this_call(*slow));
  }
  fs::remove_all(root);
  fs::remove_all(root2);
}

TEST(ClientLimits, SettingsAndDurations) {
  struct Case {
    const char* timeout;
    const char* budget;
    std::uint64_t want_timeout;
    std::uint64_t want_budget;
  };
  // Blanks around the number and a leading plus are accepted; zero, a negative number, a lone plus
  // or a unit fall back to 120 for the timeout. The budget defaults to 180 but is raised to at
  // least the timeout plus 48: a timeout of 150 gives 198, and a budget of 10 beside the default
  // timeout gives 168. The sum must not wrap: with the largest 64-bit timeout the budget stays at
  // that same maximum.
  const Case cases[] = {
      {" 30 ", nullptr, 30, 180}, {"0", nullptr, 120, 180},     {"-5", nullptr, 120, 180},
      {"+", nullptr, 120, 180},   {"3s", nullptr, 120, 180},    {"+7", nullptr, 7, 180},
      {"150", nullptr, 150, 198}, {"150", "600", 150, 600},     {nullptr, "10", 120, 168},
      {"18446744073709551615", nullptr, 18446744073709551615ull, 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    ScopedEnv t("VOSSIK_CALL_TIMEOUT_SECS", c.timeout);
    ScopedEnv b("VOSSIK_TOOL_CALL_BUDGET_SECS", c.budget);
    EXPECT_EQ(call_timeout_secs(), c.want_timeout) << (c.timeout ? c.timeout : "unset");
    EXPECT_EQ(tool_call_budget_secs(), c.want_budget) << (c.timeout ? c.timeout : "unset");
  }
  // Whole seconds have no fraction, trailing zeros are dropped (47500ms is 47.5s), and below one
  // second the unit changes to ms and then to µs.
  EXPECT_EQ(client::format_duration(120s), "120s");
  EXPECT_EQ(client::format_duration(47500ms), "47.5s");
  EXPECT_EQ(client::format_duration(1ms), "1ms");
  EXPECT_EQ(client::format_duration(400ms), "400ms");
  EXPECT_EQ(client::format_duration(1200ms), "1.2s");
  EXPECT_EQ(client::format_duration(std::chrono::microseconds(500)), "500µs");
  {
    ToolCallScope almost_spent(Clock::now() + std::chrono::microseconds(500));
    // Half a millisecond left is rounded up, so a budget not yet spent does not become a limit of
    // zero.
    EXPECT_EQ(client::per_call_limit(), 1ms);
  }
  EXPECT_EQ(client::per_call_limit(), 120s);
}

// A daemon that goes away between two calls: the next call reconnects to
// its successor and explains what became of it.
TEST(ClientReconnect, ExplainsTheReplacedDaemon) {
  ScriptedDaemonsTrusted trusted;
  struct Case {
    std::string name;
    // Runs after the scratch root exists, because some cases must leave an exit record in it.
    std::function<std::uint32_t(const fs::path& root)> previous;  // the pid the first daemon registers
    std::string explanation_part;
    std::string basis;
  };
  // Each case leaves a different trace of the old daemon: nothing, an exit record with its pid, a
  // record with another pid (which is ignored), a wait status, or a process that still lives. The
  // basis names the trace that the explanation rests on.
  const Case cases[] = {
      {"vanished", [](const fs::path&) { return gone_pid(); }, "unknown: it left no exit record", "unobserved"},
      {"exit record",
       [](const fs::path& root) {
         std::uint32_t pid = gone_pid();
         write_file(root / ".vossik" / "daemon.exit",
                    "{\"pid\":" + std::to_string(pid) + ",\"cause\":\"idle for 600s\",\"at_unix_s\":1}\n");
         return pid;
       },
       "idle for 600s", "exit_record"},
      {"older exit record",
       [](const fs::path& root) {
         write_file(root / ".vossik" / "daemon.exit", "{\"pid\":1,\"cause\":\"old\",\"at_unix_s\":1}");
         return gone_pid();
       },
       "unknown: it left no exit record", "unobserved"},
      {"our child",
       [](const fs::path&) {
         // A real child of this process, so that the reaper can record a wait status for it; the
         // kill is what that status then shows.
         platform::SpawnOptions o;
         o.argv = {"/bin/sleep", "60"};
         auto child = platform::spawn_process(o);
         if (!child.ok()) std::abort();
         // Read first, because the child is moved into the reaper below.
         auto pid = static_cast<std::uint32_t>(child->pid());
         (void)child->signal(SIGKILL);
         (void)client::start_child_reaper(std::move(child).value());
         return pid;
       },
       "killed by signal 9 (SIGKILL)", "exit_status"},
      {"still alive",
       [](const fs::path&) { return static_cast<std::uint32_t>(::getppid()); }, "was still alive when this call",
       "liveness_probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = make_scratch_dir("re");
    auto answer = [](const Json& request) -> ScriptedServer::Answer {
      return {"{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + ",\"result\":\"ok\"}"};
    };
    auto first = std::make_unique<ScriptedServer>(stats_then(root, answer));
    const std::uint32_t previous = c.previous(root);
    write_registration(root, previous, first->port());
    auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->call("m", Json::object()).ok());

    // The order matters: the old server goes first, so that the next call finds its connection
    // lost, and the registration must name the successor before that call reads it.
    first->stop();
    ScriptedServer second(stats_then(root, answer));
    write_registration(root, 4242, second.port());
    ProcessLog::get().clear();
    ToolCallScope scope;
    RestartNoticeScope notices;
    auto again = (*client)->call("m", Json::object());
    ASSERT_TRUE(again.ok()) << text_of(again.error());
    EXPECT_EQ(ProcessLog::get().count("daemon connection lost; attempting one reconnect"), 1u);
    EXPECT_EQ(ProcessLog::get().count("the daemon was replaced during this call"), 1u);
    EXPECT_EQ(ProcessLog::get().count("reconnected to daemon; retry succeeded"), 1u);
    ASSERT_EQ(notices.notices().size(), 1u);
    const RestartNotice& n = notices.notices()[0];
    EXPECT_EQ(n.previous_pid, previous);
    EXPECT_EQ(n.pid, 4242u);
    EXPECT_EQ(n.basis, c.basis);
    EXPECT_NE(n.previous_exit.find(c.explanation_part), std::string::npos) << n.previous_exit;
    EXPECT_EQ(n.log, (root / ".vossik" / "daemon.log").string());
    EXPECT_GT(n.at_unix_s, 0u);

    // The same daemon again: no diagnosis.
    second.stop();
    ScriptedServer third(stats_then(root, answer));
    // The same pid on a new port: the client has to reconnect, but a replacement is judged by the
    // pid, so the notices stay at one.
    write_registration(root, 4242, third.port());
    ASSERT_TRUE((*client)->call("m", Json::object()).ok());
    EXPECT_EQ(notices.notices().size(), 1u);
    fs::remove_all(root);
  }
}

TEST(ClientReconnect, AFailedReconnectIsRememberedForTheToolCall) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("gone");
  ScriptedServer server(stats_then(root, [](const Json&) { return ScriptedServer::Answer{std::nullopt, true}; }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  // The server still listens, but without this registration file the client has no port to go to.
  fs::remove(root / ".vossik" / "daemon.toml");
  const std::string no_lockfile =
      "no live daemon lockfile at " + root.string() + " (daemon exited and was not restarted)";
  {
    // Remembers the first failure. The call for n does not try to reconnect and quotes the earlier
    // text, which is why its error names m as well.
    ToolCallScope scope;
    auto first = (*client)->call("m", Json::object());
    EXPECT_EQ(text_of(first.error()), "reconnecting to daemon for " + root.string() + " before retrying m: " + no_lockfile);
    auto second = (*client)->call("n", Json::object());
    EXPECT_EQ(text_of(second.error()),
              "the daemon is unavailable: reconnecting already failed once in this tool call, and `n` does not try "
              "again (the next tool call does). That attempt said: reconnecting to daemon for " +
                  root.string() + " before retrying m: " + no_lockfile);
  }
  // Outside a tool call every call tries again.
  auto third = (*client)->call("o", Json::object());
  // With the scope gone a fresh attempt is made, so the text names o and quotes no earlier
  // failure.
  EXPECT_EQ(text_of(third.error()), "reconnecting to daemon for " + root.string() + " before retrying o: " + no_lockfile);
  fs::remove_all(root);
}

TEST(ClientReconnect, ARequestOverTheFrameCapFailsAgainAfterReconnect) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("cap");
  ScriptedServer server(stats_then(root, [](const Json&) { return ScriptedServer::Answer{}; }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  // The string alone has as many bytes as the cap, so with the JSON around it the frame is too
  // large.
  Json params = {{"q", std::string(rpc::MAX_FRAME_BYTES, 'x')}};
  auto big = (*client)->call("m", params);
  ASSERT_FALSE(big.ok());
  const std::string text = text_of(big.error());
  // The refused write is handled like a lost connection: the client reconnects, tries once more
  // and fails in the same way. The size of the encoded frame is left out of the comparison.
  EXPECT_EQ(text.rfind("sending m after reconnect: write request frame: encoded frame ", 0), 0u) << text;
  EXPECT_NE(text.find(" bytes exceeds cap 16777216"), std::string::npos) << text;
  fs::remove_all(root);
}

TEST(ClientPathClaims, AnOlderDaemonGivesNoAnswerAndOtherErrorsPassThrough) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("pc");
  // Shared with the server's function by reference and changed only between calls, when no request
  // is being answered.
  std::string reply;
  ScriptedServer server(stats_then(root, [&](const Json& request) -> ScriptedServer::Answer {
    std::string body = reply;
    // Upper-case ID marks the place for the request's id and does not match the lower-case key.
    // Each reply must contain it: replace at npos would throw.
    auto at = body.find("ID");
    body.replace(at, 2, std::to_string(request["id"].get<std::uint64_t>()));
    return {body};
  }));
  write_registration(root, 1, server.port());
  auto client = DaemonClient::connect({root, std::nullopt, root / "db"});
  ASSERT_TRUE(client.ok());
  struct Case {
    std::string reply;
    std::string expected;  // "none", "some" or the error text
  };
  // Code -2, unknown method, counts as no answer, like a null or missing result, while -1 stays an
  // error. An empty array is read as the struct's positional form and fails on its length; an
  // object without claims fails on that field.
  const Case cases[] = {
      {R"({"id":ID,"error":{"code":-2,"message":"unknown method: path_claims"}})", "none"},
      {R"({"id":ID,"error":{"code":-1,"message":"index busy"}})", "rpc path_claims failed: [-1] index busy"},
      {R"({"id":ID,"result":null})", "none"},
      {R"({"id":ID})", "none"},
      {R"({"id":ID,"result":{"claims":[]}})", "some"},
      {R"({"id":ID,"result":[]})", "decoding RPC result: invalid length 0, expected struct PathClaims with 7 elements"},
      {R"({"id":ID,"result":{"packages_consulted":1}})", "decoding RPC result: missing field `claims`"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto r = client::path_claims(**client, {});
    std::string got = !r.ok() ? r.error().one_line() : (r->has_value() ? "some" : "none");
    EXPECT_EQ(got, c.expected) << c.reply;
  }
  fs::remove_all(root);
}

TEST(ClientDiagnosis, ExitTableAndTexts) {
  // Each value sets either the exit code or the signal and leaves the other empty.
  platform::ExitStatus clean{0, std::nullopt}, one{1, std::nullopt}, panic{101, std::nullopt},
      segv{std::nullopt, SIGSEGV};
  EXPECT_EQ(client::describe_exit_status(clean), "exit code 0 (clean exit)");
  EXPECT_EQ(client::describe_exit_status(one), "exit code 1");
  EXPECT_NE(client::describe_exit_status(panic).find("exit code 101 (") , std::string::npos);
  EXPECT_NE(client::describe_exit_status(panic).find("panic"), std::string::npos);
  EXPECT_EQ(client::describe_exit_status(segv), "killed by signal 11 (SIGSEGV)");

  // Far above the pids Linux gives out, so the table, which the whole process shares, holds no
  // real child under it.
  const std::uint32_t pid = 0x7ffffff0;
  EXPECT_FALSE(client::child_exit_status(pid).child);
  client::register_spawned_pid(pid);
  EXPECT_TRUE(client::child_exit_status(pid).child);
  // Known as a child but without a text: this is how a child whose end has not been recorded
  // looks.
  EXPECT_FALSE(client::child_exit_status(pid).text.has_value());
  client::record_child_exit(pid, one);
  client::register_spawned_pid(pid);  // a second registration changes nothing
  EXPECT_EQ(client::child_exit_status(pid).text, "exit code 1");

  // A connection that never learned its daemon's pid reads no exit record.
  RestartNoticeScope notices;
  // The second argument is the previous pid. Without it there is nothing to match a record or a
  // wait status against, so the basis is unobserved.
  client::diagnose_replacement("/nonexistent", std::nullopt, 7);
  ASSERT_EQ(notices.notices().size(), 1u);
  EXPECT_EQ(notices.notices()[0].previous_exit,
            "unknown: the previous daemon's pid was never learned by this connection");
  EXPECT_EQ(notices.notices()[0].basis, "unobserved");
}

TEST(ClientDiagnosis, AnExitRecordNamesItsOwnPidOnly) {
  const fs::path root = make_scratch_dir("exit");
  struct Case {
    std::string text;
    std::optional<std::string> cause;
  };
  // The pid asked for is 12. A record counts as an object or as an array in the order pid, cause,
  // time; another or a negative pid, a missing time or broken JSON gives no cause.
  const Case cases[] = {
      {R"({"pid":12,"cause":"stopped by request","at_unix_s":1})", "stopped by request"},
      {R"([12,"array form",1])", "array form"},
      {R"({"pid":13,"cause":"another daemon","at_unix_s":1})", std::nullopt},
      {R"({"pid":-12,"cause":"c","at_unix_s":1})", std::nullopt},
      {R"({"pid":12,"cause":"c"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(root / ".vossik" / "daemon.exit", c.text);
    EXPECT_EQ(client::read_exit_record(root, 12), c.cause) << c.text;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vossik::daemon::testing
