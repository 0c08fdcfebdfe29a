// Stage "local_scope": the local-scope fact tables that the decision
// application and the qualified tier read: module-level and free symbols,
// references a local scope or an alias import shadows, qualifiers whose head
// is a local, and pytest fixture parameters with the fixture each receives.
#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_map>

#include "resolve/local_scope_internal.hpp"
#include "resolve/pass_internal.hpp"
#include "db/kept_outline_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// Dropping first gives each pass empty fact tables. They exist even when build_facts returns
// early, so a later statement that reads them still finds them. The reference id is the key, so a
// reference has at most one row in each table.
constexpr std::string_view kCreateTables =
    "DROP TABLE IF EXISTS temp.shadow_local; DROP TABLE IF EXISTS temp.shadow_alias;\n"
    "DROP TABLE IF EXISTS temp.local_head; DROP TABLE IF EXISTS temp.fixture_bind;\n"
    "DROP TABLE IF EXISTS temp.fixture_param;\n"
    "CREATE TEMP TABLE shadow_local (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE shadow_alias (ref_id INTEGER PRIMARY KEY, file_level INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE local_head (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE fixture_bind (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE fixture_param (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;";

struct Candidate {
  std::int64_t id = 0;
  std::int64_t line = 0;
  std::int64_t col = 0;
  std::string name;
  // Decides the path: a candidate with a qualifier can only reach local_head, one without is
  // tested against the alias imports and then the local names.
  std::optional<std::string> qualifier;
  std::int64_t roles = 0;
  std::string kind;
};

struct FileGroup {
  std::string lang;
  std::string path;
  std::vector<Candidate> candidates;
};

bool is_alias_language(std::string_view lang) {
  return lang == "python" || lang == "rust" || lang == "csharp" || lang == "php";
}

bool is_separator(char c) { return c == '.' || c == '/' || c == ':' || c == '\\'; }

// Module-level symbols (every ancestor a module or a namespace) and free
// ones (module-level, neither field nor method) stay on the connection from
// one pass to the next. A symbol's standing follows from its parent chain,
// which lies in its own file, so a scoped pass whose writer noted every
// deleted symbol since the last pass (on this connection: the notes drop the
// tables whenever they start anew) drops the deleted ones and reads only the
// symbols of the files written since. Any other pass reads every symbol.
db::IndexResult<bool> module_level_kept(Pass& pass) {
  if (pass.full()) return false;
  VOSSIK_TRY_ASSIGN(db::WriterNotesState notes, db::writer_notes_state(pass.conn));
  // Without a complete list of deletions, rows of deleted symbols could stay behind in the kept
  // tables, so everything is read again.
  if (!notes.valid || !notes.counts_complete) return false;
  VOSSIK_TRY_ASSIGN(std::int64_t tables, pass.conn.query_int64("SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'table'"
                                                               " AND name IN ('sym_modlevel', 'sym_free')"));
  // One table without the other is not enough; both are then rebuilt.
  return tables == 2;
}

db::IndexStatus fill_module_level(Pass& pass) {
  VOSSIK_TRY_ASSIGN(const bool kept, module_level_kept(pass));
  if (kept) {
    // The deletes must come before the inserts below. If SQLite gives a deleted symbol's id to a
    // new one, the old row goes here and the new symbol is judged afresh; in the reverse order its
    // row would be lost.
    VOSSIK_TRY(pass.conn.execute_batch(
        "DELETE FROM temp.sym_modlevel WHERE sid IN (SELECT sid FROM temp.deleted_symbols);\n"
        "DELETE FROM temp.sym_free WHERE sid IN (SELECT sid FROM temp.deleted_symbols);"));
  } else {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.sym_modlevel; DROP TABLE IF EXISTS temp.sym_free;\n"
        "CREATE TEMP TABLE sym_modlevel (sid INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
        "CREATE TEMP TABLE sym_free (sid INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  }
  struct Sym {
    std::optional<std::int64_t> parent;
    bool container = false;  // a module or a namespace
    bool member = false;     // a field or a method
  };
  std::unordered_map<std::int64_t, Sym> symbols;
  // In SQLite a CROSS JOIN fixes the join order, so the scoped query starts from the files in
  // scope and looks up their symbols, not the other way round.
  VOSSIK_TRY(pass.conn.for_each_row(
      kept ? "SELECT s.id, s.parent_id, s.kind FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id"
           : "SELECT id, parent_id, kind FROM symbols",
      [&](const db::Statement& row) {
        const std::string kind = row.column_text(2);
        symbols.emplace(row.column_int64(0), Sym{row.column_optional_int64(1), kind == "module" || kind == "namespace",
                                                 kind == "field" || kind == "method"});
      }));
  std::vector<std::pair<std::int64_t, bool>> module_level;  // (id, free)
  for (const auto& [id, sym] : symbols) {
    bool at_module_level = true;
    std::optional<std::int64_t> parent = sym.parent;
    // The walk goes up until the parents run out or one is neither a module nor a namespace. A
    // function in a class or in another function therefore fails at its first parent. The depth
    // limit ends a chain that loops or is very deep, and the symbol then doesn't count as module
    // level.
    for (int depth = 0; parent; ++depth) {
      if (depth == 64) {
        at_module_level = false;
        break;
      }
      auto it = symbols.find(*parent);
      // A parent that isn't among the symbols read ends the chain like a missing one, and the
      // symbol stays at module level.
      if (it == symbols.end()) break;
      if (!it->second.container) {
        at_module_level = false;
        break;
      }
      parent = it->second.parent;
    }
    // A method whose direct parent is a namespace at the top of the file enters sym_modlevel but
    // not sym_free.
    if (at_module_level) module_level.emplace_back(id, !sym.member);
  }
  // In key order the inserts append to the tables' trees.
  std::sort(module_level.begin(), module_level.end());
  VOSSIK_TRY_ASSIGN(db::Statement insert, pass.conn.prepare("INSERT OR IGNORE INTO temp.sym_modlevel (sid) VALUES (?1)"));
  VOSSIK_TRY_ASSIGN(db::Statement insert_free, pass.conn.prepare("INSERT OR IGNORE INTO temp.sym_free (sid) VALUES (?1)"));
  for (const auto& [id, free] : module_level) {
    insert.reset();
    VOSSIK_TRY(insert.bind_all(id));
    VOSSIK_TRY(insert.run());
    if (!free) continue;
    insert_free.reset();
    VOSSIK_TRY(insert_free.bind_all(id));
    VOSSIK_TRY(insert_free.run());
  }
  return {};
}

// The statements every file reuses.
struct FileReads {
  db::Statement spans;
  db::Statement aliases;
  db::Statement functions;
  db::Statement bindings;
  db::Statement insert_alias;
  db::Statement insert_local;
  db::Statement insert_head;
  db::Statement insert_param;
  db::Statement insert_bind;
};

// The reset after each run lets the same statement take new values for the next row; SQLite
// refuses to bind to a statement that has been stepped and not reset.
db::IndexStatus run(db::Statement& st) {
  VOSSIK_TRY(st.run());
  st.reset();
  return {};
}

}  // namespace

// Trailing separators are dropped first, so "a/b/" gives "b", as "a.b" and "a::b" do. A module
// without separators is returned whole, and one made only of separators gives an empty view. The
// result points into the argument's text and is valid only as long as that is.
std::string_view module_last_segment(std::string_view module) {
  while (!module.empty() && is_separator(module.back())) module.remove_suffix(1);
  for (std::size_t i = module.size(); i-- > 0;)
    if (is_separator(module[i])) return module.substr(i + 1);
  return module;
}

std::optional<LineSpan> innermost_enclosing_span(const std::vector<LineSpan>& spans, std::int64_t line) {
  std::optional<LineSpan> best;
  for (const LineSpan& s : spans) {
    if (!(s.start < line && line <= s.end)) continue;
    if (!best || s.start > best->start || (s.start == best->start && s.end <= best->end)) best = s;
  }
  return best;
}

// Takes the leading identifier, so "cfg.items" gives "cfg". There is none when the text starts
// with another character.
std::optional<std::string_view> qualifier_head(std::string_view qualifier) {
  std::size_t end = 0;
  while (end < qualifier.size()) {
    const std::size_t n = identifier_char_at(qualifier, end);
    if (n == 0) break;
    end += n;
  }
  const std::string_view head = qualifier.substr(0, end);
  // These words name the enclosing object, type or module and not a local variable. The whole head
  // is compared, so "selfish" is still a head.
  static constexpr std::string_view kMarkers[] = {"self", "Self", "this", "crate", "super", "$this", "static", "parent"};
  if (head.empty()) return std::nullopt;
  for (auto m : kMarkers)
    if (head == m) return std::nullopt;
  return head;
}

std::string LocalScopeCounts::text() const {
  std::ostringstream out;
  out << "LocalScopeCounts { shadow_local: " << shadow_local << ", shadow_alias: " << shadow_alias
      << ", local_head: " << local_head << ", fixture_bind: " << fixture_bind << " }";
  return out.str();
}

namespace {

// Collects the unresolved references by file, then reads each file's imports, functions and
// bindings once and judges its references against them. An unqualified reference gets a row in
// shadow_alias or in shadow_local, not in both.
db::IndexResult<LocalScopeCounts> build_facts(Pass& pass) {
  LocalScopeCounts counts;
  VOSSIK_TRY(pass.conn.execute_batch(kCreateTables));
  // Comes before the column check below, so the module-level tables are filled even when a needed
  // column is absent and the other facts stay empty.
  VOSSIK_TRY(fill_module_level(pass));
  for (auto [table, column] : {std::pair{"refs", "qualifier"}, {"refs", "roles"}, {"imports", "alias"}}) {
    VOSSIK_TRY_ASSIGN(bool present, db::column_exists(pass.conn, table, column));
    if (!present) return counts;
  }

  // A scoped pass starts from its own references (its whole filter): taken
  // files first, each scoped reference was looked up once per file.
  const std::string from = pass.full() ? "files f CROSS JOIN refs ON refs.file_id = f.id"
                                       : "temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id\n"
                                         "  CROSS JOIN files f ON f.id = refs.file_id";
  // Ordered by file id, so files are worked through in the same order whatever order the rows
  // arrive in.
  std::map<std::int64_t, FileGroup> files;
  // Two shapes of reference pass: a call or type use without a qualifier, whose own name may be
  // shadowed, and a read or write with a qualifier, whose head may be a local. References that
  // already have a target are left out.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT refs.id, refs.file_id, refs.start_line, refs.name, refs.qualifier, refs.roles, f.lang, refs.start_col,\n"
      "       f.path, refs.kind\n"
      "  FROM " + from + "\n"
      " WHERE refs.target_id IS NULL\n"
      "   AND f.lang <> 'ruby' AND refs.kind NOT IN ('binding', 'import')\n"
      "   AND ((refs.qualified = 0 AND refs.qualifier IS NULL AND refs.kind IN ('call', 'type'))\n"
      "     OR (refs.qualified = 1 AND refs.qualifier IS NOT NULL AND refs.kind IN ('read', 'write')))",
      [&](const db::Statement& row) {
        FileGroup& g = files[row.column_int64(1)];
        if (g.candidates.empty()) {
          g.lang = row.column_text(6);
          g.path = row.column_text(8);
        }
        g.candidates.push_back(Candidate{row.column_int64(0), row.column_int64(2), row.column_int64(7),
                                         row.column_text(3), row.column_optional_text(4), row.column_int64(5),
                                         row.column_text(9)});
      }));
  if (files.empty()) return counts;

  const std::string import_filter = pass.import_generation_filter("i.generation_id", "i.file_id");
  auto prepare = [&](std::string_view sql) { return pass.conn.prepare(sql); };
  // A module counts as a span only when it covers more than one line. An import with no span
  // around it is taken as file level.
  VOSSIK_TRY_ASSIGN(db::Statement spans,
                    prepare("SELECT start_line, end_line FROM symbols WHERE file_id = ?1\n"
                            "   AND (kind IN ('function', 'method', 'class') OR (kind = 'module' AND end_line > start_line))"));
  VOSSIK_TRY_ASSIGN(db::Statement aliases,
                    prepare("SELECT i.module, i.alias, i.start_line FROM imports i WHERE i.file_id = ?1\n"
                            "   AND i.alias IS NOT NULL AND i.alias <> '' " + import_filter));
  VOSSIK_TRY_ASSIGN(db::Statement functions,
                    prepare("SELECT id, start_line, end_line, signature, start_col FROM symbols\n"
                            " WHERE file_id = ?1 AND kind IN ('function', 'method')"));
  VOSSIK_TRY_ASSIGN(db::Statement bindings,
                    prepare("SELECT name, start_line, start_col FROM refs WHERE file_id = ?1 AND kind = 'binding'"));
  VOSSIK_TRY_ASSIGN(db::Statement insert_alias,
                    prepare("INSERT OR IGNORE INTO temp.shadow_alias (ref_id, file_level) VALUES (?1, ?2)"));
  VOSSIK_TRY_ASSIGN(db::Statement insert_local, prepare("INSERT OR IGNORE INTO temp.shadow_local (ref_id) VALUES (?1)"));
  VOSSIK_TRY_ASSIGN(db::Statement insert_head, prepare("INSERT OR IGNORE INTO temp.local_head (ref_id) VALUES (?1)"));
  VOSSIK_TRY_ASSIGN(db::Statement insert_param, prepare("INSERT OR IGNORE INTO temp.fixture_param (ref_id) VALUES (?1)"));
  VOSSIK_TRY_ASSIGN(db::Statement insert_bind,
                    prepare("INSERT OR IGNORE INTO temp.fixture_bind (ref_id, target_id) VALUES (?1, ?2)"));

  // Shared by all files of the pass, so a conftest.py above many test files has its fixtures read
  // once.
  FixtureCaches fixtures;
  for (auto& [file_id, group] : files) {
    const bool python = group.lang == "python";
    // For Python no functions or bindings are loaded and the model stays empty; the shadow test is
    // told the language by its first argument.
    const bool scope_language = !python && group.lang != "ruby";
    const bool script = group.lang == "javascript" || group.lang == "typescript";
    // Maps each alias to the spans of the imports that make it, since one file may import the same
    // alias in several scopes. An absent span stands for file level.
    std::unordered_map<std::string, std::vector<std::optional<LineSpan>>> alias_map;
    if (is_alias_language(group.lang)) {
      std::vector<LineSpan> file_spans;
      VOSSIK_TRY(spans.bind_all(file_id));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, spans.step());
        if (!row) break;
        file_spans.push_back(LineSpan{spans.column_int64(0), spans.column_int64(1)});
      }
      spans.reset();
      VOSSIK_TRY(aliases.bind_all(file_id));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, aliases.step());
        if (!row) break;
        const std::string module = aliases.column_text(0);
        std::string alias = aliases.column_text(1);
        // Only an alias that renames matters. "np" for the module "numpy" is kept; "b" for "a.b"
        // is skipped, as it equals the module's own last segment.
        if (alias == "*" || alias == module_last_segment(module)) continue;
        alias_map[std::move(alias)].push_back(innermost_enclosing_span(file_spans, aliases.column_int64(2)));
      }
      aliases.reset();
    }
    FileScopes model(script);
    if (scope_language) {
      VOSSIK_TRY(functions.bind_all(file_id));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, functions.step());
        if (!row) break;
        model.add_scope(functions.column_int64(0), functions.column_int64(1), functions.column_int64(2),
                        functions.column_optional_text(3), functions.column_int64(4));
      }
      functions.reset();
      // The functions go into the model before the bindings offered to it, and a file that leaves
      // it empty skips the second query.
      if (!model.empty()) {
        VOSSIK_TRY(bindings.bind_all(file_id));
        for (;;) {
          VOSSIK_TRY_ASSIGN(bool row, bindings.step());
          if (!row) break;
          model.offer_binding(bindings.column_text(0), bindings.column_int64(1), bindings.column_int64(2));
        }
        bindings.reset();
      }
    }

    for (const Candidate& c : group.candidates) {
      if (c.qualifier) {
        std::optional<std::string> head;
        if (python) {
          const std::string_view q = *c.qualifier;
          // Text without a dot is taken whole, and a leading dot leaves nothing, so a relative
          // qualifier has no head. Unlike qualifier_head, this keeps "self" as a head.
          const std::string_view before = q.substr(0, q.find('.'));
          if (!before.empty()) head = std::string(before);
        } else if (auto h = qualifier_head(*c.qualifier)) {
          head = std::string(*h);
        }
        if (head && is_shadowed_at_line(python, c.line, c.col, c.roles, model, *head)) {
          VOSSIK_TRY(insert_head.bind_all(c.id));
          VOSSIK_TRY(run(insert_head));
          ++counts.local_head;
        }
        // A qualified reference ends here whether or not its head was shadowed; its own name is
        // not tested against aliases or locals.
        continue;
      }
      if (auto it = alias_map.find(c.name); it != alias_map.end()) {
        std::size_t barring = 0;
        bool all_file_level = true;
        for (const auto& span : it->second) {
          // An import inside a scope bars only references within that scope's lines, both ends
          // included. A file-level import bars throughout the file, even above its own line.
          if (span && !(span->start <= c.line && c.line <= span->end)) continue;
          ++barring;
          all_file_level = all_file_level && !span;
        }
        if (barring > 0) {
          VOSSIK_TRY(insert_alias.bind_all(c.id, all_file_level ? 1 : 0));
          VOSSIK_TRY(run(insert_alias));
          ++counts.shadow_alias;
          // The alias wins over a local name, so this reference gets no row in shadow_local or in
          // the fixture tables.
          continue;
        }
      }
      // Outside Python, a name in a type position is not tested against local names.
      if ((c.roles & kRoleTypePosition) != 0 && !python) continue;
      if (!is_shadowed_at_line(python, c.line, c.col, c.roles, model, c.name)) continue;
      VOSSIK_TRY(insert_local.bind_all(c.id));
      VOSSIK_TRY(run(insert_local));
      ++counts.shadow_local;
      if ((c.roles & kRolePytestFixture) == 0) continue;
      // Written before the fixture is looked up, so a parameter whose fixture stays unknown or
      // ambiguous still has its row here, without one in fixture_bind.
      VOSSIK_TRY(insert_param.bind_all(c.id));
      VOSSIK_TRY(run(insert_param));
      // A pytest parameter holds the value the fixture returned, so calling it doesn't call the
      // fixture function. The reference is recorded as a parameter but bound to no fixture.
      if (c.kind == "call") continue;
      VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> fixture,
                        resolve_pytest_fixture(fixtures, pass.conn, file_id, group.path, c.name, c.line));
      if (!fixture) continue;
      VOSSIK_TRY(insert_bind.bind_all(c.id, *fixture));
      VOSSIK_TRY(run(insert_bind));
      ++counts.fixture_bind;
    }
  }
  return counts;
}

}  // namespace

db::IndexStatus build_local_scope_facts(Pass& pass) {
  // The counts serve only the debug line; the facts themselves are left in the temporary tables of
  // the connection.
  VOSSIK_TRY_ASSIGN(LocalScopeCounts counts, build_facts(pass));
  VOSSIK_DEBUG(kTarget, "local scope facts", log::field("local_counts", counts.text()));
  return {};
}

}  // namespace vossik::indexer::resolve
