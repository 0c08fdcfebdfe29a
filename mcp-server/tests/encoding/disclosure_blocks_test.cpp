// The disclosure blocks over the inputs that decide their shape: the
// package-set note three ways, the offer block's silent-enable states, and
// the coverage, count-basis and extraction census blocks.
#include <gtest/gtest.h>

#include <algorithm>

#include "encoding/status_blocks/activation_blocks_internal.hpp"
#include "encoding/status_blocks/stats_blocks_internal.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

// Returns the keys in insertion order, which `ordered_json` preserves. Comparing the result with a
// vector therefore pins the order of a block's keys as well as their presence.
std::vector<std::string> disclosure_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// An unset flag adds no key, true adds the flag alone, and false also adds a text explaining it.
// Unset and false must stay distinct, which is why the input is an optional bool.
TEST(DisclosureBlocks, PackageSetConsultedThreeWays) {
  struct Case {
    std::optional<bool> consulted;
    std::vector<std::string> added;
  };
  for (const Case& c : {Case{std::nullopt, {}}, Case{true, {"package_set_consulted"}},
                        Case{false, {"package_set_consulted", "package_set_unconsulted_semantics"}}}) {
    // Fresh stats for each case, so the flag is the one input that differs between the three
    // blocks.
    daemon::Stats stats;
    stats.package_set_consulted = c.consulted;
    Json block = plugin_activation_block(activation_inputs(stats), false, InstalledPackages{});
    std::vector<std::string> expected{"availability", "semantics", "coverage_reasons", "coverage_semantics"};
    // The added keys belong in the middle: after `coverage_semantics` and before the two package
    // keys, which close the block in all three cases.
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    expected.insert(expected.end(), {"package_duplicate_ids", "package_store"});
    EXPECT_EQ(disclosure_keys_of(block), expected);
    // Without a disclosure the only reason is the missing state.
    EXPECT_EQ(block["coverage_reasons"].dump(), R"(["plugin_state_unavailable"])");
  }
}

TEST(DisclosureBlocks, ReportedActivationAndItsReasons) {
  daemon::Stats stats;
  // An engaged but default-constructed disclosure is enough to move the block from the
  // missing-state form to "reported"; the fields set below add detail.
  stats.plugin_activation = daemon::ActivationDisclosure{};
  stats.plugin_activation->active_generation = 3;
  stats.plugin_activation->semantics = "act";
  stats.packages_requested_not_installed = 0;      // present but 0 adds nothing
  // The refusal string is expected word for word as the first coverage reason.
  stats.package_signature_refusals = std::vector<std::string>{"trust_anchor_invalid"};
  stats.plugin_activation->pending_generation = 4;
  stats.plugin_activation->pending_state = "building";  // only "ready" makes the active one stale
  // A recorded duplicate turns `package_duplicate_ids` into a block with `duplicates` and
  // `repair`.
  stats.package_duplicate_ids = std::vector<daemon::DuplicatePackageId>{{"a.lang", "sha256:1", {"sha256:2"}}};
  Json block = plugin_activation_block(activation_inputs(stats), false, InstalledPackages{});
  std::vector<std::string> keys = disclosure_keys_of(block);
  EXPECT_EQ(keys.front(), "active_generation");
  // Checks that `availability` comes directly after `semantics` without fixing the rest of the key
  // list.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "semantics") + 1, std::find(keys.begin(), keys.end(), "availability"));
  EXPECT_EQ(block["availability"], "reported");
  // Two reasons, in this order. The zero count of requested packages and the "building" generation
  // leave no entry.
  EXPECT_EQ(block["coverage_reasons"].dump(), R"(["trust_anchor_invalid","package_id_already_active"])");
  EXPECT_EQ(disclosure_keys_of(block["package_duplicate_ids"]),
            (std::vector<std::string>{"availability", "duplicates", "semantics", "repair"}));
  // `package_refusals` wins over the signature refusals when both are there.
  stats.package_refusals = std::vector<std::string>{};
  // The signature refusals are still set at this point. With the duplicates gone and
  // `package_refusals` engaged but empty, an empty reason list shows that the empty list replaces
  // the signature refusals instead of being merged with them. The block is a value built from the
  // stats, so it has to be built again.
  stats.package_duplicate_ids.reset();
  block = plugin_activation_block(activation_inputs(stats), false, InstalledPackages{});
  EXPECT_EQ(block["coverage_reasons"].dump(), "[]");
}

TEST(DisclosureBlocks, SilentEnableStates) {
  const std::vector<daemon::ActivationOffer> none;
  daemon::ActivationOffer offer;
  offer.package_id = "a.lang";
  offer.digest = "sha256:1";
  offer.enable_command = "vossik plugin enable sha256:1";
  const std::vector<daemon::ActivationOffer> one{offer};
  struct Case {
    std::optional<std::string> state;
    std::string availability;
    std::string semantics_prefix;
  };
  // The last case differs from the second in one capital letter. It must come back verbatim as the
  // availability, with the generic explanation, which shows that states are matched exactly and
  // unknown ones are passed through.
  for (const Case& c : {Case{std::nullopt, "not_reported", "the daemon answering this call predates"},
                        Case{"pending", "pending", "the daemon is still starting"},
                        Case{"unavailable", "unavailable", "the process answering this call cannot say"},
                        Case{"Pending", "Pending", "the daemon reported a silent-enable state"}}) {
    Json empty = auto_enable_block(none, std::nullopt, c.state);
    EXPECT_EQ(disclosure_keys_of(empty), (std::vector<std::string>{"availability", "offers", "auto_enabled_availability",
                                                        "auto_enabled_semantics"}));
    EXPECT_EQ(empty["auto_enabled_availability"], c.availability);
    // Compares the start of the explanation alone, so its later wording can change without
    // breaking the test. The streamed availability names the failing case.
    EXPECT_TRUE(empty["auto_enabled_semantics"].get<std::string>().starts_with(c.semantics_prefix)) << c.availability;
    // With an offer present, a closing `semantics` key is added whatever the state is.
    EXPECT_EQ(disclosure_keys_of(auto_enable_block(one, std::nullopt, c.state)).back(), "semantics");
  }
  // An engaged list, even an empty one, means the daemon did report: `auto_enabled` takes the
  // place of the availability and semantics pair, although the state itself is unset.
  Json offered = auto_enable_block(one, std::vector<daemon::SilentEnable>{}, std::nullopt);
  // The offer set three fields. `claims_present` and `new_grant` are still written out, with their
  // default values, rather than dropped.
  EXPECT_EQ(offered["offers"].dump(),
            R"([{"package_id":"a.lang","digest":"sha256:1","claims_present":[],"new_grant":false,)"
            R"("enable_command":"vossik plugin enable sha256:1"}])");
  EXPECT_EQ(disclosure_keys_of(offered), (std::vector<std::string>{"availability", "offers", "auto_enabled", "semantics"}));
}

TEST(DisclosureBlocks, ExtensionCoverageSplitsByExactState) {
  // Without coverage data the generation 2 is not shown; the block shrinks to its availability and
  // an explanation.
  EXPECT_EQ(disclosure_keys_of(extension_coverage_block(std::nullopt, 2)), (std::vector<std::string>{"availability", "semantics"}));
  // An empty list counts as data, so the full set of keys appears, and the unset generation is
  // kept as null instead of being left out.
  Json empty = extension_coverage_block(std::vector<daemon::ExtensionCoverage>{}, std::nullopt);
  EXPECT_EQ(disclosure_keys_of(empty), (std::vector<std::string>{"availability", "active_generation", "extensions",
                                                      "structurally_indexed", "states", "states_not_derived",
                                                      "semantics"}));
  EXPECT_TRUE(empty["active_generation"].is_null());
  EXPECT_EQ(empty["extensions"].dump(), "[]");
  EXPECT_EQ(empty["structurally_indexed"].dump(), "[]");
  // The two state lists are filled even when no extension was passed in, so their sizes do not
  // come from the input.
  EXPECT_EQ(empty["states"].size(), 7u);
  EXPECT_EQ(empty["states_not_derived"].size(), 4u);
  // Only the exact lowercase state moves a row to `structurally_indexed`. `zig` has the same words
  // in other case and stays in `extensions` with its spelling untouched, ahead of `vue` as in the
  // input.
  Json split = extension_coverage_block(
      std::vector<daemon::ExtensionCoverage>{{"xaml", 4, "claimed_and_structurally_indexed"},
                                             {"zig", 2, "Claimed_And_Structurally_Indexed"},
                                             {"vue", 1, "permanently_unclaimed"}},
      7);
  EXPECT_EQ(split["active_generation"], 7);
  EXPECT_EQ(split["extensions"].dump(),
            R"([{"extension":"zig","files":2,"state":"Claimed_And_Structurally_Indexed"},)"
            R"({"extension":"vue","files":1,"state":"permanently_unclaimed"}])");
  EXPECT_EQ(split["structurally_indexed"].dump(),
            R"([{"extension":"xaml","files":4,"state":"claimed_and_structurally_indexed"}])");
}

TEST(DisclosureBlocks, CountBasisAndExtractionCensus) {
  EXPECT_EQ(disclosure_keys_of(symbol_kinds_measured_block(std::nullopt)), (std::vector<std::string>{"availability", "semantics"}));
  // A reported basis of zero still lists its keys: the empty kinds stay as [] and the unset alias
  // count as null, so a reader can tell "measured, none" from "not measured".
  Json basis = symbol_kinds_measured_block(daemon::CountBasis{0, {}, std::nullopt});
  EXPECT_EQ(disclosure_keys_of(basis), (std::vector<std::string>{"availability", "symbol_kinds_measured",
                                                      "kinds_without_use_channel", "alias_qualified_refs",
                                                      "semantics"}));
  EXPECT_EQ(basis["kinds_without_use_channel"].dump(), "[]");
  EXPECT_TRUE(basis["alias_qualified_refs"].is_null());
  Json blind = symbol_kinds_measured_block(daemon::CountBasis{6, {{"rust", "macro", 3}}, 2});
  EXPECT_EQ(blind["kinds_without_use_channel"].dump(), R"([{"lang":"rust","kind":"macro","symbols":3}])");
  EXPECT_EQ(blind["alias_qualified_refs"], 2);

  EXPECT_EQ(disclosure_keys_of(extraction_diagnostics_block(std::nullopt)), (std::vector<std::string>{"availability", "reason"}));
  // Zero is an engaged value, unlike `std::nullopt` above: it counts as reported, needs no reason
  // and carries no `semantics`. A count of 3 adds that key.
  EXPECT_EQ(extraction_diagnostics_block(0).dump(), R"({"availability":"reported","files":0})");
  EXPECT_EQ(disclosure_keys_of(extraction_diagnostics_block(3)), (std::vector<std::string>{"availability", "files", "semantics"}));

  EXPECT_EQ(disclosure_keys_of(derived_name_refusal_block(std::nullopt)), (std::vector<std::string>{"availability", "reason"}));
  // Follows the same three steps as the extraction census, except that `packages` remains as an
  // empty array at zero files.
  EXPECT_EQ(derived_name_refusal_block(daemon::WithheldGrantCensus{0, {}}).dump(),
            R"({"availability":"reported","files":0,"packages":[]})");
  Json grant = derived_name_refusal_block(daemon::WithheldGrantCensus{2, {{"p.lang", "p", 2}}});
  EXPECT_EQ(disclosure_keys_of(grant), (std::vector<std::string>{"availability", "files", "packages", "semantics"}));
  EXPECT_EQ(grant["packages"].dump(), R"([{"package":"p.lang","lang":"p","files":2}])");
}

}  // namespace
}  // namespace vossik::mcp_server
