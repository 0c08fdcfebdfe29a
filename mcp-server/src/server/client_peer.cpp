/*
 * Sends JSON-RPC requests to the client and blocks the calling thread until another thread hands
 * in the answer. request() files a shared slot under a fresh id, sends with the mutex released and
 * then waits; deliver() fills the slot it finds by id, and close() wakes the waiters so that they
 * fail. The three meet in the pending map and the closed flag, both guarded by one mutex.
 */
#include "server/client_peer_internal.hpp"

#include "support/tool_errors_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {

Result<Json> ClientPeer::request(std::string_view method, Json params, std::chrono::nanoseconds timeout) {
  std::string id;
  auto slot = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error("Transport closed");
    id = "s" + std::to_string(next_id_++);
    pending_.emplace(id, slot);
  }
  // The slot is already filed here, so an answer that arrives before the wait begins is not lost:
  // the wait's predicate sees done at once.
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  Status sent = send_(message);
  std::unique_lock<std::mutex> lock(mu_);
  if (!sent.ok()) {
    pending_.erase(id);
    return Error("Transport send error: " + error_text(sent.error()));
  }
  const bool answered = cv_.wait_for(lock, timeout, [&] { return slot->done || closed_; });
  pending_.erase(id);
  // A filled slot is checked before closed_, so an answer that came in just ahead of the close is
  // still returned.
  if (slot->done) {
    if (!slot->is_error) return std::move(slot->payload);
    std::string code = "unknown";
    std::string text;
    if (auto it = slot->payload.find("code"); it != slot->payload.end() && it->is_number_integer())
      code = std::to_string(it->get<std::int64_t>());
    if (auto it = slot->payload.find("message"); it != slot->payload.end() && it->is_string())
      text = it->get<std::string>();
    return Error("Mcp error: " + code + ": " + text);
  }
  if (closed_ && answered) return Error("Transport closed");
  return Error("request timeout after " + format_waited(timeout));
}

bool ClientPeer::deliver(const ClientMessage& response) {
  if (response.kind != ClientMessage::Kind::Response && response.kind != ClientMessage::Kind::ErrorResponse)
    return false;
  if (!response.id.is_string()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(response.id.get_ref<const std::string&>());
    // A second answer to an id whose waiter has not woken yet is dropped, so the first payload
    // stays intact.
    if (it == pending_.end() || it->second->done) return false;
    it->second->done = true;
    it->second->is_error = response.kind == ClientMessage::Kind::ErrorResponse;
    it->second->payload = response.payload;
  }
  cv_.notify_all();
  return true;
}

void ClientPeer::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace vossik::mcp_server
