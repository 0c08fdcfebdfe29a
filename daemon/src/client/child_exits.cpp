/*
 * Keeps what became of each child process in two places: a table keyed by pid for the whole
 * process, and a slot handed to whoever started the child. start_child_reaper joins them: it
 * registers the pid, then a detached thread waits for the child and fills both. The table and each
 * slot have a mutex of their own, so other threads can read them while a child still runs.
 */
#include "client/child_exits_internal.hpp"

#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace vossik::daemon::client {

namespace {

struct ChildExitTable {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::optional<std::string>> exits;
};

ChildExitTable& table() {
  // Allocated once and not destroyed, since a detached reaper may still write here while static
  // objects are torn down at exit.
  static ChildExitTable* t = new ChildExitTable();
  return *t;
}

std::string signal_text(int signo) {
  const char* abbrev = ::sigabbrev_np(signo);
  std::string out = std::to_string(signo);
  // sigabbrev_np gives the name without its SIG prefix, or null for a signal it does not know; the
  // number then stands alone.
  if (abbrev != nullptr) out += std::string(" (SIG") + abbrev + ")";
  return out;
}

// The reaper slot's wording of an exit status.
std::string slot_status_text(const platform::ExitStatus& status) {
  if (status.signal) return "signal: " + signal_text(*status.signal);
  return "exit code: " + std::to_string(status.code.value_or(0));
}

}  // namespace

std::string describe_exit_status(const platform::ExitStatus& status) {
  if (status.signal) return "killed by signal " + signal_text(*status.signal);
  int code = status.code.value_or(0);
  std::string out = "exit code " + std::to_string(code);
  if (code == 0) out += " (clean exit)";
  if (code == 101) out += " (the status of a program that ended on an internal failure, a panic)";
  return out;
}

void register_spawned_pid(std::uint32_t pid) {
  std::lock_guard lock(table().mutex);
  table().exits.try_emplace(pid);
}

void record_child_exit(std::uint32_t pid, const platform::ExitStatus& status) {
  std::string text = describe_exit_status(status);
  std::lock_guard lock(table().mutex);
  table().exits.insert_or_assign(pid, std::move(text));
}

ChildExitLookup child_exit_status(std::uint32_t pid) {
  std::lock_guard lock(table().mutex);
  auto it = table().exits.find(pid);
  if (it == table().exits.end()) return {};
  return {true, it->second};
}

std::optional<std::string> ChildExitSlot::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void ChildExitSlot::set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

Result<std::shared_ptr<ChildExitSlot>> start_child_reaper(platform::Child child) {
  auto slot = std::make_shared<ChildExitSlot>();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  register_spawned_pid(pid);
  try {
    std::thread([child = std::move(child), slot, pid]() mutable {
      auto status = child.wait();
      if (!status.ok()) {
        // The table entry keeps no text here, so only the slot tells of the failed wait.
        slot->set("could not be waited on: " + status.error().one_line());
        return;
      }
      // The table is filled before the slot, so a thread that sees the slot's text finds the
      // table's too.
      record_child_exit(pid, *status);
      slot->set("exited with " + slot_status_text(*status));
    }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("starting the reaper of pid ") + std::to_string(pid) + ": " + e.what());
  }
  return slot;
}

}  // namespace vossik::daemon::client
