// One connection: read a request frame within the idle window, check the
// token, run the call in its lane (whose thread logs it and sends what the
// socket takes of the response), write the rest, and again. One call at a
// time, so responses come back in request order.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/call_deadline_internal.hpp"
#include "server/call_runner_internal.hpp"
#include "server/connection_internal.hpp"
#include "server/protocol_internal.hpp"
#include "server/redaction_internal.hpp"
#include "server/request_reader_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon::server_detail {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> g_task_counter{0};

// The frame of `body` from byte `sent` on, header and body in one gathered
// write without copying the body.
asio::awaitable<std::optional<std::string>> write_rest(tcp::socket& socket, const std::string& body, std::size_t sent) {
  auto header = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header) + std::min(sent, header.size()),
                                            asio::buffer(body) + (sent > header.size() ? sent - header.size() : 0)};
  auto [error, written] = co_await asio::async_write(socket, buffers, kNothrow);
  (void)written;
  if (error) co_return error.message();
  co_return std::nullopt;
}

// Writes what the socket takes at once of the frame of `body`, from the
// call's own thread: the network threads were the limit of many clients
// asking short reads, and the loopback send (which delivers to the peer and
// wakes it) was most of their work. The bytes written, or the failure's text.
struct SentNow {
  std::size_t bytes = 0;
  std::optional<std::string> error;
};
SentNow send_without_waiting(int fd, const std::string& body) {
  const auto header = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
  const std::size_t total = header.size() + body.size();
  SentNow sent;
  while (sent.bytes < total) {
    std::array<iovec, 2> parts{};
    int count = 0;
    if (sent.bytes < header.size()) {
      parts[count++] = iovec{const_cast<unsigned char*>(header.data()) + sent.bytes, header.size() - sent.bytes};
      parts[count++] = iovec{const_cast<char*>(body.data()), body.size()};
    } else {
      const std::size_t at = sent.bytes - header.size();
      parts[count++] = iovec{const_cast<char*>(body.data()) + at, body.size() - at};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t written = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written > 0) {
      sent.bytes += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the network thread writes the rest once the peer reads
    } else {
      sent.error = std::error_code(written < 0 ? errno : EPIPE, std::system_category()).message();
      break;
    }
  }
  return sent;
}

// What a call hands back to its connection: the encoded response body (or
// the encoder's refusal) and how much of the frame its thread wrote.
struct EncodedReply {
  Result<std::string> body = std::string();
  SentNow sent;
  // The request, handed back so that it is freed on the network thread that
  // decoded it: freed on the call's thread, every call's parameters took the
  // lock of the network thread's allocator arena, and the call threads
  // queued on it.
  std::optional<rpc::RpcRequest> spent;
  // The client closed its connection while the call ran; nothing was sent.
  bool client_gone = false;
};

// Runs `job` on the call pool and resumes the connection on its own
// executor with the result; `spawn_error` is set instead when the pool could
// not take the job.
asio::awaitable<std::tuple<std::optional<EncodedReply>, std::string>> on_call_pool(
    CallPool& pool, std::function<EncodedReply()> job) {
  auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
    using Handler = decltype(handler);
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*shared_handler);
    Status submitted = pool.submit([shared_handler, executor, job = std::move(job)]() mutable {
      std::optional<EncodedReply> reply = job();
      asio::post(executor, [shared_handler, reply = std::move(reply)]() mutable {
        (*shared_handler)(std::move(reply), std::string());
      });
    });
    if (!submitted.ok()) {
      asio::post(executor, [shared_handler, text = submitted.error().message()]() mutable {
        (*shared_handler)(std::optional<EncodedReply>(), text);
      });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<EncodedReply>, std::string)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

// Serves requests until the peer leaves, goes quiet or misbehaves; a
// transport error comes back as its text.
asio::awaitable<std::optional<std::string>> serve_connection(tcp::socket& socket, RequestReader& reader,
                                                             ServerShared& shared,
                                                             const std::shared_ptr<AdmissionSlot>& slot_ptr) {
  AdmissionSlot& slot = *slot_ptr;
  bool authenticated = false;
  for (;;) {
    const auto window = authenticated ? shared.limits.idle_after_auth : shared.limits.idle_before_auth;
    if (authenticated) mark_idle(slot);
    FrameRead read = co_await reader.next(Clock::now() + window, shared.limits.body_timeout);
    mark_busy(slot);
    if (read.end == ReadEnd::Idle) {
      VOSSIK_DEBUG(kTarget, "connection idle; closing (client reconnects on demand)",
                   log::display("idle", rpc::duration_text(window)), log::field("authenticated", authenticated));
      co_return std::nullopt;
    }
    if (read.end == ReadEnd::EndOfStream || read.end == ReadEnd::Evicted) co_return std::nullopt;
    if (read.end == ReadEnd::Transport) co_return std::move(read.error);

    auto decoded = rpc::decode_request(read.body);
    read.body = std::string();  // the request may be large; keep only the decoded form
    if (!decoded.ok()) co_return "malformed frame: " + redact_request_text(decoded.error().message());
    rpc::RpcRequest request = std::move(decoded).value();

    if (!token_matches(request.token ? &*request.token : nullptr, shared.state->token)) {
      VOSSIK_WARN(kTarget, "rejecting RPC request with missing/invalid capability token",
                  log::field("method", redact_request_text(request.method)));
      rpc::RpcResponse refusal;
      refusal.id = request.id;
      refusal.error = rpc::RpcError{rpc::kBadToken, rpc::bad_token_message(shared.root_text), std::nullopt};
      auto body = rpc::encode_response(refusal);
      if (!body.ok()) co_return body.error().message();
      co_return co_await write_rest(socket, *body, 0);
    }
    // Its place may have gone to a newcomer while this request was on its
    // way; it is admitted all the same, as a newcomer would be. At the cap
    // it takes the slot of the connection idle longest.
    if (!authenticated) {
      Admission::Authenticated admitted = shared.admission->authenticate(slot_ptr);
      if (!admitted.admitted) {
        VOSSIK_WARN(kTarget, "connection cap reached; dropping connection", log::field("peer", slot.peer),
                    log::field("cap", shared.limits.max_connections));
        // Told why before the close, so its client can say the daemon is
        // at its limit rather than that it went away.
        rpc::RpcResponse refusal;
        refusal.id = request.id;
        refusal.error = rpc::RpcError{rpc::kConnectionLimit,
                                      "it serves at most " + std::to_string(shared.limits.max_connections) +
                                          " connections at once, and every one is in use by a client with the token",
                                      std::nullopt};
        auto body = rpc::encode_response(refusal);
        if (!body.ok()) co_return body.error().message();
        (void)co_await write_rest(socket, *body, 0);
        co_return std::nullopt;
      }
      if (auto evicted = std::move(admitted.evicted)) {
        VOSSIK_DEBUG(kTarget, "closing the connection idle longest to admit a new one",
                     log::field("peer", evicted->peer), log::field("admitted", slot.peer));
        close_evicted(evicted);
      }
      reader.readmit();
    }
    // A connection whose slot went to a newcomer while its request was on
    // its way is answered, then closed.
    const bool last = authenticated && slot.evicted;
    authenticated = true;
    shared.state->touch();

    const auto started = Clock::now();
    const std::uint64_t task = ++g_task_counter;
    std::string method = request.method;
    auto job = [backend = shared.backend, root = shared.project_root, request = std::move(request), task, started,
                fd = socket.native_handle(), watch = &shared.runtime->watch()]() mutable -> EncodedReply {
      const ReadShare share = read_share_of(request.method);
      CallReply reply;
      bool client_gone = false;
      {
        CallWatch::Watched watched(*watch, fd, request.method, share == ReadShare::Long);
        reply = run_blocking_call(*backend, root, request.method, request.params, task, call_deadline(), started,
                                  &watched.stop(), share);
        client_gone = watched.stop().load(std::memory_order_relaxed);
      }
      rpc::RpcResponse response;
      response.id = request.id;
      const bool ok = reply.outcome.ok();
      response.result = std::move(reply.outcome.result);
      response.error = std::move(reply.outcome.error);
      response.index_reads = std::move(reply.evidence);
      EncodedReply encoded{reply.outcome.result_text ? rpc::encode_response(response, *reply.outcome.result_text)
                                                     : rpc::encode_response(response),
                           SentNow{}, std::nullopt};
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      VOSSIK_INFO(kTarget, "rpc call", log::field("method", redact_request_text(request.method)),
                  log::field("elapsed_ms", elapsed_ms),
                  log::field("outcome", ok ? "ok" : "error"));
      encoded.client_gone = client_gone;
      if (encoded.body.ok() && !client_gone) encoded.sent = send_without_waiting(fd, *encoded.body);
      encoded.spent = std::move(request);
      return encoded;
    };
    auto [reply, spawn_error] = co_await on_call_pool(shared.runtime->lane_for(method), std::move(job));
    if (!reply) co_return spawn_error;
    // Nobody reads an answer to a client that has gone.
    if (reply->client_gone) co_return std::nullopt;
    if (!reply->body.ok()) co_return reply->body.error().message();
    if (reply->sent.error) co_return std::move(reply->sent.error);
    if (reply->sent.bytes < rpc::FRAME_HEADER_BYTES + reply->body->size()) {
      if (auto failed = co_await write_rest(socket, *reply->body, reply->sent.bytes)) co_return failed;
    }
    if (last) co_return std::nullopt;
  }
}

// The connection's requests served, a failure given back as its text:
// nothing a peer sends may reach the accept loop, and the watch beside it
// ends only when this does.
asio::awaitable<std::optional<std::string>> serve_guarded(tcp::socket& socket, RequestReader& reader,
                                                          ServerShared& shared,
                                                          const std::shared_ptr<AdmissionSlot>& slot) {
  try {
    co_return co_await serve_connection(socket, reader, shared, slot);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace

void close_evicted(const std::shared_ptr<AdmissionSlot>& slot) {
  asio::post(slot->executor, [slot] {
    if (slot->evicted && slot->reader != nullptr) slot->reader->evict();
  });
}

asio::awaitable<void> connection_task(tcp::socket socket, std::string peer, ConnectionPermit permit) {
  VOSSIK_DEBUG(kTarget, "client connected", log::field("peer", peer));
  ServerShared& shared = permit.shared();
  const auto shortest_window =
      std::min({shared.limits.idle_before_auth, shared.limits.idle_after_auth, shared.limits.body_timeout});
  RequestReader reader(socket, shortest_window);
  AdmissionSlot& slot = permit.slot();
  // An eviction posted to this strand before the reader existed finds the
  // slot marked; one posted after finds the reader.
  slot.reader = &reader;
  if (slot.evicted) reader.evict();
  auto served = co_await (serve_guarded(socket, reader, shared, permit.slot_ptr()) || reader.watch());
  slot.reader = nullptr;
  std::optional<std::string> failure = served.index() == 0 ? std::get<0>(std::move(served)) : std::nullopt;
  if (failure) {
    VOSSIK_WARN(kTarget, "client connection closed on transport error", log::field("peer", peer),
                log::field("error", *failure));
  }
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace vossik::daemon::server_detail
