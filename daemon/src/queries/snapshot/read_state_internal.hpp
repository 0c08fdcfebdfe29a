// What a pooled connection reads, for results kept between calls: the index
// file, the commits the connection has seen, the content revision and the
// generation the clauses admit. A result read in one state holds while the
// connection's state is equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

struct ReadState {
  std::string file;
  std::int64_t data_version = 0;
  std::optional<ContentRevision> revision;
  std::optional<std::int64_t> active;
  bool scoped = false;
  bool operator==(const ReadState&) const = default;
};

// None for an in-memory index or when the data version cannot be read: such
// a connection keeps nothing.
std::optional<ReadState> read_state(indexer::db::Connection& conn, const GenerationScope& scope);

}  // namespace vossik::daemon
