// What one RPC call carries while its query runs: the read evidence its
// read-pool checkouts record (which index snapshots it read), its deadline,
// the signal that its client went away, and which of the read pool's
// connections it may take. A call runs start to end on one pool thread, so
// the context is a thread-local pointer installed for the call's duration:
// code outside any call (start-up, the in-process index of other programs)
// sees none, and then records nothing and has no deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queries/snapshot/content_revision_internal.hpp"

namespace vossik::daemon {

using SteadyClock = std::chrono::steady_clock;

// A key lists at most this many revisions; a further one is not listed and
// marks the evidence unreported.
inline constexpr std::size_t MAX_REVISIONS_PER_KEY = 2;

// The read connections a call's leases may take: any of them (the short
// reads of a symbol, an outline or a reference page), or only those beyond
// the share the pool keeps for short reads (every longer call), so that
// however many long calls run, a short read finds a connection.
enum class ReadShare { Any, Long };

class CallContext {
 public:
  explicit CallContext(std::optional<SteadyClock::time_point> deadline = std::nullopt) : deadline_(deadline) {}
  // A call of the daemon's own (work done ahead of the first call), whose
  // statements stop as a passed deadline stops them once `stop` is set; it
  // reads beside the clients' calls, outside the share kept for short reads.
  explicit CallContext(const std::atomic<bool>& stop) : stop_(&stop), share_(ReadShare::Long) {}
  // A client's call: its deadline, the flag its connection's watch sets
  // when the client has gone (none: never), and the connections it may take.
  CallContext(std::optional<SteadyClock::time_point> deadline, const std::atomic<bool>* stop, ReadShare share)
      : deadline_(deadline), stop_(stop), share_(share) {}
  // The context of work done for this call on another thread: the same
  // deadline, stop and share, evidence of its own.
  CallContext helper() const { return CallContext(deadline_, stop_, share_); }

  // One checkout's snapshot. No revision (no transaction, or no readable
  // revision row) marks the evidence unreported.
  void record_read(std::string_view key, const std::optional<ContentRevision>& revision);
  const ReadEvidence& evidence() const { return evidence_; }

  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }
  // True once the deadline has passed; the first true answer also marks the
  // call as expired, which is how the runner learns why a statement stopped.
  bool deadline_passed();
  bool expired() const { return expired_; }
  // Whether the stop was set (a client's call: its client has gone).
  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
  // Whether its statements are watched for a deadline or a stop.
  bool stoppable() const { return deadline_.has_value() || stop_ != nullptr; }
  ReadShare share() const { return share_; }
  const std::atomic<bool>* stop_signal() const { return stop_; }

 private:
  ReadEvidence evidence_;
  std::optional<SteadyClock::time_point> deadline_;
  const std::atomic<bool>* stop_ = nullptr;
  ReadShare share_ = ReadShare::Any;
  bool expired_ = false;
};

// Installs a context as the calling thread's current call for its lifetime
// and puts the previous one back at the end.
class CallScope {
 public:
  explicit CallScope(CallContext& context);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallContext* previous_;
};

// The calling thread's current call, or nullptr outside any.
CallContext* current_call();

// Records into the current call; does nothing outside a call.
void record_read(std::string_view key, const std::optional<ContentRevision>& revision);
// A copy of the current call's evidence; none outside a call.
std::optional<ReadEvidence> take_read_evidence();

}  // namespace vossik::daemon
