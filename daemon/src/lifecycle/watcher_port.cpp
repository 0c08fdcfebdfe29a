// The indexer's watcher behind the daemon's view of one.
#include "git/kept_tree_state_internal.hpp"
#include "lifecycle/armed_watcher_internal.hpp"
#include "vossik/indexer/watch/watcher.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::daemon {

namespace {

namespace watch = indexer::watch;

// Holds the indexer's handle from a successful start until the first stop(). The getters
// dereference the optional unchecked, so they may be called only before stop() has emptied it.
class IndexerWatcher : public ArmedWatcher {
 public:
  explicit IndexerWatcher(watch::WatcherHandle handle) : handle_(std::move(handle)) {}
  bool writer_alive() const override { return handle_->writer_alive(); }
  bool dispatcher_alive() const override { return handle_->dispatcher_alive(); }
  std::uint64_t watches_refused() const override { return handle_->stats().watches_refused.load(); }
  bool rewalk_in_progress() const override { return handle_->rewalk_in_progress(); }
  std::string initial_stats() const override { return indexer::pipeline::debug_string(handle_->initial_stats()); }
  bool initial_resolution_deferred() const override { return handle_->initial_stats().resolution_deferred; }
  Status stop() override {
    // An earlier stop() emptied the handle, so a repeated call succeeds without doing anything.
    if (!handle_) return ok_status();
    auto stopped = watch::stop_watcher(std::move(*handle_));
    // Cleared before the result is looked at: a failed stop reports its error once, and the next
    // call returns ok instead of stopping a moved-from handle.
    handle_.reset();
    if (!stopped.ok()) return Error(std::move(stopped).error());
    return ok_status();
  }

 private:
  std::optional<watch::WatcherHandle> handle_;
};

}  // namespace

WatcherStarter indexer_watcher_starter() {
  // The arming is only borrowed for this call. The tree-change callback below holds its own copy
  // of the root's path, since it can run after this returns.
  return [](const WatcherArming& a) -> Result<std::unique_ptr<ArmedWatcher>> {
    watch::WatchOptions options;
    options.debounce = a.debounce;
    options.reconcile_interval = a.reconcile_interval;
    options.head_poll_interval = std::chrono::seconds(2);
    options.resolve_control = a.control;
    options.plugin_lane = a.lane;
    options.rewalk_on_ignore_change = true;
    // What git says about the tree changes with it: the kept observation
    // that answer provenance reports ends here, not at its time-to-live.
    options.on_tree_change = [key = a.root.native()] { kept_root_tree_state().end(key); };
    auto handle = watch::start_watcher(a.db, a.root, plugins::builtin_extractors(), options);
    // A failed start passes its error on and builds no wrapper, so an IndexerWatcher made here
    // begins with a handle.
    if (!handle.ok()) return Error(std::move(handle).error());
    return std::unique_ptr<ArmedWatcher>(std::make_unique<IndexerWatcher>(std::move(handle).value()));
  };
}

}  // namespace vossik::daemon
