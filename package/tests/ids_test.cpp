/*
 * Checks how package ids, language ids, language references and versions are parsed, and how
 * versions are ordered. Id tests pass results through outcome, which gives "ok" or the one-line
 * refusal, so the tables compare plain text. Versions differ: parse_version yields an optional
 * with no reason attached, and compare_versions takes two values that parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/ids.hpp"

namespace vossik::package {
namespace {

using testing::outcome;

TEST(Ids, PackageIdsIdentifiersAndLanguageIds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The 64-byte limit is tested before the characters: "a." plus 62 letters is 64 bytes and
  // passes, while "a." plus 63 upper-case letters reports its 65 bytes and not its bad case. At
  // least one dot is needed, and a part may not start with a digit or a hyphen.
  const Case package_ids[] = {
      {"org.example", "ok"},
      {"a.b-c.d9", "ok"},
      {"example", "manifest.invalid_value at example"},
      {"Org.example", "manifest.invalid_value at Org.example"},
      {"org..example", "manifest.invalid_value at org..example"},
      {".org.example", "manifest.invalid_value at .org.example"},
      {"org.example.", "manifest.invalid_value at org.example."},
      {"org.9x", "manifest.invalid_value at org.9x"},
      {"org.-x", "manifest.invalid_value at org.-x"},
      {"org.ex_ample", "manifest.invalid_value at org.ex_ample"},
      {"a." + std::string(62, 'b'), "ok"},
      {"a." + std::string(63, 'B'),
       "package.too_large (MAX_PACKAGE_ID_BYTES = 64, observed 65) at a." + std::string(63, 'B')},
  };
  for (const auto& c : package_ids) EXPECT_EQ(outcome(parse_package_id(c.text)), c.expected) << c.text;

  for (const char* good : {"kotlin", "k2", "k_t"}) EXPECT_TRUE(parse_lower_identifier(good).ok()) << good;
  for (const char* bad : {"Kotlin", "2k", "_k", "k-t", ""})
    EXPECT_EQ(outcome(parse_lower_identifier(bad)), "manifest.invalid_value at " + std::string(bad));

  const std::string pkg = "a." + std::string(60, 'b');  // 62 bytes
  EXPECT_EQ(outcome(qualify_language_id(pkg, std::string(33, 'x'))), "ok");  // 96 bytes
  // The slash counts towards the limit, 62 + 1 + 34 = 97, and the refusal quotes the joined id.
  const std::string long_id = pkg + "/" + std::string(34, 'x');
  EXPECT_EQ(outcome(qualify_language_id(pkg, std::string(34, 'x'))),
            "package.too_large (MAX_LANGUAGE_ID_BYTES = 96, observed 97) at " + long_id);
}

TEST(Ids, LanguageReferences) {
  // Bare names other than "rust" are refused here as reserved, even with a capital. With one slash
  // the two halves are checked apart, and the refusal quotes just the bad half.
  const std::pair<const char*, const char*> cases[] = {
      {"rust", "ok"},
      {"kotlin", "manifest.language_reserved at kotlin"},
      {"org.example/kotlin", "ok"},
      {"org.example/kotlin/x", "manifest.invalid_value at org.example/kotlin/x"},
      {"Org.example/kotlin", "manifest.invalid_value at Org.example"},
      {"org.example/Kotlin", "manifest.invalid_value at Kotlin"},
      {"Rust", "manifest.language_reserved at Rust"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(parse_language_ref(text)), expected) << text;
  EXPECT_EQ(parse_language_ref("org.example/kotlin").value(), "org.example/kotlin");

  Manifest manifest;
  manifest.package.id = "demo.web";
  manifest.languages = {{"tmpl", {}}, {"css2", {}}};
  EXPECT_EQ(qualified_language_ids(manifest).value(),
            (std::vector<std::string>{"demo.web/tmpl", "demo.web/css2"}));
}

TEST(Ids, VersionsParse) {
  for (const char* good : {"1.2.3", "0.0.0", "10.20.30-rc.1+build.5", "1.2.3+", "1.2.3-"})
    EXPECT_TRUE(parse_version(good).has_value()) << good;
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3.", "01.2.3", "1.02.3", "v1.2.3", "1.2.3 ",
                          "1.2.3-\xC3\xA9", "1-2.3.4", ""})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;

  // A trailing hyphen leaves one empty, non-numeric identifier, which keeps "1.2.3-" distinct from
  // "1.2.3".
  const auto empty_pre = parse_version("1.2.3-");
  ASSERT_EQ(empty_pre->pre.size(), 1u);
  EXPECT_EQ(empty_pre->pre[0].text, "");
  EXPECT_FALSE(empty_pre->pre[0].numeric);
  const auto dots = parse_version("1.2.3-a..b");
  ASSERT_EQ(dots->pre.size(), 3u);
  EXPECT_EQ(dots->pre[1].text, "");
  // The plus ends the pre-release part, so the later hyphen belongs to the build text.
  const auto cut = parse_version("1.2.3-a+b-c");
  ASSERT_EQ(cut->pre.size(), 1u);
  EXPECT_EQ(cut->pre[0].text, "a");
  // Numbers are kept as digit strings, so 30 digits survive where a 64-bit integer would overflow.
  const auto huge = parse_version("123456789012345678901234567890.0.0");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->major, "123456789012345678901234567890");
}

TEST(Ids, VersionsOrder) {
  // The position in this list is the expected order, so a new entry must go in its exact place and
  // must not equal a neighbour. Numbers compare by value: beta.2 comes before beta.11.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "9.0.0", "10.0.0", "99999999999999999999.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[j])), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
  // Both texts must parse, because the optionals are dereferenced unchecked.
  auto cmp = [](const char* a, const char* b) { return compare_versions(*parse_version(a), *parse_version(b)); };
  EXPECT_EQ(cmp("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_EQ(cmp("1.0.0+a", "1.0.0"), 0);
  // Numeric identifiers compare by value, so a leading zero makes no difference here.
  EXPECT_EQ(cmp("1.0.0-01", "1.0.0-1"), 0);
  EXPECT_EQ(cmp("1.0.0-1", "1.0.0-a"), -1);
  EXPECT_EQ(cmp("1.2.3-", "1.2.3"), -1);
}

}  // namespace
}  // namespace vossik::package
