/*
 * Reads typed values out of a request's JSON `params`. Each reader looks its key up through `find`
 * and then checks the JSON type itself, before any `get`, because nlohmann's `get` throws on a
 * mismatch. Optional readers turn a failed check into a default or skip the element, while
 * required ones return an error naming the key. Only a pointer to the JSON is kept, so the
 * document must outlive the `Params` object.
 */
#include "server/params_internal.hpp"

#include <limits>

#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

// A non-negative integer's value, whichever integer kind the reader chose.
std::optional<std::uint64_t> non_negative(const Json& v) {
  // nlohmann keeps unsigned and signed integers as separate kinds, and a value set from a signed
  // C++ integer can be positive yet signed, so both are tried. A float such as 5.0 is neither and
  // gives nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> signed_64(const Json& v) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    // Values above the signed maximum are turned down, not wrapped: 9223372036854775808 would
    // otherwise become a negative id.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

const Json* Params::find(std::string_view key) const {
  // Null when `params` was not an object; every key then reads as absent.
  if (params_ == nullptr) return nullptr;
  auto it = params_->find(key);
  return it == params_->end() ? nullptr : &*it;
}

Result<std::string> Params::required_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string()) return Error("missing string param `" + std::string(key) + "`");
  return v->get<std::string>();
}

Result<std::int64_t> Params::required_i64(std::string_view key) const {
  const Json* v = find(key);
  std::optional<std::int64_t> n = v ? signed_64(*v) : std::nullopt;
  // An absent key, a wrong type and a number out of range share this one message.
  if (!n) return Error("missing i64 param `" + std::string(key) + "`");
  return *n;
}

std::optional<std::string> Params::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::uint64_t Params::count(std::string_view key, std::uint64_t fallback) const {
  const Json* v = find(key);
  std::optional<std::uint64_t> n = v ? non_negative(*v) : std::nullopt;
  return n.value_or(fallback);
}

std::uint32_t Params::small_count(std::string_view key, std::uint32_t fallback) const {
  const Json* v = find(key);
  std::optional<std::uint64_t> n = v ? non_negative(*v) : std::nullopt;
  // The default stands in only for a missing or unusable value, not for a large one: 4294967297 is
  // cut to 1.
  return n ? static_cast<std::uint32_t>(*n) : fallback;
}

bool Params::flag(std::string_view key) const {
  const Json* v = find(key);
  // The type is tested before the read, so 1 or "true" gives false and does not throw.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool Params::present(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::int64_t> Params::id_list(std::string_view key) const {
  std::vector<std::int64_t> ids;
  const Json* v = find(key);
  if (v == nullptr || !v->is_array()) return ids;
  for (const Json& element : *v) {
    // Elements that do not fit are dropped, so [1, "x", 2] gives 1 and 2, where `required_id_list`
    // refuses the whole array. An empty result therefore does not show whether the key was there.
    if (auto id = signed_64(element)) ids.push_back(*id);
  }
  return ids;
}

Result<std::vector<std::int64_t>> Params::required_id_list(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_array()) return Error("missing array param `" + std::string(key) + "`");
  std::vector<std::int64_t> ids;
  ids.reserve(v->size());
  for (const Json& element : *v) {
    auto id = signed_64(element);
    if (!id) return Error("`" + std::string(key) + "` must be an array of i64");
    ids.push_back(*id);
  }
  return ids;
}

std::vector<LineRange> Params::line_ranges(std::string_view key) const {
  std::vector<LineRange> ranges;
  const Json* v = find(key);
  if (v == nullptr || !v->is_array()) return ranges;
  for (const Json& element : *v) {
    // The size test guards the two index reads below. Elements past the second are ignored: [[10,
    // 20], [5], [7, 9, 1]] gives 10 to 20 and 7 to 9.
    if (!element.is_array() || element.size() < 2) continue;
    auto start = non_negative(element[0]);
    auto end = non_negative(element[1]);
    if (start && end) ranges.push_back({static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*end)});
  }
  return ranges;
}

Result<std::vector<std::string>> Params::path_list(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_array()) return Error("missing array param `" + std::string(key) + "`");
  std::vector<std::string> paths;
  paths.reserve(v->size());
  for (const Json& element : *v) {
    if (!element.is_string()) return Error("`" + std::string(key) + "` must be an array of strings");
    paths.push_back(element.get<std::string>());
  }
  return paths;
}

Result<std::optional<ResolutionFilter>> Params::resolution(std::string_view key) const {
  const Json* v = find(key);
  // Success holding an empty optional means no filter was asked for, which callers must keep apart
  // from the error below.
  if (v == nullptr || !v->is_string()) return std::optional<ResolutionFilter>();
  const std::string& text = v->get_ref<const std::string&>();
  if (text == "resolved") return std::optional<ResolutionFilter>(ResolutionFilter::Resolved);
  if (text == "name_fallback") return std::optional<ResolutionFilter>(ResolutionFilter::NameFallback);
  // An unknown word is refused so that a misspelt filter is not quietly taken for no filter. The
  // comparison is exact, so "Resolved" is refused too.
  return Error("`" + std::string(key) + "` must be \"resolved\" or \"name_fallback\", got `" + text + "`");
}

}  // namespace vossik::daemon
