#include "vossik/daemon/tree_state.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "vossik/daemon/git_runner.hpp"
#include "vossik/platform/thread.hpp"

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

TreeStateCache::~TreeStateCache() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

AgedTreeObservation TreeStateCache::handed(const Slot& slot, Clock::time_point now) const {
  const auto& [made_at, observation] = *slot.kept;
  return {observation, since(made_at, now), slot.ended && made_at <= *slot.ended};
}

void TreeStateCache::store(Slot& slot, const AgedTreeObservation& made, Clock::time_point before) {
  // Dated back by its age, never past the clock's epoch, and never later
  // than the moment it was asked for: an `end` while git ran may stand for
  // a change git did not see. One stopped at the time limit is dated when it
  // stopped, so that the calls queued behind it get it.
  const auto after = Clock::now();
  const auto back = std::min(made.age, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()));
  const auto made_at = made.observation.stopped_at_time_limit ? after - back : std::min(after - back, before);
  slot.kept = std::make_pair(made_at, made.observation);
  // The next one behind the calls waits as long as this one took: git then
  // holds at most half of one core while the tree keeps changing (a save
  // every 200 ms on the 35,689-file corpus, whose status takes 0.07-0.31 s).
  slot.not_before = after + (after - before);
}

void TreeStateCache::want(Slot& slot) {
  if (!slot.make || (slot.kept && slot.kept->second.stopped_at_time_limit)) return;
  slot.wanted = true;
  if (!worker_.joinable() && !stopping_) worker_ = std::thread([this] { work(); });
  changed_.notify_all();
}

void TreeStateCache::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    Slot* next = nullptr;
    std::optional<Clock::time_point> earliest;
    for (auto& [key, slot] : slots_) {
      if (!slot.wanted) continue;
      if (slot.not_before <= now) {
        next = &slot;
        break;
      }
      if (!earliest || slot.not_before < *earliest) earliest = slot.not_before;
    }
    if (next == nullptr || observing_) {
      if (earliest && !observing_) changed_.wait_until(lock, *earliest);
      else changed_.wait(lock);
      continue;
    }
    next->wanted = false;
    observing_ = true;
    current_ = next;
    // Nobody waits for an observation that replaces one kept (a call
    // meanwhile is answered with the kept one and its age): from the first
    // of them on, git and this thread yield the processor to the threads
    // that answer calls. A key's first observation is waited for.
    if (next->kept) platform::lower_current_thread_priority();
    const Make make = next->make;
    std::chrono::milliseconds limit = next->max_age;
    if (next->ended && limit.count() > 0)
      limit = std::max(std::chrono::milliseconds(1), std::min(limit, since(*next->ended, now)));
    lock.unlock();
    const AgedTreeObservation made = make(limit);
    lock.lock();
    store(*next, made, now);
    observing_ = false;
    current_ = nullptr;
    changed_.notify_all();
  }
}

AgedTreeObservation TreeStateCache::observe(const std::string& key, std::chrono::milliseconds max_age, Make make) {
  std::unique_lock<std::mutex> lock(mu_);
  Slot& slot = slots_[key];
  const auto now = Clock::now();
  slot.make = std::move(make);
  slot.max_age = max_age;
  slot.asked = now;
  if (slot.kept && slot.kept->second.stopped_at_time_limit) return handed(slot, now);
  if (max_age.count() == 0) {
    // The cache off: observed now, after the one under way (which may have
    // stopped at its limit: then that one is the answer).
    changed_.wait(lock, [&] { return !observing_; });
    if (slot.kept && slot.kept->second.stopped_at_time_limit) return handed(slot, Clock::now());
    observing_ = true;
    const Make own = slot.make;
    const auto before = Clock::now();
    lock.unlock();
    const AgedTreeObservation made = own(max_age);
    lock.lock();
    store(slot, made, before);
    observing_ = false;
    changed_.notify_all();
    return made;
  }
  if (slot.kept) {
    AgedTreeObservation kept = handed(slot, now);
    if (!kept.changed_since && kept.age < max_age) return kept;
    // One being made now answers the next calls (an end meanwhile asked
    // for another already).
    if (current_ != &slot) want(slot);
    return kept;
  }
  if (current_ != &slot) want(slot);
  changed_.wait(lock, [&] { return slot.kept.has_value() || stopping_; });
  if (!slot.kept) return {TreeObservation{TreeObservation::Unavailable{"the server is stopping"}, {}}, {}};
  return handed(slot, Clock::now());
}

void TreeStateCache::end(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  Slot& slot = slots_[key];
  slot.ended = slot.ended ? std::max(*slot.ended, now) : now;
  // Made behind the calls only for a key someone reads: nobody asked within
  // the age they allow, so none would be handed out before it lapsed.
  if (slot.max_age.count() > 0 && since(slot.asked, now) < slot.max_age) want(slot);
}

std::chrono::milliseconds TreeStateCache::limit(const std::string& key, std::chrono::milliseconds max_age) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(key);
  if (max_age.count() == 0 || it == slots_.end() || !it->second.ended) return max_age;
  return std::max(std::chrono::milliseconds(1), std::min(max_age, since(*it->second.ended, Clock::now())));
}

bool TreeStateCache::ended_within(const std::string& key, std::chrono::milliseconds age) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(key);
  return it != slots_.end() && it->second.ended && since(*it->second.ended, Clock::now()) < age;
}

void TreeStateCache::settle() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] {
    if (observing_) return false;
    for (const auto& [key, slot] : slots_)
      if (slot.wanted) return false;
    return true;
  });
}

}  // namespace vossik::daemon
