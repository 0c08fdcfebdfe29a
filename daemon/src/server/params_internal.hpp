// Reading one request's `params` by parameter kind. Optional parameters are
// read leniently (a value of the wrong JSON type counts as absent and takes
// the default); only required parameters, `resolution` and `paths` refuse.
// `params` that is not an object has no members at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

class Params {
 public:
  using Json = nlohmann::ordered_json;
  explicit Params(const Json& params) : params_(params.is_object() ? &params : nullptr) {}

  // A JSON string; else "missing string param `<key>`".
  Result<std::string> required_text(std::string_view key) const;
  // A JSON integer in the signed 64-bit range; else "missing i64 param `<key>`".
  Result<std::int64_t> required_i64(std::string_view key) const;
  // A JSON string, else absent.
  std::optional<std::string> optional_text(std::string_view key) const;
  // A non-negative JSON integer, else the default.
  std::uint64_t count(std::string_view key, std::uint64_t fallback) const;
  // The low 32 bits of a non-negative JSON integer, else the default.
  std::uint32_t small_count(std::string_view key, std::uint32_t fallback) const;
  // Only the JSON literal true.
  bool flag(std::string_view key) const;
  // Whether the key is there at all, whatever its value (null included).
  bool present(std::string_view key) const;
  // The elements of an array that are integers in the signed 64-bit range.
  std::vector<std::int64_t> id_list(std::string_view key) const;
  // An array of integers in the signed 64-bit range, every element kept:
  // "missing array param `<key>`" when it is no array, "`<key>` must be an
  // array of i64" at the first other element.
  Result<std::vector<std::int64_t>> required_id_list(std::string_view key) const;
  // The elements that are arrays starting with two non-negative integers,
  // each taken as its low 32 bits.
  std::vector<LineRange> line_ranges(std::string_view key) const;
  // An array of strings: "missing array param `<key>`" when it is no array,
  // "`<key>` must be an array of strings" at the first other element.
  Result<std::vector<std::string>> path_list(std::string_view key) const;
  // `resolution`: a string "resolved" or "name_fallback", else a refusal
  // naming the text; any other JSON type is absent.
  Result<std::optional<ResolutionFilter>> resolution(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  const Json* params_;
};

}  // namespace vossik::daemon
