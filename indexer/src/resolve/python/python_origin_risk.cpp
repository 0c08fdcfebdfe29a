// Which Python import walks may pass through a module that came, went or
// was rewritten since the last pass (the writer's noted paths).
//
// A walk (python_import_graph.cpp) reads another file only through a module
// key: it looks up every dotted prefix of a module text, longest first, and
// asks the files of the first key it finds, and the files they lead to, for
// one name after another. So a walk can see a changed file only where some
// module text on its way has the file's key as a dotted prefix, and a walk
// that never looks such a key up gives the same answer before and after.
// The walks that may look one up are found backwards, by (file, name):
//
// - an import row whose absolute module has a changed key as a prefix is at
//   risk, and so is what its file answers for the row's binding (and, in a
//   package, for the submodule the row passes through);
// - a row is at risk when the first file its module leads to answers for
//   the next piece at risk, or when a later piece is a name some file
//   answers for at risk (the files later pieces are asked of are whatever
//   the earlier pieces found; every file's answer for that name is then
//   suspect);
// - a star import of a module whose files answer for a name at risk
//   answers for that name at risk too.
//
// Every import-origin decision of a reference rests on its file's import
// rows (bare uses and own imports through their bindings, qualified uses
// and module calls through a bound prefix and their further pieces, which
// are names asked of what the prefix found), so the references whose
// decision may move are those of the files with a row at risk and those
// whose name or qualifier holds a name at risk. Taken back by nearness
// instead, sympy's `sets/handlers/add.py` going would take back all 300,522
// import-boosted references of `S` on the mixed corpus, which it imports,
// though no walk to `S` passes through it.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "db/schema_helpers_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

using ImportRow = PythonImportRows::Row;

// One row of a file, made absolute; none for a row that binds no name or
// whose module has no absolute form.
std::optional<ImportRow> import_row(const std::string& module, std::string binding, std::string_view path,
                                    const std::set<std::string>& src_packages) {
  if (binding.empty()) return std::nullopt;
  auto absolute = absolute_python_module(module, path, src_packages, true);
  if (!absolute) return std::nullopt;
  const bool star = binding == "*";
  return ImportRow{std::move(binding), std::move(*absolute), star};
}

// The rows of the files in `into` (of one file with `file`).
db::IndexStatus read_import_rows(db::Connection& conn, PythonImportRows& into, std::optional<std::int64_t> file) {
  const auto add = [&](const db::Statement& row) {
    auto it = into.files.find(row.column_int64(0));
    if (it == into.files.end()) return;
    if (auto r = import_row(row.column_text(1), row.column_text(2), it->second.path, into.src_packages))
      it->second.rows.push_back(std::move(*r));
  };
  if (file) {
    return conn.for_each_row("SELECT file_id, module, COALESCE(alias, bound_name, '') FROM imports WHERE file_id = ?1",
                             add, *file);
  }
  return conn.for_each_row(
      "SELECT i.file_id, i.module, COALESCE(i.alias, i.bound_name, '') FROM imports i JOIN files f ON f.id = i.file_id\n"
      " WHERE f.lang = 'python'",
      add);
}

// The Python files with their stamps, the src-layout packages and the
// plug-in generations, without rows; `in_flight` when a build is under way.
db::IndexResult<PythonImportRows> python_files_now(db::Connection& conn, bool& in_flight) {
  PythonImportRows now;
  VOSSIK_TRY_ASSIGN(now.generations, plugin_generation_states(conn, in_flight));
  std::vector<std::string> paths;
  VOSSIK_TRY(conn.for_each_row("SELECT id, path, indexed_at FROM files WHERE lang = 'python'", [&](const db::Statement& row) {
    PythonImportRows::File& f = now.files[row.column_int64(0)];
    f.path = row.column_text(1);
    f.indexed_at = row.column_int64(2);
    paths.push_back(f.path);
  }));
  now.src_packages = src_layout_packages(paths);
  return now;
}

}  // namespace

// Read whole, the rows cost every pass that changed an outline 65 to 100 ms
// on the mixed corpus (65,000 rows of 3,171 files, each module made
// absolute), a tenth of a rename's pass. A file's import rows are written
// with its row (a rewrite is a new row with a new `indexed_at`, and a row
// changed in place changes its path or language), so a file whose id, path
// and `indexed_at` stay keeps its rows. The src-layout packages, which every
// absolute module follows, and the plug-in generations (a build writes rows
// under an existing file row) read everything again when they move; while a
// build is in flight nothing is kept.
db::IndexResult<std::shared_ptr<const PythonImportRows>> python_import_rows(db::Connection& conn) {
  bool in_flight = false;
  VOSSIK_TRY_ASSIGN(PythonImportRows files, python_files_now(conn, in_flight));
  auto now = std::make_shared<PythonImportRows>(std::move(files));
  auto kept = std::static_pointer_cast<PythonImportRows>(conn.kept_state(kPythonImportRowsState));
  // Taken off the connection while it changes: a failed update leaves nothing kept.
  conn.keep_state(kPythonImportRowsState, nullptr);
  const bool same_basis = kept && kept->generations == now->generations && kept->src_packages == now->src_packages;
  std::vector<std::int64_t> came;
  if (same_basis) {
    for (auto& [id, file] : now->files) {
      auto it = kept->files.find(id);
      if (it == kept->files.end() || it->second.path != file.path || it->second.indexed_at != file.indexed_at)
        came.push_back(id);
      else
        file.rows = std::move(it->second.rows);
    }
  }
  if (!same_basis || read_python_rows_whole(came.size(), now->files.size())) {
    for (auto& [id, file] : now->files) file.rows.clear();
    VOSSIK_TRY(read_import_rows(conn, *now, std::nullopt));
  } else {
    for (std::int64_t id : came) VOSSIK_TRY(read_import_rows(conn, *now, id));
  }
  if (!in_flight) conn.keep_state(kPythonImportRowsState, now);
  return std::shared_ptr<const PythonImportRows>(std::move(now));
}

db::IndexResult<std::string> plugin_generation_states(db::Connection& conn, bool& in_flight) {
  in_flight = false;
  std::string out;
  VOSSIK_TRY_ASSIGN(const bool generations, db::table_exists(conn, "plugin_generations"));
  if (!generations) return out;
  VOSSIK_TRY(conn.for_each_row("SELECT id, state FROM plugin_generations ORDER BY id", [&](const db::Statement& row) {
    const std::string state = row.column_text(1);
    out += std::to_string(row.column_int64(0)) + ":" + state + ",";
    in_flight = in_flight || state == "requested" || state == "building" || state == "validating" || state == "ready";
  }));
  return out;
}

db::IndexResult<PythonImportRows> read_python_import_rows(db::Connection& conn) {
  bool in_flight = false;
  VOSSIK_TRY_ASSIGN(PythonImportRows rows, python_files_now(conn, in_flight));
  VOSSIK_TRY(read_import_rows(conn, rows, std::nullopt));
  return rows;
}

std::string PythonImportRows::describe() const {
  std::vector<std::string> lines;
  lines.push_back("generations " + generations);
  for (const std::string& p : src_packages) lines.push_back("src package " + p);
  for (const auto& [id, file] : files) {
    const std::string head = std::to_string(id) + " " + file.path + " " + std::to_string(file.indexed_at);
    lines.push_back("file " + head);
    for (const Row& r : file.rows) lines.push_back("row " + head + " " + r.binding + " " + r.module + (r.star ? " *" : ""));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + '\n';
  return out;
}

namespace {

// One import row of a Python file.
struct Row {
  std::int64_t file = 0;
  const ImportRow* import = nullptr;
};

bool has_prefix(std::string_view text, std::string_view key) {
  return text.starts_with(key) && (text.size() == key.size() || text[key.size()] == '.');
}

// Whether one of `keys` is a dotted prefix of `text` (`has_prefix`): each
// prefix of the text looked up, not each key tried. Tried key by key, the
// 65,491 import rows of the Python corpus against the 33 to 49 modules a
// rename's pass saw written took 14 to 24 ms of its walk back, 6 to 12 ms so.
bool has_any_prefix(std::string_view text, const std::unordered_set<std::string_view>& keys) {
  if (keys.empty()) return false;
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1))
    if (keys.contains(text.substr(0, dot))) return true;
  return keys.contains(text);
}

// Calls `each` with every non-empty piece of `rest` between dots, in order,
// as views into `rest`.
template <class Each>
void for_each_piece(std::string_view rest, Each each) {
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    if (const auto piece = rest.substr(0, dot); !piece.empty()) each(piece);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
}

std::vector<std::string> pieces_of(std::string_view rest) {
  std::vector<std::string> out;
  for_each_piece(rest, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

const std::string kTables =
    "DROP TABLE IF EXISTS temp.origin_risk_files; DROP TABLE IF EXISTS temp.origin_risk_names;\n"
    "DROP TABLE IF EXISTS temp.origin_risk_pairs;\n"
    "DROP TABLE IF EXISTS temp.origin_reach_files; DROP TABLE IF EXISTS temp.origin_reach_names;\n"
    "DROP TABLE IF EXISTS temp.in_place_bounded_files; DROP TABLE IF EXISTS temp.in_place_reach_ends;\n" +
    std::string(table::kInPlaceBoundedFiles.create) + "\n" +
    std::string(table::kInPlaceReachEnds.create) + "\n" +
    std::string(table::kOriginRiskFiles.create) + "\n" +
    std::string(table::kOriginRiskNames.create) + "\n"
    // scratch: private to this stage
    "CREATE TEMP TABLE origin_risk_pairs (file_id INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (file_id, name))\n"
    "  WITHOUT ROWID;\n" +
    std::string(table::kOriginReachFiles.create) + "\n" +
    std::string(table::kOriginReachNames.create);

// What each row asks of which files, and the indexes the walk back uses:
// worked out only when some row is at risk. Most changed modules are
// imported by no row (a deletion of twisted's `cftp.py` on the mixed
// corpus), and indexing the 65,000 rows took 14 to 21 ms of each such pass.
// Each row by its absolute module's pieces after the longest prefix that is
// a module key: the key and the piece after it, and every later piece. The
// texts are views into the rows' modules, which the kept rows hold for the
// whole walk back: with a string of their own for every piece, the walk
// back of the rename's writes took 33 to 43 ms of each pass of a rename
// saved file by file, 16 to 23 ms so (Python corpus, daemon).
struct RowIndex {
  bool built = false;
  // first key -> next piece -> rows
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::vector<std::size_t>>> by_first;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_later;  // a later piece
  std::unordered_map<std::string_view, std::vector<std::size_t>> stars;     // star rows by their module's key

  const std::vector<std::size_t>* first(std::string_view key, std::string_view name) const {
    const auto k = by_first.find(key);
    if (k == by_first.end()) return nullptr;
    const auto n = k->second.find(name);
    return n == k->second.end() ? nullptr : &n->second;
  }

  // Once: the rows' pieces are worked out the first time.
  void build(const std::vector<Row>& rows, const std::unordered_map<std::int64_t, std::string>& file_keys) {
    if (built) return;
    built = true;
    std::unordered_set<std::string_view> module_keys;
    for (const auto& [id, key] : file_keys) module_keys.insert(key);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string_view module = rows[i].import->module;
      if (rows[i].import->star) {
        if (module.size() > 2 && module.ends_with(".*")) stars[module.substr(0, module.size() - 2)].push_back(i);
        continue;
      }
      std::string_view prefix = module;
      while (!module_keys.contains(prefix)) {
        const auto dot = prefix.rfind('.');
        if (dot == std::string_view::npos) {
          prefix = {};
          break;
        }
        prefix = prefix.substr(0, dot);
      }
      if (prefix.empty()) continue;
      bool next = true;
      for_each_piece(module.substr(prefix.size()), [&](std::string_view piece) {
        if (next) {
          by_first[prefix][piece].push_back(i);
          next = false;
        } else {
          by_later[piece].push_back(i);
        }
      });
    }
  }
};

// (file, name) pairs whose answer may move, walked back to the rows that
// ask them, and the files of those rows.
struct WalkBack {
  explicit WalkBack(const std::vector<Row>& r) : rows(r), at_risk(r.size(), false) {}

  const std::vector<Row>& rows;
  std::set<std::pair<std::int64_t, std::string>> pairs;
  std::unordered_set<std::string> names;
  std::unordered_set<std::int64_t> files;
  std::vector<bool> at_risk;
  std::deque<std::pair<std::int64_t, std::string>> queue;

  void add_pair(std::int64_t file, const std::string& name) {
    if (!pairs.emplace(file, name).second) return;
    names.insert(name);
    queue.emplace_back(file, name);
  }
  void mark(std::size_t i) {
    if (at_risk[i]) return;
    at_risk[i] = true;
    files.insert(rows[i].file);
    add_pair(rows[i].file, rows[i].import->binding);
  }
  // A row whose module has a changed module's key as a prefix; a package
  // answers for the submodule a row of it passes through too.
  void mark_module_row(std::size_t i, const std::unordered_map<std::int64_t, std::string_view>& paths,
                       const std::unordered_map<std::int64_t, std::string>& file_keys) {
    mark(i);
    const Row& r = rows[i];
    const auto path = paths.find(r.file);
    const auto key = file_keys.find(r.file);
    if (path != paths.end() && key != file_keys.end() && path->second.ends_with("/__init__.py") &&
        has_prefix(r.import->module, key->second) && r.import->module.size() > key->second.size()) {
      const std::vector<std::string> sub = pieces_of(std::string_view(r.import->module).substr(key->second.size()));
      if (!sub.empty()) add_pair(r.file, sub.front());
    }
  }
  void run(const RowIndex& index, const std::unordered_map<std::int64_t, std::string>& file_keys) {
    while (!queue.empty()) {
      const auto [file, name] = queue.front();
      queue.pop_front();
      const auto key = file_keys.find(file);
      if (key != file_keys.end()) {
        if (const std::vector<std::size_t>* first = index.first(key->second, name))
          for (std::size_t i : *first) mark(i);
        if (auto it = index.stars.find(key->second); it != index.stars.end())
          for (std::size_t i : it->second) {
            at_risk[i] = true;
            add_pair(rows[i].file, name);
          }
      }
      if (auto it = index.by_later.find(name); it != index.by_later.end())
        for (std::size_t i : it->second) mark(i);
    }
  }
};

db::IndexStatus write_ids(db::Connection& conn, std::string_view sql, const std::unordered_set<std::int64_t>& ids) {
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare(sql));
  for (std::int64_t id : ids) {
    VOSSIK_TRY(put.bind_all(id));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

db::IndexStatus write_names(db::Connection& conn, std::string_view sql, const std::unordered_set<std::string>& names) {
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare(sql));
  for (const std::string& name : names) {
    VOSSIK_TRY(put.bind_all(name));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

// Past this many (file, name) pairs a bound of a walk's ends gives up, and
// the walks through the name are taken as ending anywhere.
constexpr std::size_t kEndBoundPairsMax = 4096;

// The files a walk asking a rewritten module for a name it passed on may
// have ended in at the last pass or may end in now, found by following the
// module's rows before the rewrite (the writer's note) and now, and through
// every file they lead to: the rows of the name and the star imports (all
// of them, at any level, whatever the module's `__all__`), the submodule of
// that name of a package, and every piece of a dotted module asked of every
// file met so far. A walk's answer is a set of modules and symbols of the
// files it asks (the symbols and members of a file it finds), so it ends
// among those files. A file written since the last pass whose old rows are
// not noted (one rewritten in place with its facts kept) may have led
// elsewhere before: meeting one gives up, as too many pairs do. So does any
// file that came or went (`collect_reach_at_risk` then bounds nothing):
// the module keys a walk looks up are those of the files that stay.
struct EndBound {
  const PythonImportRows& kept;
  const std::unordered_map<std::string_view, std::vector<std::int64_t>>& by_key;
  const std::unordered_map<std::int64_t, std::string>& file_keys;
  const std::unordered_set<std::string>& written;  // paths written since the last pass
  const std::unordered_map<std::string, std::vector<ImportRow>>& prior;  // their rows before, where noted
  std::set<std::pair<std::int64_t, std::string>> asked;
  std::unordered_set<std::int64_t> files;
  bool failed = false;

  void add_files(std::string_view key) {
    if (auto it = by_key.find(key); it != by_key.end()) files.insert(it->second.begin(), it->second.end());
  }
  void follow_rows(const std::vector<ImportRow>& rows, const std::string& name) {
    for (const ImportRow& r : rows) {
      if (failed) return;
      if (r.star) {
        if (r.module.size() <= 2 || !r.module.ends_with(".*")) continue;
        if (auto it = by_key.find(std::string_view(r.module).substr(0, r.module.size() - 2)); it != by_key.end())
          for (std::int64_t t : std::vector<std::int64_t>(it->second)) pair(t, name);
      } else if (r.binding == name) {
        dotted(r.module);
      }
    }
  }
  void pair(std::int64_t file, const std::string& name) {
    if (failed || !asked.emplace(file, name).second) return;
    if (asked.size() > kEndBoundPairsMax) {
      failed = true;
      return;
    }
    files.insert(file);
    const auto f = kept.files.find(file);
    if (f == kept.files.end()) return;
    const std::vector<ImportRow>* before = nullptr;
    if (written.contains(f->second.path)) {
      const auto p = prior.find(f->second.path);
      if (p == prior.end()) {
        failed = true;
        return;
      }
      before = &p->second;
    }
    if (const auto key = file_keys.find(file);
        key != file_keys.end() && (f->second.path.ends_with("/__init__.py") || f->second.path == "__init__.py"))
      add_files(key->second + "." + name);
    follow_rows(f->second.rows, name);
    if (before != nullptr) follow_rows(*before, name);
  }
  void dotted(const std::string& module) {
    std::string prefix = module;
    while (!by_key.contains(prefix)) {
      const auto dot = prefix.rfind('.');
      if (dot == std::string::npos) return;
      prefix.resize(dot);
    }
    add_files(prefix);
    for (const std::string& piece : pieces_of(std::string_view(module).substr(prefix.size()))) {
      const std::vector<std::int64_t> met(files.begin(), files.end());
      for (std::int64_t f : met) pair(f, piece);
      if (failed) return;
    }
  }
};

// The files the walks of the import rows a rewrite in place changed
// (db::note_in_place_imports: Python rows of absolute modules, those that
// went and those that came) may have ended in before or may end in now:
// their modules walked as a walk through a name passed on is bounded,
// through the rows written files held before as well as those they hold. Such a file (temp.in_place_bounded_files)
// reaches what it reached but for those files (temp.in_place_reach_ends);
// the scope keeps its other references by them (scope_refs.cpp). A file
// whose rows cannot be bounded is left out: the scope decides it whole.
db::IndexStatus collect_in_place_ends(db::Connection& conn, const PythonImportRows& kept,
                                      const std::unordered_map<std::string_view, std::vector<std::int64_t>>& by_key,
                                      const std::unordered_map<std::int64_t, std::string>& file_keys,
                                      const std::unordered_set<std::string>& written,
                                      const std::unordered_map<std::string, std::vector<ImportRow>>& prior) {
  VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_in_place_imports"}));
  if (!noted) return {};
  std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> changed;  // file -> (module, binding)
  VOSSIK_TRY(conn.for_each_row("SELECT file_id, module, binding FROM temp.noted_in_place_imports",
                               [&](const db::Statement& row) {
                                 changed[row.column_int64(0)].emplace_back(row.column_text(1), row.column_text(2));
                               }));
  VOSSIK_TRY_ASSIGN(db::Statement bounded,
                    conn.prepare("INSERT OR IGNORE INTO temp.in_place_bounded_files (file_id) VALUES (?1)"));
  VOSSIK_TRY_ASSIGN(db::Statement end,
                    conn.prepare("INSERT OR IGNORE INTO temp.in_place_reach_ends (file_id, end_file) VALUES (?1, ?2)"));
  for (const auto& [file, rows] : changed) {
    const auto f = kept.files.find(file);
    if (f == kept.files.end()) continue;
    EndBound bound{kept, by_key, file_keys, written, prior, {}, {}, false};
    for (const auto& [module, binding] : rows) {
      const auto r = import_row(module, binding, f->second.path, kept.src_packages);
      if (!r || r->star) bound.failed = true;
      if (bound.failed) break;
      bound.dotted(r->module);
    }
    if (bound.failed) continue;
    VOSSIK_TRY(bounded.bind_all(file));
    VOSSIK_TRY(bounded.run());
    bounded.reset();
    for (const std::int64_t to : bound.files) {
      VOSSIK_TRY(end.bind_all(file, to));
      VOSSIK_TRY(end.run());
      end.reset();
    }
  }
  return {};
}

// A file rewritten since the last pass answers a walk differently only for
// the names the rewrite changed (the writer's noted walked names), and the
// walk then ends elsewhere: where the file defined or defines the name, in
// the file itself or nowhere; where it passed the name on before or after,
// anywhere. The files a walk reaches feed the candidates of every name in
// them (a unique candidate in reach, 13; the one in reach, 30, and the arms
// that yield to them), so the files whose walks run through such a name may
// decide any reference of a name the rewritten file defines or defined
// again, and, past a name passed on, any reference of a name defined in a
// file the walk may have ended in or may end in now (EndBound): a file
// reaches the files its walks end in, so only those may come into its reach
// or leave it, and a reference whose name no such file defines has the same
// candidates in reach as before. Renaming `sqrt` in sympy's
// `functions/__init__.py`, which passes it on to 76 files, took back every
// reference of theirs: 580,642 in scope and a pass of 4.7 to 5.1 s, against
// 58,506 and 1.2 to 1.3 s with the three files its walks end in (Python
// corpus). Where those files cannot be bounded (a module came or went, a
// written file's old rows are unknown), any reference at all
// (temp.origin_reach_files, `every`; temp.origin_reach_names). A module
// rewritten from `from .domain import make` to its own `def make()` must
// move its importers' `make().of_type(v)` off `domain.py`. A module that
// came or went is found or missed by every walk through its key, and answers
// as a rewrite that defined or removed all its names would, unless its
// package answers for its name too (the walk that went on from the package
// may end anywhere), and a module whose star imports changed may answer any
// name otherwise, as may every file importing it by star.
//
// Unlike the walks at risk below, these need no names asked of a star
// import, so a star import of a changed module leaves them known. Taking
// every reference back in the files whose walks passed through a module that
// came or went would cost the deletion of sympy's `testing/pytest.py`
// 548,265 references in scope (6.8 s) instead of 60,098 (1.8 s).
db::IndexStatus collect_reach_at_risk(db::Connection& conn, std::vector<Row>& rows, RowIndex& index,
                                      const std::unordered_map<std::int64_t, std::string_view>& paths,
                                      const std::unordered_map<std::int64_t, std::string>& file_keys,
                                      const PythonImportRows& kept) {
  const auto& kept_files = kept.files;
  const std::set<std::string>& src_packages = kept.src_packages;
  VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_walked_names"}));
  if (!noted) return {};
  std::unordered_map<std::string_view, std::int64_t> ids;
  for (const auto& [id, path] : paths) ids.emplace(path, id);
  std::unordered_map<std::string_view, std::vector<std::int64_t>> by_key;
  for (const auto& [id, key] : file_keys) by_key[key].push_back(id);
  // The paths of the Python modules that came or went.
  std::set<std::string> moved;
  VOSSIK_TRY_ASSIGN(const bool prior, db::temp_tables_exist(conn, {"noted_prior"}));
  if (prior) {
    VOSSIK_TRY(conn.for_each_row(
        "SELECT p.path FROM temp.noted_paths p WHERE " + std::string(kNotedPathCameOrWent),
        [&](const db::Statement& row) {
          std::string path = row.column_text(0);
          if (python_module_key(path, src_packages)) moved.insert(std::move(path));
        }));
  }
  // The rows rewritten files held before (db::note_prior_imports), to bound
  // the ends of the walks through a name they passed on; none to bound
  // with when a module came or went.
  std::unordered_set<std::string> written;
  std::unordered_map<std::string, std::vector<ImportRow>> prior_rows;
  VOSSIK_TRY_ASSIGN(const bool prior_noted, db::temp_tables_exist(conn, {"noted_prior_imports"}));
  const bool bounded_ends = prior_noted && moved.empty();
  if (bounded_ends) {
    VOSSIK_TRY(conn.for_each_row("SELECT path FROM temp.noted_paths",
                                 [&](const db::Statement& row) { written.insert(row.column_text(0)); }));
    VOSSIK_TRY(conn.for_each_row("SELECT path, binding, module FROM temp.noted_prior_imports", [&](const db::Statement& row) {
      std::string path = row.column_text(0);
      std::vector<ImportRow>& into = prior_rows[path];
      if (auto r = import_row(row.column_text(2), row.column_text(1), path, src_packages)) into.push_back(std::move(*r));
    }));
  }
  if (bounded_ends) VOSSIK_TRY(collect_in_place_ends(conn, kept, by_key, file_keys, written, prior_rows));
  WalkBack every(rows), named(rows), bounded(rows);
  std::vector<std::string> wholesale;        // keys of modules every answer of which may move
  std::unordered_set<std::int64_t> origins;  // the files whose names the named walk's files may move on
  std::unordered_set<std::string> origin_names;
  std::unordered_set<std::int64_t> ends;     // the files the bounded walks may end in
  std::map<std::string, std::map<std::string, bool>> moved_names;  // path -> name -> passed on
  VOSSIK_TRY(conn.for_each_row("SELECT path, name, passed_on FROM temp.noted_walked_names", [&](const db::Statement& row) {
    std::string path = row.column_text(0);
    std::string name = row.column_text(1);
    const bool passed_on = row.column_int64(2) != 0;
    if (moved.contains(path)) {
      moved_names[std::move(path)].emplace(std::move(name), passed_on);
      return;
    }
    const auto id = ids.find(path);
    if (id == ids.end()) return;
    const auto key = file_keys.find(id->second);
    if (key == file_keys.end()) return;
    if (name == "*") {
      wholesale.push_back(key->second);
      return;
    }
    if (passed_on) {
      if (bounded_ends) {
        EndBound bound{kept, by_key, file_keys, written, prior_rows, {}, {}, false};
        bound.pair(id->second, name);
        if (!bound.failed) {
          bounded.add_pair(id->second, name);
          origin_names.insert(name);
          ends.insert(bound.files.begin(), bound.files.end());
          return;
        }
      }
      every.add_pair(id->second, name);
    } else {
      named.add_pair(id->second, name);
      origins.insert(id->second);
      origin_names.insert(std::move(name));
    }
  }));
  // A module that came or went: a row whose module has its key as a prefix
  // found it, or finds it now, where the walk went on from its package
  // before or goes on from there now. Where the package answers for the
  // module's name, or the module had star imports or no notes, or the row
  // asks it for a name it passed on, the walk may end anywhere; else in the
  // module or nowhere, as for a definition that came or went.
  for (const std::string& path : moved) {
    std::string key = *python_module_key(path, src_packages);
    const auto notes = moved_names.find(path);
    bool anywhere = notes == moved_names.end() || notes->second.contains("*");
    if (const auto dot = key.rfind('.'); !anywhere && dot != std::string::npos) {
      const std::string stem = key.substr(dot + 1);
      if (const auto package = by_key.find(std::string_view(key).substr(0, dot)); package != by_key.end()) {
        for (std::int64_t id : package->second) {
          const auto file = kept_files.find(id);
          if (file != kept_files.end())
            for (const ImportRow& r : file->second.rows) anywhere = anywhere || r.star || r.binding == stem;
          VOSSIK_TRY_ASSIGN(const bool defines, conn.exists(
              "SELECT 1 FROM symbols WHERE file_id = ?1 AND name = ?2 AND parent_id IS NULL", id, stem));
          anywhere = anywhere || defines;
        }
      }
    }
    if (anywhere) {
      wholesale.push_back(std::move(key));
      continue;
    }
    for (const auto& [name, passed_on] : notes->second)
      if (!passed_on) origin_names.insert(name);
    if (const auto id = ids.find(path); id != ids.end()) origins.insert(id->second);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string& module = rows[i].import->module;
      if (!has_prefix(module, key)) continue;
      if (rows[i].import->star) {
        // The star reaches the module as a whole, and its file's answers
        // through it moved for any of the module's names.
        named.mark_module_row(i, paths, file_keys);
        if (const auto star_key = file_keys.find(rows[i].file); star_key != file_keys.end())
          wholesale.push_back(star_key->second);
        continue;
      }
      const std::vector<std::string> rest = pieces_of(std::string_view(module).substr(key.size()));
      const auto asked = rest.empty() ? notes->second.end() : notes->second.find(rest.front());
      if (asked != notes->second.end() && asked->second)
        every.mark_module_row(i, paths, file_keys);
      else
        named.mark_module_row(i, paths, file_keys);
    }
  }
  // A star import changed every answer of its file but those of the names
  // the file defines or imports itself; so it does in each file importing
  // it by star, and every row importing from one of those is at risk.
  for (std::unordered_set<std::string> seen(wholesale.begin(), wholesale.end()); !wholesale.empty();) {
    const std::string key = std::move(wholesale.back());
    wholesale.pop_back();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!has_prefix(rows[i].import->module, key)) continue;
      every.mark_module_row(i, paths, file_keys);
      if (!rows[i].import->star) continue;
      if (const auto star_key = file_keys.find(rows[i].file); star_key != file_keys.end() && seen.insert(star_key->second).second)
        wholesale.push_back(star_key->second);
    }
  }
  if (every.queue.empty() && named.queue.empty() && bounded.queue.empty()) return {};
  index.build(rows, file_keys);
  every.run(index, file_keys);
  named.run(index, file_keys);
  bounded.run(index, file_keys);
  if (every.files.empty() && named.files.empty() && bounded.files.empty()) return {};
  VOSSIK_TRY(write_ids(conn, "INSERT OR IGNORE INTO temp.origin_reach_files (file_id, every) VALUES (?1, 1)", every.files));
  VOSSIK_TRY(write_ids(conn, "INSERT OR IGNORE INTO temp.origin_reach_files (file_id, every) VALUES (?1, 0)", bounded.files));
  VOSSIK_TRY(write_ids(conn, "INSERT OR IGNORE INTO temp.origin_reach_files (file_id, every) VALUES (?1, 0)", named.files));
  VOSSIK_DEBUG(kTarget, "python reach at risk", log::field("every", every.files.size()),
               log::field("bounded", bounded.files.size()), log::field("ends", ends.size()),
               log::field("named", named.files.size()), log::field("origins", origins.size()));
  if (named.files.empty() && bounded.files.empty()) return {};
  // A file whose walk through a name passed on ended in one of `ends`, or
  // ends in one now, reaches the same files but for those: only the
  // references of a name defined there may find their candidates in reach
  // otherwise, as in a file whose walks end in the named walk's files.
  origins.insert(ends.begin(), ends.end());
  VOSSIK_TRY(write_names(conn, "INSERT OR IGNORE INTO temp.origin_reach_names (name) VALUES (?1)", origin_names));
  VOSSIK_TRY_ASSIGN(db::Statement defined, conn.prepare(
      "INSERT OR IGNORE INTO temp.origin_reach_names (name) SELECT name FROM symbols WHERE file_id = ?1"));
  for (std::int64_t id : origins) {
    VOSSIK_TRY(defined.bind_all(id));
    VOSSIK_TRY(defined.run());
    defined.reset();
  }
  return {};
}

// Whether the walks at risk are known; `reach_known` whether the rewrites'
// reach at risk is (collect_reach_at_risk), which a star import of a
// changed module leaves known.
db::IndexResult<bool> collect_origin_risk(db::Connection& conn, bool& reach_known, NotedModuleRows& walked) {
  VOSSIK_TRY_ASSIGN(const bool noted, db::temp_tables_exist(conn, {"noted_paths"}));
  if (!noted) return false;
  PartTimes parts;
  // The changed modules. A `src/<package>/__init__.py` that came or went
  // moves the keys of every file below it: no narrowing then. One rewritten
  // at its path leaves the keys as they were, and its walks are tested as
  // any module's.
  VOSSIK_TRY_ASSIGN(const bool prior, db::temp_tables_exist(conn, {"noted_prior"}));
  std::vector<std::string> noted_paths;
  bool layout = false;
  VOSSIK_TRY(conn.for_each_row(prior ? "SELECT path, " + std::string(kNotedPathCameOrWent) + " FROM temp.noted_paths p"
                                     : std::string("SELECT path, 1 FROM temp.noted_paths"),
                               [&](const db::Statement& row) {
                                 std::string path = row.column_text(0);
                                 if (row.column_int64(1) != 0 && !src_layout_packages({path}).empty()) layout = true;
                                 noted_paths.push_back(std::move(path));
                               }));
  if (layout) return false;
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<const PythonImportRows> kept, python_import_rows(conn));
  const std::set<std::string>& src_packages = kept->src_packages;
  std::unordered_map<std::int64_t, std::string_view> paths;
  std::unordered_map<std::int64_t, std::string> file_keys;
  for (const auto& [id, file] : kept->files) {
    paths.emplace(id, file.path);
    if (auto key = python_module_key(file.path, src_packages)) file_keys.emplace(id, std::move(*key));
  }
  std::vector<std::string> changed;
  for (const std::string& path : noted_paths)
    if (auto key = python_module_key(path, src_packages)) changed.push_back(std::move(*key));
  walked = NotedModuleRows(src_packages, changed);
  if (changed.empty()) {
    reach_known = true;
    return true;
  }
  parts.done("rows");

  std::vector<Row> rows;
  for (const auto& [id, file] : kept->files)
    for (const ImportRow& import : file.rows) rows.push_back(Row{id, &import});
  RowIndex index;
  VOSSIK_TRY(collect_reach_at_risk(conn, rows, index, paths, file_keys, *kept));
  reach_known = true;
  parts.done("reach");
  WalkBack walk(rows);
  const std::unordered_set<std::string_view> changed_keys(changed.begin(), changed.end());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (!has_any_prefix(r.import->module, changed_keys)) continue;
    // A star import whose module may have moved: any name of its file may.
    if (r.import->star) return false;
    walk.mark_module_row(i, paths, file_keys);
  }
  if (!walk.queue.empty()) index.build(rows, file_keys);
  parts.done("index");
  walk.run(index, file_keys);
  parts.done("walk");

  // In copies of one tree an importer's candidates in another copy are
  // dropped only while it has a twin there (CopyPreference): a file
  // that comes or goes moves what its twins' imports bind though no walk
  // passes through it, so its twins' files are at risk too.
  std::unordered_map<std::string_view, std::vector<std::int64_t>> by_file_name;
  for (const auto& [id, path] : paths) {
    const auto slash = path.rfind('/');
    by_file_name[std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1)].push_back(id);
  }
  for (const std::string& path : noted_paths) {
    const auto slash = path.rfind('/');
    auto same = by_file_name.find(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1));
    if (same == by_file_name.end()) continue;
    for (std::int64_t id : same->second)
      if (CopyPreference::twin_paths(paths.at(id), path)) {
        walk.files.insert(id);
        walk.pairs.emplace(id, "*");
      }
  }
  VOSSIK_TRY(write_ids(conn, "INSERT OR IGNORE INTO temp.origin_risk_files (file_id) VALUES (?1)", walk.files));
  VOSSIK_TRY(write_names(conn, "INSERT OR IGNORE INTO temp.origin_risk_names (name) VALUES (?1)", walk.names));
  // Each (file, binding) whose walk may move, "*" for every binding of a
  // twin's file: a bare use or an own import decided by its binding's walk
  // (40) moves only with that walk.
  VOSSIK_TRY_ASSIGN(db::Statement put_pair,
                    conn.prepare("INSERT OR IGNORE INTO temp.origin_risk_pairs (file_id, name) VALUES (?1, ?2)"));
  for (const auto& [file, name] : walk.pairs) {
    VOSSIK_TRY(put_pair.bind_all(file, name));
    VOSSIK_TRY(put_pair.run());
    put_pair.reset();
  }
  parts.done("write");
  VOSSIK_DEBUG(kTarget, "python import origins at risk", log::field("changed_modules", changed.size()),
               log::field("rows", rows.size()), log::field("files", walk.files.size()),
               log::field("names", walk.names.size()), log::field("parts_ms", parts.text()));
  return true;
}

}  // namespace

bool NotedModuleRows::walked(const std::string& module, const std::string& binding, std::string_view path) const {
  if (keys_.empty()) return false;
  const auto row = import_row(module, binding, path, src_packages_);
  if (!row) return false;
  return std::any_of(keys_.begin(), keys_.end(), [&](const std::string& key) { return has_prefix(row->module, key); });
}

db::IndexResult<bool> collect_python_origin_risk(db::Connection& conn, NotedModuleRows* noted) {
  VOSSIK_TRY(conn.execute_batch(kTables));
  bool reach_known = false;
  NotedModuleRows rows;
  VOSSIK_TRY_ASSIGN(const bool known, collect_origin_risk(conn, reach_known, rows));
  if (noted != nullptr) *noted = std::move(rows);
  if (!known)
    VOSSIK_TRY(conn.execute_batch(
        "DROP TABLE temp.origin_risk_files; DROP TABLE temp.origin_risk_names; DROP TABLE temp.origin_risk_pairs;"));
  if (!reach_known)
    VOSSIK_TRY(conn.execute_batch("DROP TABLE temp.origin_reach_files; DROP TABLE temp.origin_reach_names;"));
  return known;
}

}  // namespace vossik::indexer::resolve
