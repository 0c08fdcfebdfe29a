/*
 * Sorts, merges and splits plain values for the symbol tools, with no lookups and no state kept
 * between calls. Seeds live in a list that may repeat an id and a map that holds one rank per id,
 * so both must be passed together.
 */
#include "support/symbol_judgements_internal.hpp"

#include <algorithm>

#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

// The match is exact and case-sensitive; an unlisted kind such as "import" becomes `other`, which
// orders after types but before containers.
KindCategory kind_category(std::string_view kind) {
  for (std::string_view k : {"function", "method", "constructor"})
    if (kind == k) return KindCategory::callable;
  for (std::string_view k : {"class", "trait", "struct", "enum", "interface", "type_alias"})
    if (kind == k) return KindCategory::type;
  for (std::string_view k : {"impl", "module", "package", "namespace"})
    if (kind == k) return KindCategory::container;
  return KindCategory::other;
}

void add_seed(std::vector<std::int64_t>& seeds, SeedOrigins& origins, std::int64_t id, std::uint8_t rank) {
  seeds.push_back(id);
  auto [it, inserted] = origins.emplace(id, rank);
  // An id added with rank 2 and then 1 ends at 1, whatever the order of the calls.
  if (!inserted) it->second = std::min(it->second, rank);
}

void sort_ids(std::vector<std::int64_t>& ids) { std::sort(ids.begin(), ids.end()); }

// Only neighbours are compared, so call `sort_ids` first: {3, 1, 3} would pass through unchanged.
void dedup_ids(std::vector<std::int64_t>& ids) { ids.erase(std::unique(ids.begin(), ids.end()), ids.end()); }

// The returned views point into `text`, which must outlive them. "App::User#find" gives "App",
// "User", "find": the empty piece between the two colons is dropped.
std::vector<std::string_view> qualified_name_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is closed like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.' && text[i] != ':' && text[i] != '\\') continue;
    std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    // A '#' inside the piece (not its first or last character) ends a segment.
    while (!piece.empty()) {
      // The search starts at 1, so "#foo" stays whole, and so does "foo#".
      std::size_t hash = piece.find('#', 1);
      if (hash == std::string_view::npos || hash + 1 == piece.size()) {
        segments.push_back(piece);
        break;
      }
      segments.push_back(piece.substr(0, hash));
      piece = piece.substr(hash + 1);
    }
  }
  return segments;
}

std::vector<std::string> drop_names_equal_ci(std::vector<std::string> names, std::string_view query) {
  const std::string_view q = platform::trim_unicode_whitespace(query);
  auto equal_ci = [&](const std::string& name) {
    if (name.size() != q.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i) {
      // Bytes outside A-Z are compared as they are, so accented letters must match exactly.
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(name[i]) != lower(q[i])) return false;
    }
    return true;
  };
  names.erase(std::remove_if(names.begin(), names.end(), equal_ci), names.end());
  return names;
}

}  // namespace vossik::mcp_server
