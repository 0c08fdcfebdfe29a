#include "vossik/indexer/files/project_walk.hpp"

#include "walk/walker_internal.hpp"

#include <cerrno>

namespace vossik::indexer::files {

Result<ProjectWalk> ProjectWalk::over(const std::filesystem::path& root) {
  VOSSIK_TRY_ASSIGN(Walker walker, Walker::over(root));
  return ProjectWalk(std::make_unique<Walker>(std::move(walker)));
}

ProjectWalk::ProjectWalk(std::unique_ptr<Walker> walker) : walker_(std::move(walker)) {}
ProjectWalk::ProjectWalk(ProjectWalk&&) noexcept = default;
ProjectWalk& ProjectWalk::operator=(ProjectWalk&&) noexcept = default;
ProjectWalk::~ProjectWalk() = default;

std::optional<std::filesystem::path> ProjectWalk::next() {
  auto entry = walker_->next();
  if (!entry) return std::nullopt;
  return std::move(entry->path);
}

std::optional<WalkedFile> ProjectWalk::next_file() {
  auto entry = walker_->next();
  if (!entry) {
    last_name_.clear();
    return std::nullopt;
  }
  const std::size_t slash = entry->rel.rfind('/');
  last_name_.assign(entry->rel, slash == std::string::npos ? 0 : slash + 1);
  return WalkedFile{std::move(entry->path), std::move(entry->rel)};
}

int ProjectWalk::stat_last(struct stat& out) const {
  if (last_name_.empty()) return ENOENT;
  return walker_->stat_in_last_directory(last_name_.c_str(), out);
}

bool ProjectWalk::incomplete() const { return !walker_->incomplete_paths().empty(); }

std::uint64_t ProjectWalk::file_size_limit() const { return walker_->context().file_size_limit; }

}  // namespace vossik::indexer::files
