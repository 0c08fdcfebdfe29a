#include "vossik/platform/removed_on_signal.hpp"

#include <map>
#include <mutex>
#include <system_error>

namespace vossik::platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::filesystem::path> paths;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: the signal thread outlives main
  return *r;
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.paths.emplace(id_, path);
}

RemovedOnSignal::RemovedOnSignal(RemovedOnSignal&& other) noexcept : id_(other.id_) { other.id_ = 0; }

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

RemovedOnSignal::~RemovedOnSignal() { release(); }

void RemovedOnSignal::release() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(id_);
  id_ = 0;
}

void remove_registered_paths() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [id, path] : r.paths) {
    // A worker may still be writing into the directory: a file created
    // between the listing and the rmdir fails one pass, not the next.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!ec) break;
    }
  }
  r.paths.clear();
}

}  // namespace vossik::platform
