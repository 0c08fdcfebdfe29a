// Small pure routines that tool support and the catalogue call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossik::mcp_server {

// True exactly for the JSON string "mixed".
bool is_mixed_status(const nlohmann::ordered_json& value);

// A record of the partial-source census: a name, a text, a list of texts.
struct NamedRecord {
  std::string name;
  std::string text;
  std::vector<std::string> items;
  bool operator==(const NamedRecord&) const = default;
};

// The next record (from `cursor` on) whose name is in `names`, copied; the
// cursor ends just after it, or at the end.
std::optional<NamedRecord> next_record_in_set(std::vector<NamedRecord>::const_iterator& cursor,
                                              std::vector<NamedRecord>::const_iterator end,
                                              const std::unordered_set<std::string>& names);

// The next directory component that is not a generic name ("src", "lib",
// "app", "test", "spec", "main", "tests", "specs", "source").
std::optional<std::string> next_non_generic_component(std::vector<std::string>::const_iterator& cursor,
                                                      std::vector<std::string>::const_iterator end);

// The schema name of the one-or-many query parameter type.
std::string_view query_input_schema_name();

}  // namespace vossik::mcp_server
