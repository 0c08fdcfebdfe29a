// The own-import rule of tier 3: when a file imports a name itself and its
// resolved import references of that name all point to one symbol whose
// module the import names, that symbol is the group's only candidate; use
// sites outside the import's textual reach are refused.
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// One row of `symbols`, reduced to its line span. The scopes of a file form a flat list, and
// nesting is worked out from the spans each time, so elsewhere a scope is named by its index in
// that list.
struct Scope {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int rank = 2;  // 0 module, 1 class, 2 anything else
};

struct FileFacts {
  std::string lang;
  std::vector<Scope> scopes;
  std::vector<std::pair<std::int64_t, bool>> globs;  // Rust glob imports: (line, super)
};

struct Occurrence {
  std::int64_t line = 0;
  // Empty when the import reference is unresolved. Such an import still takes part in the reach
  // test, where it never equals the rule's target.
  std::optional<std::int64_t> target;
};

struct NameEntry {
  std::vector<Occurrence> imports;
  std::vector<std::pair<std::int64_t, std::int64_t>> uses;  // (line, ref id)
};

using FileName = std::pair<std::int64_t, std::string>;
// Stands for the file itself and is no index into `scopes`, so each helper below tests for it
// before indexing.
constexpr int kFileLevel = -1;

// The innermost scope with start < line <= end; ties to the smaller end,
// then to the later one read.
int place(const std::vector<Scope>& scopes, std::int64_t line) {
  int best = kFileLevel;
  for (int i = 0; i < static_cast<int>(scopes.size()); ++i) {
    const Scope& s = scopes[static_cast<std::size_t>(i)];
    if (!(s.start < line && line <= s.end)) continue;
    if (best == kFileLevel) {
      best = i;
      continue;
    }
    const Scope& b = scopes[static_cast<std::size_t>(best)];
    if (s.start > b.start || (s.start == b.start && s.end <= b.end)) best = i;
  }
  return best;
}

bool contains(const std::vector<Scope>& scopes, int scope, std::int64_t line) {
  if (scope == kFileLevel) return true;
  const Scope& s = scopes[static_cast<std::size_t>(scope)];
  return s.start <= line && line <= s.end;
}

// Whether scope a is nearer than scope b (file level is the outermost).
bool inner_than(const std::vector<Scope>& scopes, int a, int b) {
  // The order is strict: two equal spans are not nearer than each other either way, as `std::sort`
  // requires of its comparator in `visible`. It compares starts first, so it tells nesting only
  // between scopes that hold a common line.
  if (a == kFileLevel) return false;
  if (b == kFileLevel) return true;
  const Scope& x = scopes[static_cast<std::size_t>(a)];
  const Scope& y = scopes[static_cast<std::size_t>(b)];
  return x.start > y.start || (x.start == y.start && x.end < y.end);
}

bool same_span(const std::vector<Scope>& scopes, int a, int b) {
  // Two symbols can cover the same lines under different indexes. Comparing spans lets the reach
  // test treat imports placed in either as standing in one scope.
  if (a == kFileLevel || b == kFileLevel) return a == b;
  const Scope& x = scopes[static_cast<std::size_t>(a)];
  const Scope& y = scopes[static_cast<std::size_t>(b)];
  return x.start == y.start && x.end == y.end;
}

// The module owning a placed scope: itself when a module, else the innermost
// module holding it; file level when none.
int owning_module(const std::vector<Scope>& scopes, int scope) {
  if (scope == kFileLevel) return kFileLevel;
  const Scope& s = scopes[static_cast<std::size_t>(scope)];
  if (s.rank == 0) return scope;
  int best = kFileLevel;
  for (int i = 0; i < static_cast<int>(scopes.size()); ++i) {
    const Scope& m = scopes[static_cast<std::size_t>(i)];
    if (m.rank != 0 || i == scope || !(m.start <= s.start && s.end <= m.end)) continue;
    if (best == kFileLevel || inner_than(scopes, i, best)) best = i;
  }
  return best;
}

// The occurrences visible from a use at `line`, by the file's language.
std::vector<std::size_t> visible(const FileFacts& f, const std::vector<int>& placed,
                                 const std::vector<int>& glob_placed, std::int64_t line) {
  // Holds indexes into `placed`, which runs parallel to the name's list of imports; they are not
  // scope indexes. An empty result means that no import of the name reaches the line.
  std::vector<std::size_t> out;
  const auto& sc = f.scopes;
  if (f.lang == "rust") {
    // Rust modules do not inherit the names of the module around them, so the search goes module
    // by module, innermost first, with file level appended after the sort because it has no span
    // to compare.
    std::vector<int> modules;
    for (int i = 0; i < static_cast<int>(sc.size()); ++i)
      if (sc[static_cast<std::size_t>(i)].rank == 0 && contains(sc, i, line)) modules.push_back(i);
    std::sort(modules.begin(), modules.end(), [&](int a, int b) { return inner_than(sc, a, b); });
    modules.push_back(kFileLevel);
    for (int m : modules) {
      for (std::size_t k = 0; k < placed.size(); ++k)
        if (contains(sc, placed[k], line) && owning_module(sc, placed[k]) == m) out.push_back(k);
      if (!out.empty() || m == kFileLevel) return out;
      bool super_glob = false;
      bool other_glob = false;
      for (std::size_t g = 0; g < f.globs.size(); ++g) {
        if (!contains(sc, glob_placed[g], line) || owning_module(sc, glob_placed[g]) != m) continue;
        (f.globs[g].second ? super_glob : other_glob) = true;
      }
      if (!super_glob || other_glob) return out;
    }
    return out;
  }
  for (std::size_t k = 0; k < placed.size(); ++k) {
    if (!contains(sc, placed[k], line)) continue;
    if (f.lang == "python" && placed[k] != kFileLevel && sc[static_cast<std::size_t>(placed[k])].rank == 1) {
      const Scope& cls = sc[static_cast<std::size_t>(placed[k])];
      bool in_method = false;
      for (const Scope& s : sc)
        in_method = in_method || (s.rank == 2 && s.start <= line && line <= s.end && cls.start <= s.start && s.end <= cls.end);
      if (in_method) continue;
    }
    out.push_back(k);
  }
  return out;
}

// A group the rule may still decide: ambiguous, unqualified, with a proven
// or no receiver name, not a member pool, and left undecided by the tiers
// before it. Only such a group turns a file's import of its name into a
// decision, and only its (file, name) keeps the refusals of that import's
// out-of-reach uses (below); an import of any other name is read for
// nothing. With copies of a tree side by side tier 1 decides most groups
// within their copy first (357,636 of them on two copies of the mixed
// corpus), so the test is made before the imports' references are read.
const std::string kOpenGroup =
    "st.candidate_n > 1 AND st.qualified = 0 AND st.recv_unproven <> 1 AND st.pool_class <> 1\n"
    "   AND " + std::string(kStatsGroupUndecided);

// A scoped pass reads the imports only of the files holding a group the
// rule can decide (ambiguous, unqualified); a full pass reads them all.
std::string own_import_files(const Pass& pass) {
  // The text is appended to a WHERE clause that names `imports` as `i`, hence the leading AND. It
  // tests less than `kOpenGroup`; the full test follows in the EXISTS of the query that uses it.
  if (pass.full()) return {};
  return " AND i.file_id IN (SELECT st.file_id FROM temp.resolve_stats st WHERE st.candidate_n > 1 AND st.qualified = 0)";
}

}  // namespace

// Narrows temp.import_name_target in steps: names with one target, then those whose uses the
// import reaches, then those whose import names the target's module. What is left replaces the
// matching groups in temp.reachable_stats. The order matters, because each step reads only what
// the one before it kept.
db::IndexStatus follow_own_imports(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.import_name_target;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE import_name_target (file_id INTEGER NOT NULL, name TEXT NOT NULL, target_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(bool has_bound_name, db::column_exists(pass.conn, "imports", "bound_name"));
  // Without the `bound_name` column the names a file imports cannot be read, so the rule decides
  // nothing and temp.reachable_stats stays as it was.
  if (!has_bound_name) return {};
  const std::string gen_r = pass.import_generation_filter("r.generation_id", "r.file_id");
  const std::string gen_i = pass.import_generation_filter("i.generation_id", "i.file_id");
  // HAVING admits a name only when its resolved imports agree, so MIN merely picks the one value:
  // targets 7 and 7 give a row with 7, targets 7 and 9 give none. Unresolved imports are left out
  // here and weighed in the reach test.
  VOSSIK_TRY(pass.conn.execute_batch(
      // The names a file imports itself and holds a group of the rule for
      // (ambiguous, unqualified), then their resolved import references.
      "INSERT INTO temp.import_name_target (file_id, name, target_id)\n"
      "SELECT p.file_id, p.name, MIN(r.target_id)\n"
      "  FROM (SELECT DISTINCT i.file_id, i.bound_name AS name FROM imports i WHERE 1 = 1 " + gen_i +
      own_import_files(pass) + ") p\n" + refs_of_pairs("p") + "\n"
      " WHERE r.kind = 'import' AND r.target_id IS NOT NULL " + gen_r + "\n"
      "   AND EXISTS (SELECT 1 FROM temp.resolve_stats st WHERE st.file_id = p.file_id AND st.name = p.name\n"
      "                 AND " + kOpenGroup + ")\n"
      " GROUP BY p.file_id, p.name HAVING COUNT(DISTINCT r.target_id) = 1;"));

  std::map<FileName, std::int64_t> targets;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT file_id, name, target_id FROM temp.import_name_target",
                                    [&](const db::Statement& row) {
                                      targets.emplace(FileName{row.column_int64(0), row.column_text(1)}, row.column_int64(2));
                                    }));
  if (targets.empty()) return {};
  std::map<FileName, NameEntry> names;
  // Imports are read whether resolved or not, since an unresolved one can shadow a resolved one.
  // Uses are read only while they have no target and no qualifier; bindings and method calls are
  // left out.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT r.file_id, r.name, r.kind, r.start_line, r.target_id, r.id FROM temp.import_name_target p\n" +
          refs_of_pairs("p") + "\n"
      " WHERE (r.kind = 'import' OR (r.target_id IS NULL AND r.kind NOT IN ('binding', 'method_call')\n"
      "                              AND r.qualified = 0 AND r.qualifier IS NULL)) " + gen_r,
      [&](const db::Statement& row) {
        NameEntry& e = names[FileName{row.column_int64(0), row.column_text(1)}];
        if (row.column_text(2) == "import") e.imports.push_back(Occurrence{row.column_int64(3), row.column_optional_int64(4)});
        else e.uses.emplace_back(row.column_int64(3), row.column_int64(5));
      }));

  std::unordered_map<std::int64_t, FileFacts> facts;
  // Loads a file's scopes and globs on first demand. The entry is stored only after its queries
  // succeed, so a failure leaves no partial facts behind, and the pointer returned stays valid
  // when the map grows, as elements of an `unordered_map` do not move.
  auto file_facts = [&](std::int64_t file) -> db::IndexResult<const FileFacts*> {
    if (auto it = facts.find(file); it != facts.end()) return &it->second;
    FileFacts f;
    VOSSIK_TRY_ASSIGN(f.lang, pass.conn.query_text("SELECT lang FROM files WHERE id = ?1", file));
    // Modules that start and end on one line are not scopes here. The ORDER BY gives `place` a
    // fixed reading order, on which its choice between equal spans depends.
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT start_line, end_line, kind FROM symbols WHERE file_id = ?1\n"
        "   AND (kind IN ('function', 'method', 'class') OR (kind = 'module' AND end_line > start_line)) ORDER BY id",
        [&](const db::Statement& row) {
          const std::string kind = row.column_text(2);
          f.scopes.push_back(Scope{row.column_int64(0), row.column_int64(1), kind == "module" ? 0 : kind == "class" ? 1 : 2});
        },
        file));
    if (f.lang == "rust") {
      VOSSIK_TRY(pass.conn.for_each_row(
          "SELECT i.start_line, i.module IN ('super::*', 'self::super::*') FROM imports i\n"
          " WHERE i.file_id = ?1 AND i.bound_name = '*' " + gen_i,
          [&](const db::Statement& row) { f.globs.emplace_back(row.column_int64(0), row.column_int64(1) != 0); }, file));
    }
    return &facts.emplace(file, std::move(f)).first->second;
  };

  std::vector<FileName> to_drop;
  std::set<std::int64_t> refused;
  // Names for which temp.reachable_stats already holds a group with exactly one candidate. If some
  // use is out of reach, that earlier answer is kept and the import's is dropped.
  std::set<FileName> single_reachable;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT rs.file_id, rs.name FROM temp.reachable_stats rs JOIN temp.import_name_target p\n"
      "    ON p.file_id = rs.file_id AND p.name = rs.name WHERE rs.candidate_n = 1",
      [&](const db::Statement& row) { single_reachable.emplace(row.column_int64(0), row.column_text(1)); }));
  for (const auto& [key, entry] : names) {
    VOSSIK_TRY(stop_point(pass));
    auto target = targets.find(key);
    // A name without open uses has nothing to speak against it, so its target stays and goes on to
    // the confirmation.
    if (target == targets.end() || entry.uses.empty()) continue;
    VOSSIK_TRY_ASSIGN(const FileFacts* f, file_facts(key.first));
    std::vector<int> placed;
    for (const auto& o : entry.imports) placed.push_back(place(f->scopes, o.line));
    std::vector<int> glob_placed;
    for (const auto& g : f->globs) glob_placed.push_back(place(f->scopes, g.first));
    std::vector<std::int64_t> out_of_reach;
    std::size_t in_reach = 0;
    for (const auto& [line, ref_id] : entry.uses) {
      const std::vector<std::size_t> v = visible(*f, placed, glob_placed, line);
      int innermost = kFileLevel;
      for (std::size_t k : v)
        if (inner_than(f->scopes, placed[k], innermost)) innermost = placed[k];
      bool ok = !v.empty();
      for (std::size_t k : v)
        if (same_span(f->scopes, placed[k], innermost)) ok = ok && entry.imports[k].target == target->second;
      if (ok) ++in_reach;
      else out_of_reach.push_back(ref_id);
    }
    if (out_of_reach.empty()) continue;
    // With some uses in reach the target stands and just the others are refused: of three uses
    // with two in reach, one reference id is recorded. With none in reach the name leaves the rule
    // altogether and no use is refused.
    if (in_reach == 0 || single_reachable.contains(key)) to_drop.push_back(key);
    else refused.insert(out_of_reach.begin(), out_of_reach.end());
  }
  // Prepared once and used again for the unconfirmed names further down. The reset after each run
  // is needed because SQLite takes new bindings only on a reset statement.
  VOSSIK_TRY_ASSIGN(db::Statement drop, pass.conn.prepare("DELETE FROM temp.import_name_target WHERE file_id = ?1 AND name = ?2"));
  for (const auto& key : to_drop) {
    VOSSIK_TRY(drop.bind_all(key.first, key.second));
    VOSSIK_TRY(drop.run());
    drop.reset();
    targets.erase(key);
  }
  // These refusals are provisional: a name can still fail the confirmation, so the end of the
  // function removes those whose name was not decided.
  VOSSIK_TRY_ASSIGN(db::Statement refuse, pass.conn.prepare("INSERT OR IGNORE INTO temp.own_import_refused (ref_id) VALUES (?1)"));
  for (std::int64_t id : refused) {
    VOSSIK_TRY(refuse.bind_all(id));
    VOSSIK_TRY(refuse.run());
    refuse.reset();
  }

  // Confirmation: the import statement must name the target's module.
  std::unordered_set<std::string> tails;
  std::unordered_map<std::string, std::set<std::string>> roots_by_tail;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT pkg_tail, pkg_root FROM temp.file_anch WHERE pkg_tail <> ''",
                                    [&](const db::Statement& row) {
                                      tails.insert(row.column_text(0));
                                      if (auto root = row.column_text(1); !root.empty()) roots_by_tail[row.column_text(0)].insert(root);
                                    }));
  // A tail found under several roots is left out, as it does not tell which package is meant.
  // `tails` keeps every tail, including those without a root.
  std::unordered_map<std::string, std::string> unique_roots;
  for (const auto& [tail, roots] : roots_by_tail)
    if (roots.size() == 1) unique_roots.emplace(tail, *roots.begin());
  struct Row {
    std::int64_t file;
    std::string name;
    std::optional<std::int64_t> rule;
    std::optional<std::string> qualifier;
    std::string lang, path, pkg_dir;
    std::int64_t target;
    std::string target_path;
    bool target_top;
  };
  std::vector<Row> rows;
  // The join on the target's symbol drops unresolved imports, so each row is a resolved import
  // reference. SQLite does not reorder the tables of a CROSS JOIN, which keeps the short list of
  // names as the starting point.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT r.file_id, r.name, " + std::string(pass.has_resolved_by ? "r.resolved_by" : "NULL") +
          ", r.qualifier, f.lang, f.path,\n"
          "       COALESCE((SELECT fp.pkg_dir FROM temp.file_pkg fp WHERE fp.file_id = r.file_id LIMIT 1), ''),\n"
          "       r.target_id, tf.path, t.parent_id IS NULL\n"
          "  FROM temp.import_name_target p" + refs_of_pairs("p") + "\n"
          "  CROSS JOIN files f ON f.id = r.file_id CROSS JOIN symbols t ON t.id = r.target_id\n"
          "  CROSS JOIN files tf ON tf.id = t.file_id\n"
          " WHERE r.kind = 'import' " + gen_r,
      [&](const db::Statement& row) {
        rows.push_back(Row{row.column_int64(0), row.column_text(1), row.column_optional_int64(2), row.column_optional_text(3),
                           row.column_text(4), row.column_text(5), row.column_text(6), row.column_int64(7),
                           row.column_text(8), row.column_int64(9) != 0});
      }));
  // Asks whether a candidate file itself imports the same name with the same target, which makes
  // it a re-export. Where references carry no `resolved_by`, the `AND 0` makes the answer no, and
  // only the target's own file can confirm.
  const std::string confirming_import =
      "SELECT EXISTS(SELECT 1 FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = ?1 AND r.kind = 'import'"
      " AND r.name = ?2 AND r.target_id = ?3 " + (pass.has_resolved_by
                                        ? "AND r.resolved_by IN " + rule_list_sql({rule::kTier1qPass1, rule::kTier1qRelSameFile}) + " "
                                        : std::string("AND 0 ")) +
      gen_r + ")";
  // Kept by name, not by reference: a single unconfirmed import withdraws the target for the whole
  // (file, name), even if another import of it was confirmed.
  std::set<FileName> unconfirmed;
  for (const Row& r : rows) {
    VOSSIK_TRY(stop_point(pass));
    bool confirmed = false;
    if (r.lang == "rust") {
      const std::string qualifier = r.qualifier.value_or("");
      std::string_view q = qualifier;
      while (q.starts_with("::")) q.remove_prefix(2);
      // The first segment of the path: `::serde::de` loses its leading colons and gives `serde`.
      // An import without a qualifier is judged by its own name.
      std::string root(q.substr(0, q.find("::")));
      if (root.empty()) root = r.name;
      std::unordered_set<std::string> names(tails.begin(), tails.end());
      if (!is_local_path_root(root, names)) {
        VOSSIK_TRY_ASSIGN(bool has_module, query_strict_flag(pass.conn,
                                                             "SELECT EXISTS(SELECT 1 FROM symbols WHERE file_id = ?1 AND kind = 'module' AND name = ?2)",
                                                             r.file, root));
        if (!has_module) {
          unconfirmed.emplace(r.file, r.name);
          continue;
        }
      }
    }
    // Comes after the Rust root test on purpose: a path whose root is neither local nor a module
    // of the file is unconfirmed whichever rule resolved it.
    if (r.rule == rule::kTier1qPass1.code || r.rule == rule::kTier1qRelSameFile.code) continue;
    // Stays empty for an import without a qualifier and for languages other than Python and Rust;
    // such an import is then unconfirmed unless one of the two rules above resolved it.
    std::vector<std::string> candidates;
    if (r.lang == "python" && r.qualifier) {
      if (python_module_names_file(r.path, *r.qualifier, r.target_path)) candidates.push_back(r.target_path);
    } else if (r.lang == "rust" && r.qualifier) {
      if (auto files = rust_use_candidate_files(r.path, r.pkg_dir, *r.qualifier, unique_roots)) {
        candidates.push_back(files->first);
        candidates.push_back(files->second);
      }
    }
    for (const auto& c : candidates) {
      // Naming the target's file is enough only for a symbol without a parent. A nested one needs
      // a confirming import in the candidate file.
      if (r.target_top && c == r.target_path) {
        confirmed = true;
        break;
      }
      VOSSIK_TRY_ASSIGN(bool reexport, query_strict_flag(pass.conn, confirming_import, c, r.name, r.target));
      if (reexport) {
        confirmed = true;
        break;
      }
    }
    if (!confirmed) unconfirmed.emplace(r.file, r.name);
  }
  for (const auto& key : unconfirmed) {
    VOSSIK_TRY(drop.bind_all(key.first, key.second));
    VOSSIK_TRY(drop.run());
    drop.reset();
  }

  // The own-import decisions, then the refusals only they can justify.
  const std::string q_groups =
      "SELECT st.file_id, st.name, st.pool_class, st.qualified, st.recv_unproven, p.target_id\n"
      "  FROM temp.resolve_stats st JOIN temp.import_name_target p ON p.file_id = st.file_id AND p.name = st.name\n"
      "  JOIN symbols t ON t.id = p.target_id" + pass.admit("pa_t3i", "t.contribution_id", "exported_candidate") +
      "\n WHERE " + kOpenGroup + "\n"
      "   AND t.lang = st.lang AND (st.pool_class = 0 OR t.kind <> 'field') AND t.kind <> 'impl'\n"
      "   AND NOT (t.kind IN ('type_alias', 'const', 'constant') AND EXISTS (SELECT 1 FROM symbols tp\n"
      "             WHERE tp.id = t.parent_id AND tp.kind = 'impl'))\n"
      "   AND t.id IN (SELECT sid FROM temp.sym_free)\n"
      "   AND (t.file_id = st.file_id OR t.visibility NOT IN ('file', 'local'))";
  // Fixes the list of decided groups before temp.reachable_stats changes, so that the refusals,
  // the delete and the insert below all work from the same rows.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.own_import_q;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE own_import_q (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, target_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.own_import_q " + q_groups + ";"));
  VOSSIK_TRY_ASSIGN(bool any_refused, exists_own_import_refused(pass.conn));
  if (any_refused) {
    // A refusal survives only if its name is among the decided groups and temp.resolve_decisions
    // has nothing for that name in the file. This has to run before the last batch drops
    // own_import_q.
    VOSSIK_TRY(pass.conn.execute_batch(
        // Probed per refused reference: the few refused rows, not every
        // reference of the decided names.
        "DELETE FROM temp.own_import_refused WHERE NOT EXISTS (\n"
        "  SELECT 1 FROM refs r JOIN temp.own_import_q q ON q.file_id = r.file_id AND q.name = r.name\n"
        "   WHERE r.id = own_import_refused.ref_id\n"
        "     AND NOT EXISTS (SELECT 1 FROM temp.resolve_decisions d WHERE d.file_id = r.file_id AND d.name = r.name));"));
  }
  // The old row of each group goes first, so a group that had three reachable candidates ends with
  // one row, `candidate_n` 1 and the import's target.
  return pass.conn.execute_batch(
      "DELETE FROM temp.reachable_stats WHERE (file_id, name, pool_class, qualified, recv_unproven) IN\n"
      "  (SELECT file_id, name, pool_class, qualified, recv_unproven FROM temp.own_import_q);\n"
      "INSERT INTO temp.reachable_stats (file_id, name, pool_class, qualified, recv_unproven, candidate_n, candidate_id)\n"
      "SELECT file_id, name, pool_class, qualified, recv_unproven, 1, target_id FROM temp.own_import_q;\n"
      "DROP TABLE temp.own_import_q;");
}

}  // namespace vossik::indexer::resolve
