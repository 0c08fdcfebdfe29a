// Which bound references a pass decides again because definitions of their
// name changed (the stale names), or because a path came or went that their
// qualifier names.
//
// Without the writer's notes every bound reference of a stale name is
// decided again, and every reference with a qualifier in a file that names
// one. With them (db/writer_notes_internal.hpp: they cover every batch since
// the last pass), a reference of a stale name keeps its target unless its
// decision can change:
//
// - it was bound by a rule that rests on the name's candidates in the whole
//   project (a unique candidate, rules 10 to 16; the candidates the file
//   reaches, 30; a tie broken among them, 42; the partial types, 80; the
//   bridges, 90; the fixtures, 100), by Python's import origins (40 in
//   Python: a chain of re-exports may pass through the changed file), or by
//   no known rule; for an unqualified Python reference, rules 30 and 40
//   only beside the changed file, where an import names its stem or where a
//   walk of the reference's imports may pass through a changed module
//   (python_origin_risk.cpp);
// - the name's candidates in its language may have fallen to one or below
//   at some point since the last pass (then an earlier tier's uniqueness
//   test can flip for any reference of it): the pass's count less what the
//   batches added and removed, at its lowest point;
// - its file lies beside a file that changed the name's definitions, or
//   imports something that names such a file (its path's words) or their
//   containers, or its qualifier names one of those (the evidence of a same
//   file, an import, a receiver's type or a qualified path reaches only
//   those);
//
// and in a language where no file changed the name's definitions, nothing
// can change. A name no changed file defines or defined (a deleted file's
// references bound it) keeps its candidates: for it neither the unique
// candidate's rules nor the floor take anything back. The unresolved
// references of a noted name join a scoped pass on the same tests (a Python
// reference an import may claim, and a C# reference of a member a partial
// type may now hold, always). A reference with a qualifier is also decided
// again in a file that names a stale type, or holds a binding that a stale
// member constructs (`Type::member`, a receiver typed by the constructor's
// declared return type, called through its container's name): the typing
// reads every container of that name, in any language.
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/imports/script_reexports_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "db/chunked_insert_internal.hpp"
#include "db/writer_notes_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

// What the class hierarchy decides or overrides (resolve/tiers/inherited_members.cpp):
// rule 60 with a qualifier, and a call or Python attribute access on the
// object at hand whatever bound it; with `or_unbound` also what it may now
// bind, a qualified reference left unbound.
std::string hierarchy_decided_sql(bool or_unbound) {
  return "refs.qualifier IS NOT NULL AND (" + std::string(or_unbound ? "refs.target_id IS NULL OR " : "") +
         "refs.resolved_by = " + rule_sql(rule::kTier1rReceiver) + "\n"
         "    OR (refs.kind = 'method_call' AND refs.qualifier IN ('self', 'this', '$this'))\n"
         "    OR (refs.kind IN ('read', 'write') AND refs.qualifier = 'self'))";
}

std::string hierarchy_file_refs_sql(std::string_view into, std::string_view files_table, std::string_view test) {
  return "INSERT OR IGNORE INTO temp." + std::string(into) + " (ref_id, old_target)\n"
         "SELECT refs.id, refs.target_id FROM temp." + std::string(files_table) +
         " t CROSS JOIN refs ON refs.file_id = t.file_id\n WHERE " + std::string(test) + ";";
}

// The rules whose decisions rest on evidence that only a nearby change of
// the name's definitions can move (see above).
const std::string kNearRules =
    rule_list_sql({rule::kTier2SameFile, rule::kTier1qPass1, rule::kTier1qRelSameFile, rule::kTier1qRelPkg,
                   rule::kTier1qAlias, rule::kTypeFqn, rule::kTier1rReceiver, rule::kCsharpExtension});

// The rules of a unique candidate (tiers 1a and 1b).
const std::string kUniqueRules =
    rule_list_sql({rule::kTier1aUniqueOwnFile, rule::kTier1bQualifiedBypass, rule::kTier1bSameDirectory,
                   rule::kTier1bFileKeyImport, rule::kTier1bResolvedRelative, rule::kTier1bNameImport,
                   rule::kTier1bContainerImport});

constexpr std::string_view kPython = "(r.lang = 'python' OR r.lang GLOB '*/python')";

// A reference `n` in the language of the noted name `d`. A receiver is
// typed only by a type of its reference's language (the receiver tier keys
// every lookup by it), so a file naming a stale type in another language
// has no receiver that type can type: moving a file of Rust's `ring`, whose
// types are called `M`, `N` and `Width`, took in 392,921 qualified
// references of 1,005 files in every language, against 21,830 of the 131
// Rust files among them. A language embedded in another (`host/python`)
// keeps the test by name alone.
constexpr std::string_view kSameLanguage = "(n.lang = d.lang OR instr(n.lang, '/') > 0 OR instr(d.lang, '/') > 0)";

// The files whose references with a qualifier are decided again. Without
// plug-in components every reference is of its file's language and none of
// an embedded one (`plugin_components_present`), so the language test is
// the name index's second column: tested on every reference of the names,
// the member arm read 62,440 references of the 90 member names of twisted's
// `cftp.py` in all languages (`name`, `f`, `size`, ...) for its 6,089 Python
// ones: the arm took 73 to 101 ms, against 32 to 33 ms (SQLite shell, mixed
// corpus).
std::string typed_files_sql(bool narrowed, bool plugins) {
  const std::string same_language = plugins ? " AND " + std::string(kSameLanguage) : std::string(" AND n.lang = d.lang");
  std::string sql =
      "DROP TABLE IF EXISTS temp.typed_files;\n" +
      std::string(table::kTypedFiles.create) + "\n"
      "DROP TABLE IF EXISTS temp.hierarchy_files;\n" +
      std::string(table::kHierarchyFiles.create) + "\n"
      "INSERT OR IGNORE INTO temp.typed_files (file_id)\n"
      "  SELECT n.file_id FROM stale_outline_names sn CROSS JOIN refs n ON n.name = sn.name\n";
  if (!narrowed) return sql + ";\n";
  return sql +
         "   WHERE NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = sn.name);\n"
         "INSERT OR IGNORE INTO temp.typed_files (file_id)\n"
         "  SELECT n.file_id FROM (SELECT DISTINCT name, lang FROM temp.stale_name_deltas WHERE (shapes & 1) != 0) d\n"
         "   CROSS JOIN refs n ON n.name = d.name" + same_language + ";\n"
         // A member types a receiver only as the constructor of a binding
         // spelled "Type::member" (the receiver tier's typing by the
         // constructor's declared return type); its call names the member
         // through its container. Any other use of a member is a reference
         // of the member's own name, which the refill decides.
         // No reference index leads to a file's bindings, so the references
         // of each candidate file are read once for all of its members
         // rather than once per (file, member) pair: the fields and methods
         // of SymPy's `gmpyintegerring.py` (`zero`, `one`, `dtype`, `sqrt`,
         // ...) pair up with 884 files holding 1.17 million references;
         // without the key test the statement took 298 ms per pair, 189 ms
         // per file (SQLite shell, mixed corpus), and moving that module,
         // the refill's typed files took 219 ms instead of 248 ms.
         "INSERT OR IGNORE INTO temp.typed_files (file_id)\n"
         "  WITH c AS MATERIALIZED (\n"
         "     SELECT DISTINCT n.file_id AS file_id, d.name AS name\n"
         "       FROM (SELECT DISTINCT name, lang FROM temp.stale_name_deltas WHERE (shapes & 2) != 0) d\n"
         "       CROSS JOIN refs n ON n.name = d.name" + same_language + "\n"
         "      WHERE n.qualifier IS NOT NULL\n"
         "        AND EXISTS (SELECT 1 FROM temp.stale_name_keys k WHERE k.name = d.name AND instr(n.qualifier, k.key) > 0))\n"
         "  SELECT b.file_id FROM (SELECT DISTINCT file_id FROM c) f CROSS JOIN refs b ON b.file_id = f.file_id\n"
         "   WHERE b.kind = 'binding' AND instr(b.qualifier, '::') > 0\n"
         "     AND EXISTS (SELECT 1 FROM c WHERE c.file_id = b.file_id\n"
         "                   AND substr(b.qualifier, -length(c.name) - 2) = '::' || c.name);\n";
}

// Per noted (name, language): the fewest candidates a method call and any
// other reference had through every batch, and whether they stayed at two or
// more (`collect_name_floor`).
const std::string kFloorSql =
    "DROP TABLE IF EXISTS temp.stale_name_floor;\n" +
    std::string(table::kStaleNameFloor.create) + "\n"
    "INSERT INTO temp.stale_name_floor (name, lang, method_low, value_low)\n"
    "SELECT d.name, d.lang, COALESCE(c.methods, 0) - d.method_sum + d.method_low,\n"
    "       COALESCE(c.vals, 0) - d.value_sum + d.value_low\n"
    "  FROM temp.stale_name_deltas d LEFT JOIN\n"
    "    (SELECT s.name AS name, s.lang AS lang, SUM(s.kind = 'method') AS methods,\n"
    "            SUM(s.kind <> 'field' AND NOT " + std::string(kCsharpConstructor) + ") AS vals\n"
    "       FROM (SELECT DISTINCT name FROM temp.stale_name_deltas) n CROSS JOIN symbols s ON s.name = n.name\n"
    "      WHERE s.visibility NOT IN ('file', 'local') AND s.kind <> 'impl'\n"
    "        AND NOT (s.kind IN ('type_alias', 'const', 'constant')\n"
    "                 AND EXISTS (SELECT 1 FROM symbols p WHERE p.id = s.parent_id AND p.kind = 'impl'))\n"
    "      GROUP BY s.name, s.lang) c ON c.name = d.name AND c.lang = d.lang;";

// Tier 1 narrows a pool of up to `kCopyUniqueMax` definitions whose files
// may be twins to the referring file's own copy, so there a reference's
// candidates may fall to one while the name's count stays at two or more.
// A count that stayed at two or more holds the floor only where it stayed
// above that too, or where no two files that define the name, or were
// written since the last pass, may be twins (a file written since may have
// defined it in between). More written files than this, and every such
// name is taken as one whose files may be twins.
constexpr std::size_t kFloorTwinPathsMax = 256;

db::IndexStatus collect_name_floor(db::Connection& conn) {
  VOSSIK_TRY(conn.execute_batch(kFloorSql));
  const std::string k = std::to_string(kCopyUniqueMax);
  std::vector<std::pair<std::string, std::string>> few;
  VOSSIK_TRY(conn.for_each_row("SELECT name, lang FROM temp.stale_name_floor\n"
                               " WHERE method_low BETWEEN 2 AND " + k + " OR value_low BETWEEN 2 AND " + k,
                               [&](const db::Statement& row) { few.emplace_back(row.column_text(0), row.column_text(1)); }));
  std::vector<std::pair<std::string, std::string>> twinned;
  if (!few.empty()) {
    std::vector<std::string> written;
    VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_paths"}));
    if (noted) {
      VOSSIK_TRY(conn.for_each_row("SELECT path FROM temp.noted_paths",
                                   [&](const db::Statement& row) { written.push_back(row.column_text(0)); }));
    }
    VOSSIK_TRY_ASSIGN(db::Statement definers,
                      conn.prepare("SELECT DISTINCT f.path FROM symbols s CROSS JOIN files f ON f.id = s.file_id\n"
                                   " WHERE s.name = ?1 AND s.lang = ?2 AND s.visibility NOT IN ('file', 'local')"));
    std::vector<std::string> defining;
    for (auto& entry : few) {
      bool twins = !noted || written.size() > kFloorTwinPathsMax;
      if (!twins) {
        defining.clear();
        VOSSIK_TRY(definers.bind_all(entry.first, entry.second));
        for (;;) {
          VOSSIK_TRY_ASSIGN(bool row, definers.step());
          if (!row) break;
          defining.push_back(definers.column_text(0));
        }
        definers.reset();
        // A written file that defines the name is one file, not two.
        std::vector<std::string_view> paths(written.begin(), written.end());
        paths.insert(paths.end(), defining.begin(), defining.end());
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        twins = CopyPreference::paths_may_hold_twins(paths);
      }
      if (twins) twinned.push_back(std::move(entry));
    }
  }
  VOSSIK_TRY(conn.execute_batch("UPDATE temp.stale_name_floor SET method_ok = method_low >= 2, value_ok = value_low >= 2;"));
  VOSSIK_TRY_ASSIGN(db::Statement twin,
                    conn.prepare("UPDATE temp.stale_name_floor SET method_ok = method_low > " + k +
                                 ", value_ok = value_low > " + k + " WHERE name = ?1 AND lang = ?2"));
  for (const auto& [name, lang] : twinned) {
    VOSSIK_TRY(twin.bind_all(name, lang));
    VOSSIK_TRY(twin.run());
    twin.reset();
  }
  return {};
}

// The (name, file) pairs of the references of noted names whose file lies
// beside a changed file (below a changed conftest.py) or imports something
// naming one; `by_stem` when beside, or when what the import names is the
// stem of a file the writer noted (temp.noted_stems, then also
// `stem_import`); `subtree` when below a conftest.py. Whether a file's
// imports name a key is asked once per file and key, not once per name it
// holds: the names of a changed file share its path words, and a deleted
// test file of sympy's printing, whose imports bind 92 names, pairs them
// with 1,068 files (5,733 pairs), which cost 0.73 s asked pair by pair and
// 0.09 s by file. Only the keys of the names a file holds are asked of it:
// fifty files deleted at once have thousands of keys between them.
const std::string kNearPairsSql =
    "DROP TABLE IF EXISTS temp.stale_near_files;\n" +
    std::string(table::kStaleNearFiles.create) + "\n"
    "DROP TABLE IF EXISTS temp.near_pairs; DROP TABLE IF EXISTS temp.near_file_keys;\n"
    // scratch: private to this stage
    "CREATE TEMP TABLE near_pairs (name TEXT NOT NULL, file_id INTEGER NOT NULL, PRIMARY KEY (name, file_id)) WITHOUT ROWID;\n"
    "INSERT OR IGNORE INTO temp.near_pairs (name, file_id)\n"
    "SELECT DISTINCT r.name, r.file_id FROM temp.stale_name_deltas d CROSS JOIN refs r ON r.name = d.name AND r.lang = d.lang;\n"
    "CREATE TEMP TABLE near_file_keys (file_id INTEGER NOT NULL, key TEXT NOT NULL, unwalked INTEGER NOT NULL,\n"
    "  unwalked_by_path INTEGER NOT NULL, PRIMARY KEY (file_id, key)) WITHOUT ROWID;";

// temp.near_file_keys: the keys of the names each pair's file holds that
// one of the file's import rows names (its module, alias and bound name,
// joined by U+001F, hold the key; SQLite's instr, which for a valid UTF-8
// key is a find among the bytes). Each file's import rows are read once and
// matched here: asked in SQL for every (file, key), the statement took 64
// ms of a deletion's refill on the mixed corpus (2,391 pairs of 90 names,
// six keys each), and the refill's nearness 101 ms against 62 to 73 ms.
// `unwalked` where one of those rows is not one the walk back from the
// noted Python modules follows (`walked`; every row without it, the walks
// unknown): what a walked row passed on is the walks' to test (near_sql).
// `unwalked_by_path` where such a row may name the key's file by path too
// (see near_sql): any row of a file that is not Python or whose walks are
// unknown; else a relative row, or one naming the key in its module's first
// segment (a script's `import functions`), its alias or its bound name.
db::IndexStatus collect_near_file_keys(db::Connection& conn, const NotedModuleRows* walked) {
  std::unordered_map<std::string, std::vector<std::string>> keys;
  VOSSIK_TRY(conn.for_each_row("SELECT name, key FROM temp.stale_name_keys", [&](const db::Statement& row) {
    keys[row.column_text(0)].push_back(row.column_text(1));
  }));
  if (keys.empty()) return {};
  std::map<std::int64_t, std::set<std::string_view>> asked;  // views into `keys`
  VOSSIK_TRY(conn.for_each_row("SELECT name, file_id FROM temp.near_pairs", [&](const db::Statement& row) {
    const auto k = keys.find(row.column_text(0));
    if (k == keys.end()) return;
    auto& into = asked[row.column_int64(1)];
    for (const std::string& key : k->second) into.insert(key);
  }));
  if (asked.empty()) return {};
  struct Text {
    std::string text;
    bool walked = false;
    bool names_by_path = true;
    // An absolute Python row: where its module's past-first segments begin
    // and end in `text`.
    std::size_t past_first = 0;
    std::size_t module_end = 0;
  };
  std::map<std::int64_t, std::vector<Text>> texts;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT i.file_id, i.module || char(31) || COALESCE(i.alias, '') || char(31) || COALESCE(i.bound_name, ''),\n"
      "       i.module, COALESCE(i.alias, i.bound_name, ''), f.path, f.lang = 'python'\n"
      "  FROM (SELECT DISTINCT file_id FROM temp.near_pairs) p CROSS JOIN imports i ON i.file_id = p.file_id\n"
      "  CROSS JOIN files f ON f.id = i.file_id",
      [&](const db::Statement& row) {
        if (row.is_null(1)) return;
        const bool python = walked != nullptr && row.column_int64(5) != 0;
        const std::string module = row.column_text(2);
        const bool followed = python && walked->walked(module, row.column_text(3), row.column_text(4));
        const bool by_path = !python || module.starts_with('.') || module.find('.') == std::string::npos;
        texts[row.column_int64(0)].push_back(
            Text{row.column_text(1), followed, by_path, by_path ? 0 : module.find('.') + 1, module.size()});
      }));
  VOSSIK_TRY_ASSIGN(db::Statement put,
                    conn.prepare("INSERT INTO temp.near_file_keys (file_id, key, unwalked, unwalked_by_path)"
                                 " VALUES (?1, ?2, ?3, ?4)"));
  for (const auto& [file, wanted] : asked) {
    const auto t = texts.find(file);
    if (t == texts.end()) continue;
    for (const std::string_view key : wanted) {
      bool named = false;
      bool unwalked = false;
      bool unwalked_by_path = false;
      for (const Text& text : t->second) {
        if (text.text.find(key) == std::string::npos) continue;
        named = true;
        unwalked = unwalked || !text.walked;
        // Absolute, the key found only past the module's first segment.
        const bool past_first_only =
            !text.names_by_path && key.find('.') == std::string_view::npos &&
            std::string_view(text.text).substr(0, text.past_first).find(key) == std::string_view::npos &&
            std::string_view(text.text).substr(text.module_end).find(key) == std::string_view::npos;
        unwalked_by_path = unwalked_by_path || (!text.walked && !past_first_only);
      }
      if (!named) continue;
      VOSSIK_TRY(put.bind_all(file, key, static_cast<std::int64_t>(unwalked ? 1 : 0),
                              static_cast<std::int64_t>(unwalked_by_path ? 1 : 0)));
      VOSSIK_TRY(put.run());
      put.reset();
    }
  }
  return {};
}

// Then the pairs beside a changed file (below a changed conftest.py), and
// those whose file's imports name a key of the pair's name: the stem flags
// of such a pair are read off one join of its keys with its file's named
// keys, grouped by pair, each flag the largest over the matches.
const std::string kNearFilesSql =
    "INSERT INTO temp.stale_near_files (name, file_id, by_stem, stem_import, stem_by_path, subtree)\n"
    "SELECT name, file_id, 1, 0, 0, subtree FROM (\n"
    "  SELECT p.name AS name, p.file_id AS file_id,\n"
    "         (SELECT MAX(sd.subtree) FROM temp.stale_name_dirs sd CROSS JOIN files f ON f.id = p.file_id\n"
    "           WHERE sd.name = p.name AND substr(f.path, 1, length(sd.dir)) = sd.dir\n"
    "             AND (sd.subtree = 1 OR instr(substr(f.path, length(sd.dir) + 1), '/') = 0)) AS subtree\n"
    "    FROM temp.near_pairs p)\n"
    " WHERE subtree IS NOT NULL;\n"
    "INSERT INTO temp.stale_near_files (name, file_id, by_stem, stem_import, stem_by_path, subtree)\n"
    "SELECT name, file_id, stem, stem_unwalked, stem_by_path, 0 FROM (\n"
    "  SELECT p.name AS name, p.file_id AS file_id, MAX(s.stem IS NOT NULL) AS stem,\n"
    "         MAX(s.stem IS NOT NULL AND fk.unwalked = 1) AS stem_unwalked,\n"
    "         MAX(s.stem IS NOT NULL AND fk.unwalked_by_path = 1) AS stem_by_path\n"
    "    FROM temp.near_pairs p CROSS JOIN temp.stale_name_keys k ON k.name = p.name\n"
    "    CROSS JOIN temp.near_file_keys fk ON fk.file_id = p.file_id AND fk.key = k.key\n"
    "    LEFT JOIN temp.noted_stems s ON s.stem = k.key\n"
    "   GROUP BY p.name, p.file_id)\n"
    " WHERE 1\n"
    "ON CONFLICT (name, file_id) DO UPDATE SET stem_import = MAX(stem_import, excluded.stem_import),\n"
    "  stem_by_path = MAX(stem_by_path, excluded.stem_by_path);\n"
    "DROP TABLE temp.near_pairs; DROP TABLE temp.near_file_keys;";

// The stems of the files the writer noted (written, removed, moved).
db::IndexStatus collect_noted_stems(db::Connection& conn) {
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.noted_stems;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE noted_stems (stem TEXT PRIMARY KEY) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_paths"}));
  if (!noted) return {};
  std::set<std::string> stems;
  VOSSIK_TRY(conn.for_each_row("SELECT path FROM temp.noted_paths", [&](const db::Statement& row) {
    // The stem is a view into the path, which must outlive it.
    const std::string path = row.column_text(0);
    const std::string_view stem = path_file_stem(path);
    if (!stem.empty()) stems.emplace(stem);
  }));
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO temp.noted_stems (stem) VALUES (?1)"));
  for (const std::string& stem : stems) {
    VOSSIK_TRY(put.bind_all(stem));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

// A Python name (`origins`: the walks at risk are known,
// python_origin_risk.cpp): an unqualified Python reference reaches a
// candidate only in its own directory, in a file its import walks lead to
// or in a file a relative specifier names (by its stem); no import key
// guesses a file for it. So an import-boosted decision (30) or a bare use's
// import-origin one (40) moves only beside a changed file, where a
// specifier names its stem or where a walk of the file's imports may pass
// through a changed module, whether or not that file defines the name: a
// decision bound elsewhere had one candidate in reach, which a definition
// that went out of reach leaves alone, and one that comes into reach does
// so by one of those. Where the name's candidates may fall to one the floor
// takes everything in. A qualified one (40 with a qualifier) is still taken
// back wherever it is: the qualified tier's rooted qualifiers also read the
// imports of every file under a manifest root, the changed file's among
// them. With a file's directories' words counted as nearness, deleting
// sympy's `external/gmpy.py`, which defines `sqrt`, would take back its
// 10,518 import-boosted uses.
std::string python_walks_known(bool origins) {
  return origins ? std::string("(d.lang = 'python')") : std::string("0");
}

// The rows of temp.stale_near_files (`nf`) and, with the walks at risk
// known (`origins`), of temp.origin_risk_files (`orf`) of each reference's
// name and file, joined to the references of the noted names (each table
// holds one row at most per key, and the terms reading them stand in the
// WHERE's top-level OR, where one the join leaves NULL takes nothing, as a
// false EXISTS) instead of asked of each: moving sympy's
// `categories/baseclasses.py`, whose `S` brings 300,522 references of rule
// 30 into the join, took 0.28 s asked, 0.25 s joined (SQLite shell on the
// pass's temporary tables, mixed corpus).
std::string note_file_joins(bool origins) {
  return std::string(origins ? "  LEFT JOIN temp.origin_risk_files orf ON orf.file_id = r.file_id\n" : "") +
         "  LEFT JOIN temp.stale_near_files nf ON nf.name = d.name AND nf.file_id = r.file_id\n";
}

// Whether the reference's file's walks may move: asked, or read off the
// joined row (note_file_joins).
std::string_view origin_file_at_risk(bool joined) {
  return joined ? "orf.file_id IS NOT NULL" : "EXISTS (SELECT 1 FROM temp.origin_risk_files o WHERE o.file_id = r.file_id)";
}

// A reference of such a name whose walk may move: its file's walks (an
// import reference's walk is its import row's), or a qualified use's
// further pieces, names asked of what its bound prefix found.
std::string origins_at_risk(bool joined = false) {
  return "(" + std::string(origin_file_at_risk(joined)) + "\n"
         "        OR (r.qualifier IS NOT NULL AND r.kind <> 'import'\n"
         "            AND EXISTS (SELECT 1 FROM temp.origin_risk_names n\n"
         "                         WHERE n.name = r.name OR instr('.' || r.qualifier || '.', '.' || n.name || '.') > 0)))";
}

// An unqualified Python reference decided by an import origin (40), a bare
// use or an own import, follows its file's binding of its name alone: it
// moves only where that binding's walk may (temp.origin_risk_pairs), not
// wherever its file has some row at risk: deleting sympy's `core/mul.py` in
// the Python corpus took back 180,859 references with the file's rows and
// 178,475 with the binding's.
constexpr std::string_view kBindingAtRisk =
    "EXISTS (SELECT 1 FROM temp.origin_risk_pairs p WHERE p.file_id = r.file_id AND p.name IN (r.name, '*'))";

// An unqualified reference whose one candidate lies in its own file (10)
// reads no file its walks reach: tier 1a decides it first from the name's
// pool alone, and of what a walk finds only the file's binding of that very
// name can claim or refuse it afterwards (the import origins, the fence of
// an import from outside the project). So it moves only where that binding's
// walk may, not wherever its file has some row at risk: moving sympy's
// `assumptions/refine.py`, which `core/basic.py` imports inside a function,
// took back the `Basic` of `class Atom(Basic)` there, and with it the line
// of every class descending from `Atom` (253,119 references of a scope of
// 260,574, a pass of 6.2 s on the mixed corpus).
const std::string kOwnFileUnqualified =
    "(r.resolved_by = " + rule_sql(rule::kTier1aUniqueOwnFile) + " AND r.qualifier IS NULL)";

// Whether the import row `i` binds the reference `r`'s name: by its bound
// name or alias, by a star, or as the head of a dotted module name.
constexpr std::string_view kImportBindsRefName =
    "(i.bound_name IN (r.name, '*') OR i.alias = r.name OR i.bound_name GLOB r.name || '.*')";

// Whether a changed file defined or defines the noted name `d`.
const std::string kDefined = "(d.shapes & " + std::to_string(db::kNameShapeDefined) + ") != 0";

// Whether the reference's file is near a file that changed its name. For an
// unqualified reference of such a Python name (`io`) only beside it or by
// its stem (see above). Its directories' words ("py", "sympy") would meet
// every import of sympy: a test file of sympy's printing going would take
// back 347,908 references of `S` on the mixed corpus, which it imports.
// Beside a file that only referred to or imported the name (no changed file
// defines or defined it) such a reference draws nothing from that file: the
// candidates in its directory are the same, and what the file's imports
// passed on is what the walks at risk and a specifier naming its stem test,
// the specifier only where no walk follows it (`stem_import`): deleting
// sympy's `core/mul.py` in the Python corpus, whose importers by stem use
// `S` 127,094 times, takes 156,110 references in scope (3.8 s) so, against
// 285,594 (5.6 s) with every such specifier.
// A conftest.py's imports still count below it (they may bring fixtures
// in).
//
// A specifier naming the stem moves nothing for an unqualified reference
// whose one candidate lies in its own file (10) unless one of its file's
// imports binds the reference's name (or every name, by a star), see
// kOwnFileUnqualified: `core/basic.py` importing `refine` inside a function
// does not move its `class Atom(Basic)`. With `own_file_kept` such a
// reference is not near by that specifier alone.
//
// For an unqualified reference the specifier is one that may name the file
// by path: a Python file reaches a file by its stem only through a relative
// specifier, while an absolute one reaches only what its walk leads to, and
// one that no walk back from a noted module follows leads to none of them
// (the walks at risk test the others). Kept for safety: an absolute one
// naming the stem in its first segment (a script's `import functions`), its
// alias or its bound name. Moving sympy's `vector/functions.py`, the
// imports of `sympy.functions` in 658 files, each naming the stem
// `functions` past its first segment, took back their 299,912 references
// of `S` (a scope of 477,360 references, 168,142 without them).
//
// With `reach_kept` (the changed files keep the qualified tier's package
// reach, see qualified_anywhere) the same holds for a qualified use that a
// walk of its head decided (40, not an import), of a name no changed file
// defines or defined: its head's walk is the walks' to test, its candidates
// and what its rooted qualifier admits are the same, and a qualifier naming
// a path that came or went is the path refill's and the name keys'. Beside
// the deleted `twisted/test/test_defgen.py`, which uses `unittest.TestCase`,
// the lines of the classes of its directory deriving from it were
// otherwise followed: 149 classes, 11,873 references of a scope of 15,530
// on the Python corpus.
// With `joined`, the row of temp.stale_near_files is the joined one
// (note_file_joins).
std::string near_sql(const std::string& io, bool own_file_kept = false, bool reach_kept = false, bool joined = false) {
  const std::string n = joined ? "nf." : "n.";
  std::string stem_import = "(CASE WHEN r.qualifier IS NULL THEN " + n + "stem_by_path ELSE " + n + "stem_import END) = 1";
  if (own_file_kept) {
    stem_import = "(" + stem_import + " AND NOT (" + io + " AND " + kOwnFileUnqualified +
                  "\n                     AND NOT EXISTS (SELECT 1 FROM imports i WHERE i.file_id = r.file_id\n"
                  "                                      AND " + std::string(kImportBindsRefName) + ")))";
  }
  const std::string walked = reach_kept ? "(r.qualifier IS NULL OR (r.resolved_by = " + rule_sql(rule::kTier1qPass1) +
                                              " AND r.kind <> 'import' AND NOT " + kDefined + "))"
                                        : std::string("r.qualifier IS NULL");
  const std::string near = "((" + n + "by_stem = 1 AND (" + kDefined + " OR " + stem_import + " OR " + n +
                           "subtree = 1))\n                     OR NOT (" + walked + " AND " + io + "))";
  if (joined) return "(nf.name IS NOT NULL\n                AND " + near + ")";
  return "EXISTS (SELECT 1 FROM temp.stale_near_files n WHERE n.name = d.name AND n.file_id = r.file_id\n"
         "                AND " + near + ")";
}

// The candidates of a name that no changed file defines or defined (one a
// deleted file only referred to or imported) are the same as at the last
// pass, so neither a unique candidate's decision (rules 10 to 16) nor the
// floor can move for it; only the evidence a reference's file draws from a
// changed file can, which the nearness, the qualifier and the walks at risk
// test. Without known walks a Python one keeps the old test: a unique
// candidate reached through a walk (13) may have lost the walk. A test file
// of sympy's printing going took back the 8,130 references of `Rational` it
// used, bound to its one class by the imports of 247 other files.
std::string unique_kept(const std::string& io) {
  // Appended in place: GCC 12 takes the chain of temporaries for an
  // overrun of the first one's inline buffer (-Warray-bounds).
  std::string out = "(r.resolved_by IN ";
  out += kUniqueRules;
  out += " AND NOT ";
  out += kDefined;
  out += " AND (NOT ";
  out += kPython;
  out += " OR ";
  out += io;
  out += "))";
  return out;
}

// The floor test, for a name a changed file defines or defined.
constexpr std::string_view kBelowFloor =
    "NOT COALESCE((SELECT CASE WHEN r.kind = 'method_call' THEN f.method_ok ELSE f.value_ok END\n"
    "                      FROM temp.stale_name_floor f WHERE f.name = d.name AND f.lang = d.lang), 0)";

// A qualified Python reference of a name no changed file defines or
// defined, where the changed files keep the qualified tier's package reach
// (db::noted_paths_keep_reach) and the walks at risk are known: its
// candidates, and which of them its rooted qualifier admits, are the same,
// so only what the nearness, its qualifier's keys and the walks test can
// move it. Otherwise it is taken wherever it is (see python_walks_known).
std::string qualified_anywhere(bool origins, bool reach_kept, bool joined = false) {
  if (!origins || !reach_kept) return "1";
  return "(" + kDefined + " OR " + origins_at_risk(joined) + ")";
}

// Whether a Python file came or went since the last pass (a written path
// with no row before the notes began, or a noted row whose path is gone).
// What a walk finds through its module moves then for any name the walk
// asks, not only for the names the file defines or imports: deleting
// sympy's `polys/domains/__init__.py`, which imports no method, moved
// `of_type` calls in `polys/matrices/domainmatrix.py` from the reach of its
// `from ..domains import Domain` (13) to a container import (16).
db::IndexResult<bool> python_file_came_or_went(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool notes, db::temp_tables_exist(conn, {"noted_paths", "noted_prior"}));
  if (!notes) return false;
  return conn.exists("SELECT 1 FROM temp.noted_paths p WHERE (p.path GLOB '*.py' OR p.path GLOB '*.pyi') AND " +
                     std::string(kNotedPathCameOrWent));
}

// Whether the writer noted a Python module whose walks may answer otherwise
// (a rewrite that kept its outline and moved its `__all__` or an import
// between its top level and a block notes no stale name).
db::IndexResult<bool> python_walks_noted(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool notes, db::temp_tables_exist(conn, {"noted_walked_names"}));
  if (!notes) return false;
  return conn.exists("SELECT 1 FROM temp.noted_walked_names");
}

db::IndexResult<bool> reach_at_risk_known(db::Connection& conn) {
  return db::temp_tables_exist(conn, {"origin_reach_files"});
}

// A reference of a file whose walks through a file that came, went or was
// rewritten may end elsewhere (temp.origin_reach_files): any, past a name
// that file passed on; else one whose name it defines or defined, and a use
// on a head of such a name, whatever its own name: a call on the head
// (`ZZ.of_type(x)` after `from lib.domains import ZZ`) is claimed or left
// by what the head's walk finds (a module's function, a value a module
// makes as it runs), as the head itself is. SymPy's domain module
// `integerring.py` renamed had re-decided `ZZ` and left `ZZ.of_type` bound
// by what its file reached (13), where a cold index claims the call for the
// value `ZZ` the package makes and leaves it unbound. A name a file defines
// holds no '.', so the head is the qualifier's first piece.
constexpr std::string_view kReachMoved =
    "(o.every = 1 OR EXISTS (SELECT 1 FROM temp.origin_reach_names n WHERE n.name = r.name)\n"
    "    OR (r.qualifier IS NOT NULL AND r.kind <> 'import'\n"
    "        AND EXISTS (SELECT 1 FROM temp.origin_reach_names n\n"
    "                     WHERE n.name = CASE WHEN instr(r.qualifier, '.') > 0\n"
    "                                         THEN substr(r.qualifier, 1, instr(r.qualifier, '.') - 1)\n"
    "                                         ELSE r.qualifier END)))";

// The rule-30 test comes before the list of near rules, which SQLite looks
// each row up in: most rows of a common name are of rule 30 (the
// baseclasses move above, asked: 0.31 s with the list first, 0.28 s after).
std::string noted_refill_sql(bool origins, bool reach_kept) {
  const std::string io = python_walks_known(origins);
  return std::string(
             "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n"
             "SELECT r.id, r.target_id FROM temp.stale_name_deltas d CROSS JOIN refs r ON r.name = d.name AND r.lang = d.lang\n") +
         note_file_joins(origins) +
         " WHERE r.target_id IS NOT NULL AND (\n"
         "   r.resolved_by IS NULL OR (NOT (r.resolved_by = " + rule_sql(rule::kTier3ImportBoost) + " AND " + io +
         ") AND r.resolved_by NOT IN " + kNearRules + "\n       AND NOT " + unique_kept(io) +
         ")\n   OR (r.resolved_by = " + rule_sql(rule::kTier1qPass1) + " AND " + std::string(kPython) + " AND NOT (r.qualifier IS NULL AND " + io +
         ") AND " + qualified_anywhere(origins, reach_kept, origins) + ")\n   OR (" + io + " AND (r.resolved_by = " + rule_sql(rule::kTier3ImportBoost) + " OR r.resolved_by IN " + kUniqueRules +
         ")\n       AND NOT " + std::string(kOwnFileUnqualified) + " AND " + origins_at_risk(origins) + ")\n"
         "   OR (" + io + " AND (r.resolved_by = " + rule_sql(rule::kTier1qPass1) + " OR " + std::string(kOwnFileUnqualified) +
         ") AND r.qualifier IS NULL AND " + std::string(kBindingAtRisk) + ")\n"
         "   OR (" + kDefined + " AND " + std::string(kBelowFloor) + ")\n"
         "   OR " + near_sql(io, true, reach_kept, true) + "\n"
         "   OR (r.qualifier IS NOT NULL\n"
         "       AND EXISTS (SELECT 1 FROM temp.stale_name_keys k WHERE k.name = d.name AND instr(r.qualifier, k.key) > 0)));";
}

// The files holding references with each qualifier, kept on the connection
// between passes so that the path refill reads the references of a few
// files instead of every reference of the index. It may hold more files
// than hold a qualifier now (a file that went, an older copy of one): the
// refill asks only the files it lists, and counts what it found against
// the qualifiers' rollup, so a file it lacks shows as a count that falls
// short, and the refill then scans as it would without the list.
struct QualifierFiles {
  std::unordered_map<std::string, std::vector<std::int64_t>> files;
  // Each file's `indexed_at` when its qualifiers were read: a file written
  // again comes back as a new row, with a new time.
  std::unordered_map<std::int64_t, std::int64_t> read_at;
  // The latest of those times and the highest id read: a file written since
  // bears this time or a later one, or an id above it.
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_id = 0;

  void read(std::int64_t file_id, std::int64_t at) {
    read_at[file_id] = at;
    latest = std::max(latest, at);
    last_id = std::max(last_id, file_id);
  }
};

constexpr std::string_view kQualifierFilesState = "resolve.qualifier_files";

// More files written since the list was read than this, and it is read
// again whole (one scan), not file by file.
constexpr std::size_t kQualifierFilesRereadAbove = 4000;

void add_qualifier_file(QualifierFiles& kept, std::string qualifier, std::int64_t file_id) {
  std::vector<std::int64_t>& list = kept.files[std::move(qualifier)];
  if (list.empty() || list.back() != file_id) list.push_back(file_id);
}

// The files of the index as they are now, with the list brought up to date
// (files written since it was read are read again), or a null list when
// there is none to bring up to date or too much changed.
db::IndexResult<std::shared_ptr<QualifierFiles>> kept_qualifier_files(db::Connection& conn) {
  auto kept = std::static_pointer_cast<QualifierFiles>(conn.kept_state(kQualifierFilesState));
  if (!kept) return kept;
  // Only the files stamped at or after the latest time read, or of a higher
  // id, are asked (through idx_files_indexed_at and the row ids): comparing
  // every file's row with the list took 17 ms of each small move's pass on
  // the mixed corpus. A file that took the id of one that went while the
  // clock stood behind is missing from the list, which the counts against
  // the rollup then show, as they show any file it lacks.
  std::vector<std::pair<std::int64_t, std::int64_t>> written;
  VOSSIK_TRY_ASSIGN(const std::int64_t files, conn.query_int64("SELECT COUNT(*) FROM files"));
  const std::size_t live = static_cast<std::size_t>(std::max<std::int64_t>(files, 0));
  VOSSIK_TRY(conn.for_each_row("SELECT id, indexed_at FROM files WHERE indexed_at >= ?1 OR id > ?2",
                               [&](const db::Statement& row) {
                                 const std::int64_t id = row.column_int64(0);
                                 const std::int64_t at = row.column_int64(1);
                                 auto it = kept->read_at.find(id);
                                 if (it == kept->read_at.end() || it->second != at) written.emplace_back(id, at);
                               },
                               kept->latest, kept->last_id));
  // Files that went stay listed; read again when they outnumber the live ones.
  if (written.size() > kQualifierFilesRereadAbove || kept->read_at.size() > 2 * live + kQualifierFilesRereadAbove) {
    conn.keep_state(kQualifierFilesState, nullptr);
    return std::shared_ptr<QualifierFiles>();
  }
  if (written.empty()) return kept;
  VOSSIK_TRY_ASSIGN(db::Statement of_file,
                    conn.prepare("SELECT DISTINCT qualifier FROM refs WHERE file_id = ?1 AND qualifier IS NOT NULL"));
  for (const auto& [id, at] : written) {
    VOSSIK_TRY(of_file.bind_all(id));
    for (;;) {
      VOSSIK_TRY_ASSIGN(const bool row, of_file.step());
      if (!row) break;
      add_qualifier_file(*kept, of_file.column_text(0), id);
    }
    of_file.reset();
    kept->read(id, at);
  }
  return kept;
}

// A qualifier names a key only where the key ends one of its segments (no
// letter, digit, '_' or '-' after it), as an import does (scope_refs.cpp):
// the stem "base" of a file that went is in "database.x" at a segment's
// end, but in "basement" it names nothing. Without that test nearly every
// deletion on the mixed corpus met some qualifier and scanned every
// reference (1.0 to 2.0 s of its refill).
std::string names_key(std::string_view qualifier, std::string_view key) {
  return "instr(" + std::string(qualifier) + ", " + std::string(key) + ") > 0 AND (" + std::string(key) +
         " GLOB '*[*?[]*' OR " + std::string(qualifier) + " || '.' GLOB '*' || " + std::string(key) +
         " || '[^0-9A-Za-z_-]*')";
}

// Whether `qualifier` names `key` as `names_key` tests it: the key in it,
// and a key without pattern characters at the end of one of its segments
// (after the match, in the qualifier followed by a '.', one character that
// is no letter, digit, '_' or '-'; any byte of a UTF-8 sequence is none, as
// its character is none).
bool qualifier_names_key(std::string_view qualifier, std::string_view key) {
  std::size_t at = qualifier.find(key);
  if (at == std::string_view::npos) return false;
  if (key.find_first_of("*?[") != std::string_view::npos) return true;
  for (; at != std::string_view::npos; at = qualifier.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    if (end == qualifier.size() || !is_key_segment_char(static_cast<unsigned char>(qualifier[end]))) return true;
  }
  return false;
}

// Into temp.refill_path_qualifiers, every qualifier of the rollup that
// names a key of temp.refill_path_keys, with the references holding it;
// whether there is one. The rollup's rows are read once and matched here:
// matched in SQL, each row asked every key through a subquery (16 to 18 ms
// of a move's refill on the mixed corpus, 197,800 rows).
db::IndexResult<bool> collect_path_qualifiers(db::Connection& conn) {
  std::vector<std::string> keys;
  VOSSIK_TRY(conn.for_each_row("SELECT key FROM temp.refill_path_keys",
                               [&](const db::Statement& row) { keys.push_back(row.column_text(0)); }));
  std::map<std::string, std::int64_t, std::less<>> named;
  if (!keys.empty()) {
    VOSSIK_TRY(conn.for_each_row("SELECT qualifier, refs FROM ref_qualifiers_rollup WHERE refs > 0",
                                 [&](const db::Statement& row) {
                                   if (row.is_null(0)) return;
                                   const std::string_view q = row.column_text_view(0);
                                   for (const std::string& key : keys) {
                                     if (!qualifier_names_key(q, key)) continue;
                                     auto [it, fresh] = named.try_emplace(std::string(q), 0);
                                     it->second += row.column_int64(1);
                                     break;
                                   }
                                 }));
  }
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.refill_path_qualifiers;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE refill_path_qualifiers (qualifier TEXT PRIMARY KEY, refs INTEGER NOT NULL) WITHOUT ROWID;"));
  static const db::ChunkedInsert insert("INSERT INTO temp.refill_path_qualifiers (qualifier, refs) VALUES ", 2, {64, 1});
  std::vector<const std::pair<const std::string, std::int64_t>*> rows;
  rows.reserve(named.size());
  for (const auto& entry : named) rows.push_back(&entry);
  VOSSIK_TRY(insert.run(conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind_static(p, rows[i]->first));
    return st.bind(p + 1, rows[i]->second);
  }));
  return !named.empty();
}

// A scan of every reference with a qualifier (no index holds the bound
// ones' qualifiers: 0.9 to 1.2 s on the mixed corpus) reads the files of
// every qualifier into the list kept on the connection; with `take_named`
// the same scan takes every bound qualified reference whose qualifier names
// a key of temp.refill_path_keys into temp.refill_refs.
db::IndexStatus scan_qualifier_files(db::Connection& conn, bool take_named) {
  auto kept = std::make_shared<QualifierFiles>();
  VOSSIK_TRY(conn.for_each_row("SELECT id, indexed_at FROM files", [&](const db::Statement& row) {
    kept->read(row.column_int64(0), row.column_int64(1));
  }));
  const std::string named =
      take_named ? "CASE WHEN refs.target_id IS NOT NULL AND refs.qualified = 1\n"
                   "            THEN EXISTS (SELECT 1 FROM temp.refill_path_keys e WHERE " +
                       names_key("refs.qualifier", "e.key") + ")\n            ELSE 0 END"
                 : std::string("0");
  std::vector<std::pair<std::int64_t, std::int64_t>> taken;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT refs.file_id, refs.qualifier, refs.id, refs.target_id,\n       " + named + "\n"
      "  FROM refs WHERE refs.qualifier IS NOT NULL",
      [&](const db::Statement& row) {
        add_qualifier_file(*kept, row.column_text(1), row.column_int64(0));
        if (row.column_int64(4) != 0) taken.emplace_back(row.column_int64(2), row.column_int64(3));
      }));
  if (!taken.empty()) {
    VOSSIK_TRY_ASSIGN(db::Statement put,
                      conn.prepare("INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target) VALUES (?1, ?2)"));
    for (const auto& [id, target] : taken) {
      VOSSIK_TRY(put.bind_all(id, target));
      VOSSIK_TRY(put.run());
      put.reset();
    }
  }
  conn.keep_state(kQualifierFilesState, kept);
  return {};
}

// A reference's id and the target it had.
struct TakenRef {
  std::int64_t id;
  std::optional<std::int64_t> target;
};

// The references of the qualifiers in `qualifiers` (a temp table of
// (qualifier, refs), the rollup's counts) through the kept list: the
// references of the files it lists for those qualifiers, of which those
// `take` holds for (an SQL test of `refs`) are given. None when the files
// listed do not hold them all.
db::IndexResult<std::optional<std::vector<TakenRef>>> refs_of_listed_qualifiers(db::Connection& conn,
                                                                                std::string_view qualifiers,
                                                                                std::string_view take) {
  using Found = std::optional<std::vector<TakenRef>>;
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<QualifierFiles> kept, kept_qualifier_files(conn));
  if (!kept) return Found();
  const std::string table = "temp." + std::string(qualifiers);
  std::set<std::int64_t> files;
  std::unordered_map<std::string, std::int64_t> expected;
  VOSSIK_TRY(conn.for_each_row("SELECT qualifier, refs FROM " + table, [&](const db::Statement& row) {
    std::string q = row.column_text(0);
    if (auto it = kept->files.find(q); it != kept->files.end()) files.insert(it->second.begin(), it->second.end());
    expected.emplace(std::move(q), row.column_int64(1));
  }));
  VOSSIK_TRY(write_file_ids(conn, "refill_path_files", files));
  // The files' references with such a qualifier are read once, both for the
  // counts that prove the list whole and for the references taken: read
  // once to count and again to insert, the refill's path part takes 110 ms
  // when django's `views/generic/base.py` goes (a `base` qualifies references
  // in hundreds of files), 61 to 64 ms read once (`bench_resolve_corpus`).
  std::unordered_map<std::string, std::int64_t> held;
  std::vector<TakenRef> taken;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT refs.qualifier, refs.id, refs.target_id, " + std::string(take) + "\n"
      "  FROM temp.refill_path_files f CROSS JOIN refs ON refs.file_id = f.file_id\n"
      " WHERE refs.qualifier IN (SELECT qualifier FROM " + table + ")",
      [&](const db::Statement& row) {
        ++held[row.column_text(0)];
        if (row.column_int64(3) != 0) taken.push_back(TakenRef{row.column_int64(1), row.column_optional_int64(2)});
      }));
  VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.refill_path_files;"));
  if (held.size() != expected.size()) return Found();
  for (const auto& [qualifier, n] : held) {
    auto it = expected.find(qualifier);
    if (it == expected.end() || it->second != n) return Found();
  }
  return Found(std::move(taken));
}

// The bound ones of `taken` into temp.refill_refs with their targets.
db::IndexStatus insert_refill(db::Connection& conn, const std::vector<TakenRef>& taken) {
  static const db::ChunkedInsert insert("INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target) VALUES ", 2,
                                        {64, 1});
  std::vector<const TakenRef*> bound;
  for (const TakenRef& t : taken)
    if (t.target) bound.push_back(&t);
  return insert.run(conn, bound.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, bound[i]->id));
    return st.bind(p + 1, *bound[i]->target);
  });
}

// The same references as the scan's `take_named` through the kept list,
// from the qualifiers that name a key (temp.refill_path_qualifiers). False,
// with nothing taken, when the files listed do not hold them all.
db::IndexResult<bool> lookup_named_paths(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const auto taken, refs_of_listed_qualifiers(conn, "refill_path_qualifiers",
                                                                "refs.target_id IS NOT NULL AND refs.qualified = 1"));
  if (!taken) return false;
  VOSSIK_TRY(insert_refill(conn, *taken));
  return true;
}

// A qualifier that names a path which came or went may anchor elsewhere.
// Only when some qualifier of the index holds one of the keys: the
// qualifiers' rollup lists every qualifier with its count (96,038 on the
// mixed corpus, read in a few milliseconds). With complete notes
// (`narrowed`) a package tail that only files which came or went beside
// files of their language brought is left out: such a file's package rows
// are its neighbours', so every file a qualifier anchors at by that tail is
// the same but the file itself, whose names went stale and are taken back
// where a qualifier names its path words (above). A new file beside others
// then asks for its stem alone, which no qualifier holds.
// Says how it found them: "none" (no qualifier names a key), "lookup" or "scan".
db::IndexResult<std::string_view> refill_named_paths(db::Connection& conn, bool narrowed) {
  std::string keys =
      "DROP TABLE IF EXISTS temp.refill_path_keys;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE refill_path_keys (key TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT INTO temp.refill_path_keys (key)\n"
      "SELECT e.key FROM stale_path_evidence e WHERE substr(e.key, 1, 1) <> char(1)";
  if (narrowed) {
    // Unless the key is also the stem of such a file (its marks lie between
    // the mark prefix + stem + U+001F and the same + U+0020).
    const std::string stem_marks = "char(1) || '" + std::string(kBesideStemKey.substr(1)) + "' || e.key";
    keys += "\n   AND NOT (EXISTS (SELECT 1 FROM stale_path_evidence b WHERE b.key = char(1) || '" +
            std::string(kBesideTailKey.substr(1)) + "' || e.key)\n"
            "            AND NOT EXISTS (SELECT 1 FROM stale_path_evidence s\n"
            "                             WHERE s.key > " + stem_marks + " || char(31) AND s.key < " + stem_marks +
            " || char(32)))";
  }
  VOSSIK_TRY(conn.execute_batch(keys + ";"));
  VOSSIK_TRY_ASSIGN(const bool rollup, db::table_exists(conn, "ref_qualifiers_rollup"));
  bool named = true;
  if (rollup) {
    VOSSIK_TRY_ASSIGN(named, collect_path_qualifiers(conn));
  }
  std::string_view how = "none";
  if (named) {
    bool found = false;
    if (rollup) {
      VOSSIK_TRY_ASSIGN(found, lookup_named_paths(conn));
    }
    if (!found) VOSSIK_TRY(scan_qualifier_files(conn, true));
    how = found ? "lookup" : "scan";
  }
  VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.refill_path_keys; DROP TABLE IF EXISTS temp.refill_path_qualifiers;"));
  return how;
}

}  // namespace

db::IndexStatus warm_qualifier_files(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<QualifierFiles> up_to_date, kept_qualifier_files(conn));
  if (up_to_date) return {};
  return scan_qualifier_files(conn, false);
}

db::IndexResult<bool> narrowing_allowed(db::Connection& conn, bool notes_complete,
                                        std::optional<AdmissionContext>* loaded) {
  if (!notes_complete) return false;
  // One generation of rows and no capability gating: every symbol of the
  // index is a candidate the counts above see.
  VOSSIK_TRY_ASSIGN(bool generations, db::table_exists(conn, "plugin_generations"));
  if (generations) {
    VOSSIK_TRY_ASSIGN(std::int64_t n, conn.query_int64("SELECT COUNT(*) FROM (SELECT 1 FROM plugin_generations LIMIT 2)"));
    if (n > 1) return false;
  }
  VOSSIK_TRY_ASSIGN(AdmissionContext adm, load_admission_context(conn, generations::AdmissionMode::Active, 0));
  if (loaded != nullptr) *loaded = adm;
  if (!adm.gating) return true;
  // Gated, but every contribution is admitted as a candidate (the built-ins).
  // The admitted pairs were just brought up to date from the contributions
  // and hold only contributions that exist, so as many pairs of a capability
  // as contributions means every one has it: two counts where probing each
  // contribution cost every pass 0.07 s on the mixed corpus.
  VOSSIK_TRY_ASSIGN(const std::int64_t all_admitted, conn.query_int64(
      "SELECT (SELECT COUNT(*) FROM temp.pool_admit WHERE capability = 'exported_candidate') = c\n"
      "   AND (SELECT COUNT(*) FROM temp.pool_admit WHERE capability = 'same_file_candidate') = c\n"
      "  FROM (SELECT COUNT(*) AS c FROM file_contributions)"));
  return all_admitted != 0;
}

// The Python references whose decision may rest on a walk through a file
// that came, went or was rewritten so that the walk ends elsewhere now
// (python_origin_risk.cpp), of any name: through the files its file reaches
// (a unique candidate in reach, 13, which the arms after it yield to; the
// one in reach, 30), the names its imports bind (40, and the fences of
// imports from outside the project) or a qualifier piece a walk asks for.
// Known where a star import of a changed module leaves the other walks at
// risk unknown. With them, the qualified uses of the names a module's facts
// moved (db::note_asked_names). The bound ones (`bound`) into
// temp.refill_refs with their targets, else the unresolved ones into
// temp.scope_refs.
db::IndexStatus take_walked_refs(db::Connection& conn, bool bound) {
  const std::string into = bound ? "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\nSELECT r.id, r.target_id"
                                 : "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\nSELECT r.id, NULL";
  const std::string which = std::string(" WHERE r.target_id IS ") + (bound ? "NOT NULL" : "NULL") + " AND " +
                            std::string(kPython);
  VOSSIK_TRY_ASSIGN(const bool reach, reach_at_risk_known(conn));
  if (reach) {
    VOSSIK_TRY(conn.execute_batch(into + " FROM temp.origin_reach_files o CROSS JOIN refs r ON r.file_id = o.file_id\n" +
                                  which + " AND " + std::string(kReachMoved) + ";"));
  }
  VOSSIK_TRY_ASSIGN(const bool notes, db::temp_tables_exist(conn, {"noted_asked_names"}));
  if (!notes) return {};
  return conn.execute_batch(into + " FROM temp.noted_asked_names n CROSS JOIN refs r ON r.name = n.name\n" + which +
                            " AND r.qualifier IS NOT NULL;");
}

namespace {
db::IndexStatus add_hierarchy_files(db::Connection& conn, bool narrowed);
db::IndexStatus typed_and_hierarchy_files(db::Connection& conn, bool narrowed, bool hierarchy);
}  // namespace

db::IndexResult<std::uint64_t> collect_refill(db::Connection& conn, bool narrowed, bool notes_complete, bool path_hit) {
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  PartTimes parts;
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.origin_risk_files; DROP TABLE IF EXISTS temp.origin_risk_names;\n"
      "DROP TABLE IF EXISTS temp.origin_risk_pairs;\n"
      "DROP TABLE IF EXISTS temp.origin_reach_files; DROP TABLE IF EXISTS temp.origin_reach_names;\n"
      "DROP TABLE IF EXISTS temp.in_place_bounded_files; DROP TABLE IF EXISTS temp.in_place_reach_ends;\n"
      "DROP TABLE IF EXISTS temp.refill_refs;\n" +
      std::string(table::kRefillRefs.create)));
  std::string_view paths_by = "none";
  if (path_hit) {
    VOSSIK_TRY_ASSIGN(paths_by, refill_named_paths(conn, narrowed));
  }
  parts.done("paths");
  // Narrowed, the lines of classes follow once the rest of the refill is
  // known (`add_hierarchy_files`).
  VOSSIK_TRY(typed_and_hierarchy_files(conn, narrowed, !narrowed));
  // A script file whose imports' walks may pass through a noted file: the
  // names those imports bring in, and what their types type there.
  VOSSIK_TRY(collect_reexport_risk(conn));
  VOSSIK_TRY(conn.execute_batch("INSERT OR IGNORE INTO temp.typed_files (file_id) SELECT DISTINCT file_id FROM temp.reexport_risk;"));
  const std::string hierarchy_refill = hierarchy_refill_sql("hierarchy_files");
  VOSSIK_TRY(conn.execute_batch(
      "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n"
      "SELECT refs.id, refs.target_id FROM temp.typed_files t CROSS JOIN refs ON refs.file_id = t.file_id\n"
      " WHERE refs.target_id IS NOT NULL AND refs.qualifier IS NOT NULL;\n" + hierarchy_refill));
  parts.done("typed_files");
  if (!narrowed) {
    VOSSIK_TRY(conn.execute_batch(
        "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n"
        "SELECT r.id, r.target_id FROM stale_outline_names sn CROSS JOIN refs r ON r.name = sn.name\n"
        " WHERE r.target_id IS NOT NULL;"));
    // Every reference of the stale names, but not the walks through a
    // module that came, went or was rewritten: the notes, complete though
    // they narrow nothing here (plug-in generations, refused candidates),
    // still say which walks moved. Only the reach is kept of that work.
    VOSSIK_TRY_ASSIGN(const bool walks_noted, python_walks_noted(conn));
    if (notes_complete && walks_noted) {
      VOSSIK_TRY(collect_python_origin_risk(conn));
      VOSSIK_TRY(conn.execute_batch(
          "DROP TABLE IF EXISTS temp.origin_risk_files; DROP TABLE IF EXISTS temp.origin_risk_names;\n"
          "DROP TABLE IF EXISTS temp.origin_risk_pairs;"));
      VOSSIK_TRY(take_walked_refs(conn, true));
    }
  } else {
    VOSSIK_TRY(collect_name_floor(conn));
    parts.done("floor");
    VOSSIK_TRY_ASSIGN(const bool python, conn.exists(
        "SELECT 1 FROM temp.stale_name_deltas WHERE lang = 'python' LIMIT 1"));
    VOSSIK_TRY_ASSIGN(const bool python_moved, python_file_came_or_went(conn));
    VOSSIK_TRY_ASSIGN(const bool walks_noted, python_walks_noted(conn));
    bool origins = false;
    NotedModuleRows walked;
    if (python || python_moved || walks_noted) {
      VOSSIK_TRY_ASSIGN(origins, collect_python_origin_risk(conn, &walked));
    }
    parts.done("origins");
    VOSSIK_TRY(collect_noted_stems(conn));
    VOSSIK_TRY(conn.execute_batch(kNearPairsSql));
    VOSSIK_TRY(collect_near_file_keys(conn, origins ? &walked : nullptr));
    VOSSIK_TRY(conn.execute_batch(kNearFilesSql));
    parts.done("near_files");
    VOSSIK_TRY(conn.execute_batch(
        "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n"
        "SELECT r.id, r.target_id FROM stale_outline_names sn CROSS JOIN refs r ON r.name = sn.name\n"
        " WHERE r.target_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = sn.name);"));
    parts.done("unnoted");
    VOSSIK_TRY_ASSIGN(const bool reach_kept, db::noted_paths_keep_reach(conn));
    VOSSIK_TRY(conn.execute_batch(noted_refill_sql(origins, reach_kept)));
    VOSSIK_TRY(take_walked_refs(conn, true));
    parts.done("names");
    VOSSIK_TRY(add_hierarchy_files(conn, true));
    VOSSIK_TRY(conn.execute_batch(hierarchy_refill));
    parts.done("hierarchy");
  }
  parts.done("names");
  VOSSIK_TRY_ASSIGN(std::int64_t n, conn.query_int64("SELECT COUNT(*) FROM temp.refill_refs"));
  if (debug) {
    VOSSIK_DEBUG(kTarget, "refill collected", log::field("refilled", n), log::field("parts_ms", parts.text()),
                 log::field("paths_by", std::string(paths_by)));
  }
  return static_cast<std::uint64_t>(n);
}

db::IndexStatus collect_noted_unresolved_scope(db::Connection& conn) {
  // A Python reference in a file whose import walks may pass through a
  // changed module may now be claimed, or reach other files.
  VOSSIK_TRY_ASSIGN(const bool origins, db::temp_tables_exist(conn, {"origin_risk_files"}));
  VOSSIK_TRY_ASSIGN(const bool reach_kept, db::noted_paths_keep_reach(conn));
  return conn.execute_batch(std::string() + "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
         "SELECT r.id, NULL FROM temp.stale_name_deltas d CROSS JOIN refs r ON r.name = d.name AND r.lang = d.lang\n"
         " WHERE r.target_id IS NULL AND (\n"
         "   (" + kDefined + " AND " + std::string(kBelowFloor) + ")\n"
         "   OR " + near_sql(python_walks_known(origins)) + "\n"
         "   OR (r.qualifier IS NOT NULL\n"
         "       AND EXISTS (SELECT 1 FROM temp.stale_name_keys k WHERE k.name = d.name AND instr(r.qualifier, k.key) > 0))\n"
         "   OR (" + std::string(kPython) + " AND r.qualifier IS NOT NULL AND (r.qualified = 1 OR r.kind = 'import')\n"
         "       AND " + qualified_anywhere(origins, reach_kept) + ")\n"
         "   OR ((d.shapes & 2) != 0 AND (r.lang = 'csharp' OR r.lang GLOB '*/csharp'))" +
         (origins ? "\n   OR (r.lang = 'python' AND EXISTS (SELECT 1 FROM temp.origin_risk_files o WHERE o.file_id = r.file_id))"
                  : "") + ");");
}

db::IndexStatus collect_walked_unresolved_scope(db::Connection& conn) { return take_walked_refs(conn, false); }

// A C# call through a receiver of unknown type binds by name only while
// some symbol named like the receiver's last segment, other than a method
// or function, stands in the index, in any language (resolve/groups/
// apply_decisions.cpp, arm h.): where the last one went or the first one
// came, its calls are decided again wherever they are, though neither
// their names nor their files changed. Deleting `ts/npm/effect/` on the
// mixed corpus left six calls of mono's `mcs` bound by the same directory
// (`am.InferReturnType()`) that a full pass leaves unbound or to the
// receiver tier. Such a symbol can have come or gone only with a name of
// the scope (temp.scope_names) that no other file's symbol still bears; the
// qualifiers that end in one are read off the qualifiers' rollup, and
// their references through the list of files kept for each qualifier (one
// scan of the qualified references where that list falls short). Nothing
// is read where no file is of C# and no plug-in language is installed.
db::IndexStatus collect_receiver_name_scope(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool rollup, db::table_exists(conn, "ref_qualifiers_rollup"));
  VOSSIK_TRY_ASSIGN(const bool plugins, plugin_components_present(conn));
  VOSSIK_TRY_ASSIGN(const bool csharp,
                    conn.exists("SELECT 1 FROM files WHERE lang = 'csharp' OR lang GLOB '*/csharp' LIMIT 1"));
  if (!rollup || !(csharp || plugins)) return {};
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.receiver_name_qualifiers;\n"
      // scratch: private to this step
      "CREATE TEMP TABLE receiver_name_qualifiers (qualifier TEXT PRIMARY KEY, refs INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.receiver_name_qualifiers (qualifier, refs)\n"
      "SELECT q.qualifier, SUM(q.refs) FROM ref_qualifiers_rollup q\n"
      " WHERE q.refs > 0 AND vossik_last_segment(q.qualifier) IN (\n"
      "   SELECT n.name FROM temp.scope_names n\n"
      "    WHERE NOT EXISTS (SELECT 1 FROM symbols s WHERE s.name = n.name AND s.kind NOT IN ('method', 'function')\n"
      "                        AND s.file_id NOT IN (SELECT file_id FROM resolve_scope_files)))\n"
      " GROUP BY q.qualifier;"));
  VOSSIK_TRY_ASSIGN(const bool any, conn.exists("SELECT 1 FROM temp.receiver_name_qualifiers"));
  if (any) {
    const std::string take = "(refs.kind = 'method_call' AND (refs.lang = 'csharp' OR refs.lang GLOB '*/csharp'))";
    VOSSIK_TRY_ASSIGN(auto taken, refs_of_listed_qualifiers(conn, "receiver_name_qualifiers", take));
    if (!taken) {
      VOSSIK_TRY(scan_qualifier_files(conn, false));
      VOSSIK_TRY_ASSIGN(taken, refs_of_listed_qualifiers(conn, "receiver_name_qualifiers", take));
    }
    if (!taken) {
      // The rollup counts otherwise than the list just read: the references
      // themselves, read whole, say.
      taken.emplace();
      VOSSIK_TRY(conn.for_each_row(
          "SELECT refs.id, refs.target_id FROM refs\n"
          " WHERE refs.qualifier IN (SELECT qualifier FROM temp.receiver_name_qualifiers) AND " + take,
          [&](const db::Statement& row) { taken->push_back(TakenRef{row.column_int64(0), row.column_optional_int64(1)}); }));
    }
    // The bound ones are taken back with their targets, as the refill's.
    VOSSIK_TRY(insert_refill(conn, *taken));
    static const db::ChunkedInsert insert("INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target) VALUES ", 2,
                                          {64, 1});
    VOSSIK_TRY(insert.run(conn, taken->size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      const TakenRef& t = (*taken)[i];
      VOSSIK_TRY(st.bind(p, t.id));
      return t.target ? st.bind(p + 1, *t.target) : st.bind(p + 1, nullptr);
    }));
  }
  return conn.execute_batch("DROP TABLE temp.receiver_name_qualifiers;");
}

namespace {

// More classes at risk than this, and the refill stops following them down:
// the files naming the names found so far still join.
constexpr std::size_t kHierarchyRiskMax = 200000;

// The receiver tier follows a class's supertypes to the member its calls
// on the object at hand, through super, on its properties or on a local it
// made reach (resolve/tiers/inherited_members.cpp), so such a call moves
// with any class on that line of ancestors: one whose outline changed (its
// name or a member's name is stale, in a written file; the writer makes a
// class's name stale where only its supertypes changed, as an added Ruby
// `include` does), one whose supertype is named by a stale name (it came,
// went or changed), and every class descending from those. Each of these
// is named in the files whose calls may reach it (its header, a subclass's
// header, a constructor, a declared type): in those files
// (temp.hierarchy_files) the references with a qualifier that the tier
// bound or may bind are decided again.
//
// `narrowed` (the writer's notes cover every change, and the rest of the
// refill is collected): a supertype reference that this pass does not
// decide again keeps its target, and with it the line of its class,
// whatever came or went among its name's candidates: the refill and the
// scope take in every reference whose decision may move. So a supertype
// reference of a noted name makes its class a seed at once only where the
// class is found by the reference's name rather than its target (an unbound
// Ruby or C# supertype, class_hierarchy.cpp) and a changed file of its
// language defines or defined the name, or where its file is named like one
// that came or went (its copies' twins). Any other waits in
// temp.hier_deferred until the rest of the scope is known, and its class is
// followed only if the scope holds the reference
// (`extend_hierarchy_from_scope`). Seeded at once wherever they were
// unresolved, qualified, bound by the tier-3 import boost (30) or of a name
// a changed file defines, they took in every class descending from sympy's
// `Function` and `Expr`, or whose header names a member of a moved class
// (`A` to `D` of `RayTransferMatrix`), and every file naming one: deleting
// the test file `printing/tests/test_mathematica.py` on the mixed corpus
// put 522,951 such references in a scope of 816,093 (a pass of 17.9 s),
// moving `assumptions/refine.py` 355,164 of 549,628 (11.9 s), moving
// `physics/optics/gaussopt.py` 224,009 of 334,057 (8.2 s); and every C#
// class whose unbound header names `Attribute` once twisted's
// `conch/ssh/_kex.py`, which uses zope's `Attribute`, went (189,162 of
// 234,159, 6.1 s).
bool hierarchy_narrowable(db::Connection& conn, bool narrowed) {
  if (!narrowed) return false;
  auto rules = db::column_exists(conn, "refs", "resolved_by");
  if (!rules.ok() || !*rules) return false;
  auto noted = db::temp_tables_exist(conn, {"stale_name_deltas", "noted_incoming_refs", "noted_paths", "refill_refs"});
  return noted.ok() && *noted;
}

// The classes `todo` and every class descending from them that
// temp.hierarchy_classes does not hold yet go there, and the files that
// hold or name them into temp.hierarchy_files; those not there before into
// temp.hier_new_files.
db::IndexStatus follow_class_lines(db::Connection& conn, std::vector<std::int64_t> todo) {
  const std::string kinds(kClassKindsSql);
  std::unordered_set<std::int64_t> seen;
  VOSSIK_TRY(conn.for_each_row("SELECT id FROM temp.hierarchy_classes",
                               [&](const db::Statement& row) { seen.insert(row.column_int64(0)); }));
  std::vector<std::int64_t> added;
  std::erase_if(todo, [&](std::int64_t id) { return !seen.insert(id).second; });
  added = todo;
  VOSSIK_TRY_ASSIGN(db::Statement heirs, conn.prepare(
      "SELECT (SELECT c.id FROM symbols c WHERE c.file_id = r.file_id AND c.start_line <= r.start_line\n"
      "           AND c.end_line >= r.start_line AND c.kind IN " + kinds + "\n"
      "         ORDER BY c.start_line DESC, c.id DESC LIMIT 1)\n"
      "  FROM refs r WHERE r.target_id = ?1 AND (r.roles & " + kSupertypeRoleSql + ") != 0"));
  while (!todo.empty() && seen.size() < kHierarchyRiskMax) {
    const std::int64_t cls = todo.back();
    todo.pop_back();
    heirs.reset();
    VOSSIK_TRY(heirs.bind_all(cls));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, heirs.step());
      if (!row) break;
      if (heirs.is_null(0)) continue;
      const std::int64_t heir = heirs.column_int64(0);
      if (seen.insert(heir).second) {
        todo.push_back(heir);
        added.push_back(heir);
      }
    }
  }
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.hier_new_classes; DROP TABLE IF EXISTS temp.hier_new_files;\n"
                                // scratch: private to this stage
                                "CREATE TEMP TABLE hier_new_classes (id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
                                "CREATE TEMP TABLE hier_new_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  if (added.empty()) return {};
  {
    VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO temp.hier_new_classes (id) VALUES (?1)"));
    for (std::int64_t id : added) {
      put.reset();
      VOSSIK_TRY(put.bind_all(id));
      VOSSIK_TRY(put.run());
    }
  }
  return conn.execute_batch(
      "INSERT OR IGNORE INTO temp.hierarchy_classes (id) SELECT id FROM temp.hier_new_classes;\n"
      "DROP TABLE IF EXISTS temp.hier_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE hier_names (name TEXT NOT NULL, lang TEXT NOT NULL, PRIMARY KEY (name, lang)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.hier_names (name, lang)\n"
      "SELECT s.name, s.lang FROM temp.hier_new_classes h CROSS JOIN symbols s ON s.id = h.id;\n"
      "INSERT OR IGNORE INTO temp.hier_new_files (file_id)\n"
      "SELECT s.file_id FROM temp.hier_new_classes h CROSS JOIN symbols s ON s.id = h.id;\n"
      "INSERT OR IGNORE INTO temp.hier_new_files (file_id)\n"
      "SELECT n.file_id FROM temp.hier_names h CROSS JOIN refs n ON n.name = h.name\n"
      " WHERE n.lang = h.lang OR instr(n.lang, '/') > 0 OR instr(h.lang, '/') > 0;\n"
      "DELETE FROM temp.hier_new_files WHERE file_id IN (SELECT file_id FROM temp.hierarchy_files);\n"
      "INSERT OR IGNORE INTO temp.hierarchy_files (file_id) SELECT file_id FROM temp.hier_new_files;\n"
      "DROP TABLE temp.hier_names; DROP TABLE temp.hier_new_classes;");
}

db::IndexStatus add_hierarchy_files(db::Connection& conn, bool narrowed) {
  const std::string kinds(kClassKindsSql);
  const bool at_risk_only = hierarchy_narrowable(conn, narrowed);
  const std::string file_name = [](std::string_view path) {
    return "substr(" + std::string(path) + ", length(rtrim(" + std::string(path) + ", replace(" + std::string(path) +
           ", '/', ''))) + 1)";
  }("p.path");
  // Found by name, or a twin's: the class is followed now.
  const std::string seed_now =
      "(NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = r.name)\n"
      "        OR (r.target_id IS NULL AND (r.lang GLOB '*ruby' OR r.lang GLOB '*csharp')\n"
      "            AND EXISTS (SELECT 1 FROM temp.stale_name_deltas d WHERE d.name = r.name\n"
      "                         AND (d.shapes & " + std::to_string(db::kNameShapeDefined) + ") != 0\n"
      "                         AND (d.lang = r.lang OR instr(d.lang, '/') > 0 OR instr(r.lang, '/') > 0)))\n"
      "        OR EXISTS (SELECT 1 FROM files p WHERE p.id = r.file_id\n"
      "                    AND " + file_name + " IN (SELECT name FROM temp.hier_twin_names)))";
  const std::string header_classes =
      "FROM stale_outline_names sn CROSS JOIN refs r ON r.name = sn.name\n"
      "  CROSS JOIN symbols c ON c.file_id = r.file_id AND c.start_line <= r.start_line AND c.end_line >= r.start_line\n"
      " WHERE (r.roles & " + kSupertypeRoleSql + ") != 0 AND c.kind IN " + kinds;
  // Narrowed, not a class of a row kept in place whose rewrites left its
  // name, its members and its supertypes as they were (none of them in
  // temp.noted_in_place_outline): its rows are those the last pass read,
  // so its members answer the lookups they answered and its header names
  // the supertypes it named, as for a class of a file not written. A
  // stale name it bears went stale through another file's definition,
  // which moves the lines through that file's classes (seeds there, and
  // the references bound into what went), or through an import, which
  // moves only the supertype references naming it (the headers below).
  // The rename of `sympify` changes the signature of `Prefix.__new__`
  // (`base=sympify(10)`): every class with a `__new__` in the other files
  // of the batch seeded its line, 89 classes and 84,081 references of a
  // scope of 251,422 (the daemon's third pass of the rename).
  VOSSIK_TRY_ASSIGN(const bool in_place_noted,
                    db::temp_tables_exist(conn, {"noted_in_place_files", "noted_in_place_outline"}));
  const auto outline_test = [](std::string_view names) {
    return "(s.name IN " + std::string(names) +
           "\n        OR EXISTS (SELECT 1 FROM symbols m WHERE m.parent_id = s.id AND m.name IN " + std::string(names) +
           "))";
  };
  std::string sql =
      "DROP TABLE IF EXISTS temp.hier_seeds;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE hier_seeds (id INTEGER PRIMARY KEY);\n"
      "INSERT OR IGNORE INTO temp.hier_seeds (id)\n"
      "SELECT s.id FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id\n"
      " WHERE s.kind IN " + kinds + "\n"
      "   AND " + outline_test("(SELECT name FROM stale_outline_names)") +
      (at_risk_only && in_place_noted
           ? "\n   AND (NOT EXISTS (SELECT 1 FROM temp.noted_in_place_files p WHERE p.file_id = f.file_id)\n"
             "        OR " +
                 outline_test("(SELECT o.name FROM temp.noted_in_place_outline o WHERE o.file_id = f.file_id)") + ")"
           : std::string()) +
      ";\n";
  if (at_risk_only) {
    sql += "DROP TABLE IF EXISTS temp.hier_twin_names;\n"
           // scratch: private to this stage
           "CREATE TEMP TABLE hier_twin_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
           "INSERT OR IGNORE INTO temp.hier_twin_names (name) SELECT " + file_name + " FROM temp.noted_paths p;\n"
           "DROP TABLE IF EXISTS temp.hier_deferred; DROP TABLE IF EXISTS temp.hierarchy_classes;\n" +
           std::string(table::kHierDeferred.create) + "\n" + std::string(table::kHierarchyClasses.create) + "\n"
           // The headers read once, each with whether it seeds now: read
           // twice, the headers of the 99 names of a deleted sympy test file
           // took 0.4 s of its refill.
           "DROP TABLE IF EXISTS temp.hier_headers;\n"
           // scratch: private to this stage
           "CREATE TEMP TABLE hier_headers (ref_id INTEGER NOT NULL, class_id INTEGER NOT NULL, now INTEGER NOT NULL);\n"
           "INSERT INTO temp.hier_headers (ref_id, class_id, now)\nSELECT r.id, c.id, " + seed_now + " " + header_classes + ";\n"
           "INSERT OR IGNORE INTO temp.hier_seeds (id) SELECT class_id FROM temp.hier_headers WHERE now;\n"
           "INSERT OR IGNORE INTO temp.hier_deferred (ref_id, class_id)\n"
           "  SELECT ref_id, class_id FROM temp.hier_headers WHERE NOT now;\n"
           "DROP TABLE temp.hier_headers; DROP TABLE temp.hier_twin_names;";
  } else {
    // Nothing waits for the scope (a pass that stopped may have left a list).
    sql += "DROP TABLE IF EXISTS temp.hier_deferred; DROP TABLE IF EXISTS temp.hierarchy_classes;\n" +
           std::string(table::kHierarchyClasses.create) + "\n"
           "INSERT OR IGNORE INTO temp.hier_seeds (id)\nSELECT c.id " + header_classes + ";";
  }
  VOSSIK_TRY(conn.execute_batch(sql));
  std::vector<std::int64_t> todo;
  VOSSIK_TRY(conn.for_each_row("SELECT id FROM temp.hier_seeds", [&](const db::Statement& row) { todo.push_back(row.column_int64(0)); }));
  VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.hier_seeds;"));
  VOSSIK_TRY(follow_class_lines(conn, std::move(todo)));
  return conn.execute_batch("DROP TABLE IF EXISTS temp.hier_new_files;" +
                            std::string(at_risk_only ? "" : " DROP TABLE temp.hierarchy_classes;"));
}

db::IndexStatus typed_and_hierarchy_files(db::Connection& conn, bool narrowed, bool hierarchy) {
  VOSSIK_TRY_ASSIGN(const bool plugins, plugin_components_present(conn));
  VOSSIK_TRY(conn.execute_batch(typed_files_sql(narrowed, plugins)));
  return hierarchy ? add_hierarchy_files(conn, false) : db::IndexStatus{};
}

}  // namespace

db::IndexStatus collect_typed_files(db::Connection& conn, bool narrowed) {
  return typed_and_hierarchy_files(conn, narrowed, true);
}

std::string hierarchy_refill_sql(std::string_view files_table) {
  return hierarchy_file_refs_sql("refill_refs", files_table, "refs.target_id IS NOT NULL AND " + hierarchy_decided_sql(false));
}

std::string hierarchy_scope_sql(std::string_view files_table) {
  return hierarchy_file_refs_sql("scope_refs", files_table, hierarchy_decided_sql(true));
}

namespace {

// A supertype reference in the scope moves its class's line only if its
// target may move, and for some it cannot, though its rule may (so it is
// decided again all the same): an unqualified Python reference of an
// unwritten file, bound to a symbol of an unwritten file by a unique
// candidate in its own file (10), in its directory (12), in a file a
// relative specifier names (14) or by its file's imports' words (15, 16),
// of a name no changed file defines or defined. Its pool is the same, so
// tier 1a takes it exactly when it did; tier 1b's arm that bound it reads
// the file's own imports, directory and package rows, the same, so tier 1b
// still binds it to that one candidate (by that arm or one before it, where
// a walk now reaches the candidate's file: 13 may take over 15, with the
// same target). What may still claim or refuse it afterwards is its file's
// binding of that name (the import origins, the fence of an import from
// outside the project): not where no walk of that binding is at risk and
// no import of the name, or star import, names a path that came or went.
// Any other cause (a twin of a file that came or went, a local binding)
// lies in the file itself, unwritten. Not for 13: a walk through a changed
// module may lose the candidate's file from the file's reach and leave the
// reference to later tiers. Moving sympy's `assumptions/refine.py` took in
// the lines of `Determinant(Expr)` and `MatMul(...)` in files that import
// `refine` beside `Expr`: 94,290 references of a scope of 101,732.
// "" when the walks at risk are not known.
db::IndexResult<std::string> deferred_target_kept_sql(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool tables, db::temp_tables_exist(conn, {"origin_risk_pairs", "stale_name_deltas"}));
  if (!tables) return std::string();
  VOSSIK_TRY_ASSIGN(const bool rules, db::column_exists(conn, "refs", "resolved_by"));
  if (!rules) return std::string();
  VOSSIK_TRY_ASSIGN(const bool twins, db::temp_tables_exist(conn, {"copy_twin_files"}));
  return std::string(
      "\n   AND NOT EXISTS (SELECT 1 FROM refs r CROSS JOIN symbols t ON t.id = r.target_id\n"
      "                    WHERE r.id = d.ref_id AND r.lang = 'python' AND r.qualifier IS NULL\n"
      "                      AND r.resolved_by IN ") +
      rule_list_sql({rule::kTier1aUniqueOwnFile, rule::kTier1bSameDirectory, rule::kTier1bResolvedRelative,
                     rule::kTier1bNameImport, rule::kTier1bContainerImport}) +
      "\n"
      "                      AND r.file_id NOT IN (SELECT file_id FROM resolve_scope_files)\n"
      "                      AND t.file_id NOT IN (SELECT file_id FROM resolve_scope_files)\n" +
      (twins ? "                      AND r.file_id NOT IN (SELECT file_id FROM temp.copy_twin_files)\n" : "") +
      "                      AND NOT EXISTS (SELECT 1 FROM temp.stale_name_deltas n WHERE n.name = r.name\n"
      "                                        AND (n.shapes & " + std::to_string(db::kNameShapeDefined) + ") != 0)\n"
      "                      AND (EXISTS (SELECT 1 FROM temp.stale_name_deltas n WHERE n.name = r.name)\n"
      "                           OR NOT EXISTS (SELECT 1 FROM stale_outline_names sn WHERE sn.name = r.name))\n"
      "                      AND NOT EXISTS (SELECT 1 FROM temp.origin_risk_pairs p\n"
      "                                        WHERE p.file_id = r.file_id AND p.name IN (r.name, '*'))\n"
      "                      AND NOT EXISTS (SELECT 1 FROM imports i CROSS JOIN stale_path_evidence e\n"
      "                                       WHERE i.file_id = r.file_id\n"
      "                                         AND " + std::string(kImportBindsRefName) + "\n"
      "                                         AND substr(e.key, 1, 1) <> char(1)\n"
      "                                         AND instr(i.module || char(31) || COALESCE(i.bound_name, ''), e.key) > 0))";
}

}  // namespace

db::IndexResult<bool> extend_hierarchy_from_scope(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool deferred, db::temp_tables_exist(conn, {"hier_deferred"}));
  if (!deferred) return false;
  VOSSIK_TRY_ASSIGN(const std::string target_kept, deferred_target_kept_sql(conn));
  // The deferred supertype references `d` in scope whose class lines are
  // not followed yet.
  const std::string followed =
      " WHERE EXISTS (SELECT 1 FROM temp.scope_refs s WHERE s.ref_id = d.ref_id)\n"
      "   AND NOT EXISTS (SELECT 1 FROM temp.hierarchy_classes h WHERE h.id = d.class_id)" + target_kept;
  std::vector<std::int64_t> todo;
  VOSSIK_TRY(conn.for_each_row("SELECT DISTINCT d.class_id FROM temp.hier_deferred d\n" + followed,
                               [&](const db::Statement& row) { todo.push_back(row.column_int64(0)); }));
  if (!todo.empty() && log::enabled(log::Level::Debug, kTarget)) {
    // Which supertype references start the lines followed (a few, with
    // their rule and file): what a large scope came from, read only with
    // DEBUG on.
    std::string seeds;
    VOSSIK_TRY(conn.for_each_row(
        "SELECT r.name, COALESCE(r.qualifier, ''), COALESCE(r.resolved_by, -1), f.path, COUNT(*) OVER ()\n"
        "  FROM temp.hier_deferred d CROSS JOIN refs r ON r.id = d.ref_id CROSS JOIN files f ON f.id = r.file_id\n" +
            followed + "\n LIMIT 4",
        [&](const db::Statement& row) {
          seeds += (seeds.empty() ? "" : "; ") + row.column_text(1) + (row.column_text(1).empty() ? "" : ".") +
                   row.column_text(0) + " rule " + std::to_string(row.column_int64(2)) + " in " + row.column_text(3) +
                   " of " + std::to_string(row.column_int64(4));
        }));
    VOSSIK_DEBUG(kTarget, "deferred class lines followed", log::field("classes", todo.size()),
                 log::field("seeds", seeds));
  }
  VOSSIK_TRY(conn.execute_batch(
      "DELETE FROM temp.hier_deferred WHERE ref_id IN (SELECT ref_id FROM temp.scope_refs);"));
  if (todo.empty()) return false;
  VOSSIK_TRY(follow_class_lines(conn, std::move(todo)));
  // The new files' references that the receiver tier bound or may bind,
  // as the refill and the scope take those of the files found before.
  VOSSIK_TRY_ASSIGN(const bool added, conn.exists("SELECT 1 FROM temp.hier_new_files"));
  if (added) {
    VOSSIK_TRY(conn.execute_batch(hierarchy_refill_sql("hier_new_files") + "\n" + hierarchy_scope_sql("hier_new_files")));
  }
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.hier_new_files;"));
  return added;
}

db::IndexStatus unbind_refill(db::Connection& conn) {
  return conn.execute_batch(
      "UPDATE refs SET target_id = NULL WHERE id IN (SELECT ref_id FROM temp.refill_refs) AND target_id IS NOT NULL;");
}

}  // namespace vossik::indexer::resolve
