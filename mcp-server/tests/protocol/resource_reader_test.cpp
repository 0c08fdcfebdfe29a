// The resource reader's parts: URI recognition by table, the documents'
// shapes at their caps, the stats document's block placement, the preview
// object and the skill refusal.
#include <gtest/gtest.h>

#include "encoding/status_blocks/activation_blocks_internal.hpp"
#include "encoding/status_blocks/stats_blocks_internal.hpp"
#include "resources/resource_documents_internal.hpp"
#include "resources/resource_uri_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "vossik/core/skills.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

// Relies on ordered_json keeping insertion order, so tests that compare the result check key order
// as well as key names.
std::vector<std::string> resource_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Turns the parsed variant into one line of text, so a single table can hold accepted and refused
// URIs side by side. The text includes the parsed id, path or topic, so a URI sent to the right
// type with the wrong content still fails.
std::string describe(const std::optional<ResourceUri>& uri) {
  if (!uri) return "unrecognised";
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        // The alternatives have different members, so the branches must be chosen at compile time:
        // with a plain if, r.id would have to compile for a type that lacks it. The last else
        // takes whatever remains, and a new alternative without namespace_name and file_name would
        // stop the build there.
        if constexpr (std::is_same_v<T, OverviewResource>) return "overview";
        else if constexpr (std::is_same_v<T, StatsResource>) return "stats";
        else if constexpr (std::is_same_v<T, TelemetryResource>) return "telemetry";
        else if constexpr (std::is_same_v<T, RegistryResource>) return "registry";
        else if constexpr (std::is_same_v<T, SymbolResource>) return "symbol " + std::to_string(r.id);
        else if constexpr (std::is_same_v<T, FileResource>) return "file " + r.path;
        else if constexpr (std::is_same_v<T, DocsResource>) return "docs " + r.topic;
        else return "skill " + r.namespace_name + "/" + r.file_name;
      },
      *uri);
}

TEST(ResourceUri, AcceptedAndRefusedByteForByte) {
  // Matching is exact: a changed letter case, a trailing slash or a query makes a fixed URI
  // unrecognised. File paths come through as written, with "%20" not decoded and ".." not
  // resolved. Symbol ids span the signed 64-bit range, so 9223372036854775807 is accepted and one
  // more is refused. A leading "+" is allowed, but a space, trailing letters or a bare sign is
  // not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vossik://project/overview", "overview"},
      {"vossik://stats", "stats"},
      {"vossik://telemetry", "telemetry"},
      {"vossik://registry/plugins", "registry"},
      {"vossik://stats/", "unrecognised"},
      {"vossik://Stats", "unrecognised"},
      {"vossik://stats?x=1", "unrecognised"},
      {"vossik://project/overview/", "unrecognised"},
      {"vossik://file/", "unrecognised"},
      {"vossik://file/src/a%20b.rs", "file src/a%20b.rs"},
      {"vossik://file/../etc/passwd", "file ../etc/passwd"},
      {"vossik://symbol/42", "symbol 42"},
      {"vossik://symbol/+42", "symbol 42"},
      {"vossik://symbol/-7", "symbol -7"},
      {"vossik://symbol/9223372036854775807", "symbol 9223372036854775807"},
      {"vossik://symbol/-9223372036854775808", "symbol -9223372036854775808"},
      {"vossik://symbol/9223372036854775808", "unrecognised"},
      {"vossik://symbol/4x", "unrecognised"},
      {"vossik://symbol/", "unrecognised"},
      {"vossik://symbol/+", "unrecognised"},
      {"vossik://symbol/ 4", "unrecognised"},
      {"vossik://docs/cursors", "docs cursors"},
      {"vossik://docs/Cursors", "unrecognised"},
      {"vossik://docs/cursor", "unrecognised"},
      {"vossik://docs/", "unrecognised"},
      {"skill://vossik/SKILL.md", "skill vossik/SKILL.md"},
      {"skill://vossik/skill.md", "unrecognised"},
      {"skill://vossik", "unrecognised"},
      {"skill://other/SKILL.md", "unrecognised"},
      {"skill://vossik/SKILL.md/", "unrecognised"},
      {"VOSSIK://stats", "unrecognised"},
      {"", "unrecognised"},
  };
  // The URI is streamed into the failure message because the cases share this one assertion and
  // would otherwise be hard to tell apart.
  for (const auto& [uri, expected] : cases) EXPECT_EQ(describe(recognise_resource_uri(uri)), expected) << uri;
}

daemon::SymbolRow row(int n) {
  daemon::SymbolRow r;
  r.id = n;
  r.name = "f" + std::to_string(n);
  r.kind = "function";
  r.lang = "rust";
  r.path = "src/a.rs";
  r.start_line = static_cast<std::uint32_t>(n);
  r.end_line = static_cast<std::uint32_t>(n);
  r.ref_count = 0;
  return r;
}

// The rows stay at 20 throughout and only the total changes, which shows that truncation is judged
// by comparing the total with the rows returned and not by the page being full.
TEST(ResourceDocuments, FileAtTwentyAndTwentyOneRows) {
  daemon::SymbolPage page;
  for (int i = 1; i <= 20; ++i) page.rows.push_back(row(i));
  page.total = 20;
  Json whole = file_document("src/a.rs", page).value();
  // The key "next_cursor" is present even when nothing follows; its value is then null.
  EXPECT_EQ(resource_keys_of(whole),
            (std::vector<std::string>{"path", "total_symbols", "returned_symbols", "truncated", "next_cursor", "outline"}));
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_TRUE(whole["next_cursor"].is_null());
  EXPECT_EQ(whole["outline"].size(), 20u);
  EXPECT_EQ(whole["outline"][0]["name"], "f1");

  page.total = 21;  // the index holds one more than the 20 it returned
  Json cut = file_document("src/a.rs", page).value();
  EXPECT_EQ(cut["truncated"], true);
  // The cursor is a JSON string and not a number.
  EXPECT_EQ(cut["next_cursor"], "20");
  EXPECT_EQ(cut["returned_symbols"], 20);
  EXPECT_EQ(cut["total_symbols"], 21);
}

// Here the document does the cutting itself: it receives all 21 entry points, lists 20 and reports
// 21 as the total. The file document above is given a page that was already cut.
TEST(ResourceDocuments, OverviewAtTwentyAndTwentyOneEntryPoints) {
  daemon::Stats stats;
  stats.files = 3;
  stats.symbols = 9;
  stats.by_lang = {{"rust", 2}, {"python", 1}};
  std::vector<daemon::FileRow> entries;
  for (int i = 0; i < 21; ++i) entries.push_back(daemon::FileRow{i, "src/e" + std::to_string(i) + ".rs", "rust", 1});
  Json cut = overview_document(stats, entries, Json::object());
  EXPECT_EQ(resource_keys_of(cut), (std::vector<std::string>{"files", "symbols", "languages", "entry_points",
                                                    "total_entry_points", "truncated", "plugin_activation"}));
  // Languages are written as an array of pairs, which keeps the order of by_lang. "rust" stays
  // ahead of "python" although it sorts after it.
  EXPECT_EQ(cut["languages"].dump(), R"([["rust",2],["python",1]])");
  EXPECT_EQ(cut["entry_points"].size(), 20u);
  EXPECT_EQ(cut["total_entry_points"], 21);
  EXPECT_EQ(cut["truncated"], true);
  // With 20 entries left the list is exactly at the cap, which must not count as truncated.
  entries.pop_back();
  Json whole = overview_document(stats, entries, Json::object());
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(whole["total_entry_points"], 20);
}

TEST(ResourceDocuments, StatsReplacesRawFieldsWithBlocks) {
  daemon::Stats stats;
  // Optional fields are filled here so that their raw keys would show up in the document if the
  // replacement missed them.
  stats.extension_coverage = std::vector<daemon::ExtensionCoverage>{{"xaml", 4, "text_only_under_active_generation"}};
  stats.extraction_diagnostic_files = 0;
  stats.package_set_consulted = true;
  stats.count_basis = daemon::CountBasis{3, {}, std::nullopt};
  // The inner braces hold one key and value pair, which nlohmann::json reads as an object and not
  // as an array of two strings.
  StatusBlocks blocks{Json{{"availability", "unavailable"}}, Json{{"availability", "unavailable"}}};
  Json doc = stats_document(stats, blocks);
  // "count_basis" is not in this list because its key survives with a block as its value. The
  // others must be gone, since a reader who found both forms could not tell which one to use.
  for (const char* raw : {"package_set_consulted", "package_duplicate_ids", "extension_coverage",
                          "activation_auto_enabled", "activation_auto_enable_state", "extraction_diagnostic_files",
                          "withheld_grant_refusals"})
    EXPECT_FALSE(doc.contains(raw)) << raw;
  EXPECT_EQ(doc["symbol_blind_extensions"]["extensions"][0]["extension"], "xaml");
  EXPECT_TRUE(doc["symbol_blind_extensions"]["active_generation"].is_null());
  EXPECT_EQ(doc["count_basis"]["availability"], "reported");  // the raw field replaced in place
  EXPECT_EQ(doc["count_basis"]["alias_qualified_refs"], nullptr);
  // The count was set to 0 above, so it is reported as a measured zero. The grant refusals were
  // not set, and so their block is unavailable and carries a reason.
  EXPECT_EQ(doc["extraction_diagnostics"].dump(), R"({"availability":"reported","files":0})");
  EXPECT_EQ(doc["extraction_grant_refusals"]["availability"], "unavailable");
  EXPECT_TRUE(doc["extraction_grant_refusals"].contains("reason"));
  // Plain counters left at their defaults still appear, as zeros.
  EXPECT_EQ(doc["files"], 0);
  EXPECT_EQ(doc["schema_version"], 0);
}

TEST(ResourceDocuments, PreviewObjectCarriesOnlyInsertedBlocks) {
  // Long enough that the call returns a preview object instead of the text itself.
  std::string big(16004, 'x');
  // The second argument is nullopt and adds no key, while the provenance passed third appears as
  // "answer_provenance" after the fixed keys.
  std::string text = capped_resource_text(big, std::nullopt, Json{{"build", "t"}});
  // The result has to be a complete JSON document even though the text it previews was cut, so it
  // is parsed before anything else is checked.
  Json preview = Json::parse(text);
  EXPECT_EQ(resource_keys_of(preview), (std::vector<std::string>{"truncated", "preview", "hint", "answer_provenance"}));
  const std::string p = preview["preview"];
  EXPECT_TRUE(p.ends_with(std::string(kTruncationMarker)));
  // The preview keeps four characters per token of the budget, less 16, and the marker is added on
  // top. char_count is used instead of size() so that the sum is in characters, whatever the
  // marker contains.
  EXPECT_EQ(char_count(p), 4 * kResourcePreviewTokens - 16 + char_count(kTruncationMarker));
  // Position 0 is the opening brace, so the first line break stands at position 1.
  EXPECT_EQ(text.find("\n  \"truncated\": true"), 1u);  // indented two spaces
}

TEST(ResourceDocuments, SkillCapAtSixteenThousandCharacters) {
  // An empty result means the document is within the cap. 16,000 characters at four per token are
  // exactly 4000 tokens, and the limit itself is allowed.
  EXPECT_FALSE(skill_over_cap_message("vossik", "SKILL.md", std::string(16000, 'a')));
  // One character more gives 16001 / 4 = 4000.25 tokens, shown as 4001, so the message does not
  // claim a size equal to the cap it says was exceeded.
  auto refused = skill_over_cap_message("vossik", "SKILL.md", std::string(16001, 'a'));
  // Fatal, because the checks below dereference the optional.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(
      "skill://vossik/SKILL.md is 16001 bytes (~4001 tokens), over the 4000-token resource cap. It is refused rather "
      "than truncated: a host verifies"));
  EXPECT_TRUE(refused->ends_with("no way to say why. Trim the document."));
  // Characters, not bytes: 16,000 two-byte characters are within the cap.
  std::string wide;
  for (int i = 0; i < 16000; ++i) wide += "\u00e9";
  EXPECT_FALSE(skill_over_cap_message("vossik", "SKILL.md", wide));
  // The project's own skill document goes through the same check, so letting it grow past the cap
  // fails here.
  EXPECT_FALSE(skill_over_cap_message("vossik", "SKILL.md", core::skill_document()));
}

TEST(ResourceDocuments, CatalogSourceTexts) {
  // Only the url kind gets a note after its location. A file source is the bare path, and the
  // builtin kind has a fixed text that shows no location.
  EXPECT_EQ(catalog_source_text({CatalogSourceNote::Kind::url, "https://r.example/c.json"}),
            "https://r.example/c.json (NOT FETCHED \u2014 this surface never reaches the network; run `vossik plugin "
            "catalog` to fetch and verify it)");
  EXPECT_EQ(catalog_source_text({CatalogSourceNote::Kind::file, "/srv/c.json"}), "/srv/c.json");
  EXPECT_EQ(catalog_source_text({CatalogSourceNote::Kind::builtin, ""}),
            "embedded \u2014 the catalog compiled into this binary; no signature, because forging it means forging "
            "the binary");
}

TEST(ResourceDocuments, RegistryDocumentKeyOrder) {
  // Coverage is absent and the store has failed as well, yet the nested block names the catalog,
  // the same precedence the registry join has when called directly.
  Json unreadable = registry_document(std::string("the store is gone"), {CatalogSourceNote::Kind::builtin, ""},
                                      std::nullopt, std::string("store_unavailable: no HOME"));
  EXPECT_EQ(resource_keys_of(unreadable),
            (std::vector<std::string>{"catalog_unreadable", "catalog_source", "matches_this_workspace"}));
  EXPECT_EQ(unreadable["matches_this_workspace"]["reason"], "catalog_unreadable");
}

// The plug-in blocks by the cases that decide their shape.
TEST(ActivationBlocks, CoverageReasonsInTableOrderWithoutDuplicates) {
  daemon::Stats stats;
  stats.packages_requested_not_installed = 2;
  // The input tests three things at once: the codes are out of order, one is repeated and one is
  // unknown. The result puts "digest_mismatch" before "signature_missing", lists it once and
  // leaves "not.a.code" out.
  stats.package_refusals =
      std::vector<std::string>{"signature_missing", "not.a.code", "digest_mismatch", "digest_mismatch"};
  // The text in the last argument stands for a store that could not be read. It adds
  // "plugin_state_unavailable" to the reasons and is repeated as the refusal in the
  // "package_store" block.
  Json block = plugin_activation_block(activation_inputs(stats), true, std::string("store_unavailable: x"));
  EXPECT_EQ(resource_keys_of(block).front(), "availability");
  EXPECT_EQ(block["coverage_reasons"].dump(),
            R"(["package_requested_not_installed","digest_mismatch","signature_missing","plugin_state_unavailable"])");
  EXPECT_EQ(block["package_duplicate_ids"].dump(), R"({"availability":"unavailable"})");
  EXPECT_EQ(block["package_store"].dump(), R"({"availability":"unavailable","refusal":"store_unavailable: x"})");

  // Starts from fresh stats so that no refusal from the first half reaches the second.
  stats = daemon::Stats{};
  stats.packages_requested_not_installed = 3;
  // This code is also what the nonzero count above produces. Two sources for one reason must still
  // give a single entry.
  stats.package_refusals = std::vector<std::string>{"package_requested_not_installed"};
  // The optional must hold a value before the next lines write through it.
  stats.plugin_activation = daemon::ActivationDisclosure{};
  // A generation is pending and ready while none is active, which yields "active_generation_stale"
  // and a null "active_generation".
  stats.plugin_activation->pending_generation = 4;
  stats.plugin_activation->pending_state = "ready";
  stats.state = "reconciling";
  // An empty list is a measured result and is reported as []. In the first half the field was
  // unset, and the block was unavailable.
  stats.package_duplicate_ids = std::vector<daemon::DuplicatePackageId>{};
  block = plugin_activation_block(activation_inputs(stats), false, InstalledPackages{});
  EXPECT_EQ(block["coverage_reasons"].dump(),
            R"(["package_requested_not_installed","active_generation_stale","index_reconciling"])");
  EXPECT_EQ(block["package_duplicate_ids"].dump(), R"({"availability":"reported","duplicates":[]})");
  EXPECT_EQ(block["package_store"].dump(), R"({"availability":"reported","installed_total":0})");
  EXPECT_TRUE(block["active_generation"].is_null());
}

TEST(ActivationBlocks, StoreInventoryDetailAndSummary) {
  InstalledPackages listing;
  listing.store = "/home/u/.vossik/packages";
  // The total is larger than the one row added below, so the output must take it from this field
  // and not from the number of rows.
  listing.installed_total = 25;
  listing.installed_truncated = true;
  // Members are filled by position, so reordering the struct would change what these values mean.
  // The nullopt is the unknown set of requested capabilities, printed as null and not as an empty
  // list.
  listing.rows.push_back(InstalledPackage{"sha256:ab", "brenholt.xaml", "1.0.0", {"xaml"}, std::nullopt, false, true});
  // The block is copied out of the temporary document within this statement, so nothing refers to
  // it afterwards.
  Json detail = plugin_activation_block(activation_inputs(daemon::Stats{}), true, listing)["package_store"];
  EXPECT_EQ(resource_keys_of(detail), (std::vector<std::string>{"availability", "installed_total", "installed_truncated",
                                                       "installed", "semantics", "store"}));
  EXPECT_TRUE(detail["installed"][0]["requested_capabilities"].is_null());
  Json summary = plugin_activation_block(activation_inputs(daemon::Stats{}), false, listing)["package_store"];
  // Without detail the block points to the overview resource, a URI the recogniser test above
  // accepts.
  EXPECT_EQ(summary["inventory"], "vossik://project/overview");
}

TEST(ActivationBlocks, OfferBlockStates) {
  // Absent offers decide the whole block: the empty list of silent enables is not shown, and only
  // the state and its explanation remain.
  EXPECT_EQ(resource_keys_of(auto_enable_block(std::nullopt, std::vector<daemon::SilentEnable>{}, "pending")),
            (std::vector<std::string>{"availability", "semantics"}));
  EXPECT_EQ(auto_enable_block(std::vector<daemon::ActivationOffer>{}, std::vector<daemon::SilentEnable>{}, std::nullopt)
                .dump(),
            R"({"availability":"reported","offers":[],"auto_enabled":[]})");
  // Offers are known but silent enables are not, so the block as a whole stays reported. The gap
  // gets its own pair of "auto_enabled" keys, and the state passed in, "warming", becomes the
  // availability there.
  Json unknown = auto_enable_block(std::vector<daemon::ActivationOffer>{}, std::nullopt, std::string("warming"));
  EXPECT_EQ(unknown["auto_enabled_availability"], "warming");
  EXPECT_TRUE(unknown["auto_enabled_semantics"].get<std::string>().starts_with("the daemon reported a silent-enable"));
  EXPECT_FALSE(unknown.contains("semantics"));
}

}  // namespace
}  // namespace vossik::mcp_server
