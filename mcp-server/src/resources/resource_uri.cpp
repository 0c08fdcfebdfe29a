/*
 * Maps a URI to a typed resource by its scheme, then by exact name or by prefix. Skill names and
 * docs topics must be known ones, a symbol id must be a well-formed number in range, and a file
 * path must not be empty. Whether that symbol or file exists is not decided here. Whatever fits no
 * case yields none.
 */
#include "resources/resource_uri_internal.hpp"

#include <charconv>

#include "vossik/core/docs_topics.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::string_view kSkillScheme = "skill://";
constexpr std::string_view kScheme = "vossik://";

// An optional sign, then one or more decimal digits and nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> parse_signed_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text as well as a lone "+" or "-".
  if (digits.empty()) return std::nullopt;
  // Only one sign was removed, so "--5" and "+-5" fail here on the second sign.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading '-' but not '+'; parse the magnitude with the
  // sign it needs so that the minimum value is in range.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Overflow shows up in `ec`: 9223372036854775808 is rejected, while the same digits with a minus
  // sign are accepted. Leading zeros do no harm, so "+007" gives 7.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ResourceUri> recognise_resource_uri(std::string_view uri) {
  if (uri.starts_with(kSkillScheme)) {
    std::string_view rest = uri.substr(kSkillScheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view ns = rest.substr(0, slash);
    // The split is at the first slash, so a further slash stays in `file` and fails the comparison
    // below.
    std::string_view file = rest.substr(slash + 1);
    if (ns != "vossik" || file != "SKILL.md") return std::nullopt;
    return SkillResource{std::string(ns), std::string(file)};
  }
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest == "stats") return StatsResource{};
  if (rest == "telemetry") return TelemetryResource{};
  if (rest == "registry/plugins") return RegistryResource{};
  if (rest == "project/overview") return OverviewResource{};
  if (rest.starts_with("file/")) {
    std::string_view path = rest.substr(5);
    if (path.empty()) return std::nullopt;
    return FileResource{std::string(path)};
  }
  if (rest.starts_with("docs/")) {
    std::string_view topic = rest.substr(5);
    // An unknown topic gives the same result as an unknown URI.
    if (!core::find_doc_topic(topic)) return std::nullopt;
    return DocsResource{std::string(topic)};
  }
  if (rest.starts_with("symbol/")) {
    auto id = parse_signed_id(rest.substr(7));
    if (!id) return std::nullopt;
    return SymbolResource{*id};
  }
  return std::nullopt;
}

}  // namespace vossik::mcp_server
