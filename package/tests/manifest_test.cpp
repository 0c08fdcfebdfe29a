// Manifest validation: every refusal of the failure table, with the exact
// one-line text a user sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::package {
namespace {

using testing::kValidManifest;
using testing::outcome;
using testing::replaced;

// Changes one piece of the valid manifest, so that a case can fail for a single reason. The text
// to replace has to match kValidManifest exactly, including quotes and newlines.
std::string with(std::string_view from, std::string_view to) { return replaced(kValidManifest, from, to); }
// Adds text after the last section. It starts a section of its own if it opens with a header, as
// the cases with [limits] or [[fixtures]] do.
std::string plus(std::string_view section) { return std::string(kValidManifest) + std::string(section); }

// Suits array-of-tables blocks, where the same header again adds another element. Zero times gives
// an empty string.
std::string repeated(std::string_view block, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += block;
  return out;
}

// Puts a running number from 0 between the two pieces, so that the copies stay distinct. With 17
// languages the ids run from l0 to l16, and the count is the fault under test, not a repeated id.
std::string numbered(std::string_view before, int times, std::string_view after) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::string(before) + std::to_string(i) + std::string(after);
  return out;
}

// parse_manifest stops at one refusal, so cases with more than one fault also fix the order of the
// checks. Cases expecting "ok" sit next to refused ones to mark where a limit lies.
TEST(Manifest, RefusalsOfTheFailureTable) {
  // Well-formed digest of 64 lower-case hex digits, so the dependency cases that use it fail on
  // their count or id. The digest case uses upper-case digits, which are refused.
  const std::string digest = "sha256:" + std::string(64, 'a');
  std::string nested = "x = ";
  // One table more than the 16 levels allowed. The closing braces below match this count, which
  // keeps the text well-formed and leaves depth as the fault.
  for (int i = 0; i < 17; ++i) nested += "{a = ";
  nested += "1" + std::string(17, '}') + "\n";
  // Names n0 to n63; the comma after the last one is allowed in a TOML array. Nine copies added to
  // the valid manifest give 9 * 64 + 1 = 577 keys, the extra one being its own "demo" extension.
  // That is just 10 claims, so the limit of 64 claims is not what fails.
  std::string claim_of_64_names =
      "[[claims]]\nlanguage = \"demo\"\ntier = \"executable\"\ncomponent = \"e.wasm\"\n"
      "include = { names = [" + numbered("\"n", 64, "\", ") + "] }\n";
  // Header of 16 names joined by 15 dots. The bracket adds one level to the 16 names, which gives
  // the observed depth of 17.
  std::string sixteen_segments = "[a";
  for (int i = 1; i < 16; ++i) sixteen_segments += ".a";
  sixteen_segments += "]\n";

  struct Case {
    // Printed on a mismatch in place of the text, which can be over 262144 bytes long.
    const char* name;
    // An owned string, since many cases are put together at run time.
    std::string text;
    // The full refusal: code, then the limit with the observed value where there is one, then the
    // place after "at". An empty path leaves the text ending in "at " with its space.
    std::string expected;
  };
  // The size is checked before parsing: 262145 '#' characters would be one valid comment, yet the
  // length is refused. The format number comes before the other fields, so format 2 hides the bad
  // dependency. Limits are checked in a fixed order and not as written: max_imports is reported
  // although the zero max_decoded_bytes stands first. A host range must contain 1 and a guest
  // range 2, so 0..1 and 2..5 pass. The observed number is the end that misses: 2 for host 2..3,
  // but 0 for 0..0.
  const Case cases[] = {
      {"valid", kValidManifest, "ok"},
      {"too long", std::string(MAX_MANIFEST_BYTES + 1, '#'),
       "package.too_large (MAX_MANIFEST_BYTES = 262144, observed 262145)"},
      {"too deep", nested, "manifest.malformed (MAX_MANIFEST_DEPTH = 16, observed 17)"},
      {"too deep header", sixteen_segments, "manifest.malformed (MAX_MANIFEST_DEPTH = 16, observed 17)"},
      {"syntax", "package_format = = 1", "manifest.malformed"},
      {"unknown top-level key", plus("colour = 1\n"), "manifest.unknown_field at colour"},
      {"missing license", with("license = \"MIT\"\n", ""), "manifest.missing_field at license"},
      {"format as string", with("package_format = 1", "package_format = \"1\""),
       "manifest.invalid_value"},
      {"datetime for a record", with("package_format = 1", "package_format = 1\nlimits = 1979-05-27"),
       "manifest.unknown_field at $__toml_private_datetime"},
      {"tier name", with("tier = \"executable\"", "tier = \"Executable\""),
       "manifest.unknown_field at Executable"},
      {"positional length", with("package_format = 1", "package_format = 1\nlimits = [1]"),
       "manifest.malformed"},
      {"format 2 before other faults",
       with("package_format = 1", "package_format = 2") + "[[dependencies]]\nid = \"X\"\ndigest = \"y\"\n",
       "package.format_unsupported (PACKAGE_FORMAT_MAJOR = 1, observed 2)"},
      {"bad id", with("id = \"demo.lang\"", "id = \"demo\""), "manifest.invalid_value at demo"},
      {"version too long", with("version = \"1.0.0\"", "version = \"" + std::string(2049, '1') + "\""),
       "manifest.invalid_value (MAX_MANIFEST_STRING_BYTES = 2048, observed 2049)"},
      {"version", with("version = \"1.0.0\"", "version = \"1.0\""), "manifest.invalid_value at 1.0"},
      {"description too long",
       with("license = \"MIT\"", "license = \"MIT\"\ndescription = \"" + std::string(2049, 'd') + "\""),
       "manifest.invalid_value (MAX_MANIFEST_STRING_BYTES = 2048, observed 2049)"},
      {"author too long",
       with("license = \"MIT\"", "license = \"MIT\"\nauthors = [\"a\", \"" + std::string(2049, 'd') + "\"]"),
       "manifest.invalid_value (MAX_MANIFEST_STRING_BYTES = 2048, observed 2049)"},
      {"fact major", with("fact_major = 1", "fact_major = 2"),
       "manifest.abi_unsupported (ABI_MAJOR = 1, observed 2)"},
      {"fact minor", with("fact_minor_min = 0", "fact_minor_min = 3"),
       "manifest.abi_unsupported (ABI_MINOR = 2, observed 3)"},
      {"host 0..1", with("host_min = 1", "host_min = 0"), "ok"},
      {"host 2..3", with("host_min = 1\nhost_max = 1", "host_min = 2\nhost_max = 3"),
       "manifest.abi_unsupported (ABI_MAJOR = 1, observed 2)"},
      {"host max 0", with("host_min = 1\nhost_max = 1", "host_min = 0\nhost_max = 0"),
       "manifest.abi_unsupported (ABI_MAJOR = 1, observed 0)"},
      {"guest alone", with("host_max = 1", "host_max = 1\nguest_min = 2"),
       "manifest.invalid_value at [abi] guest_min and guest_max are declared together or not at all"},
      {"guest 1..2", with("host_max = 1", "host_max = 1\nguest_min = 1\nguest_max = 2"), "ok"},
      {"guest 2..5", with("host_max = 1", "host_max = 1\nguest_min = 2\nguest_max = 5"), "ok"},
      {"guest 3..4", with("host_max = 1", "host_max = 1\nguest_min = 3\nguest_max = 4"),
       "manifest.guest_abi_unsupported (GUEST_ABI_MAJOR = 2, observed 3)"},
      {"grammar path", with("artifact = \"grammar.wasm\"", "artifact = \"../grammar.wasm\""),
       "package.path_unsafe at ../grammar.wasm"},
      {"exported name", with("exported_name = \"tree_sitter_demo\"", "exported_name = \"TS\""),
       "manifest.invalid_value at TS"},
      {"ts abi", with("ts_abi_min = 14", "ts_abi_min = 16"), "grammar.malformed at grammar.wasm"},
      {"ts abi equal", with("ts_abi_min = 14", "ts_abi_min = 15"), "ok"},
      {"no languages", replaced(with("[[languages]]\nid = \"demo\"\n", ""), "package_format = 1", "package_format = 1\nlanguages = []"),
       "manifest.missing_field at languages"},
      {"17 languages", with("[[languages]]\nid = \"demo\"\n", numbered("[[languages]]\nid = \"l", 17, "\"\n")),
       "package.too_large (MAX_LANGUAGES = 16, observed 17)"},
      {"repeated language", with("[[languages]]\nid = \"demo\"\n", "[[languages]]\nid = \"demo\"\n[[languages]]\nid = \"demo\"\n"),
       "manifest.invalid_value at demo"},
      {"display name", with("id = \"demo\"\n", "id = \"demo\"\ndisplay_name = \"" + std::string(2049, 'n') + "\"\n"),
       "manifest.invalid_value (MAX_MANIFEST_STRING_BYTES = 2048, observed 2049)"},
      {"no claims",
       replaced(with("[[claims]]\nlanguage = \"demo\"\ntier = \"executable\"\ncomponent = \"extractor.wasm\"\ninclude = { extensions = [\"demo\"] }\n", ""),
                "package_format = 1", "package_format = 1\nclaims = []"),
       "manifest.missing_field at claims"},
      {"65 claims", plus(repeated("[[claims]]\nlanguage = \"demo\"\ntier = \"executable\"\ncomponent = \"e.wasm\"\ninclude = { extensions = [\"demo\"] }\n", 64)),
       "package.too_large (MAX_CLAIMS = 64, observed 65)"},
      {"claim language is the full id", with("language = \"demo\"", "language = \"demo.lang/demo\""),
       "manifest.invalid_value at demo.lang/demo"},
      {"component path", with("component = \"extractor.wasm\"", "component = \"a//b\""),
       "package.path_unsafe at a//b"},
      {"empty include", with("include = { extensions = [\"demo\"] }", "include = {}"),
       "manifest.invalid_value at demo.lang/demo"},
      {"577 claim keys", plus(repeated(claim_of_64_names, 9)),
       "package.too_large (MAX_CLAIM_KEYS_TOTAL = 512, observed 577)"},
      {"overlap",
       with("[[languages]]\nid = \"demo\"\n", "[[languages]]\nid = \"demo\"\n[[languages]]\nid = \"other\"\n") +
           "[[claims]]\nlanguage = \"other\"\ntier = \"executable\"\ncomponent = \"o.wasm\"\ninclude = { names = [\"x.demo\"] }\n",
       "package.claim_overlap at x.demo (demo.lang/demo ext:demo vs demo.lang/other name:x.demo)"},
      {"builtin conflict", with("extensions = [\"demo\"]", "extensions = [\"rb\"]"),
       "package.claim_conflicts_builtin at x.rb (demo.lang/demo ext:rb vs ruby ext:rb)"},
      {"builtin displaced", with("extensions = [\"demo\"]", "extensions = [\"rb\"]") +
                                "[[displaces]]\nbuiltin = \"ruby\"\nkeys = { extensions = [\"rb\"] }\n",
       "ok"},
      {"resolver unknown", plus("[capabilities]\nresolver = [\"Same_file_candidate\"]\n"),
       "manifest.capability_unknown at Same_file_candidate"},
      {"exported alone", plus("[capabilities]\nresolver = [\"exported_candidate\"]\n"),
       "manifest.invalid_value at exported_candidate requires same_file_candidate"},
      {"exported with same file",
       plus("[capabilities]\nresolver = [\"exported_candidate\", \"same_file_candidate\"]\n"), "ok"},
      {"bridge source alone", plus("[capabilities]\nresolver = [\"bridge_source\"]\n"),
       "manifest.invalid_value at bridge_source requested with no [[capabilities.bridges]]"},
      {"bridge destination alone", plus("[capabilities]\nresolver = [\"bridge_destination\"]\n"),
       "manifest.invalid_value at bridge_destination requested with no [[capabilities.bridges]]"},
      {"17 bridges", plus(repeated("[[capabilities.bridges]]\nsource_language = \"demo\"\nsource_ref_kind = \"call\"\n"
                                   "destination_language = \"python\"\ndestination_symbol_kind = \"function\"\n"
                                   "scope = \"same_file\"\nname_map = \"identity\"\nambiguity = \"unique\"\n"
                                   "evidence = \"structural\"\n", 17)),
       "package.too_large (MAX_BRIDGES = 16, observed 17)"},
      {"bad bridge", plus("[[capabilities.bridges]]\nsource_language = \"demo\"\nsource_ref_kind = \"call\"\n"
                          "destination_language = \"python\"\ndestination_symbol_kind = \"function\"\n"
                          "scope = \"same_file\"\nname_map = \"upper\"\nambiguity = \"unique\"\n"
                          "evidence = \"structural\"\n"),
       "manifest.capability_unknown at upper"},
      {"max_refs at maximum", plus("[limits]\nmax_refs = 500000\n"), "ok"},
      {"max_refs over", plus("[limits]\nmax_refs = 500001\n"),
       "manifest.invalid_value (max_refs = 500000, observed 500001) at max_refs"},
      {"max_symbols zero", plus("[limits]\nmax_symbols = 0\n"), "manifest.invalid_value at max_symbols"},
      {"first failing limit", plus("[limits]\nmax_decoded_bytes = 0\nmax_imports = 100001\n"),
       "manifest.invalid_value (max_imports = 100000, observed 100001) at max_imports"},
      {"257 fixtures", plus(numbered("[[fixtures]]\ninput = \"f", 257, ".src\"\n")),
       "package.too_large (MAX_FIXTURES = 256, observed 257)"},
      {"fixture input", plus("[[fixtures]]\ninput = \"a b\"\n"), "package.path_unsafe at a b"},
      {"fixture expected", plus("[[fixtures]]\ninput = \"a\"\nexpected = \"\"\n"), "package.path_unsafe at "},
      {"33 dependencies", plus(numbered("[[dependencies]]\nid = \"a.b", 33, "\"\ndigest = \"" + digest + "\"\n")),
       "package.too_large (MAX_DEPENDENCIES = 32, observed 33)"},
      {"dependency id", plus("[[dependencies]]\nid = \"ab\"\ndigest = \"" + digest + "\"\n"),
       "manifest.invalid_value at ab"},
      {"dependency digest", plus("[[dependencies]]\nid = \"a.b\"\ndigest = \"sha256:" + std::string(64, 'A') + "\"\n"),
       "manifest.invalid_value at sha256:" + std::string(64, 'A')},
      {"feature too long", with("host_max = 1", "host_max = 1\nfeatures = [\"" + std::string(2049, 'f') + "\"]"),
       "manifest.invalid_value (MAX_MANIFEST_STRING_BYTES = 2048, observed 2049)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_manifest(c.text)), c.expected) << c.name;
}

// The estimate works on raw text and returns the greatest depth met. It must also give an answer
// for text that is not valid TOML, such as an open string.
TEST(Manifest, DepthEstimate) {
  // Open brackets and braces add a level apiece, and a dotted key counts its names: [a.b] is 1 + 2
  // = 3 and [[a.b]] is 2 + 2 = 4. Dots after the equals sign do not count, so 1.5 gives 0 and a.b
  // = {c.d = 1} stays at 2. Brackets inside strings and comments are skipped, or harmless text
  // could be refused as too deep.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {"[a.b]\n", 3},
      {"[[a.b]]\n", 4},
      {"a.b.c = 1\n", 3},
      {"x = 1.5\n", 0},
      {"x = [[1], [2]]\n", 2},
      {"x = \"[[[[.\"\n", 0},
      {"x = '[[[[.'\n", 0},
      {"x = \"\"\"[[\n[[[\"\"\"\n", 0},
      {"x = '''[[\n[['''\n", 0},
      {"# [[[[ a.b.c\n", 0},
      {"x = \"a\\\"[[\"\n", 0},          // an escaped quote does not end the string
      {"x = [\n[\n1]]\n", 2},            // brackets are not reset at a newline
      {"x = \"open\n[[y]]\n", 2},        // a newline ends a one-line string
      {"x = \"\"\"never closed [[[", 0},  // an unclosed multi-line string ends the scan
      {"x = '", 0},
      {"a.b = {c.d = 1}\n", 2},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(estimate_toml_depth(text), depth) << text;
}

// The refusal is chosen from the wording of the reader's message, so a changed word in the record
// layer can change the code a user sees.
TEST(Manifest, ReaderErrorRefusalByWords) {
  // The opening words select the code and the first pair of backquotes supplies the place: of `x`,
  // `a` and `b`, only x is reported. A string value stands in double quotes, so it gives no place,
  // and neither does a lone backquote.
  const std::pair<const char*, const char*> cases[] = {
      {"unknown field `x`, expected `a` or `b`", "manifest.unknown_field at x"},
      {"unknown variant `Executable`, expected `declarative` or `executable`",
       "manifest.unknown_field at Executable"},
      {"missing field `id`", "manifest.missing_field at id"},
      {"invalid type: integer `3`, expected a string", "manifest.invalid_value at 3"},
      {"invalid value: integer `-1`, expected u16", "manifest.invalid_value at -1"},
      {"invalid type: string \"x\", expected u16", "manifest.invalid_value"},
      {"invalid length 3, expected struct Abi with 7 elements", "manifest.malformed"},
      {"duplicate key `a`", "manifest.malformed at a"},
      {"one ` backquote", "manifest.malformed"},
  };
  for (const auto& [message, expected] : cases)
    EXPECT_EQ(abi::refusal_text(reader_error_refusal(message)), expected);
}

// A container for the manifest's entry checks.
std::string container_with(std::vector<std::pair<std::string, std::string>> entries) {
  // Cases append entries at the end, so the list is put in byte order of its paths here. Pairs
  // compare by path first. The parameter is a copy, so the case's own list keeps its order.
  std::sort(entries.begin(), entries.end());
  return testing::raw_container(entries);
}

// Entries are matched against the manifest in both directions: a path it names must exist, and an
// entry it does not name is refused unless it is one of the permitted extras.
TEST(Manifest, EntriesOfTheContainer) {
  // The fixture names both an input and an expectation, so both files become required entries.
  const std::string manifest =
      plus("[[fixtures]]\ninput = \"fixtures/a.demo\"\nexpected = \"fixtures/a.toml\"\n");
  // LICENSE and the two query files are accepted although the manifest does not name them. The
  // .scm ending may be in upper case, but "license" in lower case is refused further down.
  const std::vector<std::pair<std::string, std::string>> complete = {
      {"plugin.toml", manifest},       {"grammar.wasm", "g"},
      {"extractor.wasm", "e"},         {"fixtures/a.demo", "x"},
      {"fixtures/a.toml", "expect_format = 1"}, {"LICENSE", "MIT"},
      {"queries/highlights.scm", ""},  {"queries/tags.SCM", ""}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  };
  // Works on a copy, so the complete list stays the common starting point. A path that matches no
  // entry would leave the copy unchanged.
  auto without = [&](std::string_view path) {
    auto out = complete;
    std::erase_if(out, [&](const auto& e) { return e.first == path; });
    return out;
  };
  // The new entry has empty contents, because its path alone decides whether it is referenced.
  auto adding = [&](std::string path) {
    auto out = complete;
    out.emplace_back(std::move(path), "");
    return out;
  };
  auto lower_license = without("LICENSE");
  lower_license.emplace_back("license", "MIT");
  // Has a missing entry and an unreferenced one at once, to show that the missing one is reported
  // first.
  auto both = without("grammar.wasm");
  both.emplace_back("README.md", "");
  // Leaves out two required entries. The report names extractor.wasm, which sorts before
  // grammar.wasm, although the manifest check for the grammar has no fault of its own.
  auto two_missing = without("grammar.wasm");
  std::erase_if(two_missing, [](const auto& e) { return e.first == "extractor.wasm"; });
  // The byte 0xff cannot occur in UTF-8, so that manifest is refused before its references are
  // looked at, even though its container holds nothing else.
  const Case cases[] = {
      {"complete", complete, "ok"},
      {"no manifest", without("plugin.toml"), "package.entry_missing at plugin.toml"},
      {"manifest not utf-8", {{"plugin.toml", "\xff"}}, "manifest.malformed at plugin.toml"},
      {"missing grammar", without("grammar.wasm"), "package.entry_missing at grammar.wasm"},
      {"missing expectation", without("fixtures/a.toml"), "package.entry_missing at fixtures/a.toml"},
      {"readme", adding("README.md"), "package.entry_unreferenced at README.md"},
      {"license in lower case", lower_license, "package.entry_unreferenced at license"},
      {"query in a sub-folder", adding("queries/sub/x.scm"),
       "package.entry_unreferenced at queries/sub/x.scm"},
      {"missing before unreferenced", both, "package.entry_missing at grammar.wasm"},
      {"first missing in byte order", two_missing, "package.entry_missing at extractor.wasm"},
  };
  for (const auto& c : cases) {
    // Declared before the container, so the bytes outlive what is read from them.
    const std::string bytes = container_with(c.entries);
    const auto container = read_container(bytes);
    // The container itself has to be readable, so that a refusal below can come only from the
    // manifest step.
    ASSERT_TRUE(container.ok()) << c.name;
    EXPECT_EQ(outcome(read_package_manifest(*container)), c.expected) << c.name;
  }
  // The manifest's own path belongs to the set, while LICENSE and the queries do not: they are
  // permitted without being referenced. The result is dereferenced directly, so this manifest must
  // be valid.
  EXPECT_EQ(referenced_entries(*parse_manifest(manifest)),
            (std::set<std::string>{"extractor.wasm", "fixtures/a.demo", "fixtures/a.toml",
                                   "grammar.wasm", "plugin.toml"}));
}

}  // namespace
}  // namespace vossik::package
