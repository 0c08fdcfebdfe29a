// The references a scoped pass decides again. A reference's candidates are
// always symbols of its own name, so a batch can change the decision of a
// reference only when the reference lies in a file the batch wrote, when
// its name is one the batch defines or defined, or when the batch changed an
// outline and it is a member or qualified access in a file that names a
// changed outline's type or holds a binding a changed member constructs (a
// receiver's type comes from such a name, say a constructor's declared
// return type; see stale_refill.cpp), or when it uses an import alias of
// such a name. Every other reference would be decided exactly as before by
// a full pass.
#include <set>

#include "resolve/pass_internal.hpp"
#include "resolve/budget_internal.hpp"
#include "db/kept_outline_internal.hpp"
#include "resolve/path_evidence_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// The names the batch touched: those its files define now, and those that
// went stale (defined before an outline change or a removal, or bound by a
// removed file's references). A dotted or "::" name contributes its
// segments too: a namespace's segments are names of their own.
//
// A file the writer noted (see db/kept_outline_internal.hpp) adds no names
// of its own: it was rewritten with its outline kept, or the writer queued
// the names whose definitions it changed as stale names itself. Its other
// symbols have the same names, kinds, signatures, parents and imports as
// before, so a reference elsewhere decides as before unless it was bound into
// the old symbols, and those references are found by their targets (below).
// The new ids are larger than every surviving id and keep their order, so no
// smallest-id choice changes either.
std::string scope_names_sql(bool notes, bool narrowed) {
  std::string sql =
      "DROP TABLE IF EXISTS temp.scope_names;\n"
      "CREATE TEMP TABLE scope_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n";
  // With complete notes every name a written file changed is a stale name.
  if (!narrowed) {
    sql += std::string("INSERT OR IGNORE INTO temp.scope_names (name)\n"
                       "  SELECT s.name FROM symbols s WHERE s.file_id IN (SELECT file_id FROM resolve_scope_files") +
           (notes ? " WHERE file_id NOT IN (SELECT file_id FROM temp.kept_outline_files)" : "") + ");\n";
  }
  return sql + "INSERT OR IGNORE INTO temp.scope_names (name) SELECT name FROM stale_outline_names;";
}

constexpr std::string_view kNotedRefs =
    "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
    "  SELECT refs.id, refs.target_id FROM temp.kept_outline_refs k CROSS JOIN refs ON refs.id = k.ref_id;";

// The references of the files written since the last pass, and those bound
// into their symbols, carry only the writer's provisional decisions
// (pipeline/rewritten_file_internal.hpp): the driver unbinds them before the
// pass, so they are collected as unbound, which is what they would be
// without those decisions. Then the references the stale names and path
// changes take back (temp.refill_refs, with the targets they had).
constexpr std::string_view kScopeRefs =
    "DROP TABLE IF EXISTS temp.scope_refs;\n"
    "CREATE TEMP TABLE scope_refs (ref_id INTEGER PRIMARY KEY, old_target INTEGER) WITHOUT ROWID;\n"
    "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
    "  SELECT refs.id, NULL FROM refs WHERE refs.file_id IN (SELECT file_id FROM resolve_scope_files);\n"
    "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
    "  SELECT refs.id, NULL FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id\n"
    "   CROSS JOIN refs ON refs.target_id = s.id;\n"
    "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target) SELECT ref_id, old_target FROM temp.refill_refs;\n";

// What else the pass may now decide: the unresolved references of the
// names in scope (with complete notes, of a noted name only those whose
// decision may change, stale_refill.cpp), those with a qualifier in the files
// whose receivers may be typed anew, and those of files importing something
// named like a path that came or went.
constexpr std::string_view kTypedFileRefs =
    "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
    "  SELECT refs.id, refs.target_id FROM temp.typed_files t CROSS JOIN refs ON refs.file_id = t.file_id\n"
    "   WHERE refs.qualifier IS NOT NULL;\n";

// Without names in scope (a body edit) only the typed files' references are
// read: the alias test reads every aliased import of the index, 0.1 s of a
// one-file edit on the mixed corpus, to match none.
std::string scope_name_refs_sql(bool narrowed, bool any_names) {
  if (!any_names) return std::string(kTypedFileRefs) + "DROP TABLE temp.scope_names;";
  std::string sql =
      "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
      "  SELECT refs.id, refs.target_id FROM temp.scope_names n CROSS JOIN refs ON refs.name = n.name";
  if (narrowed) {
    sql += "\n   WHERE refs.target_id IS NULL\n"
           "     AND NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = n.name)";
  }
  return sql + ";\n" + std::string(kTypedFileRefs) +
         // A use through an import alias (`h()` after `import helper as h`) is
         // decided by the imported name, not by its own.
         "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
         "  SELECT refs.id, refs.target_id FROM imports i CROSS JOIN refs ON refs.file_id = i.file_id AND refs.name = i.alias\n"
         "   WHERE i.alias IS NOT NULL AND i.alias <> ''\n"
         "     AND REPLACE(i.module, RTRIM(i.module, REPLACE(i.module, '.', '')), '') IN (SELECT name FROM temp.scope_names);\n"
         "DROP TABLE temp.scope_names;";
}

// Driven from the importing files: with `refs` first, SQLite walked every
// unresolved reference of the index through the target index (2.0 s of a
// one-file delete on the mixed corpus). An import names a path's word only
// where the word ends a segment of its text, that is where no letter,
// digit, '_' or '-' follows it: every key, package tail and stem the
// resolver matches an import by ends there (a tail may begin inside a
// segment, as "ig" in "config."; it never ends inside one). Inside a
// segment ("con" of "config") a word names nothing: on the mixed corpus, 50
// new files' words met 9,517 importing files as substrings (2.40 M
// unresolved references) and about half of them at a segment's end (1.37 M).
// A word holding a pattern character keeps the plain test.
//
// With complete notes (`narrowed`), a package tail that only files which
// came or went beside files of their language brought names no importer
// whose decisions can move (resolve/path_evidence_internal.hpp): the
// file's names, which went stale, find those. On the mixed corpus the tail
// of a directory of sympy's core, "core", alone took in 945,685 unresolved
// references of the 3,493 files importing from any "core"; a new Python file
// beside others now decides 8,600 to 8,800 references in all.
std::string importing_path_keys_sql(bool narrowed) {
  const std::string text = "i.module || char(31) || COALESCE(i.bound_name, '')";
  const std::string beside =
      narrowed ? "        AND NOT EXISTS (SELECT 1 FROM stale_path_evidence b WHERE b.key = char(1) || '" +
                     std::string(kBesideTailKey.substr(1)) + "' || e.key)\n"
               : std::string();
  return "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
         "  SELECT refs.id, refs.target_id FROM (\n"
         "     SELECT DISTINCT i.file_id AS file_id FROM stale_path_evidence e CROSS JOIN imports i\n"
         "      WHERE substr(e.key, 1, 1) <> char(1) AND instr(" + text + ", e.key) > 0\n" + beside +
         "        AND (e.key GLOB '*[*?[]*' OR " + text + " || '.' GLOB '*' || e.key || '[^0-9A-Za-z_-]*')) f\n"
         "   CROSS JOIN refs ON refs.file_id = f.file_id\n"
         "   WHERE +refs.target_id IS NULL;";
}

void add_segments(std::string_view name, std::set<std::string>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool end = i == name.size();
    if (!end && name[i] != '.' && name[i] != ':' && name[i] != '\\' && name[i] != '/') continue;
    if (i > start) out.emplace(name.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

db::IndexStatus collect_scope_refs(db::Connection& conn, bool narrowed) {
  // With DEBUG on, how many references each source adds, in order.
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  std::string sources;
  std::int64_t so_far = 0;
  auto counted = [&](std::string_view source) -> db::IndexStatus {
    if (!debug) return {};
    VOSSIK_TRY_ASSIGN(std::int64_t n, conn.query_int64("SELECT COUNT(*) FROM temp.scope_refs"));
    sources += (sources.empty() ? "" : ",") + std::string(source) + ":" + std::to_string(n - so_far);
    so_far = n;
    return {};
  };
  VOSSIK_TRY_ASSIGN(db::WriterNotesState state, db::writer_notes_state(conn));
  const bool notes = state.valid;
  VOSSIK_TRY(conn.execute_batch(scope_names_sql(notes, narrowed)));
  std::set<std::string> segments;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT name FROM temp.scope_names WHERE name GLOB '*[.:\\/]*'",
      [&](const db::Statement& row) { add_segments(row.column_text(0), segments); }));
  if (!segments.empty()) {
    VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO temp.scope_names (name) VALUES (?1)"));
    for (const std::string& s : segments) {
      VOSSIK_TRY(put.bind_all(s));
      VOSSIK_TRY(put.run());
      put.reset();
    }
  }
  VOSSIK_TRY(conn.execute_batch(kScopeRefs));
  VOSSIK_TRY(counted("files_and_refill"));
  VOSSIK_TRY_ASSIGN(const bool any_names, conn.exists("SELECT 1 FROM temp.scope_names"));
  VOSSIK_TRY(conn.execute_batch(scope_name_refs_sql(narrowed, any_names)));
  VOSSIK_TRY(counted("names_typed_aliases"));
  // A noted name's unresolved references, only those whose decision may change.
  if (narrowed) VOSSIK_TRY(collect_noted_unresolved_scope(conn));
  VOSSIK_TRY(counted("noted_unresolved"));
  VOSSIK_TRY_ASSIGN(bool path_keys, conn.exists("SELECT 1 FROM stale_path_evidence WHERE substr(key, 1, 1) <> char(1)"));
  if (path_keys) VOSSIK_TRY(conn.execute_batch(importing_path_keys_sql(narrowed)));
  VOSSIK_TRY(counted("importers"));
  if (notes) VOSSIK_TRY(conn.execute_batch(kNotedRefs));
  // What a budget skipped in an earlier scoped pass (resolve/budget_internal.hpp).
  VOSSIK_TRY_ASSIGN(bool owed, owed_files_kept(conn));
  if (owed) {
    VOSSIK_TRY(conn.execute_batch(
        "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
        "  SELECT refs.id, refs.target_id FROM temp.owed_files o CROSS JOIN refs ON refs.file_id = o.file_id\n"
        "   WHERE refs.target_id IS NULL;"));
  }
  if (debug) {
    VOSSIK_TRY(counted("noted_and_owed"));
    VOSSIK_TRY_ASSIGN(std::int64_t r, conn.query_int64("SELECT COUNT(*) FROM temp.refill_refs"));
    VOSSIK_DEBUG(kTarget, "scope references collected", log::field("scope_refs", so_far), log::field("refilled", r),
                 log::field("writer_notes", notes), log::field("narrowed", narrowed), log::field("sources", sources));
  }
  return {};
}

db::IndexStatus collect_scope_ref_files(db::Connection& conn) {
  return conn.execute_batch(
      "DROP TABLE IF EXISTS temp.scope_ref_files;\n"
      "CREATE TEMP TABLE scope_ref_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.scope_ref_files (file_id)\n"
      "  SELECT refs.file_id FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id;");
}

}  // namespace vossik::indexer::resolve
