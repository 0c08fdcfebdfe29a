// The re-export walks of TypeScript and JavaScript imports (part of stage
// "import_rel_build"). A module's re-exports are read off its stored rows: an
// `export { A } from './a'` is an import row binding A with an import
// reference of A qualified by './a'; `export { A as B } from './a'` binds B
// with the reference of A; `export * from './a'` is a row binding nothing,
// told apart from a bare `import './a'` by its statement's text.
#include "resolve/imports/script_reexports_internal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/schema_helpers_internal.hpp"
#include "files/paths_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

struct Declaration {
  std::int64_t id = 0;
  bool exported = false;
};

struct ImportRow {
  std::string module;
  bool aliased = false;  // binds a name (else a bare import or a star export)
  std::string bound;
  std::int64_t line = 0;
};

struct ImportRef {
  std::int64_t id = 0;
  std::string name;
  std::string qualifier;
  std::int64_t line = 0;
};

// The import references of `file` that name their module.
db::IndexStatus read_import_refs(Pass& pass, std::int64_t file, std::vector<ImportRef>& out) {
  return pass.conn.for_each_row(
      "SELECT r.id, r.name, r.qualifier, r.start_line FROM refs r WHERE r.file_id = ?1 AND r.kind = 'import'\n"
      "   AND r.qualifier IS NOT NULL " + pass.import_generation_filter("r.generation_id", "r.file_id"),
      [&](const db::Statement& row) {
        out.push_back(ImportRef{row.column_int64(0), row.column_text(1), row.column_text(2), row.column_int64(3)});
      },
      file);
}

// What the walks read of one module file, read once per pass.
struct ModuleRows {
  std::string path;
  std::map<std::string, std::vector<Declaration>, std::less<>> declared;  // top-level names
  std::vector<ImportRow> rows;
  // The rows binding each name, and those binding none, by index.
  std::unordered_map<std::string, std::vector<std::size_t>> named;
  std::vector<std::size_t> unnamed;
  std::vector<ImportRef> refs;
  // `taken_name` of each row, once asked.
  std::vector<std::optional<std::optional<std::string>>> taken;
  // The file each row's specifier names, once asked.
  std::vector<std::optional<std::optional<std::int64_t>>> resolved;
  bool text_read = false;
  std::optional<std::string> text;  // none: unreadable, or not the file's whole current text
  std::vector<std::size_t> line_starts;
  // `default_export_name`, once asked.
  std::optional<std::optional<std::string>> default_name;
};

// Where a chain ended: the declarations of the name in each file reached.
// `cut`: a walk below was stopped at a pair already on its path or at the
// depth bound, so the answer depends on the path it was asked from.
struct Ends {
  std::map<std::int64_t, std::vector<Declaration>> files;
  bool complete = true;
  bool cut = false;
  void merge(const Ends& other) {
    for (const auto& [file, decls] : other.files) files.emplace(file, decls);
    complete = complete && other.complete;
    cut = cut || other.cut;
  }
};

bool relative(std::string_view module) { return module.starts_with('.'); }

// Whether line `line` (1-based) of `text`, whose lines start at
// `line_starts`, starts past white space with `word`.
bool line_starts_with(std::string_view text, const std::vector<std::size_t>& line_starts, std::int64_t line,
                      std::string_view word) {
  if (line < 1 || static_cast<std::size_t>(line) > line_starts.size()) return false;
  std::size_t at = line_starts[static_cast<std::size_t>(line - 1)];
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  return text.substr(at).starts_with(word);
}

class Walker {
 public:
  Walker(Pass& pass, const SpecifierFile& specifier_file) : pass_(pass), specifier_file_(specifier_file) {}

  db::IndexResult<ModuleRows*> rows_of(std::int64_t file) {
    if (auto it = modules_.find(file); it != modules_.end()) return it->second.get();
    auto m = std::make_unique<ModuleRows>();
    VOSSIK_TRY(pass_.conn.for_each_row("SELECT path FROM files WHERE id = ?1",
                                       [&](const db::Statement& row) { m->path = row.column_text(0); }, file));
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT s.id, s.name, s.visibility = 'exported' FROM symbols s WHERE s.file_id = ?1 AND s.parent_id IS NULL",
        [&](const db::Statement& row) {
          m->declared[row.column_text(1)].push_back(Declaration{row.column_int64(0), row.column_int64(2) != 0});
        },
        file));
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT i.module, i.alias IS NOT NULL AND trim(i.alias) <> '', i.bound_name, i.start_line FROM imports i\n"
        " WHERE i.file_id = ?1 " + pass_.import_generation_filter("i.generation_id", "i.file_id"),
        [&](const db::Statement& row) {
          m->rows.push_back(ImportRow{row.column_text(0), row.column_int64(1) != 0, row.column_text(2), row.column_int64(3)});
        },
        file));
    VOSSIK_TRY(read_import_refs(pass_, file, m->refs));
    m->taken.resize(m->rows.size());
    m->resolved.resize(m->rows.size());
    for (std::size_t k = 0; k < m->rows.size(); ++k) {
      if (m->rows[k].aliased) m->named[m->rows[k].bound].push_back(k);
      else m->unnamed.push_back(k);
    }
    return modules_.emplace(file, std::move(m)).first->second.get();
  }

  // The name a module's row that binds `row.bound` takes from its module:
  // the import reference of the statement (between its line and the next
  // statement's) that names it, or the one left once the names the
  // statement binds are taken out (`export { A as B }`); none for a
  // namespace or default binding, which names no declaration.
  static std::optional<std::string> taken_name(const ModuleRows& m, const ImportRow& row) {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    std::set<std::string_view> bound_here;
    for (const ImportRow& r : m.rows) {
      if (r.line > row.line) next = std::min(next, r.line);
      if (r.line == row.line && r.module == row.module && r.aliased) bound_here.insert(r.bound);
    }
    std::optional<std::string> other;
    std::size_t others = 0;
    for (const ImportRef& ref : m.refs) {
      if (ref.qualifier != row.module || ref.line < row.line || ref.line >= next) continue;
      if (ref.name == row.bound) return ref.name;
      if (!bound_here.contains(ref.name)) {
        other = ref.name;
        ++others;
      }
    }
    if (others == 1) return other;
    return std::nullopt;
  }

  // Whether the row binding nothing is an `export * from` (else a bare
  // import); none when the file's text cannot be read.
  db::IndexResult<std::optional<bool>> is_star_export(std::int64_t file, const ImportRow& row) {
    VOSSIK_TRY(read_text(file));
    const ModuleRows& m = *modules_.at(file);
    if (!m.text) return std::optional<bool>();
    return std::optional<bool>(line_starts_with(*m.text, m.line_starts, row.line, "export"));
  }

  // The top-level name a module's `export default` statement names
  // (`export default NodeBuilder;`, `export default class NodeBuilder`), which
  // `export { default as NodeBuilder } from './NodeBuilder.js'` passes on;
  // none when the module has no such statement, or more than one, or its
  // text cannot be read.
  db::IndexResult<std::optional<std::string>> default_export_name(std::int64_t file) {
    ModuleRows& m = *modules_.at(file);
    if (!m.default_name) {
      VOSSIK_TRY(read_text(file));
      m.default_name = default_statement_name(m);
    }
    return *m.default_name;
  }

  static std::optional<std::string> default_statement_name(const ModuleRows& m) {
    if (!m.text) return std::nullopt;
    std::optional<std::string> found;
    for (std::size_t line = 1; line <= m.line_starts.size(); ++line) {
      if (!line_starts_with(*m.text, m.line_starts, static_cast<std::int64_t>(line), "export default ")) continue;
      const std::size_t end = line < m.line_starts.size() ? m.line_starts[line] : m.text->size();
      std::string_view rest = std::string_view(*m.text).substr(m.line_starts[line - 1], end - m.line_starts[line - 1]);
      rest.remove_prefix(rest.find("export default ") + 15);
      for (std::string_view word : {"abstract ", "async ", "class ", "function ", "function* ", "function * "}) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        if (rest.starts_with(word)) rest.remove_prefix(word.size());
      }
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) != 0 || rest[n] == '_' || rest[n] == '$')) ++n;
      const std::string_view word = rest.substr(0, n);
      // `export default class extends Base {}` names nothing.
      if (n == 0 || std::isdigit(static_cast<unsigned char>(rest[0])) != 0 || word == "extends" || found)
        return std::nullopt;
      found = std::string(word);
    }
    return found;
  }

  db::IndexStatus read_text(std::int64_t file) {
    ModuleRows& m = *modules_.at(file);
    if (!m.text_read) {
      m.text_read = true;
      VOSSIK_TRY(pass_.conn.for_each_row(
          "SELECT ft.content FROM files_fts ft WHERE ft.rowid = ?1\n"
          "   AND length(CAST(ft.content AS BLOB)) = (SELECT f.size FROM files f WHERE f.id = ?1)",
          [&](const db::Statement& r) {
            if (!r.is_null(0)) m.text = r.column_text(0);
          },
          file));
      if (m.text) {
        m.line_starts.push_back(0);
        for (std::size_t at = m.text->find('\n'); at != std::string::npos; at = m.text->find('\n', at + 1))
          m.line_starts.push_back(at + 1);
      }
    }
    return {};
  }

  db::IndexResult<std::optional<std::int64_t>> row_file(ModuleRows& m, std::size_t k) {
    if (!m.resolved[k]) {
      VOSSIK_TRY_ASSIGN(const auto next, specifier_file_(m.path, m.rows[k].module));
      m.resolved[k] = next;
    }
    return *m.resolved[k];
  }

  // Adds where `name` asked of the module row `k` of `m` names ends; a
  // module outside the project, or one no file answers, ends nowhere known.
  db::IndexStatus follow(ModuleRows& m, std::size_t k, const std::string& name,
                         std::set<std::pair<std::int64_t, std::string>>& path, Ends& ends) {
    if (!relative(m.rows[k].module)) {
      ends.complete = false;
      return {};
    }
    VOSSIK_TRY_ASSIGN(const auto next, row_file(m, k));
    if (!next) {
      ends.complete = false;
      return {};
    }
    VOSSIK_TRY_ASSIGN(const Ends sub, ask(*next, name, path));
    ends.merge(sub);
    return {};
  }

  // Where `name` asked of `file` ends. `path` holds the pairs being followed.
  db::IndexResult<Ends> ask(std::int64_t file, const std::string& name, std::set<std::pair<std::int64_t, std::string>>& path) {
    VOSSIK_TRY(stop_point(pass_));
    VOSSIK_TRY_ASSIGN(ModuleRows* m, rows_of(file));
    Ends ends;
    if (auto own = m->declared.find(name); own != m->declared.end()) {
      ends.files.emplace(file, own->second);
      return ends;
    }
    if (name == "default") {
      VOSSIK_TRY_ASSIGN(const auto named_default, default_export_name(file));
      if (named_default) {
        if (auto own = m->declared.find(*named_default); own != m->declared.end()) {
          ends.files.emplace(file, own->second);
          return ends;
        }
      }
    }
    if (auto memo = memo_.find({file, name}); memo != memo_.end()) return memo->second;
    if (path.size() >= kMaxReexportDepth || !path.emplace(file, name).second) {
      ends.complete = false;
      ends.cut = true;
      return ends;
    }
    const auto named_rows = m->named.find(name);
    const bool named = named_rows != m->named.end();
    for (std::size_t k : named ? named_rows->second : std::vector<std::size_t>{}) {
      const ImportRow& row = m->rows[k];
      if (!m->taken[k]) m->taken[k] = taken_name(*m, row);
      const std::optional<std::string>& taken = *m->taken[k];
      if (!taken) {
        ends.complete = false;
        continue;
      }
      VOSSIK_TRY(follow(*m, k, *taken, path, ends));
    }
    // A name the module binds itself is not looked for in its star exports,
    // nor is `default`, which `export *` never passes on.
    if (!named && name != "default") {
      for (std::size_t k : m->unnamed) {
        const ImportRow& row = m->rows[k];
        VOSSIK_TRY_ASSIGN(const auto star, is_star_export(file, row));
        if (!star) {
          ends.complete = false;
          continue;
        }
        if (*star) VOSSIK_TRY(follow(*m, k, name, path, ends));
      }
    }
    path.erase({file, name});
    // An index file passes most names on to many importers: each chain is
    // walked once a pass, unless a cut made its answer the path's own.
    if (!ends.cut) memo_.emplace(std::pair{file, name}, ends);
    return ends;
  }

 private:
  Pass& pass_;
  const SpecifierFile& specifier_file_;
  std::unordered_map<std::int64_t, std::unique_ptr<ModuleRows>> modules_;
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::string>& k) const noexcept {
      return std::hash<std::string>{}(k.second) ^ (std::hash<std::int64_t>{}(k.first) * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::string>, Ends, PairHash> memo_;
};

// Whether every base `relative_import_bases` gives for the specifier ends
// in a segment of the specifier's own: a "./" or "../" specifier some of
// whose segments stay once its ".." segments took back what they can of
// those before them (the other ".." climb the importer's directory). Such a
// base's key holds, as the start of its last segment, a segment of the
// specifier's text (a key is its base, or its base without a source
// extension); any other base is the importer's directory or one above it.
bool ends_in_own_segment(std::string_view spec) {
  if (!spec.starts_with("./") && !spec.starts_with("../")) return false;
  std::size_t own = 0;
  for (const std::string_view seg : files::split_path(spec)) {
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") ++own;
    else if (own > 0) --own;
  }
  return own > 0;
}

}  // namespace

db::IndexStatus follow_script_reexports(Pass& pass, const std::vector<ScriptImport>& imports,
                                        const SpecifierFile& specifier_file) {
  if (imports.empty() || !pass.has_qualifier) return {};
  Walker walker(pass, specifier_file);
  // A statement importing several names is a row per name: each import once.
  std::map<std::int64_t, std::map<std::string, std::int64_t>> by_file;
  for (const ScriptImport& imp : imports) by_file[imp.file_id].emplace(imp.module, imp.target_file);
  std::set<std::tuple<std::int64_t, std::string, std::int64_t>> reach;
  std::vector<std::pair<std::int64_t, std::int64_t>> bound;  // (import reference, declaration)
  std::uint64_t walks = 0;
  for (const auto& [file, list] : by_file) {
    std::vector<ImportRef> names;
    VOSSIK_TRY(read_import_refs(pass, file, names));
    for (const auto& [module, target_file] : list) {
      VOSSIK_TRY_ASSIGN(const ModuleRows* target, walker.rows_of(target_file));
      for (const ImportRef& n : names) {
        if (n.qualifier != module || target->declared.contains(n.name)) continue;
        std::set<std::pair<std::int64_t, std::string>> path;
        ++walks;
        VOSSIK_TRY_ASSIGN(const Ends ends, walker.ask(target_file, n.name, path));
        if (!ends.complete || ends.files.size() != 1) continue;
        const auto& [end_file, decls] = *ends.files.begin();
        reach.emplace(file, n.name, end_file);
        if (decls.size() == 1 && decls.front().exported) bound.emplace_back(n.id, decls.front().id);
      }
    }
  }
  for (const auto& [file, name, target] : reach) {
    VOSSIK_TRY(pass.conn.execute("INSERT OR IGNORE INTO temp.reexport_reach (file_id, name, target_file) VALUES (?1, ?2, ?3)",
                                 file, name, target));
  }
  std::uint64_t written = 0;
  if (!bound.empty()) {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.reexport_refs;\n"
        // scratch: private to this stage
        "CREATE TEMP TABLE reexport_refs (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL) WITHOUT ROWID;"));
    for (const auto& [ref, target] : bound) {
      VOSSIK_TRY(pass.conn.execute("INSERT OR IGNORE INTO temp.reexport_refs (ref_id, target_id) VALUES (?1, ?2)", ref,
                                   target));
    }
    VOSSIK_TRY_ASSIGN(written, execute_single(pass.conn,
                                   "UPDATE refs SET " +
                                   pass.write_back("(SELECT d.target_id FROM temp.reexport_refs d WHERE d.ref_id = refs.id)",
                                                   rule_sql(rule::kTier1qPass1)) +
                                   "\n WHERE refs.id IN (SELECT ref_id FROM temp.reexport_refs) AND " + pass.unresolved() +
                                   " " + pass.scope_filter));
    VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.reexport_refs;"));
  }
  pass.counts.script_reexport += written;
  VOSSIK_DEBUG(kTarget, "script re-exports followed", log::field("walks", walks),
               log::field("reach", static_cast<std::uint64_t>(reach.size())), log::field("bound", written));
  return {};
}

db::IndexResult<bool> some_script_import_names(db::Connection& conn, const std::vector<std::string>& keys) {
  std::vector<std::string_view> names;
  for (const std::string& key : keys) names.push_back(std::string_view(key).substr(key.rfind('/') + 1));
  std::vector<std::int64_t> maybe;
  VOSSIK_TRY(conn.for_each_row("SELECT id, module FROM imports WHERE module GLOB '.*'", [&](const db::Statement& row) {
    const std::string_view module = row.column_text_view(1);
    if (!ends_in_own_segment(module) ||
        std::any_of(names.begin(), names.end(), [&](std::string_view n) { return module.find(n) != std::string_view::npos; }))
      maybe.push_back(row.column_int64(0));
  }));
  const std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  VOSSIK_TRY_ASSIGN(db::Statement one,
                    conn.prepare("SELECT f.path, i.module FROM imports i JOIN files f ON f.id = i.file_id\n"
                                 " WHERE i.id = ?1 AND f.lang IN ('typescript', 'tsx', 'javascript')"));
  for (const std::int64_t id : maybe) {
    VOSSIK_TRY(one.bind_all(id));
    VOSSIK_TRY_ASSIGN(const bool found, one.step());
    bool names_one = false;
    if (found)
      for (const std::string& base : relative_import_bases(one.column_text_view(0), one.column_text_view(1)))
        names_one = names_one || wanted.contains(relative_base_key(base));
    one.reset();
    if (names_one) return true;
  }
  return false;
}

db::IndexStatus collect_reexport_risk(db::Connection& conn) {
  VOSSIK_TRY(conn.execute_batch("DROP TABLE IF EXISTS temp.reexport_risk;\n" + std::string(table::kReexportRisk.create)));
  VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_paths"}));
  if (!noted) return {};
  std::vector<std::string> frontier;
  // A specifier ends at the first of its candidates that is a file
  // (module_file_candidates), so a walk through files the batch left alone
  // ends elsewhere only where one of them has a specifier one of whose
  // candidates came, went or was rewritten: a noted path of any language (a
  // barrel's `./helpers` finds `web/helpers.py` before
  // `web/helpers/index.js`, and moving the Python module moves every walk
  // through the barrel). Each such candidate has one of the keys
  // `relative_base_keys_naming` gives for its path, the key of the
  // specifier's base. A file holding such a specifier is a changed module
  // for the walks that pass through it, named in turn by the keys of its
  // own path.
  VOSSIK_TRY(conn.for_each_row("SELECT path FROM temp.noted_paths", [&](const db::Statement& row) {
    for (std::string& s : relative_base_keys_naming(row.column_text(0))) frontier.push_back(std::move(s));
  }));
  if (frontier.empty()) return {};
  // The walk takes in no import unless one is named by a key of the first
  // frontier: without one, the walk's first round adds nothing and it ends.
  VOSSIK_TRY_ASSIGN(const bool named, some_script_import_names(conn, frontier));
  if (!named) return {};
  struct Row {
    std::int64_t file;
    std::string path;
    std::string module;
  };
  // Each relative import of a script file once, with the file's path: the
  // scripts' paths first, then the relative imports off the index of the
  // specifiers. Read as one join from the scripts' files to their imports,
  // they took 42 ms when three.js's `Mesh.js` moves on the mixed corpus
  // (23,670 of its 38,913 relative imports), against 28 ms.
  std::unordered_map<std::int64_t, std::string> script_paths;
  VOSSIK_TRY(conn.for_each_row("SELECT id, path FROM files WHERE lang IN ('typescript', 'tsx', 'javascript')",
                               [&](const db::Statement& row) { script_paths.emplace(row.column_int64(0), row.column_text(1)); }));
  std::set<std::pair<std::int64_t, std::string>, std::less<>> relative;
  VOSSIK_TRY(conn.for_each_row("SELECT file_id, module FROM imports WHERE module GLOB '.*'", [&](const db::Statement& row) {
    const std::int64_t file = row.column_int64(0);
    if (script_paths.contains(file)) relative.emplace(file, row.column_text(1));
  }));
  std::vector<Row> rows;
  rows.reserve(relative.size());
  for (const auto& [file, module] : relative) rows.push_back(Row{file, script_paths.at(file), module});
  std::unordered_map<std::string, std::vector<std::size_t>> by_stem;
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (const std::string& base : relative_import_bases(rows[k].path, rows[k].module))
      by_stem[std::string(relative_base_key(base))].push_back(k);
  std::set<std::pair<std::int64_t, std::string>> risk;
  std::unordered_set<std::string> seen(frontier.begin(), frontier.end());
  for (std::size_t depth = 0; depth < kMaxReexportDepth && !frontier.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& stem : frontier) {
      auto it = by_stem.find(stem);
      if (it == by_stem.end()) continue;
      for (std::size_t k : it->second) {
        risk.emplace(rows[k].file, rows[k].module);
        for (std::string& s : relative_base_keys_naming(rows[k].path))
          if (seen.insert(s).second) next.push_back(std::move(s));
      }
    }
    frontier = std::move(next);
  }
  for (const auto& [file, module] : risk)
    VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.reexport_risk (file_id, module) VALUES (?1, ?2)", file, module));
  return conn.execute_batch(
      "INSERT OR IGNORE INTO temp.refill_refs (ref_id, old_target)\n"
      "SELECT r.id, r.target_id FROM temp.reexport_risk k CROSS JOIN refs i ON i.file_id = k.file_id\n"
      "  CROSS JOIN refs r ON r.file_id = k.file_id AND r.name = i.name\n"
      " WHERE i.kind = 'import' AND i.qualifier = k.module AND r.target_id IS NOT NULL;");
}

db::IndexStatus take_reexport_risk_scope(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const bool collected, db::temp_tables_exist(conn, {"reexport_risk"}));
  if (!collected) return {};
  return conn.execute_batch(
      "INSERT OR IGNORE INTO temp.scope_refs (ref_id, old_target)\n"
      "SELECT r.id, NULL FROM temp.reexport_risk k CROSS JOIN refs i ON i.file_id = k.file_id\n"
      "  CROSS JOIN refs r ON r.file_id = k.file_id AND r.name = i.name\n"
      " WHERE i.kind = 'import' AND i.qualifier = k.module AND r.target_id IS NULL;\n"
      "DROP TABLE temp.reexport_risk;");
}

}  // namespace vossik::indexer::resolve
