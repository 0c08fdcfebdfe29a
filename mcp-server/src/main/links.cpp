/*
 * Collects the projects served beside the primary one from up to three sources, in a fixed order.
 * `discover_links` takes the configured links first, then lets `discover_corpus` and
 * `discover_worktrees` append theirs to the same `DiscoveredLinks`. A set of names already taken
 * is handed to each of them, so an earlier source wins over a later one. Trouble in a discovery
 * directory leaves a reason in `skipped` and the start goes on; only the configured links can make
 * the whole step fail. `report_skipped_links` logs the reasons afterwards.
 */
#include "main/links_internal.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vossik/platform/env.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vossik_mcp";

std::string trim(std::string_view s) {
  // An own test rather than `std::isspace`, which depends on the locale and is undefined for
  // negative `char` values such as UTF-8 bytes.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Any kind of file counts, because `.git` is a directory in an ordinary checkout and a pointer
// file in a worktree.
bool exists_with_metadata(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Whether `path` lies under `dir`, compared component by component.
bool lies_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A `path` that ends first is too short to lie under `dir`. Whole components are compared, so
    // `/r/worktrees-old` is not under `/r/worktrees`, though it begins with the same text.
    if (p == path.end() || *p != *d) return false;
  }
  // Equal paths get here too and count as lying under.
  return true;
}

// With `error` set, the directory could not be opened and `entries` is empty. An empty directory
// gives no entries and no error, so callers test `error` and not the list.
struct Listing {
  std::vector<fs::path> entries;  // sorted
  std::optional<std::string> error;
};

Listing list_sorted(const fs::path& dir) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.entries.push_back(it->path());
  }
  // One directory: comparing by path is comparing the names, byte by byte.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// Links each entry of `dir` that has a `.git`. Entries without one, and names that are not UTF-8,
// are passed over without a record; a name already in `used` is recorded with its reason.
void discover_corpus(const std::string& dir, std::set<std::string> used, DiscoveredLinks& out) {
  Listing listing = list_sorted(dir);
  if (listing.error) {
    out.skipped.push_back({"corpus", fmt::format("{} is set to {} and it could not be read ({}); no corpus project is linked",
                                                 kCorpusDirVariable, dir, *listing.error)});
    return;
  }
  for (const fs::path& entry : listing.entries) {
    if (!exists_with_metadata(entry / ".git")) continue;
    std::string name = entry.filename().native();
    if (!platform::is_valid_utf8(name)) continue;
    if (used.count(name) != 0) {
      out.skipped.push_back({name, fmt::format("a [[links]] entry (or primary) already uses the name `{}`, and the "
                                               "operator's own configuration wins over a corpus checkout",
                                               name)});
      continue;
    }
    LinkedProject link;
    link.name = name;
    // The path as listed, not made canonical, unlike the root of a discovered worktree.
    link.root = entry;
    // `discover_links` looks for this relationship when it reserves the corpus names before the
    // worktree search.
    link.relationship = LinkRelationship::sibling;
    link.description = fmt::format(
        "pinned corpus checkout, linked because {} is set. Developer-local and never committed: on a machine "
        "without that variable this project does not exist.",
        kCorpusDirVariable);
    out.links.push_back(std::move(link));
  }
}

// Finds the git directory that holds the `worktrees` folder, whether `root` is the main checkout
// or itself a worktree. In the main checkout that is `.git`. In a worktree the pointer names a
// folder two levels deeper: `/r/.git/worktrees/fix` has the parent `/r/.git/worktrees`, and the
// result is `/r/.git`.
std::optional<fs::path> primary_git_dir(const fs::path& root) {
  const fs::path dot_git = root / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) {
    fs::path canonical = fs::canonical(dot_git, ec);
    if (ec) return std::nullopt;
    return canonical;
  }
  auto pointed = read_gitdir_pointer(dot_git);
  if (!pointed) return std::nullopt;
  fs::path parent = pointed->parent_path();
  // Other pointer files exist, such as a submodule's, which leads into `modules`. They give
  // nothing here, and `discover_worktrees` then links nothing.
  if (parent.filename() != "worktrees") return std::nullopt;
  return parent.parent_path();
}

void discover_worktrees(const fs::path& root, const std::string& dir, std::set<std::string> used,
                        DiscoveredLinks& out) {
  auto git_dir = primary_git_dir(root);
  if (!git_dir) {
    out.skipped.push_back({"worktrees", fmt::format("{} is set to {}, but the primary root is not a git checkout, so no "
                                                    "directory can be PROVED to be a worktree of it; nothing is linked",
                                                    kWorktreesDirVariable, dir)});
    return;
  }
  Listing listing = list_sorted(dir);
  if (listing.error) {
    out.skipped.push_back({"worktrees", fmt::format("{} is set to {} and it could not be read ({}); no worktree is linked",
                                                    kWorktreesDirVariable, dir, *listing.error)});
    return;
  }
  std::error_code ec;
  std::optional<fs::path> canonical_root;
  // If the root cannot be resolved, only the comparison with the primary below is left out;
  // discovery goes on.
  if (fs::path c = fs::canonical(root, ec); !ec) canonical_root = c;
  const fs::path worktrees_dir = *git_dir / "worktrees";
  for (const fs::path& entry : listing.entries) {
    if (!exists_with_metadata(entry / ".git")) continue;
    std::string name = entry.filename().native();
    if (!platform::is_valid_utf8(name)) continue;
    // Resolved before the comparison, so that a symbolic link to the primary checkout is
    // recognised as the primary and not linked a second time.
    fs::path canonical = fs::canonical(entry, ec);
    if (ec) {
      out.skipped.push_back({name, fmt::format("could not canonicalize `{}`: {}", entry.native(), ec.message())});
      continue;
    }
    if (canonical_root && canonical == *canonical_root) continue;  // the primary itself
    // Membership is proved by where the pointer leads, not by the directory's name. A separate
    // clone has a `.git` directory, which gives no pointer, and a worktree of another repository
    // points outside `worktrees_dir`.
    auto pointed = read_gitdir_pointer(entry / ".git");
    if (!pointed || !lies_under(*pointed, worktrees_dir)) {
      out.skipped.push_back(
          {name, fmt::format("`{}` carries a `.git` but is not a worktree of this repository (its git directory is not "
                             "under {}); linking it would serve a different project under a name that says otherwise",
                             entry.native(), worktrees_dir.native())});
      continue;
    }
    // Tested after the proof above, so a foreign checkout whose name also clashes is reported as
    // foreign.
    if (used.count(name) != 0) {
      out.skipped.push_back({name, fmt::format("a [[links]] entry (or primary) already uses the name `{}`, and the "
                                               "operator's own configuration wins over a discovered worktree",
                                               name)});
      continue;
    }
    LinkedProject link;
    link.name = name;
    link.root = canonical;
    link.relationship = LinkRelationship::worktree;
    link.description = fmt::format(
        "worktree of this repository, linked because {} is set. Reachable with `project=\"{}\"`; NEVER part of a "
        "fan-out, because it holds a second copy of the same files. Discovered at startup: a worktree created "
        "since then is not here.",
        kWorktreesDirVariable, name);
    out.links.push_back(std::move(link));
  }
}

}  // namespace

DiscoverySwitches DiscoverySwitches::from_env() {
  DiscoverySwitches s;
  s.corpus_dir = platform::env_raw(kCorpusDirVariable);
  s.worktrees_dir = platform::env_raw(kWorktreesDirVariable);
  return s;
}

std::optional<fs::path> read_gitdir_pointer(const fs::path& path) {
  // A regular file only, read without blocking: a FIFO in its place must
  // not hold the server's start.
  constexpr std::uint64_t kGitdirFileCap = 1u << 20;
  platform::ReadOptions no_link;
  no_link.no_follow = true;
  auto read = platform::read_regular_file_capped(path, kGitdirFileCap, no_link);
  if (!read.ok()) return std::nullopt;
  std::error_code ec;
  std::string content = std::move(read).value();
  if (!platform::is_valid_utf8(content)) return std::nullopt;
  std::string_view line(content);
  // Only the first line is read; whatever follows it is ignored.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // For the line `gitdir: ../.git/worktrees/fix`, the seven characters of the prefix are cut off
  // and `trim` drops the space, which leaves `../.git/worktrees/fix`.
  if (line.size() < 7 || line.substr(0, 7) != "gitdir:") return std::nullopt;
  fs::path dir(trim(line.substr(7)));
  // A relative target counts from the directory that holds the pointer file, not from the
  // process's working directory.
  if (dir.is_relative()) dir = path.parent_path() / dir;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  return canonical;
}

Result<DiscoveredLinks> discover_links(const indexer::config::Config& config, const fs::path& root,
                                       const DiscoverySwitches& switches,
                                       const indexer::config::LinkApprovals& approvals) {
  VOSSIK_TRY_ASSIGN(auto resolution, indexer::config::resolve_linked_projects(config, root));
  // Works on `resolution` in place, so it has to run before the three lists are moved out of it.
  indexer::config::hold_unapproved_links(resolution, root, approvals);
  DiscoveredLinks out;
  out.links = std::move(resolution.resolved_links);
  out.skipped = std::move(resolution.skipped_links);
  out.unapproved = std::move(resolution.unapproved_links);

  // `primary` is reserved because the server keeps the primary project under that key in the same
  // maps as the links; a link with that name would replace its slot and root.
  std::set<std::string> used{"primary"};
  // Names come from the configuration and not from `out.links`, so a link that was skipped or held
  // back keeps its name. Otherwise a discovered directory could be served under the name of a link
  // the user has not approved.
  for (const auto& link : config.links) used.insert(link.name);
  if (switches.corpus_dir && !switches.corpus_dir->empty()) discover_corpus(*switches.corpus_dir, used, out);
  if (switches.worktrees_dir && !switches.worktrees_dir->empty()) {
    // Corpus names join the set only now, so a worktree cannot take one of them. Configured
    // siblings are in the set already, and inserting them again changes nothing.
    for (const auto& link : out.links)
      if (link.relationship == LinkRelationship::sibling) used.insert(link.name);
    discover_worktrees(root, *switches.worktrees_dir, used, out);
  }
  return out;
}

void report_skipped_links(const DiscoveredLinks& discovered) {
  for (const auto& link : discovered.skipped)
    VOSSIK_WARN(kTarget, "skipping link", log::field("name", link.name), log::field("reason", link.reason));
  for (const auto& link : discovered.unapproved)
    VOSSIK_WARN(kTarget, "link not approved; not followed", log::field("name", link.name),
                log::display("root", link.root.string()), log::field("reason", link.reason),
                log::field("approve_with", link.approve_command));
}

}  // namespace vossik::mcp_server
