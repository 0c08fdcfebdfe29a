/*
 * Serves the compiled-in skill text and describes it as JSON, with a URI, digest and size for each
 * file. Front matter is read as plain "key: value" lines, not as full YAML, so values stay text.
 * The key and value readers share one line visitor, and skills_list combines them with the URI and
 * digest helpers to build a listing.
 */
#include "vossik/core/skills.hpp"

#include <sodium.h>

#include "skills/embedded_texts_internal.hpp"

namespace vossik::core {

namespace {

// Used for the catalog entry, for skill_uri and for finding the document in skills_list; sharing
// it keeps the listing's own URI equal to that of its resource.
constexpr std::string_view kSkillFileName = "SKILL.md";

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `visit(key, value)` for each front-matter line holding a ":" until
// it returns false.
template <class Visit>
void for_each_front_matter_line(std::string_view text, Visit visit) {
  std::optional<std::string_view> front = split_front_matter(text);
  if (!front) return;
  std::string_view rest = *front;
  while (!rest.empty()) {
    // The last line has no newline, because split_front_matter cuts before it; npos then makes
    // substr take all that remains.
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first colon splits, so "title: a: b" gives the value "a: b".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!visit(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) return;
  }
}

}  // namespace

const std::vector<Skill>& skill_catalog() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::vector<Skill> catalog{Skill{
      "vossik",
      "Using vossik so your conclusions hold",
      "tool selection, and \u2014 the part that lives nowhere else \u2014 how to read the disclosure "
      "fields, which zeros are earned, and what a payload licenses you to claim",
      {SkillFile{kSkillFileName, "text/markdown", embedded::skill_document()}},
  }};
  return catalog;
}

std::string_view skill_document() { return embedded::skill_document(); }

std::string skill_file_uri(std::string_view namespace_name, std::string_view file_name) {
  std::string uri = "skill://";
  uri.append(namespace_name);
  uri.push_back('/');
  uri.append(file_name);
  return uri;
}

std::string skill_uri(const Skill& skill) { return skill_file_uri(skill.namespace_name, kSkillFileName); }

// The block must start at the first byte. "---\nname: x\n---\nbody" yields "name: x", a view into
// `text` that is valid only as long as its storage.
std::optional<std::string_view> split_front_matter(std::string_view text) {
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---\n";
  if (!text.starts_with(kOpen)) return std::nullopt;
  std::string_view body = text.substr(kOpen.size());
  std::size_t close = body.find(kClose);
  if (close == std::string_view::npos) return std::nullopt;
  return body.substr(0, close);
}

// Repeated keys are kept, in line order; skills_list drops the repeats.
std::vector<std::string> front_matter_keys(std::string_view text) {
  std::vector<std::string> keys;
  for_each_front_matter_line(text, [&](std::string_view key, std::string_view) {
    keys.emplace_back(key);
    return true;
  });
  return keys;
}

// The first matching line wins and ends the scan. A key with nothing after its colon gives an
// empty string, which differs from the nullopt of an absent key.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_front_matter_line(text, [&](std::string_view line_key, std::string_view value) {
    if (line_key != key) return true;
    found.emplace(value);
    return false;
  });
  return found;
}

std::string sha256_digest_text(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (unsigned char byte : digest) {
    // High half first, as hex digests are usually written; the result is the prefix plus 64
    // lowercase digits.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xF]);
  }
  return text;
}

nlohmann::ordered_json skills_list(const Skill& skill) {
  nlohmann::ordered_json resources = nlohmann::ordered_json::array();
  std::optional<std::string_view> skill_md;
  for (const SkillFile& file : skill.files) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["uri"] = skill_file_uri(skill.namespace_name, file.name);
    entry["digest"] = sha256_digest_text(file.content);
    entry["size"] = file.content.size();
    resources.push_back(std::move(entry));
    if (file.name == kSkillFileName && !skill_md) skill_md = file.content;
  }
  nlohmann::ordered_json front = nlohmann::ordered_json::object();
  // A skill without that file gets an empty document, and so an empty "frontmatter" object rather
  // than a missing one.
  std::string_view document = skill_md.value_or(std::string_view{});
  for (const std::string& key : front_matter_keys(document)) {
    if (front.contains(key)) continue;  // a repeated key keeps its first line
    front[key] = front_matter_value(document, key).value_or("");
  }
  nlohmann::ordered_json listing = nlohmann::ordered_json::object();
  listing["uri"] = skill_uri(skill);
  listing["frontmatter"] = std::move(front);
  listing["resources"] = std::move(resources);
  return listing;
}

}  // namespace vossik::core
