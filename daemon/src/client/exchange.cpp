/*
 * Runs one request and response over a connection that is already open: the token is filled in,
 * the frame sent, a 4-byte length read, then that many bytes of body, which are decoded. A socket
 * or framing failure at any step ends the exchange with an `ExchangeError`. An error the daemon
 * reports inside a well-formed response is still a successful exchange, apart from the
 * connection-limit code. Merging the read evidence of a response is a separate step for the
 * caller.
 */
#include "client/exchange_internal.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "client/daemon_refusals_internal.hpp"
#include "queries/pool/call_scope_internal.hpp"

namespace vossik::daemon::client {

namespace {

using Clock = FrameSocket::Clock;

// The system's text of a socket failure (the frame socket puts what it was
// doing in front).
Error os_error(const Error& e) { return Error(e.root_cause(), e.sys_errno()); }

}  // namespace

Result<rpc::RpcResponse, ExchangeError> rpc_exchange(DaemonConnection& connection, rpc::RpcRequest& request,
                                                     Clock::time_point deadline) {
  // Overwrites any token the request held, so a request sent again over a new connection carries
  // that connection's token.
  request.token = connection.token;
  auto body = rpc::encode_request(request);
  if (!body.ok()) return ExchangeError{Error(body.error().message()).context("write request frame")};
  if (auto sent = connection.socket.send_frame(*body, deadline); !sent.ok()) {
    bool late = Clock::now() >= deadline;
    return ExchangeError{os_error(sent.error()).context("write request frame"), late};
  }

  std::array<unsigned char, 4> header{};
  bool eof = false;
  if (auto got = connection.socket.read_exact(reinterpret_cast<char*>(header.data()), header.size(), deadline, &eof);
      !got.ok()) {
    // Tested before the clock, so a closed connection is reported as closed even when the deadline
    // has passed as well.
    if (eof) return ExchangeError{Error("daemon closed connection")};
    bool late = Clock::now() >= deadline;
    return ExchangeError{os_error(got.error()).context("read response frame"), late};
  }
  const std::uint32_t length = rpc::frame_length(header);
  // The length is the peer's word, so it is checked before a buffer of that size is allocated.
  if (length > rpc::MAX_FRAME_BYTES)
    return ExchangeError{Error(rpc::frame_too_large_text(length, rpc::MAX_FRAME_BYTES)).context("read response frame")};

  const auto body_deadline = Clock::now() + rpc::FRAME_BODY_TIMEOUT;
  // With 5 seconds left to the caller the body gets 5; with ten minutes left it still gets 30.
  const auto until = std::min(deadline, body_deadline);
  std::string reply(length, '\0');
  if (auto got = connection.socket.read_exact(reply.data(), reply.size(), until, nullptr); !got.ok()) {
    auto now = Clock::now();
    // Sets the flag only when the caller's deadline was strictly the earlier limit; on a tie the
    // body timeout is reported instead.
    if (now >= until && until == deadline && deadline < body_deadline)
      return ExchangeError{os_error(got.error()).context("read response frame"), true};
    if (now >= body_deadline)
      return ExchangeError{Error(rpc::frame_body_late_text(length)).context("read response frame")};
    return ExchangeError{os_error(got.error()).context("read response frame")};
  }

  auto decoded = rpc::decode_response(reply);
  if (!decoded.ok())
    return ExchangeError{Error("malformed frame: " + decoded.error().message()).context("read response frame")};
  // Sent before any request was read, so it answers whatever was asked.
  if (decoded->error && decoded->error->code == rpc::kConnectionLimit)
    return ExchangeError{Error(connection_limit_text(decoded->error->message))};
  return std::move(decoded).value();
}

void merge_read_evidence(const std::optional<rpc::ReadEvidence>& evidence) {
  if (!evidence) {
    record_read("", std::nullopt);
    return;
  }
  for (const auto& [key, revisions] : evidence->reads) {
    for (const auto& revision : revisions) record_read(key, revision);
  }
  // Comes after the listed reads, so partial evidence keeps its keys and is still marked
  // incomplete.
  if (evidence->unreported) record_read("", std::nullopt);
}

}  // namespace vossik::daemon::client
