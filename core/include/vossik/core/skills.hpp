// The agent skill compiled into the programs: the catalogue of skills (one
// entry, "vossik", with its SKILL.md), the front-matter reader and the
// listing entry that describes a skill with the digests of its files. The
// MCP server serves and lists the document; `vossik rules` writes it to
// disk, byte for byte the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossik::core {

struct SkillFile {
  std::string_view name;        // "SKILL.md"
  std::string_view media_type;  // "text/markdown"
  std::string_view content;     // UTF-8, line feeds as line ends
};

struct Skill {
  std::string_view namespace_name;  // "vossik"
  std::string_view title;
  std::string_view description;
  std::vector<SkillFile> files;
};

// The compiled-in catalogue, in catalogue order.
const std::vector<Skill>& skill_catalog();
// The one skill's SKILL.md: what `skill://vossik/SKILL.md` serves.
std::string_view skill_document();

// "skill://" + namespace + "/" + file name.
std::string skill_file_uri(std::string_view namespace_name, std::string_view file_name);
// The URI of the skill's SKILL.md.
std::string skill_uri(const Skill& skill);

// The text between an opening "---\n" and the first "\n---\n", or none.
std::optional<std::string_view> split_front_matter(std::string_view text);
// The keys of the front matter's "key: value" lines, in line order.
std::vector<std::string> front_matter_keys(std::string_view text);
// The trimmed value of the first front-matter line with this key.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);

// "sha256:" + the 64 lower-case hex digits of the bytes' SHA-256.
std::string sha256_digest_text(std::string_view bytes);

// {"uri", "frontmatter", "resources": [{"uri", "digest", "size"}]}: the
// entry of `skills/list` and `skills/get`. Digests are computed per call.
nlohmann::ordered_json skills_list(const Skill& skill);

}  // namespace vossik::core
