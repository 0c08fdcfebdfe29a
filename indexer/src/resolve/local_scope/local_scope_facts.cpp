// Stage "local_scope": the local-scope fact tables that the decision
// application and the qualified tier read: module-level and free symbols,
// references a local scope or an alias import shadows, qualifiers whose head
// is a local, and pytest fixture parameters with the fixture each receives.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "db/chunked_insert_internal.hpp"
#include "resolve/local_scope/local_scope_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "db/writer_notes_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// Covers only the five tables rebuilt on every pass. The module-level tables are left out because
// fill_module_level may keep theirs from the previous pass.
const std::string kCreateTables =
    "DROP TABLE IF EXISTS temp.shadow_local; DROP TABLE IF EXISTS temp.shadow_alias;\n"
    "DROP TABLE IF EXISTS temp.local_head; DROP TABLE IF EXISTS temp.fixture_bind;\n"
    "DROP TABLE IF EXISTS temp.fixture_param;\n" +
    std::string(table::kShadowLocal.create) + "\n" +
    std::string(table::kShadowAlias.create) + "\n" +
    std::string(table::kLocalHead.create) + "\n" +
    std::string(table::kFixtureBind.create) + "\n" +
    std::string(table::kFixtureParam.create);

struct Candidate {
  std::int64_t id = 0;
  std::int64_t line = 0;
  std::int64_t col = 0;
  std::string name;
  // Decides which facts a candidate can produce: with a qualifier it can only become a local_head
  // row, without one it is checked against aliases and local scopes.
  std::optional<std::string> qualifier;
  std::int64_t roles = 0;
  bool call = false;
};

struct BindingRef {
  std::string name;
  std::int64_t line = 0;
  std::int64_t col = 0;
};

// What a file's facts are read from: its unbound references that a local
// scope or an alias may shadow and, once known, its binding references.
struct FileRows {
  std::string lang;
  std::string path;
  std::vector<Candidate> candidates;
  // Unset means the bindings have not been read yet, while an empty list means they were read and
  // there are none. FileFacts::file queries them only in the first case.
  std::optional<std::vector<BindingRef>> bindings;
};

// Unbound, and a plain call or type use, or a qualified read or write.
constexpr std::string_view kCandidateCondition =
    "refs.target_id IS NULL AND refs.kind NOT IN ('binding', 'import')\n"
    "   AND ((refs.qualified = 0 AND refs.qualifier IS NULL AND refs.kind IN ('call', 'type'))\n"
    "     OR (refs.qualified = 1 AND refs.qualifier IS NOT NULL AND refs.kind IN ('read', 'write')))";
// candidate_of reads these eight columns by position, so their order must match it. Queries that
// add columns of their own find them from index 8 on.
constexpr std::string_view kCandidateColumns =
    "refs.id, refs.file_id, refs.start_line, refs.name, refs.qualifier, refs.roles, refs.start_col, refs.kind = 'call'";

// Leaves out column 1, the file id, which the callers read themselves to group the rows by file.
Candidate candidate_of(const db::Statement& row) {
  return Candidate{row.column_int64(0), row.column_int64(2), row.column_int64(6), row.column_text(3),
                   row.column_optional_text(4), row.column_int64(5), row.column_int64(7) != 0};
}

// For any other language the alias map stays empty, so its references never reach shadow_alias.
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
  if (!notes.valid || !notes.counts_complete) return false;
  // The notes can be usable while the tables have not yet been created on this connection, so
  // their presence is checked separately.
  VOSSIK_TRY_ASSIGN(const bool tables, db::temp_tables_exist(pass.conn, {"sym_modlevel", "sym_free"}));
  return tables;
}

// Brings temp.sym_modlevel and temp.sym_free up to date. It either removes the deleted symbols or
// recreates both tables, then loads the symbols concerned, walks each one's parent chain in memory
// and inserts the ids that qualify.
db::IndexStatus fill_module_level(Pass& pass) {
  VOSSIK_TRY_ASSIGN(const bool kept, module_level_kept(pass));
  if (kept) {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DELETE FROM temp.sym_modlevel WHERE sid IN (SELECT sid FROM temp.deleted_symbols);\n"
        "DELETE FROM temp.sym_free WHERE sid IN (SELECT sid FROM temp.deleted_symbols);"));
  } else {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.sym_modlevel; DROP TABLE IF EXISTS temp.sym_free;\n" +
        std::string(table::kSymModlevel.create) + "\n" +
        std::string(table::kSymFree.create)));
  }
  // In id order, found by halving: 24 bytes a symbol, where a hash map of
  // them took about 65 (3.55 million symbols at four copies of the mixed
  // corpus raised the pass's resident size by 229 MB in this stage).
  struct Sym {
    std::int64_t id = 0;
    // Meaningful only when has_parent is set; a symbol without a parent also holds 0 here.
    std::int64_t parent = 0;
    bool has_parent = false;
    bool container = false;  // a module or a namespace
    bool member = false;     // a field or a method
  };
  std::vector<Sym> symbols;
  if (!kept) {
    // Reserving the exact count avoids the spare capacity and copying of a growing vector. A
    // scoped read skips this, since the count of the whole table would be far too much for it.
    VOSSIK_TRY_ASSIGN(const std::int64_t count, pass.conn.query_int64("SELECT COUNT(*) FROM symbols"));
    symbols.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  }
  // Both queries return the same three columns, so one row handler serves them. In SQLite, CROSS
  // JOIN fixes the join order: the files in scope come first, then the symbols of each.
  VOSSIK_TRY(pass.conn.for_each_row(
      kept ? "SELECT s.id, s.parent_id, s.kind FROM resolve_scope_files f CROSS JOIN symbols s ON s.file_id = f.file_id"
           : "SELECT id, parent_id, kind FROM symbols",
      [&](const db::Statement& row) {
        const std::string kind = row.column_text(2);
        const std::optional<std::int64_t> parent = row.column_optional_int64(1);
        symbols.push_back(Sym{row.column_int64(0), parent.value_or(0), parent.has_value(),
                              kind == "module" || kind == "namespace", kind == "field" || kind == "method"});
      }));
  const auto by_id = [](const Sym& a, const Sym& b) { return a.id < b.id; };
  // Neither query has an ORDER BY, so id order is checked and not assumed. Both the removal of
  // duplicates and the binary search below depend on it.
  if (!std::is_sorted(symbols.begin(), symbols.end(), by_id)) std::stable_sort(symbols.begin(), symbols.end(), by_id);
  symbols.erase(std::unique(symbols.begin(), symbols.end(), [](const Sym& a, const Sym& b) { return a.id == b.id; }),
                symbols.end());
  // Returns null for an id that was not loaded. The pointer refers into symbols, which must not
  // change while the parent chains are walked.
  const auto find = [&](std::int64_t id) -> const Sym* {
    auto it = std::lower_bound(symbols.begin(), symbols.end(), id,
                               [](const Sym& s, std::int64_t key) { return s.id < key; });
    return it != symbols.end() && it->id == id ? &*it : nullptr;
  };
  // Both in key order, so that the inserts append to the tables' trees.
  std::vector<std::int64_t> module_level;
  std::vector<std::int64_t> free_ids;
  for (const Sym& sym : symbols) {
    // Holds until an ancestor proves otherwise. A function in a namespace in a module keeps it; a
    // method in a class loses it at the class, which is not a container.
    bool at_module_level = true;
    std::optional<std::int64_t> parent;
    if (sym.has_parent) parent = sym.parent;
    for (int depth = 0; parent; ++depth) {
      // By now 64 containers have been passed and there is still a parent. The limit ends the walk
      // if parent links form a cycle, and a chain this deep counts as not module-level.
      if (depth == 64) {
        at_module_level = false;
        break;
      }
      const Sym* up = find(*parent);
      // A parent that cannot be found ends the chain like a root, so the symbol keeps the standing
      // it has so far.
      if (up == nullptr) break;
      if (!up->container) {
        at_module_level = false;
        break;
      }
      parent.reset();
      if (up->has_parent) parent = up->parent;
    }
    if (!at_module_level) continue;
    module_level.push_back(sym.id);
    // The member test looks at the symbol itself, not its ancestors: a field or method without a
    // parent is listed as module-level but not as free.
    if (!sym.member) free_ids.push_back(sym.id);
  }
  // Gives the memory back before the inserts start; clear() would keep the capacity.
  symbols = std::vector<Sym>();
  // OR IGNORE matters when the tables were kept: a symbol of a file in scope may still have its
  // row from an earlier pass.
  static const db::ChunkedInsert insert("INSERT OR IGNORE INTO temp.sym_modlevel (sid) VALUES ", 1, {64, 1});
  static const db::ChunkedInsert insert_free("INSERT OR IGNORE INTO temp.sym_free (sid) VALUES ", 1, {64, 1});
  VOSSIK_TRY(insert.run(pass.conn, module_level.size(),
                        [&](db::Statement& st, int p, std::size_t i) { return st.bind(p, module_level[i]); }));
  return insert_free.run(pass.conn, free_ids.size(),
                         [&](db::Statement& st, int p, std::size_t i) { return st.bind(p, free_ids[i]); });
}

// The statements every file reuses.
struct FileReads {
  // Each of the four statements takes the file id as its only parameter and is reset after its
  // rows are read, ready for the next file.
  db::Statement spans;
  db::Statement aliases;
  db::Statement functions;
  db::Statement bindings;
};

// The facts found so far, each with the file of its reference, written at
// the end in key order.
struct Facts {
  struct Row {
    std::int64_t file_id;
    std::int64_t ref_id;
    // Written out only for shadow_alias and fixture_bind; the other lists store 0.
    std::int64_t value;
  };
  std::vector<Row> shadow_alias;  // value: file_level
  std::vector<Row> shadow_local;
  std::vector<Row> local_head;
  std::vector<Row> fixture_param;
  std::vector<Row> fixture_bind;  // value: target_id

  // Used to remove a file's rows from every list at once. A list missing here would keep rows from
  // a file that is read a second time, and so hold them twice.
  std::array<std::vector<Row>*, 5> all() {
    return {&shadow_alias, &shadow_local, &local_head, &fixture_param, &fixture_bind};
  }
};

}  // namespace

// For example "net::http::" loses its trailing colons and gives "http", while "numpy" has no
// separator and comes back whole. The result is a view into the argument and must not outlive it.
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
    // The greatest start wins, then the smallest end; of two equal spans the later one is taken.
    if (!best || s.start > best->start || (s.start == best->start && s.end <= best->end)) best = s;
  }
  return best;
}

// For example "conn.pool" gives "conn", "self.conn" gives none because its head is a marker, and
// "(a).b" gives none because it does not start with an identifier character.
std::optional<std::string_view> qualifier_head(std::string_view qualifier) {
  std::size_t end = 0;
  while (end < qualifier.size()) {
    // The length is in bytes, so a non-ASCII letter is stepped over whole and the head never ends
    // inside a character.
    const std::size_t n = identifier_char_at(qualifier, end);
    if (n == 0) break;
    end += n;
  }
  const std::string_view head = qualifier.substr(0, end);
  // Compared with the whole head, so "selfish" is still an ordinary name.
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

// The facts of one file's candidates, from the file's scopes, bindings and
// alias imports.
class FileFacts {
 public:
  FileFacts(Pass& pass, FileReads reads) : pass_(pass), reads_(std::move(reads)) {}

  Facts& facts() { return facts_; }

  // Works out one file's facts and appends them to facts_. Nothing here removes earlier rows, so a
  // second call for the same file needs its first rows erased beforehand. The alias spans and
  // scopes are built first, then each candidate is tested against them.
  db::IndexStatus file(std::int64_t file_id, FileRows& group) {
    VOSSIK_TRY(stop_point(pass_));
    const bool python = group.lang == "python";
    // Python is answered from the role bits and Ruby gets no scopes, so for both the model stays
    // empty and no function or binding is read.
    const bool scope_language = !python && group.lang != "ruby";
    const bool script = group.lang == "javascript" || group.lang == "typescript";
    // One entry per import of the alias: the span it is limited to, or none when it stands at file
    // level.
    std::unordered_map<std::string, std::vector<std::optional<LineSpan>>> alias_map;
    if (is_alias_language(group.lang)) {
      std::vector<LineSpan> file_spans;
      db::Statement& spans = reads_.spans;
      VOSSIK_TRY(spans.bind_all(file_id));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, spans.step());
        if (!row) break;
        file_spans.push_back(LineSpan{spans.column_int64(0), spans.column_int64(1)});
      }
      spans.reset();
      db::Statement& aliases = reads_.aliases;
      VOSSIK_TRY(aliases.bind_all(file_id));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, aliases.step());
        if (!row) break;
        const std::string module = aliases.column_text(0);
        std::string alias = aliases.column_text(1);
        // An alias that repeats the module's last segment renames nothing: "pkg.util" as "util" is
        // skipped, "pkg.util" as "u" is kept. A star brings in no single name to compare.
        if (alias == "*" || alias == module_last_segment(module)) continue;
        alias_map[std::move(alias)].push_back(innermost_enclosing_span(file_spans, aliases.column_int64(2)));
      }
      aliases.reset();
    }
    FileScopes model(script);
    if (scope_language) {
      db::Statement& functions = reads_.functions;
      VOSSIK_TRY(functions.bind_all(file_id));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, functions.step());
        if (!row) break;
        // Every scope is added before the first binding is offered, because a binding is placed by
        // the scope it falls in.
        model.add_scope(functions.column_int64(0), functions.column_int64(1), functions.column_int64(2),
                        functions.column_optional_text(3), functions.column_int64(4));
      }
      functions.reset();
      // Without a function there is no local scope to hold a binding, so the bindings are not read
      // at all.
      if (!model.empty()) {
        // The full scan has already collected them; a scoped pass, or a file read again, fetches
        // them here.
        if (!group.bindings) {
          VOSSIK_TRY_ASSIGN(group.bindings, read_bindings(file_id));
        }
        for (const BindingRef& b : *group.bindings) model.offer_binding(b.name, b.line, b.col);
      }
    }

    for (const Candidate& c : group.candidates) {
      if (c.qualifier) {
        std::optional<std::string> head;
        if (python) {
          const std::string_view q = *c.qualifier;
          // Takes all the text before the first dot, or the whole qualifier when there is none.
          // Unlike qualifier_head it keeps "self", so "self.conn" gives "self" and the role bits
          // decide.
          const std::string_view before = q.substr(0, q.find('.'));
          if (!before.empty()) head = std::string(before);
        } else if (auto h = qualifier_head(*c.qualifier)) {
          head = std::string(*h);
        }
        if (head && is_shadowed_at_line(python, c.line, c.col, c.roles, model, *head))
          facts_.local_head.push_back(Facts::Row{file_id, c.id, 0});
        // A qualified reference ends here whether or not its head is local; the two shadow tables
        // hold only unqualified ones.
        continue;
      }
      // Aliases are tested before local scopes, and a match ends the work on the candidate, so a
      // reference is never in both shadow tables.
      if (auto it = alias_map.find(c.name); it != alias_map.end()) {
        std::size_t barring = 0;
        bool all_file_level = true;
        for (const auto& span : it->second) {
          // Unlike the search for the enclosing span, this includes the span's first line.
          if (span && !(span->start <= c.line && c.line <= span->end)) continue;
          ++barring;
          all_file_level = all_file_level && !span;
        }
        // When none reaches the line, all_file_level is still true but means nothing, and the
        // candidate goes on to the local scope test.
        if (barring > 0) {
          facts_.shadow_alias.push_back(Facts::Row{file_id, c.id, all_file_level ? 1 : 0});
          continue;
        }
      }
      // Outside Python, a reference in type position is not tested against local scopes. The test
      // comes after the alias check, so such a reference can still be shadowed by an alias.
      if ((c.roles & kRoleTypePosition) != 0 && !python) continue;
      if (!is_shadowed_at_line(python, c.line, c.col, c.roles, model, c.name)) continue;
      facts_.shadow_local.push_back(Facts::Row{file_id, c.id, 0});
      if ((c.roles & kRolePytestFixture) == 0) continue;
      // Recorded even if no fixture is found below, so every fixture_param row also has a
      // shadow_local row, but not necessarily a fixture_bind row.
      facts_.fixture_param.push_back(Facts::Row{file_id, c.id, 0});
      // A call of the parameter is not a use of the fixture symbol itself, so it gets no target.
      if (c.call) continue;
      VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> fixture,
                        resolve_pytest_fixture(fixtures_, pass_.conn, file_id, group.path, c.name, c.line));
      if (fixture) facts_.fixture_bind.push_back(Facts::Row{file_id, c.id, *fixture});
    }
    return {};
  }

 private:
  db::IndexResult<std::vector<BindingRef>> read_bindings(std::int64_t file_id) {
    std::vector<BindingRef> out;
    db::Statement& bindings = reads_.bindings;
    VOSSIK_TRY(bindings.bind_all(file_id));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, bindings.step());
      if (!row) break;
      out.push_back(BindingRef{bindings.column_text(0), bindings.column_int64(1), bindings.column_int64(2)});
    }
    bindings.reset();
    return out;
  }

  Pass& pass_;
  FileReads reads_;
  Facts facts_;
  // Lives as long as this object, so files share what was already looked up, such as a conftest.py
  // above several of them.
  FixtureCaches fixtures_;
};

// A full pass reads the candidates and bindings of every file in one scan of
// `refs` in id order, and works out each file's facts when its rows end. A
// file whose rows are not together in id order is left to the end: its facts
// so far are dropped and it is read again by itself, as a scoped pass reads
// its files.
db::IndexStatus facts_of_every_file(Pass& pass, FileFacts& out) {
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> file_info;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT id, lang, path FROM files", [&](const db::Statement& row) {
    file_info.emplace(row.column_int64(0), std::pair{row.column_text(1), row.column_text(2)});
  }));
  std::unordered_set<std::int64_t> done;
  // Ordered, so the files read again at the end are taken in id order.
  std::set<std::int64_t> split;
  std::optional<std::int64_t> current;
  FileRows rows;
  const auto finish_file = [&]() -> db::IndexStatus {
    if (!current) return {};
    // Marked even when the file has no candidates, so that a later row of it is still recognised
    // as split.
    done.insert(*current);
    if (!rows.candidates.empty()) VOSSIK_TRY(out.file(*current, rows));
    rows = FileRows{};
    current.reset();
    return {};
  };
  // NOT INDEXED makes SQLite scan the table itself, which gives the id order the grouping relies
  // on. Column 8 tells bindings from candidates.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT " + std::string(kCandidateColumns) + ", refs.kind = 'binding'\n  FROM refs NOT INDEXED\n"
      " WHERE refs.kind = 'binding' OR (" + std::string(kCandidateCondition) + ")",
      [&](const db::Statement& row) -> db::IndexStatus {
        const std::int64_t file_id = row.column_int64(1);
        // An empty optional differs from every id, so the first row also enters this branch.
        if (file_id != current) {
          auto info = file_info.find(file_id);
          // Ruby's references have no local scope; a reference without a
          // file has none either.
          if (info == file_info.end() || info->second.first == "ruby" || split.contains(file_id)) return {};
          // The file has already been finished. With rows of files 1, 2, 1 the third row puts 1 in
          // split and file 2 stays current; further rows of 1 are then dropped by the test above.
          if (done.contains(file_id)) {
            split.insert(file_id);
            return {};
          }
          VOSSIK_TRY(finish_file());
          current = file_id;
          rows.lang = info->second.first;
          rows.path = info->second.second;
          // Marks the bindings as read, so that file() uses the ones collected here even if there
          // turn out to be none.
          rows.bindings.emplace();
        }
        if (row.column_int64(8) == 0) {
          rows.candidates.push_back(candidate_of(row));
        } else if (rows.lang != "python") {
          rows.bindings->push_back(BindingRef{row.column_text(3), row.column_int64(2), row.column_int64(6)});
        }
        return {};
      }));
  // The last file has no following row to end it.
  VOSSIK_TRY(finish_file());
  if (split.empty()) return {};
  // Must come before the files are read again. Their rows were worked out from part of the
  // references and would otherwise be written alongside the new ones.
  for (auto* table : out.facts().all())
    std::erase_if(*table, [&](const Facts::Row& r) { return split.contains(r.file_id); });
  VOSSIK_TRY_ASSIGN(db::Statement candidates,
                    pass.conn.prepare("SELECT " + std::string(kCandidateColumns) +
                                      " FROM refs WHERE refs.file_id = ?1 AND " + std::string(kCandidateCondition)));
  for (std::int64_t file_id : split) {
    FileRows again;
    again.lang = file_info.at(file_id).first;
    again.path = file_info.at(file_id).second;
    VOSSIK_TRY(candidates.bind_all(file_id));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, candidates.step());
      if (!row) break;
      again.candidates.push_back(candidate_of(candidates));
    }
    candidates.reset();
    // The bindings are still unset here, so file() reads the complete set with its own query.
    if (!again.candidates.empty()) VOSSIK_TRY(out.file(file_id, again));
  }
  return {};
}

// A scoped pass starts from its own references (its whole filter): taken
// files first, each scoped reference was looked up once per file.
db::IndexStatus facts_of_scope(Pass& pass, FileFacts& out) {
  // Each file's candidates are gathered in full before any facts are worked out, so it does not
  // matter in which order the references arrive.
  std::map<std::int64_t, FileRows> files;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT " + std::string(kCandidateColumns) + ", f.lang, f.path\n"
      "  FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id\n"
      "  CROSS JOIN files f ON f.id = refs.file_id\n"
      " WHERE f.lang <> 'ruby' AND " + std::string(kCandidateCondition),
      [&](const db::Statement& row) {
        FileRows& g = files[row.column_int64(1)];
        // Language and path are the same on every row of a file, so only the first row sets them.
        if (g.candidates.empty()) {
          g.lang = row.column_text(8);
          g.path = row.column_text(9);
        }
        g.candidates.push_back(candidate_of(row));
      }));
  for (auto& [file_id, group] : files) VOSSIK_TRY(out.file(file_id, group));
  return {};
}

db::IndexStatus write_facts(Pass& pass, Facts& facts) {
  struct Table {
    std::vector<Facts::Row>* rows;
    std::string_view head;
    bool with_value;
  };
  for (const Table& t : {Table{&facts.shadow_alias, "INSERT INTO temp.shadow_alias (ref_id, file_level) VALUES ", true},
                         Table{&facts.shadow_local, "INSERT INTO temp.shadow_local (ref_id) VALUES ", false},
                         Table{&facts.local_head, "INSERT INTO temp.local_head (ref_id) VALUES ", false},
                         Table{&facts.fixture_param, "INSERT INTO temp.fixture_param (ref_id) VALUES ", false},
                         Table{&facts.fixture_bind, "INSERT INTO temp.fixture_bind (ref_id, target_id) VALUES ", true}}) {
    // A reference is a candidate once, so no key comes twice.
    std::vector<Facts::Row>& rows = *t.rows;
    // Sorted by the key so that the inserts append to each table. The lists were filled file by
    // file, which need not follow the reference ids.
    std::stable_sort(rows.begin(), rows.end(), [](const Facts::Row& a, const Facts::Row& b) { return a.ref_id < b.ref_id; });
    const db::ChunkedInsert insert(t.head, t.with_value ? 2 : 1, {64, 1});
    // p is the first parameter of the row; a table with a value takes it in the next one.
    VOSSIK_TRY(insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      VOSSIK_TRY(st.bind(p, rows[i].ref_id));
      return t.with_value ? st.bind(p + 1, rows[i].value) : db::IndexStatus{};
    }));
  }
  return {};
}

db::IndexResult<LocalScopeCounts> build_facts(Pass& pass) {
  LocalScopeCounts counts;
  VOSSIK_TRY(pass.conn.execute_batch(kCreateTables));
  VOSSIK_TRY(fill_module_level(pass));
  // If one of these columns is absent, the stage succeeds with zero counts. The fact tables then
  // exist but are empty, and the module-level tables are already filled.
  for (auto [table, column] : {std::pair{"refs", "qualifier"}, {"refs", "roles"}, {"imports", "alias"}}) {
    VOSSIK_TRY_ASSIGN(bool present, db::column_exists(pass.conn, table, column));
    if (!present) return counts;
  }

  // Appended directly to the WHERE clause of the alias query, so the text has to be empty or bring
  // its own AND.
  const std::string import_filter = pass.import_generation_filter("i.generation_id", "i.file_id");
  auto prepare = [&](std::string_view sql) { return pass.conn.prepare(sql); };
  // These spans limit where an alias import applies. A module symbol counts only when it covers
  // more than one line.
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
  FileFacts out(pass, FileReads{std::move(spans), std::move(aliases), std::move(functions), std::move(bindings)});
  VOSSIK_TRY(pass.full() ? facts_of_every_file(pass, out) : facts_of_scope(pass, out));
  Facts& facts = out.facts();
  VOSSIK_TRY(write_facts(pass, facts));
  // Taken from the lists once they are written. The fixture_param rows are not counted.
  counts.shadow_local = facts.shadow_local.size();
  counts.shadow_alias = facts.shadow_alias.size();
  counts.local_head = facts.local_head.size();
  counts.fixture_bind = facts.fixture_bind.size();
  return counts;
}

}  // namespace

// The counts go only to the debug log; a failure in any step is returned to the caller.
db::IndexStatus build_local_scope_facts(Pass& pass) {
  VOSSIK_TRY_ASSIGN(LocalScopeCounts counts, build_facts(pass));
  VOSSIK_DEBUG(kTarget, "local scope facts", log::field("local_counts", counts.text()));
  return {};
}

}  // namespace vossik::indexer::resolve
