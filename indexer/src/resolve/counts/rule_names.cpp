// The names under which readers of the index show a `refs.resolved_by` rule.
#include <array>
#include <utility>

#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

std::optional<std::string_view> resolved_by_name(std::int64_t code) {
  static constexpr std::array<std::pair<std::int64_t, std::string_view>, 20> kRules = {{
      {10, "tier1a_unique_own_file"},
      {11, "tier1b_qualified_bypass"},
      {12, "tier1b_same_directory"},
      {13, "tier1b_file_key_import"},
      {14, "tier1b_resolved_relative"},
      {15, "tier1b_name_import"},
      {16, "tier1b_container_import"},
      {20, "tier2_same_file"},
      {30, "tier3_import_boost"},
      {40, "tier1q_pass1"},
      {41, "tier1q_rel_samefile"},
      {42, "tier1q_tiebreak"},
      {43, "tier1q_rel_pkg"},
      {44, "tier1q_alias"},
      {50, "type_fqn"},
      {60, "tier1r_receiver"},
      {70, "csharp_extension"},
      {80, "csharp_partial"},
      {90, "bridge"},
      {100, "pytest_fixture"},
  }};
  for (const auto& [rule, name] : kRules)
    if (rule == code) return name;
  return std::nullopt;
}

}  // namespace vossik::indexer::resolve
