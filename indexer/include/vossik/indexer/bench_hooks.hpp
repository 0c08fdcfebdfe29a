// What the corpus benchmarks reach inside the indexer, and nothing else uses:
// the files a built-in extractor takes, the capped read, the parse pool, the
// writer's batch commits on their own and where their time goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::bench_hooks {

struct SourceFile {
  std::filesystem::path path;
  plugins::ExtractorHandle extractor;
};

// The walked files of `root` that one of `extractors` takes.
std::vector<SourceFile> builtin_source_files(const std::filesystem::path& root,
                                             const std::vector<plugins::ExtractorHandle>& extractors);

// The index run's read of one file (none when it vanished).
Result<std::optional<std::string>> read_source_file(const std::filesystem::path& path);

// Runs `body` on the index run's parse pool (its stack size and threads).
void run_on_parse_pool(const std::function<void()>& body);

// Bytes of file content per writer transaction in a cold run.
std::size_t cold_batch_bytes();
// Turns the cold-run path off (the ordinary batches for every run) or on.
void set_cold_run_enabled(bool on);

// The files of `root` a built-in extractor takes, parsed and extracted (in
// parallel) into the updates the writer commits.
class ParsedFiles {
 public:
  ParsedFiles();
  ParsedFiles(ParsedFiles&&) noexcept;
  ~ParsedFiles();
  std::size_t size() const;

 private:
  friend ParsedFiles parse_for_writer(const std::filesystem::path&,
                                      const std::vector<plugins::ExtractorHandle>&);
  friend db::IndexStatus commit_in_batches(db::Connection&, const ParsedFiles&, std::size_t);
  struct Updates;
  std::unique_ptr<Updates> updates_;
};
ParsedFiles parse_for_writer(const std::filesystem::path& root,
                             const std::vector<plugins::ExtractorHandle>& extractors);
// Commits every update, `per_batch` files per transaction, as the writer does.
db::IndexStatus commit_in_batches(db::Connection& conn, const ParsedFiles& parsed, std::size_t per_batch);

// Whether the project walk of `root` enters a directory (the watcher's watch
// set filter).
std::function<bool(const std::filesystem::path&)> walk_enters_directory(const std::filesystem::path& root);

// Where the batch commits spend their time, summed in nanoseconds over every
// commit since timing was switched on, one sum per step of the commit (named
// as the step's function). Off by default (no clock reads).
struct CommitTimings {
  std::uint64_t begin_ns = 0;                 // BEGIN IMMEDIATE
  std::uint64_t find_stored_row_ns = 0;
  std::uint64_t replace_stored_row_ns = 0;    // old rows removed, and stat touches
  std::uint64_t insert_file_row_ns = 0;
  std::uint64_t write_full_text_ns = 0;       // the batch's full-text rows, at its end
  std::uint64_t record_contribution_ns = 0;
  std::uint64_t insert_symbols_ns = 0;
  std::uint64_t insert_refs_ns = 0;
  std::uint64_t insert_imports_ns = 0;
  std::uint64_t queue_for_resolution_ns = 0;  // the resolver's work lists
  std::uint64_t commit_ns = 0;                // revision bump and COMMIT
  std::uint64_t batches = 0;
  // Not batch steps: a cold run's deferred indexes dropped before its first
  // batch and created again after its last (and those created after its
  // first resolve pass); every run's write phase (walk excluded, index
  // creation before the pass included) and resolution.
  std::uint64_t defer_indexes_ns = 0;
  std::uint64_t create_deferred_indexes_ns = 0;
  std::uint64_t create_after_pass_ns = 0;
  std::uint64_t write_phase_ns = 0;
  std::uint64_t resolve_ns = 0;
};
void set_commit_timing(bool on);
CommitTimings commit_timings();

// Called on the pass's connection after each stage of every resolution pass
// (with the stage's name), inside the pass's transaction; an error stops the
// pass as a failed statement would. Empty to remove.
using ResolveStageObserver = std::function<db::IndexStatus(db::Connection&, std::string_view stage)>;
void set_resolve_stage_observer(ResolveStageObserver observer);

}  // namespace vossik::indexer::bench_hooks
