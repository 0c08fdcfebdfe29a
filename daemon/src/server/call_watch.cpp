#include "server/call_watch_internal.hpp"

#include <malloc.h>
#include <poll.h>

#include <string>

#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon::server";
// After this long without a call the watch sleeps until the next one
// starts, so an idle daemon is not woken four times a second.
constexpr std::chrono::seconds kQuietBeforeSleep{10};
// Memory is given back once no long call has run for this long: giving it
// back took 20 to 40 ms on the mixed corpus, each arena locked in turn, and
// a client running long calls one after another would pay it between each.
constexpr std::chrono::seconds kLongCallsOverFor{1};

std::atomic<std::uint64_t> g_next_watch_id{1};

// The calling thread's slot in the watch with `id` (each watch has its
// own id, so a slot is never taken for a watch at the same address later).
struct ThisThread {
  std::uint64_t watch = 0;
  void* slot = nullptr;
};
thread_local ThisThread t_this_thread;

}  // namespace

struct CallWatch::Slot {
  std::mutex mu;  // the owning thread's at a call's start and end, the watch's to look
  bool running = false;
  int fd = -1;
  std::string_view method;
  std::chrono::steady_clock::time_point since;
  std::atomic<bool> gone{false};
};

CallWatch::CallWatch() : id_(g_next_watch_id.fetch_add(1)) {
  auto thread = platform::Thread::spawn("vossik-rpc-watch", [this] { run(); });
  // Without its thread the calls run unwatched, as they would on a daemon
  // that cannot start one more thread; nothing else depends on it.
  if (thread.ok()) thread_ = std::move(thread).value();
}

CallWatch::~CallWatch() { stop(); }

void CallWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) (void)thread_.join();
}

CallWatch::Slot& CallWatch::slot_of_this_thread() {
  if (t_this_thread.watch == id_) return *static_cast<Slot*>(t_this_thread.slot);
  std::lock_guard lock(mu_);
  slots_.push_back(std::make_unique<Slot>());
  t_this_thread = ThisThread{id_, slots_.back().get()};
  return *slots_.back();
}

CallWatch::Watched::Watched(CallWatch& watch, int fd, std::string_view method, bool long_call)
    : watch_(watch), slot_(&watch.slot_of_this_thread()), long_call_(long_call) {
  {
    std::lock_guard lock(slot_->mu);
    slot_->running = true;
    slot_->fd = fd;
    slot_->method = method;
    slot_->since = std::chrono::steady_clock::now();
    slot_->gone.store(false, std::memory_order_relaxed);
  }
  if (long_call_) watch_.long_running_.fetch_add(1);
  watch_.running_.fetch_add(1);
  if (watch_.asleep_.load()) {
    std::lock_guard lock(watch_.mu_);
    watch_.wake_.notify_one();
  }
}

CallWatch::Watched::~Watched() {
  {
    std::lock_guard lock(slot_->mu);
    slot_->running = false;
    slot_->fd = -1;
  }
  watch_.running_.fetch_sub(1);
  if (long_call_) {
    watch_.last_long_end_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    watch_.long_ended_.fetch_add(1);
    watch_.long_running_.fetch_sub(1);
  }
}

const std::atomic<bool>& CallWatch::Watched::stop() const { return slot_->gone; }

void CallWatch::look(Slot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.running || slot.gone.load(std::memory_order_relaxed)) return;
  // The peer's FIN or reset; pending bytes of a next request are no sign.
  pollfd p{slot.fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
  slot.gone.store(true, std::memory_order_relaxed);
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - slot.since);
  VOSSIK_INFO(kTarget, "client closed its connection; stopping its call", log::field("method", std::string(slot.method)),
              log::field("running_ms", static_cast<std::uint64_t>(ran.count())));
}

// The heap's free pages, in every arena, go back to the system: the long
// calls' rows, replies and sorts are freed when they end, but the
// allocator keeps what it freed. 32 clients cycling long calls over the
// mixed corpus left 156 MB more anonymous memory than before them without
// this, 4 MB with it.
void CallWatch::give_memory_back() {
  ::malloc_trim(0);
}

void CallWatch::run() {
  auto last_busy = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (running_.load() == 0 && long_ended_.load() == 0 &&
        std::chrono::steady_clock::now() - last_busy >= kQuietBeforeSleep) {
      // A call that starts finds `asleep_` set and wakes the watch; one that
      // started before it was set is seen running here.
      asleep_.store(true);
      wake_.wait(lock, [&] { return stopping_ || running_.load() > 0; });
      asleep_.store(false);
      continue;
    }
    wake_.wait_for(lock, kPeriod, [&] { return stopping_; });
    if (stopping_) break;
    if (running_.load() > 0) last_busy = std::chrono::steady_clock::now();
    for (auto& slot : slots_) look(*slot);
    const std::chrono::steady_clock::time_point last_long_end{
        std::chrono::steady_clock::duration(last_long_end_ns_.load())};
    if (long_running_.load() == 0 && long_ended_.load() > 0 &&
        std::chrono::steady_clock::now() - last_long_end >= kLongCallsOverFor) {
      long_ended_.store(0);
      lock.unlock();
      give_memory_back();
      lock.lock();
    }
  }
}

}  // namespace vossik::daemon
