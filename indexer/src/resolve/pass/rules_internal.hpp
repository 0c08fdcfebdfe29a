// The rules that bind a reference: the code each writes into
// `refs.resolved_by` and the name readers show for it, declared once here.
// The stages' SQL writes and compares the codes through these constants
// (`rule_sql`, `rule_list_sql`), never as numbers of its own; the tens digit
// is the tier, so `BETWEEN` over two of them reads a run of tiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vossik::indexer::resolve {

struct Rule {
  std::int64_t code;
  std::string_view name;
};

namespace rule {
inline constexpr Rule kTier1aUniqueOwnFile{10, "tier1a_unique_own_file"};
inline constexpr Rule kTier1bQualifiedBypass{11, "tier1b_qualified_bypass"};
inline constexpr Rule kTier1bSameDirectory{12, "tier1b_same_directory"};
inline constexpr Rule kTier1bFileKeyImport{13, "tier1b_file_key_import"};
inline constexpr Rule kTier1bResolvedRelative{14, "tier1b_resolved_relative"};
inline constexpr Rule kTier1bNameImport{15, "tier1b_name_import"};
inline constexpr Rule kTier1bContainerImport{16, "tier1b_container_import"};
inline constexpr Rule kTier2SameFile{20, "tier2_same_file"};
inline constexpr Rule kTier3ImportBoost{30, "tier3_import_boost"};
inline constexpr Rule kTier1qPass1{40, "tier1q_pass1"};
inline constexpr Rule kTier1qRelSameFile{41, "tier1q_rel_samefile"};
inline constexpr Rule kTier1qTiebreak{42, "tier1q_tiebreak"};
inline constexpr Rule kTier1qRelPkg{43, "tier1q_rel_pkg"};
inline constexpr Rule kTier1qAlias{44, "tier1q_alias"};
inline constexpr Rule kTypeFqn{50, "type_fqn"};
inline constexpr Rule kTier1rReceiver{60, "tier1r_receiver"};
inline constexpr Rule kCsharpExtension{70, "csharp_extension"};
inline constexpr Rule kCsharpPartial{80, "csharp_partial"};
inline constexpr Rule kBridge{90, "bridge"};
inline constexpr Rule kPytestFixture{100, "pytest_fixture"};
}  // namespace rule

// Every rule, by code (`resolved_by_name` reads it).
inline constexpr std::array kRules = {
    rule::kTier1aUniqueOwnFile,
    rule::kTier1bQualifiedBypass,
    rule::kTier1bSameDirectory,
    rule::kTier1bFileKeyImport,
    rule::kTier1bResolvedRelative,
    rule::kTier1bNameImport,
    rule::kTier1bContainerImport,
    rule::kTier2SameFile,
    rule::kTier3ImportBoost,
    rule::kTier1qPass1,
    rule::kTier1qRelSameFile,
    rule::kTier1qTiebreak,
    rule::kTier1qRelPkg,
    rule::kTier1qAlias,
    rule::kTypeFqn,
    rule::kTier1rReceiver,
    rule::kCsharpExtension,
    rule::kCsharpPartial,
    rule::kBridge,
    rule::kPytestFixture,
};

consteval bool rules_strictly_ordered() {
  for (std::size_t i = 1; i < kRules.size(); ++i)
    if (kRules[i - 1].code >= kRules[i].code) return false;
  return true;
}
static_assert(rules_strictly_ordered(), "each rule code once, in increasing order");

// A rule's code as SQL text ("30").
inline std::string rule_sql(const Rule& r) { return std::to_string(r.code); }

// "(12, 13, 20, 30)": the codes of `rules`, in the order given, for `IN`.
inline std::string rule_list_sql(std::initializer_list<Rule> rules) {
  std::string out = "(";
  for (const Rule& r : rules) {
    if (out.size() > 1) out += ", ";
    out += rule_sql(r);
  }
  out += ")";
  return out;
}

// The rules of the stages that run after the receiver tier: a reference
// they bind is still unbound while a full pass runs that tier
// (`Pass::target_at_receiver_tier`).
inline std::string rules_after_receiver_tier_sql() {
  return rule_list_sql({rule::kCsharpExtension, rule::kCsharpPartial, rule::kBridge});
}
// Those and the receiver tier's own: what it binds lands when it writes its
// decisions back.
inline std::string rules_from_receiver_tier_sql() {
  return rule_list_sql({rule::kTier1rReceiver, rule::kCsharpExtension, rule::kCsharpPartial, rule::kBridge});
}

}  // namespace vossik::indexer::resolve
