#include "resolve/pass/deferred_keys_internal.hpp"

#include <sqlite3.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vossik::indexer::resolve {

// What the statements prepared while the keys are off may write in `main`:
// the tables inserted into, deleted from or dropped, and the columns
// updated.
class WrittenColumns {
 public:
  std::set<std::string> inserted, deleted;
  std::set<std::pair<std::string, std::string>> updated;

  static int note(void* self_ptr, int action, const char* a, const char* b, const char* schema, const char*) {
    auto* self = static_cast<WrittenColumns*>(self_ptr);
    if (schema == nullptr || std::string_view(schema) != "main" || a == nullptr) return SQLITE_OK;
    switch (action) {
      case SQLITE_INSERT: self->inserted.emplace(a); break;
      case SQLITE_DELETE:
      case SQLITE_DROP_TABLE: self->deleted.emplace(a); break;
      case SQLITE_UPDATE:
        if (b != nullptr) self->updated.emplace(a, b);
        break;
      default: break;
    }
    return SQLITE_OK;
  }
};

DeferredForeignKeys::DeferredForeignKeys(db::Connection& conn)
    : conn_(conn), written_(std::make_unique<WrittenColumns>()) {}

DeferredForeignKeys::~DeferredForeignKeys() {
  if (!turned_off_) return;
  sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr);
  // After the transaction: inside one the pragma would do nothing.
  (void)conn_.execute_batch("PRAGMA foreign_keys = ON");
}

db::IndexResult<std::unique_ptr<DeferredForeignKeys>> DeferredForeignKeys::outside_transaction(db::Connection& conn) {
  std::unique_ptr<DeferredForeignKeys> keys(new DeferredForeignKeys(conn));
  if (!conn.is_autocommit()) return keys;
  VOSSIK_TRY_ASSIGN(const std::int64_t on, conn.query_int64("PRAGMA foreign_keys"));
  if (on == 0) return keys;
  // Setting it expires every statement prepared before, so each is
  // prepared again, and noted, before it next runs.
  if (sqlite3_set_authorizer(conn.raw(), &WrittenColumns::note, keys->written_.get()) != SQLITE_OK) return keys;
  keys->turned_off_ = true;
  VOSSIK_TRY(conn.execute_batch("PRAGMA foreign_keys = OFF"));
  return keys;
}

db::IndexStatus DeferredForeignKeys::check() {
  if (!turned_off_) return {};
  sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr);
  struct Key {
    std::string child, column, parent, parent_column;
    std::int64_t id = 0, seq = 0;
  };
  std::vector<Key> keys;
  VOSSIK_TRY(conn_.for_each_row(
      "SELECT m.name, f.id, f.seq, f.\"from\", f.\"table\", f.\"to\" FROM main.sqlite_master m,"
      " pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq",
      [&](const db::Statement& row) {
        keys.push_back(Key{row.column_text(0), row.column_text(3), row.column_text(4),
                           row.is_null(5) ? std::string() : row.column_text(5), row.column_int64(1),
                           row.column_int64(2)});
      }));
  const WrittenColumns& w = *written_;
  std::set<std::string> whole_tables;  // checked by the pragma: a key of several columns, or no named parent column
  for (const Key& k : keys) {
    const bool child_written = w.inserted.contains(k.child) || w.updated.contains({k.child, k.column});
    const bool parent_written = w.deleted.contains(k.parent) || w.inserted.contains(k.parent) ||
                                (!k.parent_column.empty() && w.updated.contains({k.parent, k.parent_column})) ||
                                (k.parent_column.empty() && !w.updated.empty());
    if (!child_written && !parent_written) continue;
    if (k.seq > 0 || k.parent_column.empty()) {
      whole_tables.insert(k.child);
      continue;
    }
    // Each distinct value once, through the child column's index where it
    // has one: the targets of the mixed corpus's 2.3 M bound references in
    // 0.18 s, where the pragma reads all 6.7 M rows of `refs` for all four
    // of its keys (1.5 s).
    const auto quoted = [](const std::string& name) { return "\"" + name + "\""; };
    std::optional<std::string> missing;
    VOSSIK_TRY(conn_.for_each_row("SELECT CAST(v AS TEXT) FROM (SELECT DISTINCT " + quoted(k.column) + " AS v FROM main." +
                                      quoted(k.child) + " WHERE " + quoted(k.column) +
                                      " IS NOT NULL) WHERE NOT EXISTS (SELECT 1 FROM main." + quoted(k.parent) +
                                      " p WHERE p." + quoted(k.parent_column) + " = v) LIMIT 1",
                                  [&](const db::Statement& row) { missing = row.column_text(0); }));
    if (missing) {
      return db::IndexError::integrity("a full resolve pass left " + k.child + "." + k.column + " = " + *missing +
                                       ", which names no row of " + k.parent + "." + k.parent_column +
                                       "; the pass was rolled back");
    }
  }
  for (const std::string& table : whole_tables) {
    std::optional<std::string> found;
    VOSSIK_TRY(conn_.for_each_row("SELECT CAST(rowid AS TEXT) || ' names no row of ' || parent FROM "
                                  "pragma_foreign_key_check(?1) LIMIT 1",
                                  [&](const db::Statement& row) { found = row.column_text(0); }, table));
    if (found) {
      return db::IndexError::integrity("a full resolve pass left row " + *found + " in " + table +
                                       "; the pass was rolled back");
    }
  }
  return {};
}

}  // namespace vossik::indexer::resolve
