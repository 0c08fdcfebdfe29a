// The soft re-walk: the whole tree walked again, every walked file handed to
// the per-path re-index, then every stored path the walk did not see deleted.
#include <unordered_set>

#include "files/paths_internal.hpp"
#include "vossik/platform/log.hpp"
#include "walk/walker_internal.hpp"
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

namespace fs = std::filesystem;

bool soft_rewalk(RewalkState& state, db::Connection& conn, const fs::path& root, const Extraction& ex,
                 pipeline::UpdateSender& writer, const std::atomic<bool>& stop, std::string_view reason,
                 platform::DirWatch* notifier) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (state.last_walk) {
    const auto since = now >= *state.last_walk ? now - *state.last_walk : SteadyTime::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(since) < kRewalkMinGap) {
      VOSSIK_DEBUG(kTarget, "soft re-walk suppressed (previous walk < 5s ago)", log::field("reason", reason));
      // A walk is owed either way: one that was pending, and a lost-events
      // signal, which nothing else would ever repeat.
      if (state.pending || reason == kReasonRescan) state.pending = *state.last_walk + kRewalkMinGap;
      return false;
    }
  }
  state.last_walk = now;
  state.pending.reset();
  VOSSIK_INFO(kTarget, "soft re-walk", log::field("reason", reason));
  {
    std::lock_guard<std::mutex> lock(state.reason->mu);
    state.reason->reason = reason;
  }
  files::clear_directory_cache(*state.ignore_filter);
  state.in_progress->store(true);

  std::unordered_set<std::string, pipeline::StringHash, std::equal_to<>> seen;
  bool cancelled = false;
  bool complete = false;
  std::optional<files::Walker> walker;
  if (auto w = files::Walker::over(state.ignore_filter, root); w.ok()) {
    walker.emplace(std::move(w).value());
  } else {
    // The root cannot be listed: it must never look like an empty project.
    VOSSIK_WARN(kTarget, "soft-rewalk: walking the root failed; skipping delete-reconcile",
                log::field("error", w.error()));
  }
  if (walker) {
    // The walked files a few hundred at a time, those to parse parsed
    // together on the pool first (as a batch's are), then each in turn.
    std::vector<fs::path> part;
    PreparsedFiles preparsed;
    const auto serve = [&] {
      preparse_changed(conn, root, ex, *state.ignore_filter, part, preparsed);
      for (const fs::path& path : part) {
        if (Status st = process_changed(conn, root, ex, *state.ignore_filter, writer, path, &preparsed); !st.ok())
          VOSSIK_WARN(kTarget, "soft-rewalk: process_changed failed", log::field("path", path),
                      log::field("error", st.error()));
      }
      part.clear();
      preparsed.clear();
    };
    while (auto entry = walker->next()) {
      if (stop.load()) {
        VOSSIK_DEBUG(kTarget, "soft re-walk cancelled (shutdown)");
        cancelled = true;
        break;
      }
      if (auto rel = files::relative_index_path(entry->path, root)) seen.insert(std::move(*rel));
      part.push_back(std::move(entry->path));
      if (part.size() >= kPreparsePart) serve();
    }
    if (!cancelled) serve();
    complete = !cancelled && !stop.load();
  }

  if (complete) {
    std::vector<std::string> stored;
    auto st = conn.for_each_row("SELECT path FROM files",
                                [&](const db::Statement& row) { stored.push_back(row.column_text(0)); });
    if (!st.ok()) {
      VOSSIK_WARN(kTarget, "soft-rewalk: stale-row SELECT failed; skipping delete-reconcile",
                  log::field("error", st.error()));
      stored.clear();
    }
    for (auto& path : stored) {
      if (seen.contains(path)) continue;
      // Rows under a directory that could not be listed stay: they were not
      // seen for a passing reason.
      if (walker->walk_incomplete_under(path)) continue;
      (void)writer.send(pipeline::FileUpdate::make_deleted(std::move(path)));
    }
  }
  // The walk's rules are the watch set's rules.
  if (notifier != nullptr) notifier->resync();

  state.in_progress->store(false);
  state.walks_done->fetch_add(1);
  return true;
}

}  // namespace vossik::indexer::watch
