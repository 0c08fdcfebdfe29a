/*
 * Moves each connection's slot between two lists, one for those waiting without the token and one
 * for those admitted with it, under a single mutex. A call that pushes a connection out only
 * unlinks and marks its slot; the caller receives it and does the closing after the lock is gone.
 */
#include "server/admission_internal.hpp"

#include <algorithm>
#include <chrono>

namespace vossik::daemon::server_detail {

void mark_idle(AdmissionSlot& slot) {
  // Never 0, which means busy.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  slot.idle_since.store(std::max<std::int64_t>(now, 1), std::memory_order_relaxed);
}

void mark_busy(AdmissionSlot& slot) { slot.idle_since.store(0, std::memory_order_relaxed); }

// Both caps are raised to at least 1: with a cap of 0, `admit` would take the front of an empty
// list.
Admission::Admission(std::size_t cap, std::size_t unauthenticated_cap)
    : cap_(std::max<std::size_t>(cap, 1)), unauthenticated_cap_(std::max<std::size_t>(unauthenticated_cap, 1)) {}

Admission::Admitted Admission::admit(std::string peer, asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  Admitted admitted;
  if (waiting_.size() >= unauthenticated_cap_) {
    admitted.evicted = std::move(waiting_.front());
    waiting_.pop_front();
    admitted.evicted->evicted = true;
  }
  admitted.slot = std::make_shared<AdmissionSlot>();
  admitted.slot->peer = std::move(peer);
  admitted.slot->executor = std::move(executor);
  waiting_.push_back(admitted.slot);
  // List iterators stay valid while other elements come and go, so the slot can later be erased
  // directly, without a search.
  admitted.slot->place = std::prev(waiting_.end());
  return admitted;
}

Admission::Authenticated Admission::authenticate(const std::shared_ptr<AdmissionSlot>& slot) {
  std::lock_guard lock(mu_);
  Authenticated out;
  if (slot->authenticated) {
    out.admitted = !slot->evicted;
    return out;
  }
  // One evicted while its first request was on its way is out of the list
  // already, and is admitted like any other.
  if (!slot->evicted) waiting_.erase(slot->place);
  if (admitted_.size() >= cap_) {
    auto longest = admitted_.end();
    std::int64_t since = 0;
    for (auto it = admitted_.begin(); it != admitted_.end(); ++it) {
      const std::int64_t idle = (*it)->idle_since.load(std::memory_order_relaxed);
      // A `since` of 0 means nothing found yet. With idle values 0, 700 and 300 the first is
      // skipped as busy, 700 is taken, then 300 replaces it as the longer wait.
      if (idle != 0 && (since == 0 || idle < since)) {
        since = idle;
        longest = it;
      }
    }
    if (longest == admitted_.end()) {
      slot->evicted = true;  // out of every list: its release changes nothing
      return out;
    }
    out.evicted = std::move(*longest);
    admitted_.erase(longest);
    out.evicted->evicted = true;
  }
  // Cleared so that `release` will erase the slot from `admitted_`; left set, the entry would hold
  // its place after the connection ended.
  slot->evicted = false;
  slot->authenticated = true;
  admitted_.push_back(slot);
  slot->place = std::prev(admitted_.end());
  out.admitted = true;
  return out;
}

void Admission::release(AdmissionSlot& slot) {
  std::lock_guard lock(mu_);
  if (slot.evicted) return;  // out of its list already
  (slot.authenticated ? admitted_ : waiting_).erase(slot.place);
  slot.evicted = true;  // a second release changes nothing
}

std::size_t Admission::open() const {
  std::lock_guard lock(mu_);
  return admitted_.size();
}

std::size_t Admission::unauthenticated() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace vossik::daemon::server_detail
