/*
 * Runs functions on named pthreads and reports exceptions that escape them. spawn puts the name
 * and body into a State shared with the new thread; thread_entry runs the body, stores an escaped
 * exception there, reports it through the hook or the default report, and then sets `finished`.
 * join waits for the thread and turns the stored exception into an error. A Thread that is still
 * joinable is joined when destroyed or assigned over, so both can block unless it was detached.
 */
#include "vossik/platform/thread.hpp"

#include "vossik/platform/log.hpp"
#include "vossik/platform/panic.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

namespace vossik::platform {

namespace {

// Short kernel names for role names longer than Linux's 15 bytes. One table
// so that `ps`/`top` output stays predictable.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kShortNames{{
    {"vossik-wal-checkpoint", "vossik-walckpt"},
    {"vossik-schema-guard", "vossik-schemagd"},
    {"vossik-dispatcher", "vossik-dispatch"},
}};

std::string& thread_name_slot() {
  // A thread that was never given a name here also reads as "main", whichever thread it is.
  thread_local std::string name = "main";
  return name;
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

ThreadPanicHook& hook_slot() {
  static ThreadPanicHook hook;
  return hook;
}

constexpr std::string_view kTarget = "vossik_platform::thread";

void stderr_panic_report(std::string_view thread_name, std::string_view what) {
  log::write_stderr("thread '" + std::string(thread_name) + "' panicked: " + std::string(what) + "\n");
}

// Through the logger when it takes ERROR events for our target; else straight
// to standard error, so a panic before logging is set up is not lost.
void default_panic_report(std::string_view thread_name, std::string_view what, std::string_view location) {
  if (log::enabled(log::Level::Error, kTarget)) {
    VOSSIK_ERROR(kTarget, "thread panicked", log::field("thread", thread_name),
                 log::field("error", what), log::field("location", location));
  } else {
    stderr_panic_report(thread_name, what);
  }
}

void report_panic(std::string_view thread_name, std::string_view what, std::string_view location) {
  ThreadPanicHook hook;
  {
    // The hook is copied and the lock released before the call, so a hook may replace itself or
    // report another panic without deadlock.
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  try {
    if (hook) {
      hook(thread_name, what, location);
    } else {
      default_panic_report(thread_name, what, location);
    }
  } catch (...) {
    // A throwing hook or logger stops here. thread_entry calls this outside its own try block,
    // where an escaping exception would end the process.
    stderr_panic_report(thread_name, what);
  }
}

void apply_os_name(std::string_view full_name) {
  std::string os_name = os_thread_name(full_name);
  // Fails only on a name over the limit, which os_thread_name rules out.
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace

void report_thread_panic(std::string_view thread_name, const std::exception& e) {
  report_panic(thread_name, e.what(), panic_location(e));
}
void report_thread_panic(std::string_view thread_name, std::string_view what, std::string_view location) {
  report_panic(thread_name, what, location);
}

std::string os_thread_name(std::string_view full_name) {
  if (full_name.size() <= kMaxOsThreadName) return std::string(full_name);
  for (const auto& [full, short_form] : kShortNames) {
    if (full == full_name) return std::string(short_form);
  }
  // The byte tested is the first one dropped, which exists because the name is longer than the
  // limit. With a limit of 15 and a two-byte character at bytes 14 and 15, byte 15 is a
  // continuation byte, so the cut moves to 14 and the whole character goes.
  std::size_t cut = kMaxOsThreadName;
  // Step back over UTF-8 continuation bytes so no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(full_name.substr(0, cut));
}

const std::string& current_thread_name() { return thread_name_slot(); }

// Processor time used by the calling thread, not elapsed time; 2 s and 5 ns give 2000000005. A
// failed clock read gives 0.
std::uint64_t current_thread_cpu_ns() {
  timespec ts {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void lower_current_thread_priority() {
  // On Linux the nice value belongs to a thread, and passing a thread id here leaves the rest of
  // the process as it was.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is a valid nice value, so only errno tells a failure apart and it has to be cleared first.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  // A higher nice value means lower priority, so a thread already at or past the target is left
  // alone.
  if (errno != 0 || now >= kBehindCallsNice) return;
  (void)::setpriority(PRIO_PROCESS, tid, kBehindCallsNice);
}

void set_current_thread_name(std::string_view full_name) {
  thread_name_slot() = std::string(full_name);
  apply_os_name(full_name);
}

void set_thread_panic_hook(ThreadPanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

// Owned jointly by the Thread object and the running thread. The panic fields are plain data: the
// thread writes them before its release store to `finished`, and join reads them only after
// pthread_join.
struct Thread::State {
  std::string name;
  std::function<void()> body;
  pthread_t handle{};
  std::atomic<bool> finished{false};
  bool panicked = false;  // written by the thread before `finished`
  std::string panic_what;
  std::string panic_where;
};

namespace {

void* thread_entry(void* arg) {
  // The thread holds its own reference: a detached thread may outlive its
  // Thread object.
  std::shared_ptr<Thread::State> state(std::move(*static_cast<std::shared_ptr<Thread::State>*>(arg)));
  // Once pthread_create has succeeded, this heap copy belongs to the new thread; spawn frees it
  // only when creation failed.
  delete static_cast<std::shared_ptr<Thread::State>*>(arg);
  thread_name_slot() = state->name;
  apply_os_name(state->name);
  try {
    state->body();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with this; it must propagate.
    state->finished.store(true, std::memory_order_release);
    throw;
  } catch (const std::exception& e) {
    state->panicked = true;
    state->panic_what = e.what();
    state->panic_where = panic_location(e);
  } catch (...) {
    state->panicked = true;
    state->panic_what = "unknown exception";
    state->panic_where = current_panic_location();
  }
  // This comes before `finished` is set, so whoever sees finished() return true knows the captured
  // objects have been let go and a panic has been reported.
  state->body = nullptr;  // release captured resources on this thread
  if (state->panicked) report_panic(state->name, state->panic_what, state->panic_where);
  state->finished.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

Result<Thread> Thread::spawn(std::string name, std::function<void()> body, ThreadOptions options) {
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->body = std::move(body);

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Error::from_errno("starting thread " + state->name, rc);
  // A size of 0 keeps the system's default stack.
  if (options.stack_size > 0) {
    long page = sysconf(_SC_PAGESIZE);
    std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = options.stack_size;
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    // Rounds up to whole pages, since some systems refuse other sizes: 20000 bytes with 4096-byte
    // pages becomes 5 pages, 20480 bytes.
    size = (size + page_size - 1) / page_size * page_size;
    rc = pthread_attr_setstacksize(&attr, size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return Error::from_errno("starting thread " + state->name, rc);
    }
  }
  // The thread gets a heap-held reference because the local `state` may be gone before
  // thread_entry starts to read its argument.
  auto* arg = new std::shared_ptr<State>(state);
  rc = pthread_create(&state->handle, &attr, &thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Error::from_errno("starting thread " + state->name, rc);
  }
  Thread thread;
  thread.state_ = std::move(state);
  return thread;
}

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined before its state is replaced, and its result is dropped.
    if (joinable()) (void)join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) (void)join();
}

const std::string& Thread::name() const {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}

Status Thread::join() {
  if (!state_) return Error("joining thread: not joinable", EINVAL);
  // The state is taken out before anything can fail, so a Thread can be joined once only; a second
  // call returns EINVAL whatever the first one gave.
  std::shared_ptr<State> state = std::move(state_);
  if (pthread_equal(state->handle, pthread_self())) {
    // Joining oneself would deadlock; leave the thread detached instead.
    pthread_detach(state->handle);
    return Error("joining thread " + state->name + ": a thread cannot join itself", EDEADLK);
  }
  int rc = pthread_join(state->handle, nullptr);
  if (rc != 0) return Error::from_errno("joining thread " + state->name, rc);
  // A panic in the body comes back as an error here, even though it was already reported on the
  // thread itself.
  if (state->panicked) {
    return Error(state->panic_what).context("thread " + state->name + " panicked");
  }
  return ok_status();
}

void Thread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  // From here on this object knows nothing of the thread: finished() returns false and join()
  // fails, while the thread runs on with its own reference.
  state_.reset();
}

bool Thread::finished() const {
  // The acquire pairs with the release store in thread_entry. An object without state, such as one
  // already joined, gives false.
  return state_ && state_->finished.load(std::memory_order_acquire);
}

}  // namespace vossik::platform
