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
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/imports/script_reexports_internal.hpp"
#include "db/writer_notes_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

// The index's files, read at most once while the scope is collected: the
// written files' stems, the stems of the marks beside them and the names of
// the files that came or went are each matched against every path, and
// read again for each cost about 10 ms a pass on the mixed corpus's 35,061
// files. Collecting the scope writes only temporary tables, so every reader
// sees the rows a read of its own would.
class IndexFiles {
 public:
  struct Row {
    std::int64_t id;
    std::string_view path;
    std::string_view lang;
    bool code;
  };
  explicit IndexFiles(db::Connection& conn) : conn_(conn) {}
  // The rows are views into the object's own texts.
  IndexFiles(const IndexFiles&) = delete;
  IndexFiles& operator=(const IndexFiles&) = delete;
  // The paths are kept end to end in one text and the few languages once
  // each: with a string of its own for every row the one read took 17 ms
  // on the mixed corpus, against 13-14 ms so (three reads: 28-31 ms).
  db::IndexResult<const std::vector<Row>*> rows() {
    if (read_) return &rows_;
    struct At {
      std::int64_t id;
      std::size_t path_at;
      std::size_t path_size;
      std::string_view lang;
      bool code;
    };
    std::vector<At> at;
    VOSSIK_TRY(conn_.for_each_row("SELECT id, path, lang, kind = 'code' FROM files", [&](const db::Statement& row) {
      const std::string_view path = row.column_text_view(1);
      auto lang = langs_.find(row.column_text_view(2));
      if (lang == langs_.end()) lang = langs_.emplace(row.column_text_view(2)).first;
      at.push_back(At{row.column_int64(0), paths_.size(), path.size(), *lang, row.column_int64(3) != 0});
      paths_.append(path);
    }));
    rows_.reserve(at.size());
    for (const At& a : at) rows_.push_back(Row{a.id, std::string_view(paths_).substr(a.path_at, a.path_size), a.lang, a.code});
    read_ = true;
    return &rows_;
  }

 private:
  db::Connection& conn_;
  std::string paths_;
  std::set<std::string, std::less<>> langs_;
  std::vector<Row> rows_;
  bool read_ = false;
};

// The names the batch touched: those its files define now, and those that
// went stale (defined before an outline change or a removal, or bound by a
// removed file's references). A dotted or "::" name contributes its
// segments too: a namespace's segments are names of their own.
//
// A file the writer noted (see db/writer_notes_internal.hpp) adds no names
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
      // scratch: private to this stage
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
    "  SELECT refs.id, refs.target_id FROM temp.noted_incoming_refs k CROSS JOIN refs ON refs.id = k.ref_id;";

// The references of the files written since the last pass, and those bound
// into their symbols, carry only the writer's provisional decisions
// (pipeline/rewritten_file_internal.hpp): the driver unbinds them before the
// pass, so they are collected as unbound, which is what they would be
// without those decisions. A row rewritten in place with no pass owed to it
// kept its ids, and the references bound into its symbols hold a pass's
// decisions, with the edges built from them: they are collected with their
// targets, so that an edge that goes with a decision is rebuilt. Then the
// references the stale names and path changes take back (temp.refill_refs,
// with the targets they had).
// Not the references of a row rewritten in place that nothing it changed
// can move (`kept_in_place_sql`).
std::string scope_refs_sql(bool notes) {
  return std::string(
             "DROP TABLE IF EXISTS temp.scope_refs;\n" +
             std::string(table::kScopeRefs.create) + "\n"
             "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
             "  SELECT refs.id, NULL FROM refs WHERE refs.file_id IN (SELECT file_id FROM resolve_scope_files)\n"
             "   AND refs.id NOT IN (SELECT ref_id FROM temp.kept_in_place_refs);\n"
             "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
             "  SELECT refs.id, ") +
         (notes ? "CASE WHEN EXISTS (SELECT 1 FROM temp.noted_in_place_files p WHERE p.file_id = f.file_id)"
                  " THEN refs.target_id END"
                : "NULL") +
         " FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id\n"
         "   CROSS JOIN refs ON refs.target_id = s.id\n"
         "   WHERE NOT EXISTS (SELECT 1 FROM temp.kept_incoming_refs k WHERE k.ref_id = refs.id)\n"
         "     AND NOT EXISTS (SELECT 1 FROM temp.kept_in_place_refs k WHERE k.ref_id = refs.id);\n"
         "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target) SELECT ref_id, old_target FROM temp.refill_refs;\n";
}

// Of the references of other files bound into a rewritten file's symbols
// (carried by the writer to the new symbol of the same identity, or kept
// with the symbols of a row rewritten in place), those a
// pass would bind again to the same symbol: a Python reference bound by its
// import walk (40) to the one symbol of its name in the module the walk
// ends at, where neither its name nor the target's went stale (no
// definition of it came or went, and no walk through a written module, nor
// a qualified use, may now answer it otherwise), no path came or went (a
// walk may then end elsewhere for any name), and its own file was not
// written. Its candidates, its file's imports and every module its walk
// passes through answer as before, and the walk's choice of the symbol of
// that name in that module reads no id: the pass would decide it as the
// writer carried it. Renaming `sympify` in the Python corpus rewrote
// sympy's `core/singleton.py`, into whose `S` 305,257 references are bound
// this way: the pass took 4.4 s of its 7 s to decide them again.
//
// So is a Python import reference the qualified tier's tie-break decided
// (42): neither the import walk nor the qualified tier's first pass took it,
// and of the symbols of its name in the files its qualifier's last segment
// names by stem (`from sympy.core.singleton import S`: the files named
// `singleton`), after the first pass's filters, one was left. Those files
// are known from paths alone, of which none came or went; the symbols of its
// name are the same rows with the same kinds, visibilities and parents, or,
// in a file rewritten with its outline kept, rows of the same identity whose
// ids keep their order; the filters read the reference's own file, which
// was not written, and those symbols. No piece of its qualifier may move
// either (a written module that answers `core` or `singleton` otherwise
// may lead the walk elsewhere). So the walk and the first pass still
// find nothing, the tie-break still finds that one symbol, and no earlier
// tier takes the group (the name's candidates are the same). The count, not
// an id, decides, so the target stays that symbol. Where sympy lies under a
// directory that is no source root (the mixed corpus's `py/`), its imports
// of `S` are decided so: renaming `sympify` file by file rewrote
// `core/singleton.py` in place, and the pass took back 421 such imports of
// `S` and with them their own-import followers, 300,485 uses (a scope of
// 355,107 references, against 54,924 with them kept).
//
// Bound into a row rewritten in place (its symbols the very rows they
// were), so is a use its file's own import of that name decided (30): it
// follows that import, which decides again only where another source takes
// it in (own_import_followers_sql, which takes the use in then), and the
// name's candidates are the same. With the symbols' ids the same, which of
// several symbols of its name a walk ended at stays too. Into the 285
// Python files that use `sympify`, 35,000 such uses and 6,000 such walks'
// references are bound from other files, decided again by each pass that
// followed a save of one of them.
//
// Bound into a row rewritten in place, so is a Python reference that tier
// 1b bound by its file's imports' words (15), where no import row of its
// file has a walk that may look up a module written since the last pass
// (temp.origin_risk_files, known only when the walks at risk are). Its
// group's pool is the same rows (its name did not move), so tier 1a still
// leaves it and tier 1b still finds that one candidate in another file.
// Each arm before 15 read what did not change: 11 the group's qualified
// flag and the candidate's kind, 12 both files' directories, 14 its file's
// relative specifiers against the paths (none came or went), and 13 the
// files its file's module-level bindings' walks end at: every walk of the
// file asks only modules that were not written, and every file those lead
// to, so it ends where it did and reaches no file it did not (a walk
// through a written module may now end at the candidate's file, and 13
// would take the group first). Arm 15 reads its file's imports and the
// candidate's package rows, which follow its path: it binds the group
// again. What claims or refuses a group afterwards is its file's binding of
// the name (the import origins, the fence of an import from outside the
// project), which those walks and the module keys decide, the same. Where
// sympy lies under `py/` (the mixed corpus), rubi's rules bind 36,754 uses
// into `utility_function.py` so: renaming `sympify` 25 files at a time, the
// step that rewrote it in place took 95,186 references in scope (a pass of
// 4.2 s), 43,765 (2.2 s) with them kept.
//
// The names that may move are listed once, then the symbols they leave in
// place, then the references bound into those: tested per reference, the
// statement took 1.5 s of the pass after `core/singleton.py` was written.
std::string kept_incoming_sql(bool walks_known) {
  const std::string name_import =
      walks_known ? "\n          OR (t.in_place = 1 AND refs.lang = 'python' AND refs.resolved_by = " +
                        rule_sql(rule::kTier1bNameImport) +
                        "\n              AND NOT EXISTS (SELECT 1 FROM temp.origin_risk_files o WHERE o.file_id = refs.file_id))"
                  : std::string();
  return std::string(
    "DROP TABLE IF EXISTS temp.kept_moving_names; DROP TABLE IF EXISTS temp.kept_targets;\n"
    // scratch: private to this stage
    "CREATE TEMP TABLE kept_moving_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE kept_targets (sid INTEGER PRIMARY KEY, in_place INTEGER NOT NULL) WITHOUT ROWID;\n"
    "INSERT OR IGNORE INTO temp.kept_moving_names (name) SELECT name FROM stale_outline_names;\n"
    "INSERT OR IGNORE INTO temp.kept_moving_names (name) SELECT name FROM temp.stale_name_deltas;\n"
    "INSERT OR IGNORE INTO temp.kept_moving_names (name) SELECT name FROM temp.noted_asked_names;\n"
    "INSERT OR IGNORE INTO temp.kept_moving_names (name) SELECT name FROM temp.noted_walked_names;\n"
    // A star import that came or went moves a walk's answer for every name.
    "INSERT INTO temp.kept_targets (sid, in_place)\n"
    "  SELECT s.id, p.file_id IS NOT NULL FROM resolve_scope_files f\n"
    "   CROSS JOIN temp.kept_outline_files k ON k.file_id = f.file_id\n"
    "   CROSS JOIN symbols s ON s.file_id = f.file_id\n"
    "   LEFT JOIN temp.noted_in_place_files p ON p.file_id = f.file_id\n"
    "   WHERE NOT EXISTS (SELECT 1 FROM temp.kept_moving_names m WHERE m.name = '*')\n"
    "     AND NOT EXISTS (SELECT 1 FROM temp.kept_moving_names m WHERE m.name = s.name)\n"
    "     AND (p.file_id IS NOT NULL\n"
    "          OR NOT EXISTS (SELECT 1 FROM symbols o WHERE o.file_id = f.file_id AND o.name = s.name AND o.id <> s.id));\n"
    "INSERT OR IGNORE INTO temp.kept_incoming_refs (ref_id, target)\n"
    "  SELECT refs.id, refs.target_id FROM temp.kept_targets t CROSS JOIN refs ON refs.target_id = t.sid\n"
    "   WHERE ((refs.lang = 'python' AND refs.resolved_by = ") +
    rule_sql(rule::kTier1qPass1) + ")\n"
    "          OR (refs.lang = 'python' AND refs.kind = 'import' AND refs.resolved_by = " +
    rule_sql(rule::kTier1qTiebreak) + "\n"
    "              AND NOT EXISTS (SELECT 1 FROM temp.kept_moving_names m\n"
    "                               WHERE instr('.' || COALESCE(refs.qualifier, '') || '.', '.' || m.name || '.') > 0))\n"
    "          OR (t.in_place = 1 AND refs.resolved_by = " + rule_sql(rule::kTier3ImportBoost) + ")" + name_import + ")\n"
    "     AND +refs.file_id NOT IN (SELECT file_id FROM resolve_scope_files)\n"
    "     AND NOT EXISTS (SELECT 1 FROM temp.kept_moving_names m WHERE m.name = refs.name)\n"
    "     AND NOT EXISTS (SELECT 1 FROM temp.noted_incoming_refs n WHERE n.ref_id = refs.id);\n"
    "DROP TABLE temp.kept_moving_names; DROP TABLE temp.kept_targets;";
}

// The kept references that another source takes in after all are decided
// with the others, as provisional as before (no old target: their edges are
// rebuilt), or, bound into a row rewritten in place, with the pass's
// decision and edge they hold; the rest keep their targets, whose counts
// are taken again.
constexpr std::string_view kKeptIncomingSettle =
    "UPDATE temp.scope_refs SET old_target =\n"
    "  (SELECT k.target FROM temp.kept_incoming_refs k CROSS JOIN symbols s ON s.id = k.target\n"
    "    WHERE k.ref_id = scope_refs.ref_id\n"
    "      AND EXISTS (SELECT 1 FROM temp.noted_in_place_files p WHERE p.file_id = s.file_id))\n"
    " WHERE ref_id IN (SELECT ref_id FROM temp.kept_incoming_refs);\n"
    "DELETE FROM temp.kept_incoming_refs WHERE ref_id IN (SELECT ref_id FROM temp.scope_refs);\n"
    "INSERT OR IGNORE INTO temp.count_stale (sid) SELECT DISTINCT target FROM temp.kept_incoming_refs;";

// A file rewritten in place with no pass owed to it (db/writer_notes_internal.hpp)
// holds a pass's decisions for every reference row it kept. Such a row is
// decided as before unless what its decision reads changed, and what a
// reference without a qualifier reads of its own file is its name's rows
// there and its file's imports and symbols. The symbols are the very rows
// they were; where a class's supertypes changed, or an import otherwise
// than below, the writer notes the file whole, and all of it is decided
// again. Else it can move only
// - on a line where a row was deleted or written (an assignment's value, a
//   call's arguments, a decorator and the name it decorates);
// - where a row of its name was deleted or written (a local binding, a
//   tier's decision taken for all uses of a name in a file at once);
// - where its name went stale or a walk may answer it otherwise (every
//   other file's references of that name are in the same case, and the
//   refill and the scope take those back by rules that do not look at the
//   file that was written);
// - through a Python import row of an absolute module binding a name that
//   went or came (`from sympy import sympify` become `from sympy import
//   sympify_new`; the writer notes any other import change whole). A row's
//   own decisions (the origin of the name it binds, 40, the fence of an
//   import from outside the project, local shadowing by an alias, the
//   own-import rule, 30) are read by the uses of the names it binds and of
//   its alias. Tier 1b reads the file's imports arm by arm: 11 and 12 not
//   at all; 13 the files the file's module-level bindings' walks end at
//   (temp.python_import_reach); 14 its relative specifiers, of which such
//   a row is none; 15 whether the group's name is a segment of one of its
//   modules (or the module), 16 whether its candidate's container's name
//   is, each beside the candidate's package rows, which follow paths that
//   did not move; tier 3 (30) reads the candidates of the group's name
//   that lie in the files the walks reach. The file's other rows are the
//   same rows, whose walks the risk of walks through changed modules takes
//   back as it does for a file nothing wrote; the rows that went ended
//   their walks, and those that came end theirs, within the files their
//   modules may be walked through (temp.in_place_reach_ends, bounded as a
//   walk through a name passed on is, python_origin_risk.cpp), so only
//   those files can come into the file's reach or leave it. A reference
//   whose name is none of the names those rows bind and no segment of
//   their modules (noted by the writer, temp.noted_in_place_names), is no
//   member's name of a symbol named by such a segment, and is defined in
//   none of those files finds the same arm and the same candidates in
//   reach, and so the same decision. Where the walks cannot be bounded (no
//   refill noted them, a module came or went, a written file's old rows
//   are unknown) the file is decided whole.
// A reference with a qualifier or a method call reads its receiver's
// typing, from bindings and calls anywhere before it: all of them are
// decided again. Not an import's own reference, whose qualifier is the
// module it names: it reads its import row, which stands, and the walk
// from it, which the risk of walks through changed modules takes back
// wherever it starts (python_origin_risk.cpp); kept in scope, every use it
// decided would follow it in (`own_import_followers_sql`). Every other
// reference of such a file is left out of the scope and keeps its target
// through the unbind, as a reference of a file nothing wrote: the refill's
// and the scope's other sources take it back where a change elsewhere may
// move it, and then it is decided with them. Renaming `sympify` 25 files at
// a time in the mixed corpus, each step decided some 13,000 to 41,000
// references of the files it rewrote again, nearly all of them bare names
// no such change can move: the nine steps' scopes held 243,908 references,
// 134,954 with these kept.
std::string kept_in_place_sql(bool ends_known) {
  // Without the bounded walks, a file whose imports changed is decided whole.
  const std::string bounded =
      ends_known ? "\n       OR p.file_id IN (SELECT file_id FROM temp.in_place_bounded_files)" : "";
  const std::string ends =
      ends_known ? "INSERT OR IGNORE INTO temp.in_place_file_names (file_id, name)\n"
                   "  SELECT e.file_id, s.name FROM temp.in_place_reach_ends e CROSS JOIN symbols s ON s.file_id = e.end_file\n"
                   "   WHERE e.file_id IN (SELECT file_id FROM temp.in_place_files);\n"
                 : "";
  return std::string(
      "DROP TABLE IF EXISTS temp.in_place_files; DROP TABLE IF EXISTS temp.in_place_moving_names;\n"
      "DROP TABLE IF EXISTS temp.in_place_file_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE in_place_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE in_place_moving_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE in_place_file_names (file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
      "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;\n"
      "INSERT INTO temp.in_place_files (file_id)\n"
      "  SELECT p.file_id FROM temp.noted_in_place_files p\n"
      "   WHERE p.file_id IN (SELECT file_id FROM resolve_scope_files)\n"
      "     AND NOT EXISTS (SELECT 1 FROM temp.noted_in_place_whole w WHERE w.file_id = p.file_id)\n"
      "     AND (NOT EXISTS (SELECT 1 FROM temp.noted_in_place_imports i WHERE i.file_id = p.file_id)") + bounded + ");\n"
      "INSERT OR IGNORE INTO temp.in_place_moving_names (name) SELECT name FROM stale_outline_names;\n"
      "INSERT OR IGNORE INTO temp.in_place_moving_names (name) SELECT name FROM temp.scope_names;\n"
      "INSERT OR IGNORE INTO temp.in_place_moving_names (name) SELECT name FROM temp.stale_name_deltas;\n"
      "INSERT OR IGNORE INTO temp.in_place_moving_names (name) SELECT name FROM temp.noted_asked_names;\n"
      "INSERT OR IGNORE INTO temp.in_place_moving_names (name) SELECT name FROM temp.noted_walked_names;\n"
      // A star import that came or went moves a walk's answer for every name.
      "DELETE FROM temp.in_place_files WHERE EXISTS (SELECT 1 FROM temp.in_place_moving_names WHERE name = '*');\n"
      "INSERT OR IGNORE INTO temp.in_place_file_names (file_id, name)\n"
      "  SELECT n.file_id, n.name FROM temp.noted_in_place_names n WHERE n.file_id IN (SELECT file_id FROM temp.in_place_files);\n"
      "INSERT OR IGNORE INTO temp.in_place_file_names (file_id, name)\n"
      "  SELECT n.file_id, c.name FROM temp.noted_in_place_names n CROSS JOIN symbols par ON par.name = n.name\n"
      "   CROSS JOIN symbols c ON c.parent_id = par.id WHERE n.file_id IN (SELECT file_id FROM temp.in_place_files);\n" +
      ends +
      "INSERT INTO temp.kept_in_place_refs (ref_id)\n"
      "  SELECT r.id FROM temp.in_place_files f CROSS JOIN refs r ON r.file_id = f.file_id\n"
      "   WHERE (r.kind = 'import' OR (r.qualifier IS NULL AND r.qualified = 0 AND r.kind NOT IN ('method_call', 'member_access')))\n"
      "     AND NOT EXISTS (SELECT 1 FROM temp.noted_in_place_edits e WHERE e.file_id = r.file_id AND e.line = r.start_line)\n"
      "     AND NOT EXISTS (SELECT 1 FROM temp.noted_in_place_edits e WHERE e.file_id = r.file_id AND e.name = r.name)\n"
      "     AND NOT EXISTS (SELECT 1 FROM temp.in_place_moving_names m WHERE m.name = r.name)\n"
      "     AND NOT EXISTS (SELECT 1 FROM temp.in_place_file_names m WHERE m.file_id = r.file_id AND m.name = r.name)\n"
      // Bound into another written file's symbols, it goes with the others
      // bound there.
      "     AND (r.target_id IS NULL OR NOT EXISTS (SELECT 1 FROM symbols t WHERE t.id = r.target_id\n"
      "                                               AND t.file_id <> r.file_id\n"
      "                                               AND t.file_id IN (SELECT file_id FROM resolve_scope_files)));\n"
      "DROP TABLE temp.in_place_files; DROP TABLE temp.in_place_moving_names; DROP TABLE temp.in_place_file_names;";
}

// Whether the writer's notes cover every change since the last pass, counts
// included, those of `tables` (`count` of them) among them, and no path
// came or went: then the references kept out of the scope below can be told.
db::IndexResult<bool> notes_cover_pass(db::Connection& conn, const db::WriterNotesState& state, bool narrowed,
                                       std::initializer_list<std::string_view> tables) {
  if (!narrowed || !state.valid || !state.counts_complete) return false;
  VOSSIK_TRY_ASSIGN(const bool found, db::temp_tables_exist(conn, tables));
  if (!found) return false;
  VOSSIK_TRY_ASSIGN(const bool paths, conn.exists("SELECT 1 FROM stale_path_evidence LIMIT 1"));
  return !paths;
}

db::IndexResult<bool> may_keep_in_place(db::Connection& conn, const db::WriterNotesState& state, bool narrowed) {
  return notes_cover_pass(conn, state, narrowed,
                          {"noted_in_place_files", "noted_in_place_edits", "noted_in_place_whole",
                           "noted_in_place_imports", "noted_in_place_names", "stale_name_deltas", "noted_asked_names",
                           "noted_walked_names"});
}

db::IndexResult<bool> may_keep_incoming(db::Connection& conn, const db::WriterNotesState& state, bool narrowed) {
  VOSSIK_TRY_ASSIGN(const bool covered,
                    notes_cover_pass(conn, state, narrowed,
                                     {"kept_outline_files", "noted_in_place_files", "noted_incoming_refs",
                                      "stale_name_deltas", "noted_asked_names", "noted_walked_names", "count_stale"}));
  if (!covered) return false;
  return db::column_exists(conn, "refs", "resolved_by");
}

// What else the pass may now decide: the unresolved references of the
// names in scope (with complete notes, of a noted name only those whose
// decision may change, stale_refill.cpp), those with a qualifier in the files
// whose receivers may be typed anew, and those of files importing something
// named like a path that came or went.
const std::string kTypedFileRefs =
    "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
    "  SELECT refs.id, refs.target_id FROM temp.typed_files t CROSS JOIN refs ON refs.file_id = t.file_id\n"
    "   WHERE refs.qualifier IS NOT NULL;\n";
// Without names in scope (a body edit) only the typed files' references are
// read: the alias test reads every aliased import of the index, 0.1 s of a
// one-file edit on the mixed corpus, to match none. Statements of their
// own, so that the DEBUG event counts each source apart.
struct NameRefsSql {
  std::string names, typed, hierarchy, aliases;
};
NameRefsSql scope_name_refs_sql(bool narrowed, bool any_names) {
  if (!any_names) return {"", kTypedFileRefs, hierarchy_scope_sql("hierarchy_files"), "DROP TABLE temp.scope_names;"};
  std::string names =
      "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
      "  SELECT refs.id, refs.target_id FROM temp.scope_names n CROSS JOIN refs ON refs.name = n.name";
  if (narrowed) {
    names += "\n   WHERE refs.target_id IS NULL\n"
             "     AND NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = n.name)";
  }
  names += ";";
  return {names, kTypedFileRefs, hierarchy_scope_sql("hierarchy_files"),
          // A use through an import alias (`h()` after `import helper as h`) is
          // decided by the imported name, not by its own.
          "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
          "  SELECT refs.id, refs.target_id FROM imports i CROSS JOIN refs ON refs.file_id = i.file_id AND refs.name = i.alias\n"
          "   WHERE i.alias IS NOT NULL AND i.alias <> ''\n"
          "     AND vossik_last_segment(i.module) IN (SELECT name FROM temp.scope_names);\n"
          "DROP TABLE temp.scope_names;"};
}

// An import's module anchors a run of its segments after a segment only
// where that segment is a file key or a package name of its language
// (`qualified_name_keys`): `use once_cell::race::OnceBox` reaches `race.rs`
// through the run "race" only while some file is keyed `once_cell`. So a
// key that may stop or start being one moves the files reached by every
// import naming it before another segment, and with them the decisions that
// read what a file reaches: tier 1b's file-key import (13) and the arms
// after it, which it may now take first or leave (14 to 16), tier 3 (30)
// and the C# extension tier (70). Those bound in such an importer are
// taken back, beside its unresolved ones, which come in with the importer:
// when the Rust corpus's branch switch takes tokio's 420 files away, 10,625
// more references in a scope of 856,312, of which 14 a full pass decides
// otherwise.
constexpr std::string_view kRunFollows = "[.:/\\]?*";

std::string key_run_importers_refs_sql(bool has_resolved_by) {
  const std::string rules =
      has_resolved_by ? "\n     AND r.resolved_by IN " +
                            rule_list_sql({rule::kTier1bFileKeyImport, rule::kTier1bResolvedRelative,
                                           rule::kTier1bNameImport, rule::kTier1bContainerImport,
                                           rule::kTier3ImportBoost, rule::kCsharpExtension})
                      : std::string();
  const std::string bound =
      "  SELECT r.id, r.target_id FROM temp.key_run_importers m CROSS JOIN refs r ON r.file_id = m.file_id\n"
      "   WHERE r.target_id IS NOT NULL" + rules;
  return "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n" + bound +
         "\n     AND NOT EXISTS (SELECT 1 FROM temp.scope_refs s WHERE s.ref_id = r.id);\n"
         "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n" + bound + ";\n"
         "DROP TABLE temp.key_run_importers;\n";
}

// A module declared in a file is a file key of its name too (a C#
// `namespace Vendor`, a Rust `mod util;`, a Ruby `module Vendor`): a key
// that only such declarations give stops or starts being one without any
// path coming or going, as the last file declaring it goes or a file
// declares it first. A single-segment stale name may so move in a language
// where a changed file defines or defined it (the notes' deltas; without
// complete notes, any language) unless a file the batch left alone declares
// it there or a code file of that language is named by it: then it is a key
// before and after. With the keys the last pass's import relation was built
// with, a name only the written files declare moves where it was a key then
// and is none now, or the other way round.
// The runs of every import naming such a name before another segment move,
// as with a path key: those importers' unresolved references are taken in,
// and their bound ones whose rules read what a file reaches taken back.
// The imports are read once, whatever the number of names: the stale names
// of a deleted directory are thousands.
db::IndexStatus collect_module_key_importers(db::Connection& conn, IndexFiles& files, bool narrowed,
                                             bool has_resolved_by) {
  using Langs = std::set<std::string>;
  std::map<std::string, Langs> changed;  // name -> languages where a changed file defines or defined it
  const auto single = [](std::string_view n) {
    return !n.empty() &&
           std::all_of(n.begin(), n.end(), [](unsigned char c) { return is_key_segment_char(c) || c >= 0x80; });
  };
  VOSSIK_TRY(conn.for_each_row(
      "SELECT name FROM stale_outline_names UNION\n"
      "SELECT s.name FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id WHERE s.kind = 'module'",
      [&](const db::Statement& row) {
        std::string n = row.column_text(0);
        if (single(n)) changed.try_emplace(std::move(n));
      }));
  if (changed.empty()) return {};
  std::set<std::int64_t> written;
  VOSSIK_TRY(conn.for_each_row("SELECT file_id FROM resolve_scope_files",
                               [&](const db::Statement& row) { written.insert(row.column_int64(0)); }));
  // A code file's stem is a key before and after unless its path came or
  // went, which its path key tells (importing_path_keys_sql).
  std::map<std::string, Langs> kept;  // name -> languages where it is a key before and after
  std::map<std::string, Langs> declared;  // name -> languages where a written file declares it now
  VOSSIK_TRY_ASSIGN(const auto* every_file, files.rows());
  for (const IndexFiles::Row& f : *every_file) {
    if (!f.code) continue;
    const std::string stem(path_file_stem(f.path));
    if (changed.contains(stem)) kept[stem].insert(std::string(f.lang));
  }
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.module_key_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE module_key_names (name TEXT PRIMARY KEY) WITHOUT ROWID;"));
  {
    VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO temp.module_key_names (name) VALUES (?1)"));
    for (const auto& [n, langs] : changed) {
      VOSSIK_TRY(put.bind_all(n));
      VOSSIK_TRY(put.run());
      put.reset();
    }
  }
  VOSSIK_TRY(conn.for_each_row(
      "SELECT s.name, f.lang, s.file_id FROM temp.module_key_names n CROSS JOIN symbols s ON s.name = n.name\n"
      "  CROSS JOIN files f ON f.id = s.file_id WHERE s.kind = 'module'",
      [&](const db::Statement& row) {
        const std::string n = row.column_text(0);
        const std::string lang = row.column_text(1);
        if (!written.contains(row.column_int64(2))) {
          kept[n].insert(lang);
          return;
        }
        changed[n].insert(lang);
        declared[n].insert(lang);
      }));
  Langs every;
  if (narrowed) {
    VOSSIK_TRY(conn.for_each_row(
        "SELECT d.name, d.lang FROM temp.module_key_names n CROSS JOIN temp.stale_name_deltas d ON d.name = n.name\n"
        " WHERE (d.shapes & " + std::to_string(db::kNameShapeDefined) + ") <> 0",
        [&](const db::Statement& row) { changed[row.column_text(0)].insert(row.column_text(1)); }));
  } else {
    VOSSIK_TRY(conn.for_each_row("SELECT DISTINCT lang FROM files",
                                 [&](const db::Statement& row) { every.insert(row.column_text(0)); }));
  }
  VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.module_key_names;"));
  // With the import relation's inputs of the last pass, whether it was a
  // key then is known: moving a file that declares modules keeps them keys.
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<const KeyRelInputs> before, kept_key_rel_inputs(conn));
  const Langs none;
  const auto of = [&](const std::map<std::string, Langs>& m, const std::string& n) -> const Langs& {
    const auto it = m.find(n);
    return it == m.end() ? none : it->second;
  };
  std::set<std::string, std::less<>> moved;
  for (const auto& [n, langs] : changed) {
    const Langs& stays = of(kept, n);
    for (const std::string& lang : narrowed ? langs : every) {
      if (stays.contains(lang)) continue;
      if (before && (before->known_keys.count({lang, n}) > 0) == of(declared, n).contains(lang)) continue;
      moved.insert(n);
      break;
    }
  }
  if (moved.empty()) return {};
  std::set<std::int64_t> importers;
  VOSSIK_TRY(conn.for_each_row("SELECT file_id, module FROM imports", [&](const db::Statement& row) {
    const std::string module = row.column_text(1);
    // Every segment but the last: a run starts after an anchor segment.
    std::size_t start = 0;
    for (std::size_t i = 0; i < module.size(); ++i) {
      const char c = module[i];
      if (c != '.' && c != ':' && c != '/' && c != '\\') continue;
      if (i > start && moved.contains(std::string_view(module).substr(start, i - start))) {
        importers.insert(row.column_int64(0));
        return;
      }
      start = i + 1;
    }
  }));
  if (importers.empty()) return {};
  VOSSIK_TRY(write_file_ids(conn, "key_run_importers", importers));
  return conn.execute_batch(
      "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
      "  SELECT r.id, NULL FROM temp.key_run_importers m CROSS JOIN refs r ON r.file_id = m.file_id\n"
      "   WHERE +r.target_id IS NULL;\n" +
      key_run_importers_refs_sql(has_resolved_by));
}

// Driven from the importing files: with `refs` first, SQLite walks every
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
// whose decisions can move (resolve/keys/path_evidence_internal.hpp): the
// file's names, which went stale, find those. On the mixed corpus the tail
// "core" of a directory of sympy's core would alone take in 945,685
// unresolved references of the 3,493 files importing from any "core".
std::string importing_path_keys_sql(bool narrowed, bool stems, bool has_resolved_by) {
  const std::string text = "i.module || char(31) || COALESCE(i.bound_name, '')";
  const std::string beside =
      narrowed ? "        AND NOT EXISTS (SELECT 1 FROM stale_path_evidence b WHERE b.key = char(1) || '" +
                     std::string(kBesideTailKey.substr(1)) + "' || e.key)\n"
               : std::string();
  std::string sql =
      "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
      "  SELECT refs.id, refs.target_id FROM (\n"
      "     SELECT DISTINCT i.file_id AS file_id FROM stale_path_evidence e CROSS JOIN imports i\n"
      "      WHERE substr(e.key, 1, 1) <> char(1) AND instr(" + text + ", e.key) > 0\n" + beside +
      (stems ? "        AND e.key NOT IN (SELECT key FROM temp.beside_stems)\n" : "") +
      "        AND (e.key GLOB '*[*?[]*' OR " + text + " || '.' GLOB '*' || e.key || '[^0-9A-Za-z_-]*')) f\n"
      "   CROSS JOIN refs ON refs.file_id = f.file_id\n"
      "   WHERE +refs.target_id IS NULL;\n"
      "DROP TABLE IF EXISTS temp.key_run_importers;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE key_run_importers (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.key_run_importers (file_id)\n"
      "  SELECT i.file_id FROM stale_path_evidence e CROSS JOIN imports i\n"
      "   WHERE substr(e.key, 1, 1) <> char(1) AND instr(i.module, e.key) > 0\n" + beside +
      (stems ? "     AND e.key NOT IN (SELECT key FROM temp.beside_stems)\n" : "") +
      "     AND (e.key GLOB '*[*?[]*' OR i.module GLOB '*' || e.key || '" + std::string(kRunFollows) + "');\n";
  if (!stems) return sql + key_run_importers_refs_sql(has_resolved_by);
  // A stem is a file key: it names a file where it is a whole segment of
  // the import's text, never inside one (on the mixed corpus the stem "ls"
  // of the only Python `ls.py` ends a segment of every import of a "utils"
  // or "tools": 1,330,628 unresolved references, against 1,455 where it is
  // one). Of those importers, all unresolved references where the stem may
  // stop or start being a file key of its language (`whole`, for an
  // importer of that language: find_stem_importers), otherwise
  // those of the names the stem's files can bind
  // (temp.beside_stem_names), of the file's import aliases (a use through an
  // alias is decided by the imported name), and those whose name or
  // qualifier holds the stem (a dotted module name, a qualifier that may
  // anchor at the stem's files). Where the stem is `whole`, a Python
  // importer's unqualified references are the exception (`python` itself,
  // whose import walks the pass follows; a language embedded in another
  // keeps the whole test): such a reference
  // reaches a candidate only beside it, where its import walks lead or where
  // a relative specifier names a file, never by a key its imports match, so
  // the stem coming or going moves only the names its walks may now find:
  // those of the file that came or went (stale names, taken in by its stem),
  // and, kept for safety, those of the stem's other files and of the files
  // under a directory of its name beside it (temp.beside_stem_names).
  //
  // The importers that name a stem are found by `find_stem_importers`
  // (temp.stem_import_hits, and temp.stem_import_runs for the runs a whole
  // stem starts), in one scan of the imports for every stem.
  //
  // The importers and their aliases are listed first, each alias keyed by
  // its file, rather than a list of the file's aliases built for every
  // reference: when django's `messages/constants.py` goes (258 importers,
  // 96,580 unresolved references) the alias test takes 0.19 s of the
  // statement, against 0.84 s with a list built per reference.
  return sql +
         "\nDROP TABLE IF EXISTS temp.beside_stem_importers; DROP TABLE IF EXISTS temp.beside_stem_aliases;\n"
         // scratch: private to this stage
         "CREATE TEMP TABLE beside_stem_importers (file_id INTEGER PRIMARY KEY, whole INTEGER NOT NULL,\n"
         "  family TEXT NOT NULL) WITHOUT ROWID;\n"
         "CREATE TEMP TABLE beside_stem_aliases (file_id INTEGER NOT NULL, alias TEXT NOT NULL,\n"
         "  PRIMARY KEY (file_id, alias)) WITHOUT ROWID;\n"
         "INSERT INTO temp.beside_stem_importers (file_id, whole, family)\n"
         "  SELECT file_id, whole, family FROM temp.stem_import_hits;\n"
         "INSERT OR IGNORE INTO temp.beside_stem_aliases (file_id, alias)\n"
         "  SELECT a.file_id, a.alias FROM temp.beside_stem_importers f CROSS JOIN imports a ON a.file_id = f.file_id\n"
         "   WHERE a.alias <> '';\n"
         "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
         "  SELECT refs.id, refs.target_id FROM temp.beside_stem_importers f\n"
         "   CROSS JOIN refs ON refs.file_id = f.file_id\n"
         "   WHERE +refs.target_id IS NULL\n"
         "     AND ((f.whole = 1 AND (refs.lang <> 'python' OR refs.qualifier IS NOT NULL))\n"
         "          OR EXISTS (SELECT 1 FROM temp.beside_stem_names n\n"
         "                      WHERE n.name = refs.name AND (n.family = '' OR f.family = '' OR n.family = f.family))\n"
         "          OR EXISTS (SELECT 1 FROM temp.beside_stem_aliases a\n"
         "                      WHERE a.file_id = f.file_id AND a.alias = refs.name)\n"
         "          OR EXISTS (SELECT 1 FROM temp.beside_stems e\n"
         "                      WHERE instr(refs.name, e.key) > 0 OR instr(COALESCE(refs.qualifier, ''), e.key) > 0));\n"
         "INSERT OR IGNORE INTO temp.key_run_importers (file_id) SELECT file_id FROM temp.stem_import_runs;\n" +
         key_run_importers_refs_sql(has_resolved_by) +
         "DROP TABLE temp.beside_stems; DROP TABLE temp.beside_stem_names;\n"
         "DROP TABLE temp.beside_stem_importers; DROP TABLE temp.beside_stem_aliases;\n"
         "DROP TABLE temp.stem_import_hits; DROP TABLE temp.stem_import_runs;";
}

// The language family a name of the stem's files counts for, "" for any.
// A reference is bound only to a symbol of its own language's family (the
// pools, buckets and candidate lists of every tier hold the reference's
// language; the class hierarchy reads families), so a name that only files
// of another family define binds none of an importer's references anew:
// moving django's `admin/utils.py` on the mixed corpus, its importers gave
// 8,815 references with the names of every language's `utils` files, and
// 4,999 with their own family's. Any family for a symbol or import row
// without a plain language, and with plug-in components, whose bridges
// bind across languages.
std::string name_family(bool plugins, std::string_view lang) {
  if (plugins || lang.empty() || lang.find('/') != std::string_view::npos) return std::string();
  return std::string(language_family(lang));
}

// The marked stem keys (resolve/keys/path_evidence_internal.hpp) into
// temp.beside_stems, and the names their importers' references may be bound
// to anew into temp.beside_stem_names, each with the family it counts for
// (`name_family`): the stem itself (an import of the module, for any), and
// the names and stems of every file of that stem and of the
// files under `<directory>/<stem>/` beside each marked file. Those names
// suffice when every mark of the stem holds: the stem was a file key of the
// mark's language at the last pass (the import inputs kept on the
// connection, trusted only while they match its tables) and a code file of
// that language and stem is there now; with the key known before and after,
// every import's runs of segments, and so its candidate keys, stay the
// same. Otherwise the stem is `whole`: its importers' unresolved references
// are all taken in, but for a Python importer's unqualified ones, which
// these names still bound. Returns the stems marked, each with the
// languages of its marks (`language_family`).
struct BesideStem {
  std::string key;
  bool whole = false;
  std::set<std::string, std::less<>> families;
  std::set<std::string, std::less<>> dirs;  // each mark's directory, without its last '/'
};
db::IndexResult<std::vector<BesideStem>> collect_beside_stems(db::Connection& conn, IndexFiles& index_files,
                                                              bool plugins) {
  std::string to(kBesideStemKey);
  to.back() = static_cast<char>(to.back() + 1);
  std::map<std::string, std::vector<BesideStemMark>> marks;
  bool malformed = false;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT key FROM stale_path_evidence WHERE key > ?1 AND key < ?2",
      [&](const db::Statement& row) {
        auto mark = parse_beside_stem_mark(row.column_text(0));
        if (!mark) {
          malformed = true;
          return;
        }
        marks[mark->stem].push_back(std::move(*mark));
      },
      kBesideStemKey, to));
  std::vector<BesideStem> stems;
  if (marks.empty() || malformed) return stems;
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<const KeyRelInputs> before, kept_key_rel_inputs(conn));
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.beside_stems; DROP TABLE IF EXISTS temp.beside_stem_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE beside_stems (key TEXT PRIMARY KEY, whole INTEGER NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE beside_stem_names (name TEXT NOT NULL, family TEXT NOT NULL, PRIMARY KEY (name, family))\n"
      "  WITHOUT ROWID;"));
  // Every file of each stem, whatever its kind: a relative import looks any
  // file up by its path. Read in one scan of the files for every stem (a
  // path's stem is its name up to the last dot): matched stem by stem with
  // path patterns, each stem read every path again (8 ms a stem on the
  // mixed corpus's 35,061 files).
  struct Named {
    std::int64_t id;
    std::string lang;
    bool code;
  };
  std::map<std::string, std::vector<Named>, std::less<>> stem_files;
  VOSSIK_TRY_ASSIGN(const auto* every_file, index_files.rows());
  for (const IndexFiles::Row& f : *every_file) {
    const auto it = marks.find(std::string(path_file_stem(f.path)));
    if (it == marks.end()) continue;
    stem_files[it->first].push_back(Named{f.id, std::string(f.lang), f.code});
  }
  std::set<std::pair<std::string, std::string>> names;  // (name, language family or "" for any)
  for (const auto& [stem, list] : marks) {
    // One segment of letters, digits, '_' and '-': the segment test below
    // then finds every import that names it.
    if (!std::all_of(stem.begin(), stem.end(), [](unsigned char c) { return is_key_segment_char(c); })) continue;
    VOSSIK_TRY_ASSIGN(const bool pending, conn.exists("SELECT 1 FROM stale_path_evidence WHERE key = ?1", stem));
    if (!pending) continue;
    static const std::vector<Named> kNone;
    const auto found = stem_files.find(stem);
    const std::vector<Named>& files = found == stem_files.end() ? kNone : found->second;
    bool holds = before != nullptr;
    for (const BesideStemMark& m : list) {
      const bool now = std::any_of(files.begin(), files.end(), [&](const Named& f) { return f.code && f.lang == m.lang; });
      if (!now || !before || before->known_keys.count({m.lang, stem}) == 0) holds = false;
    }
    VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.beside_stems (key, whole) VALUES (?1, ?2)", stem,
                            std::int64_t{holds ? 0 : 1}));
    BesideStem& marked = stems.emplace_back(BesideStem{stem, !holds, {}, {}});
    for (const BesideStemMark& m : list) {
      marked.families.emplace(language_family(m.lang));
      marked.dirs.emplace(std::string_view(m.dir).substr(0, m.dir.empty() ? 0 : m.dir.size() - 1));
    }
    // A whole stem's names too: a Python importer's unqualified references
    // are taken in by them (importing_path_keys_sql).
    names.emplace(stem, "");
    std::vector<std::int64_t> related;
    for (const Named& f : files) related.push_back(f.id);
    std::set<std::string> dirs;
    for (const BesideStemMark& m : list) dirs.insert(m.dir + stem + "/");
    for (const std::string& dir : dirs) {
      const std::string upper = paths_below_end(dir);
      VOSSIK_TRY(conn.for_each_row(
          "SELECT id, path FROM files WHERE path >= ?1 AND path < ?2",
          [&](const db::Statement& row) {
            related.push_back(row.column_int64(0));
            const std::string path = row.column_text(1);
            const std::string_view sub = path_file_stem(path);
            if (!sub.empty()) names.emplace(sub, "");
          },
          dir, upper));
    }
    for (std::int64_t id : related)
      VOSSIK_TRY(conn.for_each_row(
          "SELECT DISTINCT name, lang FROM symbols WHERE file_id = ?1",
          [&](const db::Statement& row) { names.emplace(row.column_text(0), name_family(plugins, row.column_text_view(1))); },
          id));
  }
  if (stems.empty()) {
    VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.beside_stems; DROP TABLE temp.beside_stem_names;"));
    return stems;
  }
  VOSSIK_TRY_ASSIGN(db::Statement put,
                    conn.prepare("INSERT OR IGNORE INTO temp.beside_stem_names (name, family) VALUES (?1, ?2)"));
  for (const auto& [n, family] : names) {
    VOSSIK_TRY(put.bind_all(n, family));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return stems;
}

// An importer whose every import naming a stem is of another family than
// that stem's marks (`foreign`) is moved by the stem only through what its
// relative imports find by path (find_stem_importers): the import
// relation's rows of its specifiers and the script re-export walks, which
// go from file to file by relative specifiers alone. A specifier ends at
// the first of the paths `module_file_candidates` gives for its bases that
// is a file, so its end moves with the stem only where one of those paths
// is a file of the stem that came or went; each such file carries a mark
// with its directory (a change that brings the stem without one takes the
// stem's marks away). A walk through files the batch left alone reaches
// such a path only by a file one of whose relative imports may name it, or
// a file of that kind in turn: those files are found first, every relative
// import of the index read once a round until no file is added, and a
// foreign importer none of whose relative imports may name one of them is
// no importer of the stem. Only a specifier that starts with '.' is looked
// up by path (`./utils`, `../lib/utils`, a Python `.utils`, a Ruby
// `require_relative '../lib/utils'`, index files included); a Ruby
// `require_relative 'utils'`, a TypeScript `@app/utils` or a Rust
// `use crate::utils` names a file by key, of its own language. Moving
// django's `admin/utils.py` on the mixed corpus took in 30,168 references
// of importers (most of them of scripts, Ruby and Rust files importing a
// `utils` of their own), against 8,815 with those left out: a scope of
// 37,470 references against 15,511, and a pass of 3.4 s against 2.3 s.
db::IndexStatus keep_reaching_importers(db::Connection& conn, const std::vector<BesideStem>& stems,
                                        const std::map<std::int64_t, bool>& foreign,
                                        std::map<std::int64_t, std::int64_t>& hits) {
  if (std::none_of(foreign.begin(), foreign.end(), [](const auto& f) { return f.second; })) return {};
  struct Relative {
    std::int64_t file;
    std::string path;
    std::vector<std::string> bases;
  };
  std::vector<Relative> rows;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT i.file_id, f.path, i.module FROM imports i JOIN files f ON f.id = i.file_id WHERE i.module GLOB '.*'",
      [&](const db::Statement& row) {
        std::string path = row.column_text(1);
        std::vector<std::string> bases = relative_import_bases(path, row.column_text(2));
        if (!bases.empty()) rows.push_back(Relative{row.column_int64(0), std::move(path), std::move(bases)});
      }));
  // Directory (without its last '/') -> the stems of the marked files and
  // of the files found to reach one there.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> at;
  for (const BesideStem& stem : stems)
    for (const std::string& dir : stem.dirs) at[dir].insert(stem.key);
  const auto named = [&](std::string_view dir, std::string_view stem) {
    const auto it = at.find(dir);
    return it != at.end() && it->second.contains(stem);
  };
  std::set<std::int64_t> reaching;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Relative& r : rows) {
      if (reaching.contains(r.file)) continue;
      const auto dot = r.path.rfind('.');
      const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(r.path).substr(dot + 1);
      if (std::none_of(r.bases.begin(), r.bases.end(),
                       [&](const std::string& base) { return module_file_candidates_may_name(base, ext, named); }))
        continue;
      reaching.insert(r.file);
      at[std::string(path_dir_of(r.path))].emplace(path_file_stem(r.path));
      grew = true;
    }
  }
  for (const auto& [file, other] : foreign)
    if (other && !reaching.contains(file)) hits.erase(file);
  return {};
}

// The importers of the stems in temp.beside_stems, for the SQL of
// `importing_path_keys_sql`, in one scan of the imports whatever the
// number of stems: into temp.stem_import_hits each file with an import
// whose text (its module, U+001F, its bound name) holds a stem as a whole
// segment, with the largest `whole` of those stems, and into
// temp.stem_import_runs each file with an import whose module holds a whole
// stem as a segment before another one. Tested in SQL, each list read every
// import row once more for each stem: a move's two stems took 70 to 80 ms
// of its pass on the mixed corpus (233,441 imports), against 35 to 42 ms in
// one scan.
// A stem is letters, digits, '_' and '-' only (collect_beside_stems), so
// the byte before and after a match are tested as the characters the
// segment tests name: any byte of a UTF-8 sequence is outside those ASCII
// classes, as the whole character is.
//
// A stem is whole for the languages of its marks alone: an import of
// another language counts as naming it, but not as naming a whole stem
// (neither its hit nor its runs). The key that may come or go is that of
// the files of the stem, of the marks' languages; an import is read with
// the keys of its own language, a run of its segments starting after a
// segment only where that segment is a file key or package name of the
// import's language (`is_anchor_segment`), so the runs, candidate keys and
// import relation rows of an import of another language stay the same but
// for the files of the stem themselves. Every reader of those takes
// candidates of the reference's own language only (the name tiers' pools
// and buckets, the qualified tier's anchor and stem files, the receiver
// tier's members, the C# extension candidates), so for a reference of
// another language no candidate comes or goes with them. What a relative
// import of another language finds by path (a script's `./collections` once
// the Python module goes) is a file of the stem or one under a directory
// of its name beside it, whose names take the importer's references in as
// for any stem (temp.beside_stem_names). The script languages count as one
// (`language_family`, as the class hierarchy reads them). With plug-in
// components, whose references may speak another language than their
// file, and for an import row without its language, every importer of a
// whole stem keeps the whole test. Moving django's `geos/collections.py`
// makes `collections` whole (it is the only Python file of that stem): with
// the test for every language, the 233 Rust files importing
// `std::collections` came in with their 102,175 unresolved references: a
// scope of 147,046 references, against 42,702 with the test for Python's
// importers alone.
// An importer of another language that its relative imports cannot lead
// to a file of the stem that came or went is left out
// (keep_reaching_importers).
//
// The scan reads only the text of each row; a row's language is read where
// it names a stem, and the family of every import row of a file (the
// importer's `family`) only for the files that stay importers, off the
// index of their rows. With the family of every file built in the scan, it
// took 79 ms when sympy's `gmpyintegerring.py` moves on the mixed corpus
// (233,448 imports of 26,628 files, 3 of them naming a stem), against 45 ms.
db::IndexStatus find_stem_importers(db::Connection& conn, const std::vector<BesideStem>& stems, bool plugins) {
  // Whether an import row of `lang` is of one of the families of the stem's
  // marks (so is any row without a language, and any with plug-ins).
  const auto own_family = [&](const BesideStem& stem, std::string_view lang) {
    return plugins || lang.empty() || stem.families.contains(language_family(lang));
  };
  const auto word = [](char c) { return is_key_segment_char(static_cast<unsigned char>(c)); };
  // Whether `key` stands in `text` (read as if a '.' came before it, and
  // after it with `dot_after`) after a non-word character and before a
  // character `ends` accepts.
  const auto stands = [&](std::string_view text, std::string_view key, bool dot_after, auto ends) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      if (at > 0 && word(text[at - 1])) continue;
      const std::size_t end = at + key.size();
      if (end == text.size() ? dot_after && ends('.', true) : ends(text[end], end + 1 == text.size())) return true;
    }
    return false;
  };
  const auto segment_end = [&](char c, bool) { return !word(c); };
  // kRunFollows: one of . : / \ and at least one character after it.
  const auto run_follows = [](char c, bool last) { return !last && (c == '.' || c == ':' || c == '/' || c == '\\'); };
  std::map<std::int64_t, std::int64_t> hits;
  std::map<std::int64_t, bool> foreign;
  std::set<std::int64_t> runs;
  VOSSIK_TRY(conn.for_each_row("SELECT file_id, module, bound_name, lang FROM imports", [&](const db::Statement& row) {
    if (row.is_null(1)) return;
    // A stem is word characters only, so it stands in the text the segment
    // tests read (module, U+001F, bound name) where it stands in the module
    // or in the bound name, each read as a text of its own: no match spans
    // the separator, which ends a segment as the end of a text does.
    const std::string_view module = row.column_text_view(1);
    const std::string_view bound = row.column_text_view(2);
    std::optional<std::string_view> lang;
    const std::int64_t file_id = row.column_int64(0);
    for (const BesideStem& stem : stems) {
      // Where a stem starts a run it also stands as a segment (a run's
      // separators end one): a row without a hit starts no run either.
      if (!stands(module, stem.key, true, segment_end) && !stands(bound, stem.key, true, segment_end)) continue;
      if (!lang) lang = row.is_null(3) ? std::string_view() : row.column_text_view(3);
      const bool own = own_family(stem, *lang);
      const bool whole = stem.whole && own;
      auto [at, fresh] = hits.try_emplace(file_id, whole ? 1 : 0);
      if (!fresh && whole) at->second = 1;
      auto [f, first] = foreign.try_emplace(file_id, !own);
      if (!first && own) f->second = false;
      if (whole && !runs.contains(file_id) && stands(module, stem.key, false, run_follows)) runs.insert(file_id);
    }
  }));
  VOSSIK_TRY(keep_reaching_importers(conn, stems, foreign, hits));
  VOSSIK_TRY(write_file_ids(conn, "stem_import_runs", runs));
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.stem_import_hits;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE stem_import_hits (file_id INTEGER PRIMARY KEY, whole INTEGER NOT NULL, family TEXT NOT NULL)\n"
      "  WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(db::Statement put,
                    conn.prepare("INSERT INTO temp.stem_import_hits (file_id, whole, family) VALUES (?1, ?2, ?3)"));
  // The family of every import row of the file, "" when they differ.
  VOSSIK_TRY_ASSIGN(db::Statement langs,
                    conn.prepare("SELECT lang FROM imports WHERE file_id = ?1 AND module IS NOT NULL"));
  for (const auto& [file_id, whole] : hits) {
    std::optional<std::string> family;
    if (plugins) family.emplace();
    else {
      VOSSIK_TRY(langs.bind_all(file_id));
      while (!family || !family->empty()) {
        VOSSIK_TRY_ASSIGN(const bool more, langs.step());
        if (!more) break;
        std::string own = name_family(plugins, langs.is_null(0) ? std::string_view() : langs.column_text_view(0));
        if (!family) family = std::move(own);
        else if (*family != own) family->clear();
      }
      langs.reset();
    }
    VOSSIK_TRY(put.bind_all(file_id, whole, family.value_or(std::string())));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

// A file's own import of a name decides its ambiguous uses of that name
// (tier 3's own-import rule, 30: the one symbol the import reference is
// bound to), so those uses move with the import's decision wherever the
// pass decides it again: a Python import naming its module's path
// (`from twisted.spread import jelly`) is decided again wherever the name's
// definitions change, else a `jelly` function added to a sibling module
// would leave the file's `jelly.unjelly(...)` bound by an import it lost.
// The bound ones (rule 30) are taken back, the unresolved ones taken in.
//
// With the writer's notes (`narrowed`), not for a noted name that no changed
// file defines or defined (one a deleted file only imported or used): its
// candidates are the same, so its imports decide as before. Those imports
// are taken back wherever they are all the same (stale_refill.cpp), and
// their uses are most of the cost: with them the pass of a deleted sympy
// test file importing `S` takes about 21 s instead of 14 s.
//
// Nor for an import whose decision the pass cannot move (`kept_imports`,
// see kImportDecisionKept): its uses keep deciding as they did, and each is
// decided again only on its own merits (the refill's tests of its name).
std::string own_import_followers_sql(bool has_resolved_by, bool narrowed, std::string_view kept_imports) {
  const std::string bound = has_resolved_by ? "r.target_id IS NOT NULL AND r.resolved_by = " + rule_sql(rule::kTier3ImportBoost)
                                            : std::string("r.target_id IS NOT NULL");
  const std::string uses = refs_of_pairs("p");
  std::string sql =
      "DROP TABLE IF EXISTS temp.scope_import_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE scope_import_names (file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
      "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.scope_import_names (file_id, name)\n"
      "  SELECT refs.file_id, refs.name FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id\n"
      "   WHERE refs.kind = 'import'";
  if (narrowed) {
    sql += "\n     AND NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = refs.name AND d.lang = refs.lang\n"
           "                       AND (d.shapes & " + std::to_string(db::kNameShapeDefined) + ") = 0)";
  }
  if (!kept_imports.empty()) {
    sql += "\n     AND NOT (";
    sql += kept_imports;
    sql += ")";
  }
  sql += ";\n";
  for (const std::string_view into : {std::string_view("refill_refs"), std::string_view("scope_refs")}) {
    sql += "INSERT OR IGNORE INTO temp.";
    sql += into;
    sql += " (ref_id, old_target)\n  SELECT r.id, r.target_id FROM temp.scope_import_names p";
    sql += uses;
    sql += "\n WHERE r.kind NOT IN ('import', 'binding', 'method_call') AND r.qualified = 0 AND r.qualifier IS NULL\n   AND ";
    if (into == "scope_refs") sql += "(r.target_id IS NULL OR ";
    sql += bound;
    // Not those the scope holds already (the references bound into a
    // rewritten file's symbols are unbound with its own).
    sql += into == "scope_refs" ? ");\n" : " AND NOT EXISTS (SELECT 1 FROM temp.scope_refs s WHERE s.ref_id = r.id);\n";
  }
  return sql + "DROP TABLE temp.scope_import_names;";
}

// A Python import reference `refs` bound by its walk or by the qualified
// tier's first pass (40) that the pass decides again as it did, when every
// change since the last pass took a file away (no file written) and the
// walks at risk are known:
// - none of the file's walks may pass through a changed module
//   (temp.origin_risk_files), so a walk finds what it found;
// - its target stays, and as no file was written (or none the qualified
//   tier may read, kCameWordsAbsent) its candidates are those of the last
//   pass less the ones that went, so the one that survived the qualified
//   tier's filters alone still does;
// - the name kept two candidates or more throughout (the floor), so no
//   earlier tier decides it now (each asks for a unique candidate, and tier
//   2 takes no qualified group);
// - neither its qualifier nor its name holds a key of a path that went, so
//   its module's runs of segments anchor at the files they did, less those;
//   nor the package tail of a root a removed file lay under (the package
//   rows the last scoped pass kept, temp.file_anch; temp.kept_lost_tails),
//   the only roots whose reach through their files' imports can shrink, and
//   which a rooted qualifier finds by its first segment;
// - its file is no twin of a file that came or went (the copy preference).
// Deleting sympy's `external/gmpy.py`, which defines `sqrt` and `factorial`,
// leaves 395 such imports as they were, and their uses (10,784 references)
// out of its pass; the rest are the uses of the 95 unresolved imports of
// `sqrt`, which the removal may decide where a candidate that went was one of
// two its qualifier admitted (kUnresolvedImportKept).
const std::string kImportDecisionKept =
    "refs.lang = 'python' AND refs.resolved_by = " + rule_sql(rule::kTier1qPass1) + " AND refs.target_id IS NOT NULL\n"
    "     AND EXISTS (SELECT 1 FROM symbols t WHERE t.id = refs.target_id)";

// The tests both kinds of kept import share: its file's walks, the floor, the
// removed paths' keys and roots (see above).
const std::string kImportEvidenceKept =
    "NOT EXISTS (SELECT 1 FROM temp.origin_risk_files o WHERE o.file_id = refs.file_id)\n"
    "     AND EXISTS (SELECT 1 FROM temp.stale_name_floor f WHERE f.name = refs.name AND f.lang = refs.lang\n"
    "                   AND f.value_ok = 1)\n"
    "     AND NOT EXISTS (SELECT 1 FROM stale_path_evidence e WHERE substr(e.key, 1, 1) <> char(1)\n"
    "                      AND instr(COALESCE(refs.qualifier, '') || char(31) || refs.name, e.key) > 0)\n"
    "     AND NOT EXISTS (SELECT 1 FROM temp.kept_lost_tails l WHERE instr(COALESCE(refs.qualifier, ''), l.tail) > 0)";

// A Python import reference left unresolved, with an absolute qualifier,
// stays unresolved under the same tests when none of the symbols that went
// was among the candidates its qualifier admitted: the qualified tier reads
// the same candidates then, and finds none or several again. Its file's
// walks find what they found; the floor keeps every tier before the
// qualified one away, and no tier after it binds an import. The qualified
// tier admits the symbols of the files its qualifier names by key, stem or
// package tail (a removed file's keys are its stem and its package tail,
// none of them in the qualifier), of the roots its first segment reaches
// (none a removed file lay under), and the members of a type named by its
// last segment (each removed definition's containers are among its name's
// keys, temp.stale_name_keys, none of them that segment). A relative
// qualifier also reads the files beside its own, among them a removed one.
// Deleting sympy's `plotting/intervalmath/lib_interval.py`, which defines
// `sqrt`, `exp`, `log` and the circular functions, left the unresolved
// imports of those names from `sympy.functions` in 103 files, whose uses
// (about 63,000 references) followed them into its pass.
const std::string kUnresolvedImportKept =
    "refs.lang = 'python' AND refs.target_id IS NULL AND refs.resolved_by IS NULL\n"
    "     AND refs.qualifier IS NOT NULL AND substr(refs.qualifier, 1, 1) <> '.'\n"
    "     AND NOT EXISTS (SELECT 1 FROM temp.stale_name_keys k WHERE k.name = refs.name\n"
    "                      AND (refs.qualifier = k.key OR substr(refs.qualifier, -length(k.key) - 1) = '.' || k.key))";

// A pass that wrote files (a move brings its content back under a new path)
// keeps an import of either kind only where no symbol of a written file is
// among the candidates it may admit either: then the qualified tier reads
// the candidates of the last pass less those that went, and decides as it
// did (the tests above). The floor, the walks at risk and the copy twins
// count the written files already. A written file's symbols are admitted
// through its file keys (its stem, its module symbols' names) by the
// qualifier's first or last segment, its stems of the first_stem kind (the
// pieces of its path before a dot, the directory a package's own file stands
// for) by the last one, its package tail by either when the tail ends the
// segment (dashes folded), and its members by the last segment naming their
// parent; a written file under a root the first segment names also moves
// that root's reach through imports. Each of those words then stands in the
// qualifier, so a written file none of whose words stands in it, nor in the
// name (a qualifier-less import names its module so), adds no candidate:
// kept_came_words lists them, with the member's name for a parent's (a tail
// read with and without the first directory as a marker, whichever the
// pass's markers take). A kept target is no symbol of a written file, whose
// id may be one a removed symbol had; nor is the row of a removed file a
// written one now holds the id of missed among the lost tails.
// Moving sympy's `polys/domains/gmpyintegerring.py` beside itself took in
// the uses of the 76 unresolved imports of `sqrt` from `sympy.functions`
// and of the 302 bound ones from `sympy.functions.elementary.miscellaneous`
// (most of the pass's 61,426 references), whose qualifiers hold none of its
// words.
const std::string kCameWordsAbsent =
    "NOT EXISTS (SELECT 1 FROM temp.kept_came_words w WHERE w.name IN ('', refs.name)\n"
    "                  AND (instr(COALESCE(refs.qualifier, '') || char(31) || refs.name, w.word) > 0\n"
    "                       OR instr(replace(COALESCE(refs.qualifier, ''), '-', '_'), w.word) > 0))\n"
    "     AND refs.file_id NOT IN (SELECT file_id FROM temp.kept_came_files)\n"
    "     AND NOT EXISTS (SELECT 1 FROM symbols t WHERE t.id = refs.target_id\n"
    "                      AND t.file_id IN (SELECT file_id FROM temp.kept_came_files))";

// More written files than this and the pass keeps no import: each import's
// qualifier is read against every word of every written file.
constexpr std::size_t kCameFilesMax = 64;

// The written files (temp.kept_came_files) and their words
// (temp.kept_came_words, see kCameWordsAbsent); false past kCameFilesMax.
db::IndexResult<bool> collect_came_words(db::Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> came;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT id, path FROM files WHERE id IN (SELECT file_id FROM resolve_scope_files)\n"
      "   OR path IN (SELECT path FROM temp.noted_paths) LIMIT ?1",
      [&](const db::Statement& row) { came.emplace_back(row.column_int64(0), row.column_text(1)); },
      static_cast<std::int64_t>(kCameFilesMax + 1)));
  if (came.size() > kCameFilesMax) return false;
  std::set<std::int64_t> ids;
  std::set<std::string> words;
  for (const auto& [id, path] : came) {
    ids.insert(id);
    words.emplace(path_file_stem(path));
    for (const std::string_view stem : first_stems(path)) words.emplace(stem);
    words.insert(package_tail(files::package_dir_key(path)));
    const std::string first(path.substr(0, path.find('/')));
    words.insert(package_tail(files::package_dir_key(path, {first})));
  }
  words.erase(std::string());
  VOSSIK_TRY(write_file_ids(conn, "kept_came_files", ids));
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.kept_came_words;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE kept_came_words (name TEXT NOT NULL, word TEXT NOT NULL, PRIMARY KEY (name, word))\n"
      "  WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.kept_came_words (name, word)\n"
      "  SELECT '', s.name FROM temp.kept_came_files c CROSS JOIN symbols s ON s.file_id = c.file_id\n"
      "   WHERE s.kind = 'module' AND s.name <> '';\n"
      "INSERT OR IGNORE INTO temp.kept_came_words (name, word)\n"
      "  SELECT s.name, p.name FROM temp.kept_came_files c CROSS JOIN symbols s ON s.file_id = c.file_id\n"
      "  CROSS JOIN symbols p ON p.id = s.parent_id WHERE p.name <> '';"));
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO temp.kept_came_words (name, word) VALUES ('', ?1)"));
  for (const std::string& w : words) {
    VOSSIK_TRY(put.bind_all(w));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return true;
}

// The kept imports' test for this pass, "" when it cannot be made: without
// the notes' floor or the walks at risk, or without the package rows of a
// scoped pass, or after writing too many files.
db::IndexResult<std::string> kept_import_decisions(db::Connection& conn, bool narrowed, bool has_resolved_by) {
  if (!narrowed || !has_resolved_by) return std::string();
  VOSSIK_TRY_ASSIGN(const bool tables,
                    db::temp_tables_exist(conn, {"origin_risk_files", "stale_name_floor", "noted_paths", "file_anch",
                                                 "file_rows_basis"}));
  if (!tables) return std::string();
  VOSSIK_TRY_ASSIGN(const bool written,
                    conn.exists("SELECT 1 FROM resolve_scope_files UNION ALL\n"
                                "SELECT 1 FROM temp.noted_paths n CROSS JOIN files f ON f.path = n.path"));
  VOSSIK_TRY_ASSIGN(const bool keys, db::temp_tables_exist(conn, {"stale_name_keys"}));
  if (written) {
    VOSSIK_TRY_ASSIGN(const bool few, collect_came_words(conn));
    if (!few) return std::string();
  }
  // The tails of the removed files' roots, read once: probing the package
  // rows for each import reference cost the scope of a deletion 3.1 s.
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.kept_lost_tails;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE kept_lost_tails (tail TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.kept_lost_tails (tail)\n"
      "  SELECT pkg_tail FROM temp.file_anch WHERE pkg_tail <> ''\n"
      "   AND (file_id NOT IN (SELECT id FROM files) OR file_id IN (SELECT file_id FROM resolve_scope_files));\n"
      "INSERT OR IGNORE INTO temp.kept_lost_tails (tail) SELECT replace(tail, '-', '_') FROM temp.kept_lost_tails;"));
  VOSSIK_TRY_ASSIGN(const bool twins, db::temp_tables_exist(conn, {"copy_twin_files"}));
  std::string sql = "(" + kImportDecisionKept + (keys ? "\n     OR " + kUnresolvedImportKept : std::string()) +
                    ")\n     AND " + kImportEvidenceKept;
  if (written) sql += "\n     AND " + kCameWordsAbsent;
  if (twins) sql += "\n     AND refs.file_id NOT IN (SELECT file_id FROM temp.copy_twin_files)";
  return sql;
}

// In copies of one tree an importer's candidates in another copy are
// dropped only while the importer has a twin there (the same path with that
// copy's directory for its own, imports/copy_preference_internal.hpp). A
// code file that came or went so moves what its twins' imports and
// qualifiers keep, whatever names it defines: its twins' references are
// decided again, those bound taken back. So are the references bound into
// its twins: an importer that reached a twin in another copy while its own
// copy lacked the file reaches its own copy's again once the file comes
// back, and a name the twin alone defines is then unresolved there. A
// Python module's twins are among them too, beside the import walks at
// risk (python_origin_risk.cpp).
// Nothing for a file rewritten in place of itself, whose twins keep what
// they had: most edits rewrite a file, and a crate's `src/lib.rs` has a twin
// in every crate beside it.
db::IndexStatus collect_copy_twins(db::Connection& conn, IndexFiles& files) {
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.copy_twin_files;"));
  VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_prior"}));
  if (!noted) return {};
  std::vector<std::string> moved;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT n.path FROM temp.noted_paths n LEFT JOIN temp.noted_prior p ON p.path = n.path\n"
      " WHERE COALESCE(p.was_code, 0) <> EXISTS (SELECT 1 FROM files f WHERE f.path = n.path AND f.kind = 'code')",
      [&](const db::Statement& row) { moved.push_back(row.column_text(0)); }));
  if (moved.empty()) return {};
  const auto file_name = [](std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  };
  std::set<std::string_view> names;
  for (const std::string& path : moved) names.insert(file_name(path));
  std::set<std::int64_t> twins;
  VOSSIK_TRY_ASSIGN(const auto* every_file, files.rows());
  for (const IndexFiles::Row& f : *every_file) {
    if (!f.code || !names.contains(file_name(f.path))) continue;
    for (const std::string& m : moved)
      if (CopyPreference::twin_paths(f.path, m)) {
        twins.insert(f.id);
        break;
      }
  }
  if (twins.empty()) return {};
  VOSSIK_TRY(write_file_ids(conn, "copy_twin_files", twins));
  // The twins' references and those bound into them, listed once: the
  // bound ones not yet in the scope are taken back, all come into it.
  return conn.execute_batch(
      "DROP TABLE IF EXISTS temp.copy_twin_refs;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE copy_twin_refs (ref_id INTEGER PRIMARY KEY, target INTEGER) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.copy_twin_refs (ref_id, target)\n"
      "  SELECT r.id, r.target_id FROM temp.copy_twin_files t CROSS JOIN refs r ON r.file_id = t.file_id;\n"
      "INSERT OR IGNORE INTO temp.copy_twin_refs (ref_id, target)\n"
      "  SELECT r.id, r.target_id FROM temp.copy_twin_files t CROSS JOIN symbols d ON d.file_id = t.file_id\n"
      "  CROSS JOIN refs r ON r.target_id = d.id;\n"
      "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n"
      "  SELECT c.ref_id, c.target FROM temp.copy_twin_refs c\n"
      "   WHERE c.target IS NOT NULL AND NOT EXISTS (SELECT 1 FROM temp.scope_refs s WHERE s.ref_id = c.ref_id);\n"
      "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target) SELECT ref_id, target FROM temp.copy_twin_refs;\n"
      "DROP TABLE temp.copy_twin_refs;");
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
  std::string sources, in_place_taken;
  std::int64_t so_far = 0, kept_taken = 0;
  PartTimes parts;
  auto counted = [&](std::string_view source) -> db::IndexStatus {
    if (!debug) return {};
    parts.done(source);
    VOSSIK_TRY_ASSIGN(std::int64_t n, conn.query_int64("SELECT COUNT(*) FROM temp.scope_refs"));
    VOSSIK_TRY_ASSIGN(std::int64_t k, conn.query_int64("SELECT COUNT(*) FROM temp.kept_in_place_refs k"
                                                       " WHERE k.ref_id IN (SELECT ref_id FROM temp.scope_refs)"));
    sources += (sources.empty() ? "" : ",") + std::string(source) + ":" + std::to_string(n - so_far);
    // Of the references a file rewritten in place would keep, those each source took in.
    if (k > kept_taken) in_place_taken += (in_place_taken.empty() ? "" : ",") + std::string(source) + ":" + std::to_string(k - kept_taken);
    so_far = n;
    kept_taken = k;
    return {};
  };
  VOSSIK_TRY_ASSIGN(db::WriterNotesState state, db::writer_notes_state(conn));
  const bool notes = state.valid;
  IndexFiles files(conn);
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
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.kept_incoming_refs;\n" +
                                std::string(table::kKeptIncomingRefs.create)));
  VOSSIK_TRY_ASSIGN(const bool keep_incoming, may_keep_incoming(conn, state, narrowed));
  if (keep_incoming) {
    VOSSIK_TRY_ASSIGN(const bool walks_known, db::temp_tables_exist(conn, {"origin_risk_files"}));
    VOSSIK_TRY(conn.execute_batch(kept_incoming_sql(walks_known)));
  }
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.kept_in_place_refs;\n" +
                                std::string(table::kKeptInPlaceRefs.create)));
  VOSSIK_TRY_ASSIGN(const bool keep_in_place, may_keep_in_place(conn, state, narrowed));
  if (keep_in_place) {
    VOSSIK_TRY_ASSIGN(const bool ends_known,
                      db::temp_tables_exist(conn, {"in_place_bounded_files", "in_place_reach_ends"}));
    VOSSIK_TRY(conn.execute_batch(kept_in_place_sql(ends_known)));
  }
  VOSSIK_TRY(conn.execute_batch(scope_refs_sql(notes)));
  VOSSIK_TRY(counted("files_and_refill"));
  VOSSIK_TRY_ASSIGN(const bool any_names, conn.exists("SELECT 1 FROM temp.scope_names"));
  const NameRefsSql name_refs = scope_name_refs_sql(narrowed, any_names);
  if (!name_refs.names.empty()) VOSSIK_TRY(conn.execute_batch(name_refs.names));
  VOSSIK_TRY(counted("names"));
  VOSSIK_TRY(conn.execute_batch(name_refs.typed));
  VOSSIK_TRY(counted("typed_files"));
  VOSSIK_TRY(conn.execute_batch(name_refs.hierarchy));
  VOSSIK_TRY(counted("hierarchy_files"));
  if (any_names) VOSSIK_TRY(collect_receiver_name_scope(conn));
  VOSSIK_TRY(counted("receiver_names"));
  VOSSIK_TRY(conn.execute_batch(name_refs.aliases));
  VOSSIK_TRY(counted("aliases"));
  // A noted name's unresolved references, only those whose decision may change.
  if (narrowed) VOSSIK_TRY(collect_noted_unresolved_scope(conn));
  VOSSIK_TRY(counted("noted_unresolved"));
  VOSSIK_TRY_ASSIGN(const bool has_resolved_by, db::column_exists(conn, "refs", "resolved_by"));
  VOSSIK_TRY_ASSIGN(bool path_keys, conn.exists("SELECT 1 FROM stale_path_evidence WHERE substr(key, 1, 1) <> char(1)"));
  if (path_keys) {
    std::vector<BesideStem> stems;
    if (narrowed) {
      VOSSIK_TRY_ASSIGN(const bool plugins, plugin_components_present(conn));
      VOSSIK_TRY_ASSIGN(stems, collect_beside_stems(conn, files, plugins));
      if (!stems.empty()) VOSSIK_TRY(find_stem_importers(conn, stems, plugins));
    }
    VOSSIK_TRY(conn.execute_batch(importing_path_keys_sql(narrowed, !stems.empty(), has_resolved_by)));
  }
  VOSSIK_TRY(counted("importers"));
  VOSSIK_TRY(collect_module_key_importers(conn, files, narrowed, has_resolved_by));
  VOSSIK_TRY(counted("module_keys"));
  VOSSIK_TRY(collect_walked_unresolved_scope(conn));
  VOSSIK_TRY(take_reexport_risk_scope(conn));
  VOSSIK_TRY(counted("walks_at_risk"));
  if (notes) VOSSIK_TRY(conn.execute_batch(kNotedRefs));
  VOSSIK_TRY(counted("noted"));
  if (notes) VOSSIK_TRY(collect_copy_twins(conn, files));
  VOSSIK_TRY(counted("copy_twins"));
  VOSSIK_TRY_ASSIGN(const std::string kept_imports, kept_import_decisions(conn, narrowed, has_resolved_by));
  VOSSIK_TRY(conn.execute_batch(own_import_followers_sql(has_resolved_by, narrowed, kept_imports)));
  VOSSIK_TRY(counted("own_import_uses"));
  // The class lines the narrowed refill left until the scope was known: a
  // line followed adds references, among them imports whose uses follow
  // and supertypes whose lines follow in turn.
  for (;;) {
    VOSSIK_TRY_ASSIGN(const bool grew, extend_hierarchy_from_scope(conn));
    if (!grew) break;
    VOSSIK_TRY(conn.execute_batch(own_import_followers_sql(has_resolved_by, narrowed, kept_imports)));
  }
  VOSSIK_TRY(counted("deferred_class_lines"));
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.copy_twin_files; DROP TABLE IF EXISTS temp.kept_lost_tails;\n"
                                "DROP TABLE IF EXISTS temp.kept_came_files; DROP TABLE IF EXISTS temp.kept_came_words;"));
  if (keep_incoming) VOSSIK_TRY(conn.execute_batch(kKeptIncomingSettle));
  // Those another source took in after all are decided with the others.
  VOSSIK_TRY(conn.execute_batch("DELETE FROM temp.kept_in_place_refs WHERE ref_id IN (SELECT ref_id FROM temp.scope_refs);"));
  if (debug) {
    VOSSIK_TRY_ASSIGN(std::int64_t r, conn.query_int64("SELECT COUNT(*) FROM temp.refill_refs"));
    VOSSIK_TRY_ASSIGN(std::int64_t kept, conn.query_int64("SELECT COUNT(*) FROM temp.kept_incoming_refs"));
    VOSSIK_TRY_ASSIGN(std::int64_t in_place, conn.query_int64("SELECT COUNT(*) FROM temp.kept_in_place_refs"));
    VOSSIK_DEBUG(kTarget, "scope references collected", log::field("scope_refs", so_far), log::field("refilled", r),
                 log::field("kept_incoming", kept), log::field("kept_in_place", in_place),
                 log::field("in_place_taken", in_place_taken),
                 log::field("writer_notes", notes), log::field("narrowed", narrowed), log::field("sources", sources),
                 log::field("parts_ms", parts.text()));
  }
  return {};
}

db::IndexStatus collect_scope_ref_files(db::Connection& conn) {
  return conn.execute_batch(
      "DROP TABLE IF EXISTS temp.scope_ref_files;\n" +
      std::string(table::kScopeRefFiles.create) + "\n"
      "INSERT OR IGNORE INTO temp.scope_ref_files (file_id)\n"
      "  SELECT refs.file_id FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id;");
}

}  // namespace vossik::indexer::resolve
