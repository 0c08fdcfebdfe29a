/*
 * Wraps the internal `Walker` behind a type that hands out one file path for each `next()` call
 * and drops the rest of the walk entry.
 */
#include "vossik/indexer/files/project_walk.hpp"

#include "walk/walker_internal.hpp"


namespace vossik::indexer::files {

Result<ProjectWalk> ProjectWalk::over(const std::filesystem::path& root) {
  VOSSIK_TRY_ASSIGN(Walker walker, Walker::over(root));
  return ProjectWalk(std::make_unique<Walker>(std::move(walker)));
}

ProjectWalk::ProjectWalk(std::unique_ptr<Walker> walker) : walker_(std::move(walker)) {}
// Defaulted here, where `Walker` is a complete type, as `std::unique_ptr` needs to delete it.
ProjectWalk::ProjectWalk(ProjectWalk&&) noexcept = default;
ProjectWalk& ProjectWalk::operator=(ProjectWalk&&) noexcept = default;
ProjectWalk::~ProjectWalk() = default;

std::optional<std::filesystem::path> ProjectWalk::next() {
  auto entry = walker_->next();
  if (!entry) return std::nullopt;
  return std::move(entry->path);
}

}  // namespace vossik::indexer::files
