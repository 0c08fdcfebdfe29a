#include "server/admission_internal.hpp"

#include <algorithm>

namespace vossik::daemon::server_detail {

Admission::Admission(std::size_t cap, std::size_t unauthenticated_cap)
    : cap_(std::max<std::size_t>(cap, 1)), unauthenticated_cap_(std::clamp<std::size_t>(unauthenticated_cap, 1, cap_)) {}

std::optional<Admission::Admitted> Admission::admit(std::string peer, asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  Admitted admitted;
  if (queue_.size() >= unauthenticated_cap_ || open_ >= cap_) {
    if (queue_.empty()) return std::nullopt;  // every slot belongs to a client with the token
    admitted.evicted = std::move(queue_.front());
    queue_.pop_front();
    admitted.evicted->evicted = true;
    --open_;
  }
  admitted.slot = std::make_shared<AdmissionSlot>();
  admitted.slot->peer = std::move(peer);
  admitted.slot->executor = std::move(executor);
  queue_.push_back(admitted.slot);
  admitted.slot->queued = std::prev(queue_.end());
  ++open_;
  return admitted;
}

bool Admission::authenticate(AdmissionSlot& slot) {
  std::lock_guard lock(mu_);
  if (slot.authenticated) return true;
  if (slot.evicted) {
    // Its slot went to a newcomer while its first request was on the way;
    // it stays if the cap still has room.
    if (open_ >= cap_) return false;
    slot.evicted = false;
    ++open_;
  } else {
    queue_.erase(slot.queued);
  }
  slot.authenticated = true;
  return true;
}

void Admission::release(AdmissionSlot& slot) {
  std::lock_guard lock(mu_);
  if (slot.evicted) return;  // its slot was handed on already
  if (!slot.authenticated) queue_.erase(slot.queued);
  --open_;
  slot.evicted = true;  // a second release changes nothing
}

std::size_t Admission::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Admission::unauthenticated() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace vossik::daemon::server_detail
