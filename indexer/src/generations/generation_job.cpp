/*
 * Turns one file found by a walk into an outcome for a generation build, and stats stored paths in
 * parallel. The facts of a file are accepted only if its size and times match the walked item both
 * before and after extraction, so facts read from a file that changed meanwhile are not handed on.
 * Classification and reading get an empty snapshot, so no earlier knowledge of the file enters the
 * result. Outcomes are returned and not written anywhere here.
 */
#include "generations/generation_job_internal.hpp"

#include <sys/stat.h>

#include <oneapi/tbb/parallel_for.h>

#include "files/file_times_internal.hpp"
#include "pipeline/pool_internal.hpp"
#include "pipeline/tasks_internal.hpp"

namespace vossik::indexer::pipeline {

namespace {

struct CurrentStat {
  std::uint64_t size;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
};

// Any stat failure gives an empty result, including a denied path, so callers treat an unreadable
// path like a missing one. Symbolic links are followed.
std::optional<CurrentStat> stat_now(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return CurrentStat{static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size), files::mtime_ns_from_stat(st),
                     files::ctime_ns_from_stat(st)};
}

// The ctime is compared as well because a program can set a file's mtime back after a write, while
// the change itself still moves the ctime.
bool differs(const CurrentStat& s, const BuildItem& item) {
  return s.size != item.size || s.mtime_ns != item.mtime_ns || s.ctime_ns != item.ctime_ns;
}

BuildFileOutcome make(BuildFileOutcome::Kind kind, std::string text = {}) {
  BuildFileOutcome o;
  o.kind = kind;
  o.text = std::move(text);
  return o;
}

// Carries the new size and times, so the caller can see what the file looks like now.
BuildFileOutcome changed(const CurrentStat& s) {
  BuildFileOutcome o = make(BuildFileOutcome::Kind::Changed);
  o.size = s.size;
  o.mtime_ns = s.mtime_ns;
  o.ctime_ns = s.ctime_ns;
  return o;
}

const FileSnapshot& empty_snapshot() {
  static const FileSnapshot empty;
  return empty;
}

}  // namespace

// The order of checks matters: a vanished or changed file is reported before any work is spent on
// it, and the second stat comes after the last read. The texts before and after tell which of the
// two stats found the file gone.
BuildFileOutcome process_walked_file(const BuildItem& item, const std::filesystem::path& root,
                                     const std::vector<plugins::ExtractorHandle>& extractors,
                                     const std::shared_ptr<const generations::PluginHost>& host,
                                     const AfterExtractHook& after_extract) {
  const std::filesystem::path abs = root / item.path;
  auto before = stat_now(abs);
  if (!before) return make(BuildFileOutcome::Kind::Vanished, "before");
  if (differs(*before, item)) return changed(*before);

  FileVerdict v = classify_walked_file(abs, root, empty_snapshot(), extractors, host);
  if (v.kind == FileVerdict::Kind::Skip) return make(BuildFileOutcome::Kind::NotIndexed, v.reason);
  if (v.kind == FileVerdict::Kind::Unchanged) return make(BuildFileOutcome::Kind::NoFacts);

  Result<std::optional<FileUpdate>> body =
      v.kind == FileVerdict::Kind::Parse ? parse_file(*v.parse, empty_snapshot())
                                         : read_text_only_file(*v.text, empty_snapshot());
  if (!body.ok()) return make(BuildFileOutcome::Kind::Failed, "reading " + item.path + ": " + body.error().one_line());
  if (!body.value()) return make(BuildFileOutcome::Kind::NoFacts);
  FileUpdate update = std::move(*body.value());
  if (update.kind != FileUpdate::Kind::Facts || !update.facts)
    return make(BuildFileOutcome::Kind::Failed,
                "the producer answered " + item.path + " with a message that is not an upsert");

  // Runs between extraction and the second stat, so a change the hook makes to the file is seen by
  // that stat.
  if (after_extract) after_extract(abs);
  auto after = stat_now(abs);
  if (!after) return make(BuildFileOutcome::Kind::Vanished, "after");
  if (differs(*after, item)) return changed(*after);
  BuildFileOutcome out = make(BuildFileOutcome::Kind::Upsert);
  out.facts = std::move(update.facts);
  return out;
}

std::vector<FileStat> par_stat_helper(const std::filesystem::path& root, const std::vector<std::string>& stored_paths) {
  // One slot per path lets the parallel tasks write without a lock, since no two share an index.
  // It also keeps the input order: if b is missing from a, b, c, the result is a, c.
  std::vector<std::optional<FileStat>> slots(stored_paths.size());
  // Must come before parallel_for, so that the loop runs with the configured pool.
  ensure_pool_configured();
  tbb::parallel_for(std::size_t{0}, stored_paths.size(), [&](std::size_t i) {
    auto s = stat_now(root / stored_paths[i]);
    if (s) slots[i] = FileStat{stored_paths[i], s->size, s->mtime_ns, s->ctime_ns};
  });
  std::vector<FileStat> out;
  out.reserve(stored_paths.size());
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace vossik::indexer::pipeline
