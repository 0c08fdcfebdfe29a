// Lists written straight into a reply's text, item by item.
#pragma once

#include <string>

namespace vossik::daemon::wire {

// `[item, ...]`, each item written by `append`.
template <class Items, class F>
void append_list(std::string& out, const Items& items, F&& append) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    append(out, item);
  }
  out += ']';
}

}  // namespace vossik::daemon::wire
