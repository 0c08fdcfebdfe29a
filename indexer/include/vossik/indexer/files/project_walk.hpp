// The project's files exactly as the index run walks them (same ignore
// files, skipped directories and extra ignores), for readers outside the
// indexer that compare the index with the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "vossik/platform/error.hpp"

namespace vossik::indexer::files {

class Walker;

struct WalkedFile {
  std::filesystem::path path;  // the root joined with `rel`
  std::string rel;             // relative to the root, "/" between components
};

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
  // The same walk, each file with its path relative to the root.
  std::optional<WalkedFile> next_file();
  // stat(2) of the file `next_file()` returned last (0, or the errno), read
  // relative to its directory's descriptor: a compare that stats every
  // walked file by its whole path spent a third of its time resolving the
  // path's components again.
  int stat_last(struct stat& out) const;
  // Whether some directory or entry could not be read so far.
  bool incomplete() const;
  // The root's file-size limit in bytes.
  std::uint64_t file_size_limit() const;

 private:
  explicit ProjectWalk(std::unique_ptr<Walker> walker);
  std::unique_ptr<Walker> walker_;
  std::string last_name_;  // the file name of what `next_file()` returned last
};

}  // namespace vossik::indexer::files
