/*
 * Keeps the thread's current call in a thread-local pointer and collects in it which revisions
 * each key was read at. `CallScope` saves and restores that pointer, so scopes nest and must end
 * in reverse order on their own thread.
 */
#include "queries/pool/call_scope_internal.hpp"

#include <algorithm>

namespace vossik::daemon {

namespace {
thread_local CallContext* t_current = nullptr;
}  // namespace

void CallContext::record_read(std::string_view key, const std::optional<ContentRevision>& revision) {
  if (!revision) {
    evidence_.unreported = true;
    return;
  }
  auto& listed = evidence_.reads[std::string(key)];
  // A known revision costs no place: with two allowed, A, B, A lists both, and a third one, C,
  // only marks the evidence unreported.
  if (std::find(listed.begin(), listed.end(), *revision) != listed.end()) return;
  if (listed.size() < MAX_REVISIONS_PER_KEY) {
    listed.push_back(*revision);
  } else {
    evidence_.unreported = true;
  }
}

bool CallContext::deadline_passed() {
  // Expiry sticks, and a set stop counts as expiry too.
  if (expired_) return true;
  if (deadline_ && SteadyClock::now() >= *deadline_) expired_ = true;
  if (stop_ && stop_->load(std::memory_order_relaxed)) expired_ = true;
  return expired_;
}

CallScope::CallScope(CallContext& context) : previous_(t_current) { t_current = &context; }
CallScope::~CallScope() { t_current = previous_; }

CallContext* current_call() { return t_current; }

void record_read(std::string_view key, const std::optional<ContentRevision>& revision) {
  if (t_current != nullptr) t_current->record_read(key, revision);
}

std::optional<ReadEvidence> take_read_evidence() {
  if (t_current == nullptr) return std::nullopt;
  return t_current->evidence();
}

}  // namespace vossik::daemon
