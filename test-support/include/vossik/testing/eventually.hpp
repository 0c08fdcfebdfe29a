// Waiting for what another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace vossik::testing {

// Whether `pred` holds within `limit`, asked every 20 ms. The limits are
// generous: the suite runs on loaded machines.
template <class F>
bool eventually(F&& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace vossik::testing
