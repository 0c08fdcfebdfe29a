/*
 * Holds what the lifecycle publishes for the status queries. The tracker, the arm state and the
 * watcher each sit behind their own mutex, and the getters hand out copies, so a reader holds no
 * lock while using one. The first-index flags are atomics, which first_index_running weighs
 * together with the arm state and the tracker.
 */
#include "queries/status/serving_status_internal.hpp"

#include <utility>

namespace vossik::daemon {

void ServingStatus::set_resolve_progress(Tracker tracker) {
  std::lock_guard<std::mutex> lock(tracker_mu_);
  if (!tracker_) tracker_ = std::move(tracker);
}

ServingStatus::Tracker ServingStatus::resolve_progress() const {
  std::lock_guard<std::mutex> lock(tracker_mu_);
  return tracker_;
}

void ServingStatus::mark_checking() {
  std::unique_lock lock(arm_mu_);
  arm_ = ArmStatus{ArmState::Checking, {}};
}

void ServingStatus::mark_reconciling() {
  std::unique_lock lock(arm_mu_);
  arm_ = ArmStatus{ArmState::Reconciling, {}};
}

void ServingStatus::mark_arm_failed(std::string failure) {
  std::unique_lock lock(arm_mu_);
  arm_ = ArmStatus{ArmState::Failed, std::move(failure)};
}

void ServingStatus::set_armed_watcher(std::shared_ptr<const WatcherStatus> watcher) {
  std::unique_lock lock(watcher_mu_);
  watcher_ = std::move(watcher);
}

void ServingStatus::mark_armed() {
  std::unique_lock lock(arm_mu_);
  arm_ = ArmStatus{ArmState::Armed, {}};
}

ArmStatus ServingStatus::arm_state() const {
  std::shared_lock lock(arm_mu_);
  return arm_;
}

void ServingStatus::mark_first_index() { first_index_.store(true); }

void ServingStatus::first_index_armed(bool resolution_left, std::uint64_t passes_begun) {
  // Both facts are stored before first_armed_, which readers load first: whoever sees the arming
  // also sees them.
  first_resolution_left_.store(resolution_left);
  first_passes_begun_.store(passes_begun);
  first_armed_.store(true);
}

bool ServingStatus::first_index_running() const {
  if (!first_index_.load()) return false;
  if (!first_armed_.load() || arm_state().state != ArmState::Armed) return true;
  if (first_resolution_left_.load()) {
    // The writer resolves what the reconcile left: done once a pass begun
    // after the arming has committed and nothing is pending.
    Tracker tracker = resolve_progress();
    // A missing tracker counts as still running. With 3 passes begun at the arming, pass_seq must
    // reach 4.
    if (!tracker || tracker->resolution_pending.load() || tracker->pass_seq.load() <= first_passes_begun_.load() ||
        tracker->progress_snapshot().active)
      return true;
  }
  // Latched from a const method, so a later return to Reconciling does not bring `warming_up`
  // back.
  first_index_.store(false);
  return false;
}

std::shared_ptr<const WatcherStatus> ServingStatus::watcher() const {
  std::shared_lock lock(watcher_mu_);
  return watcher_;
}

}  // namespace vossik::daemon
