#include <random>

#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

void DispatcherInbox::deliver(platform::WatchBatch batch) {
  if (!tree_change_.load(std::memory_order_relaxed) && changes_tree(batch))
    tree_change_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    batches_.push_back(std::move(batch));
  }
  cv_.notify_all();
}

bool DispatcherInbox::has_unread() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& b : batches_)
    if (!b.is_errors()) return true;
  return false;
}

bool DispatcherInbox::changes_tree(const platform::WatchBatch& batch) const {
  for (const auto& e : batch.events) {
    if (e.rescan) return true;
    for (const auto& path : e.paths) {
      const std::filesystem::path rel = path.lexically_relative(root_);
      if (rel.empty() || *rel.begin() == "..") return true;
      bool own = *rel.begin() == ".vossik";
      for (const auto& part : rel) own = own || part == ".git";
      if (!own) return true;
    }
  }
  return false;
}

void DispatcherInbox::closed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_closed_ = true;
  }
  cv_.notify_all();
}

void DispatcherInbox::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

DispatcherInbox::Served DispatcherInbox::wait(std::optional<SteadyTime> pending, std::optional<SteadyTime> head_due,
                                              std::optional<SteadyTime> reconcile_due) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    Source ready[5];
    int n = 0;
    if (woken_) ready[n++] = Source::Wake;
    // The deferred re-walk waits while change batches are queued: it is for a
    // burst that has settled, and run in the middle of one (a branch switch of
    // 5,000 files, the writer about 100 s behind the events) it read every file
    // again and sent those whose updates were still on their way once more.
    if (pending && *pending <= now && batches_.empty()) ready[n++] = Source::Pending;
    if (head_due && *head_due <= now) ready[n++] = Source::Head;
    if (reconcile_due && *reconcile_due <= now) ready[n++] = Source::Reconcile;
    if (!batches_.empty()) ready[n++] = Source::Events;
    else if (events_closed_) ready[n++] = Source::EventsClosed;
    if (n > 0) {
      Served out;
      out.source = ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng)];
      if (out.source == Source::Events) {
        out.batch = std::move(batches_.front());
        batches_.pop_front();
      }
      return out;
    }
    std::optional<SteadyTime> nearest;
    for (const auto& d : {pending, head_due, reconcile_due})
      if (d && (!nearest || *d < *nearest)) nearest = d;
    if (nearest) cv_.wait_until(lock, *nearest);
    else cv_.wait(lock);
  }
}

}  // namespace vossik::indexer::watch
