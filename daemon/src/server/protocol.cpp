#include "server/protocol_internal.hpp"

#include <initializer_list>
#include <span>
#include <utility>

#include "status/record_reader_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::daemon::rpc {

namespace {

using core::JsonPathStep;
using core::RepeatedKey;

// Nesting allowed in any body, the record itself counted as level 1.
constexpr std::size_t kMaxDepth = 127;

using status::invalid_type;

Error missing(std::string_view field) { return Error("missing field `" + std::string(field) + "`"); }

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return status::invalid_value(v, "u64");
  return invalid_type(v, "u64");
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// A record arrives as an object (members by name, any order, unknown names
// ignored) or as an array (members by position). `Fields` collects the
// values of the record's members in declaration order.
class Fields {
 public:
  // An object must hold the `required` members; an array needs at least
  // `array_min` elements.
  static Result<Fields> of(const Json& v, std::string_view record, std::span<const std::string_view> names,
                           std::size_t array_min, std::initializer_list<std::size_t> required) {
    Fields f;
    f.values_.assign(names.size(), nullptr);
    if (v.is_object()) {
      for (const auto& [key, value] : v.items()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (key == names[i]) f.values_[i] = &value;
        }
      }
      for (std::size_t i : required) {
        if (f.values_[i] == nullptr) return missing(names[i]);
      }
      return f;
    }
    if (v.is_array()) {
      if (v.size() < array_min || v.size() > names.size()) {
        return Error("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) +
                     " with " + std::to_string(names.size()) + " elements");
      }
      for (std::size_t i = 0; i < v.size(); ++i) f.values_[i] = &v[i];
      return f;
    }
    return invalid_type(v, "struct " + std::string(record));
  }

  // The member's value, or nullptr when it is absent.
  const Json* operator[](std::size_t i) const { return values_[i]; }
  // Absent or null.
  bool none(std::size_t i) const { return values_[i] == nullptr || values_[i]->is_null(); }

 private:
  std::vector<const Json*> values_;
};

constexpr std::string_view kRequestFields[] = {"id", "method", "params", "token"};
}  // namespace
}  // namespace vossik::daemon::rpc

// The response envelope is read by the status model's record reader, like
// every record a client reads; its read evidence and error have field tables
// (`vossik/daemon/client.hpp`, `protocol_internal.hpp`). The envelope itself
// is written by `encode_envelope` below, which can put an encoded result
// text in place.
namespace vossik::daemon::status {

using rpc::RpcError;
using rpc::RpcResponse;

template <>
struct RecordSpec<RpcResponse> {
  static constexpr std::string_view name = "RpcResponse";
  static constexpr FieldSpec<RpcResponse> fields[] = {
      field<Opt<Rec<ReadEvidence>>, &RpcResponse::index_reads>("index_reads", Absence::kDefault),
      field<U64, &RpcResponse::id>("id"),
      field<Opt<Raw>, &RpcResponse::result>("result", Absence::kDefault),
      field<Opt<Rec<RpcError>>, &RpcResponse::error>("error", Absence::kDefault),
  };
};

}  // namespace vossik::daemon::status

namespace vossik::daemon::rpc {
namespace {

bool is_one_of(std::string_view key, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (key == n) return true;
  }
  return false;
}

// The objects of a response body that are records (whose repeated members
// are refused); everything else (`result`, `data`, the label map of `reads`)
// is a free value where the later of two equal keys wins.
enum class Shape { Response, Evidence, Reads, RevisionList, Revision, Error, Free };

Shape step_into(Shape at, const JsonPathStep& step) {
  auto member_or_index = [&](std::string_view name, std::size_t index) {
    return step.index ? *step.index == index : step.member == name;
  };
  switch (at) {
    case Shape::Response:
      if (member_or_index("index_reads", 0)) return Shape::Evidence;
      if (member_or_index("error", 3)) return Shape::Error;
      return Shape::Free;
    case Shape::Evidence:
      return member_or_index("reads", 0) ? Shape::Reads : Shape::Free;
    case Shape::Reads:
      return step.index ? Shape::Free : Shape::RevisionList;
    case Shape::RevisionList:
      return step.index ? Shape::Revision : Shape::Free;
    default:
      return Shape::Free;
  }
}

template <class T>
void append_wire_text(std::string& out, const T& record) {
  core::JsonTextWriter w(out);
  write_wire(w, record);
}

Result<std::string> within_cap(std::string body) {
  if (body.size() > MAX_FRAME_BYTES) {
    return Error("encoded frame " + std::to_string(body.size()) + " bytes exceeds cap " +
                 std::to_string(MAX_FRAME_BYTES));
  }
  return body;
}

}  // namespace

std::array<unsigned char, FRAME_HEADER_BYTES> frame_header(std::uint32_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

std::uint32_t frame_length(const std::array<unsigned char, FRAME_HEADER_BYTES>& h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
}

std::string frame_too_large_text(std::uint32_t length, std::uint32_t cap) {
  return "frame too large: " + std::to_string(length) + " bytes (cap " + std::to_string(cap) + ")";
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

std::string frame_body_late_text(std::uint32_t length, std::chrono::milliseconds limit) {
  return "frame body of " + std::to_string(length) + " bytes did not arrive within " + duration_text(limit);
}

Result<RpcRequest> decode_request(std::string_view body) {
  core::JsonReadOptions options;
  options.max_depth = kMaxDepth;
  options.on_repeated_key = [](std::span<const JsonPathStep> path, std::string_view key) {
    return path.empty() && is_one_of(key, kRequestFields) ? RepeatedKey::kRefuse : RepeatedKey::kKeepLast;
  };
  auto parsed = core::read_json(body, options);
  if (!parsed.ok()) return Error(parsed.error().to_string());
  VOSSIK_TRY_ASSIGN(Fields f, Fields::of(parsed.value(), "RpcRequest", kRequestFields, 3, {0, 1, 2}));
  RpcRequest req;
  VOSSIK_TRY_ASSIGN(req.id, read_u64(*f[0]));
  VOSSIK_TRY_ASSIGN(req.method, read_string(*f[1]));
  // The parsed document is ours alone: its params move into the request.
  req.params = std::move(*const_cast<Json*>(f[2]));
  if (!f.none(3)) {
    VOSSIK_TRY_ASSIGN(std::string token, read_string(*f[3]));
    req.token = std::move(token);
  }
  return req;
}

Result<RpcResponse> decode_response(std::string_view body) {
  core::JsonReadOptions options;
  options.max_depth = kMaxDepth;
  options.on_repeated_key = [](std::span<const JsonPathStep> path, std::string_view) {
    Shape at = Shape::Response;
    for (const auto& step : path) at = step_into(at, step);
    bool record = at == Shape::Response || at == Shape::Evidence || at == Shape::Revision || at == Shape::Error;
    return record ? RepeatedKey::kRefuse : RepeatedKey::kKeepLast;
  };
  auto parsed = core::read_json(body, options);
  if (!parsed.ok()) return Error(parsed.error().to_string());
  status::TextPathScope text_path;
  return status::read_record<RpcResponse>(parsed.value());
}

namespace {

Result<std::string> encode_envelope(const RpcResponse& r, const std::string_view* result_text) {
  std::string out;
  out.reserve(128 + (result_text ? result_text->size() : 0));
  out += '{';
  if (r.index_reads) {
    out += "\"index_reads\":";
    append_wire_text(out, *r.index_reads);
    out += ',';
  }
  out += "\"id\":" + std::to_string(r.id);
  if (result_text) {
    out += ",\"result\":";
    out += *result_text;
  } else if (r.result) {
    out += ",\"result\":";
    core::append_json(out, *r.result);
  }
  if (r.error) {
    out += ",\"error\":";
    append_wire_text(out, *r.error);
  }
  out += '}';
  return within_cap(std::move(out));
}

}  // namespace

Result<std::string> encode_response(const RpcResponse& r) { return encode_envelope(r, nullptr); }

Result<std::string> encode_response(const RpcResponse& r, std::string_view result_text) {
  return encode_envelope(r, &result_text);
}

Result<std::string> encode_request(const RpcRequest& r) {
  std::string out = "{\"id\":" + std::to_string(r.id) + ",\"method\":";
  core::append_json_string(out, r.method);
  out += ",\"params\":";
  core::append_json(out, r.params);
  if (r.token) {
    out += ",\"token\":";
    core::append_json_string(out, *r.token);
  }
  out += '}';
  return within_cap(std::move(out));
}

std::string bad_token_message(std::string_view root) {
  return "missing or invalid capability token; read it from " + std::string(root) + "/.vossik/daemon.toml";
}

}  // namespace vossik::daemon::rpc
