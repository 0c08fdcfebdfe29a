/*
 * Merges bursts of file events so that each path yields one event after a quiet period. add finds
 * a path's entry through the map and merges into it, or appends a new entry to the list;
 * take_ready walks the list and removes what has been quiet long enough. Map and list have to
 * change together, because the map holds iterators into the list; these stay valid when other
 * entries are erased.
 */
#include <algorithm>

#include "watch_debounce_internal.hpp"

namespace vossik::platform {

std::string kind_debug(const WatchEvent& e) {
  switch (e.kind) {
    case WatchKind::Any: return "Any";
    case WatchKind::Access: return "Access(Any)";
    case WatchKind::Create: return "Create(Any)";
    case WatchKind::Remove: return "Remove(Any)";
    case WatchKind::Other: return "Other";
    // A modification needs the finer fields, so it leaves this switch for the next one, and a
    // rename goes on to the third.
    case WatchKind::Modify: break;
  }
  switch (e.modify) {
    case ModifyKind::Any: return "Modify(Any)";
    case ModifyKind::Data: return "Modify(Data(Any))";
    case ModifyKind::Metadata: return "Modify(Metadata(Any))";
    case ModifyKind::Other: return "Modify(Other)";
    case ModifyKind::Name: break;
  }
  switch (e.rename) {
    case RenameSide::From: return "Modify(Name(From))";
    case RenameSide::To: return "Modify(Name(To))";
    case RenameSide::Any: break;
  }
  return "Modify(Name(Any))";
}

namespace detail {

namespace {

bool is_name(const WatchEvent& e, RenameSide side) {
  return e.kind == WatchKind::Modify && e.modify == ModifyKind::Name && e.rename == side;
}
// The path is gone afterwards.
bool is_gone(const WatchEvent& e) { return e.kind == WatchKind::Remove || is_name(e, RenameSide::From); }

}  // namespace

WatchEvent merge_events(const WatchEvent& earlier, const WatchEvent& later) {
  if (is_gone(later)) return later;
  if (later.kind == WatchKind::Create) return later;
  if (is_name(later, RenameSide::To)) return later;
  if (later.kind == WatchKind::Modify) {
    // The path is still new to the receiver, so a later change doesn't turn its creation into a
    // mere modification.
    if (earlier.kind == WatchKind::Create || is_name(earlier, RenameSide::To)) return earlier;
    // A change after a removal means the path exists again, possibly with other content, so it is
    // passed on as a data change.
    if (is_gone(earlier)) {
      WatchEvent e = later;
      e.modify = ModifyKind::Data;
      e.rename = RenameSide::Any;
      return e;
    }
    // Keeps the data change, which a metadata event following it would otherwise hide.
    if (earlier.kind == WatchKind::Modify && earlier.modify == ModifyKind::Data &&
        later.modify == ModifyKind::Metadata)
      return earlier;
    return later;
  }
  // Access and the rest never hide what came before.
  if (earlier.kind == WatchKind::Access || earlier.kind == WatchKind::Any || earlier.kind == WatchKind::Other)
    return later;
  return earlier;
}

void Debouncer::add(WatchEvent event, WatchClock::time_point now) {
  // Events without a path share the empty key and so merge with each other.
  std::string key = event.paths.empty() ? std::string() : event.paths.front().native();
  if (auto it = by_path_.find(key); it != by_path_.end()) {
    it->second->event = merge_events(it->second->event, event);
    // Each event restarts the wait: with a 100 ms window, events at 0, 80 and 160 ms are ready at
    // 260 ms.
    it->second->last = now;
    return;
  }
  // Only a new path can pass the cap. Its event is dropped with the others, and the rescan stands
  // in for them all.
  if (order_.size() >= cap_) {
    overflow();
    return;
  }
  order_.push_back(Entry{key, std::move(event), now});
  by_path_.emplace(std::move(key), std::prev(order_.end()));
}

void Debouncer::overflow() {
  order_.clear();
  by_path_.clear();
  rescan_ = true;
}

std::vector<WatchEvent> Debouncer::take_ready(WatchClock::time_point now) {
  std::vector<WatchEvent> out;
  if (rescan_) {
    WatchEvent e;
    e.kind = WatchKind::Other;
    e.rescan = true;
    out.push_back(std::move(e));
    rescan_ = false;
  }
  for (auto it = order_.begin(); it != order_.end();) {
    if (now - it->last >= window_) {
      out.push_back(std::move(it->event));
      // The map entry goes first, because its key is read from the list entry erased next.
      by_path_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::chrono::milliseconds Debouncer::tick() const {
  // The lower limit matters for short windows: 2 ms / 4 is 0 in whole milliseconds and would
  // become 1 ms.
  return std::max(window_ / 4, std::chrono::milliseconds(1));
}

}  // namespace detail

}  // namespace vossik::platform
