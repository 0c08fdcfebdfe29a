// The watch-set line: the directory watches a watcher of this root needs,
// counted by the watcher's own rules, against the user's inotify limits,
// with what the user's other watchers hold already. Past the watch limit
// the kernel refuses a watch and the directory's edits reach the index only
// at the next reconcile, so the line names the `sysctl` that fixes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "doctor/doctor_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/watch/watcher.hpp"

namespace vossik::cli::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "watch set";

// Above this share of a limit the line warns: a few new directories, or one
// more watcher of this user, would pass it.
constexpr std::uint64_t kWarnPercent = 80;

// The usual suggestion, unless twice what is needed is more.
constexpr std::uint64_t kSuggestedWatches = 524288;
constexpr std::uint64_t kSuggestedInstances = 1024;

std::optional<std::uint64_t> read_limit(const fs::path& file, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = fmt::format("{}: {}", file.string(), std::strerror(errno));
    return std::nullopt;
  }
  char buf[64];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf); while (n < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    why = fmt::format("{}: {}", file.string(), std::strerror(read_errno));
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = buf + n;
  const auto [stop, ec] = std::from_chars(buf, end, value);
  if (ec != std::errc() || stop == buf || (stop != end && *stop != '\n')) {
    why = fmt::format("{} holds no number", file.string());
    return std::nullopt;
  }
  return value;
}

// Lines of `/proc/<pid>/fdinfo/<fd>` that name one watch each.
std::uint64_t watches_in_fdinfo(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("inotify wd:")) ++n;
  return n;
}

// Twice the need, rounded up to a multiple of `step`, so the fix is not
// outgrown by the next checkout; the usual value when that is more.
std::uint64_t suggestion(std::uint64_t needed, std::uint64_t usual, std::uint64_t step) {
  const std::uint64_t twice = needed > UINT64_MAX / 2 ? UINT64_MAX / 2 : needed * 2;
  const std::uint64_t rounded = (twice / step + (twice % step != 0)) * step;
  return std::max(usual, rounded);
}

CheckStatus grade(std::uint64_t used, std::uint64_t limit) {
  if (used > limit) return CheckStatus::Fail;
  if (limit == 0 || used * 100 > limit * kWarnPercent) return CheckStatus::Warn;
  return CheckStatus::Ok;
}

double percent(std::uint64_t used, std::uint64_t limit) {
  return limit == 0 ? 100.0 : static_cast<double>(used) * 100.0 / static_cast<double>(limit);
}

std::string sysctl_fix(std::string_view key, std::uint64_t value) {
  return fmt::format("`sudo sysctl fs.inotify.{0}={1}` (to keep it after a reboot, add the line "
                     "`fs.inotify.{0}={1}` to a file under /etc/sysctl.d/)",
                     key, value);
}

}  // namespace

InotifyLimits read_inotify_limits(const fs::path& dir) {
  InotifyLimits limits;
  std::string why;
  limits.max_user_watches = read_limit(dir / "max_user_watches", why);
  if (!limits.max_user_watches) limits.unreadable = why;
  limits.max_user_instances = read_limit(dir / "max_user_instances", why);
  if (!limits.max_user_instances && limits.unreadable.empty()) limits.unreadable = why;
  return limits;
}

std::optional<InotifyUse> inotify_use_of_process(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((base + "/fd").c_str());
  if (fds == nullptr) return std::nullopt;
  InotifyUse use;
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:inotify") continue;
    use.instances += 1;
    use.watches += watches_in_fdinfo(base + "/fdinfo/" + fd->d_name);
  }
  ::closedir(fds);
  return use;
}

InotifyUse inotify_use_of_user(uid_t uid, std::optional<std::uint32_t> except_pid) {
  InotifyUse use;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    use.incomplete = true;
    return use;
  }
  while (dirent* ent = ::readdir(proc)) {
    const std::string_view name = ent->d_name;
    std::uint32_t pid = 0;
    if (auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        ec != std::errc() || end != name.data() + name.size())
      continue;
    if (except_pid && pid == *except_pid) continue;
    struct stat st {};
    if (::stat(("/proc/" + std::string(name)).c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto held = inotify_use_of_process(pid);
    if (!held) {
      // A process of this user whose descriptors cannot be read (it is not
      // dumpable): its watches are not counted. One that just ended held none.
      if (errno != ENOENT) use.incomplete = true;
      continue;
    }
    use.instances += held->instances;
    use.watches += held->watches;
  }
  ::closedir(proc);
  return use;
}

DoctorCheck grade_watch_set(const indexer::watch::WatchSetCount& need, const InotifyLimits& limits,
                            const InotifyUse& use) {
  const std::string floor = need.incomplete ? " (a FLOOR: some directories could not be listed)" : "";
  if (!limits.max_user_watches || !limits.max_user_instances)
    return DoctorCheck{kLabel,
                       fmt::format("{} directories to watch{}; the kernel limit was NOT MEASURED ({})", need.directories,
                                   floor, limits.unreadable),
                       CheckStatus::Warn};
  const std::uint64_t watches = need.directories + use.watches;
  const std::uint64_t instances = use.instances + 1;
  const CheckStatus for_watches = grade(watches, *limits.max_user_watches);
  const CheckStatus for_instances = grade(instances, *limits.max_user_instances);
  std::string detail = fmt::format(
      "{} directories to watch{} + {} watched by this user's other processes = {} of fs.inotify.max_user_watches "
      "{} ({:.1f}%); 1 inotify instance + {} held by them = {} of fs.inotify.max_user_instances {}",
      need.directories, floor, use.watches, watches, *limits.max_user_watches,
      percent(watches, *limits.max_user_watches), use.instances, instances, *limits.max_user_instances);
  if (use.incomplete) detail += " (the other processes' share is a FLOOR: some could not be read)";

  std::vector<std::string> findings;
  if (for_watches == CheckStatus::Fail)
    findings.push_back(fmt::format("the watch set does NOT fit: {} directories would go unwatched, and edits in them "
                                   "reach the index only at the `[daemon] reconcile_interval_min` cadence. Fix: {}",
                                   watches - *limits.max_user_watches,
                                   sysctl_fix("max_user_watches", suggestion(watches, kSuggestedWatches, 65536))));
  else if (for_watches == CheckStatus::Warn)
    findings.push_back(fmt::format("over {}% of the watch limit: new directories or another watcher can pass it. "
                                   "Fix: {}",
                                   kWarnPercent, sysctl_fix("max_user_watches", suggestion(watches, kSuggestedWatches, 65536))));
  if (for_instances == CheckStatus::Fail)
    findings.push_back(fmt::format("no inotify instance is left for a watcher of this root. Fix: {}",
                                   sysctl_fix("max_user_instances", suggestion(instances, kSuggestedInstances, 128))));
  else if (for_instances == CheckStatus::Warn)
    findings.push_back(fmt::format("over {}% of the instance limit. Fix: {}", kWarnPercent,
                                   sysctl_fix("max_user_instances", suggestion(instances, kSuggestedInstances, 128))));
  for (const std::string& finding : findings) detail += " \u2014 " + finding;
  return DoctorCheck{kLabel, std::move(detail), std::max(for_watches, for_instances)};
}

DoctorCheck watch_set_line(const fs::path& root, const fs::path& limits_dir) {
  // This root's own daemon holds the watches counted here already.
  std::optional<std::uint32_t> own_daemon;
  if (auto loaded = daemon::load_lockfile(root); loaded.ok() && loaded.value() &&
                                                 daemon::registration_pid_alive(*loaded.value()))
    own_daemon = loaded.value()->pid;
  return grade_watch_set(indexer::watch::count_watch_set(root), read_inotify_limits(limits_dir),
                         inotify_use_of_user(::geteuid(), own_daemon));
}

}  // namespace vossik::cli::doctor
