// How many directory watches a watcher of a root needs, by the notifier's
// own rules: the walk's filter decides each directory below the root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

WatchSetCount count_watch_set(const std::filesystem::path& root) {
  WatchSetCount out;
  auto ctx = files::build_ignore_context(root);
  std::vector<std::string> stack{root.native()};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    out.directories += 1;
    // As the notifier lists a directory: opened without following a link,
    // entries typed by the listing where it can.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      if (fd >= 0) ::close(fd);
      out.incomplete = true;
      continue;
    }
    while (dirent* ent = ::readdir(d)) {
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = dir + "/" + name;
      if (!files::is_path_ignored(*ctx, child, true).ignored()) stack.push_back(std::move(child));
    }
    ::closedir(d);
  }
  out.directories += git_info_dirs(*ctx, root).size();
  return out;
}

}  // namespace vossik::indexer::watch
