// Builds one record's JSON object member by member, in declaration order.
// One writer per kind of field value; the writers of optional values always
// write a member (null when absent): whether an absent value is left out is
// the record serializer's decision, made before it calls a writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossik::daemon::wire {

using Json = nlohmann::ordered_json;

class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t members);

  ObjectWriter& put_text(std::string_view key, std::string_view value);
  ObjectWriter& put_opt_text(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& put_u32(std::string_view key, std::uint32_t value);
  ObjectWriter& put_u64(std::string_view key, std::uint64_t value);
  ObjectWriter& put_i64(std::string_view key, std::int64_t value);
  ObjectWriter& put_opt_i64(std::string_view key, const std::optional<std::int64_t>& value);
  ObjectWriter& put_opt_u64(std::string_view key, const std::optional<std::uint64_t>& value);
  ObjectWriter& put_bool(std::string_view key, bool value);
  ObjectWriter& put_opt_bool(std::string_view key, const std::optional<bool>& value);
  // NaN and infinities become null.
  ObjectWriter& put_f64(std::string_view key, double value);
  ObjectWriter& put_opt_f64(std::string_view key, const std::optional<double>& value);
  ObjectWriter& put_text_list(std::string_view key, const std::vector<std::string>& value);
  ObjectWriter& put_opt_text_list(std::string_view key, const std::optional<std::vector<std::string>>& value);
  ObjectWriter& put_i64_list(std::string_view key, const std::vector<std::int64_t>& value);
  // The `state` member of a tagged variant; written first.
  ObjectWriter& put_state_tag(std::string_view variant);
  // A value already converted (a nested record, a list of records).
  ObjectWriter& put(std::string_view key, Json value);

  Json finish() { return std::move(object_); }

 private:
  Json object_;
};

Json f64_value(double value);
Json text_list(const std::vector<std::string>& values);
Json i64_list(const std::vector<std::int64_t>& values);
Json byte_list(const std::vector<std::uint8_t>& bytes);

// A list of records, each converted by `convert`.
template <class T, class F>
Json list_of(const std::vector<T>& items, F&& convert) {
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(items.size());
  for (const T& item : items) arr.push_back(convert(item));
  return arr;
}

}  // namespace vossik::daemon::wire
