// The registry join by the cases that decide its shape and rows.
#include "resources/registry_join_internal.hpp"

#include <gtest/gtest.h>

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

// Two of the three entries claim the same extension, one spelled "xaml" and one ".xaml", so a join
// on it must find both. "zz.xaml" is added before "aa.xaml", and "aa.xaml" has no name, which lets
// the row test check id order and the omitted name.
core::RegistryCatalog sample_catalog() {
  core::RegistryCatalog catalog;
  auto add = [&](std::string id, std::vector<std::string> claims, std::optional<std::string> name) {
    core::PluginEntry entry;
    // A copy, because the same id is moved from below to become the map key.
    entry.id = id;
    entry.name = std::move(name);
    entry.claims = std::move(claims);
    entry.latest_version = "1.2.0";
    catalog.plugins.emplace(std::move(id), std::move(entry));
  };
  add("zz.xaml", {"xaml"}, "Zed XAML");
  add("aa.xaml", {".xaml"}, std::nullopt);
  add("vue", {"vue"}, "Vue");
  return catalog;
}

// One of the states the join examines. A row marked "unclaimed" is examined too, while
// "claimed_and_structurally_indexed" is passed over.
const std::string kBlind = "indexed_as_text";

TEST(RegistryJoin, CatalogErrorWinsOverAbsentCoverage) {
  // Both inputs are unusable here: the catalog argument holds an error text and coverage is
  // nullopt. The reason must name the catalog, so that check has to come first.
  Json block = registry_join(std::string("reading /x: no such file"), std::nullopt, InstalledListing{});
  EXPECT_EQ(block["availability"], "unavailable");
  EXPECT_EQ(block["reason"], "catalog_unreadable");
  EXPECT_TRUE(block["why"].get<std::string>().starts_with("reading /x: no such file. A catalog is read bounded"));
  EXPECT_TRUE(block["semantics"].get<std::string>().starts_with("NO JOIN WAS PERFORMED"));
  // ordered_json iterates in insertion order, so this comparison pins the order of the keys as
  // well as their presence. It also shows that no "matches" key is written when the join did not
  // run.
  std::vector<std::string> keys;
  for (const auto& [key, value] : block.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"availability", "reason", "why", "semantics"}));
}

TEST(RegistryJoin, AbsentCoverageIsNotMeasured) {
  core::RegistryCatalog catalog = sample_catalog();
  // The store argument is an error too, yet the reported reason is the missing coverage. std::cref
  // hands over a reference, so the catalog has to outlive the call.
  Json block = registry_join(std::cref(catalog), std::nullopt, std::string("store refused"));
  EXPECT_EQ(block["reason"], "coverage_not_measured");
  EXPECT_TRUE(block["why"].get<std::string>().starts_with("This index DID NOT MEASURE per-extension coverage"));
}

TEST(RegistryJoin, EmptyOrFullyIndexedCoverageExaminesNothing) {
  core::RegistryCatalog catalog = sample_catalog();
  // An empty vector means coverage was measured and found no rows. It gives "reported" with zero
  // counts, unlike nullopt in the test above, which gives a reason and no join.
  for (const auto& rows : {std::vector<CoverageRow>{},
                           std::vector<CoverageRow>{{"xaml", "claimed_and_structurally_indexed", 4}}}) {
    Json block = registry_join(std::cref(catalog), rows, InstalledListing{{}, 0});
    EXPECT_EQ(block["availability"], "reported");
    EXPECT_EQ(block["symbol_blind_extensions_examined"], 0);
    EXPECT_EQ(block["matches"], Json::array());
    EXPECT_EQ(block["installed_state"].dump(),
              R"({"availability":"reported","installed_total":0,"installed_rows_examined":0,)"
              R"("matches_already_installed":0,"matches_not_installed":0})");
  }
}

TEST(RegistryJoin, MatchRowsByClaimInIdOrderWithInstalledFlags) {
  core::RegistryCatalog catalog = sample_catalog();
  std::vector<CoverageRow> rows = {
      {".xaml", kBlind, 7},
      {"XAML", kBlind, 1},                              // case counts: no match
      {"vue", "claimed_and_structurally_indexed", 9},  // carries symbols: not examined
      {"vue", "unclaimed", 2},                          // same extension, another state: examined
  };
  // 25 packages in the store, of which only 20 were listed: "vue" is held but not listed.
  InstalledListing listing{{"zz.xaml"}, 25};
  Json block = registry_join(std::cref(catalog), rows, listing);
  // The three are ".xaml", "XAML" and the "unclaimed" "vue" row. "XAML" counts as examined
  // although it matches nothing.
  EXPECT_EQ(block["symbol_blind_extensions_examined"], 3);
  // The leading dot is ignored when claims are compared, so ".xaml" with 7 files yields two rows,
  // each repeating the 7. The extension is printed as the coverage row spelled it.
  EXPECT_EQ(block["matches"].dump(),
            R"([{"extension":".xaml","files":7,"package_id":"aa.xaml","latest_version":"1.2.0","installed":false},)"
            R"({"extension":".xaml","files":7,"package_id":"zz.xaml","latest_version":"1.2.0","name":"Zed XAML",)"
            R"("installed":true},)"
            R"({"extension":"vue","files":2,"package_id":"vue","latest_version":"1.2.0","name":"Vue",)"
            R"("installed":false}])");
  // The total of 25 comes from the listing's own count, and the examined number from its single
  // listed id. The three matches split into 1 installed and 2 not.
  EXPECT_EQ(block["installed_state"].dump(),
            R"({"availability":"reported","installed_total":25,"installed_rows_examined":1,)"
            R"("matches_already_installed":1,"matches_not_installed":2})");
  EXPECT_TRUE(block["semantics"].get<std::string>().ends_with("is \"reported\"."));
}

TEST(RegistryJoin, UnreadableStoreLeavesInstalledOffEveryRow) {
  core::RegistryCatalog catalog = sample_catalog();
  Json block = registry_join(std::cref(catalog), std::vector<CoverageRow>{{"xaml", kBlind, 3}},
                             std::string("no home directory: neither VOSSIK_HOME nor HOME is set"));
  // Fatal on a wrong size, since the loop below would pass without checking anything on an empty
  // array.
  ASSERT_EQ(block["matches"].size(), 2u);
  // The key is left out rather than set to false, because false would claim that the store had
  // been looked at.
  for (const Json& match : block["matches"]) EXPECT_FALSE(match.contains("installed"));
  EXPECT_EQ(block["installed_state"]["availability"], "unavailable");
  EXPECT_EQ(block["installed_state"]["refusal"], "no home directory: neither VOSSIK_HOME nor HOME is set");
  EXPECT_TRUE(block["installed_state"]["semantics"].get<std::string>().starts_with(
      "The operator's package store could not be consulted"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : block.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"availability", "symbol_blind_extensions_examined", "matches",
                                            "installed_state", "semantics"}));
}

}  // namespace
}  // namespace vossik::mcp_server
