/*
 * Drives the serve loop through a pipe transport with stub handlers, so that threading and answer
 * order are tested apart from real request handling. Each test feeds request lines, runs
 * serve_session and compares the exact lines written. The session must first be opened, either by
 * handshake or by passing the initialize line to classify_inbound. Where a request has to stay
 * pending, its handler waits on a gate and the loop runs on a second thread, which is joined
 * before the final output is read.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/transport_test_support.hpp"
#include "server/serve_internal.hpp"

namespace vossik::mcp_server {
namespace {

using testing::PipeTransport;

const std::string kServeInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The closing newline ends the message, as the transport takes one message per line. The method is
// inserted without escaping, so pass plain names only.
std::string request(int id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
}

// A gate the test opens once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a release that came before the wait, as well as spurious wakeups.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex so that a waiter between its check and its sleep cannot
      // miss the signal.
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Serve, AThrowingHandlerIsAnsweredInternalErrorAndTheSessionGoesOn) {
  PipeTransport pipes;
  IndexServer server;
  SessionState session;
  std::vector<std::string> panics;
  ServeOptions options;
  options.handler = [](const IndexServer& s, SessionState& st, const ClientMessage& m) -> Answer {
    if (m.method == "boom") throw std::runtime_error("handler failed");
    if (m.method == "initialize") return Answer::ok(Json::object());
    (void)s;
    (void)st;
    return Answer::ok(Json::object());
  };
  // The hook receives the exception's text, while the client gets only "internal error".
  options.on_request_panic = [&](std::string_view what) { panics.emplace_back(what); };
  options.workers = 1;  // one worker: answers come in request order
  // The handshake consumes the first line and serve_session the other two. Request 2 is there to
  // show that the only worker survives the throw.
  pipes.feed(kServeInitialize + "\n" + request(1, "boom") + request(2, "ping"));
  ASSERT_TRUE(handshake(server, session, pipes.transport(), options).ok());
  EXPECT_EQ(serve_session(server, session, pipes.transport(), options), QuitReason::Closed);
  pipes.join_feeder();
  EXPECT_EQ(pipes.output_lines(), (std::vector<std::string>{
                                      R"({"jsonrpc":"2.0","id":0,"result":{}})",
                                      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error"}})",
                                      R"({"jsonrpc":"2.0","id":2,"result":{}})",
                                  }));
  EXPECT_EQ(panics, std::vector<std::string>{"handler failed"});
}

TEST(Serve, ResponsesFollowCompletionOrderAndCancelledOnesAreDropped) {
  PipeTransport pipes;
  IndexServer server;
  SessionState session;
  Gate slow_gate;
  Gate cancelled_gate;
  ServeOptions options;
  // Two workers are held at the gates, so at least a third is needed for requests 3 and 4 to
  // finish.
  options.workers = 4;
  options.handler = [&](const IndexServer&, SessionState&, const ClientMessage& m) -> Answer {
    if (m.method == "slow") slow_gate.wait();
    if (m.method == "cancelme") cancelled_gate.wait();
    return Answer::ok(Json::object());
  };
  ASSERT_TRUE(pipes.transport().classify_inbound(kServeInitialize));  // opened by hand: no handshake here
  // The reader takes lines in order: once request 4 is answered, the
  // cancellation before it has been recorded.
  pipes.feed(request(1, "slow") + request(2, "cancelme") + request(3, "fast") +
                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})" + "\n" +
                 request(4, "marker"),
             false);
  std::thread serving([&] { (void)serve_session(server, session, pipes.transport(), options); });
  // A set, because 3 and 4 may finish in either order. Both are read before a gate opens, which
  // proves they did not wait for request 1.
  std::set<std::string> early = {pipes.next_output_line(), pipes.next_output_line()};
  EXPECT_EQ(early, (std::set<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{}})",
                                          R"({"jsonrpc":"2.0","id":4,"result":{}})"}));
  // The cancelled handler now completes normally, and its answer must still not be written.
  cancelled_gate.release();
  slow_gate.release();
  pipes.close_input();
  serving.join();
  EXPECT_EQ(pipes.output_lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
}

TEST(Serve, TheEndOfInputWaitsForPendingAnswersWithinTheDrainTime) {
  PipeTransport pipes;
  IndexServer server;
  SessionState session;
  Gate gate;
  ServeOptions options;
  // Far longer than the test needs, so a slow machine does not hit the limit.
  options.drain_limit = std::chrono::minutes(5);
  options.handler = [&](const IndexServer&, SessionState&, const ClientMessage&) -> Answer {
    gate.wait();
    return Answer::ok(Json::object());
  };
  ASSERT_TRUE(pipes.transport().classify_inbound(kServeInitialize));
  pipes.feed(request(1, "ping"));  // then end of input
  std::thread serving([&] { (void)serve_session(server, session, pipes.transport(), options); });
  // The input has been written in full before the gate opens, so the request is still pending at
  // that point.
  pipes.join_feeder();
  gate.release();
  serving.join();
  EXPECT_EQ(pipes.output_lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  EXPECT_TRUE(pipes.transport().output()->closed());
}

}  // namespace
}  // namespace vossik::mcp_server
