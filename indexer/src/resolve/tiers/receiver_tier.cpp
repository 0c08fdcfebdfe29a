// Stage "tier1r": member accesses through a named receiver, bound when the
// receiver's type is proven (the object at hand, or the nearest earlier
// typed binding in the same function or, for a closure, in one around it)
// and exactly one member of that type qualifies (rule 60).
#include <chrono>
#include <map>
#include <optional>
#include <vector>
#include <unordered_set>

#include "resolve/control/budget_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/tiers/class_hierarchy_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// The parts of the stage, timed for the DEBUG log: which of them grows with
// the project is what a stage total cannot tell.
class StepClock {
 public:
  void step(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    VOSSIK_DEBUG(kTarget, "resolve tier1r step", log::field("tier1r_step", name),
                 log::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count()));
    started_ = now;
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// (line << 16) | min(column, 65535): ordering by it is ordering by position.
std::string encoded_pos(std::string_view alias) {
  const std::string a(alias);
  return "((" + a + ".start_line << 16) | MIN(" + a + ".start_col, 65535))";
}

std::string member_kind_test(std::string_view pool, std::string_view member) {
  const std::string p(pool);
  const std::string m(member);
  return "(CASE " + p + " WHEN 1 THEN " + m + ".kind = 'method' WHEN 2 THEN " + m + ".kind <> 'field' ELSE 1 END)";
}

// A Python class nested in a function: in its body, outside its own
// methods, `self` is still the function's (`class OLMap(self.widget):
// ... if self.wms_options:` in a method of an admin class reads the admin's
// attribute, not OLMap's), so there the class around the line is not the
// object's. `in_function` marks such a container `s` of a scopes table;
// `self_scope_fits` keeps a container `e` for a line where it is the object's.
// A CASE, not an AND: as a value SQLite works out both sides of an AND,
// and the functions before every container of the calling files were read
// for all of them (0.55 s of a full pass on the mixed corpus, 0.08 s so).
std::string in_function_sql(std::string_view s) {
  const std::string a(s);
  return "(CASE WHEN " + a + ".lang = 'python' THEN EXISTS (SELECT 1 FROM symbols fn WHERE fn.file_id = " + a +
         ".file_id\n"
         "   AND fn.kind IN ('function', 'method') AND fn.start_line < " + a + ".start_line AND fn.end_line >= " + a +
         ".end_line) ELSE 0 END)";
}
std::string self_scope_fits(std::string_view e, std::string_view line) {
  const std::string a(e), l(line);
  return "(" + a + ".in_function = 0 OR EXISTS (SELECT 1 FROM symbols im WHERE im.parent_id = " + a + ".id\n"
         "   AND im.kind IN ('method', 'function') AND im.start_line <= " + l + " AND im.end_line >= " + l + "))";
}

// The bindings typed by a constructor call ("Type::name(...)"), read from
// temp.recv_bind_refs in the order the references were read.
db::IndexStatus constructor_bindings(Pass& pass) {
  struct Row {
    std::int64_t file, line, pos;
    std::string name, type, method;
  };
  std::vector<Row> rows;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT file_id, name, line, pos, qualifier FROM temp.recv_bind_refs WHERE instr(qualifier, '::') > 0 ORDER BY rowid",
      [&](const db::Statement& row) {
        const std::string qualifier = row.column_text(4);
        const auto cut = qualifier.find("::");
        rows.push_back(Row{row.column_int64(0), row.column_int64(2), row.column_int64(3), row.column_text(1),
                           qualifier.substr(0, cut), qualifier.substr(cut + 2)});
      }));
  if (rows.empty()) return {};
  // Typed only when every method of that container and name returns its own
  // type; only the (container, name) pairs of these bindings are asked about.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_ctor_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_ctor_names (container TEXT NOT NULL, name TEXT NOT NULL,\n"
      "  PRIMARY KEY (container, name)) WITHOUT ROWID;"));
  {
    VOSSIK_TRY_ASSIGN(db::Statement insert,
                      pass.conn.prepare("INSERT OR IGNORE INTO temp.recv_ctor_names (container, name) VALUES (?1, ?2)"));
    for (const Row& r : rows) {
      VOSSIK_TRY(insert.bind_all(r.type, r.method));
      VOSSIK_TRY(insert.run());
      insert.reset();
    }
  }
  std::map<std::pair<std::string, std::string>, bool> returns_self;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT par.name, m.name, m.signature FROM temp.recv_ctor_names n\n"
      "  CROSS JOIN symbols par ON par.name = n.container\n"
      "  CROSS JOIN symbols m ON m.parent_id = par.id AND m.name = n.name\n"
      " WHERE m.signature IS NOT NULL",
      [&](const db::Statement& row) {
        const std::string container = row.column_text(0);
        const bool typed = signature_returns_type(row.column_text(2), container);
        auto [it, fresh] = returns_self.emplace(std::pair{container, row.column_text(1)}, typed);
        if (!fresh) it->second = it->second && typed;
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.recv_ctor_names;"));
  VOSSIK_TRY_ASSIGN(db::Statement insert, pass.conn.prepare("INSERT OR IGNORE INTO temp.recv_binds (file_id, name, line, pos, ty)"
                                                            " VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const Row& r : rows) {
    auto it = returns_self.find({r.type, r.method});
    if (it == returns_self.end() || !it->second) continue;
    VOSSIK_TRY(insert.bind_all(r.file, r.name, r.line, r.pos, r.type));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

db::IndexStatus fill_file_ancestors(Pass& pass) {
  std::unordered_set<std::string> dirs;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT dir_key FROM temp.recv_bound WHERE pool_class = 0",
                                    [&](const db::Statement& row) { dirs.insert(row.column_text(0)); }));
  if (dirs.empty()) return {};
  std::vector<std::pair<std::string, std::int64_t>> rows;
  if (dirs.contains("")) {
    VOSSIK_TRY(pass.conn.for_each_row("SELECT id, path FROM files", [&](const db::Statement& row) {
      const std::string path = row.column_text(1);
      rows.emplace_back("", row.column_int64(0));
      for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string prefix = path.substr(0, at + 1);
        if (dirs.contains(prefix)) rows.emplace_back(std::move(prefix), row.column_int64(0));
      }
    }));
  } else {
    // A directory's files are the paths that start with its key, which
    // ends at a '/', read off the path index (paths_below_end). Only the
    // directories asked about are read; every path costs each pass 12 ms on
    // the mixed corpus.
    for (const std::string& dir : dirs) {
      if (dir.back() != '/') continue;
      VOSSIK_TRY(pass.conn.for_each_row(
          "SELECT id FROM files WHERE path >= ?1 AND path < ?2",
          [&](const db::Statement& row) { rows.emplace_back(dir, row.column_int64(0)); }, dir, paths_below_end(dir)));
    }
  }
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.file_ancestor (dir_key, file_id) VALUES (?1, ?2)"));
  for (const auto& [dir, file] : rows) {
    VOSSIK_TRY(insert.bind_all(dir, file));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// The keys rule 60 decides through the receiver origins (temp.recv_keys),
// listed before its budget's gate, whose estimate sums the pairs each key's
// walk meets (`walk_n`). Every condition reads a bound call only through its
// file, type, member name, language and pool, so each such key is decided
// once (most keys stand for several calls). A key's (origin file,
// container) pairs are walked from the origin files of its file and type or
// from the containers named like its type, whichever are fewer
// (`by_containers`); either way the same pairs, and so the same decisions.
// A file names every file of a package it imports as an origin of each type
// it binds, most of them without that type: counted per call and from the
// origins alone, the estimate was 6.80 M on the mixed corpus and 13.61 M at
// two copies, at eight copies past half the budget; the keys alone met
// 3.12 M origin rows, from their smaller sides 0.24 M (0.63 M at two
// copies).
constexpr std::string_view kOriginKeys =
    "DROP TABLE IF EXISTS temp.recv_keys;\n"
    "DROP TABLE IF EXISTS temp.recv_ty_origins; DROP TABLE IF EXISTS temp.recv_ty_containers;\n"
    // scratch: private to this stage
    "CREATE TEMP TABLE recv_keys (file_id INTEGER NOT NULL, ty TEXT NOT NULL, mname TEXT NOT NULL, lang TEXT NOT NULL,\n"
    "  pool_class INTEGER NOT NULL, dir_key TEXT NOT NULL, by_containers INTEGER NOT NULL, walk_n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, ty, mname, lang, pool_class)) WITHOUT ROWID;\n"
    // scratch: private to this stage
    "CREATE TEMP TABLE recv_ty_origins (src_file_id INTEGER NOT NULL, ty TEXT NOT NULL, n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (src_file_id, ty)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE recv_ty_containers (name TEXT NOT NULL PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;\n"
    "INSERT INTO temp.recv_ty_origins (src_file_id, ty, n)\n"
    "SELECT src_file_id, ty, COUNT(*) FROM temp.recv_origin GROUP BY src_file_id, ty;\n"
    "INSERT INTO temp.recv_ty_containers (name, n) SELECT name, COUNT(*) FROM temp.recv_containers GROUP BY name;\n"
    // The directory is the file's, so it adds nothing to the key. Each key
    // is counted once, not once per call on it (312,000 calls of 102,000 keys
    // on the mixed corpus: 0.47 s per call, 0.38 s per key).
    "INSERT OR IGNORE INTO temp.recv_keys (file_id, ty, mname, lang, pool_class, dir_key, by_containers, walk_n)\n"
    "SELECT file_id, ty, mname, lang, pool_class, dir_key, containers_n < origins_n, MIN(containers_n, origins_n)\n"
    "  FROM (SELECT b.file_id AS file_id, b.ty AS ty, b.mname AS mname, b.lang AS lang, b.pool_class AS pool_class,\n"
    "               b.dir_key AS dir_key,\n"
    "               COALESCE((SELECT c.n FROM temp.recv_ty_containers c WHERE c.name = b.ty), 0) AS containers_n,\n"
    "               COALESCE((SELECT o.n FROM temp.recv_ty_origins o WHERE o.src_file_id = b.file_id AND o.ty = b.ty), 0)\n"
    "                 AS origins_n\n"
    "          FROM (SELECT DISTINCT file_id, ty, mname, lang, pool_class, dir_key FROM temp.recv_bound\n"
    "                 WHERE ty IS NOT NULL AND ty NOT GLOB '*[*?[]*') b);\n"
    "DROP TABLE temp.recv_ty_origins; DROP TABLE temp.recv_ty_containers;";

constexpr std::string_view kOriginKeysEstimateSql = "SELECT COALESCE(SUM(walk_n), 0) FROM temp.recv_keys";

// Rule 60 through the receiver origins: each key of temp.recv_keys reaches
// the containers named like its type in its origin files through
// temp.recv_containers.
db::IndexResult<std::uint64_t> decide_through_origins(Pass& pass) {
  const auto decide_from = [&](bool by_containers) {
    return std::string(
               "INSERT INTO temp.recv_key_decisions (file_id, ty, mname, lang, pool_class, target_id)\n"
               "SELECT k.file_id, k.ty, k.mname, k.lang, k.pool_class, MIN(m.id) FROM temp.recv_keys k\n") +
           (by_containers
                ? "  CROSS JOIN temp.recv_containers par ON par.name = k.ty\n"
                  "  CROSS JOIN temp.recv_origin ro ON ro.src_file_id = k.file_id AND ro.ty = k.ty\n"
                  "                                AND ro.tgt_file_id = par.file_id\n"
                : "  CROSS JOIN temp.recv_origin ro ON ro.src_file_id = k.file_id AND ro.ty = k.ty\n"
                  "  CROSS JOIN temp.recv_containers par ON par.name = k.ty AND par.file_id = ro.tgt_file_id\n") +
           "  CROSS JOIN symbols m ON m.parent_id = par.id AND m.name = k.mname AND +m.file_id = par.file_id" +
           pass.admit("pa_ri", "m.contribution_id", "member_candidate") +
           "\n  LEFT JOIN temp.recv_nearer nr ON nr.dir_key = k.dir_key AND nr.ty = k.ty AND nr.mname = k.mname\n"
           "                               AND nr.lang = k.lang AND nr.pool_class = k.pool_class\n"
           "  LEFT JOIN temp.file_ancestor fam ON fam.dir_key = k.dir_key AND fam.file_id = m.file_id\n"
           " WHERE k.by_containers = " + std::string(by_containers ? "1" : "0") + " AND +m.lang = k.lang AND " +
           member_kind_test("k.pool_class", "m") +
           "\n   AND (m.visibility NOT IN ('file', 'local') OR m.file_id = k.file_id)\n"
           "   AND NOT (k.pool_class = 0 AND nr.dir_key IS NOT NULL AND fam.file_id IS NULL)\n"
           " GROUP BY k.file_id, k.ty, k.mname, k.lang, k.pool_class HAVING COUNT(DISTINCT m.id) = 1;\n";
  };
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_key_decisions;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_key_decisions (file_id INTEGER NOT NULL, ty TEXT NOT NULL, mname TEXT NOT NULL,\n"
      "  lang TEXT NOT NULL, pool_class INTEGER NOT NULL, target_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, ty, mname, lang, pool_class)) WITHOUT ROWID;\n" +
      decide_from(false) + decide_from(true)));
  VOSSIK_TRY_ASSIGN(std::uint64_t decided,
                    execute_single(pass.conn,
                                   "INSERT OR IGNORE INTO temp.recv_decisions (ref_id, target_id, rule)\n"
                                   "SELECT rb.ref_id, d.target_id, " + rule_sql(rule::kTier1rReceiver) + " FROM temp.recv_bound rb\n"
                                   "  JOIN temp.recv_key_decisions d ON d.file_id = rb.file_id AND d.ty = rb.ty\n"
                                   "   AND d.mname = rb.mname AND d.lang = rb.lang AND d.pool_class = rb.pool_class"));
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE temp.recv_keys; DROP TABLE temp.recv_key_decisions;"));
  return decided;
}

// PHP's `parent::m()` (and `parent::$p`): the member of the class that the
// enclosing class extends, or of the nearest ancestor that declares one, by
// the targets of the `extends` references (the first supertype of a class
// that is a class). Nothing when the parent is not in the project.
db::IndexStatus decide_parent_members(Pass& pass) {
  // The calls (listed in temp.recv_named_refs), each with its enclosing
  // class, into a table keyed by reference: the walk below finds each step's
  // call by its key (as a common table expression over `refs` it had no key
  // to find it by: 6.7 s of a full pass on the mixed corpus).
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_parent_refs;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_parent_refs (ref_id INTEGER PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL,\n"
      "  cls INTEGER) WITHOUT ROWID;\n"
      "INSERT INTO temp.recv_parent_refs (ref_id, name, kind, cls)\n"
      "SELECT q.ref_id, q.name, q.kind,\n"
      "       (SELECT c.id FROM symbols c WHERE c.file_id = q.file_id AND c.kind = 'class'\n"
      "           AND c.start_line <= q.line AND c.end_line >= q.line\n"
      "         ORDER BY c.start_line DESC, c.id DESC LIMIT 1)\n"
      "  FROM temp.recv_named_refs q WHERE q.parent = 1;"));
  VOSSIK_TRY_ASSIGN(bool any, pass.conn.exists("SELECT 1 FROM temp.recv_parent_refs"));
  if (!any) return pass.conn.execute_batch("DROP TABLE temp.recv_parent_refs;");
  // The class a class extends: its first supertype reference (the `extends`
  // clause comes before `implements`) bound to a class. Read once per class
  // on the calls' chains, into temp.recv_parent_of: asked per step of each
  // call's walk, the calls of one class read its supertypes again each.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_parent_of;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_parent_of (cls INTEGER PRIMARY KEY, parent INTEGER);"));
  {
    std::vector<std::int64_t> todo;
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT DISTINCT cls FROM temp.recv_parent_refs WHERE cls IS NOT NULL",
        [&](const db::Statement& row) { todo.push_back(row.column_int64(0)); }));
    std::unordered_set<std::int64_t> seen(todo.begin(), todo.end());
    VOSSIK_TRY_ASSIGN(db::Statement parent_of, pass.conn.prepare(
        "SELECT t.id FROM symbols c JOIN refs sr ON sr.file_id = c.file_id AND sr.start_line BETWEEN c.start_line AND c.end_line\n"
        "    AND sr.kind = 'type' AND (sr.roles & " + kSupertypeRoleSql + ") != 0\n"
        "  JOIN symbols t ON t.id = sr.target_id AND t.kind = 'class'\n"
        " WHERE c.id = ?1 ORDER BY sr.start_line, sr.start_col LIMIT 1"));
    VOSSIK_TRY_ASSIGN(db::Statement insert,
                      pass.conn.prepare("INSERT INTO temp.recv_parent_of (cls, parent) VALUES (?1, ?2)"));
    while (!todo.empty()) {
      VOSSIK_TRY(stop_point(pass));
      const std::int64_t cls = todo.back();
      todo.pop_back();
      parent_of.reset();
      VOSSIK_TRY(parent_of.bind_all(cls));
      VOSSIK_TRY_ASSIGN(bool found, parent_of.step());
      std::optional<std::int64_t> parent;
      if (found) parent = parent_of.column_int64(0);
      insert.reset();
      VOSSIK_TRY(insert.bind_all(cls, parent));
      VOSSIK_TRY(insert.run());
      if (parent && seen.insert(*parent).second) todo.push_back(*parent);
    }
  }
  auto parent = [](std::string_view cls) {
    return "(SELECT po.parent FROM temp.recv_parent_of po WHERE po.cls = " + std::string(cls) + ")";
  };
  const std::string member = "(CASE WHEN pc.kind IN ('read', 'write') THEN m.kind = 'field' ELSE m.kind = 'method' END)";
  return pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.recv_decisions (ref_id, target_id, rule)\n"
      "WITH RECURSIVE chain (ref_id, cls, depth) AS (\n"
      "  SELECT pc.ref_id, " + parent("pc.cls") + ", 1 FROM temp.recv_parent_refs pc WHERE pc.cls IS NOT NULL\n"
      "  UNION ALL\n"
      "  SELECT ch.ref_id, " + parent("ch.cls") + ", ch.depth + 1 FROM chain ch\n"
      "    CROSS JOIN temp.recv_parent_refs pc ON pc.ref_id = ch.ref_id\n"
      "   WHERE ch.cls IS NOT NULL AND ch.depth < 16\n"
      "     AND NOT EXISTS (SELECT 1 FROM symbols m WHERE m.parent_id = ch.cls AND m.name = pc.name COLLATE NOCASE\n"
      "                       AND " + member + "))\n"
      // Each step's class leads: driven from the calls' names, SQLite read
      // every member named so (`__construct`) for each call.
      "SELECT ch.ref_id, MIN(m.id), " + rule_sql(rule::kTier1rReceiver) + " FROM chain ch CROSS JOIN temp.recv_parent_refs pc ON pc.ref_id = ch.ref_id\n"
      "  CROSS JOIN symbols m ON m.parent_id = ch.cls AND m.name = pc.name COLLATE NOCASE" +
      pass.admit("pa_rp", "m.contribution_id", "member_candidate") + "\n WHERE " + member +
      "\n GROUP BY ch.ref_id HAVING COUNT(DISTINCT m.id) = 1;\n"
      "DROP TABLE temp.recv_parent_refs; DROP TABLE temp.recv_parent_of;");
}

// `self.x` / `this.x` / `$this->x` read or written where the qualified tier
// found the name ambiguous in the file: the innermost class, struct or trait
// around the access (with the same-named blocks of the file) decides when it
// declares exactly one such member.
db::IndexStatus decide_self_members(Pass& pass) {
  return pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.self_scopes;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE self_scopes (file_id INTEGER NOT NULL, start_line INTEGER NOT NULL, id INTEGER NOT NULL,\n"
      "  end_line INTEGER NOT NULL, name TEXT NOT NULL, in_function INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, start_line, id)) WITHOUT ROWID;\n"
      "INSERT INTO temp.self_scopes (file_id, start_line, id, end_line, name, in_function)\n"
      "SELECT s.file_id, s.start_line, s.id, s.end_line, s.name, " + in_function_sql("s") + " FROM symbols s\n"
      " WHERE +s.kind IN ('impl', 'class', 'struct', 'trait')\n"
      "   AND s.file_id IN (SELECT file_id FROM temp.recv_named_refs WHERE parent = 0);\n"
      "CREATE INDEX temp.ix_self_scopes_name ON self_scopes (file_id, name);\n"
      "INSERT OR IGNORE INTO temp.recv_decisions (ref_id, target_id, rule)\n"
      "SELECT c.ref_id, MIN(m.id), " + rule_sql(rule::kTier1rReceiver) + " FROM temp.recv_named_refs c\n"
      "  CROSS JOIN temp.self_scopes par ON par.file_id = c.file_id\n"
      "   AND par.name = (SELECT e.name FROM temp.self_scopes e WHERE e.file_id = c.file_id\n"
      "                     AND e.start_line <= c.line AND e.end_line >= c.line AND " + self_scope_fits("e", "c.line") + "\n"
      "                   ORDER BY e.start_line DESC, e.id DESC LIMIT 1)\n"
      "  CROSS JOIN symbols m ON m.parent_id = par.id AND m.name = c.name AND +m.file_id = c.file_id AND +m.kind = 'field'" +
      pass.admit("pa_rsf", "m.contribution_id", "member_candidate") +
      "\n WHERE c.parent = 0\n GROUP BY c.ref_id HAVING COUNT(DISTINCT m.id) = 1;\n"
      "DROP TABLE temp.self_scopes;");
}

// Whether `word` (an expression) stands in `text` (an expression) as a
// whole name, between characters that no ASCII name holds (a name holding a
// pattern's characters stands everywhere).
std::string names_word_sql(std::string_view text, std::string_view word) {
  const std::string t(text), w(word);
  return "(" + w + " GLOB '*[*?[]*' OR (' ' || " + t + " || ' ') GLOB ('*[^A-Za-z0-9_$]' || " + w +
         " || '[^A-Za-z0-9_$]*'))";
}

// A closure's call on `c`'s receiver may use the receiver's binding `b` in
// a function around it: `b` is the only binding of the name in its scope
// (the innermost function around it, which every function around it holds
// with the other binding too, or, outside functions, the file), that scope
// is no class body (no class around the binding holds no function around
// it), and no function between the two names the receiver in its header
// (nor is its header unknown): parameters are no bindings here.
// A binding lies in every function around `b` when its line lies in their
// intersection, from the latest start to the earliest end of those
// functions (each found by one step of an index), so the other bindings are
// one range of positions: tested binding by binding against every function
// of the file, the closures' calls took 0.45 s of a full pass on the mixed
// corpus. The classes are those of temp.recv_cls, not every symbol of the
// file before the binding.
std::string closure_binding_sql(std::string_view b, std::string_view c) {
  const std::string bb(b), cc(c);
  const std::string around_b = "fn.file_id = " + cc + ".file_id AND fn.start_line <= " + bb + ".line AND fn.end_line >= " +
                               bb + ".line";
  // A position holds its line above the low 16 bits (encoded_pos).
  const std::string latest_start = "(SELECT fn.start_line FROM temp.recv_fn_start fn WHERE " + around_b +
                                   " ORDER BY fn.start_line DESC LIMIT 1)";
  const std::string earliest_end = "(SELECT fn.end_line FROM temp.recv_fn_end fn WHERE " + around_b +
                                   " ORDER BY fn.end_line LIMIT 1)";
  return "NOT EXISTS (SELECT 1 FROM temp.recv_binds o WHERE o.file_id = " + cc + ".file_id AND o.name = " + cc +
         ".recv\n"
         "                        AND o.pos >= COALESCE(" + latest_start + " << 16, -9223372036854775807)\n"
         "                        AND o.pos <= COALESCE((" + earliest_end + " << 16) | 65535, 9223372036854775807)\n"
         "                        AND o.pos <> " + bb + ".pos)\n"
         "            AND NOT EXISTS (SELECT 1 FROM temp.recv_cls k WHERE k.file_id = " + cc + ".file_id\n"
         "                              AND k.start_line <= " + bb + ".line AND k.end_line >= " + bb + ".line\n"
         "                              AND NOT EXISTS (SELECT 1 FROM temp.recv_fn_start fn WHERE " + around_b +
         "\n                                                AND fn.start_line >= k.start_line AND fn.end_line <= k.end_line))\n"
         "            AND NOT EXISTS (SELECT 1 FROM symbols sf WHERE sf.file_id = " + cc +
         ".file_id AND +sf.kind IN ('function', 'method')\n"
         "                              AND sf.start_line > " + bb + ".line AND sf.start_line <= " + cc +
         ".line AND sf.end_line >= " + cc + ".line\n"
         "                              AND (sf.signature IS NULL OR " + names_word_sql("sf.signature", cc + ".recv") + "))";
}

// A Rust local typed by its binding (`let v: SmallVec<A> = SmallVec::new();`,
// `let c = Context::new(..)`) whose type's name on the binding's line is
// bound to one struct or enum of the project: the one method of that name
// in the type's `impl` blocks of its file. The receiver origins miss these
// when the caller reaches the type through a path (`use crate::SmallVec`,
// `gcm::Context`): in the Rust corpus 475 of 1,679 such calls were left
// unbound. A name bound by its name alone (tier2_same_file,
// tier3_import_boost: `Command::new` bound to another crate's `Command`)
// proves no type; nor does a line whose references of the name disagree.
db::IndexStatus decide_rust_typed_locals(Pass& pass) {
  if (!pass.has_resolved_by) return {};
  const std::string line_refs =
      "refs r WHERE r.file_id = c.file_id AND r.start_line = c.bind_line AND r.name = c.ty\n"
      "                 AND r.kind NOT IN ('binding', 'import')";
  const std::string target = pass.target_at_receiver_tier("r", false);
  return pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.recv_decisions (ref_id, target_id, rule)\n"
      "SELECT c.ref_id, MIN(m.id), " + rule_sql(rule::kTier1rReceiver) + " FROM temp.recv_bound c\n"
      "  CROSS JOIN symbols t ON t.id = (SELECT MIN(" + target + ") FROM " + line_refs + ")\n"
      "  CROSS JOIN symbols blk ON blk.file_id = t.file_id AND blk.name = t.name AND +blk.kind = 'impl'\n"
      "  CROSS JOIN symbols m ON m.parent_id = blk.id AND m.name = c.mname AND +m.kind = 'method'" +
      pass.admit("pa_rt", "m.contribution_id", "member_candidate") +
      "\n WHERE " + language_list_predicate("c.lang", {"rust"}) + " AND c.pool_class = 1 AND c.ty IS NOT NULL\n"
      "   AND c.ref_id NOT IN (SELECT ref_id FROM temp.recv_decisions) AND t.kind IN ('struct', 'enum', 'impl')\n"
      "   AND NOT EXISTS (SELECT 1 FROM " + line_refs + "\n"
      "                     AND (" + target + " IS NULL OR r.target_id <> t.id OR r.resolved_by IN (" +
      rule_sql(rule::kTier2SameFile) + ", " + rule_sql(rule::kTier3ImportBoost) + ")))\n"
      " GROUP BY c.ref_id HAVING COUNT(DISTINCT m.id) = 1;");
}

}  // namespace

db::IndexStatus tier1r(Pass& pass) {
  StepClock clock;
  const Pass::ScanAdmission calls_admission = pass.admit_scan("pa_rc", "refs.contribution_id", "member_candidate");
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_decisions; DROP TABLE IF EXISTS temp.recv_calls; DROP TABLE IF EXISTS temp.recv_binds;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_decisions (ref_id INTEGER NOT NULL PRIMARY KEY, target_id INTEGER NOT NULL,\n"
      "  rule INTEGER NOT NULL) WITHOUT ROWID;\n"
      // Keyed by the reference's id as its rowid: its 1.3 M rows on the
      // mixed corpus went in 0.18 s faster than into a table without rowid.
      "CREATE TEMP TABLE recv_calls (ref_id INTEGER NOT NULL PRIMARY KEY, file_id INTEGER NOT NULL, line INTEGER NOT NULL,\n"
      "  pos INTEGER NOT NULL, mname TEXT NOT NULL, recv TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL);\n"
      "CREATE TEMP TABLE recv_binds (file_id INTEGER NOT NULL, name TEXT NOT NULL, line INTEGER NOT NULL,\n"
      "  pos INTEGER NOT NULL, ty TEXT, PRIMARY KEY (file_id, name, pos)) WITHOUT ROWID;"));
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.recv_calls (ref_id, file_id, line, pos, mname, recv, lang, pool_class)\n"
      "SELECT refs.id, refs.file_id, refs.start_line, " + encoded_pos("refs") + ", refs.name, refs.qualifier, " +
      pass.lang_expr + ", " + pass.pool_class_expr + "\n  FROM refs" +
      calls_admission.join + "\n WHERE " + pass.unresolved() + " " + pass.scope_filter + " AND refs.qualifier IS NOT NULL\n"
      "   AND ((refs.kind = 'method_call' AND refs.qualified = 0)\n"
      "     OR (refs.kind IN ('read', 'write') AND refs.qualifier NOT LIKE '%.%' AND refs.qualifier NOT LIKE '%::%'\n"
      "         AND refs.qualifier NOT LIKE '%->%' AND refs.qualifier NOT IN ('self', 'this', '$this')))" +
      calls_admission.filter + ";\n"
      // The bindings of the calling files, read once for both kinds of
      // binding below; a full pass reads them in one scan of the references
      // rather than file by file through the file index, and those of every
      // file: only a call of its own file asks about a binding, and testing
      // each binding's file against the calls' files cost more than the 8 %
      // more bindings (0.18 s of a full pass on the mixed corpus). A binding is asked
      // about only by a call of its file whose receiver it names, so a
      // scoped pass looks up just those names in just those files (reading
      // every reference of the calling files took 33 to 66 ms of a slow
      // deletion's pass on the mixed corpus).
      "DROP TABLE IF EXISTS temp.recv_bind_refs;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_bind_refs (file_id INTEGER NOT NULL, name TEXT NOT NULL, line INTEGER NOT NULL,\n"
      "  pos INTEGER NOT NULL, qualifier TEXT);\n"
      "INSERT INTO temp.recv_bind_refs (file_id, name, line, pos, qualifier)\n"
      "SELECT r.file_id, r.name, r.start_line, " + encoded_pos("r") + ", r.qualifier FROM " +
      (pass.full() ? std::string("refs r")
                   : "(SELECT DISTINCT file_id, recv AS name FROM temp.recv_calls) p" + refs_of_pairs("p")) +
      "\n WHERE r.kind = 'binding' AND (r.roles & 4194304) = 0;\n"
      "INSERT OR IGNORE INTO temp.recv_binds (file_id, name, line, pos, ty)\n"
      "SELECT file_id, name, line, pos, qualifier FROM temp.recv_bind_refs\n"
      " WHERE qualifier IS NULL OR instr(qualifier, '::') = 0 ORDER BY rowid;"));
  clock.step("calls_and_bindings");
  VOSSIK_TRY(constructor_bindings(pass));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.recv_bind_refs;"));
  clock.step("constructor_bindings");
  // The accesses the rules below read, in one scan of the references (a
  // scan each costs 1.2-1.3 s of a full pass on the mixed corpus): PHP's
  // `parent::` (`parent` 1), fields read or written through `self`, `this`
  // or `$this` (`parent` 0), the calls and Python attribute accesses on
  // the object at hand a name tier bound (`parent` 2), which the class
  // hierarchy may bind better, and the reads through `super` and PHP's
  // `self::m()` and `static::m()` calls that the class hierarchy decides
  // (`parent` 3; inherited_members.cpp), each with its language and, left
  // unbound, its qualifier.
  // The arms select disjoint rows: `parent` tells them apart by kind and
  // qualifier alone. Every arm names one of a few qualifiers, tested first
  // on every reference of the scan (0.71 s of a full pass on the mixed
  // corpus with the arms alone, 0.52 s so), after their length, an integer
  // test that most qualifiers fail (a scan testing the names first took
  // 0.57 to 0.65 s, the length first 0.49 to 0.51 s).
  const std::string hierarchy_arm =
      "(refs.kind = 'read' AND refs.qualifier = 'super' AND " +
      language_list_predicate(pass.lang_expr, {"python", "typescript", "tsx", "javascript"}) +
      ")\n     OR (refs.kind = 'call' AND refs.qualifier IN ('self', 'static') AND " +
      language_list_predicate(pass.lang_expr, {"php"}) + ")";
  const std::string hierarchy_row =
      "((refs.kind = 'read' AND refs.qualifier = 'super') OR (refs.kind = 'call' AND refs.qualifier IN ('self', 'static')))";
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_named_refs;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_named_refs (ref_id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, line INTEGER NOT NULL,\n"
      "  name TEXT NOT NULL, kind TEXT NOT NULL, parent INTEGER NOT NULL, qualifier TEXT, lang TEXT NOT NULL);\n"
      "INSERT INTO temp.recv_named_refs (ref_id, file_id, line, name, kind, parent, qualifier, lang)\n"
      "SELECT refs.id, refs.file_id, refs.start_line, refs.name, refs.kind,\n"
      "       CASE WHEN refs.target_id IS NOT NULL THEN 2 WHEN " + hierarchy_row + " THEN 3\n"
      "            ELSE lower(refs.qualifier) = 'parent' END,\n"
      "       CASE WHEN refs.target_id IS NULL THEN refs.qualifier END,\n"
      "       " + pass.lang_expr + " FROM refs\n"
      " WHERE length(refs.qualifier) BETWEEN 4 AND 6\n"
      "   AND (refs.qualifier IN ('self', 'this', '$this', 'super', 'static') OR lower(refs.qualifier) = 'parent')\n"
      "   AND ((" + pass.unresolved() + " AND ((refs.qualified = 1\n"
      "   AND ((lower(refs.qualifier) = 'parent' AND " + language_list_predicate(pass.lang_expr, {"php"}) + ")\n"
      "     OR (refs.kind IN ('read', 'write') AND refs.qualifier IN ('self', 'this', '$this'))))\n"
      "     OR " + hierarchy_arm + "))\n"
      "   OR " + bound_self_call_predicate(pass) + ") " + pass.scope_filter + ";"));
  VOSSIK_TRY(decide_parent_members(pass));
  clock.step("parent_members");
  VOSSIK_TRY(decide_self_members(pass));
  clock.step("self_members");

  // The object at hand: a member of the innermost container around the call
  // (and of the blocks that share its name in the file). The containers of
  // the calling files are listed once, keyed by position for the innermost
  // one and by name for its blocks, instead of walking every symbol of the
  // file per call. The unary plus on a kind keeps SQLite on the file index
  // (a scoped pass has few files) rather than reading every symbol of those
  // kinds.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_self_scopes;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_self_scopes (file_id INTEGER NOT NULL, start_line INTEGER NOT NULL, id INTEGER NOT NULL,\n"
      "  end_line INTEGER NOT NULL, name TEXT NOT NULL, in_function INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, start_line, id)) WITHOUT ROWID;\n"
      "INSERT INTO temp.recv_self_scopes (file_id, start_line, id, end_line, name, in_function)\n"
      "SELECT s.file_id, s.start_line, s.id, s.end_line, s.name, " + in_function_sql("s") + " FROM symbols s\n"
      " WHERE +s.kind IN ('impl', 'class', 'trait', 'module')\n"
      "   AND s.file_id IN (SELECT file_id FROM temp.recv_calls WHERE recv IN ('self', 'this', '$this'));\n"
      "CREATE INDEX temp.ix_recv_self_scopes_name ON recv_self_scopes (file_id, name);\n"
      "INSERT INTO temp.recv_decisions (ref_id, target_id, rule)\n"
      "SELECT c.ref_id, MIN(m.id), " + rule_sql(rule::kTier1rReceiver) + " FROM temp.recv_calls c\n"
      "  CROSS JOIN temp.recv_self_scopes par ON par.file_id = c.file_id\n"
      "   AND par.name = (SELECT e.name FROM temp.recv_self_scopes e WHERE e.file_id = c.file_id\n"
      "                     AND e.start_line <= c.line AND e.end_line >= c.line AND " + self_scope_fits("e", "c.line") + "\n"
      "                   ORDER BY e.start_line DESC, e.id DESC LIMIT 1)\n"
      "  CROSS JOIN symbols m ON m.parent_id = par.id AND m.name = c.mname AND +m.file_id = c.file_id AND +m.kind = 'method'" +
      pass.admit("pa_rs", "m.contribution_id", "member_candidate") +
      "\n WHERE c.recv IN ('self', 'this', '$this')\n"
      " GROUP BY c.ref_id HAVING COUNT(DISTINCT m.id) = 1;\n"
      "DROP TABLE temp.recv_self_scopes;"));
  clock.step("self_calls");
  // In Ruby and Python a typed binding is an assignment, and a call on its
  // line is in the value it is given, which reads the name's earlier
  // binding (`other = Gem::Dependency.new other.name` calls the
  // parameter); elsewhere a typed binding may be a parameter whose body
  // shares its line (`(e: Entry) => e.args`, `for (Bucket b = one; b !=
  // null; b = b.Next)`).
  const std::string same_line_value = language_list_predicate("c.lang", {"ruby", "python"});
  // C# local functions read their method's locals too, but top-level
  // statements' locals are no class's; Rust's nested `fn` items read
  // nothing of the function around them (its closures are no functions of
  // their own here).
  const std::string closure_reads =
      "(" + language_list_predicate("c.lang", {"javascript", "typescript", "tsx", "python"}) + " OR (" +
      language_list_predicate("c.lang", {"csharp"}) +
      " AND EXISTS (SELECT 1 FROM temp.recv_fn_start fn WHERE fn.file_id = c.file_id AND fn.start_line <= b.line\n"
      "                                                  AND fn.end_line >= b.line)))";
  VOSSIK_TRY(pass.conn.execute_batch(
      // The nearest earlier binding of the receiver in the same function: no
      // function starts between the binding and the call around the call,
      // and none around the binding ends before the call. The spans of the
      // calling files' functions are kept by start and by end, so that each
      // test reads only the functions that start (or end) between the two.
      // Where nested functions read the enclosing function's locals, a call
      // in a function nested in the binding's (or in any function of the
      // file, for a binding outside them) uses it too when it is the only
      // binding of the name in its function (or file), since a closure may
      // run after a reassignment anywhere there, and no function between
      // shadows it with a parameter (closure_binding_sql). In the
      // JavaScript corpus 436 of 818 calls on a constructed local left
      // unbound were in such a closure.
      "DROP TABLE IF EXISTS temp.recv_fn_start; DROP TABLE IF EXISTS temp.recv_fn_end;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_fn_start (file_id INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, start_line, end_line)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE recv_fn_end (file_id INTEGER NOT NULL, end_line INTEGER NOT NULL, start_line INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, end_line, start_line)) WITHOUT ROWID;\n"
      // The calling files with their directories (the path up to its last
      // '/'), worked out once per file: per call, the directories of the
      // bound calls took 0.35 s of a full pass on the mixed corpus. Untyped,
      // as the expression it replaces in temp.recv_bound.
      "DROP TABLE IF EXISTS temp.recv_file_dirs; DROP TABLE IF EXISTS temp.recv_cls;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_file_dirs (file_id INTEGER PRIMARY KEY, dir_key);\n"
      "CREATE TEMP TABLE recv_cls (file_id INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, start_line, end_line)) WITHOUT ROWID;\n"
      "INSERT INTO temp.recv_file_dirs (file_id, dir_key)\n"
      "SELECT f.id, RTRIM(f.path, REPLACE(f.path, '/', '')) FROM files f WHERE f.id IN (SELECT file_id FROM temp.recv_calls);\n"
      "INSERT OR IGNORE INTO temp.recv_fn_start (file_id, start_line, end_line)\n"
      "SELECT fn.file_id, fn.start_line, fn.end_line FROM symbols fn\n"
      " WHERE +fn.kind IN ('function', 'method') AND fn.file_id IN (SELECT file_id FROM temp.recv_file_dirs);\n"
      "INSERT INTO temp.recv_fn_end (file_id, end_line, start_line) SELECT file_id, end_line, start_line FROM temp.recv_fn_start;\n"
      "INSERT OR IGNORE INTO temp.recv_cls (file_id, start_line, end_line)\n"
      "SELECT k.file_id, k.start_line, k.end_line FROM symbols k\n"
      " WHERE +k.kind = 'class' AND k.file_id IN (SELECT file_id FROM temp.recv_file_dirs);\n"
      "DROP TABLE IF EXISTS temp.recv_bound;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_bound AS\n"
      "SELECT c.ref_id AS ref_id, c.file_id AS file_id, c.mname AS mname, b.ty AS ty, c.lang AS lang,\n"
      "       c.pool_class AS pool_class, f.dir_key AS dir_key, b.line AS bind_line\n"
      "  FROM temp.recv_calls c JOIN temp.recv_file_dirs f ON f.file_id = c.file_id\n"
      "  JOIN temp.recv_binds b ON b.file_id = c.file_id AND b.name = c.recv\n"
      // The latest earlier binding, found by stepping back from the call.
      "   AND b.pos = (SELECT b2.pos FROM temp.recv_binds b2 WHERE b2.file_id = c.file_id AND b2.name = c.recv\n"
      "                                                             AND b2.pos < c.pos\n"
      "                  AND NOT (b2.line = c.line AND b2.ty IS NOT NULL AND " + same_line_value + ")\n"
      "                ORDER BY b2.pos DESC LIMIT 1)\n"
      // Only typed receivers are kept: every reader below, the budget
      // estimates included, reads the typed rows alone.
      " WHERE b.ty IS NOT NULL AND c.recv NOT IN ('self', 'this', '$this')\n"
      "   AND (NOT EXISTS (SELECT 1 FROM temp.recv_fn_start fn WHERE fn.file_id = c.file_id\n"
      "                      AND fn.start_line > b.line AND fn.start_line <= c.line AND fn.end_line >= c.line)\n"
      "        OR (" + closure_reads + " AND " + closure_binding_sql("b", "c") + "))\n"
      "   AND NOT EXISTS (SELECT 1 FROM temp.recv_fn_end fn WHERE fn.file_id = c.file_id\n"
      "                     AND fn.end_line >= b.line AND fn.end_line < c.line AND fn.start_line <= b.line);\n"
      "DROP TABLE temp.recv_fn_start; DROP TABLE temp.recv_fn_end; DROP TABLE temp.recv_file_dirs; DROP TABLE temp.recv_cls;"));
  clock.step("bound");
  VOSSIK_TRY(pass.conn.execute_batch(
      // The containers named like a bound type, for both rules below.
      "DROP TABLE IF EXISTS temp.recv_containers;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_containers (name TEXT NOT NULL, file_id INTEGER NOT NULL, id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (name, file_id, id)) WITHOUT ROWID;\n"
      "INSERT INTO temp.recv_containers (name, file_id, id)\n"
      "SELECT s.name, s.file_id, s.id FROM symbols s\n"
      " WHERE s.name IN (SELECT ty FROM temp.recv_bound WHERE ty NOT GLOB '*[*?[]*')\n"
      "   AND +s.kind IN ('impl', 'class', 'trait', 'struct', 'module');\n"
      "DROP TABLE IF EXISTS temp.file_ancestor; DROP TABLE IF EXISTS temp.recv_nearer_keys;\n"
      "DROP TABLE IF EXISTS temp.recv_nearer; DROP TABLE IF EXISTS temp.recv_member_files;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE file_ancestor (dir_key TEXT NOT NULL, file_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (dir_key, file_id)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE recv_nearer_keys (dir_key TEXT NOT NULL, ty TEXT NOT NULL, mname TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL, PRIMARY KEY (ty, dir_key, mname, lang, pool_class)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE recv_nearer (dir_key TEXT NOT NULL, ty TEXT NOT NULL, mname TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL, PRIMARY KEY (dir_key, ty, mname, lang, pool_class)) WITHOUT ROWID;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_member_files (ty TEXT NOT NULL, mname TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL, file_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (ty, mname, lang, pool_class, file_id)) WITHOUT ROWID;"));
  clock.step("containers");
  VOSSIK_TRY(fill_file_ancestors(pass));
  clock.step("file_ancestors");
  // A field access prefers a container in or below the caller's directory.
  // The files holding a qualifying member are found once per (type, member,
  // language, pool) rather than once per directory asking about them.
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.recv_nearer_keys (dir_key, ty, mname, lang, pool_class)\n"
      "SELECT DISTINCT dir_key, ty, mname, lang, pool_class FROM temp.recv_bound\n"
      " WHERE pool_class = 0 AND ty IS NOT NULL AND ty NOT GLOB '*[*?[]*';\n"
      "INSERT OR IGNORE INTO temp.recv_member_files (ty, mname, lang, pool_class, file_id)\n"
      "SELECT k.ty, k.mname, k.lang, k.pool_class, alt.file_id\n"
      "  FROM (SELECT DISTINCT ty, mname, lang, pool_class FROM temp.recv_nearer_keys) k\n"
      "  CROSS JOIN temp.recv_containers alt ON alt.name = k.ty\n"
      "  CROSS JOIN symbols am ON am.parent_id = alt.id AND am.name = k.mname" +
      pass.admit("pa_nr", "am.contribution_id", "member_candidate") +
      // The unary plus keeps the lookup on the member's parent: by name and
      // language SQLite read every member of that name (4.4 s of a full pass
      // on the mixed corpus, with the one below, against 0.5 s).
      "\n WHERE +am.lang = k.lang AND " + member_kind_test("k.pool_class", "am") + ";\n"
      // Walked from the member files up their directories: asked per key,
      // each key of a type read every file holding such a member, and with
      // copies of a tree both the keys and those files multiply.
      "CREATE INDEX temp.ix_file_ancestor_file ON file_ancestor (file_id, dir_key);\n"
      "INSERT OR IGNORE INTO temp.recv_nearer (dir_key, ty, mname, lang, pool_class)\n"
      "SELECT k.dir_key, k.ty, k.mname, k.lang, k.pool_class FROM temp.recv_member_files mf\n"
      "  CROSS JOIN temp.file_ancestor fa ON fa.file_id = mf.file_id\n"
      "  CROSS JOIN temp.recv_nearer_keys k ON k.ty = mf.ty AND k.dir_key = fa.dir_key AND k.mname = mf.mname\n"
      "                                    AND k.lang = mf.lang AND k.pool_class = mf.pool_class;\n"
      "DROP TABLE temp.recv_member_files;"));
  clock.step("nearer");
  VOSSIK_TRY(build_receiver_origins(pass));
  VOSSIK_TRY(pass.conn.execute_batch(kOriginKeys));
  clock.step("origins");
  VOSSIK_TRY_ASSIGN(auto decided, check_stage_budget(pass.budgets, pass.conn, ResolverStage::Tier1rIdent,
                                                     kOriginKeysEstimateSql, [&]() -> db::IndexResult<std::uint64_t> {
                                                       return decide_through_origins(pass);
                                                     }));
  (void)decided;
  clock.step("decide_through_origins");
  ClassHierarchy hierarchy(pass);
  VOSSIK_TRY(hierarchy.init());
  VOSSIK_TRY(decide_through_hierarchy(pass, hierarchy));
  clock.step("hierarchy");
  VOSSIK_TRY(decide_rust_typed_locals(pass));
  clock.step("rust_typed_locals");
  // A Python name the file imports and assigns again keeps only the
  // decisions its import origin allows.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DELETE FROM temp.recv_decisions WHERE ref_id IN (\n"
      "  SELECT d.ref_id FROM temp.recv_decisions d JOIN temp.recv_bound rb ON rb.ref_id = d.ref_id\n"
      "    JOIN symbols t ON t.id = d.target_id\n"
      "   WHERE rb.lang = 'python'\n"
      "     AND EXISTS (SELECT 1 FROM temp.python_import_origin o WHERE o.file_id = rb.file_id AND o.binding = rb.ty\n"
      "                   AND o.shadowed = 1)\n"
      "     AND NOT EXISTS (SELECT 1 FROM temp.python_import_origin o WHERE o.file_id = rb.file_id AND o.binding = rb.ty\n"
      "                       AND o.shadowed = 1 AND o.target_file = t.file_id));"));
  clock.step("python_shadowed");
  VOSSIK_TRY_ASSIGN(pass.counts.tier1r,
                    execute_single(pass.conn, pass.apply_ref_decisions("recv_decisions")));
  clock.step("write_back");
  VOSSIK_TRY_ASSIGN(const std::uint64_t rebound, rebind_through_hierarchy(pass, hierarchy));
  pass.counts.tier1r += rebound;
  clock.step("rebound");
  return pass.conn.execute_batch(
      "DROP TABLE temp.recv_decisions; DROP TABLE temp.recv_calls; DROP TABLE temp.recv_binds; DROP TABLE temp.recv_bound;\n"
      "DROP TABLE temp.recv_nearer; DROP TABLE temp.recv_nearer_keys; DROP TABLE temp.file_ancestor;\n"
      "DROP TABLE temp.recv_containers; DROP TABLE temp.recv_named_refs;");
}

}  // namespace vossik::indexer::resolve
