// The class a PHP name denotes (temp.php_ref_fqn). PHP reads a class name
// by the file's namespace and `use` imports alone: `\Exception` is the
// global class, `Stream` after `use Amp\...\Stream` is Amp's (and so is the
// `use` itself), a bare `Foo` in namespace `App` is `App\Foo`. A project class of the same short name
// elsewhere is never what such a name means, so the tiers that bind by
// name check their pick against this table (the group tiers, at their
// write-back, and the qualified tier's veto). On Symfony 289 leading
// backslash names and 203 imported vendor names were bound to project
// classes of their last segment.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/chunked_insert_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

struct PhpRef {
  std::int64_t id;
  std::int64_t file_id;
  std::string name;
  bool import;  // a `use` names its class in full, from the root
  bool qualified;
  std::optional<std::string> qualifier;
  std::int64_t line;
};

// What a file's names are read against: its namespaces by first line and
// its imports by the (lower-case) name each binds.
struct PhpFileNames {
  std::vector<std::pair<std::int64_t, std::string>> namespaces;
  std::unordered_map<std::string, std::string> imported;
};

std::string_view strip_leading_backslashes(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  return s;
}

// The namespace a line of the file is in: the last one declared at or
// before it ("" for none).
std::string_view namespace_at(const PhpFileNames& names, std::int64_t line) {
  std::string_view out;
  for (const auto& [start, name] : names.namespaces) {
    if (start > line) break;
    out = name;
  }
  return out;
}

std::string joined(std::string_view head, std::string_view tail) {
  if (head.empty()) return std::string(tail);
  if (tail.empty()) return std::string(head);
  std::string out(head);
  out += '\\';
  out += tail;
  return out;
}

// The fully qualified name, in lower case, that the class name `q\name` (q
// empty for a bare name) denotes in the file at `line`; none for what names
// the object at hand or a value (`self::`, `$x::`).
std::optional<std::string> denoted_name(const PhpRef& r, const PhpFileNames& names) {
  if (!r.qualifier) {
    // `\Foo` keeps no qualifier: the name is global.
    if (r.qualified) return platform::ascii_lower(r.name);
    const auto imported = names.imported.find(platform::ascii_lower(r.name));
    if (imported != names.imported.end()) return imported->second;
    return platform::ascii_lower(joined(namespace_at(names, r.line), r.name));
  }
  const std::string_view q = *r.qualifier;
  if (q.empty() || q.front() == '$') return std::nullopt;
  if (r.import || q.front() == '\\') return platform::ascii_lower(joined(strip_leading_backslashes(q), r.name));
  const auto cut = q.find('\\');
  const std::string head = platform::ascii_lower(q.substr(0, cut));
  if (head == "self" || head == "static" || head == "parent" || head == "$this") return std::nullopt;
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : q.substr(cut + 1);
  if (head == "namespace") return platform::ascii_lower(joined(joined(namespace_at(names, r.line), rest), r.name));
  if (const auto imported = names.imported.find(head); imported != names.imported.end())
    return platform::ascii_lower(joined(joined(imported->second, rest), r.name));
  return platform::ascii_lower(joined(joined(namespace_at(names, r.line), q), r.name));
}

}  // namespace

db::IndexStatus ensure_php_ref_names(Pass& pass) {
  if (pass.php_names_built) return {};
  pass.php_names_built = true;
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.php_ref_fqn;\n" +
      std::string(table::kPhpRefFqn.create)));
  // Without qualifiers no name is known to be written in full.
  if (!pass.has_qualifier) return {};
  // A full pass reads the PHP files' references through the file index
  // (a scan of every reference of the mixed corpus takes 1.2 s); a scoped
  // one those in its scope. A member read through a variable (`$this->x`)
  // names no class.
  const std::string php_files = "(SELECT f.id FROM files f WHERE " + language_list_predicate("f.lang", {"php"}) + ")";
  const std::string from = pass.full() ? "files f CROSS JOIN refs ON refs.file_id = f.id WHERE " +
                                             language_list_predicate("f.lang", {"php"})
                                       : "temp.scope_refs sc CROSS JOIN refs ON refs.id = sc.ref_id WHERE " +
                                             language_list_predicate(pass.lang_expr, {"php"});
  std::vector<PhpRef> refs;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT refs.id, refs.file_id, refs.name, refs.kind = 'import', refs.qualified, " + pass.qualifier_expr +
          ", refs.start_line FROM " + from + " AND " + pass.unresolved() +
          "\n   AND refs.kind IN ('type', 'call', 'read', 'write', 'import')\n"
          "   AND (refs.kind IN ('type', 'call') OR (refs.qualified = 1 AND " + pass.qualifier_expr + " IS NOT NULL))\n"
          "   AND COALESCE(substr(" + pass.qualifier_expr + ", 1, 1), '') <> '$'",
      [&](const db::Statement& row) {
        refs.push_back(PhpRef{row.column_int64(0), row.column_int64(1), row.column_text(2), row.column_int64(3) != 0,
                              row.column_int64(4) != 0, row.column_optional_text(5), row.column_int64(6)});
      }));
  if (refs.empty()) return {};
  std::unordered_map<std::int64_t, PhpFileNames> files;
  for (const PhpRef& r : refs) files.try_emplace(r.file_id);
  const std::string own_files = pass.full() ? " IN " + php_files : " IN (SELECT file_id FROM temp.scope_ref_files)";
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT s.file_id, s.start_line, s.name FROM symbols s WHERE s.kind = 'module' AND s.file_id" + own_files,
      [&](const db::Statement& row) {
        const auto it = files.find(row.column_int64(0));
        if (it != files.end()) it->second.namespaces.emplace_back(row.column_int64(1), row.column_text(2));
      }));
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT i.file_id, i.module, i.bound_name FROM imports i WHERE i.file_id" + own_files + " " +
          pass.import_generation_filter("i.generation_id", "i.file_id"),
      [&](const db::Statement& row) {
        const auto it = files.find(row.column_int64(0));
        const std::string bound = row.column_text(2);
        if (it == files.end() || bound.empty() || bound == "*") return;
        it->second.imported.emplace(platform::ascii_lower(bound),
                                    platform::ascii_lower(strip_leading_backslashes(row.column_text(1))));
      }));
  for (auto& [id, names] : files) std::sort(names.namespaces.begin(), names.namespaces.end());
  std::vector<std::pair<std::int64_t, std::string>> rows;
  rows.reserve(refs.size());
  for (const PhpRef& r : refs) {
    VOSSIK_TRY(stop_point(pass));
    if (auto fqn = denoted_name(r, files.at(r.file_id))) rows.emplace_back(r.id, std::move(*fqn));
  }
  std::sort(rows.begin(), rows.end());
  static const db::ChunkedInsert insert("INSERT INTO temp.php_ref_fqn (ref_id, fqn) VALUES ", 2, {64, 1});
  return insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, rows[i].first));
    return st.bind_static(p + 1, rows[i].second);
  });
}

// The veto alone left a name whose short name several classes share
// unbound although its full name picks one: on Symfony 2,188 type
// references (`extends FileLoader` after `use ...\Config\Loader\FileLoader`,
// beside four other FileLoaders), and every call inherited through such a
// parent with them. A `call` row is a class's only as the call of `new C`,
// whose type reference of the name sits on its line.
db::IndexResult<std::uint64_t> bind_php_full_names(Pass& pass) {
  VOSSIK_TRY(ensure_php_ref_names(pass));
  VOSSIK_TRY_ASSIGN(const bool any, pass.conn.exists("SELECT 1 FROM temp.php_ref_fqn"));
  if (!any) return std::uint64_t{0};
  // The candidates are the project's PHP classes, listed first: joined by
  // name from every reference, SQLite read each symbol of that name in
  // every language (`count`, `get`) to find the few PHP classes among them.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.php_fqn_decisions; DROP TABLE IF EXISTS temp.php_classes;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE php_classes (name TEXT NOT NULL, id INTEGER NOT NULL, qualified_name TEXT,\n"
      "  PRIMARY KEY (name, id)) WITHOUT ROWID;\n"
      "INSERT INTO temp.php_classes (name, id, qualified_name)\n"
      "SELECT s.name, s.id, s.qualified_name FROM symbols s" +
      pass.admit("pa_pf", "s.contribution_id", "type_position_candidate") +
      "\n WHERE s.kind IN ('class', 'interface', 'trait', 'enum') AND s.lang = 'php';\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE php_fqn_decisions (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL,\n"
      "  rule INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.php_fqn_decisions (ref_id, target_id, rule)\n"
      "SELECT pf.ref_id, min(s.id), " + rule_sql(rule::kTypeFqn) + " FROM temp.php_ref_fqn pf CROSS JOIN refs ON refs.id = pf.ref_id\n"
      "  CROSS JOIN temp.php_classes s ON s.name = refs.name\n"
      " WHERE " + pass.unresolved() + " AND refs.kind IN ('type', 'call')\n"
      "   AND lower(s.qualified_name) = pf.fqn\n"
      "   AND (refs.kind = 'type' OR EXISTS (SELECT 1 FROM refs t WHERE t.file_id = refs.file_id\n"
      "          AND t.start_line = refs.start_line AND t.name = refs.name AND t.kind = 'type'))\n"
      " GROUP BY pf.ref_id HAVING count(*) = 1;"));
  VOSSIK_TRY_ASSIGN(const std::uint64_t bound, execute_single(pass.conn, pass.apply_ref_decisions("php_fqn_decisions")));
  // Marked for the group tiers' count at their write-back, which these
  // names, bound before it, no longer reach.
  VOSSIK_TRY(pass.conn.execute_batch(
      "UPDATE temp.php_ref_fqn SET bound = 1 WHERE ref_id IN (SELECT ref_id FROM temp.php_fqn_decisions);\n"
      "DROP TABLE temp.php_fqn_decisions; DROP TABLE temp.php_classes;"));
  return bound;
}

std::string php_name_mismatch_sql(std::string_view ref_id, std::string_view target) {
  const std::string t(target);
  return "EXISTS (SELECT 1 FROM temp.php_ref_fqn pf WHERE pf.ref_id = " + std::string(ref_id) +
         " AND pf.fqn <> lower(COALESCE(" + t + ".qualified_name, '')))";
}

}  // namespace vossik::indexer::resolve
