/*
 * Supplies the names a path can be referred to by, writes and reads the beside-stem marks, and
 * remembers the last state seen for each path. The mark functions share one layout, prefix, stem,
 * language and directory with U+001F between the last three, so they must change together. Only
 * the path states are shared between threads, under the map's own mutex.
 */
#include "resolve/keys/path_evidence_internal.hpp"

#include <mutex>
#include <unordered_map>

#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::size_t kPathStateLimit = 9999;

struct PathStateMap {
  std::mutex mu;
  std::unordered_map<std::string, std::array<std::uint8_t, 16>> states;
};

PathStateMap& path_state_map() {
  static PathStateMap map;
  return map;
}

}  // namespace

std::vector<std::string> path_evidence_names(std::string_view path) {
  std::vector<std::string> out;
  std::string_view stem = path_file_stem(path);
  if (!stem.empty() && platform::is_valid_utf8(stem)) out.emplace_back(stem);
  std::string tail = files::package_dir_owned(path);
  if (!tail.empty()) {
    std::string folded = files::dashes_to_underscores(tail);
    // The folded form is added only when it differs, so a tail without '-' is listed once.
    if (folded != tail) out.push_back(std::move(folded));
    out.push_back(std::move(tail));
  }
  return out;
}

std::string beside_stem_mark(std::string_view stem, std::string_view lang, std::string_view dir) {
  std::string out(kBesideStemKey);
  out.append(stem).push_back('\x1f');
  out.append(lang).push_back('\x1f');
  out.append(dir);
  return out;
}

std::pair<std::string, std::string> beside_stem_mark_range(std::string_view stem) {
  std::string from(kBesideStemKey);
  from.append(stem);
  std::string to = from;
  from.push_back('\x1f');
  // U+0020 directly follows U+001F, so in byte order the range holds every mark of "util" but none
  // of "utils", whose 's' sorts above both bounds.
  to.push_back('\x20');
  return {std::move(from), std::move(to)};
}

std::optional<BesideStemMark> parse_beside_stem_mark(std::string_view key) {
  if (key.substr(0, kBesideStemKey.size()) != kBesideStemKey) return std::nullopt;
  key.remove_prefix(kBesideStemKey.size());
  const auto a = key.find('\x1f');
  if (a == std::string_view::npos || a == 0) return std::nullopt;
  const auto b = key.find('\x1f', a + 1);
  // Stem and language must not be empty, but the directory may be, as for a file at the root.
  if (b == std::string_view::npos || b == a + 1) return std::nullopt;
  return BesideStemMark{std::string(key.substr(0, a)), std::string(key.substr(a + 1, b - a - 1)),
                        std::string(key.substr(b + 1))};
}

bool note_path_state_changed(const std::filesystem::path& path, const std::array<std::uint8_t, 16>& state) {
  auto& map = path_state_map();
  std::lock_guard<std::mutex> lock(map.mu);
  // Clearing forgets every path, so an unchanged file is reported as changed once more afterwards.
  if (map.states.size() > kPathStateLimit) map.states.clear();
  auto [it, inserted] = map.states.try_emplace(path.native(), state);
  if (inserted) return true;
  if (it->second == state) return false;
  it->second = state;
  return true;
}

}  // namespace vossik::indexer::resolve
