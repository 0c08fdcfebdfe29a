// Opening a project's index database for writing: the index directory, the
// git exclude entry, owner-only permissions, the connection pragmas, the
// migrations and the integrity check, in that order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::db {

// The version every open brings an index to; a stored version above it was
// written by a newer program and is refused.
inline constexpr std::int64_t LATEST_SCHEMA_VERSION = 77;
inline constexpr std::int64_t SUPPORTED_SCHEMA_VERSION = LATEST_SCHEMA_VERSION;

struct MigrationProgress {
  std::string name;
  std::uint32_t index = 0;  // 1 for the first pending migration of this run
  std::uint32_t total = 0;  // migrations pending when the run started
  std::uint32_t version = 0;
};
using MigrationProgressFn = std::function<void(const MigrationProgress&)>;

// Opens (creating when missing) the index at `db_path` and returns a
// connection that is configured, migrated to `LATEST_SCHEMA_VERSION` and
// checked. `progress` is called before each pending migration (may be empty).
// On failure nothing that was created is removed.
IndexResult<Connection> open_index_db(const std::filesystem::path& db_path,
                                      const MigrationProgressFn& progress = {});
// Every step of `open_index_db` but the integrity check, which reads the
// whole file (26 to 58 s on a 2.7 GB index): for a daemon that serves reads
// while it checks. Nothing may write through the connection, nor through any
// other of this file, until `check_index_integrity_once` passed on it.
IndexResult<Connection> open_index_db_check_deferred(const std::filesystem::path& db_path,
                                                     const MigrationProgressFn& progress = {});

// Opens an existing index read-only: no directory, no pragma, no migration.
IndexResult<Connection> open_index_db_read_only(const std::filesystem::path& db_path);

// The schema version an existing index records, through a read-only open
// that creates and changes nothing. Nothing when the path is missing or not
// UTF-8, the index cannot be opened or read, or the value is no unsigned
// 32-bit number; 0 for an index without a version table.
std::optional<std::uint32_t> probe_stored_schema_version(const std::filesystem::path& db_path);

// What a still-loading index has committed so far: files, symbols and
// resolved references, read through a read-only open.
struct LoadingCounts {
  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
  std::uint64_t resolved_refs = 0;
};
IndexResult<LoadingCounts> read_loading_counts(const std::filesystem::path& db_path);

// Whether the next whole-tree run into this index is a first index: the
// file is missing or cannot be read, holds no file row, or still carries the
// mark of a first index that stopped before its end (the next writable open
// repairs the mark, so this is asked before it). Read-only; changes nothing.
bool first_index_pending(const std::filesystem::path& db_path);

// Code files whose cached parse was invalidated (awaiting a reparse), and
// all code files, through a read-only open.
struct ReparseCounts {
  std::uint64_t awaiting_reparse = 0;
  std::uint64_t code_files = 0;
};
IndexResult<ReparseCounts> read_reparse_counts(const std::filesystem::path& db_path);

// When the last component of `dir` is exactly ".vossik", creates it (mode
// 0700) with its missing ancestors; any failure is dropped.
void ensure_index_dir(const std::filesystem::path& dir);

// Adds the three-line "/.vossik/" block to the exclude file git reads for the
// repository holding `index_dir`'s parent, once. Never fails; a failed write
// is logged at DEBUG.
void add_git_exclude(const std::filesystem::path& index_dir);

// Makes the database file and its existing "-wal"/"-shm" sidecars owner-only.
// Never fails; each failure is one WARN naming the file.
void restrict_index_permissions(const std::filesystem::path& db_path);
// Owner-only access (mode 0600) for one file, without following a symlink.
vossik::Status set_owner_only_acl(const std::filesystem::path& path);

// The index pragmas in their fixed order; the first failure is returned.
// Temporary tables, their indexes, large sorts and statement journals live
// in temporary files behind a page cache of `temp_memory_mib()`: the
// resolver's staging tables stay in memory up to that size and spill beyond
// it, so its memory does not grow with the project. A full pass over the
// mixed corpus (about 35,000 files) stages 668 MB: at 256 MB its peak fell
// from 1,421 MB to 873 MB, the pass 174 s before and 154 s after (CPU time
// 185 and 164 s), the references it bound the same.
IndexStatus apply_connection_pragmas(Connection& conn);
// The page size of a new index file. A write transaction's pages that leave
// its page cache go to the write-ahead log, and every later read of a page
// the cache lacks looks for it there, one hash table per 4,096 logged pages;
// a first pass over four copies of the mixed corpus logs gigabytes. Pages
// four times larger make a quarter of the log's pages and tables for the
// same bytes: a cold index of those four copies takes about 640 s against
// 750 s with 4 KiB pages, with the same peak memory, file size and targets.
inline constexpr std::int64_t kIndexPageSize = 16384;
// The page cache of one connection's temporary tables, in MiB:
// VOSSIK_TEMP_MEMORY_MB when it is a whole number from 1 to 2097152, else
// `kDefaultTempMemoryMib`.
inline constexpr std::uint64_t kDefaultTempMemoryMib = 256;
std::uint64_t temp_memory_mib();

// "PRAGMA quick_check": passes on "ok" and on rows that only report locks.
IndexStatus check_index_integrity(Connection& conn);
// The same check, run once per process for the file at `db_path` (by device,
// inode and birth time): `open_index_db` asks it, and a later open of the
// same file in the same process passes without reading the file again.
IndexStatus check_index_integrity_once(Connection& conn, const std::filesystem::path& db_path);

// A read-only connection to run the integrity check of the index at
// `db_path` on: the pages its reads bring into the page cache leave it again,
// so that a process serving the index while it is checked keeps the pages it
// had there. It reads through its own page cache of the write connection's
// size, without a map of the file.
IndexResult<Connection> open_index_db_for_check(const std::filesystem::path& db_path);

// The recovery text for a broken index, naming the connection's file.
std::string rebuild_hint_error(const Connection& conn);

// Whether a first index run has dropped the secondary indexes of `symbols`,
// `refs` and `imports` (a live run, or a dead one the next writable open
// repairs). Meanwhile a query must not name one of them with INDEXED BY.
IndexResult<bool> indexes_deferred(Connection& conn);

}  // namespace vossik::indexer::db
