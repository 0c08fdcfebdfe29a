/*
 * Checks how a package's bridge declarations between languages are validated, how their language
 * names become wire ids, and how symbol names are mapped across a bridge. Most cases start from
 * one valid declaration and spoil a single field, so the expected text shows which rule fired.
 * Results are flattened to an error code with its detail, which makes the exact wording part of
 * what is tested. The manifest test then runs the same rules over a whole package.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/bridges.hpp"

namespace vossik::package {
namespace {

using testing::outcome;

// The fixed fields form a valid declaration, so a test changes only what it wants refused. The
// scope same_file and the evidence structural belong together, and changing just one of them is an
// error in itself.
BridgeDecl bridge(std::string source, std::string destination) {
  return BridgeDecl{std::move(source), "call", std::move(destination), "function",
                    "same_file", "identity", "unique", "structural"};
}

TEST(Bridges, Validation) {
  const std::vector<std::string> locals = {"tmpl"};
  const std::vector<std::string> with_python = {"tmpl", "python"};
  // The package id is fixed as demo.web, which is why the local name tmpl appears as demo.web/tmpl
  // in the messages.
  auto check = [](BridgeDecl decl, const std::vector<std::string>& names) {
    return outcome(parse_bridge_decl(decl, "demo.web", names));
  };
  // Kinds are matched by exact case, so "Call" is an unknown word rather than another spelling of
  // "call".
  BridgeDecl call_upper = bridge("tmpl", "python");
  call_upper.source_ref_kind = "Call";
  BridgeDecl first = bridge("tmpl", "python");
  first.ambiguity = "first";
  // This one breaks two rules at once, an unknown scope and an undeclared source, to pin down
  // which is reported.
  BridgeDecl package_scope = bridge("nope", "python");
  package_scope.scope = "same_package";
  BridgeDecl conventional = bridge("tmpl", "python");
  conventional.evidence = "conventional";
  BridgeDecl paired = bridge("tmpl", "python");
  paired.scope = "paired_file";

  EXPECT_EQ(check(call_upper, locals), "manifest.capability_unknown at Call");
  EXPECT_EQ(check(first, locals), "manifest.capability_unknown at first");
  // The scope is judged before the undeclared source language.
  EXPECT_EQ(check(package_scope, locals), "manifest.capability_unknown at same_package");
  EXPECT_EQ(check(conventional, locals),
            "manifest.invalid_value at scope same_file earns evidence structural, not conventional");
  EXPECT_EQ(check(paired, locals),
            "manifest.invalid_value at scope paired_file earns evidence conventional, not structural");
  EXPECT_EQ(check(bridge("css", "python"), locals),
            "manifest.invalid_value at source_language css is not declared by this package");
  // The ends are compared after names are resolved, so the short name and the full wire id both
  // count as bridging a language to itself.
  EXPECT_EQ(check(bridge("tmpl", "tmpl"), locals),
            "manifest.invalid_value at source and destination language are both demo.web/tmpl");
  EXPECT_EQ(check(bridge("tmpl", "demo.web/tmpl"), locals),
            "manifest.invalid_value at source and destination language are both demo.web/tmpl");
  // Once the package declares its own python, the bare name could mean either language, and it is
  // refused rather than resolved by a preference.
  EXPECT_EQ(check(bridge("tmpl", "python"), with_python),
            "manifest.invalid_value at destination_language python is both a builtin id and a local "
            "id this package declares \xE2\x80\x94 write the wire id");
  EXPECT_EQ(check(bridge("tmpl", "lang2"), locals),
            "manifest.invalid_value at destination_language lang2 is neither a builtin id, a wire "
            "id, nor a language this package declares");
  EXPECT_EQ(check(bridge("tmpl", "Other.pkg/lang"), locals), "manifest.invalid_value at Other.pkg");

  const auto ok = parse_bridge_decl(bridge("tmpl", "python"), "demo.web", locals);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->source_language, "demo.web/tmpl");
  EXPECT_EQ(ok->destination_language, "python");
  // A wire id of another package passes through unchanged, although this package does not declare
  // that language.
  EXPECT_EQ(parse_bridge_decl(bridge("tmpl", "other.pkg/lang"), "demo.web", locals)->destination_language,
            "other.pkg/lang");
  // A local language named like a built-in one may be a source.
  EXPECT_EQ(parse_bridge_decl(bridge("python", "tmpl"), "demo.web", with_python)->source_language,
            "demo.web/python");
}

TEST(Bridges, ManifestBridges) {
  Manifest m;
  m.package.id = "demo.web";
  m.languages = {{"tmpl", {}}};
  EXPECT_TRUE(manifest_bridges(m)->empty());
  m.capabilities = Capabilities{};
  EXPECT_TRUE(manifest_bridges(m)->empty());
  // The package id is checked even when there are no bridges to resolve.
  m.package.id = "Demo";
  EXPECT_EQ(outcome(manifest_bridges(m)), "manifest.invalid_value at Demo");
  m.package.id = "demo.web";
  // The first bridge is valid and the second is not; one bad entry fails the whole list instead of
  // being left out.
  m.capabilities->bridges = {bridge("tmpl", "rust"), bridge("tmpl", "tmpl")};
  EXPECT_EQ(outcome(manifest_bridges(m)),
            "manifest.invalid_value at source and destination language are both demo.web/tmpl");
}

TEST(Bridges, NameMaps) {
  // The last segment starts after a dot, a double colon or a slash. A name that ends in a
  // separator has an empty last segment, and one without separators is kept whole.
  EXPECT_EQ(apply_bridge_name_map("last_segment", "pkg.mod.Func", false), "Func");
  EXPECT_EQ(apply_bridge_name_map("last_segment", "Outer::inner", false), "inner");
  EXPECT_EQ(apply_bridge_name_map("last_segment", "a/b", false), "b");
  EXPECT_EQ(apply_bridge_name_map("last_segment", "a.", false), "");
  EXPECT_EQ(apply_bridge_name_map("last_segment", "plain", false), "plain");
  // With the flag set, last_segment leaves a dotted name uncut.
  EXPECT_EQ(apply_bridge_name_map("last_segment", "pkg.mod.Func", true), "pkg.mod.Func");
  // Only ASCII letters are lowered; the two bytes of the accented capital come back unchanged.
  EXPECT_EQ(apply_bridge_name_map("lower", "FooBar\xC3\x89", false), "foobar\xC3\x89");
  EXPECT_EQ(apply_bridge_name_map("identity", "FooBar", false), "FooBar");
  // An unknown map name gives no value, which keeps it apart from a valid map that yields an empty
  // string.
  EXPECT_EQ(apply_bridge_name_map("upper", "FooBar", false), std::nullopt);
}

}  // namespace
}  // namespace vossik::package
