/*
 * Stateless helpers; the two `next_` functions move the caller's cursor, so repeated calls walk a
 * list once from front to back.
 */
#include "main/small_routines_internal.hpp"

#include <array>

namespace vossik::mcp_server {

bool is_mixed_status(const nlohmann::ordered_json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == "mixed";
}

std::optional<NamedRecord> next_record_in_set(std::vector<NamedRecord>::const_iterator& cursor,
                                              std::vector<NamedRecord>::const_iterator end,
                                              const std::unordered_set<std::string>& names) {
  // An empty set can match nothing, so the cursor goes to the end at once, where the loop would
  // have left it.
  if (names.empty()) {
    cursor = end;
    return std::nullopt;
  }
  while (cursor != end) {
    // Moving on before the test keeps the next call from returning the same record again.
    const NamedRecord& record = *cursor++;
    if (names.count(record.name) != 0) return record;
  }
  return std::nullopt;
}

std::optional<std::string> next_non_generic_component(std::vector<std::string>::const_iterator& cursor,
                                                      std::vector<std::string>::const_iterator end) {
  static constexpr std::array<std::string_view, 9> kGeneric = {"src",   "lib",   "app",   "test",  "spec",
                                                               "main",  "tests", "specs", "source"};
  while (cursor != end) {
    const std::string& component = *cursor++;
    bool generic = false;
    // Whole components are compared, with case: `src` is generic, `Src` and `libs` are not.
    for (auto g : kGeneric) generic = generic || component == g;
    if (!generic) return component;
  }
  return std::nullopt;
}

std::string_view query_input_schema_name() { return "QueryInput"; }

}  // namespace vossik::mcp_server
