// Single-path ignore verdicts: would the project walk skip this path, and
// why. The walker (walker.hpp) runs on the same context and the same decision
// functions, so a path is walked exactly when its verdict is `Included`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vossik/indexer/files/walk_state.hpp"
#include "walk/gitignore_internal.hpp"
#include "walk/walk_rules_internal.hpp"

namespace vossik::indexer::files {

inline constexpr std::size_t DIRECTORY_CACHE_LIMIT = 50000;

// The repository around a root, as the walk and the verdicts see it.
struct RepoContext {
  std::optional<std::filesystem::path> repo_root;  // nearest .git/.jj at or above the root
  // Top of the ignore-file search: the repository root, else the project root.
  // Ignore files of directories above it are never read.
  std::filesystem::path bound;
  // The user's global git excludes; empty outside a repository.
  GitignoreMatcher global;
};

// The root's repository context (the walker's and the verdicts' view).
RepoContext walker_repo_context(const std::filesystem::path& root);

// The four ignore matchers of one directory, highest precedence first.
struct DirectoryMatchers {
  GitignoreMatcher custom;      // .vossik-ignore
  GitignoreMatcher dot_ignore;  // .ignore
  GitignoreMatcher gitignore;   // .gitignore (inside a repository only)
  GitignoreMatcher exclude;     // .git/info/exclude (the repository root only)
};

enum class DirectoryState { Link, RepositoryMarker, Plain };

// The per-directory matcher: a directory's ignore files, read once.
struct DirectoryRecord {
  std::optional<DirectoryMatchers> matchers;  // absent when all four are empty
  DirectoryState state = DirectoryState::Plain;
};

// Per-root state shared by the walker, the watcher and the walk classifiers.
// Everything but the directory cache is fixed at creation.
struct IgnoreContext {
  std::filesystem::path root;
  std::vector<std::string> skip_names;
  GitignoreMatcher extra;
  RepoContext repo;
  // Files larger than this are not indexed (`file_size_limit_for` of the
  // root's configuration).
  std::uint64_t file_size_limit = 0;

  // The cache of directory records by normal path: cleared when it holds
  // `cache_limit` records and another is added.
  std::size_t cache_limit = DIRECTORY_CACHE_LIMIT;
  std::shared_ptr<const DirectoryRecord> cached(const std::string& key) const;
  void cache(const std::string& key, std::shared_ptr<const DirectoryRecord> rec) const;
  void forget(const std::string& key) const;
  void forget_all() const;
  std::size_t cached_records() const;

 private:
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const DirectoryRecord>> cache_;
};

// Builds the context of a root: skip names, extra ignores and file-size limit
// from the root's configuration, repository context; an empty cache.
std::shared_ptr<IgnoreContext> build_ignore_context(const std::filesystem::path& root);
// The same with `extra_ignores` given by the caller (no configuration read;
// the process's file-size limit).
std::shared_ptr<IgnoreContext> build_ignore_context(const std::filesystem::path& root,
                                                    GitignoreMatcher extra);

// The cached record of a directory, built on a miss. A directory whose
// metadata cannot be read gets a fresh record that is not cached.
std::shared_ptr<const DirectoryRecord> directory_record(const IgnoreContext& ctx,
                                                        const std::filesystem::path& dir);
// The same for a directory the walk has open as `dirfd`, spelled `dir` (a
// normal path, the cache key as it is). Its ignore files are read relative to
// the descriptor.
std::shared_ptr<const DirectoryRecord> directory_record_at(const IgnoreContext& ctx, int dirfd,
                                                           const std::string& dir);
// The record of such a directory built now, not cached.
std::shared_ptr<const DirectoryRecord> build_directory_record_at(const IgnoreContext& ctx, int dirfd,
                                                                 const std::string& dir);
// Drops one directory's cached record (after one of its ignore files changed).
void forget_directory_record(const IgnoreContext& ctx, const std::filesystem::path& dir);
// The watcher's rule for a changed path: a changed ".vossik-ignore",
// ".ignore" or ".gitignore" drops its directory's record; a changed
// ".git/info/exclude" drops the record of the directory holding ".git".
// Logs DEBUG "ignore file changed; dropping cached matchers" (target
// `vossik_indexer::watcher`) and says which kind of ignore file it was.
enum class IgnoreFileChange { None, IgnoreFile, GitExclude };
IgnoreFileChange forget_records_for_changed_path(const IgnoreContext& ctx, const std::filesystem::path& changed);
// Drops every cached record (the watcher's soft re-walk).
void clear_directory_cache(const IgnoreContext& ctx);

struct IgnoreVerdict {
  enum class Kind {
    Included,
    OutsideRoot,
    NonUtf8Path,
    SkipDir,
    Hidden,
    Symlink,
    NestedCheckout,
    ExtraIgnored,
    IgnoreFile,
  };
  Kind kind = Kind::Included;
  // Components below the root up to the deciding one, joined with '/'
  // (NonUtf8Path: invalid bytes shown as U+FFFD). Empty for Included,
  // OutsideRoot, ExtraIgnored, IgnoreFile.
  std::string relative_path;
  std::string name;          // SkipDir: the matched skip name
  bool conditional = false;  // SkipDir: "target", "bin" or "obj"
  bool is_dir = false;       // Hidden: whether the hidden component is a directory

  bool ignored() const { return kind != Kind::Included && kind != Kind::OutsideRoot; }
};

// Would the walk skip `path`? `is_dir` is the caller's knowledge of whether
// the path is a directory (a vanished path is judged by its name). A
// directory that the rules drop takes everything below it along, so the
// rules are applied to each ancestor below the root as well as to the path.
IgnoreVerdict is_path_ignored(const IgnoreContext& ctx, const std::filesystem::path& path,
                              bool is_dir);

// The decision of the ignore files alone for one path (its ancestors not
// consulted): per kind the nearest directory with a matching line decides,
// then the kinds in the order .vossik-ignore, .ignore, .gitignore, exclude,
// then the global excludes. `rel` is relative to the root.
IgnoreMatch ignore_files_decision(const IgnoreContext& ctx, std::string_view rel, bool is_dir);

// ---------------------------------------------------------------------------
// Walk states: the verdict in the words of the index-coverage tools.

// The state types and the classifier entry points are public
// (vossik/indexer/files/walk_state.hpp); this is how a verdict becomes one.
WalkState walk_state_from_verdict(const IgnoreVerdict& verdict);

}  // namespace vossik::indexer::files
