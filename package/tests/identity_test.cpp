/*
 * Checks two hashes that identify packages. The extraction identity is computed from one package's
 * manifest and container entries; the activation identity comes from a set of packages, the engine
 * and index settings, after these were brought into a canonical form. Fixed values pin the exact
 * encoding, and pairs of inputs show which changes leave an identity alone and which alter it. For
 * the extraction cases the helpers build a container in memory, read it back and hash it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::package {
namespace {

using testing::kValidManifest;
using testing::replaced;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Payloads other than the manifest are single letters, so a test changes one byte by swapping a
// letter.
Entries demo_entries(std::string manifest = kValidManifest) {
  return {{"extractor.wasm", "E"}, {"grammar.wasm", "G"}, {"plugin.toml", std::move(manifest)},
          {"queries/tags.scm", "Q"}};
}

// The extraction identity of a package built from `entries`.
std::string identity_of(Entries entries) {
  // Puts the entries in path order, since with_entry appends new ones at the end.
  std::sort(entries.begin(), entries.end());
  const std::string bytes = testing::raw_container(entries);
  const auto container = read_container(bytes);
  EXPECT_TRUE(container.ok());
  const auto manifest = read_package_manifest(*container);
  EXPECT_TRUE(manifest.ok()) << refusal_text(manifest.error());
  // EXPECT_TRUE does not leave the function, so this return keeps the code below from reading a
  // manifest that is not there. The refusal text stands in for the hash and shows up in the
  // failing comparison.
  if (!manifest.ok()) return refusal_text(manifest.error());
  const auto identity = compute_extraction_identity(*manifest, *container);
  EXPECT_TRUE(identity.ok());
  return identity.ok() ? identity.value() : refusal_text(identity.error());
}

// Sets the payload of a path, or appends the path when it is not there yet. The list comes in by
// value, so the caller's entries do not change.
Entries with_entry(Entries entries, std::string path, std::string payload) {
  for (auto& e : entries)
    if (e.first == path) e.second = payload;
  if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == path; }))
    entries.emplace_back(std::move(path), std::move(payload));
  return entries;
}

// The new claim goes in front of the original, so the order is `second.wasm`, then
// `extractor.wasm`. The tests add an entry for `second.wasm` when they use this text.
const std::string kTwoClaims = replaced(kValidManifest, "[[claims]]",
                                        "[[claims]]\nlanguage = \"demo\"\ntier = \"executable\"\n"
                                        "component = \"second.wasm\"\ninclude = { extensions = [\"two\"] }\n\n"
                                        "[[claims]]");

// Comparing two identities with each other would still succeed if the encoding changed for both; a
// fixed value does not. It also depends on the payloads in demo_entries.
TEST(ExtractionIdentity, GoldenValue) {
  EXPECT_EQ(identity_of(demo_entries()),
            "sha256:9f94ae6bc5ee804d3ba04ac1aea89b7dbda31a4adee2e1804ab5973001ce3b1e");
}

TEST(ExtractionIdentity, WhatTakesPartAndWhatDoesNot) {
  const std::string base = identity_of(demo_entries());
  const std::string fixture =
      std::string(kValidManifest) + "[[fixtures]]\ninput = \"fixtures/a.demo\"\n";
  const std::string documented =
      replaced(kValidManifest, "license = \"MIT\"", "license = \"MIT\"\ndescription = \"words\"");
  // Kept: version, description, fixtures, LICENSE.
  EXPECT_EQ(identity_of(demo_entries(replaced(kValidManifest, "1.0.0", "2.0.0-rc.1"))), base);
  EXPECT_EQ(identity_of(demo_entries(documented)), base);
  // Both sides use the manifest that lists the fixture, so just the fixture's payload differs.
  EXPECT_EQ(identity_of(with_entry(demo_entries(fixture), "fixtures/a.demo", "x")),
            identity_of(with_entry(demo_entries(fixture), "fixtures/a.demo", "y")));
  EXPECT_EQ(identity_of(with_entry(demo_entries(), "LICENSE", "MIT")), base);
  // Reordered or repeated keys of one list, reordered resolver names.
  EXPECT_EQ(identity_of(demo_entries(replaced(kValidManifest, "[\"demo\"] }", "[\"dx\", \"DEMO\", \"demo\"] }"))),
            identity_of(demo_entries(replaced(kValidManifest, "[\"demo\"] }", "[\"demo\", \"dx\"] }"))));
  const std::string caps_ab =
      std::string(kValidManifest) + "[capabilities]\nresolver = [\"same_file_candidate\", \"member_candidate\"]\n";
  const std::string caps_ba =
      std::string(kValidManifest) + "[capabilities]\nresolver = [\"member_candidate\", \"same_file_candidate\"]\n";
  EXPECT_EQ(identity_of(demo_entries(caps_ab)), identity_of(demo_entries(caps_ba)));

  // Changed: one byte of the grammar, of a query file or of a component,
  // a new query file, the claim order, a declared default limit.
  EXPECT_NE(identity_of(with_entry(demo_entries(), "grammar.wasm", "H")), base);
  EXPECT_NE(identity_of(with_entry(demo_entries(), "queries/tags.scm", "R")), base);
  EXPECT_NE(identity_of(with_entry(demo_entries(), "extractor.wasm", "F")), base);
  // The new file is empty, so its presence under a path is what makes the difference.
  EXPECT_NE(identity_of(with_entry(demo_entries(), "queries/more.scm", "")), base);
  EXPECT_NE(identity_of(demo_entries(std::string(kValidManifest) + "[limits]\nmax_refs = 500000\n")), base);
  // An empty `[capabilities]` table is not the same as no table.
  EXPECT_NE(identity_of(demo_entries(std::string(kValidManifest) + "[capabilities]\n")), base);
  // The two claims trade places through the placeholder `@@`. Rewriting the first claim directly
  // to `extractor.wasm` would leave two claims with the same text, and the next replacement could
  // not tell them apart. The components go from second, extractor to @@, extractor, then @@,
  // second, and finally extractor, second.
  const std::string swapped = replaced(
      replaced(kTwoClaims, "component = \"second.wasm\"\ninclude = { extensions = [\"two\"] }",
               "component = \"@@\"\ninclude = { extensions = [\"@@\"] }"),
      "component = \"extractor.wasm\"\ninclude = { extensions = [\"demo\"] }",
      "component = \"second.wasm\"\ninclude = { extensions = [\"two\"] }");
  const std::string reordered =
      replaced(swapped, "component = \"@@\"\ninclude = { extensions = [\"@@\"] }",
               "component = \"extractor.wasm\"\ninclude = { extensions = [\"demo\"] }");
  // Both sides hold the same payloads and the same two claims, so the order of the claims is what
  // differs.
  EXPECT_NE(identity_of(with_entry(demo_entries(kTwoClaims), "second.wasm", "S")),
            identity_of(with_entry(demo_entries(reordered), "second.wasm", "S")));
}

// The manifest is parsed by itself and not taken from the container, which at first holds nothing
// but plugin.toml. With both files missing the grammar is named; once it is there, the extractor
// is next.
TEST(ExtractionIdentity, MissingEntriesAreNamedGrammarFirst) {
  Manifest manifest = *parse_manifest(kValidManifest);
  const std::string bytes = testing::raw_container({{"plugin.toml", kValidManifest}});
  const auto container = read_container(bytes);
  EXPECT_EQ(testing::outcome(compute_extraction_identity(manifest, *container)),
            "package.entry_missing at grammar.wasm");
  const std::string with_grammar =
      testing::raw_container({{"grammar.wasm", "G"}, {"plugin.toml", kValidManifest}});
  EXPECT_EQ(testing::outcome(compute_extraction_identity(manifest, *read_container(with_grammar))),
            "package.entry_missing at extractor.wasm");
}

TEST(ActivationIdentity, OrderFreeAndGolden) {
  EngineIdentity engine{"0.32.2", "wabt 1.0.32"};
  // No packages and no knobs: this pins the encoding with the engine as the one input that is
  // filled in.
  EXPECT_EQ(compute_activation_identity(canonical_identity_inputs({}, engine, {})),
            "sha256:a8216e01356e15421fbe77629a5c52061c473bc4c4ccda905586eb942870346d");

  const BridgeDecl b1{"a", "bb", "", "", "", "", "", ""};
  // A field is preceded by its length, so neighbouring fields cannot run into each other: `a`,
  // `bb` gives `1:a|2:bb|`, while `ab`, `b` would give `2:ab|1:b|`. Empty fields still appear, as
  // `0:|`.
  EXPECT_EQ(bridge_identity_text(b1), "1:a|2:bb|0:|0:|0:|0:|0:|0:|");
  const BridgeDecl b2{"x/y", "call", "rust", "function", "same_file", "identity", "unique", "structural"};
  // p and q share an id and differ in digest, p repeats the capability `m`, and r repeats a
  // bridge. p_reordered names `k` and `m` once each, so the equality below needs repeats to be
  // dropped as well as order to be ignored.
  const ActivationPackage p{"a.b", "sha256:1", "sha256:e", {"a.b/x"}, {"m", "k", "m"}, {b1, b2}};
  const ActivationPackage q{"a.b", "sha256:0", "sha256:f", {"a.b/y", "a.b/x"}, {}, {}};
  const ActivationPackage r{"c.d", "sha256:2", "sha256:g", {}, {"k"}, {b2, b1, b2}};
  ActivationPackage p_reordered = p;
  p_reordered.capabilities = {"k", "m"};
  p_reordered.bridges = {b2, b1};
  const std::vector<IndexKnob> knobs = {{"index.max_file_size_bytes", "2097152"}, {"index.extra_ignores", "[]"}};
  const std::string one = compute_activation_identity(canonical_identity_inputs({p, q, r}, engine, knobs));
  // Packages, knobs and the capabilities and bridges of p are given in another order than above.
  const std::string two = compute_activation_identity(
      canonical_identity_inputs({r, q, p_reordered}, engine, {knobs[1], knobs[0]}));
  EXPECT_EQ(one, two);
  // Component keys keep their order.
  ActivationPackage q_swapped = q;
  q_swapped.component_keys = {"a.b/x", "a.b/y"};
  EXPECT_NE(compute_activation_identity(canonical_identity_inputs({p, q_swapped, r}, engine, knobs)), one);
  // Packages are sorted by id and then by digest: p and q tie on `a.b`, and `sha256:0` puts q
  // ahead of p.
  EXPECT_EQ(canonical_identity_inputs({p, r, q}, engine, {}).packages[0].digest, "sha256:0");
}

}  // namespace
}  // namespace vossik::package
