// The RPC protocol between the daemon and its clients: frames of a 4-byte
// big-endian length and one JSON body, the envelope records, their limits,
// and the codecs on both sides (the daemon decodes requests and encodes
// responses; a client encodes requests and decodes responses). Pure
// functions on bytes: the socket code of the server and of every client
// uses these, so the format has one definition.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "queries/pool/call_scope_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "vossik/daemon/records/wire_fields.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon::rpc {

using Json = nlohmann::ordered_json;
using daemon::ContentRevision;

// The largest request body the daemon reads; exactly this length is accepted.
inline constexpr std::uint32_t MAX_REQUEST_FRAME_BYTES = 1048576;
// The largest body any writer sends and any reader of responses accepts.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 16777216;
// The whole body must arrive within this time once its header was read.
inline constexpr std::chrono::seconds FRAME_BODY_TIMEOUT{30};

// Error codes the daemon writes.
inline constexpr std::int32_t kCallFailed = -1;
inline constexpr std::int32_t kUnknownMethod = -2;
inline constexpr std::int32_t kInvalidParams = -3;
// A read of the index while the project's first index is being built: the
// message says how far it is.
inline constexpr std::int32_t kFirstIndexRunning = -4;
// A connection beyond the daemon's connection limit, answered once before it
// is closed (the id is 0: no request was read).
inline constexpr std::int32_t kConnectionLimit = -5;
inline constexpr std::int32_t kBadToken = -6;

using daemon::ReadEvidence;

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

}  // namespace vossik::daemon::rpc

template <>
struct vossik::daemon::WireRecord<vossik::daemon::rpc::RpcError> : vossik::daemon::WireTable<vossik::daemon::rpc::RpcError> {
  static constexpr std::string_view name = "RpcError";
  static constexpr auto fields = std::tuple{
      field<&R::code>("code"),
      field<&R::message>("message"),
      field<&R::data>("data", kOmitAbsent),
  };
};

namespace vossik::daemon::rpc {

struct RpcRequest {
  std::uint64_t id = 0;
  std::string method;
  Json params;
  std::optional<std::string> token;
};

struct RpcResponse {
  std::uint64_t id = 0;
  std::optional<Json> result;
  std::optional<RpcError> error;
  std::optional<ReadEvidence> index_reads;
};

// The 4-byte header of a body of `length` bytes, and its reading.
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;
std::array<unsigned char, FRAME_HEADER_BYTES> frame_header(std::uint32_t length);
std::uint32_t frame_length(const std::array<unsigned char, FRAME_HEADER_BYTES>& header);

// A duration as the daemon's texts show it: "30s", or "150ms" when it is not
// a whole number of seconds.
std::string duration_text(std::chrono::milliseconds d);

// Transport error texts of the frame reader.
std::string frame_too_large_text(std::uint32_t length, std::uint32_t cap);
std::string frame_body_late_text(std::uint32_t length, std::chrono::milliseconds limit = FRAME_BODY_TIMEOUT);

// Decoders: the error's message is the decoder's text, which the frame
// readers put after "malformed frame: ".
Result<RpcRequest> decode_request(std::string_view body);
Result<RpcResponse> decode_response(std::string_view body);

// Encoders: compact JSON bodies (without the header). A body over
// `MAX_FRAME_BYTES` is refused with "encoded frame N bytes exceeds cap C".
Result<std::string> encode_response(const RpcResponse& response);
// The same, with `result_text` (JSON text written elsewhere) as the result.
Result<std::string> encode_response(const RpcResponse& response, std::string_view result_text);
Result<std::string> encode_request(const RpcRequest& request);

// The body of the token refusal, for `root` (the project root as text).
std::string bad_token_message(std::string_view root);

}  // namespace vossik::daemon::rpc
