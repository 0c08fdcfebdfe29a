// The `files` table as it was when a run began, and the two change-detection
// tiers that compare a file against it: size and times while walking, the
// content hash in the per-file tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "files/content_hash_internal.hpp"

namespace vossik::indexer::pipeline {

struct SnapshotEntry {
  std::string lang;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;     // a negative stored value reads as 0
  files::ContentHash hash{};  // first 16 bytes, zero-padded
  bool is_code = false;       // stored kind is exactly "code"

  bool operator==(const SnapshotEntry&) const = default;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Stored path -> row. Read-only once loaded; shared by every task of a run.
using FileSnapshot = std::unordered_map<std::string, SnapshotEntry, StringHash, std::equal_to<>>;

inline constexpr std::size_t kSnapshotReserve = 1792;

// "SELECT path, mtime_ns, ctime_ns, size, hash, kind, lang FROM files"; any
// error (a NULL or wrongly typed column included) gives no snapshot at all.
db::IndexResult<FileSnapshot> load_file_snapshot(db::Connection& conn);

enum class StatVerdict { New, Reclassified, Modified, Unchanged };

// The stat tier for one walked file.
StatVerdict stat_tier(const FileSnapshot& snapshot, std::string_view stored_path, std::uint64_t size,
                      std::int64_t mtime_ns, std::int64_t ctime_ns, bool expect_code,
                      std::string_view lang);

// Hash tier of the parse task: stored as code, same language, same hash.
bool parse_hash_unchanged(const FileSnapshot& snapshot, std::string_view stored_path,
                          std::string_view lang, const files::ContentHash& hash);
// Hash tier of the text-only task: stored as text with the same hash (the
// language is not compared).
bool text_hash_unchanged(const FileSnapshot& snapshot, std::string_view stored_path,
                         const files::ContentHash& hash);

}  // namespace vossik::indexer::pipeline
