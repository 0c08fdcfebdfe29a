// Crash records in the project's daemon.log. A fatal signal handler may only
// use async-signal-safe calls, so everything it needs (path, name, pid) is
// prepared at installation into fixed buffers.
#include "vossik/daemon/client.hpp"
#include "lifecycle/exit_record_internal.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "vossik/platform/beneath.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/log_file.hpp"
#include "vossik/platform/panic.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNote =
    "  (a panic on a thread other than `main` may have been caught \u2014 by the call or the asynchronous task it "
    "ended, which then failed alone \u2014 and the process may have continued)\n";
constexpr std::string_view kSignalLocation = "<fatal signal: no source location>";
constexpr std::string_view kSignalNote =
    "  (a fatal signal ends the process: this report is written by its signal handler, which knows no source "
    "location; the backtrace below shows where the signal was raised)\n";

// The log is reached from its base (the project's root, held open from the
// installation on) with no link followed below it, as everywhere else.
struct CrashTarget {
  std::atomic<int> base_fd{-1};
  char relative[4096] = {};
  char process[64] = {};
  std::atomic<bool> ready{false};
  platform::PathBeneath log;  // under `install_mutex`, for the calls outside a signal
};

CrashTarget& target() {
  static CrashTarget t;
  return t;
}

std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

// One line of text: line ends inside would let a message forge a record.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string backtrace_text() {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  char** symbols = ::backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  {:>2}: {}\n", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

std::string panic_block(std::string_view thread, std::string_view location, std::string_view what) {
  return fmt::format("{} ERROR PANIC process={} pid={} thread={} location={}: {}\n{}backtrace:\n{}",
                     log::format_log_timestamp(), target().process, ::getpid(), one_line(thread),
                     one_line(location), one_line(what), kNote, backtrace_text());
}

void append_block(const std::string& block) {
  if (!target().ready.load()) return;
  platform::PathBeneath log;
  {
    std::lock_guard<std::mutex> lock(install_mutex());
    log = target().log;
  }
  (void)log::append_file_synced(log, block);
}

// --- signal context ---------------------------------------------------------

struct SignalWriter {
  int fd;
  void put(const char* s, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, s, n);
      if (w <= 0) return;
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_uint(unsigned long long v, int width = 0) {
    char buf[24];
    int i = sizeof buf;
    do {
      buf[--i] = static_cast<char>('0' + v % 10);
      v /= 10;
      --width;
    } while (v != 0 || width > 0);
    put(buf + i, sizeof buf - static_cast<std::size_t>(i));
  }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void fatal_signal_handler(int signo) {
  CrashTarget& t = target();
  if (t.ready.load()) {
    int fd = platform::openat_beneath(t.base_fd.load(), t.relative, O_WRONLY | O_APPEND | O_CREAT, 0600, 0700);
    if (fd >= 0) {
      SignalWriter w{fd};
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      long long days = ts.tv_sec / 86400;
      long long secs = ts.tv_sec % 86400;
      long long y;
      unsigned m, d;
      civil_from_days(days, y, m, d);
      w.put_uint(static_cast<unsigned long long>(y), 4);
      w.put("-");
      w.put_uint(m, 2);
      w.put("-");
      w.put_uint(d, 2);
      w.put("T");
      w.put_uint(static_cast<unsigned long long>(secs / 3600), 2);
      w.put(":");
      w.put_uint(static_cast<unsigned long long>(secs / 60 % 60), 2);
      w.put(":");
      w.put_uint(static_cast<unsigned long long>(secs % 60), 2);
      w.put(".");
      w.put_uint(static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
      w.put("Z ERROR PANIC process=");
      w.put(t.process);
      w.put(" pid=");
      w.put_uint(static_cast<unsigned long long>(::getpid()));
      // The kernel's name of the thread the signal hit (at most 15 bytes).
      char thread[17] = {};
      if (::prctl(PR_GET_NAME, thread, 0, 0, 0) != 0 || thread[0] == '\0') std::memcpy(thread, "<unnamed>", 10);
      w.put(" thread=");
      w.put(thread);
      w.put(" location=");
      w.put(kSignalLocation.data(), kSignalLocation.size());
      w.put(": fatal signal ");
      w.put(signal_name(signo));
      w.put("\n");
      w.put(kSignalNote.data(), kSignalNote.size());
      w.put("backtrace:\n");
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, fd);
      ::fsync(fd);
      ::close(fd);
    }
  }
  // SA_RESETHAND restored the default action: raise it again.
  ::raise(signo);
}

void terminate_handler() {
  std::string what = "std::terminate called without an active exception";
  std::string location = "<unknown: no exception was active>";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
      location = platform::panic_location(e);
    } catch (...) {
      what = "<non-string panic payload>";
      location = platform::current_panic_location();
    }
  }
  const std::string& thread = platform::current_thread_name();
  append_block(panic_block(thread, location, what));
  // On the main thread the daemon also leaves its exit record (set once the
  // root's lock is held; other programs never set it).
  if (thread == "main") {
    if (auto path = exit_record_path())
      write_exit_record(*path, current_pid(), "panic at " + location + ": " + what);
  }
  ::_exit(101);
}

void copy_into(char* dst, std::size_t cap, std::string_view src) {
  std::size_t n = std::min(cap - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

void install_panic_hook(std::string process_name, platform::PathBeneath log_path) {
  std::lock_guard<std::mutex> lock(install_mutex());
  CrashTarget& t = target();
  t.ready.store(false);
  const fs::path base = log_path.base.empty() ? fs::path(".") : log_path.base;
  const int base_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The one held before is left open: a handler running now may be using it.
  t.base_fd.store(base_fd);
  copy_into(t.relative, sizeof t.relative, log_path.relative.native());
  copy_into(t.process, sizeof t.process, process_name);
  t.log = std::move(log_path);
  t.ready.store(base_fd >= 0);

  // backtrace() loads its unwinder on first use, which is not safe inside a
  // signal handler: load it now.
  void* warm[1];
  (void)::backtrace(warm, 1);

  std::set_terminate(terminate_handler);
  platform::set_thread_panic_hook([](std::string_view thread, std::string_view what, std::string_view location) {
    VOSSIK_ERROR("vossik_platform::thread", "thread panicked", log::field("thread", thread),
                 log::field("error", what), log::field("location", location));
    append_block(panic_block(thread, location, what));
  });
  struct sigaction action {};
  action.sa_handler = fatal_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signo, &action, nullptr);
}

void write_panic_record(std::string_view thread_name, std::string_view location, std::string_view what) {
  append_block(panic_block(thread_name, location, what));
}

}  // namespace vossik::daemon
