#include "resolve/copy_preference_internal.hpp"

#include <algorithm>

#include "resolve/name_keys_internal.hpp"
#include "resolve/path_helpers_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// `path` with its segment starting at `at` (and ending before the next '/')
// replaced by `segment`.
std::string with_segment(std::string_view path, std::size_t at, std::string_view segment) {
  const auto end = path.find('/', at);
  std::string out(path.substr(0, at));
  out.append(segment);
  out.append(path.substr(end));
  return out;
}

// Whether the import names the directory `root`: as a segment of its text,
// or as a segment with a version after it (`tracing_core` names
// `tracing-core-0.1.30`, as packages are unpacked side by side).
bool names_root(const std::unordered_set<std::string>& named, std::string_view root) {
  const std::string folded = files::dashes_to_underscores(root);
  if (named.contains(folded)) return true;
  for (std::size_t at = folded.find('_'); at != std::string::npos; at = folded.find('_', at + 1))
    if (at + 1 < folded.size() && folded[at + 1] >= '0' && folded[at + 1] <= '9' && named.contains(folded.substr(0, at)))
      return true;
  return false;
}

}  // namespace

void CopyPreference::add_file(std::int64_t id, std::string path) {
  auto [it, fresh] = paths_.emplace(id, std::move(path));
  if (fresh) ids_.emplace(std::string_view(it->second), id);
}

std::unordered_set<std::string> CopyPreference::named_segments(std::string_view module) {
  std::unordered_set<std::string> out;
  for (std::string_view seg : split_keep_empty(normalise_qualifier(module), '.'))
    if (!seg.empty()) out.insert(files::dashes_to_underscores(seg));
  return out;
}

bool CopyPreference::may_hold_twins(const std::vector<std::int64_t>& candidates) const {
  if (candidates.size() < 2) return false;
  std::unordered_set<std::string> seen;
  for (std::int64_t id : candidates) {
    auto it = paths_.find(id);
    if (it == paths_.end()) continue;
    std::string key = std::to_string(depth(it->second));
    key.push_back('/');
    key.append(file_name(it->second));
    if (!seen.insert(std::move(key)).second) return true;
  }
  return false;
}

bool CopyPreference::is_twin_elsewhere(std::string_view importer, std::string_view candidate,
                                       const std::unordered_set<std::string>& named,
                                       const std::vector<std::int64_t>& candidates) const {
  // The first segment where the two paths part, both of them directories.
  std::size_t at = 0;
  for (;;) {
    const auto a = importer.find('/', at);
    const auto b = candidate.find('/', at);
    if (a == std::string_view::npos || b == std::string_view::npos) return false;
    if (importer.substr(at, a - at) != candidate.substr(at, b - at)) break;
    at = a + 1;
  }
  const auto own_end = importer.find('/', at);
  const auto other_end = candidate.find('/', at);
  const std::string_view own_root = importer.substr(at, own_end - at);
  const std::string_view other_root = candidate.substr(at, other_end - at);
  if (names_root(named, other_root)) return false;
  // A counterpart that is the importer itself makes a mirror (src/ and
  // tests/, a package and its sibling), not a copy of the importer's tree.
  const auto twin = ids_.find(with_segment(candidate, at, own_root));
  if (twin == ids_.end() || twin->first == importer ||
      !std::binary_search(candidates.begin(), candidates.end(), twin->second))
    return false;
  return ids_.contains(with_segment(importer, at, other_root));
}

void CopyPreference::keep_own_copies(std::int64_t importer, const std::unordered_set<std::string>& named,
                                     std::vector<std::int64_t>& candidates) const {
  auto own = paths_.find(importer);
  if (own == paths_.end() || candidates.size() < 2) return;
  const std::vector<std::int64_t> all = candidates;
  std::erase_if(candidates, [&](std::int64_t id) {
    auto it = paths_.find(id);
    return it != paths_.end() && is_twin_elsewhere(own->second, it->second, named, all);
  });
}

}  // namespace vossik::indexer::resolve
