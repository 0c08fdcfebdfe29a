// Stages "tier_ext" and "tier_partial": a method call through a receiver
// bound to the one extension method the calling file reaches (rule 70), and
// an unqualified call inside a C# type bound to the one method of that name
// in another part of the same partial type (rule 80).
#include <algorithm>
#include <chrono>
#include <optional>

#include "resolve/control/budget_internal.hpp"
#include "resolve/imports/definition_shapes_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

std::string ext_arm(std::string_view join, std::string_view where) {
  return "INSERT OR IGNORE INTO temp.ext_reach (ref_id, cand_id)\n"
         "SELECT c.ref_id, k.id FROM temp.ext_calls c " + std::string(join) +
         "\n WHERE k.name = c.name AND k.lang = c.lang AND " + std::string(where) + ";\n";
}

// The partial-type calls decided: each call's methods of its name in the
// parts of its type, its own file's among them, and the one in another part
// where there is one. Copies of one tree side by side hold a part of the
// type per copy, so the call's own file has a twin in every other copy: on
// two copies of the mixed corpus copy a's calls of a partial method its own
// file declares (`OnCreated` in a LINQ to SQL designer file) would bind 963
// times to the twin file's declaration in copy b, and its calls of a method
// in a sibling part would find two and bind nothing. Where the
// files may hold twins, their list is read as tier 1 reads a pool's definers
// (the call's own file among them where it declares the name): the other
// copies' methods go where the call's copy holds one of its own.
db::IndexResult<std::uint64_t> decide_partial_calls(Pass& pass) {
  const auto started = std::chrono::steady_clock::now();
  struct Call {
    std::int64_t ref = 0;
    std::int64_t file = 0;
    DefinerFiles list;
  };
  std::vector<Call> calls;
  VOSSIK_TRY(pass.conn.for_each_row(
      // From each call through the parts of its type to their members of its
      // name, rather than from every symbol named like a call.
      "SELECT c.ref_id, c.file_id, group_concat(m.file_id || ' ' || m.id, ' ')\n"
      "  FROM temp.pc_calls c CROSS JOIN temp.cs_scope_fqn pf ON pf.fqn = c.encl_fqn\n"
      "  CROSS JOIN symbols m ON m.parent_id = pf.sym_id AND m.name = c.name" +
          pass.admit("pa_pc", "m.contribution_id", "member_candidate") +
          "\n WHERE m.kind = 'method'\n"
          " GROUP BY c.ref_id HAVING SUM(m.file_id <> c.file_id) BETWEEN 1 AND " + std::to_string(kCopyUniqueMax),
      [&](const db::Statement& row) {
        calls.push_back(Call{row.column_int64(0), row.column_int64(1), DefinerFiles::from_pairs(row.column_text(2))});
      }));
  if (calls.empty()) return std::uint64_t{0};
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT INTO temp.pc_decisions (ref_id, target_id, rule) VALUES (?1, ?2, " + rule_sql(rule::kCsharpPartial) + ")"));
  DefinerCopies copies(pass);
  std::uint64_t decided = 0;
  std::size_t asked = 0;
  std::vector<std::int64_t> kept;
  for (const Call& c : calls) {
    VOSSIK_TRY(stop_point(pass));
    VOSSIK_TRY_ASSIGN(const bool copy_asked, copies.keep_own(c.file, {}, c.list, kept));
    asked += copy_asked ? 1 : 0;
    // The one method in another part.
    std::erase(kept, c.file);
    const std::optional<std::int64_t> sid = c.list.only(kept);
    if (!sid) continue;
    VOSSIK_TRY(insert.bind_all(c.ref, *sid));
    VOSSIK_TRY(insert.run());
    insert.reset();
    ++decided;
  }
  VOSSIK_DEBUG(kTarget, "partial-type calls within a copy", log::field("calls", calls.size()),
               log::field("asked", asked), log::field("decided", decided),
               log::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count()));
  return decided;
}

}  // namespace

db::IndexStatus tier_ext(Pass& pass) {
  VOSSIK_TRY_ASSIGN(bool has_column, db::column_exists(pass.conn, "symbols", "is_extension"));
  if (!has_column) return {};
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.ext_calls; DROP TABLE IF EXISTS temp.ext_cands; DROP TABLE IF EXISTS temp.ext_dir;\n"
      "DROP TABLE IF EXISTS temp.ext_reach; DROP TABLE IF EXISTS temp.ext_decisions; DROP TABLE IF EXISTS temp.ext_cand_dir;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE ext_calls (ref_id INTEGER NOT NULL PRIMARY KEY, file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
      "  lang TEXT NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE ext_cands (file_id INTEGER NOT NULL, name TEXT NOT NULL, lang TEXT NOT NULL, id INTEGER NOT NULL,\n"
      "  exported INTEGER NOT NULL);\n"
      "CREATE TEMP TABLE ext_dir (file_id INTEGER NOT NULL PRIMARY KEY, dir_key TEXT NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE ext_cand_dir (dir_key TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (dir_key, file_id)) WITHOUT ROWID;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE ext_reach (ref_id INTEGER NOT NULL, cand_id INTEGER NOT NULL, PRIMARY KEY (ref_id, cand_id)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE ext_decisions (ref_id INTEGER NOT NULL PRIMARY KEY, target_id INTEGER NOT NULL,\n"
      "  rule INTEGER NOT NULL) WITHOUT ROWID;"));
  // A small scope asks the name index about its own calls' names; past about
  // this many references that costs more than reading every symbol once (the
  // scope's rows are read back by id: 1.2 s for 514,199 against 0.15 s).
  constexpr std::int64_t kProbeScopeLimit = 50000;
  bool probe_names = false;
  if (!pass.full()) {
    VOSSIK_TRY_ASSIGN(const std::int64_t in_scope, pass.conn.query_int64("SELECT COUNT(*) FROM temp.scope_refs"));
    probe_names = in_scope <= kProbeScopeLimit;
  }
  // A call reaches only an extension method of its own language, and of the
  // built-in extractors only C#'s marks any: without plug-in components the
  // other languages' calls are left out (a deletion's scope of 21,735 Python
  // references asked the name index about each of its calls' names, 51 ms).
  const bool plugins = pass.plugin_components;
  const std::string csharp_only = plugins ? std::string() : " AND " + pass.lang_expr + " = 'csharp'";
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.ext_calls (ref_id, file_id, name, lang)\n"
      "SELECT refs.id, refs.file_id, refs.name, " + pass.lang_expr + " FROM refs" +
      pass.admit("pa_ec", "refs.contribution_id", "member_candidate") + "\n WHERE " + pass.unresolved() + " " +
      pass.scope_filter + " AND refs.kind = 'method_call' AND refs.qualified = 0" + csharp_only + "\n"
      // A call can only reach an extension method of its own name: the calls
      // are found through those few names instead of reading every reference.
      // A small scope asks the name index about its own calls' names instead
      // of reading every symbol for those names (0.15 s of a one-file pass on
      // the mixed corpus).
      "   AND refs.name IN (" +
      std::string(!probe_names ? "SELECT x.name FROM symbols x WHERE x.is_extension = 1"
                              : "SELECT n.name FROM (SELECT DISTINCT c.name AS name FROM temp.scope_refs sc\n"
                                "       CROSS JOIN refs c ON c.id = sc.ref_id WHERE c.kind = 'method_call' AND c.qualified = 0" +
                                    std::string(plugins || !pass.has_lang ? "" : " AND c.lang = 'csharp'") + ") n\n"
                                "     WHERE EXISTS (SELECT 1 FROM symbols x WHERE x.name = n.name AND x.is_extension = 1)") +
      ");\n"
      "INSERT INTO temp.ext_cands (file_id, name, lang, id, exported)\n"
      "SELECT s.file_id, s.name, s.lang, s.id, s.visibility NOT IN ('file', 'local') FROM symbols s\n"
      " WHERE s.is_extension = 1 AND s.name IN (SELECT name FROM temp.ext_calls);\n"
      "CREATE INDEX temp.ix_ext_cands ON ext_cands (name, lang, file_id);\n"
      "INSERT OR IGNORE INTO temp.ext_dir (file_id, dir_key)\n"
      "SELECT f.id, RTRIM(f.path, REPLACE(f.path, '/', '')) FROM files f\n"
      " WHERE f.id IN (SELECT file_id FROM temp.ext_calls UNION SELECT file_id FROM temp.ext_cands);\n"
      "INSERT OR IGNORE INTO temp.ext_cand_dir (dir_key, file_id)\n"
      "SELECT dir_key, file_id FROM temp.ext_dir WHERE file_id IN (SELECT file_id FROM temp.ext_cands);\n" +
      ext_arm("JOIN temp.ext_cands k ON k.file_id = c.file_id", "1") +
      // The directory and specifier arms go from the call to the few files
      // it reaches and look each one's candidates of the call's name up:
      // from the name's candidates, whose number grows with every copy of a
      // tree, the two took 1.8 and 1.3 s on four copies of the mixed corpus
      // against 0.12 and 0.08 s on one. The import key arm stays with the
      // name's candidates: a C# file reaches hundreds of files by its
      // namespaces.
      ext_arm("CROSS JOIN temp.ext_dir dc ON dc.file_id = c.file_id\n"
              "  CROSS JOIN temp.ext_cand_dir dk ON dk.dir_key = dc.dir_key\n"
              "  CROSS JOIN temp.ext_cands k ON k.file_id = dk.file_id",
              "(k.file_id = c.file_id OR k.exported = 1)") +
      ext_arm("JOIN temp.import_key_rel ikr ON ikr.file_id = c.file_id JOIN temp.ext_cands k ON k.file_id = ikr.target_file_id",
              "k.exported = 1") +
      ext_arm("CROSS JOIN temp.import_rel ir ON ir.file_id = c.file_id\n"
              "  CROSS JOIN temp.ext_cands k ON k.file_id = ir.target_file_id",
              "k.exported = 1") +
      "INSERT INTO temp.ext_decisions (ref_id, target_id, rule)\n"
      "SELECT ref_id, MIN(cand_id), " + rule_sql(rule::kCsharpExtension) + " FROM temp.ext_reach GROUP BY ref_id HAVING COUNT(DISTINCT cand_id) = 1;"));
  VOSSIK_TRY_ASSIGN(pass.counts.tier_ext,
                    execute_single(pass.conn, pass.apply_ref_decisions("ext_decisions")));
  return pass.conn.execute_batch(
      "DROP TABLE temp.ext_calls; DROP TABLE temp.ext_cands; DROP TABLE temp.ext_dir; DROP TABLE temp.ext_reach;\n"
      "DROP TABLE temp.ext_decisions; DROP TABLE temp.ext_cand_dir;");
}

namespace {

constexpr std::string_view kScopeKinds = "('module', 'class', 'struct', 'interface', 'enum')";

// The dotted name of every C# type or namespace symbol picked by `starts`
// (a SELECT of symbol ids), walked up through its enclosing ones; the
// depth bound only stops a parent cycle, which leaves its symbols out as
// the walk down from the roots does.
std::string insert_scope_fqns_of(std::string_view starts) {
  const std::string kinds(kScopeKinds);
  return "INSERT OR IGNORE INTO temp.cs_scope_fqn (sym_id, fqn)\n"
         "WITH RECURSIVE up(start, parent, fqn, depth) AS (\n"
         "  SELECT s.id, s.parent_id, s.name, 0 FROM symbols s\n"
         "   WHERE s.id IN (" + std::string(starts) + ") AND s.lang = 'csharp' AND s.kind IN " + kinds + "\n"
         "  UNION ALL\n"
         "  SELECT up.start, p.parent_id, p.name || '.' || up.fqn, up.depth + 1 FROM up JOIN symbols p ON p.id = up.parent\n"
         "   WHERE p.lang = 'csharp' AND p.kind IN " + kinds + " AND up.depth < 1000)\n"
         "SELECT start, fqn FROM up WHERE NOT EXISTS (SELECT 1 FROM symbols p WHERE p.id = up.parent\n"
         "   AND p.lang = 'csharp' AND p.kind IN " + kinds + ");\n";
}

// Every C# type and namespace with its dotted name. A scoped pass names
// only the enclosing types of its calls and the symbols that may share
// their names: a symbol's name ends its dotted name, so those whose name is
// one of a name's dotted tails.
std::string fill_scope_fqns(const Pass& pass) {
  const std::string kinds(kScopeKinds);
  if (pass.full())
    return "INSERT INTO temp.cs_scope_fqn (sym_id, fqn)\n"
           "WITH RECURSIVE scopes(id, fqn) AS (\n"
           "  SELECT s.id, s.name FROM symbols s\n"
           "   WHERE s.lang = 'csharp' AND s.kind IN " + kinds + "\n"
           "     AND NOT EXISTS (SELECT 1 FROM symbols p WHERE p.id = s.parent_id AND p.lang = 'csharp'\n"
           "                       AND p.kind IN " + kinds + ")\n"
           "  UNION ALL\n"
           "  SELECT c.id, scopes.fqn || '.' || c.name FROM scopes JOIN symbols c ON c.parent_id = scopes.id\n"
           "   WHERE c.lang = 'csharp' AND c.kind IN " + kinds + ")\n"
           "SELECT id, fqn FROM scopes;\n";
  return insert_scope_fqns_of("SELECT encl_id FROM temp.pc_encl") +
         insert_scope_fqns_of(
             "SELECT m.id FROM symbols m WHERE m.name IN (WITH RECURSIVE tails(t) AS (\n"
             "    SELECT fqn FROM temp.cs_scope_fqn\n"
             "    UNION SELECT substr(t, instr(t, '.') + 1) FROM tails WHERE instr(t, '.') > 0)\n"
             "  SELECT t FROM tails)");
}

}  // namespace

db::IndexStatus tier_partial(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.cs_scope_fqn; DROP TABLE IF EXISTS temp.pc_encl; DROP TABLE IF EXISTS temp.pc_calls;\n"
      "DROP TABLE IF EXISTS temp.pc_decisions;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE cs_scope_fqn (sym_id INTEGER NOT NULL PRIMARY KEY, fqn TEXT NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE pc_encl (ref_id INTEGER NOT NULL PRIMARY KEY, file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
      "  encl_id INTEGER) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE pc_calls (ref_id INTEGER NOT NULL PRIMARY KEY, file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
      "  encl_fqn TEXT NOT NULL) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE pc_decisions (ref_id INTEGER NOT NULL PRIMARY KEY, target_id INTEGER NOT NULL,\n"
      "  rule INTEGER NOT NULL) WITHOUT ROWID;\n"
      // The classes and structs by file in the order the enclosing one is
      // picked in, so that each call's is the first of its file's, walked
      // back from its line, that holds the line: read from every symbol of
      // the call's file, the 70,801 calls of the mixed corpus took 0.28 s.
      // scratch: private to this stage
      "DROP TABLE IF EXISTS temp.pc_class_spans;\n"
      "CREATE TEMP TABLE pc_class_spans (file_id INTEGER NOT NULL, start_line INTEGER NOT NULL, id INTEGER NOT NULL,\n"
      "  end_line INTEGER NOT NULL, PRIMARY KEY (file_id, start_line, id)) WITHOUT ROWID;"));
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT INTO temp.pc_class_spans (file_id, start_line, id, end_line)\n"
      "SELECT e.file_id, e.start_line, e.id, e.end_line FROM symbols e WHERE " + pass.kind_of("e") +
      " IN ('class', 'struct')" +
      pass.referring_files("e.file_id") + ";\n"
      "INSERT OR IGNORE INTO temp.pc_encl (ref_id, file_id, name, encl_id)\n"
      "SELECT refs.id, refs.file_id, refs.name, (SELECT e.id FROM temp.pc_class_spans e WHERE e.file_id = refs.file_id\n"
      "        AND e.start_line <= refs.start_line AND e.end_line >= refs.start_line\n"
      "      ORDER BY e.start_line DESC, e.id DESC LIMIT 1) FROM refs\n"
      " WHERE " + pass.unresolved() + " " + pass.scope_filter + " AND " + pass.lang_expr +
      " = 'csharp' AND refs.kind = 'call' AND refs.qualified = 0;\n" + fill_scope_fqns(pass) +
      "CREATE INDEX temp.ix_cs_scope_fqn_fqn ON cs_scope_fqn (fqn, sym_id);\n"
      "INSERT OR IGNORE INTO temp.pc_calls (ref_id, file_id, name, encl_fqn)\n"
      "SELECT c.ref_id, c.file_id, c.name, sf.fqn FROM temp.pc_encl c JOIN temp.cs_scope_fqn sf ON sf.sym_id = c.encl_id;"));
  VOSSIK_TRY_ASSIGN(auto decided, check_stage_budget(pass.budgets, pass.conn, ResolverStage::CsharpPartial,
                                                     kCsharpPartialEstimateSql,
                                                     [&]() { return decide_partial_calls(pass); }));
  (void)decided;
  VOSSIK_TRY_ASSIGN(pass.counts.tier_partial,
                    execute_single(pass.conn, pass.apply_ref_decisions("pc_decisions")));
  return pass.conn.execute_batch(
      "DROP TABLE temp.cs_scope_fqn; DROP TABLE temp.pc_encl; DROP TABLE temp.pc_calls; DROP TABLE temp.pc_decisions;\n"
      "DROP TABLE temp.pc_class_spans;");
}

}  // namespace vossik::indexer::resolve
