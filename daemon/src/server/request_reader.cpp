#include "server/request_reader_internal.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/protocol_internal.hpp"

namespace vossik::daemon::server_detail {

namespace {

constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
// What one receive asks for at least, and the size a buffer grown for a
// large frame goes back to.
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

RequestReader::RequestReader(asio::ip::tcp::socket& socket, std::chrono::milliseconds shortest_window)
    : socket_(socket),
      timer_(socket.get_executor()),
      shortest_window_(std::max(shortest_window, std::chrono::milliseconds(1))) {}

void RequestReader::arm(Clock::time_point at, bool body_limit) {
  deadline_ = at;
  body_deadline_ = body_limit;
  reading_ = true;
  fired_ = Fired::None;
  if (at < watch_wakes_) timer_.cancel();
}

void RequestReader::make_room(std::size_t frame_bytes) {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const std::size_t want = std::max(frame_bytes, end_ + kChunk);
  if (buffer_.size() < want) {
    buffer_.resize(want);
  } else if (buffer_.size() > 4 * kChunk && want <= 2 * kChunk) {
    buffer_.resize(2 * kChunk);
    buffer_.shrink_to_fit();
  }
}

FrameRead RequestReader::done(FrameRead read) {
  reading_ = false;
  return read;
}

std::uint32_t RequestReader::announced_length() const {
  std::array<unsigned char, rpc::FRAME_HEADER_BYTES> header{};
  std::memcpy(header.data(), buffer_.data() + start_, rpc::FRAME_HEADER_BYTES);
  return rpc::frame_length(header);
}

std::optional<FrameRead> RequestReader::whole_frame() {
  if (end_ - start_ < rpc::FRAME_HEADER_BYTES) return std::nullopt;
  const std::uint32_t length = announced_length();
  if (length > rpc::MAX_REQUEST_FRAME_BYTES) {
    return FrameRead{ReadEnd::Transport, {}, rpc::frame_too_large_text(length, rpc::MAX_REQUEST_FRAME_BYTES)};
  }
  if (end_ - start_ - rpc::FRAME_HEADER_BYTES < length) return std::nullopt;
  FrameRead frame{ReadEnd::Frame, buffer_.substr(start_ + rpc::FRAME_HEADER_BYTES, length), {}};
  start_ += rpc::FRAME_HEADER_BYTES + length;
  if (start_ == end_) start_ = end_ = 0;
  return frame;
}

void RequestReader::evict() {
  evicted_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
}

FrameRead RequestReader::end_evicted() {
  // One read of the bytes already in the socket: an evicted connection
  // waits for nothing more, and a peer that keeps sending cannot hold the
  // strand here.
  std::optional<FrameRead> frame = whole_frame();
  if (!frame) {
    asio::error_code error;
    const std::size_t ready = socket_.available(error);
    if (!error && ready > 0) {
      make_room(end_ - start_ + ready);
      end_ += socket_.read_some(asio::buffer(buffer_.data() + end_, ready), error);
      frame = whole_frame();
    }
  }
  if (frame && frame->end == ReadEnd::Frame) return done(std::move(*frame));
  return done(FrameRead{ReadEnd::Evicted, {}, {}});
}

asio::awaitable<FrameRead> RequestReader::next(Clock::time_point idle_deadline, std::chrono::milliseconds body_limit) {
  if (evicted_) co_return end_evicted();
  arm(idle_deadline, false);
  bool header_in = false;
  std::uint32_t length = 0;
  for (;;) {
    if (auto frame = whole_frame()) co_return done(std::move(*frame));
    if (end_ - start_ >= rpc::FRAME_HEADER_BYTES) {
      length = announced_length();
      if (!header_in) {
        header_in = true;
        const Clock::time_point body_deadline = Clock::now() + body_limit;
        if (body_deadline < idle_deadline) arm(body_deadline, true);
      }
      make_room(rpc::FRAME_HEADER_BYTES + length);
    } else {
      make_room(rpc::FRAME_HEADER_BYTES);
    }
    auto [error, got] =
        co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_), kNothrow);
    end_ += got;
    if (evicted_) co_return end_evicted();
    if (fired_ == Fired::Idle) co_return done(FrameRead{ReadEnd::Idle, {}, {}});
    if (fired_ == Fired::Body) {
      co_return done(FrameRead{ReadEnd::Transport, {}, rpc::frame_body_late_text(length, body_limit)});
    }
    if (error) {
      // A close before the whole header, at once or after a few bytes, is
      // the peer's quiet goodbye.
      if (error == asio::error::eof && !header_in && end_ - start_ < rpc::FRAME_HEADER_BYTES) {
        co_return done(FrameRead{ReadEnd::EndOfStream, {}, {}});
      }
      co_return done(FrameRead{ReadEnd::Transport, {}, error.message()});
    }
  }
}

asio::awaitable<void> RequestReader::watch() {
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    const Clock::time_point now = Clock::now();
    if (reading_ && now >= deadline_) {
      fired_ = body_deadline_ ? Fired::Body : Fired::Idle;
      reading_ = false;
      asio::error_code ignored;
      socket_.cancel(ignored);
    }
    // While no read is pending the watch wakes within the shortest window,
    // so the next read's deadline never lies before its wake.
    watch_wakes_ = reading_ ? deadline_ : now + shortest_window_;
    timer_.expires_at(watch_wakes_);
    // Woken early (a deadline moved before the wake) or on time: look again.
    (void)co_await timer_.async_wait(kNothrow);
  }
}

}  // namespace vossik::daemon::server_detail
