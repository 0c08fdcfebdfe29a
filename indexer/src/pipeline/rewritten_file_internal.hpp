// What the stored rows of a file hand to the rows that replace them, in the
// batch's transaction, so that readers of the batch's commit are not told
// less than before while the next resolve pass is still to run:
//
// - the decisions of the file's own references: a new reference takes the
//   target and rule its old counterpart had (same name, kind and qualifier)
//   when every old reference of that key had the same one, its target
//   carried into the file's new symbols where it lay in the file itself;
// - the references of other files bound into the file's old symbols: they
//   are bound to the new symbol of the same identity (name and kind, those
//   of its parents, and its rank among equals), which a cascade of the old
//   row's deletion would otherwise leave unbound;
// - the names whose definitions really changed: those for which the file's
//   symbols of that name (with kind, visibility, signature, qualified name,
//   extension mark and parents' kinds) differ as a whole before and after.
//   A name whose symbols stay the same elsewhere decides as before: its
//   references bound into this file are found by their targets, and new ids
//   are larger than every surviving id, so no smallest-id choice changes.
//   A changed import list makes every name the file defines or binds stale,
//   except in a Python module, where only the names whose imports changed
//   go stale (see `changed_names`).
//
// A file rewritten with the symbols it has stored keeps them instead
// (batch_commit.cpp, keep_stored_symbols): nothing is carried, and of this
// the names alone are noted the same way.
//
// Every carried binding is provisional: the next pass unbinds the references
// of its scope files and those bound into their symbols before it decides
// (inside its own transaction, so no reader sees the gap), which gives it
// exactly the state it would have had without them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "resolve/python/python_imports_internal.hpp"

namespace vossik::indexer::pipeline {

struct StoredSymbol {
  std::int64_t id = 0;
  std::string identity;  // name and kind with those of its parents, and its rank among equals
  std::string name;
  std::string facts;  // what the resolver reads of it, for the name comparison
  std::string kind;
  bool exported = false;   // a candidate in other files (visibility neither "file" nor "local")
  bool excluded = false;   // never a candidate (an impl block, an item associated with one)
  std::vector<std::string> ancestors;  // the names of its containers, innermost first
};

// A file's symbols in file order (parents first).
db::IndexResult<std::vector<StoredSymbol>> read_file_symbols(db::Connection& conn, std::int64_t file_id);

struct StoredRefDecision {
  std::string name, kind;
  std::optional<std::string> qualifier;
  std::optional<std::int64_t> target;
  std::optional<std::int64_t> rule;
};

// An import row as the Python walks read it: the name it binds (its alias,
// else the bound name), its module as written, and its first line.
struct WalkedImport {
  std::string binding, module;
  std::int64_t line = 0;
};

// The supertypes each class of a file names (its bases, a Ruby class's
// mixins), in file order, keyed by the class's name: the supertype's name
// and qualifier joined by U+001F, one entry each.
using ClassSupertypes = std::map<std::string, std::vector<std::string>>;
db::IndexResult<ClassSupertypes> read_class_supertypes(db::Connection& conn, std::int64_t file_id);
// The classes whose supertypes were added, removed, reordered or renamed.
// The outline leaves them out (a Ruby `include` is no symbol), yet the
// inherited calls of the class's subclasses in every file move with them:
// an ancestor the project does not declare stops the lookup, one added
// before the class that answered may answer now. Queued as stale names,
// they make the next pass decide those calls again.
std::set<std::string> classes_with_moved_supertypes(const ClassSupertypes& before, const ClassSupertypes& after);
// The state of a stored file row that its replacement takes over.
struct RewrittenFile {
  std::vector<StoredSymbol> symbols;
  std::vector<std::string> imports;      // module and alias, in file order
  std::set<std::string> import_names;    // names its imports bind
  std::map<std::string, std::vector<std::string>> import_bindings;  // see FileImports
  std::vector<WalkedImport> walked_imports;                         // see FileImports
  std::vector<std::pair<std::int64_t, std::int64_t>> incoming;  // other files' references: id, old target
  std::vector<StoredRefDecision> own;
  ClassSupertypes supertypes;
};

// Read before the stored row `file_id` is deleted; without `decisions`,
// for a row kept in place, its references' decisions (`incoming`, `own`)
// are left out.
db::IndexResult<RewrittenFile> read_rewritten_file(db::Connection& conn, std::int64_t file_id, bool decisions = true);

// Notes, for the next pass, what the change of the file at `path` did to
// the definitions of each of `names` (db::note_name_change): `before` and
// `after` are its symbols before and after (either empty for a file that
// appears or goes).
db::IndexStatus note_stale_names(db::Connection& conn, std::string_view path, std::string_view lang,
                                 const std::vector<StoredSymbol>& before, const std::vector<StoredSymbol>& after,
                                 const std::set<std::string>& names);

// Before the rows of the file `file_id` are deleted, once its own references
// are gone: the references of other files bound into its symbols are parked
// on their targets' negated ids, where the deletion's foreign-key action
// leaves them, for carry_decisions to bind to the new symbols at once (the
// foreign keys' check waits for the commit meanwhile).
db::IndexStatus park_incoming_refs(db::Connection& conn, std::int64_t file_id);

// After the replacement `new_file_id` is written: carries the decisions
// over and gives the new symbols the counts of the references now bound to
// them.
db::IndexStatus carry_decisions(db::Connection& conn, const RewrittenFile& old, const std::vector<StoredSymbol>& now,
                                std::int64_t new_file_id);

// A file's imports: module and alias in file order, and the names they bind.
struct FileImports {
  std::vector<std::string> list;
  std::set<std::string> names;
  // The modules bound to each name in the file (its alias, else the bound
  // name; "*" for star imports), in file order.
  std::map<std::string, std::vector<std::string>> bindings;
  std::vector<WalkedImport> walked;  // the rows that bind a name
};
db::IndexResult<FileImports> read_file_imports(db::Connection& conn, std::int64_t file_id);

// The names to queue as stale once the replacement is written (`now`, its
// imports): those whose definitions changed, every name when the file's
// module symbols (keys it is imported by) changed, and when the imports
// changed, every name too, except in a Python module that stays one
// (`python`) whose star imports stayed: there, the names whose imports
// changed.
std::set<std::string> changed_names(const RewrittenFile& old, const std::vector<StoredSymbol>& now,
                                    const FileImports& now_imports, bool python);
// Of those, the names whose definitions changed (every name when the
// module symbols did), whatever the imports did.
std::set<std::string> redefined_names(const std::vector<StoredSymbol>& old, const std::vector<StoredSymbol>& now);

// For a Python file rewritten with the stale names `stale`: notes those a
// walk asking the file for them may now end elsewhere for, with whether the
// file passed them on (db::note_walked_names).
db::IndexStatus note_rewritten_python_names(db::Connection& conn, std::string_view path, const RewrittenFile& old,
                                            const std::vector<StoredSymbol>& now, const FileImports& now_imports,
                                            const std::set<std::string>& stale);
// For a Python file rewritten: the import rows it held before
// (db::note_prior_imports), which bound where a walk asking it for a name it
// passed on may have ended.
db::IndexStatus note_prior_python_imports(db::Connection& conn, std::string_view path,
                                          const std::vector<WalkedImport>& before);
// For a Python file rewritten whose module facts (read from its text: its
// `__all__`, which import rows stand at its top level) went from `before` to
// `after`: notes the names a walk asking it may now find otherwise, as
// passed on, and those of them not among its stale names `stale` as asked
// by qualified uses anywhere. `symbols_before` and `symbols_after` are its
// symbols (read only when its exports changed: `python_exports_moved`).
bool python_exports_moved(const resolve::ModuleFacts& before, const resolve::ModuleFacts& after);
db::IndexStatus note_python_module_facts(db::Connection& conn, std::string_view path, const resolve::ModuleFacts& before,
                                         const resolve::ModuleFacts& after, const std::vector<WalkedImport>& imports_before,
                                         const std::vector<WalkedImport>& imports_after,
                                         const std::vector<StoredSymbol>& symbols_before,
                                         const std::vector<StoredSymbol>& symbols_after,
                                         const std::set<std::string>& stale);
// For a Python file that came (`symbols` and `imports` its new rows) or
// went (its old ones): every name it defines or imports.
db::IndexStatus note_python_module_names(db::Connection& conn, std::string_view path,
                                         const std::vector<StoredSymbol>& symbols, const FileImports& imports);

}  // namespace vossik::indexer::pipeline
