// Instants at which a change passes the stages between the file system and a
// visible commit, and at which an arming passes its parts, for the watcher
// benchmark. Each stage keeps the first
// instant it was reached since the last reset; off by default (no clock reads).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace vossik::platform::stage_clock {

enum class Stage : std::size_t {
  NotifyRead,      // the notifier read the first event
  NotifyRelease,   // the notifier handed a debounced batch over
  DispatchServed,  // the dispatcher took the batch
  ProcessBegin,    // the per-path re-index of a regular file began
  ProcessSent,     // ... and sent its update to the writer
  WriterReceived,  // the writer took the first update into a batch
  CommitBegin,
  CommitEnd,
  ResolveBegin,
  ResolveEnd,
  ArmWatchSet,        // an arming registered its directory watches
  IntegrityBegin,     // the open sequence's integrity check
  IntegrityEnd,
  ReconcileBegin,     // an arming's initial reconciliation
  ReconcileEnd,
  Count,
};

void enable(bool on);
void reset();
void mark(Stage stage);
std::optional<std::chrono::steady_clock::time_point> at(Stage stage);

}  // namespace vossik::platform::stage_clock
