// What the plug-in commands report about a project's generations, read from
// one connection (read-only in their use). Each read answers an error rather
// than a short list, so a report can say UNAVAILABLE instead of "none".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::generations {

// The newest generation in `state`, or nothing when none is.
db::IndexResult<std::optional<std::int64_t>> newest_generation_in(db::Connection& conn, GenerationState state);
db::IndexResult<std::int64_t> count_generations_in(db::Connection& conn, GenerationState state);

// One line of `plugin status`: the activation digest reads "(none)" when unset.
struct GenerationReportRow {
  std::int64_t id = 0;
  std::string state;
  std::string activation_digest;
  std::optional<std::string> failure_reason;
};
db::IndexResult<std::vector<GenerationReportRow>> generation_report_rows(db::Connection& conn);

// The package digests named by every generation not being deleted: a package
// outside this set is unreachable from the project.
db::IndexResult<std::set<std::string>> digests_named_by_live_generations(db::Connection& conn);

// A generation's build queue.
struct BuildQueueCounts {
  std::int64_t files = 0;
  std::int64_t reparse = 0;
  std::int64_t reresolve = 0;
  std::int64_t owed = 0;
};
db::IndexResult<BuildQueueCounts> build_queue_counts(db::Connection& conn, std::int64_t generation);

// Capabilities the active generation projects onto components of installed
// packages (the reserved built-in and unclassified ones left out), and the
// language bridges it has granted.
db::IndexResult<std::int64_t> active_projected_capabilities(db::Connection& conn);
db::IndexResult<std::int64_t> active_granted_bridges(db::Connection& conn);

}  // namespace vossik::indexer::generations
