/*
 * Converts single parameter values between JSON and the members of the request records.
 * `read_params` looks a key up with `member_of` and hands the result, nullptr for an absent key,
 * to the overload that fits the member's type. A returned text is a refusal and ends the call; no
 * text means the member was set or kept its default. Two integer helpers decide for the numeric
 * readers what counts as a usable number.
 */
#include "requests/request_params_internal.hpp"

#include <limits>

namespace vossik::daemon::requests {

namespace {

// A non-negative integer's value, whichever integer kind the reader chose.
std::optional<std::uint64_t> non_negative(const Json& v) {
  // The JSON parser stores 5 as unsigned, while a value built from a signed integer stays signed,
  // so both kinds are tested. 5.0 is a float and gives none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> signed_64(const Json& v) {
  // `is_number_integer` is true for unsigned values too, so these are taken first:
  // 9223372036854775808 gives none here and does not reach the signed conversion below.
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string missing(std::string_view kind, std::string_view key) {
  return "missing " + std::string(kind) + " param `" + std::string(key) + "`";
}

}  // namespace

// The pointer leads into `params` itself and is valid only while that object lives unchanged.
const Json* member_of(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> read_required(const Json* v, std::string_view key, std::string& out) {
  // A null value gets the same text as an absent key.
  if (v == nullptr || !v->is_string()) return missing("string", key);
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_required(const Json* v, std::string_view key, std::int64_t& out) {
  std::optional<std::int64_t> n = v ? signed_64(*v) : std::nullopt;
  if (!n) return missing("i64", key);
  out = *n;
  return std::nullopt;
}

std::optional<std::string> read_required(const Json* v, std::string_view key, std::vector<std::int64_t>& out) {
  if (v == nullptr || !v->is_array()) return missing("array", key);
  out.reserve(v->size());
  for (const Json& element : *v) {
    auto id = signed_64(element);
    // Earlier elements are already in `out`, but `read_params` returns no record after a refusal,
    // so the partial list is never used.
    if (!id) return "`" + std::string(key) + "` must be an array of i64";
    out.push_back(*id);
  }
  return std::nullopt;
}

std::optional<std::string> read_required(const Json* v, std::string_view key, std::vector<std::string>& out) {
  if (v == nullptr || !v->is_array()) return missing("array", key);
  out.reserve(v->size());
  for (const Json& element : *v) {
    if (!element.is_string()) return "`" + std::string(key) + "` must be an array of strings";
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

// Another type writes nothing, so the record's initialiser survives. The result is there only to
// give the readers one common signature.
std::optional<std::string> read_optional(const Json* v, std::string_view, std::string& out) {
  if (v != nullptr && v->is_string()) out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::uint64_t& out) {
  if (auto n = v ? non_negative(*v) : std::nullopt) out = *n;
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::uint32_t& out) {
  if (auto n = v ? non_negative(*v) : std::nullopt) out = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::optional<std::uint32_t>& out) {
  if (auto n = v ? non_negative(*v) : std::nullopt) out = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::optional<std::string>& out) {
  if (v != nullptr && v->is_string()) out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, bool& out) {
  // A key with a value of another type sets false and does not keep the initialiser, so a default
  // of true would hold only for an absent key.
  if (v != nullptr) out = v->is_boolean() && v->get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::optional<bool>& out) {
  // Even null sets the optional, to false; only an absent key leaves it empty.
  if (v != nullptr) out = v->is_boolean() && v->get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::vector<std::int64_t>& out) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  for (const Json& element : *v) {
    if (auto id = signed_64(element)) out.push_back(*id);
  }
  return std::nullopt;
}

std::optional<std::string> read_optional(const Json* v, std::string_view, std::vector<LineRange>& out) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  for (const Json& element : *v) {
    // The size is tested first because indexing a const array past its end is undefined. Entries
    // after the second are ignored.
    if (!element.is_array() || element.size() < 2) continue;
    auto start = non_negative(element[0]);
    auto end = non_negative(element[1]);
    if (start && end) out.push_back({static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*end)});
  }
  return std::nullopt;
}

// The one optional reader that can refuse: an unknown string, the empty one included, ends the
// call.
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::optional<ResolutionFilter>& out) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string& text = v->get_ref<const std::string&>();
  if (text == "resolved") out = ResolutionFilter::Resolved;
  else if (text == "name_fallback") out = ResolutionFilter::NameFallback;
  else return "`" + std::string(key) + "` must be \"resolved\" or \"name_fallback\", got `" + text + "`";
  return std::nullopt;
}

// Writes the pairs that the range reader expects, [[3, 7]] for one range and [] for none.
Json value_json(const std::vector<LineRange>& ranges) {
  Json list = Json::array();
  for (const LineRange& r : ranges) list.push_back(Json::array({r.start, r.end}));
  return list;
}

Json value_json(ResolutionFilter filter) {
  // These names must match the ones the reader above accepts; a further filter value needs a
  // branch in both.
  return filter == ResolutionFilter::Resolved ? "resolved" : "name_fallback";
}

}  // namespace vossik::daemon::requests
