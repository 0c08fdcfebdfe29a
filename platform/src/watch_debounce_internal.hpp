// The notifier's pending set: events merged per path until the path has been
// quiet for the debounce window, delivered in order of first appearance.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "vossik/platform/dir_watch.hpp"

namespace vossik::platform::detail {

using WatchClock = std::chrono::steady_clock;

// The event that keeps the final state of a path: remove then create gives
// create, create then modify gives create, anything then remove gives
// remove, a rename keeps its name kind.
WatchEvent merge_events(const WatchEvent& earlier, const WatchEvent& later);

class Debouncer {
 public:
  Debouncer(std::chrono::milliseconds window, std::size_t cap) : window_(window), cap_(cap == 0 ? 1 : cap) {}

  // Adds one single-path event seen at `now`.
  void add(WatchEvent event, WatchClock::time_point now);
  // Drops everything pending for one rescan event.
  void overflow();
  // The rescan event (if any) and every path quiet for the window at `now`,
  // removed from the set.
  std::vector<WatchEvent> take_ready(WatchClock::time_point now);

  bool empty() const { return order_.empty() && !rescan_; }
  std::size_t size() const { return order_.size(); }
  // How often a pending set is looked at: a quarter of the window, at least 1 ms.
  std::chrono::milliseconds tick() const;

 private:
  struct Entry {
    std::string key;
    WatchEvent event;
    WatchClock::time_point last;
  };
  std::chrono::milliseconds window_;
  std::size_t cap_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
  bool rescan_ = false;
};

}  // namespace vossik::platform::detail
