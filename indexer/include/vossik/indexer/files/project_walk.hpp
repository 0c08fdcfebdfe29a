// The project's files exactly as the index run walks them (same ignore
// files, skipped directories and extra ignores), for readers outside the
// indexer that compare the index with the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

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
  // Whether some directory or entry could not be read so far.
  bool incomplete() const;
  // The root's file-size limit in bytes.
  std::uint64_t file_size_limit() const;

 private:
  explicit ProjectWalk(std::unique_ptr<Walker> walker);
  std::unique_ptr<Walker> walker_;
};

}  // namespace vossik::indexer::files
