/*
 * Records in the connection's temp tables what write batches change, so that a later resolve pass
 * can work from the changes. A batch begins by continuing the current notes or starting empty
 * ones; the `note_` functions then add rows, many of them copied from index rows that must still
 * exist at the call. Sealing stores the commit nonce in the notes, and they count as current while
 * that nonce matches the index's own. A finished pass empties them and starts a new record, which
 * needs sealing in its turn. Most functions do nothing when the tables are absent, but a few
 * require them.
 */
#include "db/writer_notes_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"

#include <set>
#include <tuple>

#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::db {

namespace {

// The primary keys do the deduplication that the `INSERT OR IGNORE` statements below rely on, and
// the check on `singleton` holds `writer_notes` to one row. A table added here needs a matching
// delete in `kClear`, or its rows would outlive the notes they belong to.
constexpr std::string_view kCreate =
    "CREATE TEMP TABLE IF NOT EXISTS kept_outline_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_incoming_refs (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS count_stale (sid INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS deleted_symbols (sid INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS deleted_symbol_referrers (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS writer_notes (singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "  nonce TEXT NOT NULL, counts_complete INTEGER NOT NULL);\n"
    "CREATE TEMP TABLE IF NOT EXISTS stale_name_deltas (name TEXT NOT NULL, lang TEXT NOT NULL,\n"
    "  method_sum INTEGER NOT NULL, method_low INTEGER NOT NULL, value_sum INTEGER NOT NULL, value_low INTEGER NOT NULL,\n"
    "  shapes INTEGER NOT NULL, PRIMARY KEY (name, lang)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS stale_name_dirs (name TEXT NOT NULL, dir TEXT NOT NULL, subtree INTEGER NOT NULL,\n"
    "  PRIMARY KEY (name, dir, subtree)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS stale_name_keys (name TEXT NOT NULL, key TEXT NOT NULL,\n"
    "  PRIMARY KEY (name, key)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_paths (path TEXT PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_prior (path TEXT PRIMARY KEY, was_code INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_reach_kept (path TEXT PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_walked_names (path TEXT NOT NULL, name TEXT NOT NULL,\n"
    "  passed_on INTEGER NOT NULL, PRIMARY KEY (path, name)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_prior_imports (path TEXT NOT NULL, binding TEXT NOT NULL,\n"
    "  module TEXT NOT NULL, PRIMARY KEY (path, binding, module)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_in_place_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_in_place_outline (file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_asked_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_in_place_edits (file_id INTEGER NOT NULL, line INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL, PRIMARY KEY (file_id, line, name)) WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS temp.noted_in_place_edit_names ON noted_in_place_edits (file_id, name);\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_in_place_whole (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_in_place_imports (file_id INTEGER NOT NULL, module TEXT NOT NULL,\n"
    "  binding TEXT NOT NULL, PRIMARY KEY (file_id, module, binding)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE IF NOT EXISTS noted_in_place_names (file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;";

constexpr std::string_view kClear =
    "DELETE FROM temp.kept_outline_files; DELETE FROM temp.noted_incoming_refs; DELETE FROM temp.count_stale;"
    " DELETE FROM temp.deleted_symbols; DELETE FROM temp.deleted_symbol_referrers; DELETE FROM temp.writer_notes;"
    " DELETE FROM temp.stale_name_deltas; DELETE FROM temp.stale_name_dirs; DELETE FROM temp.stale_name_keys;"
    " DELETE FROM temp.noted_paths; DELETE FROM temp.noted_prior; DELETE FROM temp.noted_reach_kept;"
    " DELETE FROM temp.noted_walked_names; DELETE FROM temp.noted_prior_imports; DELETE FROM temp.noted_in_place_files;"
    " DELETE FROM temp.noted_in_place_outline; DELETE FROM temp.noted_asked_names; DELETE FROM temp.noted_in_place_edits;"
    " DELETE FROM temp.noted_in_place_whole; DELETE FROM temp.noted_in_place_imports; DELETE FROM temp.noted_in_place_names;";

// What a resolve pass keeps on the connection for the next one, updated
// there from these notes: it holds only while the notes cover every write
// since that pass, so it goes whenever they start anew.
constexpr std::string_view kDropKeptFacts = "DROP TABLE IF EXISTS temp.sym_modlevel; DROP TABLE IF EXISTS temp.sym_free;";

// One table stands for all of them, since `kCreate` makes the whole set together. The answer says
// nothing about whether the notes are still current.
IndexResult<bool> notes_exist(Connection& conn) {
  return temp_tables_exist(conn, {"writer_notes"});
}

// The notes hold only while the nonce they were sealed with is current.
constexpr std::string_view kCurrent =
    "SELECT n.counts_complete FROM temp.writer_notes n JOIN main.index_content_revision c\n"
    "  ON c.singleton = 1 AND c.commit_nonce = n.nonce";

}  // namespace

// Call this before the batch's first note. A fresh record holds an empty nonce, which matches no
// real commit nonce, so beginning again before `writer_notes_seal` discards what was noted in
// between. `counts_complete` is fixed here for the life of the record: a single row in
// `resolve_scope_files` makes it 0, and sealing does not change it.
IndexStatus writer_notes_batch_begin(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (exist) {
    VOSSIK_TRY_ASSIGN(bool current, conn.exists(kCurrent));
    if (current) return {};
    // A commit these notes were not sealed with has happened, so they may lack its changes. Adding
    // to them would pass off a partial record as a full one.
    VOSSIK_TRY(conn.execute_batch(kClear));
  } else {
    VOSSIK_TRY(conn.execute_batch(kCreate));
  }
  VOSSIK_TRY(conn.execute_batch(kDropKeptFacts));
  // With nothing pending the last pass saw every write, so the stored
  // counts are exact and the notes can follow every change from here.
  return conn.execute_batch(
      "INSERT INTO temp.writer_notes (singleton, nonce, counts_complete)\n"
      "SELECT 1, '', NOT EXISTS (SELECT 1 FROM resolve_scope_files) AND NOT EXISTS (SELECT 1 FROM stale_outline_names)\n"
      "   AND NOT EXISTS (SELECT 1 FROM stale_path_evidence);");
}

namespace {

// A path's row as it was before the notes began, recorded the first time
// the path is noted (before it joins the noted paths).
constexpr std::string_view kNotePrior =
    "INSERT OR IGNORE INTO temp.noted_prior (path, was_code)\n"
    "SELECT path, kind = 'code' FROM files WHERE {}\n"
    "   AND NOT EXISTS (SELECT 1 FROM temp.noted_paths n WHERE n.path = files.path)";

// Fills the condition into the template as plain text, replacing the two characters `{}`. It must
// therefore be a fixed condition on `files` with its values left as parameters, as both callers
// do.
std::string prior_sql(std::string_view where) {
  std::string sql(kNotePrior);
  sql.replace(sql.find("{}"), 2, where);
  return sql;
}

}  // namespace

// Must run while the old file's rows are still in `files`, `symbols` and `refs`, because nearly
// every statement looks them up by the old id. There is no check that the notes exist, so without
// an earlier `writer_notes_batch_begin` on this connection the first statement fails.
IndexStatus note_replaced_file(Connection& conn, std::int64_t old_file_id, bool note_incoming) {
  static const std::string kPriorOfId = prior_sql("id = ?1");
  // This has to precede the insert into `noted_paths`, whose rows block it. On a second
  // replacement of the same path the block keeps the first `was_code`, and a path that
  // `note_written_path` added first gets no prior row at all.
  VOSSIK_TRY(conn.execute(kPriorOfId, old_file_id));
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.noted_paths (path) SELECT path FROM files WHERE id = ?1",
                          old_file_id));
  // A replacement withdraws the mark that this path kept its reach. `note_reach_kept` has to be
  // called afterwards for the mark to stand.
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_reach_kept WHERE path = (SELECT path FROM files WHERE id = ?1)",
                          old_file_id));
  // Its symbols go: they are no longer the rows an earlier rewrite in place kept.
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_in_place_files WHERE file_id = ?1", old_file_id));
  // The remaining in-place details go with the file's mark, since they describe rows under an id
  // that is being replaced.
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_in_place_outline WHERE file_id = ?1", old_file_id));
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_in_place_edits WHERE file_id = ?1", old_file_id));
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_in_place_whole WHERE file_id = ?1", old_file_id));
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_in_place_imports WHERE file_id = ?1", old_file_id));
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_in_place_names WHERE file_id = ?1", old_file_id));
  VOSSIK_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.count_stale (sid)\n"
      "SELECT target_id FROM refs WHERE file_id = ?1 AND target_id IS NOT NULL",
      old_file_id));
  // The ids are copied now because they can no longer be looked up by file once the symbol rows
  // are gone.
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.deleted_symbols (sid) SELECT id FROM symbols WHERE file_id = ?1",
                          old_file_id));
  // Files that refer to the vanishing symbols are noted once each, however many references they
  // hold. The file itself is left out. `CROSS JOIN` makes SQLite walk the file's symbols first and
  // look up references by target, instead of choosing to scan `refs`.
  VOSSIK_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.deleted_symbol_referrers (file_id)\n"
      "SELECT r.file_id FROM symbols s CROSS JOIN refs r ON r.target_id = s.id\n"
      " WHERE s.file_id = ?1 AND r.file_id <> ?1",
      old_file_id));
  // Without `note_incoming` the individual references from other files are not listed, though
  // their files and targets are already noted. `note_uncarried_refs` can add single references to
  // the same table.
  if (!note_incoming) return {};
  VOSSIK_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.noted_incoming_refs (ref_id)\n"
      "SELECT r.id FROM symbols s CROSS JOIN refs r ON r.target_id = s.id\n"
      " WHERE s.file_id = ?1 AND r.file_id <> ?1",
      old_file_id));
  return {};
}

namespace {

// `sql`, whose one parameter is a reference's id, run for each of `ref_ids`
// while the notes are kept.
IndexStatus note_each_ref(Connection& conn, std::string_view sql, const std::vector<std::int64_t>& ref_ids) {
  if (ref_ids.empty()) return {};
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY_ASSIGN(Statement put, conn.prepare(sql));
  for (const std::int64_t id : ref_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before each bind.
    put.reset();
    VOSSIK_TRY(put.bind_all(id));
    VOSSIK_TRY(put.run());
  }
  return {};
}

}  // namespace

// Call this before the references are deleted, as their targets are read from `refs`. If
// references 5 and 6 both point at symbol 40, one row for 40 results; an unbound reference adds
// nothing.
IndexStatus note_deleted_refs(Connection& conn, const std::vector<std::int64_t>& ref_ids) {
  return note_each_ref(conn,
                       "INSERT OR IGNORE INTO temp.count_stale (sid)\n"
                       "SELECT target_id FROM refs WHERE id = ?1 AND target_id IS NOT NULL",
                       ref_ids);
}

// Takes the path itself, so it also works for a file that has no row yet. It clears the path's
// reach mark, as a replacement does.
IndexStatus note_written_path(Connection& conn, std::string_view path) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.noted_paths (path) VALUES (?1)", path));
  VOSSIK_TRY(conn.execute("DELETE FROM temp.noted_reach_kept WHERE path = ?1", path));
  return {};
}

IndexStatus note_rewritten_in_place(Connection& conn, std::string_view path) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  static const std::string kPriorOfPath = prior_sql("path = ?1");
  // The prior row must be taken before `note_written_path` adds the path, and before the caller
  // changes the file's `kind`, since it reads the value stored at that moment.
  VOSSIK_TRY(conn.execute(kPriorOfPath, path));
  return note_written_path(conn, path);
}

// A file already waiting in `resolve_scope_files` is not marked. The order matters to the caller:
// putting the file in scope first would suppress its own mark.
IndexStatus note_in_place_file(Connection& conn, std::int64_t file_id) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.noted_in_place_files (file_id)\n"
      "SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM resolve_scope_files WHERE file_id = ?1)",
      file_id));
  return {};
}

// Names add up over successive rewrites of the same file; an earlier name stays until the file is
// replaced or the notes are cleared.
IndexStatus note_in_place_outline(Connection& conn, std::int64_t file_id, const std::set<std::string>& names) {
  if (names.empty()) return {};
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY_ASSIGN(Statement put,
                    conn.prepare("INSERT OR IGNORE INTO temp.noted_in_place_outline (file_id, name) VALUES (?1, ?2)"));
  for (const std::string& name : names) {
    put.reset();
    VOSSIK_TRY(put.bind_all(file_id, name));
    VOSSIK_TRY(put.run());
  }
  return {};
}

// Copies each reference's line and name as they stand at the call. The old position of an edited
// reference can be noted only before its row changes, and the new one only after. An id without a
// row adds nothing.
IndexStatus note_in_place_ref_edits(Connection& conn, const std::vector<std::int64_t>& ref_ids) {
  return note_each_ref(conn,
                       "INSERT OR IGNORE INTO temp.noted_in_place_edits (file_id, line, name)\n"
                       "SELECT file_id, start_line, name FROM refs WHERE id = ?1",
                       ref_ids);
}

// A null alias or bound name becomes an empty string, so the two compare as equal later. The rows
// come in no promised order, which suits `note_in_place_imports`, as it compares them without
// regard to order.
IndexResult<std::vector<ImportRow>> read_import_rows(Connection& conn, std::int64_t file_id) {
  std::vector<ImportRow> rows;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT module, COALESCE(alias, ''), COALESCE(bound_name, ''), lang, start_line FROM imports WHERE file_id = ?1",
      [&](const Statement& row) {
        rows.push_back(ImportRow{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                                 row.column_int64(4)});
      },
      file_id));
  return rows;
}

IndexStatus note_in_place_imports(Connection& conn, std::int64_t file_id, const std::vector<ImportRow>& before) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  // `changed` below keeps pointers into `before` and `after`, so neither vector may be altered or
  // destroyed until the inserts are done.
  VOSSIK_TRY_ASSIGN(const std::vector<ImportRow> after, read_import_rows(conn, file_id));
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;
  const auto key = [](const ImportRow& r) { return Row{r.module, r.alias, r.bound_name, r.lang, r.line}; };
  // The rows of `rows` that `other` lacks (as many times as they are
  // lacking); false where one is not a Python row of an absolute module
  // binding a name: a relative specifier is matched against paths (tier
  // 1b's arm 14), a star import or a row of another language reaches
  // what its module holds whole.
  std::vector<const ImportRow*> changed;
  const auto differing = [&](const std::vector<ImportRow>& rows, const std::vector<ImportRow>& other) {
    // A multiset keeps count of duplicates. If a row occurs twice in `rows` and once in `other`,
    // the first copy uses up the match and the second is reported as changed.
    std::multiset<Row> left;
    for (const ImportRow& r : other) left.insert(key(r));
    for (const ImportRow& r : rows) {
      if (const auto it = left.find(key(r)); it != left.end()) {
        left.erase(it);
        continue;
      }
      // Reached only for rows without a match, so an unchanged star import or a row of another
      // language does not force the whole file to be noted.
      if (r.lang != "python" || r.bound_name.empty() || r.bound_name == "*" || r.module.empty() ||
          r.module.starts_with('.'))
        return false;
      changed.push_back(&r);
    }
    return true;
  };
  // The first comparison finds removed rows and the second added ones. One row that cannot be
  // described by its names is enough to note the whole file, and the partly filled `changed` is
  // then dropped.
  if (!differing(before, after) || !differing(after, before)) return note_in_place_whole(conn, file_id);
  // Collects more than the import rows below store: the bound name, the alias when there is one,
  // and whatever `add_module_segments` derives from the module. The set merges names shared by
  // several rows.
  std::set<std::string> names;
  for (const ImportRow* r : changed) {
    names.insert(r->bound_name);
    if (!r->alias.empty()) names.insert(r->alias);
    resolve::add_module_segments(r->module, names);
  }
  VOSSIK_TRY_ASSIGN(Statement row, conn.prepare("INSERT OR IGNORE INTO temp.noted_in_place_imports (file_id, module, binding)"
                                                " VALUES (?1, ?2, ?3)"));
  for (const ImportRow* r : changed) {
    row.reset();
    // The binding is the alias when there is one. For a bound name `path` with alias `p`, the row
    // stores `p`, while `names` holds both.
    VOSSIK_TRY(row.bind_all(file_id, r->module, r->alias.empty() ? r->bound_name : r->alias));
    VOSSIK_TRY(row.run());
  }
  VOSSIK_TRY_ASSIGN(Statement name, conn.prepare("INSERT OR IGNORE INTO temp.noted_in_place_names (file_id, name) VALUES (?1, ?2)"));
  for (const std::string& n : names) {
    name.reset();
    VOSSIK_TRY(name.bind_all(file_id, n));
    VOSSIK_TRY(name.run());
  }
  return {};
}

// Also the fallback of `note_in_place_imports`. It leaves finer notes already made for the file in
// their tables, so the mark can stand beside them.
IndexStatus note_in_place_whole(Connection& conn, std::int64_t file_id) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.noted_in_place_whole (file_id) VALUES (?1)", file_id));
  return {};
}

// Call this after the path has been noted, since both `note_written_path` and `note_replaced_file`
// delete the mark.
IndexStatus note_reach_kept(Connection& conn, std::string_view path) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.noted_reach_kept (path) VALUES (?1)", path));
  return {};
}

// One unmarked path decides against the whole set: with `a.py` and `b.py` noted and only `a.py`
// marked, the answer is false. It is also false when no path is noted, or when more than one
// rollup row has imports. The nonce is not checked here; `writer_notes_state` does that.
IndexResult<bool> noted_paths_keep_reach(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool exist, temp_tables_exist(conn, {"noted_reach_kept"}));
  if (!exist) return false;
  // The query below names `imports_rollup` directly and would fail to prepare on an index without
  // that table, so its absence is answered with false first.
  VOSSIK_TRY_ASSIGN(const bool rollup,
                    conn.exists("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'imports_rollup'"));
  if (!rollup) return false;
  return conn.exists(
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM temp.noted_paths)\n"
      "   AND NOT EXISTS (SELECT 1 FROM temp.noted_paths p\n"
      "                    WHERE NOT EXISTS (SELECT 1 FROM temp.noted_reach_kept k WHERE k.path = p.path))\n"
      "   AND (SELECT COUNT(*) FROM main.imports_rollup WHERE imports > 0) <= 1");
}

// An empty list succeeds even without notes, but a non-empty one needs the tables to exist, as no
// check is made. The rows join those `note_replaced_file` records for incoming references.
IndexStatus note_uncarried_refs(Connection& conn, const std::vector<std::int64_t>& ref_ids) {
  if (ref_ids.empty()) return {};
  VOSSIK_TRY_ASSIGN(Statement put, conn.prepare("INSERT OR IGNORE INTO temp.noted_incoming_refs (ref_id) VALUES (?1)"));
  for (std::int64_t id : ref_ids) {
    put.reset();
    VOSSIK_TRY(put.bind_all(id));
    VOSSIK_TRY(put.run());
  }
  return {};
}

// Takes the id of the file's new row and, like `note_uncarried_refs`, requires that the notes have
// been started.
IndexStatus note_kept_outline_file(Connection& conn, std::int64_t new_file_id) {
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.kept_outline_files (file_id) VALUES (?1)", new_file_id));
  return {};
}

// Removals are applied before additions so that the low point includes the state between them.
// Removing 2 methods and adding 1 gives sum -1 and low -2; adding 3 more gives sum 2 and low still
// -2. A name that began with 2 methods thus ends with 4 but had none in between. The low starts at
// 0 or less and can only fall. `shapes` gathers bits: 1 followed by 4 gives 5.
IndexStatus note_name_change(Connection& conn, const NameChange& change) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  // The running sum of what the batches changed and its lowest point,
  // passing through the state between a file's old and new rows.
  VOSSIK_TRY(conn.execute(
      "INSERT INTO temp.stale_name_deltas (name, lang, method_sum, method_low, value_sum, value_low, shapes)\n"
      "VALUES (?1, ?2, ?4 - ?3, min(0, -?3, ?4 - ?3), ?6 - ?5, min(0, -?5, ?6 - ?5), ?7)\n"
      "ON CONFLICT (name, lang) DO UPDATE SET\n"
      "  method_low = min(method_low, method_sum - ?3, method_sum - ?3 + ?4), method_sum = method_sum - ?3 + ?4,\n"
      "  value_low = min(value_low, value_sum - ?5, value_sum - ?5 + ?6), value_sum = value_sum - ?5 + ?6,\n"
      "  shapes = shapes | ?7",
      change.name, change.lang, change.methods_removed, change.methods_added, change.values_removed,
      change.values_added, static_cast<std::int64_t>(change.shapes)));
  // `subtree` is part of the key, so a directory noted both with and without its subtree keeps two
  // rows.
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.stale_name_dirs (name, dir, subtree) VALUES (?1, ?2, ?3)",
                          change.name, change.dir, static_cast<std::int64_t>(change.subtree ? 1 : 0)));
  VOSSIK_TRY_ASSIGN(Statement key, conn.prepare("INSERT OR IGNORE INTO temp.stale_name_keys (name, key) VALUES (?1, ?2)"));
  for (const std::string& k : change.keys) {
    // An empty key is skipped and leaves no trace, while the name's delta and directory are
    // recorded regardless.
    if (k.empty()) continue;
    key.reset();
    VOSSIK_TRY(key.bind_all(change.name, k));
    VOSSIK_TRY(key.run());
  }
  return {};
}

// The two vectors run in parallel, so `passed_on` must have at least as many entries as `names`.
IndexStatus note_walked_names(Connection& conn, std::string_view path, const std::vector<std::string>& names,
                              const std::vector<bool>& passed_on) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  // The larger flag wins on a repeat: once a name has been noted as passed on for a path, a later
  // 0 does not undo it, whereas a later 1 raises an earlier 0.
  VOSSIK_TRY_ASSIGN(Statement put, conn.prepare(
      "INSERT INTO temp.noted_walked_names (path, name, passed_on) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT (path, name) DO UPDATE SET passed_on = max(passed_on, excluded.passed_on)"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    put.reset();
    VOSSIK_TRY(put.bind_all(path, names[i], static_cast<std::int64_t>(passed_on[i] ? 1 : 0)));
    VOSSIK_TRY(put.run());
  }
  return {};
}

// Rows from repeated calls for one path add up, so the caller has to pass the imports from before
// the change each time; later ones would be mixed in with them.
IndexStatus note_prior_imports(Connection& conn, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& rows) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY_ASSIGN(Statement put, conn.prepare(
      "INSERT OR IGNORE INTO temp.noted_prior_imports (path, binding, module) VALUES (?1, ?2, ?3)"));
  // The row with empty binding and module goes in even when `rows` is empty. It sets a path
  // recorded as having no imports apart from one that was not recorded.
  VOSSIK_TRY(put.bind_all(path, std::string_view(), std::string_view()));
  VOSSIK_TRY(put.run());
  for (const auto& [binding, module] : rows) {
    put.reset();
    VOSSIK_TRY(put.bind_all(path, binding, module));
    VOSSIK_TRY(put.run());
  }
  return {};
}

// Names from all calls since the notes were last cleared form one set, with no link to the file or
// batch that asked.
IndexStatus note_asked_names(Connection& conn, const std::vector<std::string>& names) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY_ASSIGN(Statement put, conn.prepare("INSERT OR IGNORE INTO temp.noted_asked_names (name) VALUES (?1)"));
  for (const std::string& name : names) {
    put.reset();
    VOSSIK_TRY(put.bind_all(name));
    VOSSIK_TRY(put.run());
  }
  return {};
}

// True means the tables exist, even if their contents are out of date; use `writer_notes_state`
// before relying on them.
IndexResult<bool> writer_notes_kept(Connection& conn) { return notes_exist(conn); }

// Must run after the commit's revision row has been renewed, or the old nonce is stored and the
// notes look out of date at once. Inside the committing transaction, a rollback undoes the seal
// too, since SQLite rolls temp tables back with the rest. A missing revision row leaves the nonce
// empty.
IndexStatus writer_notes_seal(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return {};
  VOSSIK_TRY(conn.execute_batch(
      "UPDATE temp.writer_notes SET nonce = COALESCE((SELECT commit_nonce FROM main.index_content_revision\n"
      "                                               WHERE singleton = 1), '');"));
  return {};
}

IndexResult<WriterNotesState> writer_notes_state(Connection& conn) {
  WriterNotesState out;
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) return out;
  // The join yields no row when the nonces differ, so an empty result means out of date. A row
  // holding 0 is a different case: the notes are valid, but the stored counts were not exact when
  // they began.
  VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> complete, conn.query_optional_int64(kCurrent));
  if (!complete) return out;
  out.valid = true;
  out.counts_complete = *complete != 0;
  return out;
}

// Unlike `writer_notes_batch_begin`, this keeps `sym_modlevel` and `sym_free`, which the pass
// leaves for the next one. It also records complete counts without looking at the pending tables,
// so call it only once the pass has dealt with everything. The nonce is empty again, so the notes
// become current with the next seal.
IndexStatus writer_notes_reset_after_pass(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool exist, notes_exist(conn));
  if (!exist) VOSSIK_TRY(conn.execute_batch(kCreate));
  VOSSIK_TRY(conn.execute_batch(kClear));
  return conn.execute_batch("INSERT INTO temp.writer_notes (singleton, nonce, counts_complete) VALUES (1, '', 1);");
}

}  // namespace vossik::indexer::db
