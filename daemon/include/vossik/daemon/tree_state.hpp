// How git sees a project's working tree, as answer provenance reports it:
// one observation made by running git, and the cache that keeps one per key
// for as long as its caller allows. The MCP server keeps one per project;
// the daemon keeps its root's, so every fresh server of a project that asks
// it shares one observation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

// An observation and how long ago it was made.
struct AgedTreeObservation {
  TreeObservation observation;
  std::chrono::milliseconds age{0};
};

// How long one observation may take, its commands together. Every reply of
// a tool carries one, so a repository that makes git wait (a FIFO that its
// configuration names, say) costs the call this much once, not git's whole
// limit. `status` of the mixed benchmark corpus committed as one repository
// (35,689 files) took 0.31 s with a cold page cache and 0.07 s warm: 5 s is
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
// when the tree is known to have changed.
class TreeStateCache {
 public:
  // Makes an observation no older than the limit it is given.
  using Make = std::function<AgedTreeObservation(std::chrono::milliseconds max_age)>;

  // The kept observation of `key` while younger than `max_age` (zero: none
  // is young enough) and made after the key's last `end`, else the one
  // `make` gives, kept as made `age` ago. `make` is handed `limit(key,
  // max_age)`. The lock is held while `make` runs: observations are
  // serialised per cache, and a burst of calls pays for one. One stopped at
  // its time limit (which the observation holds the lock no longer than) is
  // handed out for the life of the cache, whatever age the caller allows and
  // whatever ended since: the calls that queued behind it, and every later
  // one, get its failure at once instead of each waiting the whole limit in
  // turn for the same end. A repository made to block git keeps blocking it.
  AgedTreeObservation observe(const std::string& key, std::chrono::milliseconds max_age, const Make& make);

  // Ends what is kept for `key` now: no observation made before this moment
  // is handed out again. Never waits for an observation being made (the
  // watcher calls it for every change it sees), and one in progress when
  // it is called counts as made before it.
  void end(const std::string& key);

  // `max_age`, shortened to the time since `key` last ended: the age an
  // observation of `key` may have that tells nothing older than that end.
  std::chrono::milliseconds limit(const std::string& key, std::chrono::milliseconds max_age) const;

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> ended_at(const std::string& key) const;

  std::mutex mu_;
  std::map<std::string, std::pair<Clock::time_point, TreeObservation>> entries_;
  // Apart from `mu_`, which is held while git runs.
  mutable std::mutex ended_mu_;
  std::map<std::string, Clock::time_point> ended_;
};

}  // namespace vossik::daemon
