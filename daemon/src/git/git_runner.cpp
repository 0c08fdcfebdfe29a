#include "vossik/daemon/git_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

extern char** environ;

namespace vossik::daemon {
namespace {

// Variables that would make git read another repository, index or object
// store than the one under the directory it is given.
constexpr std::array<std::string_view, 6> kRedirectingVariables{
    "GIT_DIR",           "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
constexpr std::array<std::string_view, 2> kSetVariables{"GIT_OPTIONAL_LOCKS", "GIT_TERMINAL_PROMPT"};

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

GitError failed(std::string message) { return GitError{GitError::Failed{std::move(message)}}; }

// The system's own text of a failure, without our context wording.
std::string system_text(const Error& error) {
  if (error.sys_errno() != 0) return std::strerror(error.sys_errno());
  return error.root_cause();
}

// Reads both pipes to their end together, so that neither can fill up and
// stall the child. Returns 0 or the errno of the failing read.
int drain_both(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      if (n == 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return 0;
}

}  // namespace

platform::SpawnOptions git_spawn_options(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv.push_back("git");
  for (auto& arg : git_fixed_prefix(dir)) options.argv.push_back(std::move(arg));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = git_environment();
  options.search_path = true;
  options.stdin_mode = platform::StdioMode::kNull;
  return options;
}

void stop_and_reap_git(platform::Child& child) {
  (void)child.signal(SIGKILL);
  (void)child.wait();
}

std::vector<std::string> git_fixed_prefix(const std::filesystem::path& dir) {
  return {"-C", dir.string(), "-c", "core.fsmonitor=", "-c", "diff.external=", "-c", "core.hooksPath=/dev/null"};
}

std::vector<std::string> git_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool drop = false;
    for (auto name : kRedirectingVariables) drop = drop || names_variable(text, name);
    for (auto name : kSetVariables) drop = drop || names_variable(text, name);
    if (!drop) env.emplace_back(text);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

Result<GitOutput, GitError> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run_git_in_environment(dir, args, git_environment());
}

Result<GitOutput, GitError> run_git_in_environment(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args,
                                                   std::vector<std::string> environment) {
  auto options = git_spawn_options(dir, args);
  options.env = std::move(environment);
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto spawned = platform::spawn_process(options);
  if (!spawned.ok()) {
    if (spawned.error().sys_errno() == ENOENT) return GitError{GitError::GitMissing{}};
    return failed(system_text(spawned.error()));
  }
  platform::Child child = std::move(spawned).value();
  GitOutput output;
  platform::UniqueFd out = std::move(child.stdout_pipe());
  platform::UniqueFd err = std::move(child.stderr_pipe());
  int read_error = drain_both(out.get(), err.get(), output.stdout_bytes, output.stderr_bytes);
  out.reset();
  err.reset();
  if (read_error != 0) {
    stop_and_reap_git(child);
    return failed(std::strerror(read_error));
  }
  auto status = child.wait();
  if (!status.ok()) return failed(system_text(status.error()));
  output.status = *status;
  return output;
}

std::optional<std::string> git_cat_blob(const std::filesystem::path& dir, const std::string& object,
                                        std::uint64_t limit) {
  auto options = git_spawn_options(dir, {"cat-file", "blob", "--end-of-options", object});
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kNull;
  auto spawned = platform::spawn_process(options);
  if (!spawned.ok()) return std::nullopt;
  platform::Child child = std::move(spawned).value();
  platform::UniqueFd out = std::move(child.stdout_pipe());

  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - bytes.size()));
    ssize_t n = ::read(out.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.reset();
      stop_and_reap_git(child);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  out.reset();
  if (bytes.size() > limit) {
    stop_and_reap_git(child);
    return std::nullopt;
  }
  auto status = child.wait();
  if (!status.ok() || !status->success()) return std::nullopt;
  return bytes;
}

}  // namespace vossik::daemon
