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
  std::atomic<std::size_t> open_connections{0};
};

// One of the connection cap's permits, held by a connection task from its
// acceptance to its end.
class ConnectionPermit {
 public:
  explicit ConnectionPermit(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
  ConnectionPermit(ConnectionPermit&& other) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ~ConnectionPermit() {
    if (shared_) shared_->open_connections.fetch_sub(1);
  }
  ServerShared& shared() const { return *shared_; }

 private:
  std::shared_ptr<ServerShared> shared_;
};

// The task of one accepted connection.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::string peer, ConnectionPermit permit);

}  // namespace vossik::daemon::server_detail
