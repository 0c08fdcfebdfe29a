// The reference queries: every reference to a symbol, the calls of it, and
// the calls made inside its span; each page with its counts and snippets.
#pragma once

#include <cstdint>
#include <optional>

#include "queries/references/ref_list_cache_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// The rows of a reference page when the call names no limit.
inline constexpr std::uint64_t kDefaultPageRows = 50;

Result<RefsReply> query_find_references(indexer::db::Connection& conn, std::int64_t symbol_id, bool include_definition,
                                        bool exclude_tests, std::optional<ResolutionFilter> resolution,
                                        std::uint64_t limit, std::uint64_t offset);
Result<CallersReply> query_find_callers(indexer::db::Connection& conn, std::int64_t symbol_id, bool exclude_tests,
                                        std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                        std::uint64_t offset);
// The same answers from the list kept for the symbol on the snapshot `conn`
// reads (listed and kept on first use).
Result<RefsReply> query_find_references(indexer::db::Connection& conn, RefListCache& cache, std::int64_t symbol_id,
                                        bool include_definition, bool exclude_tests,
                                        std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                        std::uint64_t offset);
Result<CallersReply> query_find_callers(indexer::db::Connection& conn, RefListCache& cache, std::int64_t symbol_id,
                                        bool exclude_tests, std::optional<ResolutionFilter> resolution,
                                        std::uint64_t limit, std::uint64_t offset);
// Reads the first page (the default window) of each symbol whose first
// references the file beside the index keeps for the snapshot `conn` reads,
// as `find_references` answers it, until `stop` is set: a daemon reads them
// once at its start, so that the pages they read are in the page cache and
// what they share is kept before such a page is first asked. Nothing is
// kept for any of them. The pages read.
std::size_t read_first_pages_ahead(indexer::db::Connection& conn, RefListCache& cache, const std::atomic<bool>& stop);
// The first `most` references of symbol `symbol_id` in page order, with its
// population's counts, on the snapshot `conn` reads.
Result<FirstReferences> read_first_references(indexer::db::Connection& conn, std::int64_t symbol_id, std::size_t most);
Result<CalleesPage> query_find_callees(indexer::db::Connection& conn, std::int64_t symbol_id, bool include_unresolved,
                                       std::uint64_t limit, std::uint64_t offset);

}  // namespace vossik::daemon
