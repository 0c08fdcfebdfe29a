/*
 * Edits a finished JSON reply in place so that older member names and values appear in it. Two of
 * the rewrites walk the whole tree, while the text-occurrence one touches the top-level object
 * only. Values are changed before aliases are copied from them, so both names carry the same
 * content.
 */
#include "server/reply_rewrites_internal.hpp"

#include <span>
#include <string_view>

#include "server/wire/legacy_keys_internal.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

// Sets `key` to a copy of `value`: in its place when present, appended at
// the end of the member order when new.
void set_member(Json& object, std::string_view key, const Json& value) {
  object[std::string(key)] = value;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The older name of each present member beside it.
void add_aliases(Json& object, std::span<const RenamedKey> keys) {
  for (const auto& [legacy, current] : keys) {
    if (const Json* v = member(object, current)) {
      // Copied first: a new key can make the ordered object's vector reallocate, which would leave
      // `v` dangling.
      Json copy = *v;
      set_member(object, legacy, copy);
    }
  }
}

std::optional<std::uint64_t> non_negative(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // An integer stored as signed still counts when it is 0 or more: 7 passes, while -1 and 7.0 give
  // nothing.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void add_legacy_key_aliases(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) add_legacy_key_aliases(element);
    return;
  }
  if (!value.is_object()) return;
  add_aliases(value, kRenamedKeys);
  // The aliases are added before this walk, as inserting during it would invalidate the iteration;
  // the new copies are walked too and get their own nested aliases.
  for (auto& [key, child] : value.items()) add_legacy_key_aliases(child);
}

void gap_reason_code(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) gap_reason_code(element);
    return;
  }
  if (value.is_object()) {
    if (auto it = value.find("top_unresolved"); it != value.end() && it->is_array()) {
      for (Json& row : *it) {
        if (!row.is_object()) continue;
        const Json* kind = member(row, "ref_kind");
        const Json* reason = member(row, "reason");
        if (kind && reason && *kind == "import" && *reason == "unresolved_import") row["reason"] = "unresolved_qualified";
      }
    }
    auto imports = non_negative(member(value, "unresolved_import_refs"));
    auto qualified = non_negative(member(value, "qualified_unresolved_refs"));
    // With 5 qualified and 3 imports this becomes 8. A second run over the same value would make
    // it 11, so a reply must pass through here once.
    if (imports && qualified) value["qualified_unresolved_refs"] = *qualified + *imports;  // wraps like the counter
  }
  add_legacy_key_aliases(value);
}

void text_occurrence_reasons(Json& value) {
  if (!value.is_object()) return;
  add_aliases(value, kRenamedRefactorKeys);
  if (auto it = value.find("reasons"); it != value.end() && it->is_array()) {
    for (Json& reason : *it) {
      if (reason == kRenamedOccurrenceReason.second) reason = kRenamedOccurrenceReason.first;
    }
  }
}

}  // namespace vossik::daemon
