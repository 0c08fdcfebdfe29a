/*
 * Records when each stage was first reached, in one atomic slot per stage where 0 means not
 * reached. Marks count only while recording is enabled, and reset empties the slots for another
 * run.
 */
#include "vossik/platform/stage_clock.hpp"

#include <array>
#include <atomic>
#include <cstdint>

namespace vossik::platform::stage_clock {

namespace {

std::atomic<bool> g_on{false};
std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Stage::Count)> g_at{};

}  // namespace

void enable(bool on) { g_on.store(on, std::memory_order_relaxed); }

void reset() {
  for (auto& a : g_at) a.store(0, std::memory_order_relaxed);
}

void mark(Stage stage) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t none = 0;
  // The exchange succeeds only from 0, so the first mark wins: marks at ticks 500 and 900 leave
  // 500.
  g_at[static_cast<std::size_t>(stage)].compare_exchange_strong(none, now, std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> at(Stage stage) {
  const std::int64_t v = g_at[static_cast<std::size_t>(stage)].load(std::memory_order_relaxed);
  if (v == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(v));
}

}  // namespace vossik::platform::stage_clock
