// Who holds the server's connection slots. Any local process can open
// connections to 127.0.0.1 without the token, so a connection that has not
// yet shown the token may hold only a share of the slots, and a newcomer
// always gets in while such a connection holds one: the oldest connection
// still without the token is closed to make room. Only connections that
// showed the token can fill the cap and keep a newcomer out.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

namespace vossik::daemon::server_detail {

class RequestReader;

// One connection's slot. `evicted` and `authenticated` change under the
// admission's mutex; `reader` is touched only on the connection's strand.
struct AdmissionSlot {
  std::string peer;
  asio::any_io_executor executor;  // the connection's strand
  RequestReader* reader = nullptr;  // while the connection reads its frames
  std::atomic<bool> evicted{false};
  bool authenticated = false;
  std::list<std::shared_ptr<AdmissionSlot>>::iterator queued;  // while unauthenticated
};

class Admission {
 public:
  Admission(std::size_t cap, std::size_t unauthenticated_cap);

  struct Admitted {
    std::shared_ptr<AdmissionSlot> slot;
    // The connection whose slot the newcomer took, to be closed on its strand.
    std::shared_ptr<AdmissionSlot> evicted;
  };
  // A slot for a connection just accepted, unauthenticated; none when every
  // slot is held by an authenticated connection.
  std::optional<Admitted> admit(std::string peer, asio::any_io_executor executor);
  // The connection showed the token. False when it was evicted meanwhile
  // and the cap has no room left for it.
  bool authenticate(AdmissionSlot& slot);
  // The connection ended.
  void release(AdmissionSlot& slot);

  std::size_t open() const;
  std::size_t unauthenticated() const;

 private:
  const std::size_t cap_;
  const std::size_t unauthenticated_cap_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  // Unauthenticated connections, oldest first.
  std::list<std::shared_ptr<AdmissionSlot>> queue_;
};

}  // namespace vossik::daemon::server_detail
