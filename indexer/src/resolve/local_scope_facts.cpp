// Stage "local_scope": the local-scope fact tables that the decision
// application and the qualified tier read.
#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexStatus build_local_scope_facts(Pass& pass) {
  return pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.sym_modlevel; DROP TABLE IF EXISTS temp.sym_free;\n"
      "DROP TABLE IF EXISTS temp.shadow_local; DROP TABLE IF EXISTS temp.shadow_alias;\n"
      "DROP TABLE IF EXISTS temp.local_head; DROP TABLE IF EXISTS temp.fixture_bind;\n"
      "DROP TABLE IF EXISTS temp.fixture_param;\n"
      "CREATE TEMP TABLE sym_modlevel (sid INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE sym_free (sid INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE shadow_local (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE shadow_alias (ref_id INTEGER PRIMARY KEY, file_level INTEGER NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE local_head (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE fixture_bind (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE fixture_param (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;");
}

}  // namespace vossik::indexer::resolve
