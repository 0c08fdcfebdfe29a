#include "migrations/support_internal.hpp"

#include <cstdio>

#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::migrations {

IndexError refusal(int version, std::string_view words, std::string_view detail) {
  // Sixteen bytes hold any 32-bit int with the letter, space and terminator; version 7 gives
  // "m0007 ".
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "m%04d ", version);
  return IndexError::integrity(std::string(prefix) + std::string(words) + ": " + std::string(detail));
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

db::IndexResult<std::vector<std::string>> unique_key_columns(Connection& tx, int version, std::string_view words,
                                                             std::string_view table) {
  std::vector<std::string> indexes;
  VOSSIK_TRY(tx.for_each_row(
      "SELECT name FROM pragma_index_list(?1) WHERE \"unique\" = 1 AND origin = 'u' ORDER BY name",
      [&](const db::Statement& row) { indexes.push_back(row.column_text(0)); }, table));
  if (indexes.size() != 1) {
    return refusal(version, words,
                   "`" + std::string(table) + "` has " + std::to_string(indexes.size()) +
                       " UNIQUE constraints and this version knows how to reason about exactly one");
  }
  std::vector<std::string> columns;
  // Ordering by seqno returns the columns in key order.
  VOSSIK_TRY(tx.for_each_row("SELECT name FROM pragma_index_info(?1) ORDER BY seqno",
                             [&](const db::Statement& row) { columns.push_back(row.column_text(0)); },
                             indexes.front()));
  return columns;
}

db::IndexResult<std::vector<std::string>> primary_key_columns(Connection& tx, std::string_view table) {
  std::vector<std::string> columns;
  // `pk` is the 1-based position within the key and 0 elsewhere, so PRIMARY KEY (b, a) yields b,
  // a. Without a declared key the result is empty, not an error.
  VOSSIK_TRY(tx.for_each_row("SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk",
                             [&](const db::Statement& row) { columns.push_back(row.column_text(0)); }, table));
  return columns;
}

IndexStatus add_column_checked(Connection& tx, int version, std::string_view words, std::string_view table,
                               std::string_view column, std::string_view declaration) {
  // An existing column counts as success, so a repeat call changes nothing; its declaration is not
  // compared.
  VOSSIK_TRY_ASSIGN(bool present, db::column_exists(tx, table, column));
  if (!present) {
    VOSSIK_TRY(tx.execute_batch("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                                std::string(declaration)));
    // Looks the column up again, so success rests on the schema itself, not on the statement's
    // status.
    VOSSIK_TRY_ASSIGN(bool added, db::column_exists(tx, table, column));
    present = added;
  }
  if (!present) {
    return refusal(version, words, "`" + std::string(table) + "." + std::string(column) + "` was not added");
  }
  return {};
}

}  // namespace vossik::indexer::migrations
