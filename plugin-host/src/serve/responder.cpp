/*
 * Reads request bytes and writes each answer under a time limit. The serving thread and the
 * watchdog share the open flag and the deadline under one mutex, which is also held while an
 * envelope is written, so two answers cannot mix.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "serving_internal.hpp"

namespace vossik::plugin_host {

namespace {
constexpr auto kParentPoll = std::chrono::milliseconds(200);
}

std::string read_up_to(int fd, std::size_t n) {
  std::string out;
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Zero is the end of the input; an error also ends the read and leaves the bytes gathered so
    // far.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Responder::Responder(int out_fd, std::optional<std::chrono::milliseconds> budget, std::int64_t parent_pid)
    : out_fd_(out_fd), budget_(budget), parent_pid_(parent_pid), watchdog_([this] { watch(); }) {}

Responder::~Responder() {
  {
    // Set under the mutex, so the watchdog cannot miss it between its test and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  watchdog_.join();
}

void Responder::begin_request() {
  std::lock_guard lock(mutex_);
  open_ = true;
  if (budget_) deadline_ = std::chrono::steady_clock::now() + *budget_;
  // The watchdog may be asleep for the full poll interval; waking it lets it adopt a nearer
  // deadline, say 50 ms away.
  changed_.notify_all();
}

void Responder::answer(abi::EnvelopeKind kind, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  write_all(abi::encode_envelope(kind, body));
  open_ = false;
}

void Responder::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(1);  // nobody reads the answers any more
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Responder::watch() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (budget_ && open_ && now >= deadline_) {
      // The lock is kept until the exit, so a late `answer` cannot follow this envelope.
      write_all(abi::encode_envelope(abi::EnvelopeKind::kEpochInterrupted));
      ::_exit(0);
    }
    // Signal 0 only probes for existence; a process that exists but may not be signalled gives
    // EPERM and counts as alive.
    if (parent_pid_ > 0 && ::kill(static_cast<pid_t>(parent_pid_), 0) != 0 && errno == ESRCH) ::_exit(0);
    auto wake = now + kParentPoll;
    if (budget_ && open_ && deadline_ < wake) wake = deadline_;
    changed_.wait_until(lock, wake);
  }
}

}  // namespace vossik::plugin_host
