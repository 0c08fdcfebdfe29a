/*
 * Pins the skill document built into the library and the functions that publish it. The catalog
 * hands out the document, the listing turns a skill's files into URIs, sizes and digests, and the
 * front-matter functions supply the listing's metadata from the text between the opening and
 * closing dashes. Small made-up skills and texts cover the parsing edge cases, while the real
 * document is checked for its sections, its table sizes and equality with its Markdown source. A
 * change to that document's description, headings or table rows therefore needs matching changes
 * here.
 */
#include "vossik/core/skills.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace vossik::core {
namespace {

TEST(SkillCatalog, HoldsTheOneVossikSkillWithItsDocument) {
  const std::vector<Skill>& catalog = skill_catalog();
  ASSERT_EQ(catalog.size(), 1u);
  const Skill& skill = catalog[0];
  EXPECT_EQ(skill.namespace_name, "vossik");
  EXPECT_EQ(skill.title, "Using vossik so your conclusions hold");
  EXPECT_EQ(skill.description,
            "tool selection, and \u2014 the part that lives nowhere else \u2014 how to read the "
            "disclosure fields, which zeros are earned, and what a payload licenses you to claim");
  ASSERT_EQ(skill.files.size(), 1u);
  EXPECT_EQ(skill.files[0].name, "SKILL.md");
  EXPECT_EQ(skill.files[0].media_type, "text/markdown");
  // Comparing the data pointers checks that the catalog refers to the same storage as the
  // document, not merely to equal text.
  EXPECT_EQ(skill.files[0].content.data(), skill_document().data());
  EXPECT_EQ(skill_uri(skill), "skill://vossik/SKILL.md");
}

TEST(SkillsList, DescribesTheCompiledInSkillWithDigestAndSize) {
  nlohmann::ordered_json listing = skills_list(skill_catalog()[0]);
  std::string_view document = skill_document();
  // The expected digest is computed here with libsodium directly, not through sha256_digest_text,
  // so a mistake in that function cannot hide by appearing on both sides.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(document.data()), document.size());
  // Two hex digits per byte and the terminating zero that sodium_bin2hex writes: 2 * 32 + 1 = 65.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "uri": "skill://vossik/SKILL.md",
    "frontmatter": {"name": "vossik"},
    "resources": [{"uri": "skill://vossik/SKILL.md"}]
  })");
  expected["frontmatter"]["description"] =
      "How to use the vossik MCP tools so your conclusions hold \u2014 tool selection, the disclosure "
      "fields, which zeros are earned, and what a payload licenses you to claim.";
  // Order of insertion matters: the final comparison is between dumped texts, so digest and size
  // have to follow uri just as the listing emits them.
  expected["resources"][0]["digest"] = std::string("sha256:") + hex;
  expected["resources"][0]["size"] = document.size();
  EXPECT_EQ(listing.dump(), expected.dump());
}

TEST(FrontMatter, SplitsOnlyAWellFormedBlock) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> front;
  };
  // The block returned excludes the line feed before the closing dashes. An empty block gives "",
  // whereas text without a well-formed block gives nullopt.
  const Case cases[] = {
      {"---\nname: a\n---\nbody", "name: a"},
      {"---\n\n---\n", ""},
      {"---\r\nname: a\n---\nbody", std::nullopt},   // carriage return on the opening line
      {"# title\n---\nname: a\n---\n", std::nullopt},  // not at the start
      {"---\nname: a\nbody\n", std::nullopt},         // no closing line
      {"---\nname: a\n---", std::nullopt},            // closing line without its line feed
  };
  for (const Case& c : cases) EXPECT_EQ(split_front_matter(c.text), c.front) << c.text;
}

TEST(FrontMatter, KeysAndValuesSplitAtTheFirstColon) {
  std::string_view text =
      "---\n"
      " url :  http://host:8080/x  \r\n"
      "no colon here\n"
      "empty:\n"
      "url: second\n"
      "---\n";
  // The key list keeps repeats in document order, whereas a lookup by key returns the first value,
  // so the second url never shows.
  EXPECT_EQ(front_matter_keys(text), (std::vector<std::string>{"url", "empty", "url"}));
  EXPECT_EQ(front_matter_value(text, "url"), "http://host:8080/x");
  EXPECT_EQ(front_matter_value(text, "empty"), "");
  // A key that is absent gives nullopt, distinct from the present but empty value above.
  EXPECT_EQ(front_matter_value(text, "missing"), std::nullopt);
  EXPECT_TRUE(front_matter_keys("no front matter").empty());
}

TEST(SkillsList, RepeatedKeyKeepsItsFirstPlaceAndValueAndNoFrontMatterGivesAnEmptyObject) {
  // SKILL.md is placed second on purpose: the listing's own uri must still point to it, while
  // resources keep the order of the files.
  Skill skill{"x", "t", "d",
              {SkillFile{"notes.txt", "text/plain", "plain"},
               SkillFile{"SKILL.md", "text/markdown", "---\nb: 1\na: 2\nb: 3\n---\n"}}};
  nlohmann::ordered_json listing = skills_list(skill);
  EXPECT_EQ(listing["uri"], "skill://x/SKILL.md");
  // Of the two b lines the first decides both place and value, and values stay strings even when
  // they look like numbers.
  EXPECT_EQ(listing["frontmatter"].dump(), R"({"b":"1","a":"2"})");
  ASSERT_EQ(listing["resources"].size(), 2u);
  EXPECT_EQ(listing["resources"][0]["uri"], "skill://x/notes.txt");
  EXPECT_EQ(listing["resources"][0]["size"], 5);

  Skill bare{"y", "t", "d", {SkillFile{"SKILL.md", "text/markdown", "# no front matter\n"}}};
  EXPECT_EQ(skills_list(bare)["frontmatter"].dump(), "{}");
}

TEST(Sha256DigestText, MatchesAKnownDigest) {
  EXPECT_EQ(sha256_digest_text(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vossik::core

namespace vossik::core {
namespace {

TEST(SkillDocument, AnchorsAndSectionsInTheirOrder) {
  std::string_view document = skill_document();
  // The line feeds around each part tie it to whole lines, so a heading quoted in the middle of a
  // sentence does not count. Two entries name an anchor and its blank line without the text that
  // follows.
  const std::string_view in_order[] = {
      "\n# vossik \u2014 using it so your conclusions hold\n",
      "\n## The rule\n",
      "\n## Tool selection\n",
      "\n| Question | Tool | Instead of |\n",
      "\n<a id=\"reading-the-answer\"></a>\n\n## Reading the answer\n",
      "\n<a id=\"three-state\"></a>\n\n### Absent is not zero is not empty\n",
      "\n<a id=\"two-denominators\"></a>\n\n### Two denominators, and they answer different questions\n",
      "\n<a id=\"earned-zeros\"></a>\n\n### Which zeros are earned\n",
      "\n<a id=\"floors\"></a>\n\n### Counts that are floors\n",
      "\n<a id=\"provenance\"></a>\n\n### Which tree answered\n",
      "\n<a id=\"claim-table\"></a>\n\n### The claim table\n",
      "\n| Observed | You may write | You may NOT write |\n",
      "\n<a id=\"worked-example\"></a>\n\n### A worked example\n",
      "\n<a id=\"blind-spots\"></a>\n\n## When the index cannot see\n",
      "\n<a id=\"trigram-floor\"></a>\n\n",
      "\n<a id=\"other-checkouts\"></a>\n\n",
      "\n<a id=\"nothing-came-back\"></a>\n\n## Nothing came back\n",
      "\n<a id=\"before-you-change-code\"></a>\n\n## Before you change code\n",
      "\n## Notes\n",
  };
  std::size_t at = 0;
  for (std::string_view part : in_order) {
    std::size_t found = document.find(part, at);
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << part;
    // The search resumes behind the match, which is what enforces the order. The closing line feed
    // is used up too, so the next part needs one of its own: two listed headings on adjacent lines
    // would not both match.
    at = found + part.size();
  }
  EXPECT_TRUE(document.starts_with(
      "---\nname: vossik\ndescription: How to use the vossik MCP tools so your conclusions hold \u2014 tool "
      "selection, the disclosure fields, which zeros are earned, and what a payload licenses you to claim.\n"
      "---\n\n# "));
}

// Counts the body rows of the Markdown table that starts with `header`.
std::size_t table_rows(std::string_view document, std::string_view header) {
  std::size_t at = document.find(header);
  if (at == std::string_view::npos) return 0;
  // The header text passed in ends with its line feed, so the rest begins at the delimiter row,
  // which the loop counts along with the body rows.
  std::string_view rest = document.substr(at + header.size());
  std::size_t rows = 0;
  while (rest.starts_with("|")) {
    ++rows;
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  }
  return rows - 1;  // the delimiter row
}

TEST(SkillDocument, TablesHoldTheirRows) {
  // Nine body rows mean that the loop counted ten lines.
  EXPECT_EQ(table_rows(skill_document(), "| Question | Tool | Instead of |\n"), 9u);
  EXPECT_EQ(table_rows(skill_document(), "| Observed | You may write | You may NOT write |\n"), 11u);
}

}  // namespace
}  // namespace vossik::core

#include <fstream>
#include <sstream>

namespace vossik::core {
namespace {

TEST(SkillDocument, IsTheSourceFileByteForByte) {
  // Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. An
  // edit to SKILL.md that has not reached the built-in text fails here.
  std::ifstream in(VOSSIK_CORE_SOURCE_DIR "/src/skills/SKILL.md", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), skill_document());
}

}  // namespace
}  // namespace vossik::core
