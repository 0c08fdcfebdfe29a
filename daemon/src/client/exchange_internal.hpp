// One request and its response over an open connection to a daemon: the
// request framed and written, the response read within its limits and
// decoded, and the read evidence of a response merged into the calling
// task's collector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/frame_socket_internal.hpp"
#include "server/protocol_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon::client {

// An open connection; one exchange at a time (the caller's lock).
struct DaemonConnection {
  std::optional<std::string> token;
  std::optional<std::uint32_t> pid;
  FrameSocket socket;
};

// A failed exchange; `deadline_reached` when the caller's deadline ended it
// (the connection is then mid-exchange and must be dropped, like after every
// failure).
struct ExchangeError {
  Error error;
  bool deadline_reached = false;
};

// Sets the request's token from the connection, writes it and reads the
// response, all before `deadline`; the body of a response has 30 seconds
// from its length prefix whatever the deadline.
Result<rpc::RpcResponse, ExchangeError> rpc_exchange(DaemonConnection& connection, rpc::RpcRequest& request,
                                                     FrameSocket::Clock::time_point deadline);

// Feeds a response's read evidence into the calling thread's collector;
// no evidence at all marks the collector unreported.
void merge_read_evidence(const std::optional<rpc::ReadEvidence>& evidence);

}  // namespace vossik::daemon::client
