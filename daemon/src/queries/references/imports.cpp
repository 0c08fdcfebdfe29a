/*
 * Answers which imports a file contains and which files import a given module or file, from the
 * index's `imports`, `files`, `symbols` and `refs` tables. The first two lookups are exact matches
 * that leave counting and paging to SQL through one shared helper. Finding the importers of a file
 * takes more steps: it derives module keys from the file, gathers candidate imports, settles those
 * the index can place, and judges the rest by key and package. That last judgement happens in
 * memory, so its total and page are cut from the filtered list. Imports refused because their key
 * is ambiguous are reported in a census beside the rows.
 */
#include "queries/references/imports_internal.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "vossik/indexer/resolve/python_modules.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

// A key equal to one of these counts as ambiguous even when no other file declares it: an import
// in another package that matches only `index` is dropped rather than credited to this file.
constexpr std::string_view kGenericStems[] = {"lib", "mod", "app", "main", "index", "mod_rs", "__init__"};

// Reads columns by position, so a statement passed here must select path, module, alias and line
// in that order. The alias may be null.
Result<std::vector<ImportRow>> collect_import_rows(sql::Stmt& st) {
  std::vector<ImportRow> rows;
  rows.reserve(4);
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return rows;
    ImportRow row;
    VOSSIK_TRY_ASSIGN(row.file, st.text(0));
    VOSSIK_TRY_ASSIGN(row.module, st.text(1));
    VOSSIK_TRY_ASSIGN(row.alias, st.opt_text(2));
    VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(3));
    row.line = static_cast<std::uint32_t>(line);
    rows.push_back(std::move(row));
  }
}

// Both statements take `key` as ?1, and the page statement takes the limit as ?2 and the offset as
// ?3. The total comes from its own count, so an offset past the end gives no rows but still the
// full total. The two must filter alike, or the total would not fit the pages.
Result<ImportPage> import_page(indexer::db::Connection& conn, const std::string& count_sql, const std::string& page_sql,
                               const std::string& key, std::uint64_t limit, std::uint64_t offset) {
  ImportPage page;
  VOSSIK_TRY_ASSIGN(std::int64_t total, sql::query_row(conn, count_sql, std::vector<sql::Value>{key},
                                                       [](const sql::Stmt& s) { return s.i64(0); }));
  page.total = static_cast<std::uint64_t>(total);
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, page_sql));
  VOSSIK_TRY(st.bind_values(key, count_bits(limit), offset_bits(offset)));
  VOSSIK_TRY_ASSIGN(page.rows, collect_import_rows(st));
  return page;
}

// The views point into `path` and must not outlive its text. The loop runs one step past the end
// to flush the last segment, and empty segments are skipped: `/a//b.py` gives `a` and `b.py`.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A name to look for in import texts. `declared` is true when it came from a module symbol in the
// file and false for the file's stem; a key of several segments can match only when declared.
struct ModuleKey {
  std::string text;
  bool declared = false;
};

// The file name without its last extension; none for a path without a name.
std::optional<std::string> file_stem(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || !platform::is_valid_utf8(name)) return std::nullopt;
  // Cutting at the last dot would turn `..` into `.`, so it is returned whole.
  if (name == "..") return std::string(name);
  std::size_t dot = name.rfind('.');
  // A leading dot starts a name, not an extension: `.env` stays whole, while `a.tar.gz` gives
  // `a.tar`.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

// Joins the directories ahead of the first conventional source root, judged by the path's text
// alone. `daemon/src/queries/a.cpp` gives `daemon`, `a/b/c.py` has no such root and gives `a/b`,
// and both `src/a.cpp` and `a.py` give the empty package. The root is tested before the slash is
// added, so the result has no trailing slash.
std::string lexical_package_of(std::string_view path) {
  std::vector<std::string_view> segments = path_segments(path);
  if (segments.size() < 2) return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    for (std::string_view root : {"src", "lib", "app", "test", "spec", "tests", "specs", "source"}) {
      if (segments[i] == root) return out;
    }
    if (i) out += '/';
    out.append(segments[i]);
  }
  return out;
}

// Splits at any of the four separators, whatever the language, so texts written differently
// compare equal. Empty pieces are dropped: `std::fs` gives `std` and `fs`, and `../a/b` gives `a`
// and `b`. A text of separators alone gives no segments.
std::vector<std::string> module_path_segments(std::string_view module) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= module.size(); ++i) {
    if (i == module.size() || std::string_view("./\\:").find(module[i]) != std::string_view::npos) {
      std::string_view piece = platform::trim_unicode_whitespace(module.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

// The generation clause stands in both the count and the page, so both see the same rows.
Result<ImportPage> query_imports_of(indexer::db::Connection& conn, const std::string& path, std::uint64_t limit,
                                    std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  const std::string clause = active_generation_clause(scope, "i.generation_id");
  return import_page(conn, "SELECT COUNT(*) FROM imports i JOIN files f ON i.file_id = f.id WHERE f.path = ?1 " + clause,
                     "SELECT f.path, i.module, i.alias, i.start_line\nFROM imports i JOIN files f ON i.file_id = f.id\n"
                     "WHERE f.path = ?1 " +
                         clause + "\nORDER BY i.start_line\nLIMIT ?2 OFFSET ?3",
                     path, limit, offset);
}

// Compares the module text as a whole: asking for `os` does not find an import of `os.path`.
Result<ImportPage> query_importers_of(indexer::db::Connection& conn, const std::string& module, std::uint64_t limit,
                                      std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  const std::string clause = active_generation_clause(scope, "i.generation_id");
  return import_page(conn, "SELECT COUNT(*) FROM imports i WHERE i.module = ?1 " + clause,
                     "SELECT f.path, i.module, i.alias, i.start_line\nFROM imports i JOIN files f ON i.file_id = f.id\n"
                     "WHERE i.module = ?1 " +
                         clause + "\nORDER BY f.path, i.start_line\nLIMIT ?2 OFFSET ?3",
                     module, limit, offset);
}

// An import is kept when it is placed at this file, or when it is unplaced and matches a key
// either from the same package or by a key that is not ambiguous. `total` counts what is kept,
// before paging.
Result<ImportersReply> query_importers_of_file(indexer::db::Connection& conn, const std::string& file,
                                               std::uint64_t limit, std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  ImportersReply reply;
  std::vector<ModuleKey> keys;
  if (auto stem = file_stem(file)) keys.push_back({*stem, false});
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.name FROM symbols s\nJOIN files f ON s.file_id = "
                                                              "f.id\nWHERE f.path = ?1 AND s.kind = 'module' " +
                                                                  active_generation_clause(scope, "s.generation_id") +
                                                                  "\nORDER BY s.start_line"));
    VOSSIK_TRY(st.bind_values(file));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::string name, st.text(0));
      bool known = std::any_of(keys.begin(), keys.end(), [&](const ModuleKey& k) { return k.text == name; });
      if (!known) keys.push_back({std::move(name), true});
    }
  }
  // Without a key the candidate statement below would have an empty `AND ()`, which does not
  // parse.
  if (keys.empty()) return reply;

  const std::string target_package = lexical_package_of(file);
  std::set<std::string> ambiguous;
  for (const auto& k : keys) {
    for (auto stem : kGenericStems) {
      if (k.text == stem) ambiguous.insert(k.text);
    }
  }

  // Files that declare a module under one of the keys.
  std::vector<std::pair<std::string, std::string>> declaring;  // (module name, path)
  {
    std::string list;
    std::vector<sql::Value> values;
    // Numbers one placeholder per key, so that names are bound and not spliced into the SQL: two
    // keys give `?1, ?2`.
    for (const auto& k : keys) {
      values.emplace_back(k.text);
      list += (values.size() > 1 ? ", ?" : "?") + std::to_string(values.size());
    }
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT DISTINCT s.name, f.path\nFROM symbols s JOIN files f "
                                                              "ON s.file_id = f.id\nWHERE s.kind = 'module' AND s.name IN "
                                                              "(" +
                                                                  list + ") " +
                                                                  active_generation_clause(scope, "s.generation_id")));
    VOSSIK_TRY(st.bind(values));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::string name, st.text(0));
      VOSSIK_TRY_ASSIGN(std::string path, st.text(1));
      // The file's own declarations cannot make a key ambiguous, since its path gives the target
      // package itself.
      if (lexical_package_of(path) != target_package) ambiguous.insert(name);
      declaring.emplace_back(std::move(name), std::move(path));
    }
  }

  // Where the index knows which file an import reaches, that decides: a
  // Python module text names its file by the module keys, and an import
  // whose imported name the resolver bound reaches that name's file. Only
  // the imports placed nowhere are left to the key heuristic below.
  std::optional<indexer::resolve::PythonModuleMap> python_modules;
  {
    // The aggregate yields one row even when no file has this path; the language is then null and
    // no Python map is built.
    VOSSIK_TRY_ASSIGN(auto lang, sql::query_row(conn, "SELECT MAX(lang) FROM files WHERE path = ?1",
                                                std::vector<sql::Value>{file},
                                                [](const sql::Stmt& s) { return s.opt_text(0); }));
    if (lang == "python") {
      std::vector<std::string> paths;
      VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::prepare_bound(conn, "SELECT path FROM files WHERE lang = 'python'", {}));
      VOSSIK_TRY(sql::each_row(st, [&](const sql::Stmt& row) -> Status {
        VOSSIK_TRY_ASSIGN(std::string path, row.text(0));
        paths.push_back(std::move(path));
        return {};
      }));
      python_modules.emplace(paths);
    }
  }
  enum class Placed { nowhere, here, elsewhere };
  struct Candidate {
    ImportRow row;
    std::string lang;
    Placed placed = Placed::nowhere;
  };

  // Candidates: a coarse LIKE filter, decided below by whole segments.
  std::vector<Candidate> candidates;
  {
    std::string terms;
    // The file is ?1, so the keys start at ?2, and `OR` is needed only from the third value on:
    // two keys give `i.module LIKE ?2 OR i.module LIKE ?3`.
    std::vector<sql::Value> values{file};
    for (const auto& k : keys) {
      // A `_` or `%` within a key acts as a wildcard here, which only widens the filter.
      values.emplace_back("%" + k.text + "%");
      terms += (values.size() > 2 ? " OR " : "") + std::string("i.module LIKE ?") + std::to_string(values.size());
    }
    // The statement's imported names bound by the resolver: an import
    // reference of the importing file whose qualifier (with its name) is the
    // module text.
    const std::string bound_import =
        "SELECT 1 FROM refs r JOIN symbols t ON t.id = r.target_id WHERE r.file_id = i.file_id AND r.kind = 'import'"
        " AND (r.qualifier = i.module OR r.qualifier || '.' || r.name = i.module OR r.qualifier || CHAR(92) || r.name ="
        " i.module OR r.qualifier || '::' || r.name = i.module) " +
        active_generation_clause(scope, "r.generation_id") + " AND t.file_id ";
    // `bound_import` stops at `t.file_id`, so it is completed twice: with `=` for names bound in
    // this file and with `<>` for names bound in another. The column order must agree with the
    // reads below.
    VOSSIK_TRY_ASSIGN(sql::Stmt st,
                      sql::Stmt::prepare(conn, "SELECT f.path, i.module, i.alias, i.start_line, f.lang,\n"
                                               "  EXISTS (" + bound_import + "= (SELECT id FROM files WHERE path = ?1)),\n"
                                               "  EXISTS (" + bound_import + "<> (SELECT id FROM files WHERE path = ?1))\n"
                                               "FROM imports i JOIN files f ON i.file_id = f.id\nWHERE f.path <> ?1 AND (" +
                                                   terms + ") " + active_generation_clause(scope, "i.generation_id") +
                                                   "\nORDER BY f.path, i.start_line"));
    VOSSIK_TRY(st.bind(values));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      Candidate c;
      VOSSIK_TRY_ASSIGN(c.row.file, st.text(0));
      VOSSIK_TRY_ASSIGN(c.row.module, st.text(1));
      VOSSIK_TRY_ASSIGN(c.row.alias, st.opt_text(2));
      VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(3));
      c.row.line = static_cast<std::uint32_t>(line);
      VOSSIK_TRY_ASSIGN(c.lang, st.text(4));
      VOSSIK_TRY_ASSIGN(std::int64_t here, st.i64(5));
      VOSSIK_TRY_ASSIGN(std::int64_t elsewhere, st.i64(6));
      // `here` wins when a statement's names are bound both in this file and in others: it still
      // imports this file.
      c.placed = here != 0 ? Placed::here : elsewhere != 0 ? Placed::elsewhere : Placed::nowhere;
      if (python_modules && c.lang == "python") {
        const std::vector<std::string> reached = python_modules->files_of(c.row.module, c.row.file);
        // The module map overrides the resolver's answer only when it reaches some file; otherwise
        // the placement above stands.
        if (!reached.empty())
          c.placed = std::find(reached.begin(), reached.end(), file) != reached.end() ? Placed::here : Placed::elsewhere;
      }
      candidates.push_back(std::move(c));
    }
  }

  // Runs parallel to `keys`: the same index serves both.
  std::vector<std::vector<std::string>> key_segments;
  for (const auto& k : keys) key_segments.push_back(module_path_segments(k.text));
  std::vector<ImportRow> kept;
  std::uint64_t dropped = 0;
  std::set<std::string> ambiguous_keys;
  for (auto& candidate : candidates) {
    // Known to reach another file, so it is left out without counting as dropped for ambiguity.
    if (candidate.placed == Placed::elsewhere) continue;
    ImportRow& row = candidate.row;
    if (candidate.placed == Placed::here) {
      kept.push_back(std::move(row));
      continue;
    }
    std::vector<std::string> segments = module_path_segments(row.module);
    std::vector<std::size_t> matched;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto& ks = key_segments[k];
      bool match = false;
      // A single-segment key may stand anywhere in the import, but as a whole segment: `util`
      // matches `pkg.util.io` and not `pkg.utils`.
      if (ks.size() == 1) {
        match = std::find(segments.begin(), segments.end(), ks[0]) != segments.end();
      } else if (ks.size() > 1 && keys[k].declared) {
        // A longer key must equal the whole import: `Foo::Bar` matches `Foo.Bar` but not
        // `Foo.Bar.Baz`.
        match = ks == segments;
      }
      if (match) matched.push_back(k);
    }
    if (matched.empty()) continue;
    // Within the target package a match is enough, even by an ambiguous key.
    if (lexical_package_of(row.file) == target_package) {
      kept.push_back(std::move(row));
      continue;
    }
    // From another package, one matched key that is not ambiguous suffices.
    bool unambiguous =
        std::any_of(matched.begin(), matched.end(), [&](std::size_t k) { return !ambiguous.count(keys[k].text); });
    if (unambiguous) {
      kept.push_back(std::move(row));
      continue;
    }
    ++dropped;
    for (std::size_t k : matched) ambiguous_keys.insert(keys[k].text);
  }

  reply.total = kept.size();
  // The guard keeps the unsigned subtraction from wrapping. With 5 kept, offset 4 and limit 3,
  // `take` is 1.
  if (offset < kept.size()) {
    std::uint64_t take = std::min<std::uint64_t>(limit, kept.size() - offset);
    reply.rows.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(offset)),
                      std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(offset + take)));
  }
  if (dropped > 0) {
    ScopeAmbiguity census;
    census.dropped_importers = dropped;
    census.ambiguous_keys.assign(ambiguous_keys.begin(), ambiguous_keys.end());
    std::set<std::string> paths, roots;
    for (const auto& [name, path] : declaring) {
      // Counts only declarations of keys that cost an importer. Sets are used because one file may
      // declare several of them; a generic stem that no file declares leaves the count at zero.
      if (!ambiguous_keys.count(name)) continue;
      paths.insert(path);
      roots.insert(lexical_package_of(path));
    }
    census.declaring_files = paths.size();
    census.declaring_package_roots.assign(roots.begin(), roots.end());
    reply.scope_ambiguity = std::move(census);
  }
  return reply;
}

}  // namespace vossik::daemon
