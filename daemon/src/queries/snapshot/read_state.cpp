#include "queries/snapshot/read_state_internal.hpp"

#include <sqlite3.h>

#include "queries/pool/read_transaction_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

std::optional<ReadState> read_state(indexer::db::Connection& conn, const GenerationScope& scope) {
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::optional<std::int64_t> version = transaction_data_version(conn);
  if (!version) {
    auto st = sql::Stmt::prepare(conn, "PRAGMA data_version");
    if (!st.ok()) return std::nullopt;
    auto row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    auto read = st->i64(0);
    if (!read.ok()) return std::nullopt;
    // Inside a read transaction the pager notices no other commit until the
    // transaction ends, so the version holds for the rest of it.
    version = *read;
    keep_transaction_data_version(conn, *version);
  }
  return ReadState{file, *version, load_content_revision(conn), scope.active, scope.scoped};
}

}  // namespace vossik::daemon
