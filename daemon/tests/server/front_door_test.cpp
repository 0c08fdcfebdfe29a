// The server's front door against peers without the token, in this process:
// who holds the connection slots, what the takeover's handshake makes of a
// daemon that does not answer, what reaches the log of a frame that carried
// the token, and pages too large for one reply.
#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <vector>

#include "client/exchange_internal.hpp"
#include "server/admission_internal.hpp"
#include "server/page_rows_internal.hpp"
#include "server/protocol_internal.hpp"
#include "server/request_reader_internal.hpp"
#include "server/redaction_internal.hpp"
#include "server_test_support.hpp"
#include "vossik/daemon/call_records.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;
using server_detail::Admission;

TEST(Admission, ConnectionsWithoutTheTokenWaitInTheirOwnShareAndGiveWayOldestFirst) {
  Admission a(2, 2);
  auto first = a.admit("p1", {});
  auto second = a.admit("p2", {});
  EXPECT_FALSE(first.evicted || second.evicted);
  // Their share is full: a newcomer takes the oldest one's place.
  auto third = a.admit("p3", {});
  EXPECT_EQ(third.evicted, first.slot);
  EXPECT_TRUE(first.slot->evicted);
  EXPECT_EQ(a.unauthenticated(), 2u);
  EXPECT_EQ(a.open(), 0u);

  // Connections with the token hold the cap; those without wait beside
  // them and never close one of them, however many come.
  ASSERT_TRUE(a.authenticate(second.slot).admitted);
  ASSERT_TRUE(a.authenticate(third.slot).admitted);
  EXPECT_EQ(a.open(), 2u);
  for (int i = 0; i < 5; ++i) {
    auto flood = a.admit("flood", {});
    EXPECT_TRUE(!flood.evicted || !flood.evicted->authenticated);
  }
  EXPECT_FALSE(second.slot->evicted || third.slot->evicted);
  EXPECT_EQ(a.unauthenticated(), 2u);

  // The token of an evicted connection whose request was on its way
  // admits it like any newcomer.
  server_detail::mark_busy(*second.slot);
  server_detail::mark_busy(*third.slot);
  EXPECT_FALSE(a.authenticate(first.slot).admitted);  // every slot is in a request
  a.release(*first.slot);                             // refused: changes nothing
  EXPECT_EQ(a.open(), 2u);
  a.release(*second.slot);
  a.release(*second.slot);  // twice changes nothing
  a.release(*third.slot);
  EXPECT_EQ(a.open(), 0u);
}

TEST(Admission, AtTheCapANewcomerWithTheTokenClosesTheConnectionIdleLongest) {
  Admission a(3, 2);
  std::vector<std::shared_ptr<server_detail::AdmissionSlot>> held;
  for (const char* peer : {"busy", "idle-long", "idle-short"}) {
    held.push_back(a.admit(peer, {}).slot);
    ASSERT_TRUE(a.authenticate(held.back()).admitted);
  }
  server_detail::mark_busy(*held[0]);
  server_detail::mark_idle(*held[1]);
  std::this_thread::sleep_for(2ms);
  server_detail::mark_idle(*held[2]);

  auto newcomer = a.admit("new", {}).slot;
  auto admitted = a.authenticate(newcomer);
  ASSERT_TRUE(admitted.admitted);
  EXPECT_EQ(admitted.evicted, held[1]);
  EXPECT_TRUE(held[1]->evicted);
  EXPECT_EQ(a.open(), 3u);
  a.release(*held[1]);  // its slot went to the newcomer
  EXPECT_EQ(a.open(), 3u);

  // A connection in the middle of a request is never taken.
  server_detail::mark_busy(*held[2]);
  server_detail::mark_busy(*newcomer);
  auto late = a.admit("late", {}).slot;
  EXPECT_FALSE(a.authenticate(late).admitted);
  EXPECT_FALSE(held[0]->evicted || held[2]->evicted || newcomer->evicted);
}

// An evicted connection gives back a first frame that was already whole in
// the socket when the eviction came (its token then decides whether it
// stays), and waits for nothing that has not arrived.
TEST(RequestReader, AnEvictionEndsTheReadButGivesBackAFrameAlreadyWhole) {
  using server_detail::ReadEnd;
  const std::string body = R"({"id":1,"method":"stats"})";
  const auto header = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
  const std::string frame = std::string(header.begin(), header.end()) + body;
  struct Case {
    std::string arrived;
    ReadEnd end;
  } cases[] = {{frame, ReadEnd::Frame},
               {frame.substr(0, frame.size() - 1), ReadEnd::Evicted},
               {frame.substr(0, 2), ReadEnd::Evicted},
               {"", ReadEnd::Evicted}};
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client(io), served(io);
    client.connect(listener.local_endpoint());
    listener.accept(served);
    if (!c.arrived.empty()) asio::write(client, asio::buffer(c.arrived));
    while (served.available() < c.arrived.size()) std::this_thread::sleep_for(1ms);
    server_detail::RequestReader reader(served, 10s);
    reader.evict();
    auto read = asio::co_spawn(io, reader.next(std::chrono::steady_clock::now() + 10s, 10s), asio::use_future);
    io.run();
    const auto got = read.get();
    EXPECT_EQ(got.end, c.end) << c.arrived.size();
    if (c.end != ReadEnd::Frame) continue;
    EXPECT_EQ(got.body, body);
    // Still evicted, the next read ends at once; readmitted, it reads on.
    io.restart();
    auto again = asio::co_spawn(io, reader.next(std::chrono::steady_clock::now() + 10s, 10s), asio::use_future);
    io.run();
    EXPECT_EQ(again.get().end, ReadEnd::Evicted);
    reader.readmit();
    asio::write(client, asio::buffer(frame));
    io.restart();
    auto after = asio::co_spawn(io, reader.next(std::chrono::steady_clock::now() + 10s, 10s), asio::use_future);
    io.run();
    const auto next = after.get();
    EXPECT_EQ(next.end, ReadEnd::Frame);
    EXPECT_EQ(next.body, body);
  }
}

class FrontDoor : public ServedScratchProject {
 protected:
  std::shared_ptr<GatedIndex> gated_;
};

// Silent connections wait beside the cap and give way to each other; they
// never close a connection that showed the token, even with the cap full,
// and a newcomer with the token still gets in.
TEST_F(FrontDoor, AFloodOfSilentConnectionsClosesNoClientWithTheTokenAndNewcomersAreAnswered) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.max_unauthenticated = 4;
  limits.idle_before_auth = 800ms;
  start(limits);
  std::vector<FrameSocket> honest;
  for (int i = 0; i < 8; ++i) {
    honest.push_back(server_->connect());
    ASSERT_TRUE(TestServer::call_on(honest.back(), "capabilities").result.has_value());
  }
  // 100 connections that never send a byte.
  std::vector<FrameSocket> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(server_->connect());
  // The silent ones that gave way are closed at once, the rest within the window.
  std::size_t closed_early = 0;
  for (std::size_t i = 0; i < 90; ++i) closed_early += silent[i].peer_closed(soon(5s)) ? 1 : 0;
  EXPECT_EQ(closed_early, 90u);
  for (auto& s : honest) EXPECT_TRUE(TestServer::call_on(s, "capabilities").result.has_value());
  // A newcomer with the token is answered while they are open: it takes the
  // slot of the client idle longest, the first one asked just now. A
  // connection counts as idle once its server side is back to reading, a
  // moment after its reply went out; on a loaded machine the newcomer may
  // come before any is, and is refused as at a full cap of busy ones.
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    answered = server_->call("capabilities").result.has_value();
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(honest.front().peer_closed(soon(5s)));
  for (std::size_t i = 90; i < silent.size(); ++i) EXPECT_TRUE(silent[i].peer_closed(soon(10s)));
}

TEST_F(FrontDoor, TheHandshakeTellsAnAnswerFromABusyDaemonFromSilence) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.max_unauthenticated = 1;
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  gated_ = std::make_shared<GatedIndex>(std::move(pool).value());
  server_.emplace(gated_, project_.root(), limits);
  EXPECT_EQ(probe_handshake(server_->port(), std::string(kToken), 2s), Handshake::Answered);
  EXPECT_EQ(probe_handshake(server_->port(), std::nullopt, 2s), Handshake::Answered);  // a refusal is an answer
  // Every slot held by a client with the token in the middle of a request:
  // the daemon takes the connection and closes it. Busy.
  auto admitted = [&]() -> std::optional<FrameSocket> {
    FrameSocket s = server_->connect();
    if (TestServer::call_on(s, "capabilities").result) return s;
    return std::nullopt;
  };
  auto a = admitted(), b = admitted();
  ASSERT_TRUE(a && b);
  const std::string gated = R"({"id":2,"method":"get_symbol","params":{"id":1},"token":")" + std::string(kToken) + "\"}";
  ASSERT_TRUE(a->send_frame(gated, soon()).ok());
  ASSERT_TRUE(b->send_frame(gated, soon()).ok());
  for (int i = 0; i < 1000 && gated_->entered < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gated_->entered.load(), 2u);
  EXPECT_EQ(probe_handshake(server_->port(), std::string(kToken), 2s), Handshake::Closed);
  // The close is said before it happens, and a client tells its caller the
  // daemon is full rather than that it hung up.
  {
    client::DaemonConnection late{std::string(kToken), std::nullopt, server_->connect()};
    rpc::RpcRequest request{7, "capabilities", Json::object(), std::nullopt};
    auto refused = client::rpc_exchange(late, request, std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(at_connection_limit(refused.error().error)) << refused.error().error.one_line();
    EXPECT_EQ(refused.error().error.one_line(),
              "the daemon is at its connection limit: it serves at most 2 connections at once, and every one is in "
              "use by a client with the token");
  }
  gated_->let_go();
  // Idle again, the longest idle of them gives way to a newcomer.
  ASSERT_TRUE(a->read_frame(rpc::MAX_FRAME_BYTES, soon()).ok());
  ASSERT_TRUE(b->read_frame(rpc::MAX_FRAME_BYTES, soon()).ok());
  EXPECT_EQ(probe_handshake(server_->port(), std::string(kToken), 2s), Handshake::Answered);

  // A listener nobody accepts on: the connection completes in the kernel and
  // nothing answers.
  asio::io_context io;
  asio::ip::tcp::acceptor deaf(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_EQ(probe_handshake(deaf.local_endpoint().port(), std::string(kToken), 300ms), Handshake::Unanswered);
  const auto port = deaf.local_endpoint().port();
  deaf.close();
  EXPECT_EQ(probe_handshake(port, std::string(kToken), 300ms), Handshake::Unanswered);
}

// Frames that carry the right token and then break, and requests that put
// it where it does not belong: the token is in no line of the log.
TEST_F(FrontDoor, AFrameThatCarriedTheTokenLeavesNoTraceOfItInTheLog) {
  start();
  const std::string t(kToken);
  const std::string frames[] = {
      R"({"id":1,"method":"stats","params":{},"token":")" + t + "\x01\"}",
      R"({"id":1,"method":"stats","params":{},"token":")" + t,
      R"({"id":1,"method":"stats","params":{},"token":")" + t + R"(\q"})",
      R"({"id":1,"method":"stats","params":{},"token":")" + t + "\xff\"}",
      R"({"id":1,"method":"stats","params":{},"token":")" + t + R"("} )" + t,
      R"({"id":")" + t + R"(","method":"stats","params":{}})",
      R"({"id":1,"method":")" + t + R"(","params":{},"token":"wrong"})",
      R"({"id":1,"method":"stats","params":{},"token":")" + t.substr(0, 20),
  };
  ProcessLog::get().clear();
  for (const auto& body : frames) {
    FrameSocket s = server_->connect();
    ASSERT_TRUE(s.send_frame(body, soon()).ok());
    EXPECT_TRUE(s.peer_closed(soon(5s)));
  }
  EXPECT_TRUE(server_->call("capabilities").result.has_value());
  std::this_thread::sleep_for(50ms);
  const std::string log = ProcessLog::get().text();
  EXPECT_EQ(ProcessLog::get().count("malformed frame: "), 7u) << log;
  EXPECT_EQ(log.find(t.substr(0, 16)), std::string::npos) << log;
  EXPECT_EQ(log.find(t.substr(16)), std::string::npos) << log;
  EXPECT_NE(log.find("at line 1 column"), std::string::npos) << log;  // the position stays
}

TEST(Redaction, DropsTheRawQuoteAndLongHexRuns) {
  struct Case {
    std::string in, out;
  };
  const std::string t(kToken);
  for (const Case& c : std::vector<Case>{
           {"syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
            "\\u0001; last read: '\"" + t + "<U+0001>' at line 1 column 80",
            "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
            "\\u0001 at line 1 column 80"},
           {"syntax error; last read: '\"" + t, "syntax error"},
           {"invalid type: string \"" + t + "\", expected u64 at line 1 column 40",
            "invalid type: string \"<redacted>\", expected u64 at line 1 column 40"},
           {"method " + t.substr(0, 15) + " stays", "method " + t.substr(0, 15) + " stays"},
           {"missing field `params` at line 1 column 25", "missing field `params` at line 1 column 25"},
       }) {
    EXPECT_EQ(redact_request_text(c.in), c.out);
  }
}

// A LocalIndex whose outline has `rows` symbols, paged as asked.
class TallIndex : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  std::uint64_t rows = 0;
  std::uint64_t asked = 0;
  Result<SymbolPage> file_outline(std::string, bool, std::uint64_t limit, std::uint64_t offset) override {
    asked = limit;
    SymbolPage page;
    page.total = rows;
    for (std::uint64_t i = offset; i < rows && page.rows.size() < limit; ++i) {
      SymbolRow r;
      r.id = static_cast<std::int64_t>(i);
      r.name = "s";
      page.rows.push_back(std::move(r));
    }
    return page;
  }
};

TEST_F(FrontDoor, APageTooLargeForOneReplyIsRefusedBeforeItIsBuiltWhole) {
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  auto index = std::make_shared<TallIndex>(std::move(pool).value());
  TestServer server(index, project_.root());
  const PageRows bound = page_rows<SymbolRow>(1'000'000'000);
  ASSERT_GT(bound.most, 1000u);

  // A population that fits is answered whole, whatever the limit.
  index->rows = 30;
  auto small = server.call("file_outline", Json{{"path", "a.py"}, {"limit", 1'000'000'000}});
  ASSERT_TRUE(small.result.has_value());
  EXPECT_EQ((*small.result)[0].size(), 30u);
  EXPECT_EQ(index->asked, bound.most + 1);  // the query was never asked for more

  // One that cannot fit is refused, and so is "no limit" (2^63 and above).
  index->rows = bound.most + 10;
  for (std::uint64_t limit : {std::uint64_t{1'000'000'000}, std::uint64_t{1} << 63}) {
    auto big = server.call("file_outline", Json{{"path", "a.py"}, {"limit", limit}}, std::string(kToken), 1, 60s);
    ASSERT_TRUE(big.error.has_value());
    EXPECT_EQ(big.error->code, -3);
    EXPECT_EQ(big.error->message, "`limit` " + std::to_string(limit) +
                                      " asks for more rows than one reply can carry (at most " +
                                      std::to_string(bound.most) + " rows of " + std::to_string(bound.row_bytes) +
                                      " bytes or more fit in 16777216 bytes); ask for fewer and page on with `offset`");
    EXPECT_EQ(index->asked, bound.most + 1);
  }
  // An ordinary page goes to the query as asked.
  EXPECT_TRUE(server.call("file_outline", Json{{"path", "a.py"}, {"limit", 100}}).result.has_value());
  EXPECT_EQ(index->asked, 100u);
}

// A LocalIndex whose symbol has `population` references, paged as asked;
// it keeps the limits it was asked for.
class HeavyNameIndex : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  std::uint64_t population = 0;
  std::vector<std::uint64_t> asked;
  Result<RefsReply> find_references(std::int64_t, bool, bool, std::optional<ResolutionFilter>, std::uint64_t limit,
                                    std::uint64_t offset) override {
    asked.push_back(limit);
    RefsReply reply;
    reply.counts.visible_total = population;
    for (std::uint64_t i = offset; i < population && reply.rows.size() < limit; ++i) reply.rows.push_back(RefRow{});
    return reply;
  }
};

// The references of a heavy name under a huge limit: counted first, and
// refused without a row built when they cannot fit.
TEST_F(FrontDoor, AHeavyNamesReferencesAreCountedBeforeAnyRowIsBuilt) {
  auto pool = ReadPool::open(project_.db_path(), 2);
  ASSERT_TRUE(pool.ok());
  auto index = std::make_shared<HeavyNameIndex>(std::move(pool).value());
  TestServer server(index, project_.root());
  const PageRows bound = page_rows<RefRow>(0);

  index->population = 1'000'000;
  auto heavy = server.call("find_references", Json{{"symbol_id", 1}, {"limit", 1'000'000'000}});
  ASSERT_TRUE(heavy.error.has_value());
  EXPECT_EQ(heavy.error->code, -3);
  EXPECT_EQ(index->asked, std::vector<std::uint64_t>{0});
  // Past most of them, the rest fits.
  index->asked.clear();
  auto tail = server.call("find_references",
                          Json{{"symbol_id", 1}, {"limit", 1'000'000'000}, {"offset", 1'000'000 - 40}});
  ASSERT_TRUE(tail.result.has_value());
  EXPECT_EQ((*tail.result)[0].size(), 40u);
  EXPECT_EQ(index->asked, (std::vector<std::uint64_t>{0, bound.most + 1}));
  // An ordinary page is asked once, as it is.
  index->asked.clear();
  ASSERT_TRUE(server.call("find_references", Json{{"symbol_id", 1}}).result.has_value());
  EXPECT_EQ(index->asked, std::vector<std::uint64_t>{50});
}

// The bound holds: a row with every member present at its shortest value is
// not shorter on the wire than the bound assumes.
TEST(PageRows, NoRowIsShorterThanTheBound) {
  SymbolRow s;
  s.id = 0;
  s.signature = s.doc = s.container_name = s.qualified_name = s.visibility = s.module = s.stable_handle = "";
  s.parent_id = s.ref_count = 0;
  s.name_fallback_count = s.name_fallback_shape_excluded = 0;
  s.name_fallback_unmeasured = "";
  EXPECT_GE(core::to_json_text(wire::to_wire(s)).size() + 1, shortest_row_bytes<SymbolRow>());
  RefRow r;
  r.snippet = "";
  r.target_id = 0;
  EXPECT_GE(core::to_json_text(wire::to_wire(r)).size() + 1, shortest_row_bytes<RefRow>());
  EXPECT_EQ(shortest_row_bytes<std::string>(), 3u);  // "",
}

}  // namespace
}  // namespace vossik::daemon::testing
