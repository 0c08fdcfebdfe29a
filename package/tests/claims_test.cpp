/*
 * Checks how claim keys tie file names to languages, from matching one key to building a
 * manifest's table of displaced built-in claims. Keys are made by the three short helpers below,
 * and refusals are turned into text, so that accepted and refused cases can sit in one table of
 * strings. The later tests build on rules shown in the earlier ones, such as an empty suffix
 * matching any path. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/claim_table.hpp"
#include "vossik/package/claims.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::package {
namespace {

using testing::outcome;

// Extension keys take no ignore-case flag here: they match without regard to case even with the
// flag false, as "rs" against "Main.RS" shows.
ClaimKey ext(std::string t) { return ClaimKey{ClaimKeyKind::kExtension, false, std::move(t)}; }
ClaimKey name(std::string t, bool ic = false) { return ClaimKey{ClaimKeyKind::kName, ic, std::move(t)}; }
ClaimKey suffix(std::string t, bool ic = false) { return ClaimKey{ClaimKeyKind::kSuffix, ic, std::move(t)}; }

std::string refusal_or_ok(const std::optional<Refusal>& refusal) {
  return refusal ? refusal_text(*refusal) : "ok";
}

TEST(Claims, KeyMatching) {
  struct Case {
    ClaimKey key;
    const char* path;
    bool matches;
  };
  // The extension is what follows the last dot of the last path segment, with both slash kinds as
  // separators: "a.tar.gz" gives "gz". A leading dot starts no extension, so ".gitignore" has
  // none, while "notes." has an empty one. Names must equal the last segment, and a path ending in
  // a slash does not match. Names and suffixes respect case unless the flag is set.
  const Case cases[] = {
      {ext("rs"), "src/lib/Main.RS", true},
      {ext("rs"), "src\\lib\\main.rs", true},
      {ext("gz"), "a.tar.gz", true},
      {ext("gitignore"), ".gitignore", false},
      {ext("txt"), "notes.", false},
      {ext(""), "notes.", true},  // an empty extension; no valid key is empty
      {ext(""), "..", false},
      {ext("makefile"), "Makefile", false},
      {name("Rakefile"), "Rakefile", true},
      {name("Rakefile"), "rakefile", false},
      {name("Rakefile", true), "rakefile", true},
      {name("Rakefile"), "dir/Rakefile/", false},
      {suffix(".Designer.cs"), "Form1.Designer.cs", true},
      {suffix(".Designer.cs"), "form1.designer.cs", false},
      {suffix(".designer.cs", true), "Form1.DESIGNER.cs", true},
      {suffix(""), "anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claim_key_matches(c.key, c.path), c.matches) << claim_key_text(c.key) << " " << c.path;

  // The list is filled out of order on purpose. Its keys come out by kind, with the case-sensitive
  // ones before the "~" ones that ignore case. "RS" is lowered to "rs", while names and suffixes
  // keep their spelling.
  KeyList list;
  list.extensions = {"RS"};
  list.names_ignore_case = {"Rakefile"};
  list.suffixes = {".g.cs"};
  list.suffixes_ignore_case = {".spec.ts"};
  list.names = {"Gemfile"};
  std::vector<std::string> texts;
  for (const auto& k : key_list_keys(list)) texts.push_back(claim_key_text(k));
  EXPECT_EQ(texts, (std::vector<std::string>{"ext:rs", "name:Gemfile", "name~:Rakefile", "suffix:.g.cs",
                                             "suffix~:.spec.ts"}));
}

TEST(Claims, KeyChecks) {
  struct Case {
    ClaimKey key;
    std::string expected;
  };
  // An extension may not be empty or hold a dot, and spaces, slashes, backslashes and non-ASCII
  // bytes are refused in the kinds tried here. The limit of 64 bytes belongs to suffixes: 64
  // passes and 65 does not, while a name of 300 bytes is accepted.
  const Case cases[] = {
      {ext(""), "manifest.invalid_value at ext:"},
      {ext("tar.gz"), "manifest.invalid_value at ext:tar.gz"},
      {name("my file"), "manifest.invalid_value at name:my file"},
      {suffix("a/b"), "manifest.invalid_value at suffix:a/b"},
      {suffix("a\\b", true), "manifest.invalid_value at suffix~:a\\b"},
      {name("caf\xC3\xA9"), "manifest.invalid_value at name:caf\xC3\xA9"},
      {suffix(std::string(64, 'x')), "ok"},
      {suffix(std::string(65, 'x')),
       "package.too_large (MAX_SUFFIX_BYTES = 64, observed 65) at suffix:" + std::string(65, 'x')},
      {name(std::string(300, 'x')), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_or_ok(check_claim_key(c.key)), c.expected);

  // The sole key is an exclude key. A claim needs at least one include key, so this one is refused
  // under its language.
  Claim empty{"demo.lang/demo", {}, {ext("x")}};
  EXPECT_EQ(refusal_or_ok(check_claim_keys(empty)), "manifest.invalid_value at demo.lang/demo");
  // Include and exclude keys count towards one limit: 64 include keys pass, and a single exclude
  // key then makes 65.
  Claim sixty_four{"demo.lang/demo", {}, {}};
  for (int i = 0; i < 64; ++i) sixty_four.include.push_back(ext("e" + std::to_string(i)));
  EXPECT_EQ(refusal_or_ok(check_claim_keys(sixty_four)), "ok");
  sixty_four.exclude.push_back(ext("x"));
  EXPECT_EQ(refusal_or_ok(check_claim_keys(sixty_four)),
            "package.too_large (MAX_CLAIM_KEYS = 64, observed 65) at demo.lang/demo");
}

TEST(Claims, BuiltinClaims) {
  // Exclude keys are counted too. BUILTIN_CLAIM_KEYS must follow any change to the built-in table,
  // because it also bounds the keys a displacement may list.
  std::size_t keys = 0;
  for (const auto& claim : builtin_claims()) keys += claim.include.size() + claim.exclude.size();
  EXPECT_EQ(keys, BUILTIN_CLAIM_KEYS);
  // An empty language means that no built-in claim applies. "Form1.Designer.cs" is excluded from
  // csharp but "form1.designer.cs" is not, since that exclude key respects case. "Gemfile" does so
  // too, whereas extensions such as ".PY" do not.
  const std::pair<const char*, const char*> cases[] = {
      {"form1.designer.cs", "csharp"}, {"x.cs", "csharp"},      {"Form1.Designer.cs", ""},
      {"README", ""},                  {"Gemfile", "ruby"},     {"gemfile", ""},
      {"app.PY", "python"},            {"lib.rs", "rust"},      {"a/b/x.tsx", "typescript"},
      {"x.mjs", "javascript"},         {"index.phtml", "php"},  {"x.g.cs", ""},
  };
  for (const auto& [path, language] : cases)
    EXPECT_EQ(builtin_claim_for_path(path).value_or(""), language) << path;
}

TEST(Claims, DifferenceBound) {
  const std::vector<Claim> a = {{"p/x", {ext("x"), name("Makefile")}, {suffix(".min.x")}}};
  EXPECT_TRUE(claim_difference_bound(&a, &a).keys.empty());
  EXPECT_FALSE(claim_difference_bound(&a, &a).no_bound.has_value());

  // A key moved from include to exclude: that key, once.
  const std::vector<Claim> moved = {{"p/x", {ext("x")}, {suffix(".min.x"), name("Makefile")}}};
  const auto bound = claim_difference_bound(&a, &moved);
  ASSERT_EQ(bound.keys.size(), 1u);
  EXPECT_EQ(claim_key_text(bound.keys[0]), "name:Makefile");

  // A null side means its claims are unknown. The result then says that no bound exists, which
  // differs from an empty key list, the answer for two equal sides.
  EXPECT_EQ(claim_difference_bound(nullptr, &a).no_bound, NO_BOUND_UNKNOWN_SIDE);
  // An empty suffix matches any path, so a list of keys could not narrow down what changed, and
  // this too is reported as having no bound.
  const std::vector<Claim> every = {{"p/x", {suffix("")}, {}}};
  EXPECT_EQ(claim_difference_bound(&a, &every).no_bound, NO_BOUND_MATCHES_EVERY_PATH);

  // Sorted by key order, duplicates across languages dropped.
  const std::vector<Claim> b = {{"p/y", {name("b"), ext("z")}, {}}, {"p/z", {ext("z")}, {}}};
  // The two sides share no language, so the keys of both count: three from `a` and three from `b`,
  // with ext:z there twice, leaving five. "Makefile" precedes "b" because capitals sort first in
  // byte order.
  std::vector<std::string> texts;
  for (const auto& k : claim_difference_bound(&a, &b).keys) texts.push_back(claim_key_text(k));
  EXPECT_EQ(texts, (std::vector<std::string>{"ext:x", "ext:z", "name:Makefile", "name:b", "suffix:.min.x"}));
}

// A result of -1 means that the first entry goes first. Names go before extensions here, the
// reverse of the key order used for the difference bound. With equal text, ignoring case goes
// before respecting it, and include before exclude.
TEST(Claims, EntryOrder) {
  const ClaimEntry extension{"a", ext("zzz"), true};
  const ClaimEntry named{"a", name("aaa"), true};
  EXPECT_EQ(compare_claim_entries(named, extension), -1);
  const ClaimEntry sensitive{"a", name("x"), true};
  const ClaimEntry insensitive{"a", name("x", true), true};
  EXPECT_EQ(compare_claim_entries(insensitive, sensitive), -1);
  const ClaimEntry exclude{"a", ext("x"), false};
  const ClaimEntry include{"a", ext("x"), true};
  EXPECT_EQ(compare_claim_entries(include, exclude), -1);
  EXPECT_EQ(compare_claim_entries(include, include), 0);
  // The longer language name goes first, where an ordinary string comparison would put the prefix
  // "a" ahead of "ab".
  EXPECT_EQ(compare_claim_entries(ClaimEntry{"ab", ext("x"), true}, ClaimEntry{"a", ext("x"), true}), -1);
}

TEST(ClaimOverlaps, ProbeNamesAndWitnesses) {
  // A witness is a file name that both keys match, or nullopt if there is none. When one key is a
  // name, that name is the sole candidate: "Makefile" ends in "file" but has no extension "mk".
  EXPECT_EQ(key_pair_witness(name("Makefile"), suffix("file", true)), "Makefile");
  EXPECT_EQ(key_pair_witness(name("Makefile"), ext("mk")), std::nullopt);
  EXPECT_EQ(key_pair_witness(ext("py"), name("setup.py")), "setup.py");
  EXPECT_EQ(key_pair_witness(ext("py"), ext("PY")), "x.py");
  // Without a name key, "x" serves as the stem. Of two suffixes the longer is used if it ends in
  // the shorter: ".spec.ts" ends in "c.ts", which gives "x.spec.ts".
  EXPECT_EQ(key_pair_witness(ext("ts"), suffix(".d.ts")), "x.d.ts");
  EXPECT_EQ(key_pair_witness(suffix(".spec.ts"), suffix("c.ts")), "x.spec.ts");
  EXPECT_EQ(overlap_probe_names(ext("a"), ext("a")), (std::vector<std::string>{"x.a", "x.A"}));

  // Exclude keys never remove an overlap; they leave its witness unconfirmed.
  const Claim snake{"demo.snake/snake", {ext("py")}, {name("setup.py")}};
  const Claim setup{"demo.snake/setup", {name("setup.py")}, {}};
  const auto overlaps = claim_overlaps(snake, setup);
  ASSERT_EQ(overlaps.size(), 1u);
  EXPECT_EQ(overlaps[0].witness, "setup.py");
  // "setup.py" matches ext:py, but snake excludes that very name, so the witness is unconfirmed.
  // check_claim_overlap still refuses the pair.
  EXPECT_FALSE(overlaps[0].witness_confirmed);
  EXPECT_EQ(refusal_or_ok(check_claim_overlap({snake, setup})),
            "package.claim_overlap at setup.py (demo.snake/snake ext:py vs demo.snake/setup name:setup.py)");
  // Claims of one language may overlap.
  const Claim again{"demo.snake/snake", {ext("py")}, {}};
  EXPECT_EQ(refusal_or_ok(check_claim_overlap({snake, again})), "ok");
  // Comparing two separate sets of claims makes no exception for a shared language, unlike the
  // check within one set above. The caller supplies the reason code that heads the refusal.
  EXPECT_EQ(refusal_or_ok(check_claim_conflict({again}, {snake}, abi::ReasonCode::kPackageClaimConflict)),
            "package.claim_conflict at x.py (demo.snake/snake ext:py vs demo.snake/snake ext:py)");
}

// The manifest claims ext:py, which the built-in python also holds, so it is refused unless
// `displaces` gives that key up. The manifest says "snake", while results show the language
// prefixed with the package id.
Manifest snake_manifest(std::vector<DisplaceDecl> displaces) {
  Manifest m;
  m.package.id = "demo.snake";
  m.languages = {{"snake", {}}};
  ClaimDecl decl;
  decl.language = "snake";
  decl.component = "snake.wasm";
  decl.include.extensions = {"py"};
  m.claims = {decl};
  m.displaces = std::move(displaces);
  return m;
}

DisplaceDecl displace(std::string builtin, std::vector<std::string> extensions) {
  DisplaceDecl d;
  d.builtin = std::move(builtin);
  d.keys.extensions = std::move(extensions);
  return d;
}

TEST(ClaimOverlaps, Displacements) {
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({}))),
            "package.claim_conflicts_builtin at x.py (demo.snake/snake ext:py vs python ext:py)");

  const auto table = manifest_claim_table(snake_manifest({displace("python", {"py"})}));
  ASSERT_TRUE(table.ok()) << refusal_text(table.error());
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)[0].builtin, "python");
  EXPECT_EQ((*table)[0].language, "demo.snake/snake");
  EXPECT_EQ(render_claims(*table),
            std::vector<std::string>{"the compiled-in `python` loses ext:py to demo.snake/snake"});

  // "py" alone would be accepted. One key that the package does not claim is enough to refuse the
  // whole manifest.
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({displace("python", {"py", "pyi"})}))),
            "manifest.invalid_value at [[displaces]] python ext:pyi: this package's claims do not "
            "intersect it, so nothing would be displaced");
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({displace("Python", {"py"})}))),
            "manifest.invalid_value at [[displaces]] builtin `Python` is not a compiled-in language");
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({displace("python", {})}))),
            "manifest.invalid_value at [[displaces]] python names no key; displacing nothing is "
            "what saying nothing already means");
  // The key itself is malformed, so the refusal is the one from the general key check, without the
  // [[displaces]] prefix.
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({displace("python", {"p.y"})}))),
            "manifest.invalid_value at ext:p.y");
  // The keys e0 to e23 make 24, one over the limit. None of them meets the package's claim either,
  // so the count is judged before the keys are compared.
  std::vector<std::string> many;
  for (int i = 0; i < 24; ++i) many.push_back("e" + std::to_string(i));
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({displace("python", many)}))),
            "package.too_large (BUILTIN_CLAIM_KEYS = 23, observed 24)");
  // Exclude keys of a compiled-in claim cannot be displaced.
  DisplaceDecl exclude_key;
  // The python displacement is valid and settles the conflict over ext:py, which leaves the csharp
  // entry as the cause of the refusal.
  exclude_key.builtin = "csharp";
  exclude_key.keys.suffixes = {".g.cs"};
  EXPECT_EQ(outcome(manifest_claim_table(snake_manifest({displace("python", {"py"}), exclude_key}))),
            "manifest.invalid_value at [[displaces]] csharp suffix:.g.cs: this package's claims do "
            "not intersect it, so nothing would be displaced");

  // Rows are grouped by built-in language, then keys and new owners are sorted and repeats
  // dropped. The three ruby rows become one line with two keys and two owners.
  const std::vector<Displacement> several = {
      {"ruby", name("Rakefile"), "b.x/y"}, {"python", ext("pyi"), "a.b/c"}, {"ruby", ext("rb"), "a.x/y"},
      {"ruby", ext("rb"), "b.x/y"}};
  EXPECT_EQ(render_claims(several),
            (std::vector<std::string>{"the compiled-in `python` loses ext:pyi to a.b/c",
                                      "the compiled-in `ruby` loses ext:rb, name:Rakefile to a.x/y, b.x/y"}));
}

}  // namespace
}  // namespace vossik::package
