#include "resolve/imports/copy_preference_internal.hpp"

#include <algorithm>
#include <optional>

#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path up to and with its last '/'; empty for a file at the root.
std::string_view directory_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::size_t depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// What twins share: their depth and file name.
struct TwinKeyed {
  std::size_t depth;
  std::string_view name;
  std::string_view path;
  bool same_key(const TwinKeyed& o) const { return depth == o.depth && name == o.name; }
};

// `paths` sorted by what twins share, each key worked out once rather than
// in every comparison of the sort (a count of the path's slashes each time):
// the lists sorted here grow with the copies of a tree.
std::vector<TwinKeyed> sorted_by_twin_key(const std::vector<std::string_view>& paths) {
  std::vector<TwinKeyed> out;
  out.reserve(paths.size());
  for (std::string_view p : paths) out.push_back(TwinKeyed{depth(p), file_name(p), p});
  std::sort(out.begin(), out.end(), [](const TwinKeyed& a, const TwinKeyed& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.name < b.name;
  });
  return out;
}

// The paths of those of `ids` that are files added.
std::vector<std::string_view> known_paths(const std::unordered_map<std::int64_t, std::string>& paths,
                                          const std::vector<std::int64_t>& ids) {
  std::vector<std::string_view> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids)
    if (auto it = paths.find(id); it != paths.end()) out.push_back(it->second);
  return out;
}

// `path` with its segment starting at `at` (and ending before the next '/')
// replaced by `segment`, written into `out`: the callers ask this for every
// candidate of every directory, and a buffer kept across the asks spares an
// allocation each time.
std::string_view with_segment(std::string_view path, std::size_t at, std::string_view segment, std::string& out) {
  const auto end = path.find('/', at);
  out.assign(path.substr(0, at));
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

void CopyPreference::remove_file(std::int64_t id) {
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  if (auto at = ids_.find(std::string_view(it->second)); at != ids_.end() && at->second == id) ids_.erase(at);
  paths_.erase(it);
}

std::unordered_set<std::string> CopyPreference::named_segments(std::string_view module) {
  std::unordered_set<std::string> out;
  // The segments are views into the normalised text, which must outlive the
  // loop: a temporary in the loop's range expression is gone before its
  // first turn, and reading freed memory made the names (and so which twins
  // an import drops) differ from run to run.
  const std::string normalised = normalise_qualifier(module);
  for (std::string_view seg : split_keep_empty(normalised, '.'))
    if (!seg.empty()) out.insert(files::dashes_to_underscores(seg));
  return out;
}

bool CopyPreference::may_hold_twins(const std::vector<std::int64_t>& candidates) const {
  if (candidates.size() < 2) return false;
  return paths_may_hold_twins(known_paths(paths_, candidates));
}

bool CopyPreference::paths_may_hold_twins(const std::vector<std::string_view>& paths) {
  // Sorted by what twins share instead of a set of keys built per list: tier
  // 1 asks this of every pool of two to eight definitions (575,830 of them on
  // two copies of the mixed corpus), where the keys cost more than the rest.
  const std::vector<TwinKeyed> keyed = sorted_by_twin_key(paths);
  return std::adjacent_find(keyed.begin(), keyed.end(),
                            [](const TwinKeyed& a, const TwinKeyed& b) { return a.same_key(b); }) != keyed.end();
}

bool CopyPreference::may_hold_twin_pair(const std::vector<std::int64_t>& candidates) const {
  if (candidates.size() < 2) return false;
  // Only the paths of one run of the same key are compared, pair by pair.
  const std::vector<TwinKeyed> keyed = sorted_by_twin_key(known_paths(paths_, candidates));
  for (std::size_t run = 0; run < keyed.size();) {
    std::size_t end = run + 1;
    while (end < keyed.size() && keyed[end].same_key(keyed[run])) ++end;
    for (std::size_t a = run; a < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        if (twin_paths(keyed[a].path, keyed[b].path)) return true;
    run = end;
  }
  return false;
}

CopyPreference::Candidates CopyPreference::candidates_of(const std::vector<std::int64_t>& ids) const {
  Candidates out;
  out.ids = ids;
  out.paths.reserve(ids.size());
  out.directory.reserve(ids.size());
  std::unordered_map<std::string_view, std::uint32_t> directories;
  for (std::int64_t id : ids) {
    auto it = paths_.find(id);
    out.paths.push_back(it == paths_.end() ? std::string_view() : std::string_view(it->second));
    const std::string_view dir = directory_part(out.paths.back());
    out.directory.push_back(directories.try_emplace(dir, static_cast<std::uint32_t>(directories.size())).first->second);
    // A counterpart is the file its path names among all the code files.
    if (it == paths_.end()) continue;
    if (auto named = ids_.find(it->second); named != ids_.end() && named->second == id) out.by_path.emplace(it->second, id);
  }
  out.directories = directories.size();
  return out;
}

namespace {

// The drops of `count` candidates for the importers of `dir`: `path_of(i)`
// is candidate i's path (no data for a file not added), `id_of(i)` its id,
// `twin_of(i, at, root, counterpart)` the candidate that is the file at
// candidate i's path with `root` for its segment at `at` (`counterpart()`
// writes that path), if any, and `file_at(path)` the code file at `path`, if
// any. `group_of(i)`, below `groups`, is the same for candidates in one
// directory: all that does not depend on the file name is worked out once
// per directory, a package's files lying in a few (four copies of the mixed
// corpus: the 277,000 asks of the receiver origins go over 64 M candidates;
// with the counterparts kept in `Candidates` the origins take 22.5 s against
// 26.8 s).
template <class PathOf, class IdOf, class TwinOf, class FileAt, class GroupOf>
CopyPreference::DirectoryDrops drops_of(std::string_view dir, const std::unordered_set<std::string>& named,
                                        CopyPreference::ListOf of, std::size_t count, PathOf path_of, IdOf id_of,
                                        TwinOf twin_of, FileAt file_at, std::size_t groups, GroupOf group_of) {
  CopyPreference::DirectoryDrops out;
  if (count < 2) return out;
  // How far each directory of candidates follows the importer's: the offset
  // of the first segment where they part (or where either path's
  // directories end). A candidate reaching past a segment lies in the
  // importer's copy at that segment.
  struct Group {
    bool known = false;
    bool parted = false;
    std::size_t reach = 0;
    // Worked out by the second loop: whether its candidates may go at all,
    // and their condition.
    bool asked = false;
    bool skip = false;
    std::string_view own_root;
    std::size_t condition = std::string_view::npos;  // set with the group's first drop
  };
  std::vector<Group> by_group(groups);
  const auto group = [&](std::size_t i) -> Group& {
    Group& g = by_group[group_of(i)];
    if (g.known) return g;
    g.known = true;
    const std::string_view candidate = path_of(i);
    // The directories the two share end at the last '/' of their common
    // prefix; they part there when both go on into a directory. (Walked
    // segment by segment, the finds of '/' in both paths were 7 % of the
    // receiver origins' time on four copies of the mixed corpus.)
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(dir.begin(), dir.begin() + static_cast<std::ptrdiff_t>(std::min(dir.size(), candidate.size())),
                      candidate.begin())
            .first -
        dir.begin());
    const std::size_t last = dir.substr(0, common).rfind('/');
    g.reach = last == std::string_view::npos ? 0 : last + 1;
    g.parted = dir.find('/', g.reach) != std::string_view::npos && candidate.find('/', g.reach) != std::string_view::npos;
    return g;
  };
  // The two candidates that reach furthest: whether the importer's copy
  // holds none, one or several candidates at a segment is read off them.
  std::size_t first = count, second = count;
  std::size_t first_reach = 0, second_reach = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (path_of(i).data() == nullptr) continue;
    const std::size_t at = group(i).reach;
    if (first == count || at > first_reach) {
      second = first;
      second_reach = first_reach;
      first = i;
      first_reach = at;
    } else if (second == count || at > second_reach) {
      second = i;
      second_reach = at;
    }
  }
  // The other copies' roots repeat from one directory to the next (a few
  // copies, many files each): whether the import names one is asked once.
  std::vector<std::pair<std::string_view, bool>> roots_named;
  std::string twin_path;
  for (std::size_t i = 0; i < count; ++i) {
    if (path_of(i).data() == nullptr) continue;
    Group& g = group(i);
    if (!g.parted) continue;
    const std::size_t at = g.reach;
    // The importer's copy must hold a candidate at this segment.
    if (first == count || first_reach <= at) continue;
    const std::string_view candidate = path_of(i);
    if (!g.asked) {
      g.asked = true;
      g.own_root = dir.substr(at, dir.find('/', at) - at);
      const std::string_view other_root = candidate.substr(at, candidate.find('/', at) - at);
      auto asked = std::find_if(roots_named.begin(), roots_named.end(), [&](const auto& r) { return r.first == other_root; });
      if (asked == roots_named.end()) asked = roots_named.insert(roots_named.end(), {other_root, names_root(named, other_root)});
      g.skip = asked->second;
    }
    if (g.skip) continue;
    // The candidate's counterpart in the importer's copy: when it is the
    // importer itself, the two are mirrors (src/ and tests/), not copies.
    std::string_view written;
    const auto counterpart = [&]() {
      if (written.data() == nullptr) written = with_segment(candidate, at, g.own_root, twin_path);
      return written;
    };
    const std::optional<std::int64_t> paired = twin_of(i, at, g.own_root, counterpart);
    std::int64_t twin = paired.value_or(0);
    std::int64_t own = 0;
    if (of == CopyPreference::ListOf::kModuleFiles) {
      // A module's files go only for their own counterparts: the other
      // files of the importer's copy say nothing of what this one defines.
      if (!paired) continue;
    } else {
      own = second != count && second_reach > at ? CopyPreference::kSeveral : id_of(first);
      // A counterpart that is no candidate can be an importer here only in
      // the importer's own directory.
      if (!paired) {
        const std::string_view path = counterpart();
        if (path.size() > dir.size() && path.starts_with(dir) && path.find('/', dir.size()) == std::string_view::npos)
          twin = file_at(path).value_or(0);
      }
    }
    if (g.condition == std::string_view::npos) {
      const std::string_view other_root = candidate.substr(at, candidate.find('/', at) - at);
      std::size_t condition = 0;
      while (condition < out.conditions.size() &&
             (out.conditions[condition].first != at || out.conditions[condition].second != other_root))
        ++condition;
      if (condition == out.conditions.size()) out.conditions.emplace_back(at, std::string(other_root));
      g.condition = condition;
    }
    out.drops.push_back(
        CopyPreference::Drop{i, twin, own, g.condition, of == CopyPreference::ListOf::kDefiners && paired.has_value()});
  }
  return out;
}

}  // namespace

CopyPreference::DirectoryDrops CopyPreference::directory_drops(std::string_view dir,
                                                               const std::unordered_set<std::string>& named,
                                                               const std::vector<std::int64_t>& candidates,
                                                               ListOf of) const {
  return drops_of(
      dir, named, of, candidates.size(),
      [&](std::size_t i) {
        auto it = paths_.find(candidates[i]);
        return it == paths_.end() ? std::string_view() : std::string_view(it->second);
      },
      [&](std::size_t i) { return candidates[i]; },
      [&](std::size_t, std::size_t, std::string_view, const auto& counterpart) -> std::optional<std::int64_t> {
        auto it = ids_.find(counterpart());
        if (it == ids_.end() || !std::binary_search(candidates.begin(), candidates.end(), it->second)) return std::nullopt;
        return it->second;
      },
      [&](std::string_view path) { return file_at(path); }, candidates.size(), [](std::size_t i) { return i; });
}

CopyPreference::DirectoryDrops CopyPreference::directory_drops(std::string_view dir,
                                                               const std::unordered_set<std::string>& named,
                                                               const Candidates& candidates, ListOf of) const {
  std::vector<std::pair<std::size_t, std::vector<std::int64_t>*>> slots;
  return drops_of(
      dir, named, of, candidates.paths.size(), [&](std::size_t i) { return candidates.paths[i]; },
      [&](std::size_t i) { return candidates.ids[i]; },
      [&](std::size_t i, std::size_t at, std::string_view root, const auto& counterpart) -> std::optional<std::int64_t> {
        // The directories of one copy ask alike of a candidate in another:
        // its counterpart at the same segment and root. In one directory a
        // segment has one root.
        auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.first == at; });
        if (slot == slots.end()) {
          std::string key(root);
          key.append(1, '\0').append(std::to_string(at));
          auto [memo, fresh] = candidates.counterparts.try_emplace(std::move(key));
          if (fresh) memo->second.assign(candidates.ids.size(), Candidates::kNotAsked);
          slot = slots.insert(slots.end(), {at, &memo->second});
        }
        std::int64_t& known = (*slot->second)[i];
        if (known == Candidates::kNotAsked) {
          auto it = candidates.by_path.find(counterpart());
          known = it == candidates.by_path.end() ? 0 : it->second;
        }
        if (known == 0) return std::nullopt;
        return known;
      },
      [&](std::string_view path) { return file_at(path); }, candidates.directories,
      [&](std::size_t i) { return candidates.directory[i]; });
}

std::optional<std::int64_t> CopyPreference::file_at(std::string_view path) const {
  auto it = ids_.find(path);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<bool>> CopyPreference::twins_of(std::int64_t importer, const DirectoryDrops& drops) const {
  auto own = paths_.find(importer);
  if (own == paths_.end()) return std::nullopt;
  std::vector<bool> met(drops.conditions.size(), false);
  std::string twin_path;
  for (std::size_t c = 0; c < drops.conditions.size(); ++c) {
    const auto& [at, root] = drops.conditions[c];
    met[c] = ids_.contains(with_segment(own->second, at, root, twin_path));
  }
  return met;
}

void CopyPreference::mark_drops(std::int64_t importer, const DirectoryDrops& drops, const std::vector<bool>& twins,
                                std::size_t candidates, std::vector<char>& dropped, const DefineAlike& alike) {
  dropped.assign(candidates, 0);
  for (const Drop& d : drops.drops) {
    if (!twins[d.condition]) continue;
    const bool holds =
        d.twin == importer ? d.own_definition && (!alike || alike(d.index)) : d.own != importer;
    if (holds) dropped[d.index] = 1;
  }
}

void CopyPreference::keep_own_copies(std::int64_t importer, const DirectoryDrops& drops, const std::vector<bool>& twins,
                                     std::vector<std::int64_t>& candidates, const DefineAlike& alike) {
  if (drops.drops.empty()) return;
  std::vector<char> dropped;
  mark_drops(importer, drops, twins, candidates.size(), dropped, alike);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!dropped[i]) candidates[kept++] = candidates[i];
  candidates.resize(kept);
}

void CopyPreference::keep_own_copies(std::int64_t importer, const DirectoryDrops& drops,
                                     std::vector<std::int64_t>& candidates, const DefineAlike& alike) const {
  if (drops.drops.empty()) return;
  if (const auto twins = twins_of(importer, drops)) keep_own_copies(importer, drops, *twins, candidates, alike);
}

void CopyPreference::keep_own_copies(std::int64_t importer, const std::unordered_set<std::string>& named,
                                     std::vector<std::int64_t>& candidates, ListOf of) const {
  if (!paths_.contains(importer) || candidates.size() < 2) return;
  keep_own_copies(importer, directory_drops(directory_of(importer), named, candidates, of), candidates);
}

bool CopyPreference::twin_paths(std::string_view a, std::string_view b) {
  if (a == b) return false;
  std::size_t apart = 0;
  for (;;) {
    const auto sa = a.find('/');
    const auto sb = b.find('/');
    if ((sa == std::string_view::npos) != (sb == std::string_view::npos)) return false;
    if (sa == std::string_view::npos) return a == b && apart == 1;
    if (a.substr(0, sa) != b.substr(0, sb) && ++apart > 1) return false;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
}

std::string_view CopyPreference::directory_of(std::int64_t id) const {
  auto it = paths_.find(id);
  if (it == paths_.end()) return {};
  return directory_part(it->second);
}

}  // namespace vossik::indexer::resolve
