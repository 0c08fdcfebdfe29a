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

std::shared_ptr<const WatcherStatus> ServingStatus::watcher() const {
  std::shared_lock lock(watcher_mu_);
  return watcher_;
}

}  // namespace vossik::daemon
