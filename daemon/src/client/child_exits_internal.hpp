// The daemons this process started and how each one ended: the process-wide
// child exit table (pid to exit text, filled by the children's reapers), the
// per-child slot with the child's fate, and the reaper thread that waits for
// exactly one child.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vossik/platform/process.hpp"

namespace vossik::daemon::client {

// "exit code 0 (clean exit)", "exit code 101 (…panic…)", "exit code 3",
// "killed by signal 11 (SIGSEGV)".
std::string describe_exit_status(const platform::ExitStatus& status);

// Adds `pid` without text unless it is present already.
void register_spawned_pid(std::uint32_t pid);
// Stores the exit text of `pid` (insert or replace).
void record_child_exit(std::uint32_t pid, const platform::ExitStatus& status);

struct ChildExitLookup {
  bool child = false;               // this process started it
  std::optional<std::string> text;  // its end, once seen
};
ChildExitLookup child_exit_status(std::uint32_t pid);

// One started child's fate: empty while it runs, then "exited with exit
// code: 1", "exited with signal: 11 (SIGSEGV)" or "could not be waited on: …".
class ChildExitSlot {
 public:
  std::optional<std::string> get() const;
  void set(std::string text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// Registers the child's pid and starts its reaper: a detached thread that
// waits for that pid only and records the end in the table and the slot.
// Fails only when no thread can be started (the child then runs on unreaped
// until this process ends).
Result<std::shared_ptr<ChildExitSlot>> start_child_reaper(platform::Child child);

}  // namespace vossik::daemon::client
