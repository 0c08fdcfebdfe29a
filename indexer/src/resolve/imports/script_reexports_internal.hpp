// TypeScript and JavaScript re-exports: a name imported from a module that
// does not declare it but passes it on (`export { A } from './a'`,
// `export { A as B } from './a'`, `export * from './a'`, an import the
// module lists in its own `export { A }`), followed to the file whose
// declaration the chain ends at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

struct Pass;

// One relative import of a script file, and the file its specifier names.
struct ScriptImport {
  std::int64_t file_id = 0;
  std::string module;
  std::int64_t target_file = 0;
};

// The file a relative specifier written in the file at a path names; none
// when it names no admitted file.
using SpecifierFile =
    std::function<db::IndexResult<std::optional<std::int64_t>>(const std::string& importing_path, const std::string& module)>;

// How many modules a chain passes through before the walk gives it up: a
// bound on the work of one chain.
inline constexpr std::size_t kMaxReexportDepth = 16;

// For each import whose module passes an imported name on: the file the
// chain ends at is reached by that name (temp.reexport_reach), and the
// import reference of the name, when in the pass's scope and unbound, is
// bound to the one declaration there. A name the module declares itself is
// its own whatever else the module exports; a chain that cycles, runs past
// the depth bound, or passes through a module the project does not hold
// (or a star export whose text cannot be read) ends nowhere.
db::IndexStatus follow_script_reexports(Pass& pass, const std::vector<ScriptImport>& imports,
                                        const SpecifierFile& specifier_file);

// The script imports whose walks may pass through a file, of any language,
// the writer noted as written, removed or moved since the last pass
// (temp.noted_paths), into
// temp.reexport_risk: every relative import whose specifier may name such
// a file, and, up to the depth bound, every import whose specifier may name
// a file holding one of those. The references of the names such an import
// brings in are decided again: the bound ones join temp.refill_refs here,
// the unbound ones the scope (`take_reexport_risk_scope`).
db::IndexStatus collect_reexport_risk(db::Connection& conn);
db::IndexStatus take_reexport_risk_scope(db::Connection& conn);

// Whether some relative script import has a base whose key is one of
// `keys`: whether the walk of `collect_reexport_risk` takes in anything.
// A base ends in a segment of its specifier, which then starts with the
// key's last segment, or it is the importer's directory or one above it,
// so only the rows whose text holds a key's last segment and those whose
// specifier may climb that way are read with their files and bases. For a
// Python module moving on the mixed corpus that takes 8 ms over its 38,913
// relative imports, where reading the 23,670 of scripts with their paths
// for the walk took 42 ms.
db::IndexResult<bool> some_script_import_names(db::Connection& conn, const std::vector<std::string>& keys);

}  // namespace vossik::indexer::resolve
