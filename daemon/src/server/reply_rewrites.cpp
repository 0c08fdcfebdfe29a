#include "server/reply_rewrites_internal.hpp"

#include <string_view>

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

std::optional<std::uint64_t> non_negative(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void add_legacy_key_aliases(Json& value) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"affected_tests", "test_role_dependents"},
      {"test_files", "test_role_files"},
      {"uncovered_seeds", "no_test_role_dependents"},
      {"external_refs", "qualified_unresolved_refs"},
      {"has_qualifier", "qualifier_captured"},
      {"rejected_quarantined_packages", "packages_rejected_by_failed_generations"},
  };
  if (value.is_array()) {
    for (Json& element : value) add_legacy_key_aliases(element);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [legacy, current] : kAliases) {
    if (const Json* v = member(value, current)) {
      Json copy = *v;
      set_member(value, legacy, copy);
    }
  }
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
    if (imports && qualified) value["qualified_unresolved_refs"] = *qualified + *imports;  // wraps like the counter
  }
  add_legacy_key_aliases(value);
}

void text_occurrence_reasons(Json& value) {
  if (!value.is_object()) return;
  if (const Json* files = member(value, "text_occurrence_files")) {
    Json copy = *files;
    set_member(value, "string_occurrence_files", copy);
  }
  if (const Json* reliable = member(value, "text_scan_reliable")) {
    Json copy = *reliable;
    set_member(value, "string_scan_reliable", copy);
  }
  if (auto it = value.find("reasons"); it != value.end() && it->is_array()) {
    for (Json& reason : *it) {
      if (reason == "text_occurrences_found") reason = "string_occurrences_found";
    }
  }
}

}  // namespace vossik::daemon
