// The distribution catalogue: the reader's closed records and exact errors,
// the validation rules in order, and the embedded catalogue.
#include <gtest/gtest.h>

#include <string>

#include "vossik/core/catalog.hpp"

namespace vossik::core {
namespace {

// The letters d, e and f are hex digits, so each constant is 64 lowercase hex characters behind
// the prefix, and the three can be told apart in a failure.
const std::string kFp = "sha256:" + std::string(64, 'f');
const std::string kD = "sha256:" + std::string(64, 'd');
const std::string kE = "sha256:" + std::string(64, 'e');

// `extra` lands behind the last field, so it must bring its own leading comma, as in `,
// "capabilities": {}`. It can also repeat a field that is already there, which the duplicate test
// below relies on.
std::string version_json(const std::string& extra = "") {
  return R"({"package_digest": ")" + kD + R"(", "extraction_identity": ")" + kE +
         R"(", "archive": "a-1.0.0.qar", "signature": "a-1.0.0.qars", "url": "https://x/a.qar", )"
         R"("signature_url": "https://x/a.qars", "derived_names": false)" + extra + "}";
}

// `id` sets the inner id alone; the caller writes the map key, so the two can be made to differ.
// `versions` replaces the whole content of the versions map, and an empty string selects the
// single default version 1.0.0, so an empty map cannot be asked for here.
std::string plugin_json(const std::string& id = "demo.a", const std::string& versions = "") {
  return R"({"id": ")" + id + R"(", "claims": ["a"], "publisher": {"name": "P", "fingerprint": ")" + kFp +
         R"("}, "latest_version": "1.0.0", "versions": {)" +
         (versions.empty() ? "\"1.0.0\": " + version_json() : versions) + "}}";
}

// `top_extra` goes in before `vossik` and needs its own leading comma. With no arguments the text
// is 155 characters long, and the value of `platforms` starts at column 96; the expected columns
// below count on both, so a change to this literal moves them.
std::string catalog_json(const std::string& plugins = "", const std::string& platforms = "",
                         const std::string& top_extra = "") {
  return R"({"schema_version": 1)" + top_extra + R"(, "vossik": {"version": "1.0.0", "tag": "v1", "binaries": [], "platforms": )" +
         (platforms.empty() ? R"({"state": "unmeasured", "reason": "source"})" : platforms) +
         R"(}, "plugins": {)" + plugins + "}}";
}

// The error is read only when no catalogue came back, so a text that is wrongly accepted shows up
// as "ok" in the comparison.
std::string read_error(const std::string& text) {
  auto read = read_catalog(text);
  if (read.catalog) return "ok";
  return read.error->to_string();
}

TEST(CatalogReader, ReadsRecordsAndOrdersMapsBytewise) {
  const std::string text = catalog_json("\"demo.b\": " + plugin_json("demo.b") + ", \"demo.a\": " +
                                        plugin_json("demo.a", "\"0.9.0\": " + version_json() +
                                                                  ", \"0.10.0\": " +
                                                                  version_json(R"(, "capabilities": {})")));
  auto read = read_catalog(text);
  ASSERT_TRUE(read.catalog) << read.error->to_string();
  const RegistryCatalog& c = *read.catalog;
  EXPECT_FALSE(c.schema);
  EXPECT_FALSE(c.generated_at_epoch_seconds);
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.begin()->first, "demo.a");
  const auto& versions = c.plugins.at("demo.a").versions;
  // Keys are ordered as bytes, not as version numbers: `0.10.0` comes before `0.9.0` because `1`
  // sorts before `9`.
  EXPECT_EQ(versions.begin()->first, "0.10.0");
  ASSERT_TRUE(versions.at("0.10.0").capabilities);
  // An empty `capabilities` object is present with an empty resolver list, while a version without
  // the field has no capabilities at all.
  EXPECT_TRUE(versions.at("0.10.0").capabilities->resolver.empty());
  EXPECT_FALSE(versions.at("0.9.0").capabilities);
  EXPECT_TRUE(std::holds_alternative<PlatformsUnmeasured>(c.vossik.platforms));

  // A repeated map key is not an error, and the later entry wins, unlike a repeated field of a
  // record. The ids here differ from their key, which the reader lets pass; the validation rules
  // refuse it.
  auto later = read_catalog(catalog_json("\"demo.a\": " + plugin_json("first") + ", \"demo.a\": " + plugin_json("second")));
  ASSERT_TRUE(later.catalog);
  EXPECT_EQ(later.catalog->plugins.at("demo.a").id, "second");

  // For these optional top-level fields an explicit null reads the same as leaving the field out.
  auto nulls = read_catalog(catalog_json("", "", R"(, "$schema": null, "generated_at_epoch_seconds": null)"));
  ASSERT_TRUE(nulls.catalog);
  EXPECT_FALSE(nulls.catalog->schema);
}

TEST(CatalogReader, FieldErrorsWithPositions) {
  // Each text is paired with its full message, position included. A bad key is reported at its
  // closing quote: in the first case `{` is column 1 and `"Plugins"` fills 2 to 10. A scalar of
  // the wrong type or range is reported one column past its end: `-1` fills 20 and 21, so the
  // column is 22. 4294967296 is one above the largest u32. In the trailing case the catalogue ends
  // at 155, a space follows, and `x` stands at 157.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"Plugins": {}})",
       "unknown field `Plugins`, expected one of `$schema`, `schema_version`, `generated_at_epoch_seconds`, `vossik`, `plugins` at line 1 column 10"},
      {catalog_json("\"demo.a\": " + std::string(R"({"name": null, "name": "x"})")),
       "duplicate field `name` at line 1 column 184"},
      {R"({"schema_version": 1.0})", "invalid type: floating point `1`, expected u32 at line 1 column 23"},
      {R"({"schema_version": "1"})", "invalid type: string \"1\", expected u32 at line 1 column 23"},
      {R"({"schema_version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"schema_version": 1})", "missing field `vossik` at line 1 column 21"},
      {"[]", "invalid type: sequence, expected struct RegistryCatalog at line 1 column 2"},
      {catalog_json() + " x", "trailing characters at line 1 column 157"},
      {catalog_json("", R"({"state": "measured", "reason": "r"})"),
       "unknown field `reason`, expected `archives` at line 1 column 131"},
      {catalog_json("", R"({"state": "Unmeasured", "reason": "r"})"),
       "unknown variant `Unmeasured`, expected `measured` or `unmeasured` at line 1 column 133"},
      {catalog_json("", R"({"reason": "r"})"), "missing field `state` at line 1 column 110"},
      {catalog_json("", "null"), "invalid type: null, expected internally tagged enum PlatformSet at line 1 column 100"},
      {catalog_json("", R"({"state": "measured", "archives": {"x": {"archive": "a", "checksum": "c"}}})"),
       "unknown field `checksum`, expected one of `archive`, `sha256`, `libc`, `url` at line 1 column 162"},
  };
  // The tagged `platforms` object is judged once it has been read whole, so its unknown field or
  // variant is reported at the closing brace: `Unmeasured` gives 133, the end of a 38-character
  // object that starts at 96. Inside an archive record the unknown key itself is the position,
  // here column 162.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;

  // Several required fields are absent, and `claims` is the one named. These last checks compare
  // just the start of the message, so they do not depend on a column.
  const std::string no_claims = catalog_json("\"demo.a\": " + std::string(R"({"id": "demo.a"})"));
  EXPECT_EQ(read_error(no_claims).rfind("missing field `claims`", 0), 0u) << read_error(no_claims);
  // Null does not stand for an empty list here, although `capabilities` without a resolver is
  // accepted above.
  const std::string resolver_null =
      catalog_json("\"demo.a\": " + plugin_json("demo.a", "\"1.0.0\": " + version_json(R"(, "capabilities": {"resolver": null})")));
  EXPECT_EQ(read_error(resolver_null).rfind("invalid type: null, expected a sequence", 0), 0u);
  // The helper has already written `derived_names`, so this second one is refused as a duplicate
  // before its wrong type, a string, is looked at.
  const std::string derived_text =
      catalog_json("\"demo.a\": " + plugin_json("demo.a", "\"1.0.0\": " + version_json(R"(, "derived_names": "true")")));
  EXPECT_EQ(read_error(derived_text).rfind("duplicate field `derived_names`", 0), 0u);
}

TEST(CatalogValidation, RulesInOrder) {
  // Read failures get the prefix `read: `, so a text refused too early cannot be mistaken for one
  // refused by a validation rule.
  auto with = [](const std::string& text) {
    auto read = read_catalog(text);
    if (!read.catalog) return "read: " + read.error->to_string();
    auto refused = validate_registry_catalog(*read.catalog);
    return refused ? *refused : std::string("ok");
  };
  const std::string measured_ok =
      R"({"state": "measured", "archives": {"linux": {"archive": "a.tar", "sha256": ")" + std::string(64, 'a') +
      R"(", "url": "https://x/a"}}})";
  std::string blank_archive = version_json();
  // The 12 characters replaced include the closing quote, which the new text puts back, so the
  // archive becomes a single space. The rule treats a blank name as empty.
  blank_archive.replace(blank_archive.find("a-1.0.0.qar\""), 12, " \"");
  std::string bad_url = version_json();
  // The search text ends in `qars`, so it passes over `url`, whose value ends in `qar`, and
  // changes `signature_url` alone.
  bad_url.replace(bad_url.find("https://x/a.qars"), 16, "x");
  // Many texts break more than one rule, and the expected message shows which is tested first. The
  // schema version comes before the empty vossik.version. The bad archive key and the bad checksum
  // are reported although those texts also lack the moment a measured catalogue needs. With
  // archives `b` and the empty key both wrong, the empty key is met first because it sorts first,
  // not because of its place in the text.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {catalog_json(), "ok"},
      {catalog_json("\"demo.a\": " + plugin_json()), "ok"},
      {R"({"schema_version": 4294967295, "vossik": {"version": "", "tag": "", "binaries": [], "platforms": {"state": "unmeasured", "reason": "r"}}, "plugins": {}})",
       "unsupported registry schema_version 4294967295; expected 1"},
      {R"({"schema_version": 1, "vossik": {"version": "", "tag": "", "binaries": [], "platforms": {"state": "unmeasured", "reason": "r"}}, "plugins": {}})",
       "vossik.version must not be empty"},
      {catalog_json("", measured_ok, R"(, "generated_at_epoch_seconds": 5)"), "ok"},
      {catalog_json("", measured_ok), "vossik.platforms is measured but generated_at_epoch_seconds is absent: a measured catalog names the moment it was derived"},
      {catalog_json("", measured_ok, R"(, "generated_at_epoch_seconds": 0)"),
       "vossik.platforms is measured but generated_at_epoch_seconds is '0': a measured catalog was generated at some real moment"},
      {catalog_json("", R"({"state": "measured", "archives": {}})", R"(, "generated_at_epoch_seconds": 5)"),
       "vossik.platforms declares state 'measured' with an EMPTY archives map: a measured set of nothing is absence rendering as zero. Declare state 'unmeasured' with a reason instead"},
      {catalog_json("", R"({"state": "measured", "archives": {"b": {"archive": "a", "sha256": "AB", "url": "https://x"}, "": {"archive": "a", "sha256": "AB", "url": "https://x"}}})"),
       "vossik.platforms.archives carries an archive under the key '', which names no platform. Every message below quotes this key back at a reader, and `install.sh` builds a download URL out of it"},
      {catalog_json("", R"({"state": "measured", "archives": {"b": {"archive": "a", "sha256": "sha256:ab", "url": "https://x"}}})"),
       "platform 'b' has invalid sha256 'sha256:ab': expected 64 lowercase hex chars"},
      {catalog_json("", R"({"state": "unmeasured", "reason": "   "})"),
       "vossik.platforms declares state 'unmeasured' with reason '   ': the reason must say why the checksums are absent"},
      {catalog_json("", "", R"(, "generated_at_epoch_seconds": 0)"),
       "vossik.platforms is unmeasured but generated_at_epoch_seconds is '0': a source form was generated by nothing, so it may not claim a moment"},
      {catalog_json("\"a.x\": " + plugin_json("a.x") + ", \"b.y\": " + plugin_json("b.z")),
       "plugin key 'b.y' does not match plugin.id 'b.z'"},
      {catalog_json("\"demo.a\": " + plugin_json("demo.a", "\"1.0\": " + version_json())),
       "plugin 'demo.a' latest_version '1.0.0' not found in versions map"},
      {catalog_json("\"demo.a\": " + plugin_json("demo.a", "\"1.0.0\": " + blank_archive)),
       "plugin 'demo.a' version '1.0.0' has an empty archive filename"},
      {catalog_json("\"demo.a\": " + plugin_json("demo.a", "\"1.0.0\": " + bad_url)),
       "plugin 'demo.a' version '1.0.0' has unfetchable signature_url 'x': expected '<scheme>://<something>' with no whitespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.text), c.expected) << c.text;
}

TEST(CatalogValidation, FetchableUrls) {
  for (const char* yes : {"https://x", "HTTPS://x", "file:///x", "a://b://c", "ftp://x"})
    EXPECT_TRUE(is_fetchable_url(yes)) << yes;
  // A scheme must be present, start with a letter and hold no underscore, and something must
  // follow the separator. The bytes C2 A0 are a no-break space, so white space is judged beyond
  // ASCII.
  for (const char* no : {"http://", "://x", "1http://x", "ht_tp://x", "https://a b", "https://x\xC2\xA0", "x"})
    EXPECT_FALSE(is_fetchable_url(no)) << no;
}

TEST(EmbeddedCatalog, ReadsAndPassesValidation) {
  auto read = read_catalog(embedded_catalog_text());
  ASSERT_TRUE(read.catalog) << read.error->to_string();
  EXPECT_FALSE(validate_registry_catalog(*read.catalog).has_value());
  // Validation demands a moment from a measured catalogue, so one that passes without it has to be
  // in the unmeasured form.
  EXPECT_FALSE(read.catalog->generated_at_epoch_seconds);
  EXPECT_TRUE(read.catalog->plugins.empty());
}

}  // namespace
}  // namespace vossik::core

namespace vossik::core {
namespace {

// Builds entries directly, without the reader or the validation, so fields other than id and
// claims keep their defaults. The map key equals the id; `emplace` would keep the first of two
// equal ids.
RegistryCatalog catalog_with_claims(std::initializer_list<std::pair<std::string, std::vector<std::string>>> plugins) {
  RegistryCatalog catalog;
  for (const auto& [id, claims] : plugins) {
    PluginEntry entry;
    entry.id = id;
    entry.claims = claims;
    catalog.plugins.emplace(id, std::move(entry));
  }
  return catalog;
}

TEST(CatalogPluginsClaiming, DotsIgnoredCaseKeptIdOrderEachOnce) {
  RegistryCatalog catalog = catalog_with_claims({
      {"zeta.xaml", {"xaml"}},
      {"alpha.xaml", {"..xaml", ".xaml"}},  // two matching claims: listed once
      {"upper", {"XAML"}},
      {"other", {"xml", "xamlx"}},
  });
  // The returned pointers refer to entries of `catalog`, so ids are copied out while it is alive
  // and unchanged.
  auto ids = [&](std::string_view extension) {
    std::vector<std::string> out;
    for (const PluginEntry* entry : catalog_plugins_claiming(catalog, extension)) out.push_back(entry->id);
    return out;
  };
  EXPECT_EQ(ids(".xaml"), (std::vector<std::string>{"alpha.xaml", "zeta.xaml"}));
  EXPECT_EQ(ids("xaml"), (std::vector<std::string>{"alpha.xaml", "zeta.xaml"}));
  EXPECT_EQ(ids("XAML"), (std::vector<std::string>{"upper"}));
  // A claim matches whole or not at all: `xam` does not find `xaml`, and `xaml` does not find
  // `xamlx`.
  EXPECT_TRUE(ids("xam").empty());
  EXPECT_TRUE(ids("").empty());
  // The map of every claim answers each extension alike.
  const auto by_extension = catalog_claims_by_extension(catalog);
  for (std::string_view extension : {".xaml", "xaml", "...xaml", "XAML", "xml", "xamlx", "xam", ""}) {
    // The map must be searched with the key function's result, not the raw extension, since
    // callers may pass leading dots.
    auto found = by_extension.find(claimed_extension_key(extension));
    const std::vector<const PluginEntry*> listed =
        found == by_extension.end() ? std::vector<const PluginEntry*>{} : found->second;
    // The vectors hold pointers, so equality means the same entries of the same catalogue in the
    // same order, not merely equal contents. An extension missing from the map counts as an empty
    // list.
    EXPECT_EQ(listed, catalog_plugins_claiming(catalog, extension)) << extension;
  }
}

}  // namespace
}  // namespace vossik::core
