// Switching the index between plug-in generations and collecting the ones
// it no longer keeps. Promotion makes a `ready` (or `superseded`) generation
// active in one write transaction: the rows the incoming generation did not
// rebuild are carried to it, `files` is restamped from its build list, and
// whatever resolution decided across the boundary is forgotten and queued.
// Activation commits that switch and then resolves; rollback is activation
// of the newest superseded generation. Collection deletes a `deleting`
// generation in bounded transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::generations {

inline constexpr std::int64_t SUPERSEDED_RETENTION_LIMIT = 1;
inline constexpr std::int64_t COLLECT_BATCH_LIMIT = 2000;

struct PromotionSummary {
  std::optional<std::int64_t> superseded;
  std::optional<std::int64_t> build_generation;
  std::int64_t activated = 0;
  std::int64_t carried = 0;
  std::int64_t restamped = 0;
  std::int64_t reclassified = 0;
  std::int64_t path_evidence = 0;
  std::int64_t grants = 0;
  std::int64_t unbound = 0;
  std::int64_t edges_dropped = 0;
  std::int64_t recounted = 0;
  std::int64_t scope_files = 0;
  std::int64_t outline_names = 0;
  std::int64_t retired = 0;
};

struct SwitchOutcome {
  PromotionSummary summary;
  std::uint64_t refs_decided = 0;
  std::uint64_t refs_invalidated = 0;
  std::optional<std::uint64_t> bindings_forgotten;
  bool grants_moved = false;
  pipeline::ResolveScope scope = pipeline::ResolveScope::Skipped;
};

// Makes `incoming` active; its own IMMEDIATE transaction in autocommit mode,
// else inside the caller's.
db::IndexResult<PromotionSummary> promote_in_transaction(db::Connection& conn, std::int64_t incoming);
// Promotion, then resolution of the queued scope (and a full re-resolution
// when the grant set moved over resolved bindings).
db::IndexResult<SwitchOutcome> activate_ready_generation(db::Connection& conn, std::int64_t id);
// Activates the `ready` generation `next_action` names; nothing otherwise.
db::IndexResult<std::optional<SwitchOutcome>> activate_ready_if_any(db::Connection& conn);
// Activates the newest superseded generation; nothing when none is kept.
db::IndexResult<std::optional<SwitchOutcome>> rollback(db::Connection& conn);

// The names other callers use for the same operations.
inline db::IndexResult<std::optional<SwitchOutcome>> retry_promotion(db::Connection& conn) {
  return activate_ready_if_any(conn);
}
inline db::IndexResult<std::optional<SwitchOutcome>> rollback_generation(db::Connection& conn) {
  return rollback(conn);
}

// Paths whose `files` row holds a contribution of a retained (superseded)
// generation. A rollback carries those rows back, so an index run keeps such
// a row while its file is still there, also when nothing claims the file any
// more (the package that claimed it was withdrawn); the row goes once the
// generation is retired and collected.
db::IndexResult<std::unordered_set<std::string>> retained_generation_paths(db::Connection& conn);
db::IndexResult<bool> is_retained_generation_path(db::Connection& conn, std::string_view path);

struct CollectBatchResult {
  std::int64_t generation = 0;
  std::int64_t contributions = 0;
  std::int64_t symbols = 0;
  std::int64_t refs = 0;
  std::int64_t imports = 0;
  std::uint32_t batches = 1;
  bool done = false;
};

// One bounded transaction of a `deleting` generation's rows (a limit of 0
// deletes one contribution); the generation row goes once none is left.
db::IndexResult<CollectBatchResult> collect_batch(db::Connection& conn, std::int64_t generation,
                                                  std::int64_t limit = COLLECT_BATCH_LIMIT);
inline db::IndexResult<CollectBatchResult> collect_generation(db::Connection& conn, std::int64_t generation,
                                                              std::int64_t limit = COLLECT_BATCH_LIMIT) {
  return collect_batch(conn, generation, limit);
}

// Nothing owed, or the generation collected and the summed counts.
db::IndexResult<std::optional<CollectBatchResult>> collect_owed_generation(db::Connection& conn,
                                                                           std::int64_t limit = COLLECT_BATCH_LIMIT);
inline db::IndexResult<std::optional<CollectBatchResult>> retry_collection(db::Connection& conn) {
  return collect_owed_generation(conn);
}

struct GenerationRowCensus {
  std::int64_t active_rows = 0;
  std::int64_t other_rows = 0;
  std::uint64_t database_bytes = 0;
};
db::IndexResult<GenerationRowCensus> generation_row_census(db::Connection& conn);
// All rows of the generation-scoped tables, whatever their generation.
db::IndexResult<std::int64_t> generation_row_counts(db::Connection& conn);
// The rows of `file_contributions`, whatever their generation.
db::IndexResult<std::int64_t> count_file_contributions(db::Connection& conn);

}  // namespace vossik::indexer::generations
