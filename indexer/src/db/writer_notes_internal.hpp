// Notes the writer keeps on its connection for the next scoped pass there,
// so that the pass does only what the batches since the last pass require:
//
// - a file rewritten with its outline kept gets new symbol ids but the same
//   names, kinds, signatures, parents and imports, so the only references
//   elsewhere whose decision the rewrite can change are those that were
//   bound into the old symbols; the notes list them, and the pass decides
//   just those instead of every reference sharing a name with the file's
//   symbols. A code file rewritten with a changed outline is noted the same
//   way when the writer queued the names it changed as stale itself
//   (pipeline/rewritten_file_internal.hpp): its other names decide as before.
//   A file rewritten with the symbols it has stored keeps its row and their
//   ids, and is noted as rewritten in place: the references bound into its
//   symbols hold a pass's decisions; so is what its rewrites changed of its
//   classes (a name redefined, a class's supertypes), which the class
//   hierarchy's refill reads instead of every stale name its classes bear;
// - the references bound into the symbols of a file deleted, or into old
//   symbols a rewrite has no counterpart for: the deletion left them without
//   a target but with the rule that had bound them, and no test of their
//   name may take them back (a Rust `x.is_none()` bound by the candidates
//   its file reaches, far from the file that went), so the notes list them
//   and the pass decides each again;
// - the targets of every reference a batch deleted, so that the pass can
//   recount only the symbols whose counts may have changed;
// - the symbols a batch deleted and the files whose references were bound
//   into them, so that the pass's edge rebuild finds the edges left dangling
//   from those instead of testing every edge of the index, and the pass's
//   kept module-level symbols lose those that went.
//
// - the path of every file a batch wrote, removed or moved between code and
//   text, so that the pass can tell which Python modules came, went or
//   changed, and take back only the import-origin decisions whose walk may
//   pass through one (resolve/python/python_origin_risk.cpp); and whether
//   the path held a code file before the notes began, so that the pass can
//   tell the code files that came or went from those rewritten, whose twins
//   in other copies of the tree decide again (resolve/refill/scope_refs.cpp);
// - for a Python file rewritten with changed names, or one that came or
//   went, the names a walk asking it may now find otherwise and whether the
//   file passed each on (imported it), so that the pass can tell whose
//   import walks may now end in another file
//   (resolve/python/python_origin_risk.cpp);
// - for every name a batch made stale, how the candidates that name offers
//   in a language changed (the exported symbols a method call and any other
//   reference may bind: the running sum of what the batches removed and
//   added, and its lowest point), what the changed definitions were (a type,
//   a member), the directories of the files that changed them and the words
//   an import or a qualifier would name those files and containers by; so
//   that the pass decides again only the references of that name whose
//   decision can change (resolve/refill/stale_refill.cpp).
//
// The notes are TEMP tables written inside the batch's transaction. They are
// trusted only while no other write reached the index since this connection
// last wrote them (the content revision's nonce is kept beside them), and the
// count and deletion notes only when they started while the stored counts and
// edges were exact (no pending work). Anything else leaves the pass its wider scope and its full
// recount.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::db {

// At the start of a batch's transaction: creates the notes, or starts them
// anew when another write may have made them incomplete (and then drops what
// the last pass kept on the connection for the next one).
IndexStatus writer_notes_batch_begin(Connection& conn);

// Before a stored file row is removed or replaced: the targets of its
// references, its symbols and the files referring to them, and with
// `note_incoming` the references of other files bound into its symbols; its
// path among the noted paths.
IndexStatus note_replaced_file(Connection& conn, std::int64_t old_file_id, bool note_incoming);
// The references of other files that were bound into symbols of a replaced
// row and were not carried to the row that replaced it.
IndexStatus note_uncarried_refs(Connection& conn, const std::vector<std::int64_t>& ref_ids);

// Before references of a row kept in place are deleted: their targets,
// whose counts the next pass takes again.
IndexStatus note_deleted_refs(Connection& conn, const std::vector<std::int64_t>& ref_ids);

// A file written (new or replaced) or moved between code and text: its path.
IndexStatus note_written_path(Connection& conn, std::string_view path);
// The same for a stored row about to be updated in place (not removed): its
// path, and the row as it is now if the path is noted for the first time.
IndexStatus note_rewritten_in_place(Connection& conn, std::string_view path);

// Before a stored row rewritten in place joins the next pass's files: its
// id, when no pass is owed to it, so that the references bound into its
// symbols are known to hold a pass's decisions (edges and all), not a
// replacement's carried ones.
IndexStatus note_in_place_file(Connection& conn, std::int64_t file_id);
// For a stored row rewritten in place: the names whose definitions the
// rewrite changed (a symbol renamed in place) and the classes whose
// supertypes it changed. With the row among the in-place files, these are
// every change its rewrites since the last pass made to its classes'
// outlines and headers.
IndexStatus note_in_place_outline(Connection& conn, std::int64_t file_id, const std::set<std::string>& names);

// What a row rewritten in place changed, for the next pass to decide again
// only the references of its file that can depend on it
// (resolve/refill/scope_refs.cpp): the line and name of each reference row
// it deletes (before the deletion) or writes (after the insertion).
IndexStatus note_in_place_ref_edits(Connection& conn, const std::vector<std::int64_t>& ref_ids);
// Its import rows before the rewrite (`read_import_rows`), against those it
// holds now: where every row that differs is a Python row of an absolute
// module that binds a name (`from pkg import a` become `from pkg import b`),
// those rows, old and new (temp.noted_in_place_imports), and the names
// their decisions are read by (temp.noted_in_place_names: the names they
// bind, their aliases, every segment of their modules); else the file is
// noted whole.
struct ImportRow {
  std::string module, alias, bound_name, lang;
  std::int64_t line = 0;
};
IndexResult<std::vector<ImportRow>> read_import_rows(Connection& conn, std::int64_t file_id);
IndexStatus note_in_place_imports(Connection& conn, std::int64_t file_id, const std::vector<ImportRow>& before);
// A rewrite in place the edits do not describe (imports changed otherwise
// than above, a symbol renamed, supertypes moved, the text alone
// rewritten): the pass decides every reference of the file again.
IndexStatus note_in_place_whole(Connection& conn, std::int64_t file_id);

// A code file removed, or added at a new path, whose going or coming leaves
// the package reach of its root as it was (`resolve::import_reach_piece`:
// another code file of its language lies beside it, and every package its
// imports reach, one of them imports): its path, after the row went or
// came. Noting the path again for a write takes it back.
IndexStatus note_reach_kept(Connection& conn, std::string_view path);
// Whether every path noted since the last pass is such a removal or
// addition (and the imports are of one generation): the qualified tier then
// admits the same candidates for every rooted qualifier as at the last pass.
IndexResult<bool> noted_paths_keep_reach(Connection& conn);

// After a replacement row is written whose names need not join the next
// pass's scope (outline kept, or its changed names queued): its new id.
IndexStatus note_kept_outline_file(Connection& conn, std::int64_t new_file_id);

// Past this many stale names a pass runs over the whole index, and the
// writer stops noting them.
inline constexpr std::int64_t kNotedNameLimit = 4096;

// What one file did to the definitions of one stale name (`shapes`: the
// bits below for the definitions it removed or added).
inline constexpr unsigned kNameShapeType = 1;    // a type
inline constexpr unsigned kNameShapeMember = 2;  // a member of a container
// Any definition of any kind or visibility: without it the file only
// imported the name or referred to it, and the name's candidates are the same.
inline constexpr unsigned kNameShapeDefined = 4;
struct NameChange {
  std::string name, lang;
  std::int64_t methods_removed = 0, methods_added = 0;  // exported methods
  std::int64_t values_removed = 0, values_added = 0;    // exported symbols other than fields
  unsigned shapes = 0;
  std::string dir;                // the file's directory with its '/', "" at the root
  bool subtree = false;           // the file reaches every file below `dir` (pytest's conftest.py)
  std::vector<std::string> keys;  // the file's path words, its containers' names
};
IndexStatus note_name_change(Connection& conn, const NameChange& change);

// The names a walk asking the Python file at `path` for them may now find
// otherwise: for a rewrite, those whose definition came or went or whose
// imports changed; for a file that came or went, every name it defines or
// imports. Where `passed_on` holds (the file imports the name, before or
// after, or has a star import a missing name falls through to) the walk
// may end in another file than this one. A name "*" (a star import came or
// went) moves its answer for every name.
IndexStatus note_walked_names(Connection& conn, std::string_view path, const std::vector<std::string>& names,
                              const std::vector<bool>& passed_on);

// The import rows a Python file at `path` held before a rewrite (each as
// its binding, the alias else the bound name, and its module as written),
// noted for every rewrite since the last pass: a walk that asked the file
// for a name it passed on then ended where those rows led, which the pass
// bounds from them (resolve/python/python_origin_risk.cpp). A path is noted
// even with no rows, so that a path without notes tells rows unknown.
IndexStatus note_prior_imports(Connection& conn, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& rows);

// Names a Python module answers otherwise though no definition or import
// row of theirs changed (its `__all__`, or an import moved between its top
// level and a block): a qualified use asks a module for its name through
// whatever binding its qualifier starts with, so any such use of them may
// now be decided otherwise.
IndexStatus note_asked_names(Connection& conn, const std::vector<std::string>& names);

// Whether this connection's writer keeps notes (from its first batch on).
IndexResult<bool> writer_notes_kept(Connection& conn);

// After a revision bump inside the same transaction: the nonce the notes are
// valid for.
IndexStatus writer_notes_seal(Connection& conn);

struct WriterNotesState {
  bool valid = false;           // the kept-outline notes cover this connection's batches
  bool counts_complete = false;  // and the count and deletion notes every change since counts and edges were exact
};
IndexResult<WriterNotesState> writer_notes_state(Connection& conn);

// After a committed pass's recount (inside its transaction, before the
// bump): nothing pending, every count exact.
IndexStatus writer_notes_reset_after_pass(Connection& conn);

}  // namespace vossik::indexer::db
