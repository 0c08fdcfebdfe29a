/*
 * Sends transport-level error replies from a thread of its own, so the reader does not itself
 * write to standard output. `push` fills a bounded queue and `run` empties it through the shared
 * `OutputSlot`; `mu_` guards the queue, `busy_` and `stopping_`, and one condition variable serves
 * all waiters.
 */
#include <thread>

#include "stdio/tolerant_stdio_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::mcp_server {

struct ErrorReplyQueue::Worker {
  platform::Thread thread;
};

ErrorReplyQueue::ErrorReplyQueue(std::shared_ptr<OutputSlot> out)
    : out_(std::move(out)), worker_(std::make_unique<Worker>()) {
  // The thread uses `this`, so the queue must stay at its address until the destructor has joined
  // the thread.
  auto spawned = platform::Thread::spawn("vossik-mcp-errors", [this] { run(); });
  if (spawned.ok()) {
    worker_->thread = std::move(spawned).value();
  } else {
    // Without a writer the replies are lost; the session goes on.
    VOSSIK_ERROR(kStdioTarget, "starting the transport-level error writer", log::field("error", spawned.error()));
    // With this set, `push` drops replies at once instead of waiting for room that no thread would
    // make, and `wait_idle` returns true.
    stopping_ = true;
  }
}

ErrorReplyQueue::~ErrorReplyQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_->thread.joinable()) (void)worker_->thread.join();
}

void ErrorReplyQueue::push(Json reply) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A full queue blocks the caller, which holds back the reading of further input until the
    // writer catches up.
    cv_.wait(lock, [&] { return stopping_ || queue_.size() < kMaxQueuedErrorReplies; });
    if (stopping_) return;
    queue_.push_back(std::move(reply));
  }
  cv_.notify_all();
}

bool ErrorReplyQueue::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue is not enough: the last reply may have been taken out but not yet written,
  // which `busy_` shows.
  return cv_.wait_for(lock, limit, [&] { return stopping_ || (queue_.empty() && !busy_); });
}

void ErrorReplyQueue::run() {
  for (;;) {
    Json reply;
    {
      std::unique_lock<std::mutex> lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop; replies already queued are still written before the
      // thread returns.
      if (queue_.empty()) return;
      reply = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    cv_.notify_all();  // a reader waiting for room goes on
    std::string line;
    try {
      line = message_line(reply);
    } catch (const std::exception& e) {
      VOSSIK_ERROR(kStdioTarget, "serializing transport-level error reply", log::field("error", e.what()));
      continue;
    }
    Status written = out_->write_stdout_line(line);
    if (!written.ok())
      VOSSIK_DEBUG(kStdioTarget, "writing transport-level error reply", log::field("error", written.error()));
  }
}

}  // namespace vossik::mcp_server
