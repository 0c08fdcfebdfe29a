/*
 * Builds JSON objects one member at a time for the record converters. A converter creates an
 * ObjectWriter with its largest member count, chains put calls and takes the value with finish().
 * The typed helpers all end in put, which appends, so the order of the calls is the order of the
 * members in the reply. Optional helpers keep the key and write null for an absent value; a
 * converter that wants the key left out must test the value before it calls.
 */
#include "server/wire/field_writer_internal.hpp"

#include <cmath>
#include <utility>

namespace vossik::daemon::wire {

namespace {

using Members = std::vector<std::pair<const std::string, Json>>;

// Records never write a member twice, so members are appended without the
// key search that ordered_json's insert would make.
Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

}  // namespace

// The count is a capacity hint, not a limit. It matters because the stored keys are const: when
// the vector grows, the members already written are copied, whole subtrees included, rather than
// moved.
ObjectWriter::ObjectWriter(std::size_t members) : object_(Json::object()) {
  members_of(object_).reserve(members);
}

// Nothing checks for a repeated key, so a second put of the same name leaves two members in the
// text.
ObjectWriter& ObjectWriter::put(std::string_view key, Json value) {
  members_of(object_).emplace_back(std::string(key), std::move(value));
  return *this;
}

ObjectWriter& ObjectWriter::put_text(std::string_view key, std::string_view value) {
  return put(key, Json(std::string(value)));
}
// An empty text that is present stays "" and only an absent one becomes null.
ObjectWriter& ObjectWriter::put_opt_text(std::string_view key, const std::optional<std::string>& value) {
  return put(key, value ? Json(*value) : Json(nullptr));
}
ObjectWriter& ObjectWriter::put_u32(std::string_view key, std::uint32_t value) {
  return put(key, Json(static_cast<std::uint64_t>(value)));
}
ObjectWriter& ObjectWriter::put_u64(std::string_view key, std::uint64_t value) { return put(key, Json(value)); }
ObjectWriter& ObjectWriter::put_i64(std::string_view key, std::int64_t value) { return put(key, Json(value)); }
ObjectWriter& ObjectWriter::put_opt_i64(std::string_view key, const std::optional<std::int64_t>& value) {
  return put(key, value ? Json(*value) : Json(nullptr));
}
ObjectWriter& ObjectWriter::put_opt_u64(std::string_view key, const std::optional<std::uint64_t>& value) {
  return put(key, value ? Json(*value) : Json(nullptr));
}
ObjectWriter& ObjectWriter::put_bool(std::string_view key, bool value) { return put(key, Json(value)); }
ObjectWriter& ObjectWriter::put_opt_bool(std::string_view key, const std::optional<bool>& value) {
  return put(key, value ? Json(*value) : Json(nullptr));
}
ObjectWriter& ObjectWriter::put_f64(std::string_view key, double value) { return put(key, f64_value(value)); }
// Null has two sources here: no value, or a value that is NaN or infinite.
ObjectWriter& ObjectWriter::put_opt_f64(std::string_view key, const std::optional<double>& value) {
  return put(key, value ? f64_value(*value) : Json(nullptr));
}
ObjectWriter& ObjectWriter::put_text_list(std::string_view key, const std::vector<std::string>& value) {
  return put(key, text_list(value));
}
ObjectWriter& ObjectWriter::put_opt_text_list(std::string_view key,
                                              const std::optional<std::vector<std::string>>& value) {
  return put(key, value ? text_list(*value) : Json(nullptr));
}
ObjectWriter& ObjectWriter::put_i64_list(std::string_view key, const std::vector<std::int64_t>& value) {
  return put(key, i64_list(value));
}
// Call it first, since members keep call order.
ObjectWriter& ObjectWriter::put_state_tag(std::string_view variant) { return put_text("state", variant); }

// JSON has no NaN or infinity, so 0.0/0.0 becomes null while 12.5 stays a number.
Json f64_value(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json text_list(const std::vector<std::string>& values) {
  return list_of(values, [](const std::string& s) { return Json(s); });
}

Json i64_list(const std::vector<std::int64_t>& values) {
  return list_of(values, [](std::int64_t v) { return Json(v); });
}

// The bytes 0, 15, 255 become the numbers [0,15,255], not a hex text.
Json byte_list(const std::vector<std::uint8_t>& bytes) {
  return list_of(bytes, [](std::uint8_t b) { return Json(static_cast<std::uint64_t>(b)); });
}

}  // namespace vossik::daemon::wire
