// What the indexing pipeline asks of the reference resolver: one resolve pass
// over the pending work lists, the full re-decision after a grant moved, and
// the reference counts.
//
// Until the resolver lands, `run_resolve` resolves nothing and leaves the
// pending work (`resolve_scope_files`, `stale_outline_names`,
// `stale_path_evidence`) in the tables, where the resolver will find it.
#pragma once

#include <cstdint>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/pipeline/resolve_control.hpp"

namespace vossik::indexer::pipeline {

enum class ResolveScope { Skipped, Scoped, Full };
// "Skipped", "Scoped", "Full".
std::string_view resolve_scope_debug_name(ResolveScope scope);

struct ResolveOutcome {
  std::uint64_t resolved = 0;
  std::uint64_t invalidated = 0;
  ResolveScope scope = ResolveScope::Skipped;
};

struct ResetResolveOutcome {
  std::uint64_t forgotten = 0;
  std::uint64_t resolved = 0;
};

// One resolve pass in its own BEGIN IMMEDIATE transaction; the work lists stay
// when it fails. Skipped when nothing is pending.
db::IndexResult<ResolveOutcome> run_resolve(db::Connection& conn, ResolveControl& control);

// Forgets every target and resolves everything again, in one transaction.
db::IndexResult<ResetResolveOutcome> reset_and_resolve_all(db::Connection& conn,
                                                           ResolveControl& control);

// "SELECT COUNT(*) FROM refs".
db::IndexResult<std::int64_t> count_refs(db::Connection& conn);
// "SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL".
db::IndexResult<std::int64_t> count_resolved_refs(db::Connection& conn);

}  // namespace vossik::indexer::pipeline
