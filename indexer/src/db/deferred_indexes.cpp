#include "db/deferred_indexes_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "db/index_sorter_internal.hpp"
#include "db/unmapped_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::db {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::db";

// Kept during a cold run: the writer's own per-file statements use them.
constexpr std::array<std::string_view, 3> kKeptIndexes = {"idx_symbols_file", "idx_refs_file", "idx_imports_file"};

// Left out during a cold run: each fires once per reference row written.
// The writer counts a file's rows into the rollups in a few statements (see
// `rollups_to_count`), and stamps each row with the generation of the
// contribution it has just written, which is all the generation trigger
// would check.
constexpr std::string_view kRefsRollupTrigger = "refs_rollup_on_insert";
constexpr std::string_view kFileRefsRollupTrigger = "file_refs_rollup_on_insert";
constexpr std::string_view kQualifiersRollupTrigger = "ref_qualifiers_rollup_on_insert";
// The census rollups' insert doors fire once per symbol and import written
// likewise; the writer counts a file's rows per language and kind instead.
constexpr std::string_view kSymbolsRollupTrigger = "symbols_rollup_on_insert";
constexpr std::string_view kImportsRollupTrigger = "imports_rollup_on_insert";
constexpr std::string_view kAliasesRollupTrigger = "import_aliases_rollup_on_insert";
// The edit door of the per-file rollup fires on every bind instead: a
// first pass binds 2 M references of the mixed corpus, 2.3 us each.
constexpr std::string_view kFileRefsEditTrigger = "file_refs_rollup_on_edit";
constexpr std::array<std::string_view, 8> kDeferredTriggers = {
    kRefsRollupTrigger,   kFileRefsRollupTrigger, kQualifiersRollupTrigger, "refs_generation_on_insert",
    kFileRefsEditTrigger, kSymbolsRollupTrigger,  kImportsRollupTrigger,    kAliasesRollupTrigger};

// Built only after the first resolve pass: no statement of the pass reads
// them. The index of unresolved references built before the pass would lose
// the entry of every reference the pass binds (2 M of 6.7 M on the mixed
// corpus), and the target index would move each bound reference's entry to
// a random place of an index larger than the page cache, every page touched
// staying in the pass's log, which each later page read searches. The first
// pass builds the target index itself before its recount, which reads it
// (`build_marked_index`): on four copies of the mixed corpus that pass takes
// 317 s against 379 s with the index kept up. The edit door counts changes
// of a file's references for readers that kept what they read of them, and
// before the first pass nobody has.
constexpr std::array<std::string_view, 3> kBuiltAfterFirstPass = {"idx_refs_unresolved_name", kTargetIndex,
                                                                  kFileRefsEditTrigger};

bool is_trigger(const DeferredIndex& entry) { return entry.sql.starts_with("CREATE TRIGGER "); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view k : names)
    if (k == name) return true;
  return false;
}

bool kept(std::string_view name) { return listed(kKeptIndexes, name); }

IndexResult<std::vector<DeferredIndex>> marked_indexes(Connection& conn) {
  std::vector<DeferredIndex> out;
  VOSSIK_TRY(conn.for_each_row("SELECT name, sql FROM " + std::string(kDeferredIndexMark) + " ORDER BY position",
                               [&](const Statement& row) { out.push_back({row.column_text(0), row.column_text(1)}); }));
  return out;
}

// Asks `stop` from inside the statements that build an index (one of a
// large first index takes tens of seconds), between the pages it sorts.
class StopWhileBuilding {
 public:
  StopWhileBuilding(Connection& conn, const std::function<bool()>& stop) : conn_(conn), stop_(stop) {
    if (stop_) sqlite3_progress_handler(conn_.raw(), kSteps, &StopWhileBuilding::ask, this);
  }
  ~StopWhileBuilding() {
    if (stop_) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  }
  StopWhileBuilding(const StopWhileBuilding&) = delete;
  StopWhileBuilding& operator=(const StopWhileBuilding&) = delete;

 private:
  // About a millisecond of work between two questions.
  static constexpr int kSteps = 100000;
  static int ask(void* self) noexcept {
    try {
      return static_cast<StopWhileBuilding*>(self)->stop_() ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }
  Connection& conn_;
  const std::function<bool()>& stop_;
};

IndexStatus create_all(Connection& conn, const std::vector<DeferredIndex>& marked, const std::function<bool()>& stop) {
  const StopWhileBuilding asking(conn, stop);
  const IndexSorter sorter(conn);
  for (const DeferredIndex& ix : marked) {
    if (stop && stop()) return IndexError::interrupted();
    VOSSIK_TRY(conn.execute_batch(if_not_exists_form(ix.sql)));
    if (!is_trigger(ix)) deferred_index_probe("created");
  }
  return {};
}

// Takes an object the mark names off it, once it is back.
IndexStatus unmark(Connection& conn, std::string_view name) {
  VOSSIK_TRY(conn.execute("DELETE FROM " + std::string(kDeferredIndexMark) + " WHERE name = ?1", name));
  return {};
}

DeferredIndexProbe& probe_slot() {
  static DeferredIndexProbe probe;
  return probe;
}

}  // namespace

void set_deferred_index_probe(DeferredIndexProbe probe) { probe_slot() = std::move(probe); }

void deferred_index_probe(std::string_view step) {
  if (const DeferredIndexProbe& probe = probe_slot()) probe(step);
}

std::string if_not_exists_form(std::string_view sql) {
  for (std::string_view head : {std::string_view("CREATE INDEX "), std::string_view("CREATE UNIQUE INDEX "),
                                 std::string_view("CREATE TRIGGER ")}) {
    if (sql.substr(0, head.size()) != head) continue;
    std::string_view rest = sql.substr(head.size());
    if (rest.substr(0, 14) == "IF NOT EXISTS ") return std::string(sql);
    return std::string(head) + "IF NOT EXISTS " + std::string(rest);
  }
  return std::string(sql);
}

IndexResult<bool> indexes_deferred(Connection& conn) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", kDeferredIndexMark);
}

IndexResult<std::vector<DeferredIndex>> deferrable_indexes(Connection& conn) {
  std::vector<DeferredIndex> out;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('symbols', 'refs', 'imports') "
      "AND sql IS NOT NULL ORDER BY rowid",
      [&](const Statement& row) {
        std::string name = row.column_text(0);
        if (!kept(name)) out.push_back({std::move(name), row.column_text(1)});
      }));
  return out;
}

IndexResult<std::vector<DeferredIndex>> deferrable_triggers(Connection& conn) {
  std::vector<DeferredIndex> out;
  for (std::string_view name : kDeferredTriggers) {
    VOSSIK_TRY(conn.for_each_row("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                 [&](const Statement& row) { out.push_back({row.column_text(0), row.column_text(1)}); },
                                 name));
  }
  return out;
}

IndexResult<RollupsToCount> rollups_to_count(Connection& conn) {
  RollupsToCount out{true, true, true, true, true, true};
  VOSSIK_TRY(conn.for_each_row(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name IN (?1, ?2, ?3, ?4, ?5, ?6)",
      [&](const Statement& row) {
        const std::string name = row.column_text(0);
        if (name == kRefsRollupTrigger) out.refs = false;
        if (name == kFileRefsRollupTrigger) out.file_refs = false;
        if (name == kQualifiersRollupTrigger) out.qualifiers = false;
        if (name == kSymbolsRollupTrigger) out.symbols = false;
        if (name == kImportsRollupTrigger) out.imports = false;
        if (name == kAliasesRollupTrigger) out.aliases = false;
      },
      kRefsRollupTrigger, kFileRefsRollupTrigger, kQualifiersRollupTrigger, kSymbolsRollupTrigger,
      kImportsRollupTrigger, kAliasesRollupTrigger));
  return out;
}

IndexResult<std::vector<DeferredIndex>> defer_secondary_indexes(Connection& conn) {
  VOSSIK_TRY(restore_deferred_indexes(conn));
  VOSSIK_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  VOSSIK_TRY_ASSIGN(std::vector<DeferredIndex> indexes, deferrable_indexes(conn));
  VOSSIK_TRY_ASSIGN(std::vector<DeferredIndex> triggers, deferrable_triggers(conn));
  indexes.insert(indexes.end(), triggers.begin(), triggers.end());
  VOSSIK_TRY(conn.execute_batch("CREATE TABLE " + std::string(kDeferredIndexMark) +
                                " (position INTEGER PRIMARY KEY, name TEXT NOT NULL, sql TEXT NOT NULL)"));
  const std::string insert =
      "INSERT INTO " + std::string(kDeferredIndexMark) + " (position, name, sql) VALUES (?1, ?2, ?3)";
  std::int64_t position = 0;
  for (const DeferredIndex& ix : indexes) VOSSIK_TRY(conn.execute(insert, ++position, ix.name, ix.sql));
  deferred_index_probe("marked");
  for (const DeferredIndex& ix : indexes)
    VOSSIK_TRY(conn.execute_batch(std::string(is_trigger(ix) ? "DROP TRIGGER" : "DROP INDEX") + " IF EXISTS \"" +
                                  ix.name + "\""));
  deferred_index_probe("dropped");
  VOSSIK_TRY(tx.commit());
  deferred_index_probe("deferred");
  VOSSIK_DEBUG(kTarget, "secondary indexes deferred for a cold run", log::field("indexes", indexes.size()));
  return indexes;
}

IndexStatus build_marked_index(Connection& conn, std::string_view name) {
  VOSSIK_TRY_ASSIGN(bool marked, indexes_deferred(conn));
  if (!marked) return {};
  VOSSIK_TRY_ASSIGN(std::vector<DeferredIndex> indexes, marked_indexes(conn));
  std::erase_if(indexes, [&](const DeferredIndex& ix) { return ix.name != name; });
  if (indexes.empty()) return {};
  VOSSIK_TRY(create_all(conn, indexes, {}));
  return unmark(conn, name);
}

IndexResult<std::size_t> restore_deferred_indexes(Connection& conn, const std::function<bool()>& stop,
                                                  RestoredPart part) {
  VOSSIK_TRY_ASSIGN(bool marked, indexes_deferred(conn));
  if (!marked) return std::size_t{0};
  // Every index built here stays in the log until the commit, and each
  // build reads its whole table again.
  const UnmappedWhileWriting unmapped(conn);
  VOSSIK_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  // Another writer may have restored them while this one waited for the lock.
  VOSSIK_TRY_ASSIGN(bool still, indexes_deferred(conn));
  if (!still) return std::size_t{0};
  VOSSIK_TRY_ASSIGN(std::vector<DeferredIndex> indexes, marked_indexes(conn));
  std::vector<DeferredIndex> held;
  if (part == RestoredPart::BeforeFirstPass) {
    const auto after_pass = [](const DeferredIndex& ix) { return listed(kBuiltAfterFirstPass, ix.name); };
    std::copy_if(indexes.begin(), indexes.end(), std::back_inserter(held), after_pass);
    std::erase_if(indexes, after_pass);
  }
  VOSSIK_TRY(create_all(conn, indexes, stop));
  if (held.empty()) {
    VOSSIK_TRY(conn.execute_batch("DROP TABLE " + std::string(kDeferredIndexMark)));
  } else {
    // The mark keeps naming what is still missing: a run that dies before
    // building it leaves it to the next open.
    for (const DeferredIndex& ix : indexes) VOSSIK_TRY(unmark(conn, ix.name));
  }
  VOSSIK_TRY(tx.commit());
  deferred_index_probe(held.empty() ? "restored" : "held");
  VOSSIK_DEBUG(kTarget, "deferred secondary indexes created", log::field("indexes", indexes.size()),
               log::field("held_for_after_the_pass", held.size()));
  return indexes.size();
}

}  // namespace vossik::indexer::db
