// How git sees a project's working tree, as answer provenance reports it:
// one observation made by running git, and the cache that keeps one per key
// for as long as its caller allows. The MCP server keeps one per project;
// the daemon keeps its root's, so every fresh server of a project that asks
// it shares one observation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace vossik::daemon {

struct TreeObservation {
  // HEAD and whether `git status` listed anything.
  struct Measured {
    std::string head;  // first 12 characters of the commit id
    bool uncommitted_changes = false;
    friend bool operator==(const Measured&, const Measured&) = default;
  };
  // HEAD read, but `git status` failed.
  struct ComparisonUnmeasured {
    std::string head;
    std::string reason;
    friend bool operator==(const ComparisonUnmeasured&, const ComparisonUnmeasured&) = default;
  };
  // HEAD unreadable: not a checkout, no git, no commit yet.
  struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct NotAsked {
    friend bool operator==(const NotAsked&, const NotAsked&) = default;
  };
  // Linked worktrees other than the observed one.
  struct Counted {
    std::uint64_t others = 0;
    friend bool operator==(const Counted&, const Counted&) = default;
  };
  struct WorktreesUnmeasured {
    std::string reason;
    friend bool operator==(const WorktreesUnmeasured&, const WorktreesUnmeasured&) = default;
  };

  std::variant<Unavailable, Measured, ComparisonUnmeasured> head;
  std::variant<NotAsked, Counted, WorktreesUnmeasured> worktrees;
  // git's time limit stopped the observation (its reason says so). Known to
  // whoever made it; the wire form does not carry it.
  bool stopped_at_time_limit = false;
  friend bool operator==(const TreeObservation&, const TreeObservation&) = default;
};

// An observation, how long ago it was made, and whether the tree was seen
// to change after it was made (a newer one is then being made).
struct AgedTreeObservation {
  TreeObservation observation;
  std::chrono::milliseconds age{0};
  bool changed_since = false;
};

// How long one observation may take, its commands together. Every reply of
// a tool carries one, so a repository that makes git wait (a FIFO that its
// configuration names, say) costs the call this much once, not git's whole
// limit. `status` of the mixed benchmark corpus committed as one repository
// (35,689 files) takes 0.31 s with a cold page cache and 0.07 s warm: 5 s is
// sixteen times the cold figure.
inline constexpr std::chrono::seconds kTreeObservationTimeLimit{5};

// `rev-parse --is-inside-work-tree HEAD`, then (with a HEAD) `status
// --porcelain --untracked-files=normal --ignore-submodules=all` (only when
// the root is inside git's work tree) and `worktree list --porcelain`, with
// the repository's filter drivers off (a driver that cannot be switched off
// leaves HEAD unavailable, and runs none of them). All of them within
// `kTreeObservationTimeLimit` (or git's own limit when that is shorter): a
// command stopped at it ends the observation, and what it did not get says
// so. Never fails: every failure is a reason inside the observation.
TreeObservation observe_tree_afresh(const std::filesystem::path& root);

// Observations kept per key, each replaced, never removed, and ended early
// when the tree is known to have changed. A call is answered from what is
// kept and never waits for git but for the very first observation of a key:
// a kept one that is too old or ended is handed out as it is, with its age
// and whether a change came after it, while a new one is made behind the
// calls (one git observation at a time per cache; every end and every call
// that comes meanwhile is answered by the next one). The first of a key is
// made the same way, and the calls that need it wait for it.
class TreeStateCache {
 public:
  // Makes an observation no older than the limit it is given.
  using Make = std::function<AgedTreeObservation(std::chrono::milliseconds max_age)>;

  TreeStateCache() = default;
  TreeStateCache(const TreeStateCache&) = delete;
  TreeStateCache& operator=(const TreeStateCache&) = delete;
  // Waits for an observation being made (at most its time limit).
  ~TreeStateCache();

  // The kept observation of `key`: current (no `changed_since`) while
  // younger than `max_age` and made after the key's last `end`; past either,
  // handed out all the same, and a new one is made behind the call with
  // `make` (which must own what it reads: it may run after this call
  // returned). None kept yet: waits for the first. A `max_age` of zero turns
  // the cache off: the call observes itself, after the observation under way
  // (if any) is done. `make` is handed `limit(key, max_age)`, and what it
  // makes is kept as made `age` ago. One stopped at its time limit is handed
  // out for the life of the cache, whatever age the caller allows and
  // whatever ended since: the calls that queued behind it, and every later
  // one, get its failure at once instead of each waiting the whole limit in
  // turn for the same end. A repository made to block git keeps blocking it.
  AgedTreeObservation observe(const std::string& key, std::chrono::milliseconds max_age, Make make);

  // Ends what is kept for `key` now: an observation made before this moment
  // is handed out as changed since, and one being made when it is called
  // counts as made before it. When `key` was asked for within the age its
  // last caller allowed, a new observation is made behind the calls. Never
  // waits for git (the watcher calls it for every change it sees).
  void end(const std::string& key);

  // `max_age`, shortened to the time since `key` last ended (but never to
  // zero, which turns the cache off): the age an observation of `key` may
  // have that tells nothing older than that end.
  std::chrono::milliseconds limit(const std::string& key, std::chrono::milliseconds max_age) const;

  // Whether `key` last ended after the moment `age` ago (in whole
  // milliseconds: an end within the same one is not counted).
  bool ended_within(const std::string& key, std::chrono::milliseconds age) const;

  // Waits until no observation is being made or wanted (for the tests).
  void settle();

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::optional<std::pair<Clock::time_point, TreeObservation>> kept;  // made at
    std::optional<Clock::time_point> ended;
    Make make;  // the last caller's
    std::chrono::milliseconds max_age{0};
    Clock::time_point asked{};
    bool wanted = false;             // to be made behind the calls
    Clock::time_point not_before{};  // when it may start
  };
  AgedTreeObservation handed(const Slot& slot, Clock::time_point now) const;
  void store(Slot& slot, const AgedTreeObservation& made, Clock::time_point before);
  // Asks the worker for a new observation of `slot` (starting it when none runs).
  void want(Slot& slot);
  void work();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Slot> slots_;
  bool observing_ = false;  // git runs for this cache now
  const Slot* current_ = nullptr;  // the slot the worker observes now
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vossik::daemon
