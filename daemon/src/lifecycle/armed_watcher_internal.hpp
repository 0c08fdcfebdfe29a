// The daemon's view of a watcher: what the main loop polls and how it stops
// one, and how a new one is armed. The real one wraps the indexer's watcher;
// tests script their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "queries/status/serving_status_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

class ArmedWatcher {
 public:
  virtual ~ArmedWatcher() = default;
  virtual bool writer_alive() const = 0;
  virtual bool dispatcher_alive() const = 0;
  // Directory watch registrations the system refused so far.
  virtual std::uint64_t watches_refused() const = 0;
  virtual bool rewalk_in_progress() const = 0;
  // The initial reconciliation's statistics in their debug form.
  virtual std::string initial_stats() const = 0;
  // Whether the initial reconciliation's resolution gave way to a change and
  // was left to the writer.
  virtual bool initial_resolution_deferred() const { return false; }
  // Ends both threads; the writer's error, if any.
  virtual Status stop() = 0;
};

struct WatcherArming {
  std::filesystem::path db;
  std::filesystem::path root;
  std::chrono::milliseconds debounce{200};
  std::optional<std::chrono::milliseconds> reconcile_interval;
  std::shared_ptr<indexer::pipeline::ResolveControl> control;
  std::shared_ptr<const indexer::generations::PluginHost> lane;
};

// Blocking: the initial reconciliation runs inside. The error carries the
// watcher's own text ("starting watcher: " is added by the caller).
using WatcherStarter = std::function<Result<std::unique_ptr<ArmedWatcher>>(const WatcherArming&)>;

// The indexer's watcher; empty when this build has none.
WatcherStarter indexer_watcher_starter();

// What the status queries see of the armed watcher. The lifecycle detaches
// it before the watcher stops, so a query never reaches a stopped one.
class ArmedWatcherView : public WatcherStatus {
 public:
  explicit ArmedWatcherView(const ArmedWatcher* watcher) : watcher_(watcher) {}
  bool rewalk_in_progress() const override {
    std::lock_guard lk(mu_);
    return watcher_ != nullptr && watcher_->rewalk_in_progress();
  }
  void detach() {
    std::lock_guard lk(mu_);
    watcher_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  const ArmedWatcher* watcher_;
};

}  // namespace vossik::daemon
