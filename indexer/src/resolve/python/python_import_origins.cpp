// The Python import-origin pass of stage 1: for every import binding of
// every Python file (of the files of its references in a scoped pass), the
// one project file it comes from (or -1), and the
// Python references it claims, bound by rule 40 where the walk finds exactly
// one definition.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "db/chunked_insert_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

const std::string kCreateTables =
    "DROP TABLE IF EXISTS temp.python_import_origin; DROP TABLE IF EXISTS temp.python_import_refs;\n" +
    std::string(table::kPythonImportOrigin.create) + "\n" +
    std::string(table::kPythonImportRefs.create) + "\n"
    // The files a Python file's module-level imports lead to (one origin
    // file per binding, every file of a star-imported module): what the
    // name tiers take as import evidence there.
    "DROP TABLE IF EXISTS temp.python_import_reach;\n" +
    std::string(table::kPythonImportReach.create) + "\n"
    // The module-level import bindings whose module no project module key
    // begins (`import datetime`, or any import where the keys do not know
    // the project's root): by the module they import from, and the files
    // whose keys hold that module's dotted name. A use of such a name (bare,
    // or heading a call) binds by name only into those files.
    "DROP TABLE IF EXISTS temp.python_import_fence; DROP TABLE IF EXISTS temp.python_fence_files;\n" +
    std::string(table::kPythonImportFence.create) + "\n" +
    std::string(table::kPythonFenceFiles.create);

// The names, qualifiers and modules of the run, each text held once (two
// equal texts are one pointer): on four copies of the Python corpus its
// 3.5 million claimable references and 720,000 import bindings repeat a
// small set of texts. In strings of their own (two per reference row, a
// set of module strings per binding) the read of the references and the
// sorting of the bindings took 464 and 219 MB of the 922 MB of heap this
// step added there; 80 and 54 MB held once, with the bare uses by their
// binding.
class NamePool {
 public:
  std::uint32_t intern(std::string_view text) {
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(texts_.size());
    ids_.emplace(texts_.emplace_back(text), id);
    return id;
  }
  const std::string* text(std::string_view of) { return &texts_[intern(of)]; }
  const std::string& operator[](std::uint32_t id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;  // never moves a text: `ids_` points into it
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// A name of a file, its text in the run's `NamePool`: ordered by the text,
// and found by any text (a dotted prefix of a qualifier is not in the pool).
struct TextKey {
  std::int64_t file;
  const std::string* text;
  bool operator==(const TextKey&) const = default;  // equal texts are one pointer
};
struct TextKeyLess {
  using is_transparent = void;
  using View = std::pair<std::int64_t, std::string_view>;
  static View view(const TextKey& k) { return {k.file, *k.text}; }
  static const View& view(const View& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};
struct TextKeyHash {
  std::size_t operator()(const TextKey& k) const noexcept {
    return std::hash<const void*>{}(k.text) ^ (std::hash<std::int64_t>{}(k.file) * 0x9e3779b97f4a7c15ULL);
  }
};
using TextKeySet = std::unordered_set<TextKey, TextKeyHash>;

// The modules an import binding names, by their texts, each once.
using Modules = std::vector<const std::string*>;
void add_module(Modules& modules, const std::string* module) {
  auto at = std::lower_bound(modules.begin(), modules.end(), module,
                             [](const std::string* a, const std::string* b) { return *a < *b; });
  if (at == modules.end() || *at != module) modules.insert(at, module);
}

using Bindings = std::map<TextKey, Modules, TextKeyLess>;

struct Span {
  std::int64_t start;
  std::int64_t end;
  bool function;  // a function or method (else a class)
};

struct LocalImport {
  std::int64_t start;  // the body's lines: after the header's first line, to its last
  std::int64_t end;
  Modules modules;
  bool aliased = false;
};

struct RunState {
  // The files whose own import bindings are sorted and walked: every Python
  // file in a full pass; in a scoped one the files of its references, the
  // only ones whose origins and claims its stages read.
  std::optional<std::unordered_set<std::int64_t>> binding_files;
  NamePool texts;
  // The (file, name) pairs those files' import rows bind, with what the
  // file's definitions and binding references do with the name: a
  // definition or a binding of it (`kDefined`), a binding reference
  // (`kBound`), a definition at module level (symbols without a parent:
  // `kTopDefined`, what the claims of bare and module-qualified uses go by;
  // a method or a nested function of the same name does not hide a
  // module-level import, and a local binding of it is marked on the
  // reference itself). Only these pairs are asked about: the sets of every
  // definition and binding reference of the project held 163,000 pairs on
  // the Python corpus, four times that on four copies of it.
  FileNameMap<std::uint8_t> import_names;
  // What admits a definition in a scoped pass with kept symbols (the
  // graph's `definable` points here while the stage runs).
  AdmittedContributions definable;
  static constexpr std::uint8_t kDefined = 1;
  static constexpr std::uint8_t kBound = 2;
  static constexpr std::uint8_t kTopDefined = 4;
  Bindings unshadowed;
  Bindings shadowed;
  // Bindings an import makes under another name than the one it imports
  // (`from m import f as g` binds g).
  TextKeySet aliased;
  // The import bindings no module-level definition of the file hides.
  std::unordered_map<TextKey, Modules, TextKeyHash> import_bound;

  // Bindings an import outside every function and class makes: the name is
  // the import's in the whole file.
  TextKeySet module_level;
  // Bindings an import inside a function or method makes: the name is the
  // import's in that body (nested functions included) and nowhere else.
  // By (file, name), each body by its lines with the modules imported there.
  std::unordered_map<TextKey, std::vector<LocalImport>, TextKeyHash> local_imports;
  // The function, method and class spans of each Python file.
  std::unordered_map<std::int64_t, std::vector<Span>> spans;
  // By file, qualifier and name (ids in `texts`).
  std::map<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>, std::optional<std::int64_t>> qualified_cache;
};

void mark_import_name(RunState& st, std::int64_t file, std::string name, std::uint8_t what) {
  if (auto it = st.import_names.find(FileName{file, std::move(name)}); it != st.import_names.end()) it->second |= what;
}

std::optional<std::string_view> path_of(const PythonImportGraph& g, std::int64_t file) {
  auto it = g.file_paths.find(file);
  if (it == g.file_paths.end()) return std::nullopt;
  return std::string_view(it->second);
}

// What the walks start from that follows from the Python files and their
// import rows alone: the files' paths and module keys, and each file's
// import rows with their absolute modules, pending. Read whole, it cost
// every pass 0.12-0.43 s on the mixed corpus (65,000 import rows of 3,175
// Python files, each module made absolute) whatever its scope, so it stays
// on the connection and a pass reads again only the files that came, went
// or were written since. A file's import rows are written with its row
// (a rewrite is a new row, a new `indexed_at` even where SQLite gives it the
// id of the row it replaces), so a file whose id, path and `indexed_at` stay
// keeps its rows; the import filter (the active generation) is part of the
// key, and a change of the src-layout packages, which every module key and
// relative import follows, reads everything again.
struct PythonGraphBase {
  std::string filter;
  // The plugin generations and their states: a build in flight writes rows
  // under an existing file row, so while one is (`in_flight`) no file's
  // references are kept.
  std::string generations;
  bool in_flight = false;
  struct Stamp {
    std::string path;
    std::int64_t indexed_at = 0;
  };
  std::unordered_map<std::int64_t, Stamp> stamps;
  std::unordered_map<std::int64_t, std::string> file_paths;
  std::set<std::string> src_packages;
  // Each list in ascending id order, however the files came.
  std::unordered_map<std::string, std::vector<std::int64_t>> module_files;
  std::unordered_map<std::int64_t, std::string> file_modules;
  std::unordered_map<std::int64_t, std::vector<PendingImport>> pending_imports;
  FileNameSet pending_names;
  // The names of each file's binding references that a pass has read so
  // far (a file's references are written with its row too): a scoped pass
  // reads those of its references' files, which after a rename of a
  // much-used name were nearly every Python file's 1.5 M references, 1.0 s.
  std::unordered_map<std::int64_t, std::vector<std::string>> bound_names;
  // The symbols of each Python file a scoped pass or the warm-up has read
  // (a file's symbols are written with its row too), with the definitions
  // among them (as the pass that read them admitted them) in the walks' two
  // maps; lent to each scoped pass's graph while no plugin generation is in
  // flight. Read again
  // by every pass, the 78,254 symbols of the 1,187 Python files a twisted
  // deletion's pass binds take 57 ms of its 1.5 s, most of it adding them
  // to the maps; kept, the definitions' part of that stage takes 36 ms
  // against 90 ms (mixed corpus, daemon).
  PythonSymbolRows symbol_rows;
  FileNameMap<std::vector<OriginTarget>> top_level_defs;
  FileNameMap<std::vector<OriginTarget>> members;

  void forget_definitions() {
    symbol_rows.clear();
    top_level_defs.clear();
    members.clear();
  }
};

constexpr std::string_view kPythonGraphBaseState = "resolve.python_graph_base";

std::set<std::string> src_packages_of(const std::unordered_map<std::int64_t, PythonGraphBase::Stamp>& stamps) {
  std::vector<std::string> paths;
  paths.reserve(stamps.size());
  for (const auto& [id, stamp] : stamps) paths.push_back(stamp.path);
  return src_layout_packages(paths);
}

// The module key of a package's __init__.py in the base; none for any other file.
const std::string* base_package_key(const PythonGraphBase& b, std::int64_t file) {
  const auto path = b.file_paths.find(file);
  const auto key = b.file_modules.find(file);
  if (path == b.file_paths.end() || !path->second.ends_with("/__init__.py") || key == b.file_modules.end()) return nullptr;
  return &key->second;
}

void add_base_file(PythonGraphBase& b, std::int64_t id, const std::string& path) {
  b.file_paths.emplace(id, path);
  if (auto key = python_module_key(path, b.src_packages)) {
    auto& files = b.module_files[*key];
    files.insert(std::upper_bound(files.begin(), files.end(), id), id);
    b.file_modules.emplace(id, std::move(*key));
  }
}

void remove_base_file(PythonGraphBase& b, std::int64_t id) {
  if (auto rows = b.pending_imports.find(id); rows != b.pending_imports.end()) {
    // A name is a file's own (the pair holds the file), so the names its rows
    // gave are the ones to take.
    FileNameSet names;
    add_pending_names(names, id, rows->second, base_package_key(b, id));
    for (const FileName& n : names) b.pending_names.erase(n);
    b.pending_imports.erase(rows);
  }
  if (auto key = b.file_modules.find(id); key != b.file_modules.end()) {
    if (auto files = b.module_files.find(key->second); files != b.module_files.end()) {
      std::erase(files->second, id);
      if (files->second.empty()) b.module_files.erase(files);
    }
    b.file_modules.erase(key);
  }
  b.file_paths.erase(id);
  b.bound_names.erase(id);
  forget_kept_definitions(b.symbol_rows, b.top_level_defs, b.members, id);
}

// The import rows of the Python files (of one file with `file`), made
// absolute, pending until a walk asks for a name they may bind.
db::IndexStatus read_base_imports(Pass& pass, PythonGraphBase& b, std::optional<std::int64_t> file) {
  struct Row {
    std::int64_t file;
    std::string module;
    std::string binding;
    std::int64_t line;
  };
  std::vector<Row> rows;
  const std::string columns = "SELECT i.file_id, i.module, COALESCE(i.alias, i.bound_name, ''), i.start_line\n";
  auto add = [&](const db::Statement& row) {
    rows.push_back(Row{row.column_int64(0), row.column_text(1), row.column_text(2), row.column_int64(3)});
  };
  if (file) {
    VOSSIK_TRY(pass.conn.for_each_row(columns + "  FROM imports i WHERE i.file_id = ?1 " + b.filter, add, *file));
  } else {
    VOSSIK_TRY(pass.conn.for_each_row(
        columns + "  FROM imports i JOIN files f ON f.id = i.file_id WHERE f.lang = 'python' " + b.filter, add));
  }
  for (Row& r : rows) {
    if (r.binding.empty()) continue;
    const auto path = b.file_paths.find(r.file);
    const std::optional<std::string_view> importing =
        path == b.file_paths.end() ? std::nullopt : std::optional<std::string_view>(path->second);
    auto absolute = absolute_python_module(r.module, importing, b.src_packages, true);
    if (!absolute) continue;
    b.pending_imports[r.file].push_back(PendingImport{r.line, std::move(r.binding), std::move(*absolute)});
  }
  return {};
}

db::IndexStatus build_base(Pass& pass, PythonGraphBase& b) {
  b.src_packages = src_packages_of(b.stamps);
  for (const auto& [id, stamp] : b.stamps) add_base_file(b, id, stamp.path);
  VOSSIK_TRY(read_base_imports(pass, b, std::nullopt));
  for (const auto& [file, rows] : b.pending_imports) add_pending_names(b.pending_names, file, rows, base_package_key(b, file));
  return {};
}

// The base as the index now stands: the kept one brought up to date from
// the files that changed, or read whole.
db::IndexResult<std::shared_ptr<PythonGraphBase>> python_graph_base(Pass& pass) {
  auto now = std::make_shared<PythonGraphBase>();
  now->filter = pass.import_generation_filter("i.generation_id", "i.file_id");
  VOSSIK_TRY_ASSIGN(now->generations, plugin_generation_states(pass.conn, now->in_flight));
  VOSSIK_TRY(pass.conn.for_each_row("SELECT id, path, indexed_at FROM files WHERE lang = 'python'",
                                    [&](const db::Statement& row) {
                                      now->stamps.emplace(row.column_int64(0), PythonGraphBase::Stamp{
                                                                                   row.column_text(1), row.column_int64(2)});
                                    }));
  auto kept = std::static_pointer_cast<PythonGraphBase>(pass.conn.kept_state(kPythonGraphBaseState));
  // Taken off the connection while it changes: a failed update leaves nothing kept.
  pass.conn.keep_state(kPythonGraphBaseState, nullptr);
  // A full pass reads it whole (and keeps what it read).
  if (pass.full() || !kept || kept->filter != now->filter || kept->generations != now->generations) {
    VOSSIK_TRY(build_base(pass, *now));
    pass.conn.keep_state(kPythonGraphBaseState, now);
    return now;
  }
  std::vector<std::int64_t> gone, came;
  for (const auto& [id, stamp] : kept->stamps) {
    auto it = now->stamps.find(id);
    if (it == now->stamps.end() || it->second.path != stamp.path || it->second.indexed_at != stamp.indexed_at)
      gone.push_back(id);
  }
  for (const auto& [id, stamp] : now->stamps) {
    auto it = kept->stamps.find(id);
    if (it == kept->stamps.end() || it->second.path != stamp.path || it->second.indexed_at != stamp.indexed_at)
      came.push_back(id);
  }
  if (!gone.empty() || !came.empty()) {
    if (src_packages_of(now->stamps) != kept->src_packages || read_python_rows_whole(came.size(), now->stamps.size())) {
      VOSSIK_TRY(build_base(pass, *now));
      pass.conn.keep_state(kPythonGraphBaseState, now);
      return now;
    }
    for (std::int64_t id : gone) remove_base_file(*kept, id);
    std::sort(came.begin(), came.end());
    for (std::int64_t id : came) add_base_file(*kept, id, now->stamps.at(id).path);
    for (std::int64_t id : came) {
      VOSSIK_TRY(read_base_imports(pass, *kept, id));
      if (auto rows = kept->pending_imports.find(id); rows != kept->pending_imports.end())
        add_pending_names(kept->pending_names, id, rows->second, base_package_key(*kept, id));
    }
    kept->stamps = std::move(now->stamps);
  }
  pass.conn.keep_state(kPythonGraphBaseState, kept);
  return kept;
}

// The base's maps, lent to a pass's graph for the stage instead of copied
// into it (the copy of its 65,000 import rows' strings took 17 to 24 ms of
// every scoped pass on the mixed corpus, the lending a few microseconds),
// and given back when the stage ends, also when it fails or is stopped. The
// walks only read them but for the rows of each file whose imports they
// install, which the graph keeps aside (`installed_imports`) to give back.
class LentBase {
 public:
  // `definitions`: the kept symbols and definitions too (a scoped pass with
  // no generation in flight); otherwise they are dropped.
  LentBase(PythonImportGraph& g, PythonGraphBase& b, bool definitions) : g_(g), b_(b), definitions_(definitions) {
    if (definitions) {
      g.top_level_defs = std::move(b.top_level_defs);
      g.members = std::move(b.members);
      g.kept_symbols = &b.symbol_rows;
    } else {
      b.forget_definitions();
    }
    g.file_paths = std::move(b.file_paths);
    g.src_packages = b.src_packages;
    g.module_files = std::move(b.module_files);
    g.file_modules = std::move(b.file_modules);
    g.pending_imports = std::move(b.pending_imports);
    g.pending_names = std::move(b.pending_names);
  }
  ~LentBase() {
    if (definitions_) {
      b_.top_level_defs = std::move(g_.top_level_defs);
      b_.members = std::move(g_.members);
      g_.kept_symbols = nullptr;
      g_.definable = nullptr;
    }
    b_.file_paths = std::move(g_.file_paths);
    b_.module_files = std::move(g_.module_files);
    b_.file_modules = std::move(g_.file_modules);
    b_.pending_imports = std::move(g_.pending_imports);
    b_.pending_names = std::move(g_.pending_names);
    for (auto& [file, rows] : g_.installed_imports) b_.pending_imports.emplace(file, std::move(rows));
    g_.installed_imports.clear();
  }
  LentBase(const LentBase&) = delete;
  LentBase& operator=(const LentBase&) = delete;

 private:
  PythonImportGraph& g_;
  PythonGraphBase& b_;
  bool definitions_;
};

// temp.<table> made anew to hold `files` (one column, file_id), for a read
// of theirs in one statement: one by one, the 3,000 Python files a rename
// reaches take 1.7 s against 1.0 s.
db::IndexStatus write_file_table(Pass& pass, const std::string& table, const std::vector<std::int64_t>& files) {
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE IF EXISTS temp." + table + ";\nCREATE TEMP TABLE " + table +
                                     " (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(db::Statement put, pass.conn.prepare("INSERT INTO temp." + table + " (file_id) VALUES (?1)"));
  for (const std::int64_t file : files) {
    VOSSIK_TRY(stop_point(pass));
    VOSSIK_TRY(put.bind_all(file));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

// The kept symbols' side of `load_definitions`: the binding files' symbols
// not kept yet read in one statement (`read`, the definitions' columns, the
// file's language and the contribution), kept with their definitions added
// to the graph's maps, then every binding file's marks and spans taken from
// what is kept, in the order the read gave them. A kept file whose symbols
// the pass admits otherwise than the pass that read them (a plug-in's
// capabilities changed) is read again.
db::IndexStatus load_kept_definitions(Pass& pass, PythonImportGraph& g, RunState& st,
                                      AdmittedContributions definable, const std::string& read) {
  PythonSymbolRows& kept = *g.kept_symbols;
  st.definable = std::move(definable);
  g.definable = st.definable ? &*st.definable : nullptr;
  {
    std::vector<std::int64_t> stale;
    for (const auto& [file, rows] : kept) {
      std::optional<std::int64_t> last;
      bool last_admitted = false;
      bool first = true;
      for (const PythonSymbolRow& row : rows) {
        if (first || row.contribution != last) {
          last = row.contribution;
          last_admitted = admitted_by(g.definable, row.contribution);
          first = false;
        }
        if (row.definition != (last_admitted && row.definition_kind)) {
          stale.push_back(file);
          break;
        }
      }
    }
    // The maps are the graph's while lent.
    for (const std::int64_t file : stale) forget_kept_definitions(kept, g.top_level_defs, g.members, file);
  }
  g.definitions_sql = read + "files f CROSS JOIN symbols s ON s.file_id = f.id"
                             " WHERE f.id = ?1 AND f.lang = 'python' AND s.lang = 'python'";
  std::vector<std::int64_t> files;
  std::vector<std::int64_t> unread;
  for (const std::int64_t file : *st.binding_files) {
    if (!g.file_paths.contains(file)) continue;
    files.push_back(file);
    if (!kept.contains(file)) unread.push_back(file);
  }
  // The warm-up after a start reads every Python file's, as it reads their
  // bound names: otherwise each pass read those of the files it met first.
  if (pass.warm) {
    for (const auto& [file, path] : g.file_paths)
      if (!kept.contains(file) && !st.binding_files->contains(file)) unread.push_back(file);
  }
  if (!unread.empty()) {
    VOSSIK_TRY(write_file_table(pass, "python_symbol_files", unread));
    PythonSymbolRows fresh;
    VOSSIK_TRY(pass.conn.for_each_row(read + "temp.python_symbol_files k CROSS JOIN files f ON f.id = k.file_id"
                                             " AND f.lang = 'python' CROSS JOIN symbols s ON s.file_id = f.id"
                                             " WHERE s.lang = 'python'",
                                      [&](const db::Statement& row) {
                                        fresh[row.column_int64(1)].push_back(python_symbol_row(row, g.definable));
                                      }));
    VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.python_symbol_files;"));
    for (const std::int64_t file : unread) {
      std::vector<PythonSymbolRow>& rows = fresh[file];
      for (const PythonSymbolRow& row : rows)
        if (row.definition) add_python_definition(g, file, row);
      kept.emplace(file, std::move(rows));
    }
  }
  for (const std::int64_t file : files) {
    VOSSIK_TRY(stop_point(pass));
    for (const PythonSymbolRow& row : kept.at(file)) {
      mark_import_name(st, file, row.name, row.parent ? RunState::kDefined : RunState::kDefined | RunState::kTopDefined);
      if (row.definition && row.spans) st.spans[file].push_back(Span{row.start_line, row.end_line, !row.is_class});
    }
  }
  return {};
}

db::IndexStatus load_definitions(Pass& pass, PythonImportGraph& g, RunState& st) {
  if (!pass.full()) {
    st.binding_files.emplace();
    VOSSIK_TRY(pass.conn.for_each_row("SELECT file_id FROM temp.scope_ref_files",
                                      [&](const db::Statement& row) { st.binding_files->insert(row.column_int64(0)); }));
  }
  for (const auto& [file, rows] : g.pending_imports) {
    if (st.binding_files && !st.binding_files->contains(file)) continue;
    for (const PendingImport& r : rows)
      if (r.binding != "*") st.import_names.emplace(FileName{file, r.binding}, 0);
  }
  // Only a Python file has import rows whose bindings are sorted by these
  // names (see `read_imports`); the names its references bind come with
  // the references the pass may claim (`read_binding_and_claim_refs`).
  // The walks look definitions up only in the Python files (`file_paths`),
  // so the read starts from those files instead of scanning every symbol. A
  // scoped pass reads here only the files whose bindings it sorts (their
  // spans are needed now) and the others as its walks reach them. One read
  // serves both: every Python symbol marks its name, an admitted one of a
  // Python file other than an `impl` is a definition (apart, the two reads
  // of a deletion's 1,200 files took 24 and 88 ms).
  const std::string columns =
      "SELECT s.id, s.file_id, s.name, s.parent_id, s.kind IN ('function', 'method', 'class'), s.start_line, s.end_line,"
      " s.kind";
  const std::string admitted = pass.admit("pa_ps", "s.contribution_id", "qualified_candidate");
  const std::string kinds = " AND s.lang = 'python' AND s.kind != 'impl'";
  auto add = [&](const db::Statement& row) {
    add_python_definition(g, row);
    if (row.column_int64(4) != 0 && (!st.binding_files || st.binding_files->contains(row.column_int64(1))))
      st.spans[row.column_int64(1)].push_back(Span{row.column_int64(5), row.column_int64(6), row.column_text(7) != "class"});
  };
  VOSSIK_TRY_ASSIGN(AdmittedContributions definable, admitted_contributions(pass, "qualified_candidate"));
  auto mark_and_add = [&](const db::Statement& row) {
    mark_import_name(st, row.column_int64(1), row.column_text(2),
                     row.is_null(3) ? RunState::kDefined | RunState::kTopDefined : RunState::kDefined);
    if (row.column_int64(8) != 0 && row.column_text(7) != "impl" && admits(definable, row.column_optional_int64(9)))
      add(row);
  };
  const std::string read = columns + ", f.lang = 'python', s.contribution_id FROM ";
  if (pass.full()) {
    return pass.conn.for_each_row(read + "files f CROSS JOIN symbols s ON s.file_id = f.id WHERE s.lang = 'python'",
                                  mark_and_add);
  }
  g.definitions_complete = false;
  g.definitions_read.insert(st.binding_files->begin(), st.binding_files->end());
  if (g.kept_symbols == nullptr) {
    g.definitions_sql = columns + " FROM files f CROSS JOIN symbols s ON s.file_id = f.id" + admitted +
                        " WHERE f.id = ?1 AND f.lang = 'python'" + kinds;
    return pass.conn.for_each_row(read + "temp.scope_ref_files sf CROSS JOIN files f ON f.id = sf.file_id"
                                         " AND f.lang = 'python' CROSS JOIN symbols s ON s.file_id = f.id"
                                         " WHERE s.lang = 'python'",
                                  mark_and_add);
  }
  return load_kept_definitions(pass, g, st, std::move(definable), read);
}

// Calls `each(file, import, what the file does with the name, the
// binding's key, the module's text)` for every named import binding of the
// files the run binds.
template <class Each>
void for_each_named_binding(const PythonImportGraph& g, RunState& st, Each each) {
  FileName probe;  // one buffer for every lookup
  for (const auto& [file, rows] : g.pending_imports) {
    if (st.binding_files && !st.binding_files->contains(file)) continue;
    probe.first = file;
    for (const PendingImport& r : rows) {
      if (r.binding == "*") continue;
      probe.second.assign(r.binding);
      const auto seen = st.import_names.find(probe);
      const std::uint8_t what = seen == st.import_names.end() ? 0 : seen->second;
      each(file, r, what, TextKey{file, st.texts.text(r.binding)}, st.texts.text(r.module));
    }
  }
}

// Every import binding by the scope it binds its name in: the file's
// module level or a function body. Needs only the symbols, so that the bare
// uses are sorted by their bindings as they are read.
void sort_binding_scopes(const PythonImportGraph& g, RunState& st) {
  // Each file's spans by their first line, those of one line in the order
  // they came: the search below stops at the first span that begins at or
  // after the import's line, and finds the span it found before (the first
  // of the innermost ones). Searched whole for every import, this sort took
  // 27 to 33 ms of a rename's pass whose references lie in 447 files, 18 to
  // 23 ms so (Python corpus): imports mostly come before every span.
  for (auto& [file, spans] : st.spans)
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for_each_named_binding(g, st, [&](auto file, const PendingImport& r, std::uint8_t what, const TextKey& key,
                                    const std::string* module) {
    // The innermost function, method or class body around the import.
    const Span* around = nullptr;
    if (auto sp = st.spans.find(file); sp != st.spans.end())
      for (const Span& span : sp->second) {
        if (span.start >= r.line) break;
        if (r.line <= span.end && (around == nullptr || span.start > around->start)) around = &span;
      }
    const auto dot = r.module.rfind('.');
    const bool aliased = r.module.compare(dot == std::string::npos ? 0 : dot + 1, std::string::npos, r.binding) != 0;
    if (around == nullptr) {
      st.module_level.insert(key);
      if ((what & RunState::kTopDefined) == 0) add_module(st.import_bound[key], module);
      if (aliased) st.aliased.insert(key);
    } else if (around->function) {
      auto& bodies = st.local_imports[key];
      auto body = std::find_if(bodies.begin(), bodies.end(),
                               [&](const LocalImport& b) { return b.start == around->start && b.end == around->end; });
      if (body == bodies.end()) body = bodies.insert(bodies.end(), LocalImport{around->start, around->end, {}});
      add_module(body->modules, module);
      body->aliased = body->aliased || aliased;
    }
  });
}

// Every import binding by the names the file defines and binds itself.
void sort_bindings(const PythonImportGraph& g, RunState& st) {
  for_each_named_binding(g, st, [&](auto file, const PendingImport&, std::uint8_t what, const TextKey& key,
                                    const std::string* module) {
    if ((what & RunState::kBound) != 0) add_module(st.shadowed[key], module);
    if ((what & RunState::kDefined) == 0) {
      add_module(st.unshadowed[key], module);
      add_module(st.unshadowed[TextKey{file, module}], module);
    }
  });
}

// The rows of the run's tables, written in statements of up to 64 rows: a
// deletion's pass on the mixed corpus (1,200 Python files in its scope)
// spent 161 to 164 ms in its walks and claims with a statement per row,
// 123 to 133 ms so.
struct ReachRow {
  std::int64_t file;
  std::int64_t target;
};
db::IndexStatus write_reach_rows(Pass& pass, const std::vector<ReachRow>& rows) {
  static const db::ChunkedInsert insert("INSERT OR IGNORE INTO temp.python_import_reach (file_id, target_file) VALUES ",
                                        2, {64, 1});
  return insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, rows[i].file));
    return st.bind(p + 1, rows[i].target);
  });
}

// A star import reaches every file of its module.
db::IndexStatus write_star_origin_rows(Pass& pass, const PythonImportGraph& g, const RunState& st) {
  std::vector<ReachRow> rows;
  for (const auto& [file, imports] : g.pending_imports) {
    if (st.binding_files && !st.binding_files->contains(file)) continue;
    for (const PendingImport& r : imports) {
      if (r.binding != "*" || !r.module.ends_with(".*")) continue;
      auto targets = g.module_files.find(r.module.substr(0, r.module.size() - 2));
      if (targets == g.module_files.end()) continue;
      for (std::int64_t t : targets->second) rows.push_back(ReachRow{file, t});
    }
  }
  return write_reach_rows(pass, rows);
}

db::IndexStatus write_origin_rows(Pass& pass, PythonImportGraph& g, const RunState& st, const Bindings& bindings,
                                  int shadowed) {
  struct OriginRow {
    std::int64_t file;
    const std::string* binding;  // in the run's `NamePool`
    std::int64_t target;
  };
  std::vector<OriginRow> rows;
  rows.reserve(bindings.size());
  std::vector<ReachRow> reach;
  for (const auto& [key, modules] : bindings) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    Origins origins;
    for (const std::string* m : modules) {
      WalkPath path;
      VOSSIK_TRY_ASSIGN(Origins o, resolve_dotted_python_name(g, *m, path));
      merge_origins(origins, o);
    }
    const std::int64_t target =
        origins.complete && origins.targets.size() == 1 ? origins.targets.begin()->file_id : std::int64_t{-1};
    rows.push_back(OriginRow{key.file, key.text, target});
    if (target >= 0 && st.module_level.contains(key)) reach.push_back(ReachRow{key.file, target});
  }
  static const db::ChunkedInsert insert(
      "INSERT OR IGNORE INTO temp.python_import_origin (file_id, binding, target_file, shadowed) VALUES ", 4, {64, 1});
  VOSSIK_TRY(insert.run(pass.conn, rows.size(), [&](db::Statement& s, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(s.bind(p, rows[i].file));
    VOSSIK_TRY(s.bind(p + 1, std::string_view(*rows[i].binding)));
    VOSSIK_TRY(s.bind(p + 2, rows[i].target));
    return s.bind(p + 3, static_cast<std::int64_t>(shadowed));
  }));
  return write_reach_rows(pass, reach);
}

// Whether no dotted prefix of the module is a project module key: the walk
// cannot place it at all.
bool unplaced(const PythonImportGraph& g, std::string_view module) {
  for (;;) {
    if (g.module_files.contains(std::string(module))) return false;
    const auto dot = module.rfind('.');
    if (dot == std::string_view::npos) return true;
    module = module.substr(0, dot);
  }
}

// The files whose module key holds `module` as whole dotted pieces
// (`django.utils` in `django.utils.text`, `py.django.utils` or
// `py.django.utils.text`).
std::vector<std::int64_t> files_holding(const PythonImportGraph& g,
                                        const std::unordered_map<std::string, std::vector<const std::string*>>& by_piece,
                                        const std::string& module) {
  std::vector<std::int64_t> out;
  const auto dot = module.find('.');
  auto keys = by_piece.find(module.substr(0, dot));
  if (keys == by_piece.end()) return out;
  for (const std::string* key : keys->second) {
    for (std::size_t at = key->find(module); at != std::string::npos; at = key->find(module, at + 1)) {
      const std::size_t end = at + module.size();
      if ((at == 0 || (*key)[at - 1] == '.') && (end == key->size() || (*key)[end] == '.')) {
        const auto& files = g.module_files.at(*key);
        out.insert(out.end(), files.begin(), files.end());
        break;
      }
    }
  }
  return out;
}

// The fence of every module-level import binding the walks cannot place.
// Only the decisions' last refusal reads them (apply_decisions.cpp), for a
// bare Python call or type, or a method call's receiver, by the reference's
// file and name: a scoped pass fences only the pairs of its own such
// references: fencing every binding of its files instead takes a twisted
// deletion's pass on the mixed corpus 56 ms against 17 ms.
db::IndexStatus write_fences(Pass& pass, const PythonImportGraph& g, const RunState& st) {
  std::optional<FileNameSet> asked;
  if (!pass.full()) {
    asked.emplace();
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT refs.file_id, COALESCE(" + pass.qualifier_expr + ", refs.name)\n"
        "  FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id\n WHERE " +
            language_list_predicate(pass.lang_expr, {"python"}) +
            " AND refs.kind IN ('call', 'method_call', 'type') AND (" + pass.qualifier_expr +
            " IS NULL OR refs.kind = 'method_call')",
        [&](const db::Statement& row) { asked->emplace(row.column_int64(0), row.column_text(1)); }));
  }
  std::unordered_map<std::string, std::vector<const std::string*>> by_piece;
  std::set<std::string> modules;
  struct FenceRow {
    std::int64_t file;
    const std::string* name;  // in the run's `NamePool`
    const std::string* module;  // in `modules`, whose nodes stay where they are
  };
  std::vector<FenceRow> fences;
  FileName probe;
  for (const auto& [key, bound] : st.import_bound) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    if (bound.size() != 1 || !st.module_level.contains(key)) continue;
    if (asked) {
      probe.first = key.file;
      probe.second.assign(*key.text);
      if (!asked->contains(probe)) continue;
    }
    const std::string& m = *bound.front();
    if (!unplaced(g, m)) continue;
    // The module imported from: `datetime` for `import datetime` and for
    // `from datetime import date`.
    const auto dot = m.rfind('.');
    const bool from = dot != std::string::npos && m.compare(dot + 1, std::string::npos, *key.text) == 0;
    const auto module = modules.insert(from ? m.substr(0, dot) : m).first;
    fences.push_back(FenceRow{key.file, key.text, &*module});
  }
  static const db::ChunkedInsert fence(
      "INSERT OR IGNORE INTO temp.python_import_fence (file_id, name, module) VALUES ", 3, {64, 1});
  VOSSIK_TRY(fence.run(pass.conn, fences.size(), [&](db::Statement& s, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(s.bind(p, fences[i].file));
    VOSSIK_TRY(s.bind(p + 1, std::string_view(*fences[i].name)));
    return s.bind(p + 2, std::string_view(*fences[i].module));
  }));
  if (modules.empty()) return {};
  for (const auto& [key, files] : g.module_files) {
    for (std::size_t at = 0;;) {
      const auto dot = key.find('.', at);
      by_piece[key.substr(at, dot == std::string::npos ? std::string::npos : dot - at)].push_back(&key);
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
  }
  std::vector<std::pair<const std::string*, std::int64_t>> allowed;
  for (const std::string& module : modules) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    for (std::int64_t file : files_holding(g, by_piece, module)) allowed.emplace_back(&module, file);
  }
  static const db::ChunkedInsert insert("INSERT OR IGNORE INTO temp.python_fence_files (module, file_id) VALUES ", 2,
                                        {64, 1});
  return insert.run(pass.conn, allowed.size(), [&](db::Statement& s, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(s.bind(p, std::string_view(*allowed[i].first)));
    return s.bind(p + 1, allowed[i].second);
  });
}

struct RefRow {
  std::int64_t id;
  std::int64_t file;
  std::int64_t line;
  std::uint32_t qualifier;  // in `RunState::texts`; "" when the reference has none
  std::uint32_t name;
};
// In blocks: a vector's growth held the old and the new copy at once.
using RefRows = std::deque<RefRow>;

// What an import binds a name to at a line of its file: the modules of the
// innermost function body around the line that imports the name, else those
// of the file's module-level imports of it (none when a module-level
// definition of the file hides them). `scope` tells the bodies apart (0 for
// the module level).
struct ImportBinding {
  const Modules* modules = nullptr;
  bool aliased = false;
  std::int64_t scope = 0;
};

std::optional<ImportBinding> import_binding_at(const RunState& st, std::int64_t file, const std::string* name,
                                               std::int64_t line) {
  const TextKey key{file, name};
  if (auto local = st.local_imports.find(key); local != st.local_imports.end()) {
    const LocalImport* inner = nullptr;
    for (const LocalImport& b : local->second)
      if (b.start < line && line <= b.end && (inner == nullptr || b.start > inner->start)) inner = &b;
    if (inner != nullptr) return ImportBinding{&inner->modules, inner->aliased, inner->start};
  }
  if (!st.module_level.contains(key)) return std::nullopt;
  auto bound = st.import_bound.find(key);
  if (bound == st.import_bound.end()) return std::nullopt;
  return ImportBinding{&bound->second, st.aliased.contains(key), 0};
}

std::optional<std::int64_t> single_symbol(const Origins& o) {
  if (!o.complete || o.targets.size() != 1 || o.targets.begin()->is_module) return std::nullopt;
  return o.targets.begin()->symbol_id;
}

db::IndexResult<std::optional<std::int64_t>> qualified_answer(PythonImportGraph& g, const Bindings& unshadowed,
                                                              const Modules& modules,
                                                              const std::string& prefix, std::string_view qualifier,
                                                              const std::string& name) {
  if (modules.size() != 1) return std::optional<std::int64_t>{};
  const std::string& m = *modules.front();
  const std::string start = m.substr(0, m.find('.')) == prefix ? prefix : m;
  WalkPath first;
  VOSSIK_TRY_ASSIGN(Origins current, resolve_dotted_python_name(g, start, first));
  std::string_view rest = qualifier.substr(prefix.size());
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::vector<std::string> pieces;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    if (auto piece = rest.substr(0, dot); !piece.empty()) pieces.emplace_back(piece);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  pieces.push_back(name);
  for (const auto& piece : pieces) {
    WalkPath path;
    VOSSIK_TRY_ASSIGN(current, find_python_origin(g, current, piece, path));
  }
  (void)unshadowed;
  return single_symbol(current);
}

// The longest dotted prefix of a qualifier that an import binds in the file
// (`bindings`, by default the unshadowed ones), with the modules it binds;
// none when no prefix is bound.
const Modules* bound_prefix(const RunState& st, const RefRow& r, const std::string& qualifier, std::string& prefix,
                            const Bindings* bindings = nullptr) {
  const Bindings& b = bindings != nullptr ? *bindings : st.unshadowed;
  prefix = qualifier;
  for (;;) {
    if (auto it = b.find(TextKeyLess::View{r.file, prefix}); it != b.end()) return &it->second;
    const auto dot = prefix.rfind('.');
    if (dot == std::string::npos) return nullptr;
    prefix.resize(dot);
  }
}

// Whether an import row of the reference's file binds the name in `column`
// (a pre-filter: the rows are sorted out in memory afterwards).
std::string import_binds(std::string_view column) {
  return "EXISTS (SELECT 1 FROM temp.python_import_names ib WHERE ib.file_id = refs.file_id AND ib.name = " +
         std::string(column) + ")";
}

// The ids of the Python files' references, as disjoint ranges in id order:
// every reference of a file lies between its lowest and highest id (other
// files' references between them are told apart by their language). Read
// range by range, a full pass meets the Python references in id order as
// a scan of every reference does, without reading the others (the mixed
// corpus: 1.55 M of 6.77 M references, 0.13 s instead of 0.51 s for the
// bare scan). NOT INDEXED: otherwise SQLite builds an automatic index of
// every reference's language for the join (3.7 s).
db::IndexStatus write_python_ref_ranges(Pass& pass) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT (SELECT MIN(r.id) FROM refs r WHERE r.file_id = f.id), (SELECT MAX(r.id) FROM refs r WHERE r.file_id = f.id)\n"
      "  FROM files f WHERE f.lang = 'python'",
      [&](const db::Statement& row) {
        if (!row.is_null(0)) ranges.emplace_back(row.column_int64(0), row.column_int64(1));
      }));
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
      continue;
    }
    merged.push_back(r);
  }
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.python_ref_ranges;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE python_ref_ranges (lo INTEGER PRIMARY KEY, hi INTEGER NOT NULL);"));
  VOSSIK_TRY_ASSIGN(db::Statement put, pass.conn.prepare("INSERT INTO temp.python_ref_ranges (lo, hi) VALUES (?1, ?2)"));
  for (const auto& [lo, hi] : merged) {
    VOSSIK_TRY(put.bind_all(lo, hi));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  return {};
}

// A bare use's import binding: the uses of one name in one scope of a file
// share it, and the answer its walk gives.
struct BareGroup {
  const std::string* name;
  ImportBinding binding;
};
struct BareUse {
  std::int64_t id;
  std::uint32_t group;  // in `ClaimRefs::bare_groups`
};

struct ClaimRefs {
  RefRows qualified;
  RefRows imports;
  // `module.func()` through a from-imported module: a method call by its
  // form, qualified by the name the import binds.
  RefRows module_calls;
  // Bare calls and type uses of a name, claimed where an import binds it,
  // by their binding (a row of 16 bytes, not 32: four copies of the Python
  // corpus have 3 million).
  std::deque<BareUse> bare;
  std::vector<BareGroup> bare_groups;
};

// The binding names a full pass read for every Python file of the base
// (`read`, by file; a file without any keeps an empty list), kept unless a
// plugin generation is in flight.
void keep_every_bound_name(PythonGraphBase& base, std::unordered_map<std::int64_t, std::vector<std::string>>& read) {
  if (base.in_flight) return;
  for (const auto& [file, stamp] : base.stamps) {
    std::vector<std::string> names;
    if (auto it = read.find(file); it != read.end()) names = std::move(it->second);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    base.bound_names.insert_or_assign(file, std::move(names));
  }
}

// The names the binding references of the scoped pass's Python files bind,
// marked as the file's own: kept in the base once read, while no plugin
// generation is in flight. The warm-up after a start reads every Python
// file's (76,577 names of 2,291 files on the mixed corpus, read as a
// scoped pass reads its files': 0.22 s of a 1.9 to 2.1 s warm-up),
// as a full pass keeps those it reads: otherwise each pass read those of
// the files it met first (0.14 s of a twisted deletion's first pass on a
// connection, 1,179 Python files).
db::IndexStatus mark_bound_names(Pass& pass, RunState& st, PythonGraphBase& base) {
  std::vector<std::int64_t> files;
  if (pass.warm) {
    for (const auto& [file, stamp] : base.stamps) files.push_back(file);
  } else {
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT sf.file_id FROM temp.scope_ref_files sf CROSS JOIN files f ON f.id = sf.file_id WHERE f.lang = 'python'",
        [&](const db::Statement& row) { files.push_back(row.column_int64(0)); }));
  }
  // The files not read yet, in one statement.
  std::vector<std::int64_t> unread;
  std::unordered_map<std::int64_t, std::vector<std::string>> read;
  for (const std::int64_t file : files) {
    if (base.bound_names.contains(file)) continue;
    read.try_emplace(file);
    unread.push_back(file);
  }
  VOSSIK_TRY(write_file_table(pass, "bound_name_files", unread));
  if (!read.empty()) {
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT refs.file_id, refs.name FROM temp.bound_name_files b CROSS JOIN refs ON refs.file_id = b.file_id\n"
        " WHERE refs.lang = 'python' AND refs.kind = 'binding' AND (refs.roles & 4194304) = 0",
        [&](const db::Statement& row) { read[row.column_int64(0)].push_back(row.column_text(1)); }));
  }
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.bound_name_files;"));
  for (auto& [file, names] : read) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (base.in_flight || !base.stamps.contains(file)) {
      for (const std::string& name : names) mark_import_name(st, file, name, RunState::kDefined | RunState::kBound);
      continue;
    }
    base.bound_names.emplace(file, std::move(names));
  }
  for (const std::int64_t file : files) {
    VOSSIK_TRY(stop_point(pass));
    const auto kept = base.bound_names.find(file);
    if (kept == base.bound_names.end()) continue;
    for (const std::string& name : kept->second) mark_import_name(st, file, name, RunState::kDefined | RunState::kBound);
  }
  return {};
}

// The names the Python files' own references bind, and the unbound Python
// references the pass may claim (qualified uses and import references, in id
// order): in a full pass in one read of `refs`; a scoped one takes the
// bindings of its files from `mark_bound_names` and reads its own
// references by id.
db::IndexResult<ClaimRefs> read_binding_and_claim_refs(Pass& pass, RunState& st, PythonGraphBase& base) {
  // The names the Python files' imports bind, one key probe per reference
  // below; in a scoped pass only the references of its files are read, so
  // only their files' imports are needed (every Python import of the mixed
  // corpus cost a one-file edit 0.08 s).
  const std::string import_files =
      pass.full() ? "imports i" : "temp.scope_ref_files sf CROSS JOIN imports i ON i.file_id = sf.file_id";
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.python_import_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE python_import_names (file_id INTEGER NOT NULL, name TEXT NOT NULL,\n"
      "  PRIMARY KEY (file_id, name)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.python_import_names (file_id, name)\n"
      "SELECT i.file_id, COALESCE(i.alias, i.bound_name) FROM " + import_files + " JOIN files f ON f.id = i.file_id\n"
      " WHERE f.lang = 'python' AND COALESCE(i.alias, i.bound_name, '') <> '';"));
  const std::string binds = "refs.kind = 'binding' AND (refs.roles & 4194304) = 0";
  // Bare and module-qualified uses are read only where an import of the
  // file binds their name (or receiver): most Python calls are neither.
  const std::string claims =
      pass.unresolved() +
      " AND ((refs.qualifier IS NOT NULL AND (refs.qualified = 1 OR refs.kind = 'import'"
      " OR (refs.kind = 'method_call' AND " + import_binds("refs.qualifier") + ")))"
      " OR (refs.qualifier IS NULL AND refs.qualified = 0 AND refs.kind IN ('call', 'type') AND " +
      import_binds("refs.name") + "))";
  VOSSIK_TRY_ASSIGN(const AdmittedContributions admitted, admitted_contributions(pass, "qualified_candidate"));
  const std::string contribution = admitted ? "refs.contribution_id" : "NULL";
  // A full pass reads every Python reference in one scan; a scoped one the
  // claims of its own references (its files' bindings are marked first).
  if (!pass.full()) VOSSIK_TRY(mark_bound_names(pass, st, base));
  if (pass.full()) VOSSIK_TRY(write_python_ref_ranges(pass));
  const std::string sql =
      pass.full()
          // A row that is no binding passed the filter by its claim: only a
          // binding's claim is asked again (asked twice of every claimed row,
          // with its import probes, the scan took 0.9 s instead of 0.55 s in
          // the SQLite shell).
          ? "SELECT refs.id, refs.file_id, refs.qualifier, refs.name, refs.kind = 'import', " + binds + ", CASE WHEN " +
                binds + " THEN " + claims + " ELSE 1 END, " + contribution +
                ", refs.qualified, (refs.roles & 2097152) != 0, refs.start_line\n"
                "  FROM temp.python_ref_ranges g CROSS JOIN refs NOT INDEXED ON refs.id BETWEEN g.lo AND g.hi\n"
                " WHERE refs.lang = 'python' AND ((" + binds + ") OR (" + claims + "))"
          : "SELECT refs.id, refs.file_id, refs.qualifier, refs.name, refs.kind = 'import', 0, 1, " + contribution +
                ", refs.qualified, (refs.roles & 2097152) != 0, refs.start_line\n"
                "  FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id\n WHERE refs.lang = 'python' AND " + claims;
  ClaimRefs out;
  struct GroupKey {
    std::int64_t file;
    const std::string* name;
    std::int64_t scope;
    bool operator==(const GroupKey&) const = default;
  };
  struct GroupKeyHash {
    std::size_t operator()(const GroupKey& k) const noexcept {
      return TextKeyHash{}(TextKey{k.file, k.name}) ^ std::hash<std::int64_t>{}(k.scope);
    }
  };
  std::unordered_map<GroupKey, std::uint32_t, GroupKeyHash> groups;
  // A full pass reads every binding reference here: kept for the scoped
  // passes after it (`mark_bound_names`).
  std::unordered_map<std::int64_t, std::vector<std::string>> bound;
  VOSSIK_TRY(pass.conn.for_each_row(sql, [&](const db::Statement& row) {
    if (row.column_int64(5) != 0) {
      mark_import_name(st, row.column_int64(1), row.column_text(3), RunState::kDefined | RunState::kBound);
      bound[row.column_int64(1)].push_back(row.column_text(3));
    }
    if (row.column_int64(6) == 0) return;
    if (!admits(admitted, row.column_optional_int64(7))) return;
    RefRow r{row.column_int64(0), row.column_int64(1), row.column_int64(10),
             st.texts.intern(row.is_null(2) ? std::string_view() : row.column_text(2)), st.texts.intern(row.column_text(3))};
    if (row.column_int64(4) != 0) {
      out.imports.push_back(r);
    } else if (row.column_int64(9) != 0) {
      // A name, receiver or qualifier head the extractor marked as local (a
      // parameter `factory` in `factory.PROTOCOL`) is not the import's.
      return;
    } else if (row.is_null(2)) {
      const std::string* name = &st.texts[r.name];
      const std::optional<ImportBinding> binding = import_binding_at(st, r.file, name, r.line);
      if (!binding) return;  // not claimed
      const auto [group, added] =
          groups.try_emplace(GroupKey{r.file, name, binding->scope}, static_cast<std::uint32_t>(out.bare_groups.size()));
      if (added) out.bare_groups.push_back(BareGroup{name, *binding});
      out.bare.push_back(BareUse{r.id, group->second});
    } else if (row.column_int64(8) == 0) {
      out.module_calls.push_back(r);
    } else {
      out.qualified.push_back(r);
    }
  }));
  if (pass.full()) keep_every_bound_name(base, bound);
  // A full pass reads them in id order already.
  const auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  for (auto* refs : {&out.qualified, &out.imports, &out.module_calls})
    if (!std::is_sorted(refs->begin(), refs->end(), by_id)) std::sort(refs->begin(), refs->end(), by_id);
  if (!std::is_sorted(out.bare.begin(), out.bare.end(), by_id)) std::sort(out.bare.begin(), out.bare.end(), by_id);
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.python_import_names; DROP TABLE IF EXISTS temp.python_ref_ranges;"));
  return out;
}

// The dotted names the walks of this run start from, written out whole, for
// guessing which files they will read: first the imported modules, then the
// names the claimed references look up.
// The modules the import rows of `files` name (every file's without it).
std::vector<std::string> imported_modules(const PythonImportGraph& g,
                                          const std::optional<std::unordered_set<std::int64_t>>& files) {
  std::vector<std::string> out;
  for (const auto& [file, rows] : g.pending_imports) {
    if (files && !files->contains(file)) continue;
    for (const PendingImport& r : rows)
      if (r.binding != "*") out.push_back(r.module);
  }
  return out;
}

std::vector<std::string> claimed_names(const PythonImportGraph& g, const RunState& st, const ClaimRefs& refs) {
  std::vector<std::string> out;
  std::string prefix;
  for (const auto* list : {&refs.qualified, &refs.module_calls}) {
    for (const RefRow& r : *list) {
      const std::string& qualifier = st.texts[r.qualifier];
      const Modules* modules = nullptr;
      if (list == &refs.module_calls) {
        prefix = qualifier;
        if (auto b = import_binding_at(st, r.file, &qualifier, r.line)) modules = b->modules;
      } else {
        modules = bound_prefix(st, r, qualifier, prefix);
      }
      if (modules == nullptr || modules->size() != 1) continue;
      const std::string& m = *modules->front();
      const std::string start = m.substr(0, m.find('.')) == prefix ? prefix : m;
      out.push_back(start + qualifier.substr(prefix.size()) + "." + st.texts[r.name]);
    }
  }
  for (const RefRow& r : refs.imports)
    if (auto a = absolute_python_module(st.texts[r.qualifier], path_of(g, r.file), g.src_packages))
      out.push_back(*a + "." + st.texts[r.name]);
  return out;
}

db::IndexStatus claim_qualified_refs(PythonImportGraph& g, RunState& st, const RefRows& refs, db::Statement& insert) {
  std::string prefix;
  for (const RefRow& r : refs) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    const auto cache_key = std::make_tuple(r.file, r.qualifier, r.name);
    std::optional<std::int64_t> answer;
    if (auto it = st.qualified_cache.find(cache_key); it != st.qualified_cache.end()) {
      answer = it->second;
    } else {
      const std::string& qualifier = st.texts[r.qualifier];
      const Modules* modules = bound_prefix(st, r, qualifier, prefix);
      if (modules == nullptr) continue;  // not claimed
      VOSSIK_TRY_ASSIGN(answer, qualified_answer(g, st.unshadowed, *modules, prefix, qualifier, st.texts[r.name]));
      st.qualified_cache.emplace(cache_key, answer);
    }
    VOSSIK_TRY(insert.bind_all(r.id, answer));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

bool has_symbol_target(const Origins& o) {
  return std::any_of(o.targets.begin(), o.targets.end(), [](const OriginTarget& t) { return !t.is_module; });
}

// Whether a module's files define a symbol of a name, any the admission
// keeps from the walks included (such a definition leaves the use to the
// tiers).
class ModuleDefines {
 public:
  static db::IndexResult<ModuleDefines> prepare(Pass& pass) {
    VOSSIK_TRY_ASSIGN(db::Statement st,
                      pass.conn.prepare("SELECT EXISTS (SELECT 1 FROM symbols WHERE file_id = ?1 AND name = ?2)"));
    return ModuleDefines(std::move(st));
  }
  db::IndexResult<bool> operator()(const Origins& o, const std::string& name) {
    for (const OriginTarget& t : o.targets) {
      VOSSIK_TRY(st_.bind_all(t.file_id, name));
      VOSSIK_TRY_ASSIGN(bool found, st_.step());
      const bool yes = found && st_.column_int64(0) != 0;
      st_.reset();
      if (yes) return true;
    }
    return false;
  }

 private:
  explicit ModuleDefines(db::Statement st) : st_(std::move(st)) {}
  db::Statement st_;
};

// `from pkg import name` where pkg is a project module that defines no
// symbol of the name and imports none: the name is a value the module makes
// as it runs (`settings = LazySettings()`, `router = ConnectionRouter()`),
// which no symbol of any file is.
db::IndexResult<bool> runtime_value(PythonImportGraph& g, ModuleDefines& defines, const std::string& module,
                                    const std::string& name) {
  const auto dot = module.rfind('.');
  if (dot == std::string::npos || module.compare(dot + 1, std::string::npos, name) != 0) return false;
  WalkPath path;
  VOSSIK_TRY_ASSIGN(Origins from, resolve_dotted_python_name(g, module.substr(0, dot), path));
  if (!from.complete || from.targets.empty() || has_symbol_target(from)) return false;
  VOSSIK_TRY_ASSIGN(const bool defined, defines(from, name));
  return !defined;
}

// `module.func()` after `from pkg import module`: the call names a definition
// of the module the import binds, never a method of some class. It is
// claimed (bound where the walk finds one definition, else left unbound for
// every other tier) when the qualifier's origin is a project module; a
// qualifier whose origin is a project class or value, or that the walk
// cannot place, is left to the tiers. An import inside a function binds the
// module there (`from django.utils import translation` in the body that
// calls `translation.activate()`), a module-level one in the rest of the file.
db::IndexStatus claim_module_calls(PythonImportGraph& g, RunState& st, ModuleDefines& module_defines,
                                   const RefRows& refs, db::Statement& insert) {
  std::map<std::tuple<std::int64_t, std::uint32_t, std::uint32_t, std::int64_t>,
           std::optional<std::optional<std::int64_t>>>
      cache;
  for (const RefRow& r : refs) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    const std::string& qualifier = st.texts[r.qualifier];
    const std::string& name = st.texts[r.name];
    const std::optional<ImportBinding> binding = import_binding_at(st, r.file, &qualifier, r.line);
    if (!binding) continue;
    const auto key = std::make_tuple(r.file, r.qualifier, r.name, binding->scope);
    auto it = cache.find(key);
    if (it == cache.end()) {
      std::optional<std::optional<std::int64_t>> claim;
      const Modules& modules = *binding->modules;
      const std::string& prefix = qualifier;
      if (modules.size() != 1) {
        claim.emplace();
      } else {
        const std::string& m = *modules.front();
        WalkPath path;
        VOSSIK_TRY_ASSIGN(Origins start, resolve_dotted_python_name(g, m.substr(0, m.find('.')) == prefix ? prefix : m, path));
        VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> answer,
                          qualified_answer(g, st.unshadowed, modules, prefix, qualifier, name));
        // Claimed unbound only where the walk reached the module in the
        // project: a module it cannot place may still be the project's
        // under a root the keys do not know.
        bool unbound = !answer && start.complete && !start.targets.empty() && !has_symbol_target(start);
        if (unbound) {
          VOSSIK_TRY_ASSIGN(const bool defined, module_defines(start, name));
          unbound = !defined;
        } else if (!answer && start.complete && start.targets.empty()) {
          // `router.db_for_read()`: the receiver is a value of the module.
          VOSSIK_TRY_ASSIGN(unbound, runtime_value(g, module_defines, m, prefix));
        }
        if (answer || unbound) claim = answer;
      }
      it = cache.emplace(key, claim).first;
    }
    if (!it->second) continue;
    VOSSIK_TRY(insert.bind_all(r.id, *it->second));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// A bare use of a name an import binds (`f()`, or `task` heading
// `task.Cooperator`) names what the import brings in: the one project
// definition the walk finds, else, when the walk saw everything and found a
// project module or a value a project module makes at run time, nothing any
// same-named symbol could be. A use through an
// alias (`_slugify(v)` after `import slugify as _slugify`) is claimed either
// way; the name is the import's alone. As for module calls, an import in a
// function decides the uses in that function's body.
db::IndexStatus claim_import_bound_uses(PythonImportGraph& g, ModuleDefines& module_defines, const ClaimRefs& refs,
                                        db::Statement& insert) {
  // By group, once its first use (in id order) is met.
  std::vector<std::optional<std::optional<std::optional<std::int64_t>>>> answers(refs.bare_groups.size());
  for (const BareUse& r : refs.bare) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    auto& answer = answers[r.group];
    if (!answer) {
      const BareGroup& group = refs.bare_groups[r.group];
      const ImportBinding& binding = group.binding;
      const bool aliased = binding.aliased;
      std::optional<std::optional<std::int64_t>> claim;
      if (binding.modules->size() != 1) {
        if (aliased) claim.emplace();
      } else {
        const std::string& m = *binding.modules->front();
        WalkPath path;
        VOSSIK_TRY_ASSIGN(Origins o, resolve_dotted_python_name(g, m, path));
        if (auto symbol = single_symbol(o)) {
          claim.emplace(symbol);
        } else if (aliased || (o.complete && !o.targets.empty() && !has_symbol_target(o))) {
          claim.emplace();
        } else if (o.complete && o.targets.empty()) {
          VOSSIK_TRY_ASSIGN(const bool value, runtime_value(g, module_defines, m, *group.name));
          if (value) claim.emplace();
        }
      }
      answer = claim;
    }
    if (!*answer) continue;
    VOSSIK_TRY(insert.bind_all(r.id, **answer));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

db::IndexStatus claim_import_refs(PythonImportGraph& g, const RunState& st, const RefRows& refs, db::Statement& insert) {
  for (const RefRow& r : refs) {
    VOSSIK_TRY(loop_stop_point(g.ticker));
    const std::string& name = st.texts[r.name];
    auto a = absolute_python_module(st.texts[r.qualifier], path_of(g, r.file), g.src_packages);
    if (!a) continue;
    WalkPath p1;
    VOSSIK_TRY_ASSIGN(Origins o1, resolve_dotted_python_name(g, *a, p1));
    WalkPath p2;
    VOSSIK_TRY_ASSIGN(Origins o2, find_python_origin(g, o1, name, p2));
    const bool is_module = g.module_files.contains(*a + "." + name);
    if (!o2.complete) continue;
    std::optional<std::int64_t> target;
    if (o2.targets.empty()) {
      if (!is_module) continue;
    } else if (o2.targets.size() == 1 && !is_module) {
      const OriginTarget& t = *o2.targets.begin();
      if (!t.is_module) target = t.symbol_id;
    } else {
      continue;
    }
    VOSSIK_TRY(insert.bind_all(r.id, target));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

}  // namespace

db::IndexStatus resolve_python_imports(Pass& pass) {
  const auto started = std::chrono::steady_clock::now();
  VOSSIK_TRY(pass.conn.execute_batch(kCreateTables));
  VOSSIK_TRY_ASSIGN(bool columns,
                    query_strict_flag(pass.conn,
                                      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('refs') WHERE name='lang')"
                                      " AND EXISTS(SELECT 1 FROM pragma_table_info('imports') WHERE name='bound_name')"));
  if (!columns) return {};
  // The walks' maps outlive the stage in a scoped pass: they are freed
  // once the pass has committed (`release_after_pass`). A full pass frees
  // them here, as its stages trim the heap to keep its peak down, and so
  // does a warm-up, which nothing waits for and no caller frees after.
  free_pass_leftovers(pass.conn);
  struct Run {
    explicit Run(db::Connection& conn) : graph(conn) {}
    PythonImportGraph graph;
    RunState st;
  };
  const auto run = std::make_shared<Run>(pass.conn);
  PythonImportGraph& graph = run->graph;
  graph.ticker = pass.ticker;
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<PythonGraphBase> base, python_graph_base(pass));
  if (base->file_paths.empty()) return {};
  const LentBase lent(graph, *base, !pass.full() && !base->in_flight);
  const auto imports_read = std::chrono::steady_clock::now();
  // The files the imported modules lead to are parsed while the rest of the
  // graph and the references are read.
  // A scoped pass walks from the imports of its references' files alone
  // (`sort_bindings`): the guess starts from those, not from every import of
  // the project. A file the guess leaves out is read when a walk asks it.
  std::optional<std::unordered_set<std::int64_t>> scope_files;
  if (!pass.full()) {
    scope_files.emplace();
    VOSSIK_TRY(pass.conn.for_each_row("SELECT file_id FROM temp.scope_ref_files",
                                      [&](const db::Statement& row) { scope_files->insert(row.column_int64(0)); }));
  }
  ModuleFactsPrefetch imported(graph);
  VOSSIK_TRY_ASSIGN(const auto imported_files,
                    python_files_walks_will_read(graph, imported_modules(graph, scope_files)));
  const auto guessed = std::chrono::steady_clock::now();
  VOSSIK_TRY(imported.start(imported_files));
  const auto prefetching = std::chrono::steady_clock::now();
  RunState& st = run->st;
  VOSSIK_TRY(load_definitions(pass, graph, st));
  sort_binding_scopes(graph, st);
  const auto defined = std::chrono::steady_clock::now();
  VOSSIK_TRY_ASSIGN(const ClaimRefs refs, read_binding_and_claim_refs(pass, st, *base));
  sort_bindings(graph, st);
  const auto graph_loaded = std::chrono::steady_clock::now();
  VOSSIK_TRY(imported.finish());
  ModuleFactsPrefetch looked_up(graph);
  VOSSIK_TRY_ASSIGN(const auto looked_up_files, python_files_walks_will_read(graph, claimed_names(graph, st, refs)));
  VOSSIK_TRY(looked_up.start(looked_up_files));
  VOSSIK_TRY(looked_up.finish());
  const auto facts_read = std::chrono::steady_clock::now();
  // The star rows before the walks: a walk that asks a star-importing file
  // for a name installs its rows and takes them off `pending_imports`, so
  // written after, the file's star reach held only when nothing imported
  // from it (and a scoped pass that did not walk there wrote rows a full
  // pass left out).
  VOSSIK_TRY(write_star_origin_rows(pass, graph, st));
  VOSSIK_TRY(write_origin_rows(pass, graph, st, st.unshadowed, 0));
  VOSSIK_TRY(write_origin_rows(pass, graph, st, st.shadowed, 1));
  VOSSIK_TRY(write_fences(pass, graph, st));
  VOSSIK_TRY_ASSIGN(db::Statement insert, pass.conn.prepare("INSERT INTO temp.python_import_refs VALUES (?1, ?2)"));
  VOSSIK_TRY(claim_qualified_refs(graph, st, refs.qualified, insert));
  VOSSIK_TRY_ASSIGN(ModuleDefines defines, ModuleDefines::prepare(pass));
  VOSSIK_TRY(claim_module_calls(graph, st, defines, refs.module_calls, insert));
  VOSSIK_TRY(claim_import_bound_uses(graph, defines, refs, insert));
  VOSSIK_TRY(claim_import_refs(graph, st, refs.imports, insert));
  VOSSIK_TRY_ASSIGN(pass.counts.python_import_origin,
                    execute_single(pass.conn, "UPDATE refs SET " +
                                                  pass.write_back("(SELECT pir.target_id FROM temp.python_import_refs pir"
                                                                  " WHERE pir.ref_id = refs.id)",
                                                                  rule_sql(rule::kTier1qPass1)) +
                                                  "\n WHERE refs.id IN (SELECT ref_id FROM temp.python_import_refs"
                                                  " WHERE target_id IS NOT NULL)"));
  const auto ms = [](auto from, auto to) {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  };
  const auto ended = std::chrono::steady_clock::now();
  VOSSIK_DEBUG(kTarget, "python import origins", log::field("files_parsed", graph.files_parsed),
               log::field("parsed_on_demand", graph.files_parsed_on_demand),
               log::field("cut_at_cycle", graph.walks_cut_at_cycle), log::field("settled_deeper", graph.walks_settled_deeper),
               log::field("bound", pass.counts.python_import_origin), log::field("ms", ms(started, ended)),
               log::field("graph_ms", ms(started, graph_loaded)), log::field("imports_ms", ms(started, imports_read)),
               log::field("guess_ms", ms(imports_read, guessed)), log::field("cache_ms", ms(guessed, prefetching)),
               log::field("definitions_ms", ms(prefetching, defined)), log::field("refs_ms", ms(defined, graph_loaded)),
               log::field("facts_ms", ms(graph_loaded, facts_read)),
               log::field("walks_ms", ms(facts_read, ended)));
  if (!pass.full() && !pass.warm) release_after_pass(pass.conn, run);
  return {};
}

}  // namespace vossik::indexer::resolve
