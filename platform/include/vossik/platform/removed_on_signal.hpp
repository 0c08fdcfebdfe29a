// Temporary paths a termination signal must not leave behind.
//
// A process that a signal ends runs no destructor, so a directory it was
// staging work in would outlive it. A `RemovedOnSignal` registers a path for
// its own lifetime (it never removes the path itself: its owner does that on
// the normal way out, then lets the guard go). remove_registered_paths()
// removes every path registered at that moment; the signal thread calls it
// before a signal ends the process the default way, and a termination handler
// that ends the process itself calls it first.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vossik::platform {

class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;  // guards nothing
  explicit RemovedOnSignal(const std::filesystem::path& path);
  RemovedOnSignal(RemovedOnSignal&& other) noexcept;
  RemovedOnSignal& operator=(RemovedOnSignal&& other) noexcept;
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
  ~RemovedOnSignal();

  // Unregisters now; the path stays where it is.
  void release() noexcept;

 private:
  std::uint64_t id_ = 0;
};

// Removes (recursively) every path registered now. Safe to call from the
// signal thread while other threads register and unregister.
void remove_registered_paths() noexcept;

}  // namespace vossik::platform
