#include "vossik/daemon/git_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "vossik/indexer/files/git_layout.hpp"
#include "vossik/platform/env.hpp"

extern char** environ;

namespace vossik::daemon {
namespace {

// Variables that would make git read another repository, index or object
// store than the one under the directory it is given.
constexpr std::array<std::string_view, 6> kRedirectingVariables{
    "GIT_DIR",           "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
// Set by us whatever the environment says. No command of ours goes to the
// network, so no transport is allowed: an allow-list naming none outranks
// any `protocol.*.allow` of the repository, and a partial clone asked for
// an object it lacks fails its fetch before the transport starts anything
// (verified on 2.39 for ssh with `core.sshCommand`, a local remote's
// `uploadpack` and `ext::`). Releases since May 2024 (2.39.4 and later, as
// Debian's 2.39.5) do not even try the fetch.
constexpr std::array<std::string_view, 4> kSetVariables{
    "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_ALLOW_PROTOCOL=", "GIT_NO_LAZY_FETCH=1"};

constexpr const char* kTimeLimitVariable = "VOSSIK_GIT_TIME_LIMIT_MS";

constexpr std::string_view kConfigCount = "GIT_CONFIG_COUNT";
constexpr std::string_view kConfigKey = "GIT_CONFIG_KEY_";
constexpr std::string_view kConfigValue = "GIT_CONFIG_VALUE_";

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Digits only (git's own reading takes no sign); nothing otherwise.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  return platform::parse_u64_strict(digits);
}

// The count of a GIT_CONFIG_COUNT entry, as git reads it (empty is 0, at
// most INT_MAX); nothing when git would refuse it.
std::optional<std::uint64_t> config_count(std::string_view entry) {
  std::string_view digits = entry.substr(kConfigCount.size() + 1);
  if (digits.empty()) return 0;
  auto count = digits_value(digits);
  if (!count || *count > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return count;
}

// The number n of a GIT_CONFIG_KEY_<n> or GIT_CONFIG_VALUE_<n> name.
std::optional<std::uint64_t> config_entry_number(std::string_view name) {
  if (name.starts_with(kConfigKey)) return digits_value(name.substr(kConfigKey.size()));
  if (name.starts_with(kConfigValue)) return digits_value(name.substr(kConfigValue.size()));
  return std::nullopt;
}

GitError failed(std::string message) { return GitError{GitError::Failed{std::move(message)}}; }

// The system's own text of a failure, without our context wording.
std::string system_text(const Error& error) {
  if (error.sys_errno() != 0) return std::strerror(error.sys_errno());
  return error.root_cause();
}

// The time left until `deadline` in whole milliseconds, rounded up so that
// a wait never ends just short of it; 0 once it passed.
std::chrono::milliseconds time_left(GitDeadline deadline) {
  const auto left = deadline.at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// The same as poll takes it.
int poll_milliseconds(GitDeadline deadline) {
  const auto ms = time_left(deadline).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// "90 s", or "1500 ms" for a limit of no whole seconds.
std::string limit_words(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

constexpr std::string_view kStoppedWords = " did not end within its time limit of ";

std::mutex stops_mu;
std::map<std::string, std::string>& stops() {
  static auto* kept = new std::map<std::string, std::string>();  // never destroyed: git threads outlive main
  return *kept;
}

std::string stop_key(const std::filesystem::path& dir) {
  std::string key = dir.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Sentinel of `drain_both`: the deadline passed before both pipes ended.
constexpr int kDrainTimedOut = -1;

// Reads both pipes to their end together, so that neither can fill up and
// stall the child. Returns 0, the errno of the failing read, or
// `kDrainTimedOut`.
int drain_both(int out_fd, int err_fd, std::string& out, std::string& err, GitDeadline deadline) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    int rc = ::poll(fds.data(), fds.size(), poll_milliseconds(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) {
      if (std::chrono::steady_clock::now() >= deadline.at) return kDrainTimedOut;
      continue;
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

std::chrono::milliseconds git_time_limit() {
  // At most a day: a deadline that far off is no limit, and the clock's
  // arithmetic stays far from its end.
  constexpr std::uint64_t kLongest = 24ull * 3600 * 1000;
  auto set = platform::env_u64(kTimeLimitVariable, platform::EnvTrim::kTrim);
  if (!set || *set == 0) return kGitTimeLimit;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*set, kLongest)));
}

GitDeadline git_deadline() {
  const auto limit = git_time_limit();
  return {std::chrono::steady_clock::now() + limit, limit};
}

GitDeadline git_deadline_within(std::chrono::milliseconds limit) {
  limit = std::min(limit, git_time_limit());
  return {std::chrono::steady_clock::now() + limit, limit};
}

std::string git_time_limit_text(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::string_view command;
  for (std::size_t i = 0; i < args.size() && command.empty(); ++i) {
    if (args[i] == "-c") ++i;
    else command = args[i];
  }
  return "`git " + std::string(command) + "`" + std::string(kStoppedWords) + limit_words(limit) +
         " and was stopped (a repository can make git wait for ever: a FIFO that its configuration or its .git "
         "names, for one)";
}

std::optional<std::string> git_time_limit_words(std::string_view text) {
  const std::size_t at = text.find(kStoppedWords);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = text.rfind("`git ", at);
  return std::string(text.substr(start == std::string_view::npos ? 0 : start));
}

void remember_git_stop(const std::filesystem::path& dir, std::string words) {
  std::lock_guard lock(stops_mu);
  stops().try_emplace(stop_key(dir), std::move(words));
}

std::optional<std::string> remembered_git_stop(const std::filesystem::path& dir) {
  std::lock_guard lock(stops_mu);
  auto it = stops().find(stop_key(dir));
  if (it == stops().end()) return std::nullopt;
  return it->second;
}

bool git_pipe_ready(int fd, short events, GitDeadline deadline) {
  pollfd one{fd, events, 0};
  for (;;) {
    int rc = ::poll(&one, 1, poll_milliseconds(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && std::chrono::steady_clock::now() >= deadline.at) return false;
  }
}

platform::SpawnOptions git_spawn_options(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                         const GitConfigOverrides& overrides) {
  platform::SpawnOptions options;
  options.argv.push_back("git");
  for (auto& arg : git_fixed_prefix(dir)) options.argv.push_back(std::move(arg));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = git_environment(overrides);
  options.search_path = true;
  options.stdin_mode = platform::StdioMode::kNull;
  options.group = platform::ProcessGroupMode::kNewGroup;
  return options;
}

void stop_and_reap_git(platform::Child& child) {
  // The group outlives its leader until the leader is reaped, so whatever
  // git started is reached too.
  if (!child.signal_group(SIGKILL).ok()) (void)child.signal(SIGKILL);
  (void)child.wait();
}

std::optional<platform::ExitStatus> reap_git_by(platform::Child& child, GitDeadline deadline) {
  auto status = child.wait_for(time_left(deadline));
  if (status.ok() && *status) return **status;
  stop_and_reap_git(child);
  return std::nullopt;
}

std::vector<std::string> git_fixed_prefix(const std::filesystem::path& dir) {
  return {"-C", dir.string(), "-c", "core.fsmonitor=", "-c", "diff.external=", "-c", "core.hooksPath=/dev/null"};
}

std::vector<std::string> git_environment(const GitConfigOverrides& overrides) {
  // Entries of the user's own GIT_CONFIG_COUNT are kept (an administrator's
  // safe.directory may live there) and ours numbered after them; a count
  // git would refuse is replaced with ours.
  std::uint64_t first = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (variable_name(text) != kConfigCount) continue;
    first = config_count(text).value_or(0);
  }
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = variable_name(text);
    bool drop = false;
    for (auto variable : kRedirectingVariables) drop = drop || name == variable;
    for (auto set : kSetVariables) drop = drop || name == variable_name(set);
    if (!overrides.empty()) {
      drop = drop || name == kConfigCount;
      auto n = config_entry_number(name);
      drop = drop || (n && *n >= first);
    }
    if (!drop) env.emplace_back(text);
  }
  for (auto set : kSetVariables) env.emplace_back(set);
  if (!overrides.empty()) {
    env.push_back(std::string(kConfigCount) + "=" + std::to_string(first + overrides.size()));
    for (std::size_t i = 0; i < overrides.size(); ++i) {
      const std::string n = std::to_string(first + i);
      env.push_back(std::string(kConfigKey) + n + "=" + overrides[i].key);
      env.push_back(std::string(kConfigValue) + n + "=" + overrides[i].value);
    }
  }
  return env;
}

std::optional<GitError> git_layout_refusal(const std::filesystem::path& dir) {
  const indexer::files::GitLayoutFound found = indexer::files::find_git_layout(dir);
  if (const auto* refused = std::get_if<indexer::files::GitLayoutRefused>(&found))
    return GitError{GitError::NotAWorkTree{dir.string(), indexer::files::git_layout_refusal_text(*refused)}};
  return std::nullopt;
}

Result<GitOutput, GitError> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    GitDeadline deadline) {
  return run_git_in_environment(dir, args, git_environment(), deadline);
}

Result<GitOutput, GitError> run_git_in_environment(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args,
                                                   std::vector<std::string> environment, GitDeadline deadline) {
  if (auto refused = git_layout_refusal(dir)) return std::move(*refused);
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
  int read_error = drain_both(out.get(), err.get(), output.stdout_bytes, output.stderr_bytes, deadline);
  out.reset();
  err.reset();
  auto stopped_at_limit = [&] {
    stop_and_reap_git(child);
    std::string words = git_time_limit_text(args, deadline.limit);
    remember_git_stop(dir, words);
    return failed(std::move(words));
  };
  if (read_error == kDrainTimedOut) return stopped_at_limit();
  if (read_error != 0) {
    stop_and_reap_git(child);
    return failed(std::strerror(read_error));
  }
  // Both outputs ended; a child that then still does not exit is stopped
  // at the same deadline.
  auto status = child.wait_for(time_left(deadline));
  if (!status.ok()) {
    stop_and_reap_git(child);
    return failed(system_text(status.error()));
  }
  if (!*status) return stopped_at_limit();
  output.status = **status;
  return output;
}

std::optional<std::string> git_cat_blob(const std::filesystem::path& dir, const std::string& object,
                                        std::uint64_t limit) {
  if (git_layout_refusal(dir)) return std::nullopt;
  const GitDeadline deadline = git_deadline();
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
    if (!git_pipe_ready(out.get(), POLLIN, deadline)) {
      out.reset();
      stop_and_reap_git(child);
      return std::nullopt;
    }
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
  auto status = reap_git_by(child, deadline);
  if (!status || !status->success()) return std::nullopt;
  return bytes;
}

}  // namespace vossik::daemon
