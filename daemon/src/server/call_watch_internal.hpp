// The calls in flight, watched from a thread of their own. A call blocks
// its pool thread in SQLite or in a wait for a read connection, and its
// connection reads nothing until the call is done, so nothing else sees a
// client go: a query of a client that closed its connection ran on, minutes
// past its client, holding a read connection. Every `kPeriod` the watch
// looks at each running call's socket; once the peer has closed it, the
// call's stop is set, which ends its statements (the read pool's progress
// handler) and its wait for a connection.
//
// Memory the long calls took is given back once none of them has run for a
// second (see `give_memory_back`).
//
// Each pool thread has one slot of its own, taken the first time it runs a
// call and kept; starting and ending a call touch only that slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

class CallWatch {
  struct Slot;

 public:
  // A closed client's call stops within this and the time its statement
  // takes to reach the next check of the stop.
  static constexpr std::chrono::milliseconds kPeriod{250};

  CallWatch();
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Ends the watch's thread; idempotent. The calls still running are no
  // longer watched.
  void stop();

  // One call, watched from its start to its end on the calling thread.
  // `fd` is its connection's socket, open until the call is done; `method`
  // outlives the call.
  class Watched {
   public:
    Watched(CallWatch& watch, int fd, std::string_view method, bool long_call);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    // Set once the client has gone.
    const std::atomic<bool>& stop() const;

   private:
    CallWatch& watch_;
    Slot* slot_;
    bool long_call_;
  };

 private:
  Slot& slot_of_this_thread();
  void run();
  // Looks at one slot: a running call whose client has gone is stopped.
  static void look(Slot& slot);
  void give_memory_back();

  const std::uint64_t id_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;  // kept until the watch goes
  std::atomic<std::uint64_t> running_{0};
  std::atomic<bool> asleep_{false};  // waiting for the next call, without a period
  std::atomic<std::uint64_t> long_running_{0};
  std::atomic<std::uint64_t> long_ended_{0};  // since the memory was last given back
  std::atomic<std::chrono::steady_clock::rep> last_long_end_ns_{0};
  platform::Thread thread_;
};

}  // namespace vossik::daemon
