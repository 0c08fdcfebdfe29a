// The daemon's serving state as the status queries read it: the resolver's
// progress tracker (set once), whether the index is armed, and the armed
// watcher's shared state. Written only by the lifecycle, under its locks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::daemon {

// Checking: the index's integrity check runs; nothing writes until it passed.
enum class ArmState { Checking, Reconciling, Armed, Failed };

struct ArmStatus {
  ArmState state = ArmState::Reconciling;
  std::string failure;  // the failed attempt's text (state Failed)
};

// What the status queries need of an armed watcher: whether a full re-walk
// of the project is under way. The lifecycle's view asks the armed watcher
// itself; the plain form is a flag (tests).
struct WatcherStatus {
  virtual ~WatcherStatus() = default;
  virtual bool rewalk_in_progress() const { return full_rewalk.load(); }
  std::atomic<bool> full_rewalk{false};
};

class ServingStatus {
 public:
  using Tracker = std::shared_ptr<indexer::pipeline::ResolveControl>;

  // Only the first tracker is kept.
  void set_resolve_progress(Tracker tracker);
  Tracker resolve_progress() const;

  void mark_checking();
  void mark_reconciling();
  void mark_arm_failed(std::string failure);
  void set_armed_watcher(std::shared_ptr<const WatcherStatus> watcher);
  void mark_armed();

  ArmStatus arm_state() const;
  std::shared_ptr<const WatcherStatus> watcher() const;

  // A first index: the daemon started on an index that held no file (or
  // one a first index left unfinished). Until it is done the index cannot
  // answer for what it does not hold yet, so its reads answer `warming_up`.
  void mark_first_index();
  // At the arming of the initial reconcile: whether its resolution was left
  // to the writer (it gave way to a change), and the passes begun so far.
  void first_index_armed(bool resolution_left, std::uint64_t passes_begun);
  // Whether a first index is still being built. Once it is done it stays
  // done: later edits are the freshness answers' to disclose.
  bool first_index_running() const;

 private:
  mutable std::mutex tracker_mu_;
  Tracker tracker_;
  mutable std::shared_mutex arm_mu_;
  ArmStatus arm_;
  mutable std::shared_mutex watcher_mu_;
  std::shared_ptr<const WatcherStatus> watcher_;
  mutable std::atomic<bool> first_index_{false};
  std::atomic<bool> first_resolution_left_{false};
  std::atomic<std::uint64_t> first_passes_begun_{0};
  std::atomic<bool> first_armed_{false};
};

}  // namespace vossik::daemon
