// Whether a query must restrict its rows to the active plug-in generation,
// decided once per query on its own connection, and the two SQL fragments
// that do the restricting. The generation id is read from the index, never
// from a request, and is the only value written into statement text; the
// unary plus keeps the term out of SQLite's index selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

struct GenerationScope {
  std::optional<std::int64_t> active;  // the active generation, when one could be read
  bool scoped = false;                 // reads filter by `generation_id`; implies `active`
};

// Never fails: an index without generation columns is never scoped, an
// unreadable active id is none, an unreadable generation count scopes.
GenerationScope read_generation_scope(indexer::db::Connection& conn);

// "AND (+<column> = <id>)" when scoped, else empty text; the caller supplies
// the space before it.
std::string active_generation_clause(const GenerationScope& scope, std::string_view column);
// "(+<column> = <id>)" when scoped, else "1".
std::string active_generation_predicate(const GenerationScope& scope, std::string_view column);

// "AND EXISTS (<a contribution of the active generation to the file>)" when
// scoped, else empty text: a `files` row only the retained or a pending
// generation produced (a withdrawn package's file, kept for a rollback)
// answers no read. `file_id_column` names the row's id, such as `f.id`.
std::string active_file_clause(const GenerationScope& scope, std::string_view file_id_column);

// The generation states of a build still in flight, as a predicate over a
// `state` column: "state IN ('requested', 'building', 'validating', 'ready')".
std::string in_flight_state_predicate();

}  // namespace vossik::daemon
