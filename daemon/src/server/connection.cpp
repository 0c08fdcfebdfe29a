// One connection: read a request frame within the idle window, check the
// token, run the call in its lane, write the response, and again. One
// call at a time, so responses come back in request order.
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/call_deadline_internal.hpp"
#include "server/call_runner_internal.hpp"
#include "server/connection_internal.hpp"
#include "server/protocol_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon::server_detail {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> g_task_counter{0};

enum class ReadEnd { Frame, EndOfStream, Idle, Transport };

struct FrameRead {
  ReadEnd end = ReadEnd::Frame;
  std::string body;
  std::string error;
};

// Reads one request frame; `idle_deadline` bounds the whole read, the body
// limit runs from the moment the header is in.
asio::awaitable<FrameRead> read_request_frame(tcp::socket& socket, asio::steady_timer& timer,
                                              Clock::time_point idle_deadline, std::chrono::milliseconds body_limit) {
  std::array<unsigned char, 4> header{};
  timer.expires_at(idle_deadline);
  auto got_header = co_await (asio::async_read(socket, asio::buffer(header), kNothrow) || timer.async_wait(kNothrow));
  if (got_header.index() == 1) co_return FrameRead{ReadEnd::Idle, {}, {}};
  auto [header_error, header_bytes] = std::get<0>(got_header);
  (void)header_bytes;
  // A close before the whole header, at once or after a few bytes, is the
  // peer's quiet goodbye.
  if (header_error == asio::error::eof) co_return FrameRead{ReadEnd::EndOfStream, {}, {}};
  if (header_error) co_return FrameRead{ReadEnd::Transport, {}, header_error.message()};

  const std::uint32_t length = rpc::frame_length(header);
  if (length > rpc::MAX_REQUEST_FRAME_BYTES) {
    co_return FrameRead{ReadEnd::Transport, {}, rpc::frame_too_large_text(length, rpc::MAX_REQUEST_FRAME_BYTES)};
  }
  std::string body(length, '\0');
  const Clock::time_point body_deadline = Clock::now() + body_limit;
  const bool idle_first = idle_deadline <= body_deadline;
  timer.expires_at(idle_first ? idle_deadline : body_deadline);
  auto got_body = co_await (asio::async_read(socket, asio::buffer(body), kNothrow) || timer.async_wait(kNothrow));
  if (got_body.index() == 1) {
    if (idle_first) co_return FrameRead{ReadEnd::Idle, {}, {}};
    co_return FrameRead{ReadEnd::Transport, {}, rpc::frame_body_late_text(length, body_limit)};
  }
  auto [body_error, body_bytes] = std::get<0>(got_body);
  (void)body_bytes;
  if (body_error) co_return FrameRead{ReadEnd::Transport, {}, body_error.message()};
  co_return FrameRead{ReadEnd::Frame, std::move(body), {}};
}

// Header and body in one gathered write, without copying the body.
asio::awaitable<std::optional<std::string>> write_frame(tcp::socket& socket, const std::string& body) {
  auto header = rpc::frame_header(static_cast<std::uint32_t>(body.size()));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body)};
  auto [error, written] = co_await asio::async_write(socket, buffers, kNothrow);
  (void)written;
  if (error) co_return error.message();
  co_return std::nullopt;
}

// What a call hands back to its connection: the encoded response body (or
// the encoder's refusal) and whether the call succeeded, for the log.
struct EncodedReply {
  bool ok = false;
  Result<std::string> body = std::string();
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
asio::awaitable<std::optional<std::string>> serve_connection(tcp::socket& socket, ServerShared& shared) {
  asio::steady_timer timer(socket.get_executor());
  bool authenticated = false;
  for (;;) {
    const auto window = authenticated ? shared.limits.idle_after_auth : shared.limits.idle_before_auth;
    FrameRead read = co_await read_request_frame(socket, timer, Clock::now() + window, shared.limits.body_timeout);
    if (read.end == ReadEnd::Idle) {
      VOSSIK_DEBUG(kTarget, "connection idle; closing (client reconnects on demand)",
                   log::display("idle", rpc::duration_text(window)), log::field("authenticated", authenticated));
      co_return std::nullopt;
    }
    if (read.end == ReadEnd::EndOfStream) co_return std::nullopt;
    if (read.end == ReadEnd::Transport) co_return std::move(read.error);

    auto decoded = rpc::decode_request(read.body);
    read.body = std::string();  // the request may be large; keep only the decoded form
    if (!decoded.ok()) co_return "malformed frame: " + decoded.error().message();
    rpc::RpcRequest request = std::move(decoded).value();

    if (!token_matches(request.token ? &*request.token : nullptr, shared.state->token)) {
      VOSSIK_WARN(kTarget, "rejecting RPC request with missing/invalid capability token",
                  log::field("method", request.method));
      rpc::RpcResponse refusal;
      refusal.id = request.id;
      refusal.error = rpc::RpcError{rpc::kBadToken, rpc::bad_token_message(shared.root_text), std::nullopt};
      auto body = rpc::encode_response(refusal);
      if (!body.ok()) co_return body.error().message();
      co_return co_await write_frame(socket, *body);
    }
    authenticated = true;
    shared.state->touch();

    const auto started = Clock::now();
    const std::uint64_t task = ++g_task_counter;
    std::string method = request.method;
    auto job = [backend = shared.backend, root = shared.project_root, request = std::move(request), task,
                started]() mutable -> EncodedReply {
      CallReply reply =
          run_blocking_call(*backend, root, request.method, request.params, task, call_deadline(), started);
      rpc::RpcResponse response;
      response.id = request.id;
      const bool ok = reply.outcome.ok();
      response.result = std::move(reply.outcome.result);
      response.error = std::move(reply.outcome.error);
      response.index_reads = std::move(reply.evidence);
      if (reply.outcome.result_text) return EncodedReply{ok, rpc::encode_response(response, *reply.outcome.result_text)};
      return EncodedReply{ok, rpc::encode_response(response)};
    };
    auto [reply, spawn_error] = co_await on_call_pool(shared.runtime->lane_for(method), std::move(job));
    if (!reply) co_return spawn_error;

    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    VOSSIK_INFO(kTarget, "rpc call", log::field("method", method), log::field("elapsed_ms", elapsed_ms),
                log::field("outcome", reply->ok ? "ok" : "error"));
    if (!reply->body.ok()) co_return reply->body.error().message();
    if (auto failed = co_await write_frame(socket, *reply->body)) co_return failed;
  }
}

}  // namespace

asio::awaitable<void> connection_task(tcp::socket socket, std::string peer, ConnectionPermit permit) {
  VOSSIK_DEBUG(kTarget, "client connected", log::field("peer", peer));
  std::optional<std::string> failure;
  try {
    failure = co_await serve_connection(socket, permit.shared());
  } catch (const std::exception& e) {
    // Nothing a peer sends may reach the accept loop.
    failure = e.what();
  }
  if (failure) {
    VOSSIK_WARN(kTarget, "client connection closed on transport error", log::field("peer", peer),
                log::field("error", *failure));
  }
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace vossik::daemon::server_detail
