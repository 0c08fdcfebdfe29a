#include "vossik/indexer/pipeline/index_run.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <unordered_set>

#include "pipeline/cold_run_internal.hpp"
#include "walk/walker_internal.hpp"
#include "pipeline/jobs_internal.hpp"
#include "pipeline/tasks_internal.hpp"
#include "pipeline/writer_internal.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/platform/channel.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::index";
constexpr std::size_t kWriterChannelCapacity = 64;

// WAL pages after which a commit of the write phase checkpoints. With the
// default (1000) every batch checkpointed, copying again the index pages that
// the next batch rewrites; 32768 pages bound the WAL near 128 MB of 4 KiB
// pages (plus one batch) and cut the writer's time by about a seventh on
// large trees. A new index's pages are 16 KiB (`kIndexPageSize`): 512 MB, and
// the write phase of four copies of the mixed corpus took 229 to 242 s
// against 261 to 287 s with 4 KiB pages and this same count.
// Durability and recovery are the same; only when pages reach the main file
// changes.
constexpr std::int64_t kWritePhaseAutocheckpoint = 32768;

// Raises the connection's automatic checkpoint threshold for the write phase
// and puts the previous one back when it ends. Failures only cost speed.
class WalCheckpointWindow {
 public:
  explicit WalCheckpointWindow(db::Connection& conn) : conn_(conn) {
    auto current = conn_.query_int64("PRAGMA wal_autocheckpoint");
    if (!current.ok() || *current <= 0 || *current >= kWritePhaseAutocheckpoint) return;
    if (conn_.query_int64("PRAGMA wal_autocheckpoint = " + std::to_string(kWritePhaseAutocheckpoint)).ok())
      previous_ = *current;
  }
  ~WalCheckpointWindow() {
    if (previous_) (void)conn_.query_int64("PRAGMA wal_autocheckpoint = " + std::to_string(*previous_));
  }
  WalCheckpointWindow(const WalCheckpointWindow&) = delete;
  WalCheckpointWindow& operator=(const WalCheckpointWindow&) = delete;

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> previous_;
};

using SeenSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(ns.count()) / 1000000;
}

std::uint64_t as_count(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The write phase: the writer thread, the deletions, the pool. Joins the
// writer on every path; an exception of the pool is rethrown after the join.
struct WritePhase {
  std::optional<db::IndexResult<WriterTotals>> writer_result;
  bool writer_panicked = false;
};

WritePhase run_write_phase(db::Connection& conn, std::vector<FileUpdate> deletions,
                           const std::vector<TextOnlyJob>& text_jobs, const std::vector<ParseJob>& parse_jobs,
                           const FileSnapshot& snapshot, const WriterOptions& options,
                           std::size_t channel_capacity, std::uint64_t channel_bytes) {
  auto [tx, rx] = channel_bytes == 0 ? platform::bounded_channel<FileUpdate>(channel_capacity)
                                     : platform::weighted_channel<FileUpdate>(
                                           channel_capacity, channel_bytes,
                                           [](const FileUpdate& u) -> std::uint64_t { return batch_bytes(u); });
  WalCheckpointWindow checkpoints(conn);
  WritePhase phase;
  std::thread writer([&conn, &phase, &options, rx = std::move(rx)]() mutable {
    try {
      phase.writer_result = writer_loop(conn, rx, options);
    } catch (...) {
      phase.writer_panicked = true;
    }
    // Stop receiving now, so that producers blocked on a full channel wake up.
    rx.close();
  });
  std::exception_ptr failure;
  try {
    for (auto& d : deletions) {
      if (!tx.send(std::move(d))) break;
    }
    run_tasks_parallel(text_jobs, parse_jobs, snapshot, tx);
  } catch (...) {
    failure = std::current_exception();
  }
  tx.close();
  writer.join();
  if (failure) std::rethrow_exception(failure);
  return phase;
}

}  // namespace

std::string debug_string(const IndexStats& s) {
  return "IndexStats { files_seen: " + std::to_string(s.files_seen) +
         ", parse_count: " + std::to_string(s.parse_count) + ", stat_skipped: " + std::to_string(s.stat_skipped) +
         ", reclassified: " + std::to_string(s.reclassified) + ", hash_skipped: " + std::to_string(s.hash_skipped) +
         ", deleted: " + std::to_string(s.deleted) + ", files_skipped: " + std::to_string(s.files_skipped) +
         ", parse_errors: " + std::to_string(s.parse_errors) + ", refs_resolved: " + std::to_string(s.refs_resolved) +
         ", refs_total: " + std::to_string(s.refs_total) +
         ", refs_resolved_total: " + std::to_string(s.refs_resolved_total) +
         ", outline_changed: " + std::to_string(s.outline_changed) +
         ", resolve_scope: " + std::string(resolve_scope_debug_name(s.resolve_scope)) +
         ", refs_invalidated: " + std::to_string(s.refs_invalidated) +
         ", grant_reresolved: " + std::to_string(s.grant_reresolved) +
         ", resolution_deferred: " + (s.resolution_deferred ? "true" : "false") + " }";
}

IndexRunError IndexRunError::with_cause(Kind kind, std::string_view prefix, db::IndexError e) {
  IndexRunError out(kind, std::string(prefix) + e.display());
  out.cause_ = std::move(e);
  return out;
}

IndexRunError IndexRunError::snapshot(db::IndexError e) {
  return with_cause(Kind::Snapshot, "loading snapshot: ", std::move(e));
}

IndexRunError IndexRunError::writer(db::IndexError e) {
  return with_cause(Kind::Writer, "writer thread: ", std::move(e));
}

IndexRunError IndexRunError::plugin_stage(db::IndexError e) {
  return with_cause(Kind::PluginStage, "plug-in stage: ", std::move(e));
}

IndexRunError IndexRunError::resolution(db::IndexError e) {
  return with_cause(Kind::Resolution, "resolving references: ", std::move(e));
}

IndexRunError IndexRunError::counts(db::IndexError e) {
  return with_cause(Kind::Counts, "counting references: ", std::move(e));
}

IndexRunError IndexRunError::writer_panicked() { return IndexRunError(Kind::WriterPanicked, "writer thread panicked"); }

IndexRunError IndexRunError::control_unavailable(LeaseRefusal refusal) {
  return IndexRunError(Kind::ControlUnavailable, "resolve control refused: " + std::string(lease_refusal_text(refusal)));
}

IndexRunError IndexRunError::walk(const std::filesystem::path& root, const vossik::Error& e) {
  return IndexRunError(Kind::Walk, "walking " + root.native() + ": " + e.one_line());
}

IndexRunResult index_path(db::Connection& conn, const std::filesystem::path& root,
                          const std::vector<plugins::ExtractorHandle>& extractors,
                          std::shared_ptr<const generations::PluginHost> host, std::shared_ptr<ResolveControl> control,
                          std::function<bool()> resolve_yield) {
  if (!control) control = default_resolve_control();
  auto span = VOSSIK_INFO_SPAN(kTarget, "index_path", log::field("root", root.native()));
  auto entered = span.enter();

  // A Ctrl-C that lands between two statements is forgotten by SQLite; the
  // mark lets the resolve pass notice it even before the pass has begun.
  const db::InterruptHandle interrupt = conn.interrupt_handle();
  interrupt.begin_run();
  struct RunMark {
    const db::InterruptHandle& handle;
    ~RunMark() { handle.end_run(); }
  } run_mark{interrupt};

  auto snap = load_file_snapshot(conn);
  if (!snap.ok()) return IndexRunError::snapshot(std::move(snap).error());
  const FileSnapshot snapshot = std::move(snap).value();

  std::unordered_set<std::string> held;
  if (host && !host->held_digests().empty()) {
    auto paths = generations::held_package_paths(conn, host->held_digests());
    if (!paths.ok()) return IndexRunError::plugin_stage(std::move(paths).error());
    held = std::move(paths).value();
  }

  // A rollback restores these rows; a file nothing claims any more keeps its
  // row while a retained generation holds facts for it.
  auto retained_paths = generations::retained_generation_paths(conn);
  if (!retained_paths.ok()) return IndexRunError::plugin_stage(std::move(retained_paths).error());
  const std::unordered_set<std::string> retained = std::move(retained_paths).value();

  IndexStats stats;
  SeenSet seen;
  seen.reserve(snapshot.size() + 64);
  std::vector<ParseJob> parse_jobs;
  std::vector<TextOnlyJob> text_jobs;
  std::vector<FileUpdate> deletions;
  // Each job's place in the walk, from 1 (`assign_walk_order_ids`).
  std::size_t walked_jobs = 0;
  // The files the walk found that the index has no row for.
  std::size_t came = 0;
  {
    const std::vector<plugins::ExtractorHandle> walk_extractors = extractors;
    const std::shared_ptr<const generations::PluginHost> walk_host = host;
    auto walker = files::Walker::over(root);
    // A root that cannot be listed must never look like an empty project:
    // that would delete every stored row.
    if (!walker.ok()) return IndexRunError::walk(root, walker.error());
    while (auto entry = walker->next()) {
      stats.files_seen += 1;
      FileVerdict v = classify_walked_file(entry->path, root, snapshot, walk_extractors, walk_host,
                                           walker->context().file_size_limit);
      // A package that could not run this time keeps its files' rows.
      if (!held.empty() && !v.stored_path.empty() && held.contains(v.stored_path)) v.kind = FileVerdict::Kind::Unchanged;
      if (v.kind == FileVerdict::Kind::Skip && !v.stored_path.empty() && retained.contains(v.stored_path) &&
          snapshot.contains(v.stored_path))
        v.kind = FileVerdict::Kind::Unchanged;
      switch (v.kind) {
        case FileVerdict::Kind::Skip:
          stats.files_skipped += 1;
          VOSSIK_DEBUG(kTarget, "skipped", log::field("path", entry->path), log::field("reason", v.reason));
          break;
        case FileVerdict::Kind::Unchanged:
          stats.stat_skipped += 1;
          seen.insert(std::move(v.stored_path));
          break;
        case FileVerdict::Kind::Parse:
          if (!snapshot.contains(v.stored_path)) came += 1;
          seen.insert(std::move(v.stored_path));
          if (v.reclassified) stats.reclassified += 1;
          v.parse->file_id = static_cast<std::int64_t>(++walked_jobs);
          parse_jobs.push_back(std::move(*v.parse));
          break;
        case FileVerdict::Kind::TextOnly:
          if (!snapshot.contains(v.stored_path)) came += 1;
          seen.insert(std::move(v.stored_path));
          if (v.reclassified) stats.reclassified += 1;
          v.text->file_id = static_cast<std::int64_t>(++walked_jobs);
          text_jobs.push_back(std::move(*v.text));
          break;
      }
    }
    for (const auto& [path, entry] : snapshot) {
      if (seen.contains(path)) continue;
      // Files under a directory that could not be listed were not seen for a
      // transient reason: their rows stay.
      if (walker->walk_incomplete_under(path)) continue;
      deletions.push_back(FileUpdate::make_deleted(path));
    }
  }
  seen = SeenSet();
  // The jobs stay until the write phase ends, and their vectors grew by
  // doubling: at four copies of the mixed corpus up to half of the parse
  // jobs' buffer was room never used.
  parse_jobs.shrink_to_fit();
  text_jobs.shrink_to_fit();

  const bool cold_run = ColdRun::applies(snapshot, parse_jobs.size() + text_jobs.size());
  // A batch that brings or removes files, written on a connection that
  // keeps nothing yet (a watcher's reconcile after a `git pull` or files
  // deleted while it was down, the first such edit indexed on a fresh
  // connection), finds the resolver's kept tables built from the index as
  // it stands before the batch (resolve::warm_resolve_tables_before_write).
  // One that only rewrites files is left to its pass, which builds them for
  // less: a comment added to sympy's `core/singleton.py` takes in 52
  // references either way, and its first pass 2.8 s against 3.1 s for the
  // warm-up and 1.0 s for the pass after it (mixed corpus). The warm-up
  // gives way as the pass below does; stopped or failed, the pass builds
  // the tables as before.
  if (!cold_run && (!deletions.empty() || came > 0)) {
    const auto warm_started = std::chrono::steady_clock::now();
    resolve::ResolveOptions warm_options;
    if (resolve_yield) {
      warm_options.yield_requested = resolve_yield;
      warm_options.progress_period_steps = kYieldPeriodSteps;
    }
    auto warmed = resolve::warm_resolve_tables_before_write(conn, *control, warm_options);
    if (!warmed.ok())
      VOSSIK_DEBUG(kTarget, "resolver warm-up before the write stopped", log::field("error", warmed.error()),
                   log::field("ms", elapsed_ms(warm_started)));
    else if (*warmed)
      VOSSIK_DEBUG(kTarget, "resolver tables warmed before the write", log::field("ms", elapsed_ms(warm_started)));
  }
  const auto write_started = std::chrono::steady_clock::now();
  std::optional<ColdRun> cold;
  if (cold_run) cold.emplace(conn);
  if (auto numbered = assign_walk_order_ids(conn, cold.has_value(), parse_jobs, text_jobs); !numbered.ok())
    return IndexRunError::writer(std::move(numbered).error());
  WritePhase phase =
      run_write_phase(conn, std::move(deletions), text_jobs, parse_jobs, snapshot,
                      cold ? cold->writer_options() : WriterOptions{},
                      cold ? ColdRun::channel_capacity(text_jobs, parse_jobs) : kWriterChannelCapacity,
                      cold ? ColdRun::channel_bytes() : 0);
  // Nothing reads the jobs again; their buffers go before the indexes are
  // built and the pass runs (clear() would keep them: 24 MB at four copies).
  parse_jobs = std::vector<ParseJob>();
  text_jobs = std::vector<TextOnlyJob>();
  // The indexes come back before anything reads the tables again, also when
  // the write phase failed; a stopped run leaves them to the next open. Those
  // only readers use come back once the first pass is done (below), or as
  // this run ends on any other path.
  struct IndexesAfterPass {
    db::Connection& conn;
    bool owed = false;
    db::IndexStatus build() {
      owed = false;
      return ColdRun::finish_after_first_pass(conn);
    }
    ~IndexesAfterPass() {
      if (owed) (void)build();
    }
  } after_pass{conn};
  if (cold) {
    if (auto restored = cold->finish(); !restored.ok()) {
      if (!phase.writer_result || phase.writer_result->ok()) return IndexRunError::writer(std::move(restored).error());
      if (!restored.error().is_interrupted())
        VOSSIK_WARN(kTarget, "secondary indexes not restored", log::field("error", restored.error()));
    } else {
      after_pass.owed = true;
    }
    cold.reset();
  }
  add_stage_time(&ColdRunTimings::write_phase_ns, write_started);
  if (phase.writer_panicked || !phase.writer_result) return IndexRunError::writer_panicked();
  if (!phase.writer_result->ok()) return IndexRunError::writer(std::move(*phase.writer_result).error());
  const WriterTotals totals = phase.writer_result->value();
  stats.parse_count = totals.written;
  stats.hash_skipped = totals.touched;
  stats.deleted = totals.deleted;
  stats.parse_errors = totals.parse_errors;
  stats.outline_changed = totals.outline_changed;
  // The parse threads' heaps hold what they freed, resident but out of the
  // pass's reach (each thread allocates in an arena of its own): on four
  // copies of the mixed corpus the pass began at 0.91 GB resident and stayed
  // at 1.35-1.43 GB, where the same pass in a process of its own ran at
  // 1.05-1.12 GB.
  platform::release_free_heap();

  // Plug-in stages.
  generations::CapabilitySync moved;
  if (host) {
    auto tx = db::Transaction::begin(conn);
    if (!tx.ok()) return IndexRunError::plugin_stage(std::move(tx).error());
    auto sync = generations::sync_active_capabilities(conn, *host);
    if (!sync.ok()) return IndexRunError::plugin_stage(std::move(sync).error());
    if (auto st = tx->commit(); !st.ok()) return IndexRunError::plugin_stage(std::move(st).error());
    moved = *sync;
  }
  if (auto st = generations::record_activation_digest(conn, root.native(), host.get()); !st.ok())
    return IndexRunError::plugin_stage(std::move(st).error());
  bool any_resolved = false;
  if (moved.capabilities_moved || moved.bridges_moved) {
    auto any = conn.query_int64("SELECT EXISTS(SELECT 1 FROM refs WHERE target_id IS NOT NULL)");
    if (!any.ok()) return IndexRunError::plugin_stage(std::move(any).error());
    any_resolved = *any == 1;
  }

  // Resolution.
  const auto resolve_started = std::chrono::steady_clock::now();
  VOSSIK_INFO(kTarget, "index stage: resolving references", log::field("outline_changed", stats.outline_changed));
  if (interrupt.stop_requested()) return IndexRunError::resolution(db::IndexError::interrupted());
  // A watcher's reconcile lets a change that came while it ran go first: the
  // edits queue behind the reconcile until it returns, and its pass over
  // what changed while the daemon was away runs on a connection that has
  // kept nothing yet (on the mixed corpus 14 s for two files changed, 85 s
  // for 126 rewritten and 65 deleted), so an edit saved meanwhile waited all
  // of it. The pass then runs in the watcher's writer, which gives way to
  // every newer change. A moved grant re-decides every reference below,
  // which no pending work would redo.
  resolve::ResolveOptions resolve_options;
  bool gave_way = false;
  if (resolve_yield && !moved.capabilities_moved && !moved.bridges_moved) {
    resolve_options.yield_requested = [&] {
      if (!resolve_yield()) return false;
      gave_way = true;
      return true;
    };
    resolve_options.progress_period_steps = kYieldPeriodSteps;
  }
  auto outcome = resolve::run_resolve(conn, *control, resolve_options);
  add_stage_time(&ColdRunTimings::resolve_ns, resolve_started);
  if (after_pass.owed) {
    auto built = after_pass.build();
    if (!built.ok() && outcome.ok()) return IndexRunError::writer(std::move(built).error());
    if (!built.ok() && !built.error().is_interrupted())
      VOSSIK_WARN(kTarget, "indexes of the first index not built after its pass", log::field("error", built.error()));
  }
  if (!outcome.ok() && gave_way && outcome.error().is_interrupted() && !interrupt.stop_requested() &&
      !control->stop_requested()) {
    VOSSIK_INFO(kTarget, "index stage: reference resolution gave way to a change that came meanwhile; it stays pending",
                log::field("elapsed_ms", elapsed_ms(resolve_started)));
    stats.resolution_deferred = true;
    outcome = ResolveOutcome{};
  } else if (!outcome.ok()) {
    return IndexRunError::resolution(std::move(outcome).error());
  } else {
    VOSSIK_INFO(kTarget, "index stage complete: reference resolution", log::field("elapsed_ms", elapsed_ms(resolve_started)),
                log::field("resolved", outcome->resolved), log::field("invalidated", outcome->invalidated),
                log::debug("scope", std::string(resolve_scope_debug_name(outcome->scope))));
  }
  stats.refs_invalidated = outcome->invalidated;
  if (any_resolved && (moved.capabilities_moved || moved.bridges_moved)) {
    auto reset = reset_and_resolve_all(conn, *control);
    if (!reset.ok()) return IndexRunError::resolution(std::move(reset).error());
    VOSSIK_INFO(kTarget, "the capability/bridge grant moved; every reference was re-decided under it",
                log::field("capabilities_moved", moved.capabilities_moved),
                log::field("bridges_moved", moved.bridges_moved), log::field("forgotten", reset->forgotten),
                log::field("resolved", reset->resolved));
    stats.refs_resolved = reset->resolved;
    stats.grant_reresolved = reset->forgotten;
    stats.resolve_scope = ResolveScope::Full;
  } else {
    stats.refs_resolved = outcome->resolved;
    stats.resolve_scope = outcome->scope;
    stats.grant_reresolved = 0;
  }

  // Counts.
  auto refs = count_refs(conn);
  if (!refs.ok()) return IndexRunError::counts(std::move(refs).error());
  stats.refs_total = as_count(refs->refs);
  stats.refs_resolved_total = as_count(refs->resolved);

  VOSSIK_INFO(kTarget, "index complete", log::field("seen", stats.files_seen), log::field("parsed", stats.parse_count),
              log::field("stat_skipped", stats.stat_skipped), log::field("reclassified", stats.reclassified),
              log::field("hash_skipped", stats.hash_skipped), log::field("deleted", stats.deleted),
              log::field("skipped", stats.files_skipped), log::field("parse_errors", stats.parse_errors),
              log::field("refs_resolved", stats.refs_resolved), log::field("refs_invalidated", stats.refs_invalidated),
              log::field("outline_changed", stats.outline_changed),
              log::debug("resolve_scope", std::string(resolve_scope_debug_name(stats.resolve_scope))));
  return stats;
}

}  // namespace vossik::indexer::pipeline
