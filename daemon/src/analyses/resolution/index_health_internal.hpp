// Per-file resolution counts of the files with the most references, in the
// vocabulary of the resolution gaps report: resolved, no candidate at all,
// qualified, and bare references that had candidates. A fast path picks the
// files from the per-file rollup; when it cannot run, a full scan of `refs`
// gives the same fields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// What the engine read of one file's counted references: its counts, and
// its unresolved references whose reason reads the candidate pool, by name,
// language and whether a method call (the pool is asked afresh each time).
struct FileHealthRead {
  std::int64_t refs = 0;
  std::int64_t resolved = 0;
  std::int64_t qualified = 0;
  struct Names {
    std::optional<std::string> name;
    std::optional<std::string> lang;
    bool method = false;
    std::int64_t refs = 0;
  };
  std::vector<Names> unresolved;
};

// The reads of the busiest files, kept while the per-file rollup's
// `changes` of each file is what it was when read: every insert, delete,
// move, bind and edit of a file's counted references moves it. After a
// commit only the files whose references changed are read again, and the
// candidate pool is asked only whether each of their names has a candidate
// (2,700 names for the 51 busiest files of the 35,000-file corpus, 16 ms).
// Used only where the index keeps `changes` with all its doors.
class FileHealthKept {
 public:
  // The files kept at most; a call asking for more files is not kept.
  static constexpr std::uint64_t kFilesKept = 256;

  // The read of `file_id` at `changes` in the index `incarnation` under
  // `scope`, or null. (A file id and its count of changes name one state of
  // its references only within one index: one built afresh counts again.)
  std::shared_ptr<const FileHealthRead> find(const std::string& incarnation, const GenerationScope& scope,
                                             std::int64_t file_id, std::int64_t changes);
  // Keeps these reads (the files of an answer) beside those of other calls.
  void keep(const std::string& incarnation, const GenerationScope& scope,
            std::unordered_map<std::int64_t, std::pair<std::int64_t, std::shared_ptr<const FileHealthRead>>> reads);
  // How many files were read from `refs` so far, for the tests.
  std::uint64_t files_read() const;
  void count_read();

 private:
  mutable std::mutex mu_;
  std::string incarnation_;
  std::optional<std::int64_t> active_;
  bool scoped_ = false;
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::shared_ptr<const FileHealthRead>>> reads_;
  std::uint64_t files_read_ = 0;
};

// With `kept`, files whose references did not change since they were kept
// are not read again; the answer is the same either way.
Result<std::vector<FileResolution>> compute_index_health(indexer::db::Connection& conn, std::uint64_t limit,
                                                         FileHealthKept* kept = nullptr);
Result<std::vector<FileResolution>> index_health_full_scan(indexer::db::Connection& conn, const GenerationScope& scope,
                                                           std::uint64_t limit);

// The answer kept per snapshot and limit.
using IndexHealthCache = SnapshotMemo<SnapshotKey, std::vector<FileResolution>>;

// `compute_index_health` answered from `cache` when the snapshot `conn`
// reads was already asked with the same limit.
Result<std::vector<FileResolution>> index_health_of_snapshot(indexer::db::Connection& conn, IndexHealthCache& cache,
                                                             std::uint64_t limit, FileHealthKept* kept = nullptr);

// The record of four counts (refs, resolved, no candidate, qualified); a
// negative count is 0 and no difference goes below 0.
FileResolution file_resolution(std::string path, std::int64_t refs, std::int64_t resolved, std::int64_t no_candidate,
                               std::int64_t qualified);

}  // namespace vossik::daemon
