// The transport over standard input and output: one JSON-RPC message per
// line; bad input is answered with a JSON-RPC error of the transport's own
// and never ends the session; until `initialize` only `initialize` and
// `ping` reach the session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stdio/client_message_internal.hpp"
#include "stdio/output_internal.hpp"

namespace vossik::mcp_server {

inline constexpr std::string_view kStdioTarget = "vossik_mcp::stdio";

// A line longer than this is discarded unread and answered with an error.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// The pending buffer is cut back to this capacity once it is empty again.
inline constexpr std::size_t kIdleBufferBytes = 65536;
// Transport-level error replies waiting for the writer. While this many wait,
// the reader waits too: it stops reading standard input until the writer
// has caught up, so no reply to a request with an id is ever dropped, and a
// client that does not read its replies cannot make the queue grow without
// bound.
inline constexpr std::size_t kMaxQueuedErrorReplies = 1024;
// How much of an over-long line's start is read for its `id`.
inline constexpr std::size_t kLeadingIdScanBytes = 64 * 1024;

// The `id` member of a JSON-RPC object whose text begins `line_start` (the
// rest of it may be missing), when that member and its scalar value come
// within `kLeadingIdScanBytes` and before anything undecodable.
std::optional<Json> leading_request_id(std::string_view line_start);

// The transport-level error replies and the thread that writes them.
class ErrorReplyQueue {
 public:
  explicit ErrorReplyQueue(std::shared_ptr<OutputSlot> out);
  ~ErrorReplyQueue();
  ErrorReplyQueue(const ErrorReplyQueue&) = delete;
  ErrorReplyQueue& operator=(const ErrorReplyQueue&) = delete;

  // Queues one reply, first waiting while the queue is full.
  void push(Json reply);
  // Waits until every queued reply has been written, at most `limit`; true
  // when the queue is empty.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void run();

  std::shared_ptr<OutputSlot> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

class TolerantStdio {
 public:
  // Reads `in_fd` and writes `out_fd` (standard input and output in the
  // program). Starts the error-reply writer.
  TolerantStdio(int in_fd, int out_fd);

  // The next message that passes the judging of its line, or nothing at the
  // end of input (and from then on). One caller at a time.
  std::optional<ClientMessage> stdin_line_reader();

  // Judges one line (without its LF): yields the message or nothing.
  std::optional<ClientMessage> classify_inbound(std::string_view line);

  // Logs one rejection and queues its error reply; `id` null for none.
  void reject_inbound(const Json& id, std::int64_t code, std::string message);

  Status send(const Json& message) { return send_message(*out_, message); }
  // One message already written as JSON text, with its line end.
  Status send_line(std::string_view line) { return out_->write_stdout_line(line); }
  // Lets the queued error replies out (at most `limit`), then closes the
  // output: later sends fail with "transport is closed".
  void close(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    errors_.wait_idle(limit);
    out_->close_output();
  }

  const std::shared_ptr<OutputSlot>& output() const { return out_; }
  ErrorReplyQueue& error_replies() { return errors_; }
  bool initialized() const { return initialized_; }
  // Capacity of the pending-line buffer (tests and the benchmark).
  std::size_t pending_capacity() const { return pending_.capacity(); }

 private:
  // Reads more bytes into the pending line; sets the at-end flag.
  void fill();
  // The next complete line in the pending buffer (without LF and one CR),
  // if there is one; `consume_line` then takes it out.
  std::optional<std::string_view> next_line();
  void consume_line();
  // Empties the pending line and cuts its capacity back to the idle size.
  void reset_pending();

  int in_fd_;
  std::shared_ptr<OutputSlot> out_;
  ErrorReplyQueue errors_;
  std::string pending_;
  std::size_t start_ = 0;      // bytes of `pending_` before this are consumed
  std::size_t scanned_ = 0;    // bytes after `start_` known to hold no LF
  std::size_t consumed_ = 0;   // length of the line `next_line` gave, with its LF
  bool discarding_ = false;    // inside a line that went over the limit
  Json discarded_id_;          // the `id` read from that line's start, or null
  bool at_end_ = false;
  bool initialized_ = false;
};

}  // namespace vossik::mcp_server
