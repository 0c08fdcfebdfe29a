/*
 * Turns the ignore files around a project root into decisions about single paths. An
 * IgnoreContext, built once per root, carries the fixed settings and a mutex-guarded cache of
 * per-directory records. A verdict first checks names, links and nested checkouts from the root
 * down, then the extra ignores, then the ignore files of the directories from the bound to the
 * path. decide_ignore_files does that last step from records that chain_for collects, reading the
 * disk only on a cache miss. When an ignore file changes, its directory's record must be dropped,
 * or later verdicts go on using the old patterns. The walk-state functions at the end translate
 * verdicts and add the file-size check.
 */
#include "walk/ignore_rules_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "files/paths_internal.hpp"
#include "files/fs_util_internal.hpp"
#include "walk/ignore_chain_internal.hpp"
#include "files/git_head_internal.hpp"
#include "vossik/indexer/files/git_layout.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {

// The exclude file of the repository whose work tree is `dir`: none when
// its `.git` leads where git state is not followed.
std::optional<fs::path> info_exclude_path(const fs::path& dir) {
  struct stat st {};
  // The common case is settled without resolving the git layout: `.git` is a real directory and
  // has no `commondir` entry. lstat keeps a symlinked `.git` out of this branch, so it goes
  // through git_layout_of like a `.git` file does.
  if (::lstat((dir / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !entry_exists(dir / ".git" / "commondir"))
    return dir / ".git" / "info" / "exclude";
  const GitLayoutFound found = git_layout_of(dir);
  const auto* layout = std::get_if<GitLayout>(&found);
  if (layout == nullptr) return std::nullopt;
  return layout->common_dir / "info" / "exclude";
}

bool same_dir(const fs::path& a, const fs::path& b) {
  // An empty relative path means the two are the same directory; no value means `a` is not below
  // `b` at all.
  auto r = relative_below(a, b);
  return r && r->empty();
}

// Cache keys do not depend on how the caller spelled the directory.
std::string cache_key(const fs::path& dir) {
  // Purely lexical: "/r/a/../b/" becomes "/r/b", and links are not resolved. The trailing slash
  // goes because normalization keeps it, while "/" itself must stay one character long.
  std::string k = dir.lexically_normal().native();
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts and directory records

RepoContext walker_repo_context(const fs::path& root) {
  RepoContext repo;
  repo.repo_root = find_repo_root(root);
  repo.bound = repo.repo_root ? *repo.repo_root : root;
  // Outside a repository the global matcher stays empty. Inside one it is built against the
  // repository root, which is also the bound, so it can be matched with bound-relative paths.
  if (repo.repo_root) {
    if (auto global = global_git_excludes_path())
      repo.global = build_gitignore_matcher(*repo.repo_root, *global);
  }
  return repo;
}

std::shared_ptr<IgnoreContext> build_ignore_context(const fs::path& root) {
  // One read of the configuration gives both per-root settings.
  auto config = config::Config::load(root);
  GitignoreMatcher extra;
  std::optional<std::uint64_t> max_file_size_mb;
  // A configuration that fails to load does not fail the context: there are then no extra ignores,
  // and the size limit is derived from an absent setting.
  if (config.ok()) {
    if (!config->index.extra_ignores.empty()) extra = extra_ignore_matcher_from(root, config->index.extra_ignores);
    max_file_size_mb = config->index.max_file_size_mb;
  }
  auto ctx = build_ignore_context(root, std::move(extra));
  // Replaces the process-wide limit that the other overload has just set, so this line has to come
  // after that call.
  ctx->file_size_limit = file_size_limit_for(max_file_size_mb);
  return ctx;
}

std::shared_ptr<IgnoreContext> build_ignore_context(const fs::path& root, GitignoreMatcher extra) {
  auto ctx = std::make_shared<IgnoreContext>();
  ctx->root = root;
  ctx->skip_names = effective_skip_dirs(root);
  ctx->extra = std::move(extra);
  ctx->repo = walker_repo_context(root);
  ctx->file_size_limit = effective_file_size_limit();
  return ctx;
}

namespace {

DirectoryMatchers read_ignore_files_at(const IgnoreContext& ctx, int dirfd, const std::string& dir) {
  DirectoryMatchers m;
  m.custom = build_gitignore_matcher_at(dirfd, dir, CUSTOM_IGNORE_FILE);
  m.dot_ignore = build_gitignore_matcher_at(dirfd, dir, ".ignore");
  // Without a repository the gitignore matcher stays empty, so a stray .gitignore has no effect
  // there.
  if (ctx.repo.repo_root) m.gitignore = build_gitignore_matcher_at(dirfd, dir, ".gitignore");
  return m;
}

void keep_matchers(DirectoryRecord& rec, DirectoryMatchers m) {
  // Most callers only test whether `matchers` is present, so a directory without patterns costs
  // the decision a single check.
  if (!m.custom.empty() || !m.dot_ignore.empty() || !m.gitignore.empty() || !m.exclude.empty())
    rec.matchers = std::move(m);
}

}  // namespace

std::shared_ptr<const DirectoryRecord> build_directory_record(const IgnoreContext& ctx,
                                                              const fs::path& dir, bool* readable) {
  auto rec = std::make_shared<DirectoryRecord>();
  struct stat st {};
  // lstat looks at the entry itself while the open below follows a link. A linked directory
  // therefore gets the state Link together with the matchers of its target.
  const bool meta = ::lstat(dir.c_str(), &st) == 0;
  const bool link = meta && S_ISLNK(st.st_mode);
  DirectoryMatchers m;
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the open fails, the three per-directory matchers stay empty and the record is still
  // built.
  if (fd.get() >= 0) m = read_ignore_files_at(ctx, fd.get(), dir.native());
  // The exclude file is attached to the repository root's record alone, so its patterns take part
  // in the decision as those of the topmost directory.
  if (ctx.repo.repo_root && same_dir(dir, *ctx.repo.repo_root)) {
    if (auto ex = info_exclude_path(dir)) m.exclude = build_gitignore_matcher(dir, *ex);
  }
  keep_matchers(*rec, std::move(m));
  // A link is reported as Link even when its target holds a repository marker; the marker is
  // looked for only when the entry is not a link.
  rec->state = link ? DirectoryState::Link
                    : (has_repo_marker(dir) ? DirectoryState::RepositoryMarker : DirectoryState::Plain);
  if (readable != nullptr) *readable = meta;
  return rec;
}

std::shared_ptr<const DirectoryRecord> build_directory_record_at(const IgnoreContext& ctx, int dirfd,
                                                                 const std::string& dir) {
  // A directory the walk enters lies below the root, so below the repository
  // root: it holds no repository's exclude file, and the walk has checked it
  // for a repository marker and opened it without following a link.
  auto rec = std::make_shared<DirectoryRecord>();
  // The state keeps its default, Plain. The record goes into the same cache that is_path_ignored
  // reads states from, so the caller's checks for links and markers must come first.
  keep_matchers(*rec, read_ignore_files_at(ctx, dirfd, dir));
  return rec;
}

// Hands out a shared owner copied under the lock, so a record stays valid for its user even if
// another thread drops it from the cache meanwhile. Null means a miss.
std::shared_ptr<const DirectoryRecord> IgnoreContext::cached(const std::string& key) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

void IgnoreContext::cache(const std::string& key, std::shared_ptr<const DirectoryRecord> rec) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Eviction is all or nothing: with a limit of 3, the fourth insertion clears three records and
  // leaves one. The test comes before the insertion, so replacing a present key in a full cache
  // clears it too.
  if (cache_.size() >= cache_limit) cache_.clear();
  cache_[key] = std::move(rec);
}

void IgnoreContext::forget(const std::string& key) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.erase(key);
}

void IgnoreContext::forget_all() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.clear();
}

std::size_t IgnoreContext::cached_records() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return cache_.size();
}

std::shared_ptr<const DirectoryRecord> directory_record(const IgnoreContext& ctx, const fs::path& dir) {
  const std::string key = cache_key(dir);
  if (auto rec = ctx.cached(key)) return rec;
  bool readable = false;
  // The record is built without holding the cache lock, so slow disk reads do not block other
  // threads. Two threads that miss together both build one, and the later insertion stays.
  auto rec = build_directory_record(ctx, dir, &readable);
  if (!readable) return rec;  // a vanished directory is looked at again next time
  ctx.cache(key, rec);
  return rec;
}

std::shared_ptr<const DirectoryRecord> directory_record_at(const IgnoreContext& ctx, int dirfd,
                                                           const std::string& dir) {
  if (auto rec = ctx.cached(dir)) return rec;
  auto rec = build_directory_record_at(ctx, dirfd, dir);
  ctx.cache(dir, rec);
  return rec;
}

void forget_directory_record(const IgnoreContext& ctx, const fs::path& dir) { ctx.forget(cache_key(dir)); }

IgnoreFileChange forget_records_for_changed_path(const IgnoreContext& ctx, const fs::path& changed) {
  // Only the spelling of the path is examined, never the disk, so a deleted ignore file is
  // recognized just like an edited one.
  const fs::path norm = changed.lexically_normal();
  const std::string name = norm.filename().native();
  fs::path dir;
  IgnoreFileChange change = IgnoreFileChange::None;
  if (name == CUSTOM_IGNORE_FILE || name == ".ignore" || name == ".gitignore") {
    dir = norm.parent_path();
    change = IgnoreFileChange::IgnoreFile;
  } else if (name == "exclude" && norm.parent_path().filename() == "info" &&
             norm.parent_path().parent_path().filename() == ".git") {
    // Three levels up: "/r/.git/info/exclude" leads to "/r", whose record holds the exclude
    // matcher.
    dir = norm.parent_path().parent_path().parent_path();
    change = IgnoreFileChange::GitExclude;
  } else {
    return IgnoreFileChange::None;
  }
  VOSSIK_DEBUG("vossik_indexer::watcher", "ignore file changed; dropping cached matchers", log::field("dir", dir));
  // Dropping one record is enough for the whole subtree, because deeper directories do not store
  // inherited patterns; each decision looks up its chain of directories anew.
  forget_directory_record(ctx, dir);
  return change;
}

void clear_directory_cache(const IgnoreContext& ctx) { ctx.forget_all(); }

// ---------------------------------------------------------------------------
// The ignore-file decision

IgnoreMatch decide_ignore_files(const IgnoreContext& ctx, std::span<const DirectoryRecord* const> recs,
                                std::string_view full, bool is_dir) {
  // `full` is relative to the bound; recs[k] is the record of the directory
  // holding component k.
  std::array<IgnoreMatch, 4> slots{IgnoreMatch::None, IgnoreMatch::None, IgnoreMatch::None,
                                   IgnoreMatch::None};
  // Component k of `full` starts after its k-th '/'; the walk from the last
  // component up finds each start with one backward search, allocating
  // nothing, so an entry deep in the tree costs no more than its path's length.
  const std::size_t count = 1 + static_cast<std::size_t>(std::count(full.begin(), full.end(), '/'));
  std::size_t start = full.rfind('/');
  start = start == std::string_view::npos ? 0 : start + 1;
  for (std::size_t k = count; k-- > 0;) {
    // A short `recs` or a null entry is allowed; that directory then has no say.
    if (k < recs.size() && recs[k] != nullptr && recs[k]->matchers) {
      const DirectoryRecord* rec = recs[k];
      // Each directory's matchers see the path relative to that directory. For "a/b/c.txt" the
      // record of "a/b" gets "c.txt", that of "a" gets "b/c.txt" and the bound's gets the whole
      // path.
      std::string_view rel = full.substr(start);
      const GitignoreMatcher* ms[4] = {&rec->matchers->custom, &rec->matchers->dot_ignore,
                                       &rec->matchers->gitignore, &rec->matchers->exclude};
      for (int s = 0; s < 4; ++s) {
        // The walk goes upward, so the first result of a kind comes from the nearest directory and
        // is final for that kind. Any result but None fills the slot, not just Ignore.
        if (slots[static_cast<std::size_t>(s)] != IgnoreMatch::None || ms[s]->empty()) continue;
        slots[static_cast<std::size_t>(s)] = ms[s]->matched(rel, is_dir);
      }
    }
    if (k > 0) {
      // `start - 1` is the slash before the current component, so the search for the previous one
      // begins at `start - 2`. In "a/b/c.txt" start goes 4, 2, 0; the guard keeps the unsigned
      // subtraction from wrapping.
      const std::size_t slash = start >= 2 ? full.rfind('/', start - 2) : std::string_view::npos;
      start = slash == std::string_view::npos ? 0 : slash + 1;
    }
  }
  // Kind outranks distance: a match from a custom ignore file at the bound beats a .gitignore
  // match in the directory right beside the file.
  for (IgnoreMatch m : slots)
    if (m != IgnoreMatch::None) return m;
  return ctx.repo.global.matched(full, is_dir);
}

std::string root_below_bound(const IgnoreContext& ctx) {
  auto r = relative_below(ctx.root, ctx.repo.bound);
  return r ? *r : std::string();
}

// An empty side adds no separator, so joining "" and "a" gives "a", and component counts based on
// '/' stay right.
std::string join_rel(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out.push_back('/');
  out.append(b);
  return out;
}

namespace {

// Records of the bound and of every directory below it that holds a
// component of `full` (so `full`'s component count of them).
std::vector<std::shared_ptr<const DirectoryRecord>> chain_for(const IgnoreContext& ctx,
                                                              std::string_view full) {
  std::vector<std::shared_ptr<const DirectoryRecord>> out;
  std::string dir = ctx.repo.bound.native();
  out.push_back(directory_record(ctx, dir));
  const std::vector<std::string_view> comps = split_path(full);
  // The last component gets no record, since it is the entry being judged and may be a file.
  // "a/b/c.txt" yields the bound, "a" and "a/b"; an empty path yields the bound alone.
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    // Keeps a bound of "/" from producing "//a", which would differ from the normal spelling of
    // that directory.
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    dir.append(comps[i]);
    out.push_back(directory_record(ctx, dir));
  }
  return out;
}

// The pointers are borrowed, so `v` must outlive the result.
std::vector<const DirectoryRecord*> raw(const std::vector<std::shared_ptr<const DirectoryRecord>>& v,
                                        std::size_t n) {
  std::vector<const DirectoryRecord*> out;
  for (std::size_t i = 0; i < n && i < v.size(); ++i) out.push_back(v[i].get());
  return out;
}

}  // namespace

IgnoreMatch ignore_files_decision(const IgnoreContext& ctx, std::string_view rel, bool is_dir) {
  const std::string full = join_rel(root_below_bound(ctx), rel);
  auto chain = chain_for(ctx, full);
  return decide_ignore_files(ctx, raw(chain, chain.size()), full, is_dir);
}

// ---------------------------------------------------------------------------
// Single-path verdicts

IgnoreVerdict is_path_ignored(const IgnoreContext& ctx, const fs::path& path, bool is_dir) {
  using K = IgnoreVerdict::Kind;
  IgnoreVerdict v;
  auto rel = relative_below(path, ctx.root);
  if (!rel) {
    v.kind = K::OutsideRoot;
    return v;
  }
  // Collect the names below the root.
  std::vector<std::string_view> names;
  if (!rel->empty()) names = split_path(*rel);
  std::string prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // This pass covers the whole path before any rule is applied, so an escaping or non-UTF-8
    // component deep down wins over, say, a hidden ancestor.
    if (names[i] == "..") {
      v.kind = K::OutsideRoot;
      return v;
    }
    if (!platform::is_valid_utf8(names[i])) {
      v.kind = K::NonUtf8Path;
      v.relative_path = join_rel(prefix, platform::lossy_utf8(names[i]));
      return v;
    }
    prefix = join_rel(prefix, names[i]);
  }
  // The root itself is always included; its own name, links and repository marker are not judged.
  if (names.empty()) return v;

  // Names, links, hidden entries and nested checkouts, from the top down.
  fs::path p = ctx.root;
  std::string upto;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = names[i];
    p /= std::string(n);
    upto = join_rel(upto, n);
    const bool last = i + 1 == names.size();
    bool dir = true;
    DirectoryState state = DirectoryState::Plain;
    if (last) {
      struct stat st {};
      // The path itself is checked on disk rather than through the cache, as it need not be a
      // directory. If it no longer exists, the check passes and the caller's `is_dir` stands.
      if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        v.kind = K::Symlink;
        v.relative_path = upto;
        return v;
      }
      dir = is_dir;
      if (is_dir && has_repo_marker(p)) state = DirectoryState::RepositoryMarker;
    } else {
      // An ancestor's link state is only acted on after the name rules, so a hidden linked
      // ancestor is reported as Hidden, whereas a hidden link that is the path itself is reported
      // as Symlink.
      state = directory_record(ctx, p)->state;
    }
    if (auto skip = name_skip_reason(n, dir, ctx.skip_names)) {
      if (skip->kind == NameSkip::Kind::SkipDir) {
        v.kind = K::SkipDir;
        v.relative_path = upto;
        // Has to read the name before the next line moves it away.
        v.conditional = is_conditional_skip_dir(skip->name);
        v.name = std::move(skip->name);
      } else {
        v.kind = K::Hidden;
        v.relative_path = upto;
        v.is_dir = dir;
      }
      return v;
    }
    if (dir && state == DirectoryState::RepositoryMarker) {
      v.kind = K::NestedCheckout;
      v.relative_path = upto;
      return v;
    }
    if (dir && state == DirectoryState::Link) {
      v.kind = K::Symlink;
      v.relative_path = upto;
      return v;
    }
  }

  // A directory the walk drops takes its whole subtree along, so every
  // ancestor is judged as the walk judges it, then the path itself.
  auto prefix_of = [&](std::size_t k) {
    // Adds up the lengths of the first k names and the slashes between them: for "a/bc/d" and k =
    // 2 that is 1 + 3 = 4, giving "a/bc". The result is a view into `rel`.
    std::size_t end = 0;
    for (std::size_t i = 0; i < k; ++i) end += names[i].size() + (i > 0 ? 1 : 0);
    return std::string_view(*rel).substr(0, end);
  };
  if (!ctx.extra.empty()) {
    for (std::size_t k = 1; k <= names.size(); ++k) {
      const bool d = k < names.size() || is_dir;
      // Extra ignores are matched relative to the root, not the bound, and are asked before any
      // ignore file, so no ignore file can bring such a path back.
      if (ctx.extra.matched(prefix_of(k), d) == IgnoreMatch::Ignore) {
        v.kind = K::ExtraIgnored;
        return v;
      }
    }
  }
  const std::string below = root_below_bound(ctx);
  const std::string full = join_rel(below, *rel);
  auto chain = chain_for(ctx, full);
  // With the root at "sub" below the bound and the path "a/b", the chain has 3 records for 2
  // names, so base is 1. Judging "sub/a" then takes base + 1 = 2 records: the bound's and that of
  // "sub".
  const std::size_t base = chain.size() - names.size();  // records above the first name
  for (std::size_t k = 1; k <= names.size(); ++k) {
    const bool d = k < names.size() || is_dir;
    const std::string sub = join_rel(below, prefix_of(k));
    // One chain serves every prefix. The first ignored ancestor ends the search, so a pattern that
    // re-includes something deeper cannot rescue it.
    if (decide_ignore_files(ctx, raw(chain, base + k), sub, d) == IgnoreMatch::Ignore) {
      v.kind = K::IgnoreFile;
      return v;
    }
  }
  return v;
}

// ---------------------------------------------------------------------------
// Walk states

std::string_view walk_state_name(const WalkState& state) {
  switch (state.kind) {
    case WalkState::Kind::Walked: return "walked";
    case WalkState::Kind::Unprovable: return "unprovable";
    case WalkState::Kind::NonUtf8Name: return "non_utf8_name";
    case WalkState::Kind::SkipDir: return "skip_dir";
    case WalkState::Kind::Hidden: return "hidden";
    case WalkState::Kind::Symlink: return "symlink";
    case WalkState::Kind::NestedCheckout: return "nested_checkout";
    case WalkState::Kind::ExtraIgnores: return "extra_ignores";
    case WalkState::Kind::IgnoreFile: return "ignore_file";
    case WalkState::Kind::TooLarge: return "too_large";
  }
  // Reached only for a value outside the enumerators.
  return "walked";
}

WalkState walk_state_from_verdict(const IgnoreVerdict& v) {
  using K = IgnoreVerdict::Kind;
  WalkState s;
  // Empty for the kinds whose verdict names no deciding component. TooLarge never results from a
  // verdict; classify_walk_path sets it.
  s.prefix = v.relative_path;
  switch (v.kind) {
    case K::Included: s.kind = WalkState::Kind::Walked; break;
    case K::OutsideRoot: s.kind = WalkState::Kind::Unprovable; break;
    case K::NonUtf8Path: s.kind = WalkState::Kind::NonUtf8Name; break;
    case K::SkipDir:
      s.kind = WalkState::Kind::SkipDir;
      s.name = v.name;
      s.conditional = v.conditional;
      break;
    case K::Hidden:
      s.kind = WalkState::Kind::Hidden;
      s.is_dir = v.is_dir;
      break;
    case K::Symlink: s.kind = WalkState::Kind::Symlink; break;
    case K::NestedCheckout: s.kind = WalkState::Kind::NestedCheckout; break;
    case K::ExtraIgnored: s.kind = WalkState::Kind::ExtraIgnores; break;
    case K::IgnoreFile: s.kind = WalkState::Kind::IgnoreFile; break;
  }
  return s;
}

WalkClassifier build_walk_classifier(const fs::path& root) { return build_ignore_context(root); }

WalkState classify_walk_rules(const IgnoreContext& rules, std::string_view rel_path) {
  const fs::path p = rules.root / fs::path(std::string(rel_path));
  struct stat st {};
  // A path that cannot be examined counts as a non-directory, so patterns for directories only do
  // not apply to its last component.
  const bool is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return walk_state_from_verdict(is_path_ignored(rules, p, is_dir));
}

std::uint64_t walk_file_size_limit(const IgnoreContext& rules) { return rules.file_size_limit; }

WalkState classify_walk_path(const IgnoreContext& rules, std::string_view rel_path) {
  WalkState s = classify_walk_rules(rules, rel_path);
  // The size matters only for a path the rules let through; otherwise the rule that dropped it
  // remains the reported reason.
  if (s.kind != WalkState::Kind::Walked) return s;
  const fs::path p = rules.root / fs::path(std::string(rel_path));
  struct stat st {};
  // A vanished file has no size to compare and keeps the state Walked.
  if (::lstat(p.c_str(), &st) != 0) return s;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t cap = rules.file_size_limit;
  // Only regular files are measured, and the limit itself is still allowed: with a cap of 100, a
  // file of 100 bytes is walked and one of 101 is TooLarge.
  if (S_ISREG(st.st_mode) && size > cap) {
    s.kind = WalkState::Kind::TooLarge;
    s.size = size;
    s.cap = cap;
  }
  return s;
}

}  // namespace vossik::indexer::files
