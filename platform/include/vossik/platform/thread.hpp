// Named threads that never take the process down with an exception.
//
// Threads carry their role's full name (`vossik-wal-checkpoint`); Linux caps
// the kernel-visible name at 15 bytes, so longer names get one fixed short
// form from a table (see os_thread_name) and the full name stays available
// through current_thread_name() for logs and crash reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vossik/platform/error.hpp"

namespace vossik::platform {

// Linux limit on a thread name, without the terminating NUL.
inline constexpr std::size_t kMaxOsThreadName = 15;

// The kernel-visible name for a full thread name. Names of at most 15 bytes
// are kept. Longer ones use the short form from this table:
//   vossik-wal-checkpoint -> vossik-walckpt
//   vossik-schema-guard   -> vossik-schemagd
//   vossik-dispatcher     -> vossik-dispatch
// Any other long name is cut to 15 bytes (never inside a UTF-8 sequence).
std::string os_thread_name(std::string_view full_name);

// Full name of the calling thread: the name it was started with, or "main"
// for a thread not started through Thread (after set_current_thread_name, that
// name).
const std::string& current_thread_name();
// Names the calling thread (full name kept, kernel name shortened as above).
void set_current_thread_name(std::string_view full_name);

// Called when an exception escapes a thread body: thread full name, the
// exception's text ("unknown exception" for non-std exceptions) and where it
// was raised (`panic_location`, platform/panic.hpp). The default reports
// through the logger at ERROR (target `vossik_platform::thread`).
using ThreadPanicHook =
    std::function<void(std::string_view thread_name, std::string_view what, std::string_view location)>;
// Replaces the hook (an empty function restores the default). Thread-safe.
void set_thread_panic_hook(ThreadPanicHook hook);
// Reports through the hook an exception that a thread caught at the edge of
// one piece of work (a signal handler body, one RPC call) before it goes on.
void report_thread_panic(std::string_view thread_name, const std::exception& e);
// The same for a failure that is no exception, or one already taken apart;
// `location` as `panic_location` words it.
void report_thread_panic(std::string_view thread_name, std::string_view what,
                         std::string_view location = "<unknown>");

// Processor time the calling thread has used, in nanoseconds (not the
// time it waited to run: a busy machine does not make it grow).
std::uint64_t current_thread_cpu_ns();

// The nice value of work done behind the calls that no call waits for.
inline constexpr int kBehindCallsNice = 10;

// Lowers the calling thread, and every process it starts from now on, to
// `kBehindCallsNice` (a thread already lower keeps its own): on a busy
// machine the threads that answer calls then get the processor first. Linux
// keeps the nice value per thread.
void lower_current_thread_priority();

struct ThreadOptions {
  // Stack size in bytes; 0 keeps the system default. Rounded up to the page
  // size and to the platform minimum.
  std::size_t stack_size = 0;
};

// A running thread. Joining is explicit or happens on destruction (a
// destroyed, still-joinable Thread joins; it never terminates the process).
class Thread {
 public:
  Thread() = default;
  // Starts `body` on a new thread called `name`. Error: "starting thread
  // <name>" over the system error (e.g. EAGAIN).
  static Result<Thread> spawn(std::string name, std::function<void()> body,
                              ThreadOptions options = {});

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return state_ != nullptr; }
  const std::string& name() const;

  // Waits for the thread. When its body threw, the error is
  // "thread <name> panicked" over the exception's text (the panic hook has
  // already reported it). Joining a non-joinable Thread is an error.
  Status join();
  // Lets the thread run on its own; its resources are freed when it ends.
  void detach();
  // Whether the body has returned or thrown (the thread may still be unwinding).
  bool finished() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vossik::platform
