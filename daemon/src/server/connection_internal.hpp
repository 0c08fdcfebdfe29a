// Shared between the accept loop and the connection tasks it starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "vossik/daemon/index_backend.hpp"
#include "server/accept_loop_internal.hpp"
#include "server/admission_internal.hpp"
#include "server/runtime_internal.hpp"
#include "server/server_state_internal.hpp"

namespace vossik::daemon::server_detail {

inline constexpr std::string_view kTarget = "vossik_daemon::server";

// What every connection of one accept loop shares.
struct ServerShared {
  RpcRuntime* runtime;
  std::filesystem::path project_root;
  std::string root_text;  // the project root as shown in messages
  std::shared_ptr<IndexBackend> backend;
  std::shared_ptr<ServerState> state;
  ServerLimits limits;
  std::unique_ptr<Admission> admission;
};

// One of the connection cap's slots, held by a connection task from its
// acceptance to its end.
class ConnectionPermit {
 public:
  ConnectionPermit(std::shared_ptr<ServerShared> shared, std::shared_ptr<AdmissionSlot> slot)
      : shared_(std::move(shared)), slot_(std::move(slot)) {}
  ConnectionPermit(ConnectionPermit&& other) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ~ConnectionPermit() {
    if (shared_) shared_->admission->release(*slot_);
  }
  ServerShared& shared() const { return *shared_; }
  AdmissionSlot& slot() const { return *slot_; }
  const std::shared_ptr<AdmissionSlot>& slot_ptr() const { return slot_; }

 private:
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<AdmissionSlot> slot_;
};

// Ends the connection of a slot the admission took away, on its strand.
void close_evicted(const std::shared_ptr<AdmissionSlot>& slot);

// The task of one accepted connection.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::string peer, ConnectionPermit permit);

}  // namespace vossik::daemon::server_detail
