// Requests this server sends to its client in the middle of a call (the
// operator confirmation's `elicitation/create`), and the routing of the
// client's responses back to the waiting call. Outbound ids are strings of
// their own ("s1", "s2", ...) so they never meet the client's ids.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stdio/client_message_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

class ClientPeer {
 public:
  using Sender = std::function<Status(const Json& message)>;
  explicit ClientPeer(Sender send) : send_(std::move(send)) {}

  // Sends the request and waits for its response at most `timeout`. The
  // response's `result`, or the failure text: "request timeout after {t}",
  // "Mcp error: {code}: {message}", "Transport closed", "Transport send
  // error: {cause}".
  Result<Json> request(std::string_view method, Json params, std::chrono::nanoseconds timeout);

  // A response (or error response) of the client: true when it answered a
  // request still waiting; anything else is not ours and is dropped.
  bool deliver(const ClientMessage& response);

  // The end of input: every waiting request and every later one fails with
  // "Transport closed".
  void close();

 private:
  struct Pending {
    bool done = false;
    bool is_error = false;
    Json payload;
  };

  Sender send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
};

}  // namespace vossik::mcp_server
