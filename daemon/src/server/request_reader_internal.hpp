// The request frames of one connection, read through a buffer of its own
// under the connection's read deadlines.
//
// A read costs no timer operation: the deadline is a time point that a
// watch coroutine beside the connection compares when its timer wakes, and
// it cancels the socket's pending read once the deadline has passed. The
// timer is touched again only when a deadline moves before the watch's next
// wake. A header and its body usually arrive in one receive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace vossik::daemon::server_detail {

enum class ReadEnd { Frame, EndOfStream, Idle, Transport, Evicted };

struct FrameRead {
  ReadEnd end = ReadEnd::Frame;
  std::string body;
  std::string error;
};

class RequestReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `shortest_window` is the shortest deadline length a read is given: the
  // watch wakes at least that often while no read is pending, so a read's
  // deadline is never earlier than the watch's next wake.
  RequestReader(asio::ip::tcp::socket& socket, std::chrono::milliseconds shortest_window);

  // The next frame's body; `idle_deadline` bounds the whole read, the body
  // limit runs from the moment the header is in.
  asio::awaitable<FrameRead> next(Clock::time_point idle_deadline, std::chrono::milliseconds body_limit);

  // Runs beside the connection until it is cancelled.
  asio::awaitable<void> watch();

  // Ends the pending read (or the next one) with `ReadEnd::Evicted`: the
  // connection gave its slot to a newcomer. A first frame already whole in
  // the buffer or the socket when the eviction comes is still given back,
  // so that a client whose request was on its way may show the token and
  // stay. On the connection's strand.
  void evict();
  // The evicted connection showed the token and kept a slot after all.
  void readmit() { evicted_ = false; }

 private:
  enum class Fired { None, Idle, Body };
  // Sets the pending read's deadline, waking the watch when it sleeps past it.
  void arm(Clock::time_point at, bool body_limit);
  // Room after the unread bytes for a frame of `frame_bytes` in all (at
  // least a chunk); a buffer grown for a large frame shrinks again.
  void make_room(std::size_t frame_bytes);
  FrameRead done(FrameRead read);
  // The length the unread header announces; the header is in.
  std::uint32_t announced_length() const;
  // The frame whole among the unread bytes, if one is, or the transport
  // error of a header announcing too much.
  std::optional<FrameRead> whole_frame();
  // After an eviction: what has arrived without waiting, and the frame it
  // completes, else `ReadEnd::Evicted`.
  FrameRead end_evicted();

  asio::ip::tcp::socket& socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds shortest_window_;
  std::string buffer_;
  std::size_t start_ = 0, end_ = 0;  // the unread bytes
  bool reading_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point watch_wakes_ = Clock::time_point::max();
  bool body_deadline_ = false;  // the deadline armed is the body limit's
  Fired fired_ = Fired::None;
  bool evicted_ = false;
};

}  // namespace vossik::daemon::server_detail
