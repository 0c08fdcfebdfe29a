// The RPC server on a real loopback listener: admitted calls and their
// bytes, the token check, frames that end their connection, the connection
// cap, the idle windows and the call lanes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon_process_test_support.hpp"
#include "queries/sql/sql_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

using ServerTest = ServedScratchProject;

// A method that reads no snapshot still carries the evidence object, with empty `reads`, ahead of
// the id. Comparing raw bytes also fixes the order of the members and of the names.
TEST_F(ServerTest, CapabilitiesAnswersItsSixNamesInExactBytes) {
  start();
  FrameSocket s = server_->connect();
  std::string reply = server_->exchange_raw(s, R"({"id":42,"method":"capabilities","params":null,"token":")" +
                                                   std::string(kToken) + "\"}");
  EXPECT_EQ(reply,
            R"({"index_reads":{"reads":{},"unreported":false},"id":42,"result":["search_symbols.path_glob",)"
            R"("file_outline.top_level_only","resolution_gaps.exclude_tests","change_impact.role_filter",)"
            R"("find_references.resolution","find_callers.resolution"]})");
}

TEST_F(ServerTest, HealthNamesTheRootSchemaAndTheSnapshotItRead) {
  start();
  // Committed before the call, so the snapshot that `health` reads is known: the evidence must
  // name this one revision, under the project's root.
  auto revision = project_.commit();
  auto r = server_->call("health");
  ASSERT_TRUE(r.result.has_value());
  const Json& health = *r.result;
  EXPECT_EQ(health["root"], project_.root().native());
  EXPECT_GT(health["schema_version"].get<std::uint64_t>(), 0u);
  ASSERT_TRUE(health.contains("activation"));
  EXPECT_EQ(health["plugin_host_abi"], "report=2;fact=1.2;guest=2;request=1");
  ASSERT_TRUE(r.index_reads.has_value());
  EXPECT_FALSE(r.index_reads->unreported);
  ASSERT_EQ(r.index_reads->reads.size(), 1u);
  EXPECT_EQ(r.index_reads->reads.begin()->first, project_.root().native());
  EXPECT_EQ(r.index_reads->reads.begin()->second, std::vector<ContentRevision>{revision});
}

TEST_F(ServerTest, AWrongTokenIsRefusedAndTheConnectionCloses) {
  start();
  // Taken before the refusals, because a refused call must not count as activity; the admitted one
  // at the end has to move the time on.
  const auto before = server_->state().last_activity();
  std::string wrong = std::string(kToken);
  // Changes one character whichever it was, and keeps the length.
  wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
  const std::optional<std::string> tokens[] = {std::nullopt, wrong, std::string(kToken) + "0", std::string("")};
  for (const auto& token : tokens) {
    // Each token needs a connection of its own, as the refusal closes it after the reply.
    FrameSocket s = server_->connect();
    auto r = TestServer::call_on(s, "stats", Json::object(), token, 5);
    EXPECT_EQ(r.id, 5u);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, -6);
    EXPECT_EQ(r.error->message, "missing or invalid capability token; read it from " + project_.root().native() +
                                    "/.vossik/daemon.toml");
    // A refusal has no evidence at all, unlike an unknown method from an admitted client, which is
    // answered with empty evidence.
    EXPECT_FALSE(r.index_reads.has_value());
    EXPECT_FALSE(r.result.has_value());
    EXPECT_TRUE(s.peer_closed(soon(5s)));
  }
  EXPECT_EQ(server_->state().last_activity(), before);
  auto admitted = server_->call("capabilities");
  EXPECT_TRUE(admitted.result.has_value());
  EXPECT_GT(server_->state().last_activity(), before);
}

TEST_F(ServerTest, BadFramesEndTheirConnectionWithoutAReply) {
  start();
  // The explicit length is needed: the text begins with a zero byte, at which a plain C string
  // would end.
  std::string frame_too_large("\x00\x10\x00\x01", 4);  // 1,048,577
  // In turn: an empty body, a missing member, a repeated one, nesting past the limit, and bytes
  // that are not UTF-8, since 0xC3 must be followed by a continuation byte and 0x28 is none.
  const std::string bodies[] = {
      "",
      R"({"id":1,"method":"stats"})",
      R"({"id":1,"method":"stats","method":"health","params":{}})",
      R"({"id":1,"method":"m","params":)" + std::string(200, '[') + std::string(200, ']') + "}",
      "{\"id\":1,\"method\":\"\xc3\x28\",\"params\":{}}",
  };
  ProcessLog::get().clear();
  {
    FrameSocket s = server_->connect();
    // Only the header is sent, so the connection ends on the announced length, without any of the
    // body arriving.
    ASSERT_TRUE(s.send_bytes(frame_too_large, soon()).ok());
    EXPECT_TRUE(s.peer_closed(soon(5s)));
  }
  for (const auto& body : bodies) {
    FrameSocket s = server_->connect();
    ASSERT_TRUE(s.send_frame(body, soon()).ok());
    EXPECT_TRUE(s.peer_closed(soon(5s))) << body.substr(0, 60);
  }
  {
    // A body that stops half-way: the client goes away in the middle.
    FrameSocket s = server_->connect();
    // The header announces 0x64, that is 100 bytes, and 50 follow before the socket goes out of
    // scope.
    ASSERT_TRUE(s.send_bytes(std::string("\x00\x00\x00\x64", 4) + std::string(50, ' '), soon()).ok());
  }
  // Each bad frame is one WARN line, and the daemon answers the next client.
  auto r = server_->call("capabilities");
  EXPECT_TRUE(r.result.has_value());
  // Leaves time for the server to notice the client that went away and to write its line.
  std::this_thread::sleep_for(50ms);
  // One oversized frame, five bad bodies and one broken off make seven.
  EXPECT_EQ(ProcessLog::get().count("client connection closed on transport error"), 7u) << ProcessLog::get().text();
  EXPECT_EQ(ProcessLog::get().count("frame too large: 1048577 bytes (cap 1048576)"), 1u);
  EXPECT_EQ(ProcessLog::get().count("missing field `params`"), 1u);
  EXPECT_EQ(ProcessLog::get().count("duplicate field `method`"), 1u);
}

TEST_F(ServerTest, ABodyOfExactlyTheCapIsAnswered) {
  start();
  std::string body = R"({"id":9,"method":"capabilities","params":{},"token":")" + std::string(kToken) + "\"}";
  // Spaces after the value are allowed in JSON, so they bring the body up to the cap and leave the
  // request the same.
  body.append(rpc::MAX_REQUEST_FRAME_BYTES - body.size(), ' ');
  ASSERT_EQ(body.size(), 1048576u);
  FrameSocket s = server_->connect();
  std::string reply = server_->exchange_raw(s, body);
  EXPECT_NE(reply.find(R"("id":9,"result":[)"), std::string::npos) << reply.substr(0, 100);
}

TEST_F(ServerTest, UnknownMethodsAreAnsweredAndTheConnectionGoesOn) {
  start();
  FrameSocket s = server_->connect();
  std::string token = std::string(kToken);
  // Two requests and the first half of a third in one write: answered in
  // order, the third once the rest of it comes.
  auto frame = [](const std::string& body) {
    auto header = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
    return std::string(header.begin(), header.end()) + body;
  };
  const std::string third = frame(R"({"id":3,"method":"capabilities","params":null,"token":")" + token + "\"}");
  // The third frame is cut after 20 bytes: its 4-byte header and 16 bytes of body. The server has
  // to keep these while it answers the first two.
  ASSERT_TRUE(s.send_bytes(frame(R"({"id":1,"method":"Stats","params":{},"token":")" + token + "\"}") +
                               frame(R"({"id":2,"method":"get_symbol","params":[],"token":")" + token + "\"}") +
                               third.substr(0, 20),
                           soon())
                  .ok());
  auto first = s.read_frame(rpc::MAX_FRAME_BYTES, soon());
  auto second = s.read_frame(rpc::MAX_FRAME_BYTES, soon());
  ASSERT_TRUE(first.ok() && second.ok());
  // Method names are case-sensitive: `Stats` is unknown, while `stats` is answered further down on
  // this same connection.
  EXPECT_EQ(*first, R"({"index_reads":{"reads":{},"unreported":false},"id":1,"error":{"code":-2,"message":"unknown method: Stats"}})");
  EXPECT_EQ(*second, R"({"index_reads":{"reads":{},"unreported":false},"id":2,"error":{"code":-3,"message":"missing i64 param `id`"}})");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s.send_bytes(third.substr(20), soon()).ok());
  auto capabilities = s.read_frame(rpc::MAX_FRAME_BYTES, soon());
  ASSERT_TRUE(capabilities.ok());
  EXPECT_NE(capabilities->find(R"("id":3,"result":[)"), std::string::npos) << *capabilities;
  auto stats = TestServer::call_on(s, "stats");
  EXPECT_TRUE(stats.result.has_value());
}

// 64 idle connections of one client do not lock a newcomer out: it takes
// the slot of the one idle longest, and only that one is closed.
TEST_F(ServerTest, AtTheCapANewcomerWithTheTokenClosesTheConnectionIdleLongest) {
  start();
  std::vector<FrameSocket> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(server_->connect());
    // Each connection finishes an admitted call before the next one opens, so the order of the
    // vector is the order of last use and `front()` is the one idle longest.
    ASSERT_TRUE(TestServer::call_on(open.back(), "capabilities").result.has_value());
  }
  FrameSocket newcomer = server_->connect();
  EXPECT_TRUE(TestServer::call_on(newcomer, "capabilities").result.has_value());
  EXPECT_TRUE(open.front().peer_closed(soon(5s)));
  // Starts at 1, as the first connection gave up its slot; the other 63 must still answer.
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(TestServer::call_on(open[i], "capabilities").result.has_value());
  EXPECT_TRUE(TestServer::call_on(newcomer, "capabilities").result.has_value());
}

TEST_F(ServerTest, IdleWindowsCloseSilentConnections) {
  ServerLimits limits;
  limits.idle_before_auth = 150ms;
  limits.idle_after_auth = 600ms;
  start(limits);
  ProcessLog::get().clear();
  FrameSocket silent = server_->connect();
  EXPECT_TRUE(silent.peer_closed(soon(5s)));

  // After one admitted request the longer window holds.
  FrameSocket admitted = server_->connect();
  ASSERT_TRUE(TestServer::call_on(admitted, "capabilities").result.has_value());
  // 300ms is beyond the window of 150ms and inside that of 600ms, so a second answer shows that
  // the longer one took over with the first admitted call.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(TestServer::call_on(admitted, "capabilities").result.has_value());
  EXPECT_TRUE(admitted.peer_closed(soon(5s)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ProcessLog::get().count("connection idle; closing (client reconnects on demand) idle=150ms authenticated=false"), 1u)
      << ProcessLog::get().text();
  EXPECT_EQ(ProcessLog::get().count("idle=600ms authenticated=true"), 1u);
}

TEST_F(ServerTest, ASlowBodyBeforeAuthenticationMeetsTheIdleWindowAndAfterItTheBodyLimit) {
  // Both short limits are 150ms, so timing cannot tell which of them ended a connection; the log
  // lines at the end do. The 5s window after authentication is long enough for the body limit to
  // come first.
  ServerLimits limits;
  limits.idle_before_auth = 150ms;
  limits.idle_after_auth = 5s;
  limits.body_timeout = 150ms;
  start(limits);
  ProcessLog::get().clear();
  {
    FrameSocket s = server_->connect();
    // A header for 100 bytes with one byte of body: the frame has begun and is never completed.
    ASSERT_TRUE(s.send_bytes(std::string("\x00\x00\x00\x64", 4) + "{", soon()).ok());
    EXPECT_TRUE(s.peer_closed(soon(5s)));
  }
  {
    FrameSocket s = server_->connect();
    ASSERT_TRUE(TestServer::call_on(s, "capabilities").result.has_value());
    ASSERT_TRUE(s.send_bytes(std::string("\x00\x00\x00\x64", 4) + "{", soon()).ok());
    EXPECT_TRUE(s.peer_closed(soon(5s)));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ProcessLog::get().count("authenticated=false"), 1u) << ProcessLog::get().text();
  EXPECT_EQ(ProcessLog::get().count("frame body of 100 bytes did not arrive within 150ms"), 1u);
}

TEST_F(ServerTest, ShutdownStopsAcceptingButOpenConnectionsGoOn) {
  start();
  FrameSocket open = server_->connect();
  ASSERT_TRUE(TestServer::call_on(open, "capabilities").result.has_value());
  server_->state().shutdown.cancel();
  // The accept loop must have ended before the next connect is tried, otherwise the listener could
  // still take it.
  EXPECT_EQ(server_->loop().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(FrameSocket::connect(server_->port(), soon(1s)).ok());
  EXPECT_TRUE(TestServer::call_on(open, "capabilities").result.has_value());
}

// A LocalIndex whose `read_epoch` runs a body of the test's on the pool.
class ScriptedIndex : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  // Must be set before the first `read_epoch` call, since calling an empty std::function throws.
  std::function<Result<std::optional<std::int64_t>>(ReadPool&)> body;
  Result<std::optional<std::int64_t>> read_epoch() override { return body(*pool()); }
};

TEST_F(ServerTest, EvidenceNamesEverySnapshotACallRead) {
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  auto index = std::make_shared<ScriptedIndex>(std::move(pool).value());
  // The root given here is the label under which the evidence lists this index's snapshots.
  index->attach_plugin_state(std::make_shared<ProjectPluginState>("/the/root"));
  ContentRevision before = project_.commit(), after;
  // Each lease ends with its braces and the commit falls between the two, so one call reads two
  // snapshots. The lambda fills in `after` while the test waits for the reply, which is why it can
  // be compared afterwards.
  index->body = [&](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    { auto lease = p.checkout(); }
    after = project_.commit();
    { auto lease = p.checkout(); }
    return std::optional<std::int64_t>(1);
  };
  TestServer server(index, project_.root());
  auto r = server.call("read_epoch");
  ASSERT_TRUE(r.index_reads.has_value());
  EXPECT_EQ(r.index_reads->reads.at("/the/root"), (std::vector<ContentRevision>{before, after}));
  EXPECT_FALSE(r.index_reads->unreported);

  // Without this table the revision of a snapshot cannot be read. The call is still answered, but
  // its evidence says `unreported` and names nothing.
  ASSERT_TRUE(project_.writer().execute_batch("DROP TABLE index_content_revision").ok());
  auto health = server.call("health");
  ASSERT_TRUE(health.result.has_value());
  EXPECT_TRUE(health.index_reads->unreported);
  EXPECT_TRUE(health.index_reads->reads.empty());
}

// A client that closes its connection while its call runs stops the call:
// the statement it was in, or its wait for a read connection. Either would
// otherwise run to the call's deadline of minutes, holding or wanting the
// pool's one connection.
TEST_F(ServerTest, AClosedClientsCallStopsAndItsReadConnectionGoesBack) {
  // A single connection makes the second call wait for as long as the first one runs.
  auto pool = ReadPool::open(project_.db_path(), 1);
  ASSERT_TRUE(pool.ok());
  auto index = std::make_shared<ScriptedIndex>(std::move(pool).value());
  std::atomic<int> running{0};
  std::atomic<bool> endless{true};
  index->body = [&](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    VOSSIK_TRY_ASSIGN(ReadLease lease, p.checkout());
    if (!endless) return std::optional<std::int64_t>(7);
    // Counted once the lease is held, so `running` stays at 1 while the second call waits, and it
    // goes down again even when the statement fails.
    ++running;
    // Counts without end; only a stop of the call ends it.
    auto n = sql::query_row(lease.connection(),
                            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c",
                            {}, [](const sql::Stmt& st) { return st.i64(0); });
    --running;
    return n.ok() ? Result<std::optional<std::int64_t>>(std::optional<std::int64_t>(*n))
                  : Result<std::optional<std::int64_t>>(std::move(n).error());
  };
  TestServer server(index, project_.root());
  ProcessLog::get().clear();
  const std::string request = R"({"id":1,"method":"read_epoch","params":{},"token":")" + std::string(kToken) + "\"}";
  // Held in optionals so that `reset()` can close each socket at a chosen moment.
  std::optional<FrameSocket> holder(server.connect()), waiter(server.connect());
  ASSERT_TRUE(holder->send_frame(request, soon()).ok());
  // The first call must be inside its statement before the second is sent; otherwise either of
  // them could get the connection.
  ASSERT_TRUE(eventually([&] { return running == 1; }, 20s));
  ASSERT_TRUE(waiter->send_frame(request, soon()).ok());
  ASSERT_TRUE(eventually([&] { return index->pool()->waiting() == 1; }, 20s));

  // Within a second, and the margin a loaded machine needs.
  waiter.reset();
  EXPECT_TRUE(eventually([&] { return index->pool()->waiting() == 0; }, 10s));
  // The first call is still running, so the second left the queue because it was stopped, not
  // because a connection came free.
  EXPECT_EQ(running.load(), 1);
  holder.reset();
  // The body lowers `running` before its lease is destroyed, so a zero alone would not show that
  // the connection is back in the pool.
  EXPECT_TRUE(eventually([&] { return running == 0 && index->pool()->idle_count() == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return ProcessLog::get().count("client closed its connection; stopping its call") == 2; },
                         10s))
      << ProcessLog::get().text();
  // With the endless count off, the same pool must serve a call again, which shows that the
  // interrupted connection is still usable.
  endless = false;
  auto r = server.call("read_epoch");
  ASSERT_TRUE(r.result.has_value()) << (r.error ? r.error->message : "");
  EXPECT_EQ(*r.result, 7);
}

TEST_F(ServerTest, AQueryThatThrowsIsAnsweredOnAConnectionThatStaysOpen) {
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  auto index = std::make_shared<ScriptedIndex>(std::move(pool).value());
  index->body = [](ReadPool& p) -> Result<std::optional<std::int64_t>> {
    // The lease is held as the exception leaves, so it has to go back through stack unwinding.
    auto held = p.checkout();
    throw std::logic_error("query broke");
  };
  TestServer server(index, project_.root());
  ProcessLog::get().clear();
  FrameSocket s = server.connect();
  // Three rounds on a pool of two: were a lease lost with each throw, the third would find no
  // connection.
  for (int i = 0; i < 3; ++i) {
    auto r = TestServer::call_on(s, "read_epoch");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, -1);
    // `rfind` from position 0 tests for a prefix. What stands between `task ` and ` panicked` is
    // left out of both checks.
    EXPECT_EQ(r.error->message.rfind("RPC query worker failed: task ", 0), 0u) << r.error->message;
    EXPECT_NE(r.error->message.find(R"( panicked with message "query broke")"), std::string::npos);
    EXPECT_FALSE(r.index_reads.has_value());
  }
  // The leases went back: health reads on the same connection.
  EXPECT_TRUE(TestServer::call_on(s, "health").result.has_value());
  EXPECT_EQ(index->pool()->idle_count(), 2u);
  EXPECT_EQ(ProcessLog::get().count("query broke"), 3u) << ProcessLog::get().text();
}

// A LocalIndex whose `similar_symbol_names` answers `n` names of 1,000 bytes.
class WideIndex : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  Result<std::vector<std::string>> similar_symbol_names(std::string, std::uint64_t n) override {
    std::vector<std::string> names;
    // 990 letters and ten digits make the 1,000 bytes. Counting from 1000000000 keeps the digits
    // at ten and gives each name its own ending.
    for (std::uint64_t i = 0; i < n; ++i) names.push_back(std::string(990, 'n') + std::to_string(1000000000 + i));
    return names;
  }
};

// A reply larger than the socket takes at once, to a client that reads only
// later: the call's thread writes what fits, the connection the rest, and
// the next request on the connection is answered after it.
TEST_F(ServerTest, AReplyLargerThanTheSocketTakesArrivesWholeAtAReaderThatComesLate) {
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  TestServer server(std::make_shared<WideIndex>(std::move(pool).value()), project_.root());
  FrameSocket s = server.connect();
  // With quotes and comma a name takes 1,003 bytes, about 12.04 million in all. That is below the
  // cap of 16777216, so the reply is not turned into an error.
  constexpr int kNames = 12000;  // about 12 MiB
  ASSERT_TRUE(s.send_frame(R"({"id":7,"method":"similar_symbol_names","params":{"query":"x","n":)" +
                               std::to_string(kNames) + R"(},"token":")" + std::string(kToken) + "\"}",
                           soon())
                  .ok());
  std::this_thread::sleep_for(300ms);
  auto frame = s.read_frame(rpc::MAX_FRAME_BYTES, soon(20s));
  ASSERT_TRUE(frame.ok()) << frame.error().one_line();
  auto reply = rpc::Json::parse(*frame);
  ASSERT_EQ(reply["id"], 7);
  ASSERT_EQ(reply["result"].size(), static_cast<std::size_t>(kNames));
  // The last name, ending in 1000011999, shows that the tail of the reply came through.
  EXPECT_EQ(reply["result"].back().get<std::string>(), std::string(990, 'n') + std::to_string(1000000000 + kNames - 1));
  EXPECT_TRUE(TestServer::call_on(s, "health").result.has_value());
}

TEST_F(ServerTest, ShortReadsQueueInTheirBoundedLaneWhileOtherCallsGoOn) {
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  auto index = std::make_shared<GatedIndex>(std::move(pool).value());
  index->attach_plugin_state(std::make_shared<ProjectPluginState>(project_.root().native()));
  TestServer server(index, project_.root());
  const std::size_t lane = RpcRuntime::read_lane_threads();
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> callers;
  // Two calls more than the lane has threads. The callers hold references to locals of this test,
  // so they must be joined before it ends.
  for (std::size_t i = 0; i < lane + 2; ++i) {
    callers.emplace_back([&] {
      // The gated symbol is none: a reply without an error is its answer.
      if (!server.call("get_symbol", Json{{"id", 1}}, std::string(kToken), 1, 20s).error) ++answered;
    });
  }
  // Waits up to 10s for the lane to fill; the 100ms after it give a call beyond the lane's width
  // time to show up.
  for (int i = 0; i < 1000 && index->entered < lane; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  // Every lane thread holds a call; the two more wait their turn in the lane.
  EXPECT_EQ(index->entered.load(), lane);
  // A call of the open pool is not among them.
  EXPECT_TRUE(server.call("health").result.has_value());
  // Has to come before the joins, since the callers wait for calls held at the gate.
  index->let_go();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), lane + 2);
  EXPECT_EQ(index->entered.load(), lane + 2);
}

TEST(TakeoverProbe, AnsweredOnlyByAWellFormedResponseWithIdOne) {
  ScratchProject project;
  TestServer server(local_index_of(project), project.root());
  EXPECT_TRUE(rpc_client_call(server.port(), std::string(kToken), 2s));
  EXPECT_TRUE(rpc_client_call(server.port(), std::string("wrong"), 2s));  // a refusal is an answer
  EXPECT_TRUE(rpc_client_call(server.port(), std::nullopt, 2s));
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 lets the system choose a free port. It is read while the acceptor is open; after the
  // close this acceptor no longer listens there, so the probe gets no answer.
  auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_FALSE(rpc_client_call(port, std::string(kToken), 500ms));
}

}  // namespace
}  // namespace vossik::daemon::testing
