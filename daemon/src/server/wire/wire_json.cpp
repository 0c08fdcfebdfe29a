/*
 * Builds a JSON tree from a stream of writer calls. `add` places each value: as the root when no
 * container is open, else at the end of the innermost open array or object, there under `key_`.
 * The begin calls put a pointer to the new container on `open_`, so the values that follow land
 * inside it.
 */
#include "vossik/daemon/records/wire_json.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;
using Members = std::vector<std::pair<const std::string, Json>>;

// Records never write a member twice, so members are appended without the
// key search that ordered_json's insert would make.
Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

}  // namespace

Json& WireJsonWriter::add(Json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return root_;
  }
  // Only the innermost container grows, so the outer ones do not reallocate and the pointers held
  // in `open_` stay valid.
  Json& parent = *open_.back();
  if (parent.is_array()) {
    parent.get_ref<Json::array_t&>().push_back(std::move(value));
    return parent.back();
  }
  Members& members = members_of(parent);
  members.emplace_back(std::string(key_), std::move(value));
  return members.back().second;
}

void WireJsonWriter::begin_object(std::size_t members) {
  Json& object = add(Json::object());
  members_of(object).reserve(members);
  open_.push_back(&object);
}

void WireJsonWriter::begin_array(std::size_t elements) {
  Json& array = add(Json::array());
  array.get_ref<Json::array_t&>().reserve(elements);
  open_.push_back(&array);
}

void WireJsonWriter::string(std::string_view text) { add(Json(std::string(text))); }
void WireJsonWriter::null() { add(Json(nullptr)); }
void WireJsonWriter::boolean(bool value) { add(Json(value)); }
void WireJsonWriter::integer(std::int64_t value) { add(Json(value)); }
void WireJsonWriter::unsigned_integer(std::uint64_t value) { add(Json(value)); }
// JSON has no NaN or infinity, so these become null.
void WireJsonWriter::number(double value) { add(std::isfinite(value) ? Json(value) : Json(nullptr)); }
void WireJsonWriter::json(const Json& value) { add(value); }

}  // namespace vossik::daemon
