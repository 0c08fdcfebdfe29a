// Does the index still describe the files on disk? A bounded comparison of
// the `files` table (path, modification time, size) with the project walk
// the indexer itself makes: changed, added and deleted files, up to 50 of
// them named, and whether the comparison covered everything. Every budget
// hit sets `incomplete`; nothing whose state is unknown is counted.
#pragma once

#include <chrono>
#include <cstdint>

#include "queries/plugins/plugin_state_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

struct FreshnessBudgets {
  std::uint64_t stored_rows = 20000;
  std::uint64_t walked_files = 20000;
  std::chrono::milliseconds time{250};
  std::uint64_t new_file_reads = 256;
  std::uint64_t new_file_bytes = 8u << 20;
};

inline constexpr std::size_t kMaxLaggingPaths = 50;

Result<Freshness> compare_index_with_disk(indexer::db::Connection& conn, const ProjectPluginState& state,
                                          const FreshnessBudgets& budgets = {});

}  // namespace vossik::daemon
