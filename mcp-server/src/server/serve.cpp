/*
 * Runs a session with one reading thread and a pool of threads that call the handler and write the
 * answers. handshake answers on the reading thread until an `initialize` succeeds; serve_session
 * then turns each request into a task. A request is entered in the in-flight register before it is
 * queued and leaves it after its answer is written or dropped, which is what cancellation and the
 * final drain rely on. A thread-local record lets code deep inside a handler ask about its own
 * request.
 */
#include "server/serve_internal.hpp"

#include "server/client_peer_internal.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {

namespace {

// Request tasks: a fixed set of threads taking work in arrival order.
class TaskPool {
 public:
  // A thread that fails to start is left out, so the pool may be smaller than asked for, or empty.
  // The workers capture `this`, so the pool must stay at one address while they run.
  explicit TaskPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
      auto thread = platform::Thread::spawn("vossik-mcp-request", [this] { run(); });
      if (thread.ok()) threads_.push_back(std::move(thread).value());
    }
  }
  // The flag is set under the mutex so that a worker about to wait cannot miss it. Joining waits
  // for running tasks and for those still queued.
  ~TaskPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) (void)t.join();
  }
  bool usable() const { return !threads_.empty(); }
  // Without workers a task would stay in the queue for good, so callers check usable() first.
  void submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Tests the queue and not `stopping_`, so work accepted before the stop is still done:
        // with three tasks queued, the workers leave only after taking all three.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so other workers can take tasks and the reader can submit
      // meanwhile.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<platform::Thread> threads_;
};

// Requests whose answers are not written yet, by the text of their id, and
// whether the client cancelled them.
class InFlight {
 public:
  void add(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_[key];
  }
  void cancel(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    // An id that is not in flight is ignored. Its mark would otherwise stay behind and silence a
    // later request using the same id.
    if (requests_.count(key) != 0) cancelled_.insert(key);
  }
  bool cancelled(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_.count(key) != 0;
  }
  // Removes one request once its answer is written (or dropped).
  void finish(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = requests_.find(key);
      // Requests sharing an id are counted: with two in flight, the first finish lowers the count
      // to 1 and keeps the entry. The cancel mark belongs to the id, so it covers both and goes
      // with the last one.
      if (it != requests_.end() && --it->second == 0) {
        requests_.erase(it);
        cancelled_.erase(key);
      }
    }
    cv_.notify_all();
  }
  // Waits until nothing is in flight or the limit passes; true when drained.
  bool wait_empty(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before waiting, so an empty register returns true at once.
    return cv_.wait_for(lock, limit, [&] { return requests_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> requests_;
  std::set<std::string> cancelled_;
};

// Borrowed pointers, valid only while the task that set them is running its handler.
struct CurrentRequest {
  InFlight* in_flight = nullptr;
  const std::string* key = nullptr;
};
thread_local CurrentRequest current_request;

// Marks the request this thread answers while it lives.
class CurrentRequestGuard {
 public:
  // Saves the earlier record so the destructor can put it back. Pool threads are reused, and
  // without this the next caller could follow a pointer to a key that is gone.
  CurrentRequestGuard(InFlight& in_flight, const std::string& key) : previous_(current_request) {
    current_request = CurrentRequest{&in_flight, &key};
  }
  ~CurrentRequestGuard() { current_request = previous_; }
  CurrentRequestGuard(const CurrentRequestGuard&) = delete;
  CurrentRequestGuard& operator=(const CurrentRequestGuard&) = delete;

 private:
  CurrentRequest previous_;
};

// Turns anything the handler throws into an ordinary error answer, so the request is still
// answered and the calling thread carries on. The panic callback is optional.
Answer run_handler(const IndexServer& server, SessionState& session, const ClientMessage& request,
                   const ServeOptions& options) {
  try {
    return options.handler(server, session, request);
  } catch (const std::exception& e) {
    if (options.on_request_panic) options.on_request_panic(e.what());
  } catch (...) {
    if (options.on_request_panic) options.on_request_panic("unknown exception");
  }
  return Answer::error(-32603, "internal error");
}

}  // namespace

bool current_request_cancelled() {
  // The record is per thread, so a thread the handler starts itself finds a null pointer here and
  // gets false.
  return current_request.in_flight != nullptr && current_request.in_flight->cancelled(*current_request.key);
}

std::string_view quit_reason_name(QuitReason reason) {
  switch (reason) {
    case QuitReason::Cancelled: return "Cancelled";
    case QuitReason::Closed: return "Closed";
    case QuitReason::JoinError: return "JoinError";
  }
  return "Closed";
}

// Prepared result text is parsed back into JSON, and text that does not parse becomes an empty
// object. An error answer takes precedence over any result text.
Json answer_message(const Json& id, const Answer& answer) {
  if (!answer.is_error && answer.result_text) {
    auto parsed = core::read_json(*answer.result_text);
    return response_message(id, parsed.ok() ? std::move(parsed.value()) : Json::object());
  }
  if (!answer.is_error) return response_message(id, answer.result);
  return error_message(id, answer.code, answer.message, answer.data ? &*answer.data : nullptr);
}

Status handshake(const IndexServer& server, SessionState& session, TolerantStdio& transport,
                 const ServeOptions& options) {
  for (;;) {
    auto message = transport.stdin_line_reader();
    if (!message) return Error("connection closed: initialize request");
    if (!message->is_request()) continue;  // the transport's gate lets none through
    const bool is_initialize = message->method == "initialize";
    Answer answer = run_handler(server, session, *message, options);
    Status sent = transport.send(answer_message(message->id, answer));
    if (!sent.ok())
      return std::move(sent).error().context(is_initialize ? "sending initialize response"
                                                           : "sending pre-init ping response");
    // A refused `initialize` is answered too, but the loop goes on, so the client may try again
    // with other parameters.
    if (is_initialize && !answer.is_error) return ok_status();
  }
}

QuitReason serve_session(const IndexServer& server, SessionState& session, TolerantStdio& transport,
                         const ServeOptions& options) {
  auto peer = std::make_shared<ClientPeer>([&transport](const Json& message) { return transport.send(message); });
  session.attach_peer(peer);
  // Shared with each task, so the register outlives this function if the drain fails. Server,
  // session, transport and options are only referenced and must stay alive as long as any task
  // runs.
  auto in_flight = std::make_shared<InFlight>();
  auto pool = std::make_unique<TaskPool>(options.workers);
  for (;;) {
    auto message = transport.stdin_line_reader();
    if (!message) break;
    if (message->kind == ClientMessage::Kind::Notification) {
      if (message->method == "notifications/cancelled" && message->params) {
        auto id = message->params->find("requestId");
        // Ids are compared as JSON text, so the number 7 and the string "7" are different
        // requests.
        if (id != message->params->end() && is_usable_request_id(*id)) in_flight->cancel(core::to_json_text(*id));
      }
      continue;
    }
    if (!message->is_request()) {
      // A response answers a request this server sent during a call; any
      // other is dropped.
      peer->deliver(*message);
      continue;
    }
    std::string key = core::to_json_text(message->id);
    // Must come before the task is submitted. The same thread reads cancellations, so one arriving
    // next finds the request even if no worker has started it.
    in_flight->add(key);
    auto task = [&server, &session, &transport, &options, in_flight, request = std::move(*message),
                 key = std::move(key)] {
      Answer answer;
      {
        CurrentRequestGuard current(*in_flight, key);
        answer = run_handler(server, session, request, options);
      }
      // Looked up after the handler returns; a cancellation arriving after this test is too late
      // and the answer goes out.
      if (!in_flight->cancelled(key)) {  // a cancelled request gets no answer
        // Prepared text is spliced in unparsed, so it must be valid JSON on a single line. Id 7
        // with text {} gives {"jsonrpc":"2.0","id":7,"result":{}}.
        Status sent = answer.result_text && !answer.is_error
                          ? transport.send_line(R"({"jsonrpc":"2.0","id":)" + core::to_json_text(request.id) +
                                                R"(,"result":)" + *answer.result_text + "}\n")
                          : transport.send(answer_message(request.id, answer));
        if (!sent.ok()) VOSSIK_ERROR(kServeTarget, "failed to send response", log::field("error", sent.error()));
      }
      // Comes after the send, so an empty register means that no answer is still to be written.
      in_flight->finish(key);
    };
    if (pool->usable()) {
      pool->submit(std::move(task));
    } else {
      // With no pool the request runs on the reading thread, and no further message is read until
      // it ends.
      task();
    }
  }
  VOSSIK_INFO(kServeTarget, "input stream terminated");
  // Nothing can answer a request of ours any more.
  peer->close();
  // One deadline covers both the drain and the closing of the output: if draining takes 1200 of
  // 5000 ms, the close gets at most 3800 ms, and never a negative time.
  const auto drain_end = std::chrono::steady_clock::now() + options.drain_limit;
  const bool drained = in_flight->wait_empty(options.drain_limit);
  if (!drained)
    VOSSIK_ERROR(kServeTarget, "failed to send pending response during drain",
                 log::field("error", "responses still pending when the drain time ran out"));
  transport.close(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(drain_end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  VOSSIK_INFO(kServeTarget, "serve finished", log::field("reason", quit_reason_name(QuitReason::Closed)));
  // Handlers still running would make joining the pool wait for them; the
  // process ends right after the service, so leave their threads to it.
  if (!drained) (void)pool.release();
  return QuitReason::Closed;
}

}  // namespace vossik::mcp_server
