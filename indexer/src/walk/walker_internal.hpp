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
#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

struct WalkEntry {
  std::filesystem::path path;  // the walk's start joined with the relative components
  std::string rel;             // relative to the context's root, "/" between components
  std::size_t depth = 0;       // 1 for an entry of the start directory
  bool is_regular = false;     // a regular file (not a link, FIFO, socket or device)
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

  std::unique_ptr<State> state_;
  std::shared_ptr<const IgnoreContext> ctx_;
};

}  // namespace vossik::indexer::files
