/*
 * Turns an aged tree observation into a JSON object and back. Encoding picks the keys from the
 * alternative each variant holds; decoding goes the other way, fetching the possible keys as
 * pointers and choosing the alternative by which are present and of what type. Contradictory or
 * incomplete combinations end in one shared error, while unknown keys are ignored. Both directions
 * spell the key names as literals, so they must change together.
 */
#include "git/tree_state_wire_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

// Null means the key is absent; a key holding JSON null still gives a pointer, which the exclusion
// checks in tree_state_from_wire count as present. The pointer refers into `object` and must not
// outlive it.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* value) { return value != nullptr && value->is_string(); }

std::optional<std::uint64_t> count_of(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

}  // namespace

Json tree_state_to_wire(const AgedTreeObservation& aged) {
  const TreeObservation& o = aged.observation;
  Json v = Json::object();
  if (const auto* measured = std::get_if<TreeObservation::Measured>(&o.head)) {
    v["head"] = measured->head;
    v["uncommitted_changes"] = measured->uncommitted_changes;
  } else if (const auto* partial = std::get_if<TreeObservation::ComparisonUnmeasured>(&o.head)) {
    v["head"] = partial->head;
    v["uncommitted_changes_unmeasured"] = partial->reason;
  } else {
    // std::get throws on any other alternative, so a new kind of head needs its own branch before
    // this one.
    v["unavailable"] = std::get<TreeObservation::Unavailable>(o.head).reason;
  }
  if (const auto* counted = std::get_if<TreeObservation::Counted>(&o.worktrees)) {
    v["sibling_worktrees"] = counted->others;
  } else if (const auto* unmeasured = std::get_if<TreeObservation::WorktreesUnmeasured>(&o.worktrees)) {
    v["sibling_worktrees_unmeasured"] = unmeasured->reason;
  }
  v["age_ms"] = static_cast<std::uint64_t>(aged.age.count());
  if (aged.changed_since) v["changed_since"] = true;
  return v;
}

Result<AgedTreeObservation> tree_state_from_wire(const Json& value) {
  // The replace handler keeps dump from throwing when a string in the reply is not valid UTF-8.
  const Error refused("invalid tree_state reply: " + value.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!value.is_object()) return refused;
  AgedTreeObservation aged;
  const auto age = count_of(member(value, "age_ms"));
  if (!age) return refused;
  constexpr auto kMaxAge = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  // Clamped before the cast: a count above the signed maximum would otherwise turn into a negative
  // age.
  aged.age = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*age, kMaxAge)));
  // A daemon that predates it never sends it: nothing known to have changed.
  if (const Json* changed = member(value, "changed_since")) {
    if (!changed->is_boolean()) return refused;
    aged.changed_since = changed->get<bool>();
  }

  const Json* head = member(value, "head");
  const Json* dirty = member(value, "uncommitted_changes");
  const Json* dirty_unmeasured = member(value, "uncommitted_changes_unmeasured");
  const Json* unavailable = member(value, "unavailable");
  if (is_text(head) && dirty != nullptr && dirty->is_boolean() && dirty_unmeasured == nullptr && !unavailable) {
    aged.observation.head = TreeObservation::Measured{head->get<std::string>(), dirty->get<bool>()};
  } else if (is_text(head) && is_text(dirty_unmeasured) && dirty == nullptr && !unavailable) {
    aged.observation.head =
        TreeObservation::ComparisonUnmeasured{head->get<std::string>(), dirty_unmeasured->get<std::string>()};
  } else if (is_text(unavailable) && !head && !dirty && !dirty_unmeasured) {
    aged.observation.head = TreeObservation::Unavailable{unavailable->get<std::string>()};
  } else {
    return refused;
  }

  const Json* others = member(value, "sibling_worktrees");
  const Json* others_unmeasured = member(value, "sibling_worktrees_unmeasured");
  // Tests whether a count exists, not its value, so 0 is accepted as a measured count.
  if (count_of(others) && others_unmeasured == nullptr) {
    aged.observation.worktrees = TreeObservation::Counted{*count_of(others)};
  } else if (is_text(others_unmeasured) && others == nullptr) {
    aged.observation.worktrees = TreeObservation::WorktreesUnmeasured{others_unmeasured->get<std::string>()};
  } else if (others != nullptr || others_unmeasured != nullptr) {
    return refused;
  }
  return aged;
}

}  // namespace vossik::daemon
