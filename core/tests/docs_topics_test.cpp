/*
 * Checks the table of documentation topics that is compiled into the program. The tests fix the
 * order of the slugs, the exact-match lookup and the outline of each text, so adding, renaming or
 * reordering a topic or a heading means changing the expectations here too. Most checks go through
 * find_doc_topic, and the outline check feeds the text it returns to a small Markdown heading
 * scanner.
 */
#include "vossik/core/docs_topics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vossik::core {
namespace {

// The headings of a Markdown text ("#", "##", "###" lines outside code
// blocks), with their number signs.
std::vector<std::string> headings(std::string_view text) {
  std::vector<std::string> found;
  bool in_code = false;
  // Each pass takes one line off the front of `text`. Blank lines do not stop the loop, because
  // the condition looks at everything that is left and not at the current line.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no line feed. Without this case `end + 1` would wrap round to 0,
    // `text` would stay as it was, and the loop would never end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Any line that starts with three backticks flips the state, so "```sh" opens a block and
    // "```" closes it. A shell comment such as "# build" between the two is then not taken for a
    // heading.
    if (line.starts_with("```")) in_code = !in_code;
    if (!in_code && line.starts_with('#')) found.emplace_back(line);
  }
  return found;
}

TEST(DocsTable, ElevenTopicsInTableOrder) {
  std::vector<std::string_view> slugs;
  for (const DocTopic& topic : docs_table()) slugs.push_back(topic.slug);
  EXPECT_EQ(slugs, (std::vector<std::string_view>{"ref-kinds", "resolver-degradation", "cursors", "reason-codes",
                                                   "extraction-codes", "code-inventories", "refusal-codes",
                                                   "runtime-codes", "answer-provenance", "activation-offers",
                                                   "envelope"}));
  // Index 10 is the last of the eleven entries, "envelope".
  EXPECT_EQ(docs_table()[10].description, "what `envelope: \"minimal\"` drops, what it keeps, and what it saves");
}

TEST(DocsTable, LookupIsByteForByte) {
  // Comparing addresses means that the lookup must return the table's own entry and not a copy. It
  // also fails on a repeated slug, since one lookup cannot return two different entries.
  for (const DocTopic& topic : docs_table()) EXPECT_EQ(find_doc_topic(topic.slug), &topic);
  // Near misses must find nothing: a different case, a missing letter, a space on either side, the
  // empty string and a trailing slash.
  for (std::string_view miss : {"Cursors", "cursor", "cursors ", " cursors", "", "cursors/"})
    EXPECT_EQ(find_doc_topic(miss), nullptr) << miss;
}

TEST(DocsTable, EachTopicHasItsHeadingsInOrder) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> expected = {
      {"ref-kinds",
       {"# Reference kinds", "## Access refs and the two re-kinds",
        "## The type <-> member_access split is language-conditional",
        "## When `name_fallback_count: 0` is VACUOUS \u2014 MEASURED, NOT LISTED"}},
      {"resolver-degradation", {"# resolver_degradation", "## Clearing it", "## Per-stage budgets"}},
      {"cursors", {"# Pagination cursors"}},
      {"reason-codes",
       {"# Reason codes", "## Read this first: the tree renames, it does not omit", "## The five vocabularies",
        "## Coverage", "### Where each comes from, and the state you must be in",
        "## Where the rest of this catalogue lives"}},
      {"extraction-codes",
       {"# Extraction and fact-validation codes", "## What an extractor may say", "## Fact validation"}},
      {"code-inventories",
       {"# Code inventories: owed, retired, declared-unwritten", "## What is owed", "## What is retired",
        "## Declared, unwritten"}},
      {"refusal-codes",
       {"# Refusal codes: install, signatures and publisher trust", "## Package / install", "## Package signatures",
        "## Publisher trust store"}},
      {"runtime-codes",
       {"# Runtime, confirmation and conformance codes", "## Operator confirmation (MCP)", "## Runtime",
        "## Conformance verdict"}},
      {"answer-provenance",
       {"# Answer provenance: build, index snapshot and working-tree observation", "## Which replies carry it",
        "## `build`", "## `index_snapshot` and `index_freshness`", "## `indexed_trees`",
        "### `sibling_worktrees` \u2014 is there another tree this index does not hold?",
        "### And the zero itself says so \u2014 `empty_population.unsearched`",
        "## `daemon_build`, `daemon_build_unavailable`, `daemon_restarted`", "## What ABSENT means",
        "## Where the rest of this catalogue lives"}},
      {"activation-offers", {"# Activation offers", "## Activation"}},
      {"envelope",
       {"# The reply envelope: `full` and `minimal`", "## What a minimal reply drops", "## Safe by construction",
        "## What it keeps", "## How a minimal reply says so", "## What it saves \u2014 measured"}},
  };
  for (const auto& [slug, want] : expected) {
    const DocTopic* topic = find_doc_topic(slug);
    // The check has to stop the test here, because the next lines read through the pointer.
    ASSERT_NE(topic, nullptr) << slug;
    // The title must be the very first bytes of the text, with no blank line before it. The added
    // line feed makes the match cover the whole line, so a longer title that merely begins the
    // same way fails.
    EXPECT_TRUE(topic->content.starts_with(want.front() + "\n")) << slug;
    // Whole lists are compared, so a heading that is missing, added, moved or set at another level
    // fails.
    EXPECT_EQ(headings(topic->content), want) << slug;
  }
}

TEST(DocsTable, CodeTopicsPointBackToTheHub) {
  for (std::string_view slug : {"extraction-codes", "code-inventories", "refusal-codes", "runtime-codes"})
    EXPECT_NE(find_doc_topic(slug)->content.find("`vossik://docs/reason-codes`"), std::string_view::npos) << slug;
}

}  // namespace
}  // namespace vossik::core
