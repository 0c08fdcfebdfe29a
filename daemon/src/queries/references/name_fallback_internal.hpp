// Name-fallback reference counts of the symbol rows a reply returns: how many
// unresolved references carry the symbol's name in its language and fit its
// shape, how many were left out for their shape, and why a zero cannot be
// reported. A fixed handful of statements per page (batches of 400 names),
// never one per row.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/snapshot/snapshot_watch_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::size_t NAME_FALLBACK_BATCH = 400;

// Never fails: on a database error it logs one WARN and clears the counts of
// every row (absent means "not reported", never zero).
void fill_name_fallback_counts(indexer::db::Connection& conn, const GenerationScope& scope,
                               std::vector<SymbolRow>& rows);
// How many times the counts failed on this thread so far: an answer read
// while this grew is not one to keep for later calls.
std::uint64_t name_fallback_failures_on_this_thread();
// The counting itself, its first database error returned.
Status count_name_fallbacks(indexer::db::Connection& conn, const GenerationScope& scope,
                            std::vector<SymbolRow>& rows);

// The unresolved references of `name` in `lang` of every kind but method
// calls and bindings: the name fallbacks of a symbol outside a type, as its
// row counts them. From the name's groups, read once per state and kept, so
// that a page of a heavy name and its symbol row asked beside it walk the
// name's references once.
Result<std::uint64_t> unresolved_outside_type(indexer::db::Connection& conn, const GenerationScope& scope,
                                              const std::string& name, const std::string& lang);

// Reads the unresolved references of every name of the state `conn` reads
// (inside its read transaction) grouped as the counts use them, and keeps
// them for that state in place of what was kept for the same index file:
// the counts of a name then read no reference. Stops early, keeping
// nothing new, once `stop` is set. An index read in generations, or one
// whose secondary indexes are being written, keeps no groups (every name is
// read by name then).
Status read_name_fallback_tally(indexer::db::Connection& conn, const std::atomic<bool>& stop);
// Whether the groups kept for the index file of `ticket` were read on
// another state, or none were read.
bool name_fallback_tally_stale(const SnapshotTicket& ticket);

// One group of a name's unresolved references as the counts read them: its
// kind, the qualifier of a plain call, and how many.
struct NameFallbackGroup {
  std::string kind;
  std::optional<std::string> qualifier;
  std::uint64_t count = 0;
  friend bool operator==(const NameFallbackGroup&, const NameFallbackGroup&) = default;
};
// The groups of names in one language, by (name, language).
using NameFallbackGroups = std::map<std::pair<std::string, std::string>, std::vector<NameFallbackGroup>>;
// Keeps the groups of the names given, read on the state of `ticket` by
// another reader (the heaviest names' references), in place of those kept
// for the same index file before: until the tally is read for that state,
// the counts of those names read no reference (a heavy name's by-name read
// went over its 1.22 million unresolved references on four copies of the
// mixed corpus). A name left out is read by name as before.
void keep_name_fallback_groups(const SnapshotTicket& ticket, NameFallbackGroups groups);

// The reference kinds that count as a use of a symbol kind.
std::vector<std::string_view> use_reference_kinds(std::string_view symbol_kind);

}  // namespace vossik::daemon
