// The project's files exactly as the index run walks them (same ignore
// files, skipped directories and extra ignores), for readers outside the
// indexer that compare the index with the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

class Walker;

class ProjectWalk {
 public:
  // Fails when the root itself cannot be listed.
  static Result<ProjectWalk> over(const std::filesystem::path& root);
  ProjectWalk(ProjectWalk&&) noexcept;
  ProjectWalk& operator=(ProjectWalk&&) noexcept;
  ~ProjectWalk();

  // The next regular file (never a link, FIFO, socket or device); none at
  // the end. Entries that cannot be read are passed over.
  std::optional<std::filesystem::path> next();

 private:
  explicit ProjectWalk(std::unique_ptr<Walker> walker);
  std::unique_ptr<Walker> walker_;
};

// A file of the walk with what stat(2) read of it (`stat_errno` 0, or the
// errno), read relative to its directory's descriptor: by its whole path
// every component was resolved again, a third of a comparison's time.
struct StatedFile {
  const std::string& rel;
  int stat_errno;
  const struct stat& st;
  std::uint64_t file_size_limit;  // the root's, in bytes
};

struct OrderedWalkEnd {
  // `each` asked to stop, or the deadline came before the walk ended.
  bool stopped = false;
  // Some directory or entry could not be read (as ProjectWalk::incomplete).
  bool incomplete = false;
};

// The files of ProjectWalk::over(root), each with its stat, handed to
// `each` in the same order on the calling thread, while up to `threads`
// threads list and stat the directories ahead of it: a comparison of the
// index with the disk walked and stat-ed 20,000 files of the mixed corpus
// in 180 ms on one thread. The walk stops when `each` returns false or at
// `deadline`. Fails when the root itself cannot be listed.
Result<OrderedWalkEnd> walk_files_in_order(const std::filesystem::path& root, unsigned threads,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool(const StatedFile&)>& each);

}  // namespace vossik::indexer::files
