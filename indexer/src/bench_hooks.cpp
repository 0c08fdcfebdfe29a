// The benchmark hooks, each a thin call into the index run's own code.
#include "vossik/indexer/bench_hooks.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <span>

#include "files/eligibility_internal.hpp"
#include "files/paths_internal.hpp"
#include "walk/ignore_rules_internal.hpp"
#include "walk/walker_internal.hpp"
#include "pipeline/batch_commit_internal.hpp"
#include "pipeline/cold_run_internal.hpp"
#include "pipeline/jobs_internal.hpp"
#include "pipeline/pool_internal.hpp"
#include "pipeline/tasks_internal.hpp"
#include "pipeline/writer_internal.hpp"
#include "resolve/pass/stage_observer_internal.hpp"

namespace vossik::indexer::bench_hooks {

// The ignore context is built once here and captured by value as a shared pointer, so the returned
// predicate can outlive this call and be asked about many directories without building it again.
// The `true` argument has the path judged as a directory.
std::function<bool(const std::filesystem::path&)> walk_enters_directory(const std::filesystem::path& root) {
  std::shared_ptr<const files::IgnoreContext> ctx = files::build_ignore_context(root);
  return [ctx](const std::filesystem::path& dir) { return !files::is_path_ignored(*ctx, dir, true).ignored(); };
}

// A tree the walker cannot open gives an empty list instead of an error, the same result as a tree
// with no file for a built-in extractor.
std::vector<SourceFile> builtin_source_files(const std::filesystem::path& root,
                                             const std::vector<plugins::ExtractorHandle>& extractors) {
  std::vector<SourceFile> out;
  auto walker = files::Walker::over(root);
  if (!walker.ok()) return out;
  while (auto e = walker->next()) {
    auto elig = files::eligibility_reason(e->path, extractors);
    if (elig.kind == files::FileEligibility::Kind::Builtin) out.push_back({e->path, elig.builtin});
  }
  return out;
}

Result<std::optional<std::string>> read_source_file(const std::filesystem::path& path) {
  return files::read_file_capped(path);
}

void run_on_parse_pool(const std::function<void()>& body) { pipeline::run_on_pool(body); }

std::size_t cold_batch_bytes() { return pipeline::cold_run_settings().limits.max_bytes; }

void set_cold_run_enabled(bool on) { pipeline::cold_run_settings().enabled = on; }

// Defined here so that the holder's header can do with a forward declaration. The special members
// below are defaulted after it because destroying the `unique_ptr` needs the complete type.
struct ParsedFiles::Updates {
  std::vector<pipeline::FileUpdate> all;
};

ParsedFiles::ParsedFiles() : updates_(std::make_unique<Updates>()) {}
// Moving takes the pointer and leaves the source with null, so `size()` must not be called on a
// moved-from object.
ParsedFiles::ParsedFiles(ParsedFiles&&) noexcept = default;
ParsedFiles::~ParsedFiles() = default;
std::size_t ParsedFiles::size() const { return updates_->all.size(); }

// Classifies and parses against an empty snapshot, so no stored file state takes part. A file
// whose parse fails or yields no update is left out of the result.
ParsedFiles parse_for_writer(const std::filesystem::path& root,
                             const std::vector<plugins::ExtractorHandle>& extractors) {
  std::vector<pipeline::ParseJob> jobs;
  pipeline::FileSnapshot empty;
  for (auto& f : builtin_source_files(root, extractors)) {
    auto v = pipeline::classify_walked_file(f.path, root, empty, extractors, nullptr);
    if (v.parse) jobs.push_back(std::move(*v.parse));
  }
  std::vector<pipeline::FileUpdate> updates(jobs.size());
  // One `char` per job, not `vector<bool>`: packed bits would make tasks on neighbouring indexes
  // write the same byte. Each task touches only its own slot in both vectors, so no lock is
  // needed.
  std::vector<char> have(jobs.size(), 0);
  pipeline::run_on_pool([&] {
    tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
      auto r = pipeline::parse_file(jobs[i], empty);
      if (r.ok() && r.value()) {
        updates[i] = std::move(*r.value());
        have[i] = 1;
      }
    });
  });
  ParsedFiles out;
  // Collecting by index keeps the walk's order however the tasks were scheduled: flags 1, 0, 1
  // give updates 0 and 2.
  for (std::size_t i = 0; i < updates.size(); ++i)
    if (have[i]) out.updates_->all.push_back(std::move(updates[i]));
  return out;
}

// `per_batch` is the loop's step and must be at least 1. Ten updates with `per_batch` 4 go in as
// 4, 4 and 2. The first failing batch ends the loop, and nothing here takes back the batches
// before it.
db::IndexStatus commit_in_batches(db::Connection& conn, const ParsedFiles& parsed, std::size_t per_batch) {
  const auto& all = parsed.updates_->all;
  for (std::size_t i = 0; i < all.size(); i += per_batch) {
    std::span<const pipeline::FileUpdate> b(all.data() + i, std::min(per_batch, all.size() - i));
    auto r = pipeline::commit_batch(conn, b);
    if (!r.ok()) return std::move(r).error();
  }
  return {};
}

void set_resolve_stage_observer(ResolveStageObserver observer) {
  resolve::stage_observer() = std::move(observer);
}

}  // namespace vossik::indexer::bench_hooks
