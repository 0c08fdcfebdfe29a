// Every text compiled into the programs that is served as a resource must
// stay within the resource cap (4000 estimated tokens, 16,000 characters):
// over it the skill would be refused and a topic replaced by a preview.
#include <gtest/gtest.h>

#include "vossik/core/docs_topics.hpp"
#include "vossik/core/skills.hpp"
#include "vossik/core/unicode_text.hpp"

namespace vossik::core {
namespace {

constexpr std::size_t kMaxCharacters = 16000;

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) unicode::next_code_point(text, i);
  return count;
}

TEST(CompiledTexts, EachStaysWithinTheResourceCap) {
  for (const Skill& skill : skill_catalog())
    for (const SkillFile& file : skill.files)
      EXPECT_LE(character_count(file.content), kMaxCharacters) << skill_file_uri(skill.namespace_name, file.name);
  for (const DocTopic& topic : docs_table())
    EXPECT_LE(character_count(topic.content), kMaxCharacters) << topic.slug;
}

TEST(CompiledTexts, AreUtf8WithLineFeedsOnly) {
  auto check = [](std::string_view name, std::string_view text) {
    EXPECT_EQ(text.find('\r'), std::string_view::npos) << name;
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t at = i;
      char32_t c = unicode::next_code_point(text, i);
      if (c == U'\uFFFD') ADD_FAILURE() << name << ": invalid UTF-8 at byte " << at;
    }
  };
  check("SKILL.md", skill_document());
  for (const DocTopic& topic : docs_table()) check(topic.slug, topic.content);
}

}  // namespace
}  // namespace vossik::core
