/*
 * Accepts connections on the listener and starts one detached coroutine for each, until the
 * shutdown token is cancelled. `spawn_accept_loop` gathers what the connections share in one
 * `ServerShared`, ties the token to the listener and hands back a future that becomes ready when
 * the loop has ended. The loop registers each socket with the shared admission before its task
 * starts, and closes whichever connection had to give way. The listener is used on one strand,
 * while each accepted socket gets a strand of its own.
 */
#include "server/accept_loop_internal.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "server/connection_internal.hpp"
#include "server/request_reader_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

using asio::ip::tcp;
using server_detail::ConnectionPermit;
using server_detail::kTarget;
using server_detail::ServerShared;
// Awaiting with this token yields the error code as part of the result and throws nothing, so a
// failed accept stays an ordinary case inside the loop.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// The lookup fails when, for example, the peer has already disconnected; the text is only a label,
// so the connection goes on as `unknown`.
std::string endpoint_text(const tcp::socket& socket) {
  asio::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<ServerShared> shared) {
  auto& io = shared->runtime->io();
  for (;;) {
    auto [error, socket] = co_await listener->async_accept(asio::any_io_executor(asio::make_strand(io)), kNothrow);
    // Shutdown is tested before the error because cancelling the acceptor completes the accept
    // with an error too; in the other order the loop would log it and start another accept.
    if (shared->state->shutdown.is_cancelled()) break;
    if (error) {
      VOSSIK_WARN(kTarget, "accept failed", log::field("error", error.message()));
      continue;
    }
    std::string peer = endpoint_text(socket);
    // Taken before the socket is moved into the task, since the admission, and later `co_spawn`,
    // need this connection's strand.
    auto executor = socket.get_executor();
    // A place is taken without waiting: the loop never blocks on the cap
    // and keeps shedding connections without the token beyond their share.
    auto admitted = shared->admission->admit(peer, executor);
    if (auto evicted = std::move(admitted.evicted)) {
      VOSSIK_DEBUG(kTarget, "closing the oldest connection without the token to admit a new one",
                   log::field("peer", evicted->peer), log::field("admitted", peer));
      server_detail::close_evicted(evicted);
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor,
                   server_detail::connection_task(std::move(socket), std::move(peer),
                                                  ConnectionPermit(shared, std::move(admitted.slot))),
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
  // Must come before the next line, which moves `project_root` away.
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
  // The completion handler sets the promise even if the loop ended by an exception, so whoever
  // waits on the handle is released in either case and sees no exception.
  asio::co_spawn(strand, accept_loop(acceptor, shared), [done](std::exception_ptr) { done->set_value(); });
  return handle;
}

}  // namespace vossik::daemon
