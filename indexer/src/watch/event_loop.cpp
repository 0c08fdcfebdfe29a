// The dispatcher's event loop: change batches, the deferred re-walk, the HEAD
// poll and the periodic reconcile turned into index work for the writer.
#include <sys/stat.h>

#include <cerrno>

#include "files/file_times_internal.hpp"
#include "files/paths_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"
#include "walk/walker_internal.hpp"
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

namespace fs = std::filesystem;
using platform::ModifyKind;
using platform::WatchEvent;
using platform::WatchKind;

namespace {

constexpr std::string_view kEnospcWarning =
    "inotify watch limit hit (ENOSPC). raise fs.inotify.max_user_watches (e.g. `sudo sysctl "
    "fs.inotify.max_user_watches=524288`)";

// `dir` is `path` or one of its ancestors, component by component.
bool at_or_below(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

void reconcile_directory(DispatchContext& ctx, const fs::path& dir, std::vector<fs::path>& reconciled) {
  for (const auto& done : reconciled)
    if (at_or_below(dir, done)) return;
  reconciled.push_back(dir);
  // A file replaced by a directory of the same name.
  if (auto rel = files::relative_index_path(dir, ctx.root); rel && stored_file_stat(ctx.db(), *rel))
    (void)ctx.writer.send(pipeline::FileUpdate::make_deleted(std::move(*rel)));

  std::vector<fs::path> files;
  if (auto walker = files::Walker::over(ctx.rewalk.ignore_filter, dir); walker.ok()) {
    while (auto entry = walker->next())
      if (entry->is_regular) files.push_back(std::move(entry->path));
  }
  for (const auto& file : files) {
    if (ctx.stop->load()) {
      VOSSIK_DEBUG(kTarget, "directory reconcile cancelled (shutdown)", log::field("dir", dir));
      return;
    }
    if (Status st = process_changed(ctx.db(), ctx.root, ctx.ex, ctx.filter(), ctx.writer, file); !st.ok())
      VOSSIK_WARN(kTarget, "directory reconcile: process_changed failed", log::field("path", file),
                  log::field("error", st.error()));
  }
  VOSSIK_DEBUG(kTarget, "reconciled a directory event", log::field("dir", dir), log::field("armed", 0),
               log::field("refused", 0));
}

// The rows of a path the walk skips: its own row (a regular file it held
// before), and for a link also the rows below it (a directory it replaced).
// A path below an ignored directory has none: the walk never entered it.
void remove_ignored_rows(DispatchContext& ctx, const fs::path& path, const files::IgnoreVerdict& verdict) {
  auto rel = files::relative_index_path(path, ctx.root);
  if (!rel) return;
  if (!verdict.relative_path.empty() && verdict.relative_path != *rel) return;
  if (verdict.kind == files::IgnoreVerdict::Kind::Symlink) (void)subtree_purge(ctx, *rel);
  if (stored_file_stat(ctx.db(), *rel)) {
    VOSSIK_DEBUG(kTarget, "a path the walk skips left the index", log::field("path", path),
                 log::field("reason", std::string(files::walk_state_name(files::walk_state_from_verdict(verdict)))));
    (void)ctx.writer.send(pipeline::FileUpdate::make_deleted(std::move(*rel)));
  }
}

Status dispatch_kind(DispatchContext& ctx, const WatchEvent& event, const fs::path& path) {
  switch (event.kind) {
    case WatchKind::Create:
      return process_changed(ctx.db(), ctx.root, ctx.ex, ctx.filter(), ctx.writer, path, &ctx.preparsed);
    case WatchKind::Modify:
      if (event.modify == ModifyKind::Any) {
        auto rel = files::relative_index_path(path, ctx.root);
        std::optional<StoredFileStat> stored = rel ? stored_file_stat(ctx.db(), *rel) : std::nullopt;
        struct stat st {};
        if (stored && ::stat(path.c_str(), &st) == 0 && files::mtime_ns_from_stat(st) == stored->mtime_ns &&
            static_cast<std::uint64_t>(st.st_size) == stored->size)
          return ok_status();
      }
      return process_changed(ctx.db(), ctx.root, ctx.ex, ctx.filter(), ctx.writer, path, &ctx.preparsed);
    case WatchKind::Remove:
      if (auto rel = files::relative_index_path(path, ctx.root))
        (void)ctx.writer.send(pipeline::FileUpdate::make_deleted(std::move(*rel)));
      return ok_status();
    case WatchKind::Any:
    case WatchKind::Access:
    case WatchKind::Other:
      return ok_status();
  }
  return ok_status();
}

void tree_changed(DispatchContext& ctx) {
  if (ctx.on_tree_change) ctx.on_tree_change();
}

Status handle_path(DispatchContext& ctx, const WatchEvent& event, const fs::path& path,
                   std::vector<fs::path>& reconciled) {
  // 1. Ignore files first: ".git/info/exclude" lies inside an ignored directory.
  const files::IgnoreFileChange change = files::forget_records_for_changed_path(ctx.filter(), path);
  if (change != files::IgnoreFileChange::None) {
    tree_changed(ctx);
    if (change == files::IgnoreFileChange::IgnoreFile && ctx.rewalk.rewalk_on_ignore_change)
      ctx.rewalk.pending = std::chrono::steady_clock::now() + kIgnoreRewalkDelay;
    if (ctx.notifier) ctx.notifier->resync();
    return ok_status();
  }
  // 2. and 3. The ignore decision as a file, then as a directory. What the
  // walk would not index leaves the index now, not at the next re-walk: a
  // file replaced by a link (or a directory by one) is removed like a
  // deleted one.
  const files::IgnoreVerdict verdict = files::is_path_ignored(ctx.filter(), path, false);
  if (verdict.ignored()) {
    remove_ignored_rows(ctx, path, verdict);
    return ok_status();
  }
  struct stat lst {};
  const bool lstat_ok = ::lstat(path.c_str(), &lst) == 0;
  const bool is_dir = lstat_ok && S_ISDIR(lst.st_mode);
  if (is_dir || (!lstat_ok && errno != ENOENT && errno != ENOTDIR)) {
    if (const auto as_dir = files::is_path_ignored(ctx.filter(), path, true); as_dir.ignored()) {
      remove_ignored_rows(ctx, path, as_dir);
      return ok_status();
    }
  }
  // 4. Counting.
  if (verdict.kind == files::IgnoreVerdict::Kind::OutsideRoot) ctx.stats->outside_root.fetch_add(1);
  ctx.stats->add_sample(ctx.stats->paths_admitted.fetch_add(1), path);
  tree_changed(ctx);
  // 5. Kinds that change nothing.
  if (event.kind == WatchKind::Access || (event.kind == WatchKind::Modify && event.modify == ModifyKind::Metadata))
    return ok_status();
  // 6. What is there now.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto rel = files::relative_index_path(path, ctx.root); rel && subtree_purge(ctx, *rel) > 0)
      return ok_status();
    return dispatch_kind(ctx, event, path);
  }
  if (is_dir) {
    reconcile_directory(ctx, path, reconciled);
    return ok_status();
  }
  return dispatch_kind(ctx, event, path);
}

std::string error_debug(const platform::WatchError& e) {
  if (e.os_code != 0) return "Io(Os { code: " + std::to_string(e.os_code) + ", message: \"" + e.message + "\" })";
  return "Generic(\"" + e.message + "\")";
}

SteadyTime next_due(SteadyTime due, std::chrono::milliseconds period) {
  const SteadyTime now = std::chrono::steady_clock::now();
  due += period;
  return due <= now ? now + period : due;
}

std::optional<std::chrono::milliseconds> active(std::optional<std::chrono::milliseconds> interval) {
  if (interval && interval->count() > 0) return interval;
  return std::nullopt;
}

}  // namespace

std::uint64_t subtree_purge(DispatchContext& ctx, const std::string& rel) {
  const std::string lower = rel + "/";
  const std::string upper = rel + "0";
  std::vector<std::string> rows;
  auto st = ctx.db().for_each_row(
      "SELECT path FROM files WHERE path >= ?1 AND path < ?2",
      [&](const db::Statement& row) { rows.push_back(row.column_text(0)); }, lower, upper);
  if (!st.ok()) {
    VOSSIK_WARN(kTarget, "subtree purge SELECT failed; rows left for the reconcile", log::field("dir", rel),
                log::field("error", st.error()));
    return 0;
  }
  const std::uint64_t n = rows.size();
  for (auto& path : rows) (void)ctx.writer.send(pipeline::FileUpdate::make_deleted(std::move(path)));
  if (n > 0) {
    VOSSIK_DEBUG(kTarget, "directory left the tree; purged its rows", log::field("dir", rel), log::field("rows", n));
    ctx.stats->rows_purged.fetch_add(n);
  }
  return n;
}

Status handle_batch(DispatchContext& ctx, const platform::WatchBatch& batch) {
  if (batch.is_errors()) {
    for (const auto& e : batch.errors) {
      if (e.os_code == ENOSPC) VOSSIK_WARN(kTarget, std::string(kEnospcWarning));
      else VOSSIK_WARN(kTarget, "notify error", log::debug("error", error_debug(e)));
    }
    return ok_status();
  }
  ctx.stats->batches.fetch_add(1);
  std::uint64_t paths = 0;
  for (const auto& e : batch.events) paths += e.paths.size();
  ctx.stats->paths_seen.fetch_add(paths);
  if (batch.events.size() >= kBurstEvents) ctx.rewalk.pending = std::chrono::steady_clock::now() + kBurstRewalkDelay;

  // The batch's paths in order, a few hundred at a time: the files of a part
  // that would be parsed are parsed together on the pool first, then every
  // path takes its turn as before (the sends keep their order). One by one
  // on this thread, a branch switch of 5,000 files on the mixed corpus
  // reached the writer at about 35 files a second.
  struct Item {
    const WatchEvent* event;
    const fs::path* path;  // null: the event's rescan
  };
  std::vector<Item> items;
  for (const auto& event : batch.events) {
    if (event.rescan) items.push_back({&event, nullptr});
    else
      for (const auto& path : event.paths) items.push_back({&event, &path});
  }
  std::vector<fs::path> reconciled;
  for (std::size_t begin = 0; begin < items.size(); begin += kPreparsePart) {
    const std::size_t end = std::min(items.size(), begin + kPreparsePart);
    std::vector<fs::path> changed;
    for (std::size_t i = begin; i < end; ++i) {
      const WatchEvent& e = *items[i].event;
      if (items[i].path != nullptr &&
          (e.kind == WatchKind::Create || (e.kind == WatchKind::Modify && e.modify != ModifyKind::Metadata)))
        changed.push_back(*items[i].path);
    }
    ctx.preparsed.clear();
    preparse_changed(ctx.db(), ctx.root, ctx.ex, ctx.filter(), changed, ctx.preparsed);
    for (std::size_t i = begin; i < end; ++i) {
      const WatchEvent& event = *items[i].event;
      auto span = VOSSIK_DEBUG_SPAN(kTarget, "event", log::field("kind", platform::kind_debug(event)));
      auto entered = span.enter();
      if (items[i].path == nullptr) {
        tree_changed(ctx);
        VOSSIK_WARN(kTarget,
                    "watcher backend signalled rescan-needed (kernel queue overflow or coalesced burst); recovering "
                    "via soft re-walk");
        soft_rewalk(ctx.rewalk, ctx.db(), ctx.root, ctx.ex, ctx.writer, *ctx.stop, kReasonRescan, ctx.notifier.get());
        continue;
      }
      Status st = handle_path(ctx, event, *items[i].path, reconciled);
      if (!st.ok()) {
        ctx.preparsed.clear();
        return st;
      }
    }
  }
  ctx.preparsed.clear();
  return ok_status();
}

void handle_head_tick(DispatchContext& ctx, HeadState& head) {
  std::optional<std::string> now = files::read_git_head(ctx.root, head.cache);
  if (!now) return;
  if (head.last_seen && *now != *head.last_seen) tree_changed(ctx);
  if (!head.at_walk) {
    head.at_walk = now;
  } else if (*now != *head.at_walk && head.last_seen && *now == *head.last_seen) {
    // The moved HEAD has held for one full poll interval.
    if (soft_rewalk(ctx.rewalk, ctx.db(), ctx.root, ctx.ex, ctx.writer, *ctx.stop, kReasonHead, ctx.notifier.get()))
      head.at_walk = now;
  }
  head.last_seen = std::move(now);
}

Status dispatch_watch_events(DispatchContext& ctx) {
  HeadState head;
  head.at_walk = files::read_git_head(ctx.root, head.cache);
  head.last_seen = head.at_walk;
  const SteadyTime started = std::chrono::steady_clock::now();
  const auto head_every = active(ctx.head_poll_interval);
  const auto reconcile_every = active(ctx.reconcile_interval);
  std::optional<SteadyTime> head_due, reconcile_due;
  if (head_every) head_due = started + *head_every;
  if (reconcile_every) reconcile_due = started + *reconcile_every;

  for (;;) {
    DispatcherInbox::Served served = ctx.inbox->wait(ctx.rewalk.pending, head_due, reconcile_due);
    const std::uint64_t sent_before = ctx.writer.accepted();
    switch (served.source) {
      case DispatcherInbox::Source::Wake:
      case DispatcherInbox::Source::EventsClosed:
        return ok_status();
      case DispatcherInbox::Source::Pending:
        soft_rewalk(ctx.rewalk, ctx.db(), ctx.root, ctx.ex, ctx.writer, *ctx.stop, kReasonBurst, ctx.notifier.get());
        break;
      case DispatcherInbox::Source::Head:
        head_due = next_due(*head_due, *head_every);
        handle_head_tick(ctx, head);
        break;
      case DispatcherInbox::Source::Reconcile:
        reconcile_due = next_due(*reconcile_due, *reconcile_every);
        soft_rewalk(ctx.rewalk, ctx.db(), ctx.root, ctx.ex, ctx.writer, *ctx.stop, kReasonPeriodic,
                    ctx.notifier.get());
        break;
      case DispatcherInbox::Source::Events:
        platform::stage_clock::mark(platform::stage_clock::Stage::DispatchServed);
        VOSSIK_TRY(handle_batch(ctx, *served.batch));
        break;
    }
    // Everything this turn found is sent: the writer commits it now. A turn
    // that sent nothing (the HEAD poll every 2 s, mostly) sends no marker: a
    // waiting marker makes a running pass give way, and on the mixed corpus
    // every pass longer than the poll gave way until its 30 s limit.
    if (ctx.writer.accepted() != sent_before) (void)ctx.writer.send(pipeline::FileUpdate::make_batch_end());
  }
}

}  // namespace vossik::indexer::watch
