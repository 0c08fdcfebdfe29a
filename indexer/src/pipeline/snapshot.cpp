/*
 * Turns the stored file rows into an in-memory map and answers from it whether a walked file needs
 * new work. The load checks each column's type before it reads a value, and one bad row fails it
 * whole. Later lookups only read the map: `stat_tier` judges by size and times, and the two hash
 * tests settle by content what the times leave open.
 */
#include "pipeline/snapshot_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>

namespace vossik::indexer::pipeline {

namespace {

// Same order as the SELECT in `load_file_snapshot`: the error text looks the name up by column
// index.
constexpr std::array<const char*, 7> kColumns = {"path", "mtime_ns", "ctime_ns", "size", "hash", "kind", "lang"};

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The column must hold exactly `want`; anything else (NULL included) fails
// the whole load rather than guessing a value.
db::IndexStatus expect_type(const db::Statement& st, int col, int want) {
  const int got = sqlite3_column_type(st.raw(), col);
  if (got == want) return {};
  return db::IndexError::sqlite(SQLITE_MISMATCH, std::string("Invalid column type ") + type_name(got) +
                                                     " at index: " + std::to_string(col) +
                                                     ", name: " + kColumns[static_cast<std::size_t>(col)]);
}

}  // namespace

db::IndexResult<FileSnapshot> load_file_snapshot(db::Connection& conn) {
  FileSnapshot snapshot;
  snapshot.reserve(kSnapshotReserve);
  VOSSIK_TRY(conn.for_each_row(
      "SELECT path, mtime_ns, ctime_ns, size, hash, kind, lang FROM files",
      [&](const db::Statement& row) -> db::IndexStatus {
        // Types are checked before any value is read, since SQLite leaves a column's reported type
        // undefined once a read has converted it.
        VOSSIK_TRY(expect_type(row, 0, SQLITE_TEXT));
        VOSSIK_TRY(expect_type(row, 1, SQLITE_INTEGER));
        VOSSIK_TRY(expect_type(row, 2, SQLITE_INTEGER));
        VOSSIK_TRY(expect_type(row, 3, SQLITE_INTEGER));
        VOSSIK_TRY(expect_type(row, 4, SQLITE_BLOB));
        VOSSIK_TRY(expect_type(row, 5, SQLITE_TEXT));
        VOSSIK_TRY(expect_type(row, 6, SQLITE_TEXT));
        SnapshotEntry e;
        e.mtime_ns = row.column_int64(1);
        e.ctime_ns = row.column_int64(2);
        const std::int64_t size = row.column_int64(3);
        // A plain cast would turn -1 into 18446744073709551615.
        e.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
        const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.raw(), 4));
        const int n = sqlite3_column_bytes(row.raw(), 4);
        // SQLite gives a null pointer for an empty blob, so nothing is copied then; a longer blob
        // is cut to the hash's size.
        if (blob != nullptr && n > 0)
          std::copy_n(blob, std::min<std::size_t>(static_cast<std::size_t>(n), e.hash.size()), e.hash.begin());
        e.is_code = row.column_text(5) == "code";
        e.lang = row.column_text(6);
        snapshot.insert_or_assign(row.column_text(0), std::move(e));
        return {};
      }));
  return snapshot;
}

StatVerdict stat_tier(const FileSnapshot& snapshot, std::string_view stored_path, std::uint64_t size,
                      std::int64_t mtime_ns, std::int64_t ctime_ns, bool expect_code, std::string_view lang) {
  auto it = snapshot.find(stored_path);
  if (it == snapshot.end()) return StatVerdict::New;
  const SnapshotEntry& e = it->second;
  // Tested before size and times, so a file whose kind or language changed is never Unchanged,
  // even with equal stats.
  if (e.is_code != expect_code || e.lang != lang) return StatVerdict::Reclassified;
  constexpr std::int64_t kSentinel = std::numeric_limits<std::int64_t>::min();
  // Equal times are not enough: a stored ctime of 0 or an mtime of the lowest int64 proves
  // nothing. Size 20, mtime 1000 and ctime 0 on both sides still gives Modified, which leaves the
  // decision to the hash.
  if (e.mtime_ns == mtime_ns && e.size == size && e.ctime_ns == ctime_ns && e.ctime_ns != 0 &&
      mtime_ns != kSentinel && e.mtime_ns != kSentinel)
    return StatVerdict::Unchanged;
  return StatVerdict::Modified;
}

bool parse_hash_unchanged(const FileSnapshot& snapshot, std::string_view stored_path, std::string_view lang,
                          const files::ContentHash& hash) {
  auto it = snapshot.find(stored_path);
  // The same bytes stored as text, or under another language, do not count: that file still has to
  // be parsed.
  return it != snapshot.end() && it->second.is_code && it->second.lang == lang && it->second.hash == hash;
}

bool text_hash_unchanged(const FileSnapshot& snapshot, std::string_view stored_path,
                         const files::ContentHash& hash) {
  auto it = snapshot.find(stored_path);
  return it != snapshot.end() && !it->second.is_code && it->second.hash == hash;
}

}  // namespace vossik::indexer::pipeline
