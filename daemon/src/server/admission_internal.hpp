// Who holds the server's connection slots. Any local process can open
// connections to 127.0.0.1 without the token, so a connection that has not
// yet shown the token waits outside the cap, in a share of places of its
// own, and never takes a slot from a connection that showed it: at that
// share's limit a newcomer closes the oldest connection still without the
// token. Only a connection that shows the token takes one of the cap's
// slots; at the cap it closes the authenticated connection that has waited
// longest for its next request (its client reconnects when it next needs
// the daemon), and only when every authenticated connection is in the
// middle of a request is it refused. Idle connections of one client cannot
// lock out another, and nothing without the token can close anyone but
// another connection without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

namespace vossik::daemon::server_detail {

class RequestReader;

// One connection's place. `evicted`, `authenticated` and `place` change
// under the admission's mutex; `reader` is touched only on the connection's
// strand; `idle_since` by the connection, read by the admission.
struct AdmissionSlot {
  std::string peer;
  asio::any_io_executor executor;  // the connection's strand
  RequestReader* reader = nullptr;  // while the connection reads its frames
  std::atomic<bool> evicted{false};
  bool authenticated = false;
  // When an authenticated connection began to wait for its next request
  // (steady-clock nanoseconds); 0 while it reads one or runs its call.
  std::atomic<std::int64_t> idle_since{0};
  std::list<std::shared_ptr<AdmissionSlot>>::iterator place;  // in the list of its state
};

// Marks `slot` as waiting for its next request from now on, or as busy.
void mark_idle(AdmissionSlot& slot);
void mark_busy(AdmissionSlot& slot);

class Admission {
 public:
  // `cap` slots for connections that showed the token; `unauthenticated_cap`
  // places for those that have not yet.
  Admission(std::size_t cap, std::size_t unauthenticated_cap);

  struct Admitted {
    std::shared_ptr<AdmissionSlot> slot;
    // The connection without the token whose place the newcomer took, to be
    // closed on its strand.
    std::shared_ptr<AdmissionSlot> evicted;
  };
  // A place for a connection just accepted, unauthenticated; always given.
  Admitted admit(std::string peer, asio::any_io_executor executor);

  struct Authenticated {
    // False: every slot is held by a connection in the middle of a request.
    bool admitted = false;
    // The idle connection whose slot it took, to be closed on its strand.
    std::shared_ptr<AdmissionSlot> evicted;
  };
  // The connection showed the token (also one evicted meanwhile, whose
  // request was on its way).
  Authenticated authenticate(const std::shared_ptr<AdmissionSlot>& slot);
  // The connection ended.
  void release(AdmissionSlot& slot);

  // Connections holding a slot (authenticated) and waiting without the token.
  std::size_t open() const;
  std::size_t unauthenticated() const;

 private:
  const std::size_t cap_;
  const std::size_t unauthenticated_cap_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<AdmissionSlot>> waiting_;  // without the token, oldest first
  std::list<std::shared_ptr<AdmissionSlot>> admitted_;  // with it
};

}  // namespace vossik::daemon::server_detail
