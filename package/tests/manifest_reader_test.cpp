// The manifest's record readers: exact messages of the record layer for the
// manifest's records (the reason code a user sees is chosen by these words).
#include <gtest/gtest.h>

#include <string>

#include "package_test_support.hpp"
#include "vossik/package/manifest_records.hpp"

namespace vossik::package {
namespace {

// The bare message of the first reading error, or "ok".
std::string read_message(std::string_view text) {
  // Syntax errors from the TOML parser and field errors from the record layer come back through
  // the same string, so one table can cover both. The first failure ends the read.
  auto document = TomlDocument::parse(text);
  if (!document.ok()) return document.error().message;
  // This step fills the records without judging the content of strings: "x" passes as a package id
  // here, and the complaint is about the missing version instead.
  auto manifest = read_manifest_table(document.value().root());
  if (!manifest.ok()) return manifest.error().message;
  return "ok";
}

// Keeps the whole error, with its key path and position, where read_message hands back just the
// text. The parsed document is local and gone on return, so the manifest must not point into it.
ReadResult<Manifest> read(std::string_view text) {
  auto document = TomlDocument::parse(text);
  if (!document.ok()) return std::move(document).error();
  return read_manifest_table(document.value().root());
}

// The fragments are not complete manifests, so the messages also show which fault is found first.
// What is written is read before missing fields are looked for: with an id and a misspelt
// `licence`, the unknown field is reported although version is missing too. With "package_format =
// 1" alone nothing written is at fault, so the missing package is named.
TEST(ManifestReader, MessagesOfEveryRecord) {
  // An array can stand for a record, its items taken by position. So [1, 0, 1] is too short for
  // the seven elements of Abi, [[abi]] puts a map where the first u16 belongs, and include =
  // ["rs"] puts a string where the list of extensions belongs.
  struct Case {
    // A TOML date reaches the records as a map with the key `$__toml_private_datetime`. A record
    // therefore reports an unknown field, while a string field such as version reports a map.
    const char* toml;
    // Number messages tell two faults apart. A whole number out of range is an "invalid value",
    // such as 65536 for u16 or 4294967296 for u32; a value of another type is an "invalid type".
    // The float 14.0 counts as another type even though it has no fraction.
    const char* message;
  };
  // A tier is either a string or a table with exactly one key, whose value must be an empty table
  // or an empty array. Its name is matched with case, so "Executable" is an unknown variant in
  // both forms.
  const Case cases[] = {
      // top level
      {"package_fromat = 1", "unknown field `package_fromat`, expected one of `package_format`, "
                             "`package`, `abi`, `grammar`, `languages`, `claims`, `capabilities`, "
                             "`limits`, `fixtures`, `dependencies`, `displaces`"},
      {"package_format = 70000", "invalid value: integer `70000`, expected u16"},
      {"package_format = -1", "invalid value: integer `-1`, expected u16"},
      {"package_format = \"1\"", "invalid type: string \"1\", expected u16"},
      {"package_format = 1", "missing field `package`"},
      {"package = \"x\"", "invalid type: string \"x\", expected struct Package"},
      {"package = {}", "missing field `id`"},
      {"languages = { id = \"x\" }", "invalid type: map, expected a sequence"},
      {"languages = \"x\"", "invalid type: string \"x\", expected a sequence"},
      {"languages = [\"lua\"]", "invalid type: string \"lua\", expected struct Language"},
      {"claims = [\"x\"]", "invalid type: string \"x\", expected struct ClaimDecl"},
      {"claims = [1979-05-27]", "unknown field `$__toml_private_datetime`, expected one of "
                                "`language`, `tier`, `component`, `include`, `exclude`"},
      {"grammar = \"g.wasm\"", "invalid type: string \"g.wasm\", expected struct Grammar"},
      {"grammar = 1979-05-27", "unknown field `$__toml_private_datetime`, expected one of "
                               "`artifact`, `exported_name`, `ts_abi_min`, `ts_abi_max`"},
      {"package = 1979-05-27T07:32:00Z",
       "unknown field `$__toml_private_datetime`, expected one of `id`, `version`, `license`, "
       "`description`, `authors`, `homepage`"},
      // a faulty section written first is reported before a missing one
      {"[abi]\nfact_major = 1.5", "invalid type: floating point `1.5`, expected u16"},
      {"[grammar]\nts_abi_max = 1\nbad = 2\n[abi]\nnope = 1",
       "unknown field `bad`, expected one of `artifact`, `exported_name`, `ts_abi_min`, `ts_abi_max`"},
      // Package
      {"[package]\nId = \"x\"", "unknown field `Id`, expected one of `id`, `version`, `license`, "
                                "`description`, `authors`, `homepage`"},
      {"[package]\nid = \"x\"\nlicence = \"MIT\"", "unknown field `licence`, expected one of `id`, "
                                                   "`version`, `license`, `description`, `authors`, "
                                                   "`homepage`"},
      {"[package]\nid = \"x\"", "missing field `version`"},
      {"[package]\nauthors = \"A. Writer\"", "invalid type: string \"A. Writer\", expected a sequence"},
      {"[package]\nversion = 1979-05-27", "invalid type: map, expected a string"},
      // Abi
      {"[abi]\nfact_major = 65536", "invalid value: integer `65536`, expected u16"},
      {"[abi]\nhost_min = -1", "invalid value: integer `-1`, expected u16"},
      {"abi = [1, 0, 1]", "invalid length 3, expected struct Abi with 7 elements"},
      {"[[abi]]\nx = 1", "invalid type: map, expected u16"},
      {"[abi]\nfact_major = 1\nfact_minor_min = 0\nhost_min = 1\nhost_max = 1\nfeatures = [1]",
       "invalid type: integer `1`, expected a string"},
      // Grammar
      {"[grammar]\nts_abi_max = 1", "missing field `artifact`"},
      {"[grammar]\nartifact = \"a\"\nexported_name = \"b\"\nts_abi_min = 14.0",
       "invalid type: floating point `14.0`, expected u16"},
      // Language, Dependency
      {"[[languages]]\ndisplay = \"x\"", "unknown field `display`, expected `id` or `display_name`"},
      {"[[dependencies]]\nid = \"a\"\ndigest = \"b\"\nnote = \"c\"",
       "unknown field `note`, expected `id` or `digest`"},
      {"[[dependencies]]\nid = \"a\"", "missing field `digest`"},
      {"dependencies = [[\"x.y\"]]", "invalid length 1, expected struct Dependency with 2 elements"},
      // Capabilities, BridgeDecl
      {"[capabilities]\nderived_names = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[capabilities]\nresolve = []", "unknown field `resolve`, expected one of `resolver`, "
                                       "`bridges`, `derived_names`"},
      {"[capabilities]\nbridges = {}", "invalid type: map, expected a sequence"},
      {"[[capabilities.bridges]]\nsource_language = \"a\"\nsource_ref_kind = \"b\"\n"
       "destination_language = \"c\"\ndestination_symbol_kind = \"d\"\nname_map = \"f\"\n"
       "ambiguity = \"g\"",
       "missing field `scope`"},
      {"capabilities = { bridges = [[\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]] }",
       "invalid length 7, expected struct BridgeDecl with 8 elements"},
      // ManifestLimits
      {"[limits]\nmax_symbols = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"[limits]\nmax_refs = -1", "invalid value: integer `-1`, expected u32"},
      {"[limits]\nmax_decoded_bytes = -1", "invalid value: integer `-1`, expected u64"},
      {"[limits]\nmax_imports = \"5\"", "invalid type: string \"5\", expected u32"},
      {"[limits]\nmax_decoded_bytes = 1e20", "invalid type: floating point `100000000000000000000.0`, "
                                             "expected u64"},
      {"[limits]\nmax_symbols = inf", "invalid type: floating point `inf`, expected u32"},
      {"[limits]\nmax_symbols = nan", "invalid type: floating point `NaN`, expected u32"},
      {"limits = []", "invalid length 0, expected struct ManifestLimits with 6 elements"},
      {"limits = [1, 2, 3]", "invalid length 3, expected struct ManifestLimits with 6 elements"},
      {"limits = \"x\"", "invalid type: string \"x\", expected struct ManifestLimits"},
      {"[limits]\nmax_symbol = 1", "unknown field `max_symbol`, expected one of `max_symbols`, "
                                   "`max_refs`, `max_imports`, `max_diagnostics`, "
                                   "`max_string_bytes`, `max_decoded_bytes`"},
      // ClaimDecl, KeyList, tier
      {"[[claims]]\nlangauge = \"x\"", "unknown field `langauge`, expected one of `language`, "
                                       "`tier`, `component`, `include`, `exclude`"},
      {"[[claims]]\nlanguage = \"x\"\ntier = \"Executable\"",
       "unknown variant `Executable`, expected `declarative` or `executable`"},
      {"[[claims]]\ntier = {}", "wanted exactly 1 element, found 0 elements"},
      {"[[claims]]\ntier = { executable = {}, declarative = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[[claims]]\ntier = 2", "wanted string or table"},
      {"[[claims]]\ntier = [\"executable\"]", "wanted string or table"},
      {"[[claims]]\ntier = { executable = 1 }", "expected table, found integer"},
      {"[[claims]]\ntier = { executable = { a = 1 } }", "expected empty table"},
      {"[[claims]]\ntier = { executable = [1] }", "expected empty array"},
      {"[[claims]]\ntier = { Executable = {} }",
       "unknown variant `Executable`, expected `declarative` or `executable`"},
      {"[[claims]]\ninclude = [\"rs\"]", "invalid type: string \"rs\", expected a sequence"},
      {"[[claims]]\ninclude = { names = \"Makefile\" }",
       "invalid type: string \"Makefile\", expected a sequence"},
      {"[[claims]]\ninclude = { ext = [] }", "unknown field `ext`, expected one of `extensions`, "
                                             "`names`, `names_ignore_case`, `suffixes`, "
                                             "`suffixes_ignore_case`"},
      {"[[claims]]\ninclude = 3", "invalid type: integer `3`, expected struct KeyList"},
      {"claims = [[\"demo\", \"executable\", \"x.wasm\"]]",
       "invalid length 3, expected struct ClaimDecl with 5 elements"},
      // DisplaceDecl, Fixture
      {"[[displaces]]\nbuiltin = \"python\"", "missing field `keys`"},
      {"[[displaces]]\nkey = {}", "unknown field `key`, expected `builtin` or `keys`"},
      {"fixtures = [[]]", "invalid length 0, expected struct Fixture with 2 elements"},
      {"[[fixtures]]\nexpect = \"a\"", "unknown field `expect`, expected `input` or `expected`"},
      // the TOML reader's own errors
      {"package_format = 1\npackage_format = 1", "duplicate key `package_format`"},
  };
  // The cases carry no names, so a mismatch prints the fragment itself.
  for (const auto& c : cases) EXPECT_EQ(read_message(c.toml), c.message) << c.toml;
}

// The key path holds field names without the index of the array item, so the position is what
// tells the two languages apart.
TEST(ManifestReader, KeyPathAndPosition) {
  auto error = read("[[languages]]\nid = \"a\"\n\n[[languages]]\nid = 7\n");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().key_path, (std::vector<std::string>{"languages", "id"}));
  // The position is optional in the error, so its presence is settled before it is dereferenced.
  ASSERT_TRUE(error.error().span.has_value());
  EXPECT_EQ(error.error().span->begin.line, 5u);
}

// Covers what stays unset after a successful read, and how absent, empty and positional forms of a
// section differ.
TEST(ManifestReader, DefaultsAndPresence) {
  const auto minimal = read(testing::kValidManifest);
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  // capabilities is optional as a whole, whereas limits exists even without its section and has
  // optional members instead.
  EXPECT_FALSE(minimal.value().capabilities.has_value());
  EXPECT_FALSE(minimal.value().limits.max_refs.has_value());
  EXPECT_TRUE(minimal.value().fixtures.empty());
  EXPECT_FALSE(minimal.value().package.description.has_value());
  EXPECT_EQ(minimal.value().claims[0].tier, ClaimTier::kExecutable);

  // The bare [capabilities] header is enough to make that section present, with derived_names
  // false. The sections are joined on with nothing between, so the base text has to end in a
  // newline.
  const auto with_empty_caps =
      read(std::string(testing::kValidManifest) + "[capabilities]\n[limits]\n[[fixtures]]\ninput = \"a.src\"\n");
  ASSERT_TRUE(with_empty_caps.ok()) << with_empty_caps.error().message;
  // The next line reads through this optional, so an absent section must stop the test here.
  ASSERT_TRUE(with_empty_caps.value().capabilities.has_value());
  EXPECT_FALSE(with_empty_caps.value().capabilities->derived_names);
  EXPECT_FALSE(with_empty_caps.value().fixtures[0].expected.has_value());

  // Writes the records as arrays. The three package items are id, version and license, and the
  // optional fields after them may be left off. In abi the two 9s are the guest range and [] is
  // the features list; the eighth item, 8, lies beyond the seven elements and does not make the
  // read fail.
  const auto positional = read(
      "package_format = 1\npackage = [\"a.b\", \"1.0.0\", \"MIT\"]\nabi = [1, 0, 1, 1, 9, 9, [], 8]\n"
      "grammar = [\"g\", \"n\", 1, 2]\nlanguages = [[\"lua\"]]\n"
      "claims = [[\"lua\", { declarative = [] }, \"c\", [[\"rs\"], [\"Makefile\"]]]]\n"
      "limits = [1, 2, 3, 4, 5, 6]\ncapabilities = []\nfixtures = [[\"a.src\", \"\"]]\n");
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  const Manifest& m = positional.value();
  EXPECT_EQ(m.package.license, "MIT");
  EXPECT_FALSE(m.package.homepage.has_value());
  EXPECT_EQ(m.abi.guest_max, 9);
  // The tier was given as a table whose value is an empty array, the second accepted spelling of
  // an empty payload.
  EXPECT_EQ(m.claims[0].tier, ClaimTier::kDeclarative);
  // The include record is positional as well: its first list becomes extensions and its second
  // becomes names.
  EXPECT_EQ(m.claims[0].include.extensions, std::vector<std::string>{"rs"});
  EXPECT_EQ(m.claims[0].include.names, std::vector<std::string>{"Makefile"});
  EXPECT_EQ(m.limits.max_decoded_bytes, 6u);
  // An empty array counts as a present capabilities section, since its fields may be missing. The
  // same spelling for limits is refused with "invalid length 0".
  EXPECT_TRUE(m.capabilities.has_value());
  // An optional without a value never equals "", so this also proves that the empty string was
  // kept as a present value.
  EXPECT_EQ(m.fixtures[0].expected, "");

  // Both numbers are the largest that fit: 4294967295 for u32, and 9223372036854775807 for the
  // signed 64-bit integers of TOML.
  const auto big = read("[limits]\nmax_symbols = 4294967295\nmax_decoded_bytes = 9223372036854775807\n");
  ASSERT_FALSE(big.ok());  // the limits themselves were read; the manifest misses its sections
  // A limit out of range would have been reported in place of this, because faults in written
  // sections come before missing ones.
  EXPECT_EQ(big.error().message, "missing field `package_format`");
}

}  // namespace
}  // namespace vossik::package
