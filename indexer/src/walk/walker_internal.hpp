// The project walk: regular files below a root, depth first in listing
// order, with the ignore files, skip directories, hidden entries, nested
// checkouts and extra ignores applied. Links are neither returned nor
// followed; FIFOs, sockets and devices are never returned.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "walk/ignore_rules_internal.hpp"
#include "vossik/indexer/files/project_walk.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

// A directory a one-level walk met and the full walk would enter: open,
// with the ignore records from the bound down to it, for the one-level walk
// of its own entries (Walker::one_level).
struct DirectoryStart {
  DirectoryStart() = default;
  DirectoryStart(const DirectoryStart&) = delete;
  DirectoryStart& operator=(const DirectoryStart&) = delete;
  ~DirectoryStart();
  // Closes the directory; its walk opens it again from the root.
  void let_go();

  // Closed with the start unless a walker took it; -1 once let go.
  int fd = -1;
  std::string path;
  std::string rel;
  std::vector<std::shared_ptr<const DirectoryRecord>> records;
  bool use_cache = false;
};

struct WalkEntry {
  std::filesystem::path path;  // the walk's start joined with the relative components
  std::string rel;             // relative to the context's root, "/" between components
  std::size_t depth = 0;       // 1 for an entry of the start directory
  bool is_regular = false;     // a regular file (not a link, FIFO, socket or device)
  // Only from a one-level walk: a directory the full walk would enter at
  // this point of its order.
  std::shared_ptr<DirectoryStart> directory;
};

// Each directory is opened relative to its parent's descriptor and its
// entries are examined relative to its own, so the cost per directory does
// not grow with its depth.
class Walker {
 public:
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;
  ~Walker();

  // A walker over `root` with its own context. Fails when the root itself
  // cannot be listed: an unreadable root must never look like an empty project.
  static Result<Walker> over(const std::filesystem::path& root);
  // A walker over `start` (the context's root or a directory below it) that
  // shares the caller's context and cache, e.g. the watcher's re-walk.
  static Result<Walker> over(std::shared_ptr<const IgnoreContext> ctx, const std::filesystem::path& start);
  // Walks of one directory's own entries, in the order of the full walk:
  // a directory the full walk would enter comes back as an entry holding
  // its `directory` (the full walk's next entries are that directory's, by
  // `one_level(ctx, start)` of it, then the rest of this one's). The walks
  // of several directories may run on several threads; their files are
  // those of `over(root)`.
  static Result<Walker> one_level(const std::filesystem::path& root);
  static Result<Walker> one_level(std::shared_ptr<const IgnoreContext> ctx, DirectoryStart& start);
  std::shared_ptr<const IgnoreContext> shared_context() const { return ctx_; }

  // The next regular file of the walk; none at the end. Entries that cannot be
  // read are logged (WARN "walker entry error (file/dir skipped)") and passed over.
  std::optional<WalkEntry> next();

  const IgnoreContext& context() const { return *ctx_; }

  // stat(2) of `name` in the directory of the entry `next()` returned last,
  // read relative to that directory's descriptor: 0, or the errno. Only
  // valid until the next call of `next()`.
  int stat_in_last_directory(const char* name, struct stat& out) const;

  // Directories below the start that could not be listed, and entries whose
  // type could not be read, as root-relative paths. Stored files under them
  // were not seen for a transient reason and must be kept, not deleted.
  const std::vector<std::string>& incomplete_paths() const;
  // True when `stored_path` is one of `incomplete_paths()` or lies below one.
  bool walk_incomplete_under(std::string_view stored_path) const;

 private:
  struct State;
  explicit Walker(std::unique_ptr<State> state, std::shared_ptr<const IgnoreContext> ctx);
  // Opens the directory `name` found in the top frame, when the walk enters it.
  bool enter_directory(const std::string& name, std::string path, std::string rel, std::size_t depth);
  // The directory `name` of the top frame opened, when the walk may enter
  // it (not a nested checkout, not ignored); -1 otherwise.
  int open_subdirectory(const std::string& name, const std::string& path, std::string& rel);
  // The ignore record of the directory `fd` at `path`, from the context's
  // cache when the walk uses it.
  std::shared_ptr<const DirectoryRecord> record_at(int fd, const std::string& path) const;

  std::unique_ptr<State> state_;
  std::shared_ptr<const IgnoreContext> ctx_;
};

// walk_files_in_order (vossik/indexer/files/project_walk.hpp) holding at
// most `held_directories` directories open between the walk of their parent
// and their own; the others are opened again from the root.
Result<OrderedWalkEnd> walk_files_in_order_holding(const std::filesystem::path& root, unsigned threads,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<bool(const StatedFile&)>& each,
                                                   std::size_t held_directories);

}  // namespace vossik::indexer::files
