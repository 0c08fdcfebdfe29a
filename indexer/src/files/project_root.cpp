/*
 * Picks a project's root by walking from a start path up through its ancestors. Three walks run in
 * order, and a later one runs only if the earlier found nothing: the nearest `.vossik.toml`, then
 * the nearest `.git`, then the outermost directory with a language marker. When the start lies
 * below the home directory, the walks stay below it too. If all three find nothing, the result is
 * an error that names the start path.
 */
#include "vossik/indexer/files/project_root.hpp"

#include <dirent.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "files/fs_util_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vossik_indexer::index";
constexpr std::array<std::string_view, 5> kMarkerFiles = {"Cargo.toml", "package.json", "pyproject.toml",
                                                          "composer.json", "Gemfile"};

// A path that cannot be resolved, for example because it does not exist, comes back as given, so
// detection still runs on it.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whether the listing of `dir` holds a UTF-8 name with one of the suffixes.
bool lists_suffix(const fs::path& dir, std::initializer_list<std::string_view> suffixes) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!platform::is_valid_utf8(name)) continue;
    for (auto s : suffixes)
      if (name.ends_with(s)) found = true;
    if (found) break;
  }
  ::closedir(d);
  return found;
}

bool is_marker_dir(const fs::path& dir) {
  for (auto m : kMarkerFiles)
    if (entry_exists(dir / std::string(m))) return true;
  return lists_suffix(dir, {".csproj", ".sln"}) || lists_suffix(dir, {".gemspec"});
}

}  // namespace

Result<fs::path> detect_root(const fs::path& start, const std::optional<fs::path>& home) {
  const fs::path s = canonical_or_given(start);
  std::optional<fs::path> bound;
  if (home) {
    fs::path h = canonical_or_given(*home);
    if (relative_below(s, h)) bound = h;
  }
  // `s` and its ancestors, nearest first, stopping below the bound.
  auto visit = [&](const std::function<bool(const fs::path&)>& f) {
    for (fs::path d = s;; d = d.parent_path()) {
      if (bound && !relative_below(d, *bound)) return;
      if (f(d)) return;
      // The parent of `/` is `/` itself and a relative path shrinks to an empty one; without this
      // stop the loop would not end.
      if (d.empty() || d == d.parent_path()) return;
    }
  };
  std::optional<fs::path> found;
  // Returning true ends the walk at the first hit, so the nearest directory wins.
  visit([&](const fs::path& d) {
    if (entry_exists(d / ".vossik.toml")) found = d;
    return found.has_value();
  });
  if (found) {
    VOSSIK_DEBUG(kTarget, "detect_root: .vossik.toml override", log::field("root", *found));
    return *found;
  }
  visit([&](const fs::path& d) {
    if (entry_exists(d / ".git")) found = d;
    return found.has_value();
  });
  if (found) {
    VOSSIK_DEBUG(kTarget, "detect_root: .git boundary", log::field("root", *found));
    return *found;
  }
  // Returning false keeps the walk going and each hit overwrites the last. With `/w/Cargo.toml`
  // and `/w/a/Cargo.toml`, a start in `/w/a/src` ends with `/w`.
  visit([&](const fs::path& d) {
    if (is_marker_dir(d)) found = d;
    return false;
  });
  if (found) {
    VOSSIK_DEBUG(kTarget, "detect_root: outermost language marker", log::field("root", *found));
    return *found;
  }
  return Error("could not detect project root from " + s.native() +
               " (no .vossik.toml, .git, Cargo.toml, package.json, pyproject.toml, *.csproj, *.sln, "
               "composer.json, Gemfile, or *.gemspec found upward); pass --root explicitly");
}

Result<fs::path> detect_project_root(const fs::path& start) {
  const char* home = std::getenv("HOME");
  std::optional<fs::path> h;
  if (home != nullptr) h = fs::path(home);
  return detect_root(start, h);
}

}  // namespace vossik::indexer::files
