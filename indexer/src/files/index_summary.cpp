/*
 * Answers summary questions about an open index database: schema version, row counts, resolver
 * health and SQLite's integrity check. The readers pass query errors on, while the integrity check
 * records its outcome in one result.
 */
#include "vossik/indexer/files/index_summary.hpp"

namespace vossik::indexer::files {

db::IndexResult<std::int64_t> read_stored_schema_version(db::Connection& conn) {
  // MAX over an empty table is NULL, which COALESCE turns into version 0.
  return conn.query_int64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
}

db::IndexResult<std::int64_t> count_indexed_files(db::Connection& conn) {
  return conn.query_int64("SELECT COUNT(*) FROM files");
}

db::IndexResult<std::int64_t> count_indexed_symbols(db::Connection& conn) {
  return conn.query_int64("SELECT COUNT(*) FROM symbols");
}

db::IndexResult<std::int64_t> count_parse_error_files(db::Connection& conn) {
  return conn.query_int64("SELECT COUNT(*) FROM files WHERE parse_error IS NOT NULL");
}

db::IndexResult<std::vector<std::pair<std::string, std::string>>> read_resolver_health(db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  VOSSIK_TRY(conn.for_each_row("SELECT key, value FROM resolver_health ORDER BY key", [&](const db::Statement& row) {
    rows.emplace_back(row.column_text(0), row.column_text(1));
  }));
  return rows;
}

IntegrityCheck run_integrity_check(db::Connection& conn) {
  IntegrityCheck out;
  auto prepared = conn.prepare("PRAGMA integrity_check");
  if (!prepared.ok()) {
    out.failure = prepared.error();
    return out;
  }
  // Set once the statement is prepared, so a failure with `started` false came from preparing and
  // one with it true from stepping.
  out.started = true;
  db::Statement& st = prepared.value();
  for (;;) {
    auto row = st.step();
    if (!row.ok()) {
      out.failure = row.error();
      return out;
    }
    if (!row.value()) return out;
    std::string text = st.column_text(0);
    if (text == "ok") continue;
    if (text.find("unable to validate") != std::string::npos) {
      // Only the first such message is kept, and stepping goes on, since a later row may still
      // report damage. Any other text except "ok" ends the check as damage.
      if (!out.unable) out.unable = std::move(text);
      continue;
    }
    out.damage = std::move(text);
    return out;
  }
}

}  // namespace vossik::indexer::files
