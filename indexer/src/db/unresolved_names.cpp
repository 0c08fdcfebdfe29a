#include "vossik/indexer/db/unresolved_names.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "db/commit_links_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "db/unresolved_names_internal.hpp"

namespace vossik::indexer::db {

namespace {

constexpr std::string_view kJournalState = "unresolved_name_journal";
constexpr std::string_view kNotedFunction = "vossik_unresolved_name_noted";

// Rows noted in one commit before it counts as changing every name: a
// saved file and the scoped pass after it change a few thousand, a full
// pass millions (each firing then costs the call alone, no insert).
constexpr std::uint64_t kMostNotedRows = 100'000;

// The links of the last commits; a reader carries what it kept over the one
// or two commits since its last call, and the links of a few minutes of
// saves are far more than it ever bridges.
constexpr std::size_t kMaxLinks = 512;

struct Journal {
  std::uint64_t rows = 0;  // noted since the last link
  bool every_name = false;
};

// Counts each noted row; past the bound notes nothing more and marks the
// commit as changing every name.
void noted(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* journal = static_cast<std::shared_ptr<Journal>*>(sqlite3_user_data(ctx))->get();
  if (journal->every_name || ++journal->rows > kMostNotedRows) {
    journal->every_name = true;
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

constexpr std::string_view kTriggers[] = {"unresolved_names_on_insert", "unresolved_names_on_delete",
                                          "unresolved_names_on_update"};

using Changed = std::optional<std::shared_ptr<const UnresolvedNameKeys>>;

CommitLinks<Changed>& links() {
  static auto* kept = new CommitLinks<Changed>(kMaxLinks);  // outlives every thread that notes or asks
  return *kept;
}

}  // namespace

std::string unresolved_name_key(std::string_view name, std::string_view lang) {
  std::string key(name);
  key += '\0';
  key += lang;
  return key;
}

IndexStatus start_unresolved_name_journal(Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool refs, table_exists(conn, "refs"));
  if (!refs) return {};
  VOSSIK_TRY_ASSIGN(const bool generations, column_exists(conn, "refs", "generation_id"));
  auto journal = std::make_shared<Journal>();
  auto* user = new std::shared_ptr<Journal>(journal);
  if (sqlite3_create_function_v2(conn.raw(), kNotedFunction.data(), 0, SQLITE_UTF8, user, &noted, nullptr, nullptr,
                                 [](void* p) { delete static_cast<std::shared_ptr<Journal>*>(p); }) != SQLITE_OK)
    return conn.last_error();
  // The columns the groups of a name's unresolved references read: its
  // language, name, kind and qualifier, whether it is bound, and its
  // generation.
  const std::string gen = generations ? ", generation_id" : "";
  const std::string same_gen = generations ? " AND old.generation_id IS new.generation_id" : "";
  // Each key once, without a conflict to resolve: the outer statement's
  // conflict policy overrides a trigger's own (a foreign key's action
  // unbinding two references of one name failed with OR IGNORE).
  const auto put = [](const std::string& row, const std::string& when) {
    const std::string name = "CAST(" + row + ".name AS TEXT)", lang = "IFNULL(CAST(" + row + ".lang AS TEXT), '')";
    return "INSERT INTO unresolved_names_noted (name, lang) SELECT " + name + ", " + lang + " WHERE " + when +
           " NOT EXISTS (SELECT 1 FROM unresolved_names_noted WHERE name = " + name + " AND lang = " + lang + ");\n";
  };
  VOSSIK_TRY(conn.execute_batch(
      "CREATE TEMP TABLE IF NOT EXISTS unresolved_names_noted (name TEXT NOT NULL, lang TEXT NOT NULL,"
      " PRIMARY KEY (name, lang)) WITHOUT ROWID;\n"
      "DROP TRIGGER IF EXISTS temp.unresolved_names_on_insert;\n"
      "DROP TRIGGER IF EXISTS temp.unresolved_names_on_delete;\n"
      "DROP TRIGGER IF EXISTS temp.unresolved_names_on_update;\n"
      "CREATE TEMP TRIGGER unresolved_names_on_insert AFTER INSERT ON main.refs\n"
      " WHEN new.target_id IS NULL AND " + std::string(kNotedFunction) + "() BEGIN\n  " + put("new", "") +
      " END;\n"
      "CREATE TEMP TRIGGER unresolved_names_on_delete AFTER DELETE ON main.refs\n"
      " WHEN old.target_id IS NULL AND " + std::string(kNotedFunction) + "() BEGIN\n  " + put("old", "") +
      " END;\n"
      "CREATE TEMP TRIGGER unresolved_names_on_update AFTER UPDATE OF target_id, name, lang, kind, qualifier" + gen +
      " ON main.refs\n"
      " WHEN (old.target_id IS NULL OR new.target_id IS NULL) AND NOT (old.target_id IS NULL AND new.target_id IS NULL"
      " AND old.name IS new.name AND old.lang IS new.lang AND old.kind IS new.kind AND old.qualifier IS new.qualifier" +
      same_gen + ") AND " + std::string(kNotedFunction) + "() BEGIN\n  " + put("old", "old.target_id IS NULL AND") +
      "  " + put("new", "new.target_id IS NULL AND") + " END;\n"
      "DELETE FROM temp.unresolved_names_noted;"));
  conn.keep_state(kJournalState, journal);
  return {};
}

bool unresolved_name_journal_open(const Connection& conn) { return conn.kept_state(kJournalState) != nullptr; }

IndexStatus link_unresolved_names(Connection& conn, const std::optional<ContentRevision>& before,
                                  const std::optional<ContentRevision>& after) {
  if (before && after && before->incarnation == after->incarnation)
    return link_noted_unresolved_names(conn, before->incarnation, before->commit_nonce, after->commit_nonce);
  // No link, but what was noted belongs to this commit alone.
  if (!conn.kept_state(kJournalState)) return {};
  return link_noted_unresolved_names(conn, "", "", "");
}

IndexStatus link_noted_unresolved_names(Connection& conn, const std::string& incarnation,
                                        const std::string& before_nonce, const std::string& after_nonce) {
  auto journal = std::static_pointer_cast<Journal>(conn.kept_state(kJournalState));
  if (!journal) return {};
  std::optional<std::shared_ptr<const UnresolvedNameKeys>> changed;
  // A trigger gone (dropped with its table) noted nothing since.
  VOSSIK_TRY_ASSIGN(const std::int64_t triggers,
                    conn.query_int64("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name IN "
                                     "('unresolved_names_on_insert', 'unresolved_names_on_delete', "
                                     "'unresolved_names_on_update')"));
  if (!journal->every_name && triggers == static_cast<std::int64_t>(std::size(kTriggers))) {
    auto keys = std::make_shared<UnresolvedNameKeys>();
    VOSSIK_TRY(conn.for_each_row("SELECT name, lang FROM temp.unresolved_names_noted", [&](const Statement& row) {
      keys->insert(unresolved_name_key(row.column_text(0), row.column_text(1)));
    }));
    changed = std::move(keys);
  }
  VOSSIK_TRY(conn.execute("DELETE FROM temp.unresolved_names_noted"));
  journal->rows = 0;
  journal->every_name = false;
  if (!after_nonce.empty())
    note_unresolved_names_changed(incarnation, before_nonce, after_nonce, std::move(changed));
  return {};
}

void note_unresolved_names_changed(const std::string& incarnation, const std::string& before_nonce,
                                   const std::string& after_nonce, Changed changed) {
  links().note(incarnation, before_nonce, after_nonce, std::move(changed));
}

Changed unresolved_names_changed_between(const std::string& incarnation, const std::string& from_nonce,
                                         const std::string& to_nonce) {
  static const auto none = std::make_shared<const UnresolvedNameKeys>();
  if (from_nonce == to_nonce) return none;
  std::vector<std::shared_ptr<const UnresolvedNameKeys>> sets;
  const bool chained = links().walk(incarnation, from_nonce, to_nonce, [&](const Changed& changed) {
    if (!changed) return false;
    sets.push_back(*changed);
    return true;
  });
  if (!chained) return std::nullopt;
  if (sets.size() == 1) return sets.front();
  auto all = std::make_shared<UnresolvedNameKeys>();
  for (const auto& s : sets) all->insert(s->begin(), s->end());
  return std::shared_ptr<const UnresolvedNameKeys>(std::move(all));
}

}  // namespace vossik::indexer::db
