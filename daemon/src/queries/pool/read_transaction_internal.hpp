// What a pooled connection's read transaction reads once: its content
// revision, its generation scope and the connection's data version. A read
// transaction sees one snapshot from its first read to its end, so each of
// them answers the same for the whole transaction; a call read each of them
// 2-3 times (checkout, snapshot watch, query, kept-result key), ~9 % of the
// server's samples on 64 clients each asking about its own symbol.
#pragma once

#include <cstdint>
#include <optional>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// Marks `conn` as inside a read transaction whose snapshot is fixed, with the
// revision its first read gave. Until `end_read_transaction`, the readers
// below answer from what was read once on it.
void begin_read_transaction(indexer::db::Connection& conn, const ContentRevision& revision);
// Forgets what was read in the connection's transaction (before it ends).
void end_read_transaction(indexer::db::Connection& conn);

// What the connection's open read transaction read already; none outside
// one, or when that value was not read yet.
std::optional<ContentRevision> transaction_revision(indexer::db::Connection& conn);
std::optional<GenerationScope> transaction_generation_scope(indexer::db::Connection& conn);
std::optional<std::int64_t> transaction_data_version(indexer::db::Connection& conn);
// Keeps a value read inside the connection's open read transaction; nothing
// outside one.
void keep_transaction_generation_scope(indexer::db::Connection& conn, const GenerationScope& scope);
void keep_transaction_data_version(indexer::db::Connection& conn, std::int64_t version);

}  // namespace vossik::daemon
