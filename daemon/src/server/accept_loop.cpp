#include "server/accept_loop_internal.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/connection_internal.hpp"
#include "server/protocol_internal.hpp"
#include "server/request_reader_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

using asio::ip::tcp;
using server_detail::ConnectionPermit;
using server_detail::kTarget;
using server_detail::ServerShared;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::socket& socket) {
  asio::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A refused connection is told why before it is closed: one frame, then the
// end of what the server sends, then whatever the peer sent is read until it
// closes its side, for at most a moment. Closing over bytes the peer sent
// and nobody read would reset the connection, and a reset can throw the
// frame away before the client reads it. At most `kMaxRefusing` refusals
// linger at once, each for at most `kRefusalLinger`; beyond them a newcomer
// is closed without a word, as before, so a flood holds few descriptors.
constexpr std::size_t kMaxRefusing = 16;
constexpr auto kRefusalLinger = std::chrono::milliseconds(500);
std::atomic<std::size_t> g_refusing{0};

std::string connection_limit_frame(std::size_t cap) {
  rpc::RpcResponse response;
  response.error = rpc::RpcError{rpc::kConnectionLimit,
                                 "it serves at most " + std::to_string(cap) +
                                     " connections at once, and every one is in use by a client with the token",
                                 std::nullopt};
  auto body = rpc::encode_response(response);
  if (!body.ok()) return {};
  const auto header = rpc::frame_header(static_cast<std::uint32_t>(body->size()));
  std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
  return frame + *body;
}

asio::awaitable<void> refuse_connection(tcp::socket socket, std::string frame) {
  struct Release {
    ~Release() { g_refusing.fetch_sub(1); }
  } release;
  asio::steady_timer linger(socket.get_executor(), kRefusalLinger);
  linger.async_wait([&socket](asio::error_code e) {
    if (e) return;
    asio::error_code ignored;
    socket.cancel(ignored);
  });
  auto [written, n] = co_await asio::async_write(socket, asio::buffer(frame), kNothrow);
  asio::error_code ignored;
  if (!written) {
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    for (;;) {
      auto [read, got] = co_await socket.async_read_some(asio::buffer(sink), kNothrow);
      if (read) break;
    }
  }
  linger.cancel();
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<ServerShared> shared) {
  auto& io = shared->runtime->io();
  for (;;) {
    auto [error, socket] = co_await listener->async_accept(asio::any_io_executor(asio::make_strand(io)), kNothrow);
    if (shared->state->shutdown.is_cancelled()) break;
    if (error) {
      VOSSIK_WARN(kTarget, "accept failed", log::field("error", error.message()));
      continue;
    }
    std::string peer = endpoint_text(socket);
    auto executor = socket.get_executor();
    // A slot is taken without waiting: the loop never blocks on the cap and
    // keeps shedding connections beyond it.
    auto admitted = shared->admission->admit(peer, executor);
    if (!admitted) {
      VOSSIK_WARN(kTarget, "connection cap reached; dropping connection", log::field("peer", peer),
                  log::field("cap", shared->limits.max_connections));
      if (g_refusing.fetch_add(1) < kMaxRefusing) {
        std::string frame = connection_limit_frame(shared->limits.max_connections);
        asio::co_spawn(executor, refuse_connection(std::move(socket), std::move(frame)), [](std::exception_ptr) {});
      } else {
        g_refusing.fetch_sub(1);
        asio::error_code ignored;
        socket.close(ignored);
      }
      continue;
    }
    if (auto evicted = std::move(admitted->evicted)) {
      VOSSIK_DEBUG(kTarget, "closing the oldest connection without the token to admit a new one",
                   log::field("peer", evicted->peer), log::field("admitted", peer));
      asio::post(evicted->executor, [evicted] {
        if (evicted->evicted && evicted->reader != nullptr) evicted->reader->evict();
      });
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor,
                   server_detail::connection_task(std::move(socket), std::move(peer),
                                                  ConnectionPermit(shared, std::move(admitted->slot))),
                   [](std::exception_ptr) {});
  }
  VOSSIK_INFO(kTarget, "RPC accept loop received shutdown signal");
  asio::error_code ignored;
  listener->close(ignored);
}

}  // namespace

AcceptLoopHandle spawn_accept_loop(RpcRuntime& runtime, tcp::acceptor listener, std::filesystem::path project_root,
                                   std::shared_ptr<IndexBackend> backend, std::shared_ptr<ServerState> state,
                                   ServerLimits limits) {
  auto shared = std::make_shared<ServerShared>();
  shared->runtime = &runtime;
  shared->root_text = platform::lossy_utf8(project_root.native());
  shared->project_root = std::move(project_root);
  shared->backend = std::move(backend);
  shared->state = state;
  shared->limits = limits;
  shared->admission = std::make_unique<server_detail::Admission>(limits.max_connections, limits.max_unauthenticated);

  VOSSIK_INFO(kTarget, "RPC accept loop starting", log::field("port", state->port));
  auto strand = asio::make_strand(runtime.io());
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  // Cancelling the shutdown token wakes the pending accept on the loop's strand.
  state->shutdown.on_cancel([strand, acceptor] {
    asio::post(strand, [acceptor] {
      asio::error_code ignored;
      acceptor->cancel(ignored);
    });
  });
  auto done = std::make_shared<std::promise<void>>();
  AcceptLoopHandle handle = done->get_future().share();
  asio::co_spawn(strand, accept_loop(acceptor, shared), [done](std::exception_ptr) { done->set_value(); });
  return handle;
}

}  // namespace vossik::daemon
