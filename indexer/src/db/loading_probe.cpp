// Counts read from an index that a client cannot use yet, to tell a waiting
// agent how far loading has come.
#include <algorithm>

#include "vossik/indexer/db/open.hpp"

namespace vossik::indexer::db {

namespace {

// A negative value becomes 0; cast directly, -1 would turn into 2^64 - 1.
std::uint64_t count(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

}  // namespace

// The three counts are separate statements with no transaction around them, so a writer that
// commits in between can make them belong to different moments.
IndexResult<LoadingCounts> read_loading_counts(const std::filesystem::path& db_path) {
  VOSSIK_TRY_ASSIGN(Connection conn, open_index_db_read_only(db_path));
  LoadingCounts counts;
  VOSSIK_TRY_ASSIGN(std::int64_t files, conn.query_int64("SELECT COUNT(*) FROM files"));
  VOSSIK_TRY_ASSIGN(std::int64_t symbols, conn.query_int64("SELECT COUNT(*) FROM symbols"));
  VOSSIK_TRY_ASSIGN(std::int64_t refs, conn.query_int64("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL"));
  counts.files = count(files);
  counts.symbols = count(symbols);
  counts.resolved_refs = count(refs);
  return counts;
}

// A missing file, a failed open, a missing `files` table and an empty one all count as pending.
// The deferred mark comes last: a cold run commits rows before its indexes are back, so rows alone
// do not prove that it finished. If reading the mark fails, the answer is false.
bool first_index_pending(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return true;
  auto conn = open_index_db_read_only(db_path);
  if (!conn.ok()) return true;
  auto has_files = conn->exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'files'");
  if (!has_files.ok() || !*has_files) return true;
  auto some = conn->exists("SELECT 1 FROM files");
  if (!some.ok() || !*some) return true;
  auto marked = indexes_deferred(*conn);
  return marked.ok() && *marked;
}

IndexResult<ReparseCounts> read_reparse_counts(const std::filesystem::path& db_path) {
  VOSSIK_TRY_ASSIGN(Connection conn, open_index_db_read_only(db_path));
  // The comparison gives 1 or 0 per row, so times of -1, 5 and -1 yield 2 of 3. SUM over no rows
  // is NULL, hence the COALESCE.
  VOSSIK_TRY_ASSIGN(Statement st,
                    conn.prepare("SELECT COALESCE(SUM(mtime_ns = -1), 0), COUNT(*) FROM files WHERE kind = 'code'"));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (!row) return IndexError::no_rows();
  return ReparseCounts{count(st.column_int64(0)), count(st.column_int64(1))};
}

}  // namespace vossik::indexer::db
