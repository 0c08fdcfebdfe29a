// `vossik index`: the daemon guard, the database open sequence and one
// indexing run in this process.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "main/index_run_internal.hpp"
#include "dispatch_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/heavy_names.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/writer_lock.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/signals.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli {

namespace {

constexpr std::string_view kTarget = "vossik";

}  // namespace

// Signal 2 gives "(signal 2, Ctrl-C)", while 15 gives just "(signal 15)".
std::string interrupted_text(int signo) {
  return fmt::format(
      "indexing was interrupted (signal {}{}); what it had written stays in the index, and the next `vossik index` "
      "continues from there (so does a daemon that starts on this project)",
      signo, signo == SIGINT ? ", Ctrl-C" : "");
}

// The language list is read from the extractors, so it follows what the build contains. The ending
// depends on the count: with 0 files it says that nothing was indexed, with 3 that those three are
// searchable as text only.
std::string no_source_file_text(const std::filesystem::path& root, std::uint64_t files_seen) {
  std::string languages;
  for (const auto& extractor : plugins::builtin_extractors()) {
    if (!languages.empty()) languages += ", ";
    languages += extractor->name();
  }
  return fmt::format(
      "no source file was found: nothing under {} is in a language this build indexes ({}){}. Is this the "
      "project's root? `vossik doctor` shows what the walk skips and why.",
      root.string(), languages,
      files_seen == 0 ? ", and no file was indexed at all"
                      : fmt::format("; the {} file(s) indexed are searchable as text only", files_seen));
}

// The doubled braces are fmt's escape, so the user sees `'{}'`, an empty JSON object that can be
// pasted into a shell.
std::string daemon_serving_text(std::uint32_t pid, std::uint16_t port) {
  return fmt::format(
      "a vossik daemon is already serving this project (pid {}, port {}) and keeps its index "
      "current itself: it reconciles on start, after an upgrade, and after every edit. Nothing "
      "to do here.\n"
      "Check its progress with: vossik query project_overview '{{}}'  (`state: \"reconciling\"` "
      "until it is done), or: vossik doctor",
      pid, port);
}

// For runs that cannot go on beside a daemon. run_index() does not use it: there a live daemon
// means the work is already taken care of, and the command succeeds.
Error daemon_guard_refusal(std::uint32_t pid, std::uint16_t port, std::string_view run_name) {
  return Error(fmt::format(
      "a vossik daemon is already serving this project (pid {}, port {}); stop it before running "
      "{} against its database, or pass --db with a separate path",
      pid, port, run_name));
}

Status run_index(const std::filesystem::path& root, const DbPath& db, Streams io) {
  // The probe goes by project root, so it says something only about the project's own database. A
  // separate `--db` path skips it.
  if (db.is_default) {
    VOSSIK_TRY_ASSIGN(auto live, daemon::probe_live_daemon(root));
    if (live) {
      io.out << daemon_serving_text(live->pid, live->port) << "\n";
      return ok_status();
    }
  }
  // Before anything is read or written: a second writer waits for the
  // first instead of doing all the work beside it.
  VOSSIK_TRY_ASSIGN(WriterTurn turn, take_writer_turn(root, db, indexer::db::WriterRole::Index, "`vossik index`",
                                                      "indexing what changed since", io));
  // A daemon can also turn up while taking the turn. This must be tested before the lock is
  // dereferenced below, because the work is then left to the daemon.
  if (turn.daemon) {
    io.out << daemon_serving_text(turn.daemon->pid, turn.daemon->port) << "\n";
    return ok_status();
  }
  // Held in a local until the function returns. The connection is declared later and so destroyed
  // first, which means it closes while the lock is still held.
  const indexer::db::WriterLock writer = std::move(*turn.lock);

  VOSSIK_INFO(kTarget, "starting one-shot index", log::field("root", root),
              log::field("db", db.path));

  // The settings have to be in place before index_once() runs. A config that does not load costs
  // only the settings: the run continues with a warning.
  if (auto config = indexer::config::Config::load(root); config.ok()) {
    indexer::files::set_effective_file_size_limit(*config);
    indexer::files::effective_ignore_set(root, config->index);
  } else {
    // As `vossik doctor` reports it; the run goes on as the daemon's does.
    io.err << "warning: " << config.error().one_line()
           << "\nwarning: .vossik.toml is not used for this run: the index is built with the default settings, "
              "without its `extra_ignores`, file-size limit and `[[plugins]]` requests. Fix the file and run "
              "`vossik index` again to apply them.\n"
           << std::flush;
  }

  auto opened = indexer::db::open_index_db(db.path);
  if (!opened.ok())
    return Error(std::move(opened).error()).context("opening database " + db.path.string());
  indexer::db::Connection conn = std::move(opened).value();

  indexer::db::InterruptHandle interrupt = conn.interrupt_handle();
  // Shared with the handler, whose copy keeps the value alive even after this function has
  // returned. 0 means that no signal came, as real signal numbers start at 1.
  auto stopped_by = std::make_shared<std::atomic<int>>(0);
  // The number is stored before the interrupt is sent. The other way round, index_once() could
  // fail and the check below still read 0, reporting a failed run in place of an interrupted one.
  if (Status installed = platform::install_termination_handler([interrupt, stopped_by](int signo) {
        stopped_by->store(signo);
        interrupt.interrupt();
      });
      !installed.ok()) {
    return std::move(installed).error().context("installing Ctrl-C index cancellation handler");
  }

  VOSSIK_TRY_ASSIGN(Activation activation, builtins_only_reason(root));
  // Pads the label to 20 columns, and flushes so that the line is visible during the long run that
  // follows.
  io.out << fmt::format("{:<20}{}", "activation", activation.text) << "\n" << std::flush;

  auto stats = index_once(conn, root, activation.lane);
  // Tested before the general failure, which would otherwise hide the signal. If a signal arrives
  // but the run still completes, the result is reported as a normal success.
  if (!stats.ok() && stopped_by->load() != 0) return Error(interrupted_text(stopped_by->load()));
  if (!stats.ok()) return Error(std::move(stats).error()).context("indexing failed");
  const indexer::pipeline::IndexStats& s = *stats;
  // The daemon's first start on this index then reads its heaviest names at
  // once instead of weighing them (a walk of every unresolved reference,
  // 0.3 s here on the 35,000-file corpus); the index is whole without them.
  const auto keeping = std::chrono::steady_clock::now();
  // Failing here only logs a warning, since the index is already complete.
  if (Status kept = daemon::keep_heaviest_names(conn); !kept.ok())
    VOSSIK_WARN(kTarget, "the heaviest names could not be kept beside the index", log::field("error", kept.error()));
  else
    VOSSIK_INFO(kTarget, "the heaviest names kept beside the index",
                log::field("elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                         std::chrono::steady_clock::now() - keeping)
                                                                         .count())));
  io.out << fmt::format(
                "indexed {} files: parsed={} stat_skipped={} reclassified={} hash_skipped={} "
                "deleted={} skipped={} parse_errors={}",
                s.files_seen, s.parse_count, s.stat_skipped, s.reclassified, s.hash_skipped,
                s.deleted, s.files_skipped, s.parse_errors)
         << "\n";
  // Asks the database and not this run's counters: a second run over unchanged files may parse
  // none although the index holds source files. If the counts cannot be read, the hint is left
  // out; in both cases the command still succeeds.
  if (auto counted = indexer::db::read_reparse_counts(db.path); counted.ok() && counted->code_files == 0)
    io.out << no_source_file_text(root, s.files_seen) << "\n";
  return ok_status();
}

}  // namespace vossik::cli
