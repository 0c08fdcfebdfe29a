#include "server/protocol_internal.hpp"

#include <initializer_list>
#include <span>
#include <utility>

#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::daemon::rpc {

namespace {

using core::JsonPathStep;
using core::RepeatedKey;

// Nesting allowed in any body, the record itself counted as level 1.
constexpr std::size_t kMaxDepth = 127;

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + core::to_json_text(v) + "`";
    case Json::value_t::string: return "string " + core::to_json_text(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + kind_of(v) + ", expected " + std::string(expected));
}

Error missing(std::string_view field) { return Error("missing field `" + std::string(field) + "`"); }

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return Error("invalid value: " + kind_of(v) + ", expected u64");
  return invalid_type(v, "u64");
}

Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Error("invalid value: " + kind_of(v) + ", expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

Result<std::int32_t> read_i32(const Json& v) {
  if (!v.is_number_integer()) return invalid_type(v, "i32");
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX))
      return Error("invalid value: " + kind_of(v) + ", expected i32");
    return static_cast<std::int32_t>(v.get<std::uint64_t>());
  }
  std::int64_t i = v.get<std::int64_t>();
  if (i < INT32_MIN || i > INT32_MAX) return Error("invalid value: " + kind_of(v) + ", expected i32");
  return static_cast<std::int32_t>(i);
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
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
constexpr std::string_view kResponseFields[] = {"index_reads", "id", "result", "error"};
constexpr std::string_view kErrorFields[] = {"code", "message", "data"};
constexpr std::string_view kEvidenceFields[] = {"reads", "unreported"};
constexpr std::string_view kRevisionFields[] = {"incarnation", "commit_nonce", "revision"};

Result<ContentRevision> decode_revision(const Json& v) {
  VOSSIK_TRY_ASSIGN(Fields f, Fields::of(v, "ContentRevision", kRevisionFields, 3, {0, 1, 2}));
  ContentRevision rev;
  VOSSIK_TRY_ASSIGN(rev.incarnation, read_string(*f[0]));
  VOSSIK_TRY_ASSIGN(rev.commit_nonce, read_string(*f[1]));
  VOSSIK_TRY_ASSIGN(rev.revision, read_i64(*f[2]));
  return rev;
}

Result<ReadEvidence> decode_evidence(const Json& v) {
  VOSSIK_TRY_ASSIGN(Fields f, Fields::of(v, "ReadEvidence", kEvidenceFields, 2, {0, 1}));
  ReadEvidence ev;
  const Json& reads = *f[0];
  if (!reads.is_object()) return invalid_type(reads, "a map");
  for (const auto& [label, list] : reads.items()) {
    if (!list.is_array()) return invalid_type(list, "a sequence");
    std::vector<ContentRevision> revs;
    for (const Json& r : list) {
      VOSSIK_TRY_ASSIGN(ContentRevision rev, decode_revision(r));
      revs.push_back(std::move(rev));
    }
    ev.reads[label] = std::move(revs);
  }
  VOSSIK_TRY_ASSIGN(ev.unreported, read_bool(*f[1]));
  return ev;
}

Result<RpcError> decode_error(const Json& v) {
  VOSSIK_TRY_ASSIGN(Fields f, Fields::of(v, "RpcError", kErrorFields, 2, {0, 1}));
  RpcError err;
  VOSSIK_TRY_ASSIGN(err.code, read_i32(*f[0]));
  VOSSIK_TRY_ASSIGN(err.message, read_string(*f[1]));
  if (!f.none(2)) err.data = *f[2];
  return err;
}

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

void encode_evidence(std::string& out, const ReadEvidence& ev) {
  out += "{\"reads\":{";
  bool first = true;
  for (const auto& [label, revs] : ev.reads) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, label);
    out += ":[";
    for (std::size_t i = 0; i < revs.size(); ++i) {
      if (i) out += ',';
      out += "{\"incarnation\":";
      core::append_json_string(out, revs[i].incarnation);
      out += ",\"commit_nonce\":";
      core::append_json_string(out, revs[i].commit_nonce);
      out += ",\"revision\":" + std::to_string(revs[i].revision) + "}";
    }
    out += ']';
  }
  out += "},\"unreported\":";
  out += ev.unreported ? "true}" : "false}";
}

Result<std::string> within_cap(std::string body) {
  if (body.size() > MAX_FRAME_BYTES) {
    return Error("encoded frame " + std::to_string(body.size()) + " bytes exceeds cap " +
                 std::to_string(MAX_FRAME_BYTES));
  }
  return body;
}

}  // namespace

std::array<unsigned char, 4> frame_header(std::uint32_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

std::uint32_t frame_length(const std::array<unsigned char, 4>& h) {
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
  VOSSIK_TRY_ASSIGN(Fields f, Fields::of(parsed.value(), "RpcResponse", kResponseFields, 2, {1}));
  RpcResponse resp;
  if (!f.none(0)) {
    VOSSIK_TRY_ASSIGN(ReadEvidence ev, decode_evidence(*f[0]));
    resp.index_reads = std::move(ev);
  }
  VOSSIK_TRY_ASSIGN(resp.id, read_u64(*f[1]));
  if (!f.none(2)) resp.result = *f[2];
  if (!f.none(3)) {
    VOSSIK_TRY_ASSIGN(RpcError err, decode_error(*f[3]));
    resp.error = std::move(err);
  }
  return resp;
}

Result<std::string> encode_response(const RpcResponse& r) {
  std::string out;
  out.reserve(128);
  out += '{';
  if (r.index_reads) {
    out += "\"index_reads\":";
    encode_evidence(out, *r.index_reads);
    out += ',';
  }
  out += "\"id\":" + std::to_string(r.id);
  if (r.result) {
    out += ",\"result\":";
    core::append_json(out, *r.result);
  }
  if (r.error) {
    out += ",\"error\":{\"code\":" + std::to_string(r.error->code) + ",\"message\":";
    core::append_json_string(out, r.error->message);
    if (r.error->data) {
      out += ",\"data\":";
      core::append_json(out, *r.error->data);
    }
    out += '}';
  }
  out += '}';
  return within_cap(std::move(out));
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
