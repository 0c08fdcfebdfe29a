// The Python import-origin pass of stage 1: the tables it owns exist from the
// first pass on, so that the stages that read them always find them.
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus resolve_python_imports(Pass& pass) {
  return pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.python_import_origin; DROP TABLE IF EXISTS temp.python_import_refs;\n"
      "CREATE TEMP TABLE python_import_origin (file_id INTEGER NOT NULL, binding TEXT NOT NULL,\n"
      "  target_file INTEGER NOT NULL, shadowed INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, binding, target_file, shadowed)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE python_import_refs (ref_id INTEGER PRIMARY KEY, target_id INTEGER);");
}

}  // namespace vossik::indexer::resolve
