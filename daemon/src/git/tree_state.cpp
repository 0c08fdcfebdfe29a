#include "vossik/daemon/tree_state.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "vossik/daemon/git_runner.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kOutsideWorkTree =
    "the project root is not inside the work tree git uses for this repository (core.worktree)";

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
  return std::string(text);
}

bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

TreeObservation observe_tree_afresh(const std::filesystem::path& root) {
  TreeObservation observation;
  // The whole observation runs within one time limit, since a cache holds
  // its lock meanwhile; once a command was stopped at it, none follows.
  const GitDeadline deadline = git_deadline_within(kTreeObservationTimeLimit);
  auto stopped = [&] { return std::chrono::steady_clock::now() >= deadline.at; };
  // One listing of the repository's filter drivers serves the three commands.
  auto listed = repository_filter_overrides(root, deadline);
  if (!listed.ok()) {
    observation.head = TreeObservation::Unavailable{git_error_text(listed.error())};
    observation.stopped_at_time_limit = stopped();
    return observation;
  }
  const GitConfigOverrides overrides = std::move(listed).value();
  // Where the root lies is asked with HEAD, in the same process.
  auto head = run_git_with_overrides(root, overrides, {"rev-parse", "--is-inside-work-tree", "HEAD"}, deadline);
  if (!head.ok()) {
    observation.head = TreeObservation::Unavailable{git_error_text(head.error())};
    observation.stopped_at_time_limit = stopped();
    return observation;
  }
  if (!head->success()) {
    observation.head =
        TreeObservation::Unavailable{git_failure_reason(head->stderr_bytes, "git rev-parse HEAD failed")};
    return observation;
  }
  const std::vector<std::string> printed = split_lines(head->stdout_bytes);
  const bool inside = !printed.empty() && trim_ascii(printed[0]) == "true";
  const std::string oid = printed.size() < 2 ? std::string() : trim_ascii(printed[1]);
  if (!is_hex(oid)) {
    observation.head = TreeObservation::Unavailable{"git rev-parse HEAD printed no oid"};
    return observation;
  }
  const std::string short_head = oid.substr(0, 12);

  // A repository whose core.worktree names another directory would have
  // status walk that one (all of "/", say), outside the project: not asked.
  // A submodule is a repository of its own: its status would run the
  // programs its own configuration names, which no override here reaches.
  std::optional<Result<GitOutput, GitError>> status;
  if (inside)
    status = run_git_with_overrides(
        root, overrides, {"status", "--porcelain", "--untracked-files=normal", "--ignore-submodules=all"}, deadline);
  if (!status) {
    observation.head = TreeObservation::ComparisonUnmeasured{short_head, std::string(kOutsideWorkTree)};
  } else if (!status->ok()) {
    const std::string reason = git_error_text(status->error());
    observation.head = TreeObservation::ComparisonUnmeasured{short_head, reason};
    if (stopped()) {
      observation.worktrees = TreeObservation::WorktreesUnmeasured{reason};
      observation.stopped_at_time_limit = true;
      return observation;
    }
  } else if (!(*status)->success()) {
    observation.head = TreeObservation::ComparisonUnmeasured{
        short_head, git_failure_reason((*status)->stderr_bytes, "git status failed")};
  } else {
    bool dirty = false;
    for (const std::string& line : split_lines((*status)->stdout_bytes)) dirty = dirty || !is_blank(line);
    observation.head = TreeObservation::Measured{short_head, dirty};
  }

  auto worktrees = run_git_with_overrides(root, overrides, {"worktree", "list", "--porcelain"}, deadline);
  if (!worktrees.ok()) {
    observation.worktrees = TreeObservation::WorktreesUnmeasured{git_error_text(worktrees.error())};
    observation.stopped_at_time_limit = stopped();
  } else if (!worktrees->success()) {
    observation.worktrees = TreeObservation::WorktreesUnmeasured{
        git_failure_reason(worktrees->stderr_bytes, "git worktree list failed")};
  } else {
    std::uint64_t count = 0;
    for (const std::string& line : split_lines(worktrees->stdout_bytes))
      if (line.size() > 8 && line.starts_with("worktree ")) ++count;
    observation.worktrees = TreeObservation::Counted{count == 0 ? 0 : count - 1};
  }
  return observation;
}

namespace {

std::chrono::milliseconds since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
  // In milliseconds: a limit near their maximum would overflow the clock's
  // own unit. A clock that went backwards gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      now > then ? now - then : std::chrono::steady_clock::duration::zero());
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> TreeStateCache::ended_at(const std::string& key) const {
  std::lock_guard<std::mutex> lock(ended_mu_);
  auto it = ended_.find(key);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

void TreeStateCache::end(const std::string& key) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(ended_mu_);
  auto& at = ended_[key];
  at = std::max(at, now);
}

std::chrono::milliseconds TreeStateCache::limit(const std::string& key, std::chrono::milliseconds max_age) const {
  auto ended = ended_at(key);
  if (!ended) return max_age;
  return std::min(max_age, since(*ended, Clock::now()));
}

AgedTreeObservation TreeStateCache::observe(const std::string& key, std::chrono::milliseconds max_age,
                                            const Make& make) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto before = Clock::now();
  const auto ended = ended_at(key);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const auto age = since(it->second.first, before);
    const bool made_since_end = !ended || it->second.first > *ended;
    if (max_age.count() != 0 && made_since_end && age < max_age) return {it->second.second, age};
    // Observing again would wait the whole time limit out again, in every
    // call, for the same end: a stopped one is kept for good.
    if (it->second.second.stopped_at_time_limit) return {it->second.second, age};
  }
  AgedTreeObservation made = make(limit(key, max_age));
  // Dated back by its age, never past the clock's epoch, and never later
  // than the moment it was asked for: an `end` while git ran may stand for
  // a change git did not see. One stopped at the time limit is dated when it
  // stopped, so that the calls queued behind it get it.
  const auto after = Clock::now();
  const auto back = std::min(made.age, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()));
  const auto made_at = made.observation.stopped_at_time_limit ? after - back : std::min(after - back, before);
  entries_.insert_or_assign(key, std::make_pair(made_at, made.observation));
  return made;
}

}  // namespace vossik::daemon
