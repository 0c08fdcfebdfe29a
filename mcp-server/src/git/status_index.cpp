#include "git/status_index_internal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "git/child_input_internal.hpp"
#include "git/git_runner_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::mcp_server {
namespace {

constexpr std::string_view kCopyPrefix = "git-status-index-";
// The form of a copy (which entries are marked) leads its name: a copy kept
// by a build that marked differently is made again, not reused.
constexpr std::string_view kCopyForm = "2";
constexpr std::string_view kLockName = "git-status-index.flock";
// The checksum git ends its index with (SHA-1 size; a longer one ends the
// same way, so its last bytes still name the content).
constexpr std::size_t kTrailerBytes = 20;
// A lock git left on the copy longer ago than this belongs to a run that
// died: nothing else writes the copy, so it may go.
constexpr auto kStaleGitLock = std::chrono::seconds(60);

bool read_at(int fd, std::string& out, std::size_t size, off_t offset) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The name of a copy of the index open on `fd`: its trailing checksum and
// size, so that a copy is only ever of one content. An index written without
// a checksum (all zeros) is named by the identity of its file instead, which
// git replaces on every write.
std::optional<std::string> copy_name(int fd, const struct stat& st) {
  if (st.st_size < static_cast<off_t>(kTrailerBytes + 12)) return std::nullopt;
  std::string trailer;
  if (!read_at(fd, trailer, kTrailerBytes, st.st_size - static_cast<off_t>(kTrailerBytes))) return std::nullopt;
  std::string name = fmt::format("{}{}-{}-{}", kCopyPrefix, kCopyForm, hex(trailer), st.st_size);
  if (std::all_of(trailer.begin(), trailer.end(), [](char c) { return c == 0; }))
    name += fmt::format("-{}-{}-{}-{}", st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim));
  return name;
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the copies of earlier contents (and anything a dead writer left
// beside them); the lock keeps every other user of them out meanwhile.
void remove_other_copies(const std::filesystem::path& root, const std::string& keep) {
  const platform::PathBeneath state_dir = daemon::state_dir(root);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir.full(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kCopyPrefix, 0) != 0 || name == keep || name == keep + ".lock") continue;
    (void)platform::remove_beneath(daemon::state_file(root, name));
  }
}

// git's environment with `overrides`, pointing at the index file `path`,
// whose write is allowed.
std::vector<std::string> environment_for(const std::filesystem::path& path, const GitConfigOverrides& overrides) {
  std::vector<std::string> env = git_environment(overrides);
  for (auto& entry : env)
    if (entry.rfind("GIT_OPTIONAL_LOCKS=", 0) == 0) entry = "GIT_OPTIONAL_LOCKS=1";
  env.push_back(fmt::format("GIT_INDEX_FILE={}", path.string()));
  return env;
}

// `git <args>` in `environment` with `input` on its standard input;
// whether it ran and exited 0 within its time limit.
bool run_git_with_input(const std::filesystem::path& root, const std::vector<std::string>& args,
                        std::vector<std::string> environment, std::string_view input) {
  const GitDeadline deadline = git_deadline();
  auto options = git_spawn_options(root, args);
  options.env = std::move(environment);
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kNull;
  auto spawned = platform::spawn_process(options);
  if (!spawned.ok()) return false;
  platform::Child child = std::move(spawned).value();
  platform::UniqueFd in = std::move(child.stdin_pipe());
  const bool written = write_to_child(in.get(), input, deadline);
  in.reset();
  if (!written) {
    stop_and_reap_git(child);
    return false;
  }
  auto status = reap_git_by(child, deadline);
  return status && status->success();
}

// The NUL-terminated paths of `listing`, the ignore files apart: git
// trusts the recorded id of an ignore file it takes as unchanged when it
// judges its untracked cache, so those must be looked at.
struct SplitListing {
  std::string others;
  std::string ignore_files;
};

SplitListing split_ignore_files(std::string_view listing) {
  constexpr std::string_view kIgnoreFile = ".gitignore";
  SplitListing split;
  for (std::size_t start = 0, end; start < listing.size(); start = end + 1) {
    end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view path = listing.substr(start, end - start);
    const std::size_t slash = path.rfind('/');
    std::string& into =
        path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kIgnoreFile ? split.ignore_files : split.others;
    into.append(path);
    into.push_back('\0');
  }
  return split;
}

// Marks every entry of the copy unchanged but the ignore files (whose marks
// the repository may have set are taken off), so that the listing takes the
// other tracked files as they are recorded and reads no stat of theirs: it
// uses only which paths are tracked, never whether they changed. Both run
// in `environment`, which switches the repository's filter drivers off:
// writing an index makes git hash again the files it cannot tell from their
// stat.
bool mark_unchanged(const std::filesystem::path& root, const std::vector<std::string>& environment) {
  auto listed = run_git_in_environment(root, {"ls-files", "-z"}, environment);
  if (!listed.ok() || !listed->success()) return false;
  const SplitListing split = split_ignore_files(listed->stdout_bytes);
  if (!run_git_with_input(root, {"update-index", "-z", "--assume-unchanged", "--stdin"}, environment, split.others))
    return false;
  return split.ignore_files.empty() ||
         run_git_with_input(root, {"update-index", "-z", "--no-assume-unchanged", "--stdin"}, environment,
                            split.ignore_files);
}

void remove_stale_git_lock(const platform::PathBeneath& copy) {
  const platform::PathBeneath lock = copy.sibling(copy.name() + ".lock");
  struct stat st {};
  if (::lstat(lock.full().c_str(), &st) != 0) return;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns(st.st_mtim))));
  if (std::chrono::system_clock::now() - written > kStaleGitLock) (void)platform::remove_beneath(lock);
}

// Copies the index open on `fd` to `copy`, marked. It is made under a name
// of its own and renamed only once marked, so a file under a kept name is
// always a marked copy.
bool make_copy(const std::filesystem::path& root, const GitConfigOverrides& overrides, int fd,
               const struct stat& st, const platform::PathBeneath& copy) {
  const platform::PathBeneath fresh = copy.sibling(copy.name() + ".new");
  std::string bytes;
  if (!read_at(fd, bytes, static_cast<std::size_t>(st.st_size), 0)) return false;
  remove_stale_git_lock(fresh);
  if (platform::write_file_atomic(fresh, bytes).ok() &&
      mark_unchanged(root, environment_for(std::filesystem::absolute(fresh.full()), overrides)) &&
      platform::rename_beneath(fresh, copy.name()).ok())
    return true;
  (void)platform::remove_beneath(fresh);
  return false;
}


}  // namespace

std::optional<StatusIndex> StatusIndex::acquire(const std::filesystem::path& root,
                                                const GitConfigOverrides& overrides) {
  const std::filesystem::path git_dir = root / ".git";
  struct stat dir {};
  if (::lstat(git_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return std::nullopt;
  auto locked = platform::FileLock::try_acquire(daemon::state_file(root, kLockName));
  if (!locked.ok() || !*locked) return std::nullopt;

  const std::filesystem::path index = git_dir / "index";
  const int raw = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  platform::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::optional<std::string> name = copy_name(fd.get(), st);
  if (!name) return std::nullopt;
  const platform::PathBeneath copy = daemon::state_file(root, *name);
  StatusIndex held(std::move(**locked), copy);

  if (!names_regular_file(held.path_)) {
    if (!make_copy(root, overrides, fd.get(), st, copy)) return std::nullopt;
    remove_other_copies(root, *name);
  }
  remove_stale_git_lock(copy);
  return held;
}

void StatusIndex::discard() { (void)platform::remove_beneath(file_); }

std::vector<std::string> StatusIndex::environment(const GitConfigOverrides& overrides) const {
  return environment_for(path_, overrides);
}

std::vector<std::string> StatusIndex::config_arguments() {
  return {"-c", "core.untrackedCache=true", "-c", "status.showUntrackedFiles=all",
          "-c", "core.splitIndex=false",    "-c", "core.preloadIndex=false"};
}

}  // namespace vossik::mcp_server
