// How git saw one project's working tree, and the server-wide cache of
// those observations (one entry per project, replaced, never removed).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace vossik::mcp_server {

struct TreeObservation {
  // HEAD and whether `git status` listed anything.
  struct Measured {
    std::string head;  // first 12 characters of the commit id
    bool uncommitted_changes = false;
  };
  // HEAD read, but `git status` failed.
  struct ComparisonUnmeasured {
    std::string head;
    std::string reason;
  };
  // HEAD unreadable: not a checkout, no git, no commit yet.
  struct Unavailable {
    std::string reason;
  };
  struct NotAsked {};
  // Linked worktrees other than the observed one.
  struct Counted {
    std::uint64_t others = 0;
  };
  struct WorktreesUnmeasured {
    std::string reason;
  };

  std::variant<Unavailable, Measured, ComparisonUnmeasured> head;
  std::variant<NotAsked, Counted, WorktreesUnmeasured> worktrees;
};

// Held for the whole of an observation, git runs included: observations are
// serialised process-wide, and a burst of calls pays for one.
struct TreeStateCache {
  std::mutex mu;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, TreeObservation>> entries;
};

}  // namespace vossik::mcp_server
