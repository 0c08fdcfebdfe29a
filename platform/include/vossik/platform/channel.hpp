// A bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = vossik::platform::bounded_channel<Msg>(64);
//   tx.send(msg);                          // blocks while full; false once rx is gone
//   auto r = rx.recv_until(deadline);      // a message, a time-out, or disconnected
//
// `weighted_channel` also bounds the sum of its messages' weights (bytes, say):
// a send waits while its message would pass it, unless the queue is empty.
//
// Senders are copyable handles; when the last one is destroyed (or
// `close()`d) the receiver sees `Disconnected` after draining what is left.
// Destroying the receiver (or `close()` on it) wakes every blocked sender and
// makes every later send fail, so producers never wait on a consumer that has
// stopped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vossik::platform {

enum class RecvStatus { Message, Timeout, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Timeout;
  std::optional<T> value;  // set exactly when status is Message
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::uint64_t accepted = 0;  // messages every sender has queued so far
  // With `weigh`, the sum of the queued messages' weights, kept at most
  // `max_weight` but for a message sent alone.
  std::function<std::uint64_t(const T&)> weigh;
  std::uint64_t max_weight = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t weight = 0;

  bool room_for(std::uint64_t w) const {
    return queue.size() < capacity && (queue.empty() || w <= max_weight - std::min(weight, max_weight));
  }
  void push(T value, std::uint64_t w) {
    queue.push_back(std::move(value));
    ++accepted;
    weight += w;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      close();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Blocks while the channel is full. False (the value is dropped) when the
  // receiver is gone or this handle is closed.
  bool send(T value) {
    if (!state_) return false;
    const std::uint64_t w = state_->weigh ? state_->weigh(value) : 0;
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->room_for(w); });
    if (!state_->receiver_alive) return false;
    state_->push(std::move(value), w);
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // Never blocks: false when full or when the receiver is gone.
  bool try_send(T& value) {
    if (!state_) return false;
    const std::uint64_t w = state_->weigh ? state_->weigh(value) : 0;
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->receiver_alive || !state_->room_for(w)) return false;
    state_->push(std::move(value), w);
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // Drops this handle's share; the last one disconnects the channel.
  void close() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  bool is_open() const { return state_ != nullptr; }

  // How many messages the channel has taken from all its senders: a producer
  // compares two readings to learn whether anything was sent in between.
  std::uint64_t accepted() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->accepted;
  }

  // True once the receiver is gone: a producer asks before work whose only
  // use is to be sent.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> weighted_channel(std::size_t capacity, std::uint64_t max_weight,
                                                            std::function<std::uint64_t(const U&)> weigh);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits until a message is there, every sender is gone (and the queue is
  // drained), or the deadline passes. A message that is already queued is
  // returned even when the deadline lies in the past.
  template <class Clock, class Duration>
  RecvResult<T> recv_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    RecvResult<T> out;
    if (!state_) {
      out.status = RecvStatus::Disconnected;
      return out;
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    const bool ready = state_->not_empty.wait_until(
        lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) {
      out.status = RecvStatus::Timeout;
      return out;
    }
    return take(lock);
  }

  template <class Rep, class Period>
  RecvResult<T> recv_timeout(const std::chrono::duration<Rep, Period>& timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Waits without a deadline: a message, or Disconnected.
  RecvResult<T> recv() {
    RecvResult<T> out;
    if (!state_) {
      out.status = RecvStatus::Disconnected;
      return out;
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Never blocks: a message, Timeout when none is queued, or Disconnected.
  RecvResult<T> try_recv() {
    RecvResult<T> out;
    if (!state_) {
      out.status = RecvStatus::Disconnected;
      return out;
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->queue.empty() && state_->senders != 0) {
      out.status = RecvStatus::Timeout;
      return out;
    }
    return take(lock);
  }

  // No message is queued right now.
  bool empty() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->queue.empty();
  }
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

  // Stops receiving: queued messages are dropped, blocked senders wake and
  // every send fails from now on.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> weighted_channel(std::size_t capacity, std::uint64_t max_weight,
                                                            std::function<std::uint64_t(const U&)> weigh);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  RecvResult<T> take(std::unique_lock<std::mutex>& lock) {
    RecvResult<T> out;
    if (state_->queue.empty()) {
      out.status = RecvStatus::Disconnected;
      return out;
    }
    out.status = RecvStatus::Message;
    const bool weighted = static_cast<bool>(state_->weigh);
    if (weighted) state_->weight -= state_->weigh(state_->queue.front());
    out.value.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    // A weighted message that leaves may make room for several small ones,
    // or for none of a large one's: every waiting sender looks again.
    if (weighted) state_->not_full.notify_all();
    else state_->not_full.notify_one();
    return out;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// At most `capacity` messages whose weights sum to at most `max_weight`; a
// message heavier than that on its own goes when the queue is empty. `weigh`
// is asked as a message is sent (outside the lock) and again as it is taken,
// so it must give a message the same weight both times.
template <class T>
std::pair<Sender<T>, Receiver<T>> weighted_channel(std::size_t capacity, std::uint64_t max_weight,
                                                   std::function<std::uint64_t(const T&)> weigh) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  state->max_weight = max_weight;
  state->weigh = std::move(weigh);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vossik::platform
