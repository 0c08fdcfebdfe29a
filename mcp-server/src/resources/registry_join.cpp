/*
 * Matches the coverage rows that lack structural indexing against the extension claims in the
 * catalogue, and reports the result as one JSON object. A catalogue error or absent coverage ends
 * the work early with an `unavailable` block that names the missing half. Otherwise one pass over
 * the rows collects the matches. The store listing only adds `installed` and its tallies to them,
 * so a refused store costs those fields but leaves the matches in place.
 */
#include "resources/registry_join_internal.hpp"

#include <set>
#include <string_view>

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

// The one state the join leaves out, compared as exact text; a row in a state this code does not
// know is therefore examined.
constexpr std::string_view kStructurallyIndexed = "claimed_and_structurally_indexed";

constexpr std::string_view kCatalogUnreadableWhy =
    "A catalog is read bounded and then `validate()`d, so this is either an I/O refusal, a parse failure, or a "
    "document that parsed and did not pass validation \u2014 and NONE of them means no package claims your "
    "extensions. `vossik plugin catalog <source>` fetches and verifies one through the same code path.";

constexpr std::string_view kCoverageNotMeasuredWhy =
    "This index DID NOT MEASURE per-extension coverage \u2014 an older daemon, or a schema without the generation "
    "tables the active-claim predicate joins. It does NOT mean every file carries symbols, and it does NOT mean "
    "nothing is symbol-blind: no per-extension count was taken, so none is reported. `languages` above still "
    "counts files per language.";

constexpr std::string_view kNoJoinSemantics =
    "NO JOIN WAS PERFORMED, and `reason` says which half was missing. It does NOT mean nothing claims your "
    "extensions and it does NOT mean nothing is symbol-blind: the catalog above (or `catalog_unreadable` in its "
    "place) is still what this build knows about published packages.";

constexpr std::string_view kStoreUnreadableSemantics =
    "The operator's package store could not be consulted, so no row above carries `installed` and AN OFFER HERE "
    "MAY ALREADY BE HELD. This is not an empty store: \"there is no store I may read\" and \"the store holds "
    "nothing\" are different facts with different repairs, and collapsing them is the defect "
    "`registry_available` was deleted for.";

constexpr std::string_view kJoinSemantics =
    "THE JOIN: every extension `symbol_blind_extensions` reports as carrying no symbols, against every package in "
    "`plugins` that CLAIMS it. `package_id` is the value `plugin_add` takes as `package`. A match is an OFFER and "
    "never an endorsement \u2014 installing runs nothing, and enabling a package is a separate grant you make "
    "yourself. `matches: []` beside a non-zero `symbol_blind_extensions_examined` is the measurement that nothing "
    "published claims any of them; beside a zero it says this project has no symbol-blind extension. `installed` "
    "says whether the operator's store already holds that package id, and is on a row ONLY when "
    "`installed_state.availability` is \"reported\".";

// Shared shape of both early exits. It carries no `matches` key, so a client cannot mistake a
// missing input for an empty list of matches.
Json unavailable(std::string_view reason, std::string why) {
  Json block = Json::object();
  block["availability"] = "unavailable";
  block["reason"] = reason;
  block["why"] = std::move(why);
  block["semantics"] = kNoJoinSemantics;
  return block;
}

}  // namespace

// One row can give several matches: a blind extension with 3 files that two packages claim adds 1
// to `examined` and two entries to `matches`, each with `files` 3. Adding up `files` over the
// matches would count those files twice.
Json registry_join(const CatalogOutcome& catalog_outcome, const std::optional<std::vector<CoverageRow>>& coverage,
                   const InstalledState& installed) {
  // A missing catalogue wins over missing coverage.
  if (const auto* error = std::get_if<std::string>(&catalog_outcome))
    return unavailable("catalog_unreadable", *error + ". " + std::string(kCatalogUnreadableWhy));
  if (!coverage) return unavailable("coverage_not_measured", std::string(kCoverageNotMeasuredWhy));
  // The error alternative has returned above, so this `std::get` cannot throw. The catalogue is
  // only borrowed and must stay alive for the whole call.
  const core::RegistryCatalog& catalog =
      std::get<std::reference_wrapper<const core::RegistryCatalog>>(catalog_outcome).get();

  // Null when the store was refused. Both the per-match fields and the `installed_state` shape
  // hang on this one pointer, so they cannot disagree.
  const auto* listing = std::get_if<InstalledListing>(&installed);
  // The views point into the strings of `installed`, which outlives the set. The set folds
  // duplicate ids, which is why the rows examined are counted from the vector further down.
  std::set<std::string_view> listed_ids;
  if (listing) listed_ids.insert(listing->listed_ids.begin(), listing->listed_ids.end());

  std::uint64_t examined = 0;
  std::uint64_t already_installed = 0;
  std::uint64_t not_installed = 0;
  Json matches = Json::array();
  // The catalogue is walked once, not once per row.
  const auto claiming = core::catalog_claims_by_extension(catalog);
  // A named empty vector gives the conditional in the loop header an existing object for an
  // unclaimed extension, so the loop body simply runs zero times.
  const std::vector<const core::PluginEntry*> none;
  // One selected row per (extension, state) pair, in the reply's order.
  for (const CoverageRow& row : *coverage) {
    // Skipped before the increment, so `examined` counts blind rows only, whether or not a package
    // claims them.
    if (row.state == kStructurallyIndexed) continue;
    ++examined;
    // The lookup uses the key form of the extension, while the reply keeps the spelling of the
    // coverage row.
    auto claimed = claiming.find(core::claimed_extension_key(row.extension));
    for (const core::PluginEntry* entry : claimed == claiming.end() ? none : claimed->second) {
      Json match = Json::object();
      match["extension"] = row.extension;
      match["files"] = row.files;
      match["package_id"] = entry->id;
      match["latest_version"] = entry->latest_version;
      // A package without a name gets no `name` key, rather than a null.
      if (entry->name) match["name"] = *entry->name;
      // The tallies count matches, not packages: a held package that claims two blind extensions
      // adds 2. With a listing, both tallies together equal the length of `matches`.
      if (listing) {
        bool held = listed_ids.contains(entry->id);
        match["installed"] = held;
        ++(held ? already_installed : not_installed);
      }
      matches.push_back(std::move(match));
    }
  }

  Json installed_state = Json::object();
  if (listing) {
    installed_state["availability"] = "reported";
    installed_state["installed_total"] = listing->total;
    installed_state["installed_rows_examined"] = listing->listed_ids.size();
    installed_state["matches_already_installed"] = already_installed;
    installed_state["matches_not_installed"] = not_installed;
  } else {
    installed_state["availability"] = "unavailable";
    installed_state["refusal"] = std::get<std::string>(installed);
    installed_state["semantics"] = kStoreUnreadableSemantics;
  }

  Json block = Json::object();
  block["availability"] = "reported";
  block["symbol_blind_extensions_examined"] = examined;
  block["matches"] = std::move(matches);
  block["installed_state"] = std::move(installed_state);
  block["semantics"] = kJoinSemantics;
  return block;
}

}  // namespace vossik::mcp_server
