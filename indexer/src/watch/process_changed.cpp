// The per-path re-index: the same decisions the walk makes for one file,
// against the file's stored row, sent to the writer.
#include <sys/stat.h>

#include <oneapi/tbb/parallel_for_each.h>

#include <algorithm>

#include "files/file_times_internal.hpp"
#include "files/paths_internal.hpp"
#include "pipeline/pool_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

namespace fs = std::filesystem;

std::optional<StoredFileStat> stored_file_stat(db::Connection& conn, std::string_view rel) {
  auto st = conn.prepare("SELECT mtime_ns, ctime_ns, size, hash, kind, lang FROM files WHERE path = ?1");
  if (!st.ok()) return std::nullopt;
  if (!st->bind(1, rel).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  // A column that cannot be read as its type reads as no row.
  if (st->is_null(0) || st->is_null(1) || st->is_null(2) || st->is_null(4) || st->is_null(5)) return std::nullopt;
  StoredFileStat out;
  out.mtime_ns = st->column_int64(0);
  out.ctime_ns = st->column_int64(1);
  const std::int64_t size = st->column_int64(2);
  out.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  const std::vector<std::uint8_t> hash = st->column_blob(3);
  std::copy_n(hash.begin(), std::min(hash.size(), out.hash.size()), out.hash.begin());
  out.is_code = st->column_text(4) == "code";
  out.lang = st->column_text(5);
  return out;
}

pipeline::FileSnapshot prior_stat_map(db::Connection& conn, std::string_view rel) {
  pipeline::FileSnapshot out;
  if (auto stat = stored_file_stat(conn, rel)) out.emplace(std::string(rel), std::move(*stat));
  return out;
}

namespace {

// The stored text of a Python file with a row, and its hash; none where the
// stored text is not the row's whole text.
struct StoredText {
  files::ContentHash hash{};
  std::string text;
};

std::optional<StoredText> stored_python_text(db::Connection& conn, std::string_view rel,
                                             const pipeline::FileSnapshot& prior) {
  const auto it = prior.find(rel);
  if (it == prior.end() || !it->second.is_code || it->second.lang != "python") return std::nullopt;
  std::optional<StoredText> out;
  (void)conn.for_each_row(
      "SELECT f.hash, ft.content FROM files f JOIN files_fts ft ON ft.rowid = f.id\n"
      " WHERE f.path = ?1 AND length(CAST(ft.content AS BLOB)) = f.size",
      [&](const db::Statement& row) {
        if (row.is_null(1)) return;
        const std::vector<std::uint8_t> hash = row.column_blob(0);
        StoredText t;
        std::copy_n(hash.begin(), std::min(hash.size(), t.hash.size()), t.hash.begin());
        t.text = row.column_text(1);
        out = std::move(t);
      },
      std::string(rel));
  return out;
}

// The facts the writer's notes compare a Python rewrite against, read from
// the stored text it replaces while the row still holds it: read on the
// writer instead (the stored text out of the full-text table and parsed
// again), they took 1.2 % of its time in a rename saved file by file, one
// save every 100 ms, where most saves come one to a debounce and so miss the
// parse ahead on the pool. The writer takes them only while the row's hash
// is still `stored`'s.
void attach_stored_python_facts(pipeline::FileUpdate& update, const StoredText& stored) {
  if (!update.facts || !update.facts->python_facts) return;
  update.facts->stored_python_facts =
      std::make_shared<const resolve::ModuleFacts>(resolve::read_python_module_facts(stored.text));
  update.facts->stored_python_hash = stored.hash;
}

// The file left the index (or never was in it): delete its row if it has one.
void remove_row(db::Connection& conn, const fs::path& root, pipeline::UpdateSender& writer, const fs::path& path) {
  auto rel = files::relative_index_path(path, root);
  if (rel && stored_file_stat(conn, *rel)) (void)writer.send(pipeline::FileUpdate::make_deleted(std::move(*rel)));
}

void note_status(PreparsedFile& f, const struct stat& st) {
  f.mtime_ns = files::mtime_ns_from_stat(st);
  f.ctime_ns = files::ctime_ns_from_stat(st);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
}

// The result parsed ahead for `path`, when the file and its stored row are
// still those it was parsed against and the verdict is still `kind`.
std::optional<Result<std::optional<pipeline::FileUpdate>>> take_preparsed(
    PreparsedFiles* preparsed, const fs::path& path, const struct stat& st, const pipeline::FileSnapshot& prior,
    pipeline::FileVerdict::Kind kind) {
  if (preparsed == nullptr) return std::nullopt;
  auto it = preparsed->find(path.native());
  if (it == preparsed->end()) return std::nullopt;
  PreparsedFile f = std::move(it->second);
  preparsed->erase(it);
  PreparsedFile now;
  note_status(now, st);
  if (f.kind != kind || !f.outcome || f.mtime_ns != now.mtime_ns || f.ctime_ns != now.ctime_ns ||
      f.size != now.size || f.inode != now.inode || f.prior != prior)
    return std::nullopt;
  return std::move(f.outcome);
}

}  // namespace

void preparse_changed(db::Connection& conn, const fs::path& root, const Extraction& ex,
                      const files::IgnoreContext& filter, const std::vector<fs::path>& paths, PreparsedFiles& out) {
  // A package that could not run keeps its rows: its files are left to
  // their turn, which asks.
  if (ex.lane && !ex.lane->held_digests().empty()) return;
  struct Job {
    std::string key;
    pipeline::FileVerdict verdict;
    PreparsedFile file;
    std::optional<StoredText> stored;  // a Python file's, whose facts the writer compares
  };
  std::vector<Job> jobs;
  for (const fs::path& path : paths) {
    if (out.contains(path.native())) continue;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) continue;
    if (files::is_path_ignored(filter, path, false).ignored()) continue;
    auto rel = files::relative_index_path(path, root);
    if (!rel) continue;
    Job job;
    job.key = path.native();
    job.file.prior = prior_stat_map(conn, *rel);
    job.verdict =
        pipeline::classify_walked_file(path, root, job.file.prior, ex.extractors, ex.lane, filter.file_size_limit);
    if (job.verdict.kind != pipeline::FileVerdict::Kind::Parse &&
        job.verdict.kind != pipeline::FileVerdict::Kind::TextOnly)
      continue;
    job.file.kind = job.verdict.kind;
    if (job.verdict.kind == pipeline::FileVerdict::Kind::Parse) job.stored = stored_python_text(conn, *rel, job.file.prior);
    note_status(job.file, lst);
    out.emplace(job.key, PreparsedFile{});  // a path named twice is parsed once
    jobs.push_back(std::move(job));
  }
  if (jobs.size() < 2) {
    for (const Job& job : jobs) out.erase(job.key);
    return;
  }
  pipeline::run_on_pool([&] {
    tbb::parallel_for_each(jobs.begin(), jobs.end(), [](Job& job) {
      job.file.outcome = job.verdict.kind == pipeline::FileVerdict::Kind::Parse
                             ? pipeline::parse_file(*job.verdict.parse, job.file.prior)
                             : pipeline::read_text_only_file(*job.verdict.text, job.file.prior);
      auto& outcome = *job.file.outcome;
      if (job.stored && outcome.ok() && outcome.value()) attach_stored_python_facts(*outcome.value(), *job.stored);
    });
  });
  for (Job& job : jobs) out[job.key] = std::move(job.file);
}

Status process_changed(db::Connection& conn, const fs::path& root, const Extraction& ex,
                       const files::IgnoreContext& filter, pipeline::UpdateSender& writer, const fs::path& path,
                       PreparsedFiles* preparsed) {
  // A link is never followed: the walk skips links, and following one could
  // index a file outside the root.
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) {
    remove_row(conn, root, writer, path);
    return ok_status();
  }

  platform::stage_clock::mark(platform::stage_clock::Stage::ProcessBegin);
  auto rel = files::relative_index_path(path, root);
  // A package that could not run in this activation keeps its files' rows.
  if (rel && ex.lane && !ex.lane->held_digests().empty()) {
    auto held = generations::is_held_package_path(conn, ex.lane->held_digests(), *rel);
    if (held.ok() && *held) {
      VOSSIK_DEBUG(kTarget, "watcher keeps the rows of a package that could not run", log::field("path", path));
      return ok_status();
    }
  }
  pipeline::FileSnapshot prior = rel ? prior_stat_map(conn, *rel) : pipeline::FileSnapshot{};
  pipeline::FileVerdict v =
      pipeline::classify_walked_file(path, root, prior, ex.extractors, ex.lane, filter.file_size_limit);
  switch (v.kind) {
    case pipeline::FileVerdict::Kind::Skip: {
      VOSSIK_DEBUG(kTarget, "watcher skip", log::field("path", path), log::field("reason", v.reason));
      if (!rel || prior.empty()) return ok_status();
      // A rollback restores the rows a retained generation holds for it.
      auto retained = generations::is_retained_generation_path(conn, *rel);
      if (retained.ok() && *retained) return ok_status();
      (void)writer.send(pipeline::FileUpdate::make_deleted(*rel));
      return ok_status();
    }
    case pipeline::FileVerdict::Kind::Unchanged:
      return ok_status();
    case pipeline::FileVerdict::Kind::Parse: {
      auto ahead = take_preparsed(preparsed, path, lst, prior, v.kind);
      auto out = ahead ? std::move(*ahead) : pipeline::parse_file(*v.parse, prior);
      if (!ahead && rel && out.ok() && *out) {
        if (const auto stored = stored_python_text(conn, *rel, prior)) attach_stored_python_facts(**out, *stored);
      }
      if (!out.ok()) {
        VOSSIK_WARN(kTarget, "parse failed", log::field("path", path), log::field("error", out.error()));
      } else if (*out) {
        platform::stage_clock::mark(platform::stage_clock::Stage::ProcessSent);
        (void)writer.send(std::move(**out));
      }
      return ok_status();
    }
    case pipeline::FileVerdict::Kind::TextOnly: {
      auto ahead = take_preparsed(preparsed, path, lst, prior, v.kind);
      auto out = ahead ? std::move(*ahead) : pipeline::read_text_only_file(*v.text, prior);
      if (!out.ok()) {
        VOSSIK_WARN(kTarget, "text-only failed", log::field("path", path), log::field("error", out.error()));
      } else if (*out) {
        platform::stage_clock::mark(platform::stage_clock::Stage::ProcessSent);
        (void)writer.send(std::move(**out));
      }
      return ok_status();
    }
  }
  return ok_status();
}

}  // namespace vossik::indexer::watch
