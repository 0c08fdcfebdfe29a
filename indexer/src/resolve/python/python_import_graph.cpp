// Python module keys, the module facts read from a file's stored text, and
// the re-export walks over the import graph.
#include <tree_sitter/api.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>

#include "resolve/control/progress_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

extern "C" const TSLanguage* tree_sitter_python(void);

namespace vossik::indexer::resolve {

void merge_origins(Origins& into, const Origins& other) {
  into.targets.insert(other.targets.begin(), other.targets.end());
  into.complete = into.complete && other.complete;
}

// --- module keys ------------------------------------------------------------------

std::set<std::string> src_layout_packages(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (std::string_view p : paths) {
    if (!p.starts_with("src/")) continue;
    const std::string_view rest = p.substr(4);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash + 1) != "__init__.py") continue;
    out.insert("src/" + std::string(rest.substr(0, slash)) + "/");
  }
  return out;
}

namespace {

bool under_src_package(std::string_view path, const std::set<std::string>& src_packages) {
  for (const auto& prefix : src_packages)
    if (path.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::optional<std::string> python_module_key(std::string_view path, const std::set<std::string>& src_packages) {
  if (under_src_package(path, src_packages)) path.remove_prefix(4);
  if (path.size() < 3) return std::nullopt;
  if (path.ends_with(".py")) {
    path.remove_suffix(3);
  } else if (path.size() > 3 && path.ends_with(".pyi")) {
    path.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  if (path.size() > 8 && path.ends_with("/__init__")) path.remove_suffix(9);
  std::string key(path);
  for (char& c : key)
    if (c == '/') c = '.';
  return key;
}

std::optional<std::string> absolute_python_module(std::string_view module, std::optional<std::string_view> importing_path,
                                                  const std::set<std::string>& src_packages, bool always_join) {
  if (module.empty() || module[0] != '.') return std::string(module);
  std::size_t dots = 0;
  while (dots < module.size() && module[dots] == '.') ++dots;
  if (!importing_path) return std::nullopt;
  std::vector<std::string_view> dirs;
  std::string_view p = *importing_path;
  for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/')) {
    dirs.push_back(p.substr(0, slash));
    p.remove_prefix(slash + 1);
  }
  if (dirs.size() < dots) return std::nullopt;
  std::string base;
  for (std::size_t i = 0; i < dirs.size() - (dots - 1); ++i) {
    if (i > 0) base += '.';
    base += dirs[i];
  }
  const std::string_view rest = module.substr(dots);
  std::string out;
  if (always_join) out = base + "." + std::string(rest);
  else if (rest.empty()) out = base;
  else if (base.empty()) out = std::string(rest);
  else out = base + "." + std::string(rest);
  if (out.size() > 3 && out.starts_with("src.") && under_src_package(*importing_path, src_packages)) out.erase(0, 4);
  else if (out == "src." && under_src_package(*importing_path, src_packages)) out.clear();
  return out;
}

// --- module facts -----------------------------------------------------------------

namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

std::string_view node_text(TSNode n, std::string_view text) {
  const auto b = ts_node_start_byte(n);
  const auto e = ts_node_end_byte(n);
  if (b > e || e > text.size()) return {};
  return text.substr(b, e - b);
}

bool kind_is(TSNode n, std::string_view kind) { return kind == ts_node_type(n); }

// The names of a static list or tuple of plain string literals; none when
// any element is something else.
std::optional<std::set<std::string>> static_name_list(TSNode list, std::string_view text) {
  std::set<std::string> names;
  const std::uint32_t n = ts_node_named_child_count(list);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode el = ts_node_named_child(list, i);
    if (kind_is(el, "comment")) continue;
    if (!kind_is(el, "string")) return std::nullopt;
    const std::string_view s = node_text(el, text);
    if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front()) return std::nullopt;
    const std::string_view inner = s.substr(1, s.size() - 2);
    if (inner.find_first_of("\\'\"\n") != std::string_view::npos) return std::nullopt;
    names.emplace(inner);
  }
  return names;
}

}  // namespace

ModuleFacts read_python_module_facts(std::string_view text) {
  ModuleFacts facts;  // opaque until the parse succeeds
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), plugins::bounded_state_grammar(tree_sitter_python()))) return facts;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
  if (!tree) return facts;
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return facts;

  std::optional<std::set<std::string>> candidate;
  const std::uint32_t n = ts_node_named_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode stmt = ts_node_named_child(root, i);
    if (kind_is(stmt, "import_statement") || kind_is(stmt, "import_from_statement")) {
      const auto first = ts_node_start_point(stmt).row + 1;
      const auto last = ts_node_end_point(stmt).row + 1;
      for (auto line = first; line <= last; ++line) facts.import_lines.insert(line);
      continue;
    }
    if (!kind_is(stmt, "expression_statement") || ts_node_named_child_count(stmt) == 0) continue;
    const TSNode assign = ts_node_named_child(stmt, 0);
    if (!kind_is(assign, "assignment")) continue;
    const TSNode left = ts_node_child_by_field_name(assign, "left", 4);
    const TSNode right = ts_node_child_by_field_name(assign, "right", 5);
    if (ts_node_is_null(left) || ts_node_is_null(right) || node_text(left, text) != "__all__") continue;
    if (!kind_is(right, "list") && !kind_is(right, "tuple")) continue;
    if (auto names = static_name_list(right, text)) candidate = std::move(names);
  }

  // Every use of the name, counted with a cursor: deep nesting costs no stack.
  // A text without the name has none, and needs no walk.
  std::size_t uses = 0;
  if (text.find("__all__") != std::string_view::npos) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_named(node) && kind_is(node, "identifier") && node_text(node, text) == "__all__") ++uses;
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  }

  if (uses == 0) {
    facts.exports_known = true;
  } else if (uses == 1 && candidate) {
    facts.exports_known = true;
    facts.exports = std::move(candidate);
  }
  return facts;
}

namespace {

std::string encode_names(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

std::string encode_lines(const std::set<std::int64_t>& lines) {
  std::string out;
  for (auto l : lines) out += std::to_string(l) + ",";
  return out;
}

ModuleFacts decode_facts(bool known, const std::optional<std::string>& exports, const std::string& lines) {
  ModuleFacts f;
  f.exports_known = known;
  if (exports) {
    f.exports.emplace();
    std::string_view rest = *exports;
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      f.exports->emplace(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
  std::string_view rest = lines;
  for (auto comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
    f.import_lines.insert(std::stoll(std::string(rest.substr(0, comma))));
    rest.remove_prefix(comma + 1);
  }
  return f;
}

// The texts parsed in one go are bounded, so that a large project does not
// hold all of its Python text at once.
constexpr std::size_t kParseChunkBytes = std::size_t{64} << 20;

// Only the whole current text: a stored text cut short or out of date would
// describe another file. The rowid constraint stands on the full-text table
// itself, so that it is a lookup and not a scan.
constexpr std::string_view kReadStoredText =
    "SELECT ft.content FROM files_fts ft WHERE ft.rowid = ?1\n"
    "   AND length(CAST(ft.content AS BLOB)) = (SELECT f.size FROM files f WHERE f.id = ?1)";
constexpr std::string_view kRememberFacts =
    "INSERT OR REPLACE INTO temp.python_facts_cache (file_id, hash, size, exports_known, exports, import_lines)\n"
    "SELECT f.id, f.hash, f.size, ?2, ?3, ?4 FROM files f WHERE f.id = ?1";

db::IndexStatus remember_facts(db::Statement& store, std::int64_t file_id, const ModuleFacts& f) {
  VOSSIK_TRY(store.bind_all(file_id, f.exports_known ? 1 : 0,
                            f.exports ? std::optional<std::string>(encode_names(*f.exports)) : std::nullopt,
                            encode_lines(f.import_lines)));
  VOSSIK_TRY(store.run());
  store.reset();
  return {};
}

// Kept on the connection between passes, keyed by content: a rewritten
// file has another hash and is read again.
constexpr std::string_view kCreateFactsCache =
    // scratch: private to this stage
    "CREATE TEMP TABLE IF NOT EXISTS python_facts_cache (file_id INTEGER PRIMARY KEY, hash BLOB NOT NULL,\n"
    "  size INTEGER NOT NULL, exports_known INTEGER NOT NULL, exports TEXT, import_lines TEXT NOT NULL) WITHOUT ROWID;";

}  // namespace

db::IndexResult<ModuleFacts> stored_python_module_facts(db::Connection& conn, std::int64_t file_id) {
  VOSSIK_TRY(conn.execute_batch(kCreateFactsCache));
  std::optional<ModuleFacts> kept;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT c.exports_known, c.exports, c.import_lines FROM temp.python_facts_cache c JOIN files f ON f.id = c.file_id\n"
      " WHERE c.file_id = ?1 AND c.hash = f.hash AND c.size = f.size",
      [&](const db::Statement& row) {
        kept = decode_facts(row.column_int64(0) != 0, row.column_optional_text(1), row.column_text(2));
      },
      file_id));
  if (kept) return std::move(*kept);
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(kReadStoredText));
  VOSSIK_TRY(st.bind_all(file_id));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (!row || st.is_null(0)) return ModuleFacts{};
  ModuleFacts facts = read_python_module_facts(st.column_text(0));
  VOSSIK_TRY(keep_python_module_facts(conn, file_id, facts));
  return facts;
}

db::IndexStatus keep_python_module_facts(db::Connection& conn, std::int64_t file_id, const ModuleFacts& facts) {
  VOSSIK_TRY(conn.execute_batch(kCreateFactsCache));
  VOSSIK_TRY_ASSIGN(db::Statement store, conn.prepare(kRememberFacts));
  return remember_facts(store, file_id, facts);
}

db::IndexResult<const ModuleFacts*> load_python_file_imports(PythonImportGraph& graph, std::int64_t file_id) {
  if (auto it = graph.facts.find(file_id); it != graph.facts.end()) return &it->second;
  VOSSIK_TRY_ASSIGN(db::Statement st, graph.conn.prepare(kReadStoredText));
  VOSSIK_TRY(st.bind_all(file_id));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  ModuleFacts facts;
  if (row && !st.is_null(0)) {
    facts = read_python_module_facts(st.column_text(0));
    ++graph.files_parsed;
    ++graph.files_parsed_on_demand;
    VOSSIK_TRY_ASSIGN(db::Statement store, graph.conn.prepare(kRememberFacts));
    VOSSIK_TRY(remember_facts(store, file_id, facts));
  }
  return &graph.facts.emplace(file_id, std::move(facts)).first->second;
}

namespace {

// The module key of a package's __init__.py; none for any other file.
const std::string* package_key(const PythonImportGraph& graph, std::int64_t file_id) {
  const auto path = graph.file_paths.find(file_id);
  const auto key = graph.file_modules.find(file_id);
  if (path == graph.file_paths.end() || !path->second.ends_with("/__init__.py") || key == graph.file_modules.end())
    return nullptr;
  return &key->second;
}

// The submodule of `package` that an absolute module below it passes through.
std::optional<std::string> submodule_piece(const std::string& package, const std::string& module) {
  if (module.size() <= package.size() || module[package.size()] != '.' || !module.starts_with(package)) return std::nullopt;
  const std::string_view rest = std::string_view(module).substr(package.size() + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

bool may_bind(const PythonImportGraph& graph, std::int64_t file_id, const std::string& name) {
  return graph.pending_names.contains(FileName{file_id, name}) || graph.pending_names.contains(FileName{file_id, "*"});
}

}  // namespace

void add_pending_names(FileNameSet& names, std::int64_t file, const std::vector<PendingImport>& rows,
                       const std::string* package) {
  for (const PendingImport& r : rows) {
    names.insert(FileName{file, r.binding});
    if (package == nullptr) continue;
    if (auto piece = submodule_piece(*package, r.module)) names.insert(FileName{file, std::move(*piece)});
  }
}

void index_pending_imports(PythonImportGraph& graph) {
  for (const auto& [file, rows] : graph.pending_imports)
    add_pending_names(graph.pending_names, file, rows, package_key(graph, file));
}

db::IndexStatus install_module_imports(PythonImportGraph& graph, std::int64_t file_id, const std::string& name) {
  auto pending = graph.pending_imports.find(file_id);
  if (pending == graph.pending_imports.end() || !may_bind(graph, file_id, name)) return {};
  const std::vector<PendingImport>& rows = graph.installed_imports.emplace_back(file_id, std::move(pending->second)).second;
  graph.pending_imports.erase(pending);
  VOSSIK_TRY_ASSIGN(const ModuleFacts* facts, load_python_file_imports(graph, file_id));
  const std::string* package = package_key(graph, file_id);
  for (const PendingImport& r : rows) {
    if (!facts->import_lines.contains(r.line)) continue;
    const std::string& a = r.module;
    if (package != nullptr) {
      if (auto x = submodule_piece(*package, a)) {
        if (auto sub = graph.module_files.find(*package + "." + *x); sub != graph.module_files.end()) {
          for (std::int64_t f : sub->second) graph.package_submodules[FileName{file_id, *x}].insert(OriginTarget::module(f));
        }
      }
    }
    graph.module_imports[FileName{file_id, r.binding}].insert(a);
  }
  return {};
}

namespace {

// The names the guess follows, each with the step that produced it: the
// name it came from and the (file, name) pair it was expanded at.
struct GuessWalk {
  static constexpr std::size_t kStart = ~std::size_t{0};
  struct Name {
    std::string dotted;
    std::size_t from;  // kStart for a name the guess starts from
    FileName pair;
    std::size_t start;  // index of the start it came from
    std::size_t depth;  // pairs on its path
  };
  std::deque<Name> names;
  std::unordered_set<std::string_view> seen;  // into `names`
  std::vector<std::uint32_t> steps;           // expansions, by start

  std::optional<std::size_t> add(std::string dotted, std::size_t from, FileName pair) {
    if (seen.contains(dotted)) return std::nullopt;
    const bool is_start = from == kStart;
    if (is_start) steps.push_back(0);
    const std::size_t start = is_start ? steps.size() - 1 : names[from].start;
    const std::size_t depth = is_start ? 0 : names[from].depth + 1;
    names.push_back(Name{std::move(dotted), from, std::move(pair), start, depth});
    seen.insert(names.back().dotted);
    return names.size() - 1;
  }
  // Whether the name at `at` may be expanded at `pair`: not past the depth
  // of a walk's path or the guess's bound, not at a pair already on its path.
  bool expand(std::size_t at, const FileName& pair) {
    if (names[at].depth >= kMaxWalkDepth || steps[names[at].start] >= kGuessMaxSteps) return false;
    for (std::size_t n = at; n != kStart; n = names[n].from)
      if (names[n].from != kStart && names[n].pair == pair) return false;
    ++steps[names[at].start];
    return true;
  }
};

}  // namespace

db::IndexResult<std::unordered_set<std::int64_t>> python_files_walks_will_read(const PythonImportGraph& graph,
                                                                               const std::vector<std::string>& dotted) {
  // Each name is followed as a walk follows it: a (file, name) pair already
  // on its path is a cycle and ends that branch (`pkg.foo` bound in pkg by
  // `from .foo import foo` with no module pkg.foo would otherwise grow into
  // pkg.foo.foo, pkg.foo.foo.foo, ... without end), and no branch goes
  // deeper than a walk's path, nor any start further than the guess's own
  // bound. A name met before is not followed again.
  GuessWalk guess;
  std::vector<std::size_t> work;
  auto push = [&](std::string d, std::size_t from, FileName pair) {
    if (auto at = guess.add(std::move(d), from, std::move(pair))) work.push_back(*at);
  };
  for (const auto& d : dotted) push(d, GuessWalk::kStart, {});
  std::unordered_set<std::int64_t> files;
  while (!work.empty()) {
    VOSSIK_TRY(loop_stop_point(graph.ticker));
    const std::size_t at = work.back();
    work.pop_back();
    const std::string d = guess.names[at].dotted;
    // The longest module prefix, as `resolve_dotted_python_name` takes it.
    std::string prefix = d;
    auto module = graph.module_files.find(prefix);
    while (module == graph.module_files.end()) {
      const auto dot = prefix.rfind('.');
      if (dot == std::string::npos) break;
      prefix.resize(dot);
      module = graph.module_files.find(prefix);
    }
    if (module == graph.module_files.end()) continue;
    if (prefix.size() == d.size()) {
      // The parent's imports are read for the name of the submodule.
      const auto dot = d.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string last = d.substr(dot + 1);
      if (auto parent = graph.module_files.find(d.substr(0, dot)); parent != graph.module_files.end())
        for (std::int64_t q : parent->second)
          if (graph.pending_imports.contains(q) && may_bind(graph, q, last)) files.insert(q);
      continue;
    }
    const std::string_view after = std::string_view(d).substr(prefix.size() + 1);
    const auto dot = after.find('.');
    const std::string name(after.substr(0, dot));
    const std::string_view rest = dot == std::string_view::npos ? std::string_view{} : after.substr(dot);
    for (std::int64_t f : module->second) {
      auto rows = graph.pending_imports.find(f);
      if (rows == graph.pending_imports.end() || !may_bind(graph, f, name)) continue;
      files.insert(f);
      const FileName pair{f, name};
      if (!guess.expand(at, pair)) continue;
      for (const PendingImport& r : rows->second) {
        if (r.binding == name) push(r.module + std::string(rest), at, pair);
        if (r.binding != "*" || !r.module.ends_with(".*")) continue;
        const std::string star = r.module.substr(0, r.module.size() - 2);
        auto targets = graph.module_files.find(star);
        if (targets == graph.module_files.end()) continue;
        files.insert(targets->second.begin(), targets->second.end());  // read for their exports
        push(star + "." + name + std::string(rest), at, pair);
      }
    }
  }
  return files;
}

namespace {

// Reads the stored texts of misses from `begin` on until a chunk is full;
// gives the end of the chunk.
db::IndexResult<std::size_t> read_texts(db::Statement& read, const std::vector<std::int64_t>& misses, std::size_t begin,
                                        std::vector<std::optional<std::string>>& texts) {
  texts.clear();
  std::size_t bytes = 0;
  std::size_t end = begin;
  for (; end < misses.size() && (end == begin || bytes < kParseChunkBytes); ++end) {
    VOSSIK_TRY(read.bind_all(misses[end]));
    VOSSIK_TRY_ASSIGN(bool row, read.step());
    texts.push_back(row && !read.is_null(0) ? std::optional<std::string>(read.column_text(0)) : std::nullopt);
    read.reset();
    bytes += texts.back() ? texts.back()->size() : 0;
  }
  return end;
}

void parse_texts(const std::vector<std::optional<std::string>>& texts, std::vector<ModuleFacts>& parsed) {
  parsed.assign(texts.size(), ModuleFacts{});
  tbb::parallel_for(std::size_t{0}, texts.size(), [&](std::size_t i) {
    if (texts[i]) parsed[i] = read_python_module_facts(*texts[i]);
  });
}

db::IndexStatus file_parsed(PythonImportGraph& graph, db::Statement& store, const std::int64_t* ids,
                            const std::vector<std::optional<std::string>>& texts, std::vector<ModuleFacts>& parsed) {
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (texts[i]) {
      ++graph.files_parsed;
      VOSSIK_TRY(remember_facts(store, ids[i], parsed[i]));
    }
    graph.facts.emplace(ids[i], std::move(parsed[i]));
  }
  return {};
}

}  // namespace

struct ModuleFactsPrefetch::Batch {
  std::vector<std::int64_t> misses;
  std::size_t end = 0;  // misses before it are being parsed
  std::vector<std::optional<std::string>> texts;
  std::vector<ModuleFacts> parsed;
  tbb::task_group tasks;
  bool running = false;
};

ModuleFactsPrefetch::ModuleFactsPrefetch(PythonImportGraph& graph) : graph_(graph) {}

ModuleFactsPrefetch::~ModuleFactsPrefetch() {
  if (batch_ && batch_->running) batch_->tasks.wait();
}

db::IndexStatus ModuleFactsPrefetch::start(const std::unordered_set<std::int64_t>& files) {
  auto batch = std::make_unique<Batch>();
  VOSSIK_TRY(graph_.conn.execute_batch(kCreateFactsCache));
  // Every cached file is taken (a walk may reach it); only the given files
  // are parsed now.
  VOSSIK_TRY(graph_.conn.for_each_row(
      "SELECT f.id, c.file_id IS NOT NULL AND c.hash = f.hash AND c.size = f.size,\n"
      "       c.exports_known, c.exports, c.import_lines\n"
      "  FROM files f LEFT JOIN temp.python_facts_cache c ON c.file_id = f.id WHERE f.lang = 'python'",
      [&](const db::Statement& row) {
        const std::int64_t id = row.column_int64(0);
        if (!graph_.file_paths.contains(id) || graph_.facts.contains(id)) return;
        if (row.column_int64(1) != 0) {
          graph_.facts.emplace(id, decode_facts(row.column_int64(2) != 0, row.column_optional_text(3), row.column_text(4)));
        } else if (files.contains(id)) {
          batch->misses.push_back(id);
        }
      }));
  VOSSIK_TRY_ASSIGN(db::Statement read, graph_.conn.prepare(kReadStoredText));
  VOSSIK_TRY_ASSIGN(batch->end, read_texts(read, batch->misses, 0, batch->texts));
  batch_ = std::move(batch);
  batch_->running = true;
  batch_->tasks.run([b = batch_.get()] { parse_texts(b->texts, b->parsed); });
  return {};
}

db::IndexStatus ModuleFactsPrefetch::finish() {
  if (!batch_) return {};
  Batch& b = *batch_;
  b.tasks.wait();
  b.running = false;
  VOSSIK_TRY_ASSIGN(db::Statement store, graph_.conn.prepare(kRememberFacts));
  VOSSIK_TRY(file_parsed(graph_, store, b.misses.data(), b.texts, b.parsed));
  // A project larger than one chunk parses the rest here.
  VOSSIK_TRY_ASSIGN(db::Statement read, graph_.conn.prepare(kReadStoredText));
  for (std::size_t begin = b.end; begin < b.misses.size();) {
    VOSSIK_TRY_ASSIGN(const std::size_t end, read_texts(read, b.misses, begin, b.texts));
    parse_texts(b.texts, b.parsed);
    VOSSIK_TRY(file_parsed(graph_, store, b.misses.data() + begin, b.texts, b.parsed));
    begin = end;
  }
  batch_.reset();
  return {};
}

// --- definitions ------------------------------------------------------------------

namespace {

// A top-level definition under its file, a member under its parent.
void add_definition(PythonImportGraph& graph, std::int64_t id, std::int64_t file_id,
                    std::optional<std::int64_t> parent, std::string name) {
  const auto target = OriginTarget::symbol(id, file_id);
  auto& defs = parent ? graph.members[FileName{*parent, std::move(name)}]
                      : graph.top_level_defs[FileName{file_id, std::move(name)}];
  if (auto at = std::lower_bound(defs.begin(), defs.end(), target); at == defs.end() || *at != target)
    defs.insert(at, target);
}

}  // namespace

void add_python_definition(PythonImportGraph& graph, const db::Statement& row) {
  add_definition(graph, row.column_int64(0), row.column_int64(1), row.column_optional_int64(3), row.column_text(2));
}

void add_python_definition(PythonImportGraph& graph, std::int64_t file_id, const PythonSymbolRow& row) {
  add_definition(graph, row.id, file_id, row.parent, row.name);
}

void forget_kept_definitions(PythonSymbolRows& kept, FileNameMap<std::vector<OriginTarget>>& top_level_defs,
                             FileNameMap<std::vector<OriginTarget>>& members, std::int64_t file_id) {
  const auto rows = kept.find(file_id);
  if (rows == kept.end()) return;
  // A definition's key holds its own file's symbols alone: a top-level one
  // the file, a member its parent, a symbol of the same file.
  for (const PythonSymbolRow& row : rows->second) {
    if (!row.definition) continue;
    if (row.parent) members.erase(FileName{*row.parent, row.name});
    else top_level_defs.erase(FileName{file_id, row.name});
  }
  kept.erase(rows);
}

PythonSymbolRow python_symbol_row(const db::Statement& row, const std::unordered_set<std::int64_t>* definable) {
  PythonSymbolRow out;
  out.id = row.column_int64(0);
  out.name = row.column_text(2);
  out.parent = row.column_optional_int64(3);
  out.start_line = row.column_int64(5);
  out.end_line = row.column_int64(6);
  const std::string kind = row.column_text(7);
  out.contribution = row.column_optional_int64(9);
  out.definition_kind = kind != "impl";
  out.definition = out.definition_kind && admitted_by(definable, out.contribution);
  out.spans = row.column_int64(4) != 0;
  out.is_class = kind == "class";
  return out;
}

// A member's parent is a symbol of its own file, so a file's rows answer
// both its top-level names and the members of its classes. Where the
// symbols are kept (`kept_symbols`), a Python file's are read once, whole,
// and kept with its definitions added.
db::IndexStatus ensure_python_definitions(PythonImportGraph& graph, std::int64_t file_id) {
  if (graph.definitions_complete || !graph.definitions_read.insert(file_id).second) return {};
  if (graph.kept_symbols == nullptr) {
    return graph.conn.for_each_row(
        graph.definitions_sql, [&](const db::Statement& row) { add_python_definition(graph, row); }, file_id);
  }
  if (graph.kept_symbols->contains(file_id)) return {};
  std::vector<PythonSymbolRow> rows;
  VOSSIK_TRY(graph.conn.for_each_row(
      graph.definitions_sql, [&](const db::Statement& row) { rows.push_back(python_symbol_row(row, graph.definable)); },
      file_id));
  for (const PythonSymbolRow& row : rows)
    if (row.definition) add_python_definition(graph, file_id, row);
  // Only a file of the base: its stamp says when its symbols change.
  if (graph.file_paths.contains(file_id)) graph.kept_symbols->emplace(file_id, std::move(rows));
  return {};
}

// --- walks ------------------------------------------------------------------------
//
// A pair's answer is a function of the graph alone, whichever walk asks it
// first: every answer is kept (an incomplete one without its targets, which
// no reader takes), and a walk that reaches the depth bound does not cut
// its answer there, which would make it depend on what earlier walks had
// kept. It stops instead, keeping nothing of its path, while the pair it
// stopped at is settled by a walk of its own, and then starts again. A
// chain of 200 nested packages re-exporting one name bound 132 to 135 of
// its 200 imports, by the order the pass met them, while walks were cut at
// 64 pairs or 512 expansions; it binds them all now. With every pair kept a
// pass expands each pair once, so no count of expansions bounds a walk.

namespace {

db::IndexResult<Origins> follow_from(PythonImportGraph& graph, std::int64_t file_id, const std::string& name,
                                     WalkPath& path);
db::IndexResult<Origins> origin_from(PythonImportGraph& graph, const Origins& origins, const std::string& name,
                                     WalkPath& path);
db::IndexResult<Origins> dotted_from(PythonImportGraph& graph, const std::string& dotted, WalkPath& path);

// The pair's answer kept: what any later walk is told of it.
const Origins& keep(PythonImportGraph& graph, const FileName& key, Origins out) {
  if (!out.complete) out.targets.clear();
  return graph.walk_memo.insert_or_assign(key, std::move(out)).first->second;
}

db::IndexResult<Origins> follow_from(PythonImportGraph& graph, std::int64_t file_id, const std::string& name,
                                     WalkPath& path) {
  const FileName key{file_id, name};
  if (auto it = graph.walk_memo.find(key); it != graph.walk_memo.end()) return it->second;
  if (path.deeper) return Origins{{}, false};
  // Met again on its own path: a cycle, which any walk through the pair
  // meets, so the pair's answer is incomplete whoever asks.
  if (path.pairs.contains(key)) {
    ++graph.walks_cut_at_cycle;
    return Origins{{}, false};
  }
  if (path.pairs.size() >= kMaxWalkDepth) {
    ++graph.walks_settled_deeper;
    path.deeper = key;
    return Origins{{}, false};
  }
  VOSSIK_TRY(loop_stop_point(graph.ticker));
  VOSSIK_TRY(ensure_python_definitions(graph, file_id));
  path.pairs.insert(key);
  if (auto st = install_module_imports(graph, file_id, name); !st.ok()) {
    path.pairs.erase(key);
    return st.error();
  }

  Origins out;
  if (auto it = graph.package_submodules.find(key); it != graph.package_submodules.end())
    out.targets.insert(it->second.begin(), it->second.end());
  if (auto it = graph.top_level_defs.find(key); it != graph.top_level_defs.end())
    out.targets.insert(it->second.begin(), it->second.end());
  auto walk = [&]() -> db::IndexStatus {
    if (auto it = graph.module_imports.find(key); it != graph.module_imports.end()) {
      const std::set<std::string> modules = it->second;
      for (const auto& m : modules) {
        VOSSIK_TRY_ASSIGN(Origins o, dotted_from(graph, m, path));
        if (path.deeper) return {};
        merge_origins(out, o);
      }
    }
    auto stars = graph.module_imports.find(FileName{file_id, "*"});
    if (stars == graph.module_imports.end()) return {};
    const std::set<std::string> modules = stars->second;
    for (const auto& m : modules) {
      auto files = m.size() > 1 && m.ends_with(".*") ? graph.module_files.find(m.substr(0, m.size() - 2))
                                                     : graph.module_files.end();
      if (files == graph.module_files.end()) {
        out.complete = false;  // anything of F might come from outside the project
        continue;
      }
      const std::vector<std::int64_t> targets = files->second;
      for (std::int64_t t : targets) {
        VOSSIK_TRY_ASSIGN(const ModuleFacts* facts, load_python_file_imports(graph, t));
        if (!facts->exports_known) {
          out.complete = false;
          continue;
        }
        const bool follow = facts->exports ? facts->exports->contains(name) : (name.empty() || name[0] != '_');
        if (!follow) continue;
        VOSSIK_TRY_ASSIGN(Origins o, follow_from(graph, t, name, path));
        if (path.deeper) return {};
        merge_origins(out, o);
      }
    }
    return {};
  };
  auto st = walk();
  path.pairs.erase(key);
  if (!st.ok()) return st.error();
  if (path.deeper) return out;  // cut short: the walk starts again
  return keep(graph, key, std::move(out));
}

db::IndexResult<Origins> origin_from(PythonImportGraph& graph, const Origins& origins, const std::string& name,
                                     WalkPath& path) {
  Origins out;
  out.complete = origins.complete;
  for (const OriginTarget& t : origins.targets) {
    if (t.is_module) {
      VOSSIK_TRY_ASSIGN(Origins o, follow_from(graph, t.file_id, name, path));
      if (path.deeper) return out;
      merge_origins(out, o);
    } else {
      VOSSIK_TRY(ensure_python_definitions(graph, t.file_id));
      if (auto it = graph.members.find(FileName{t.symbol_id, name}); it != graph.members.end())
        out.targets.insert(it->second.begin(), it->second.end());
    }
  }
  return out;
}

db::IndexResult<Origins> dotted_from(PythonImportGraph& graph, const std::string& dotted, WalkPath& path) {
  std::string prefix = dotted;
  while (!graph.module_files.contains(prefix)) {
    const auto dot = prefix.rfind('.');
    if (dot == std::string::npos) return Origins{};
    prefix.resize(dot);
  }
  if (prefix == dotted) {
    if (const auto dot = dotted.rfind('.'); dot != std::string::npos) {
      const std::string parent = dotted.substr(0, dot);
      const std::string last = dotted.substr(dot + 1);
      if (auto it = graph.module_files.find(parent); it != graph.module_files.end()) {
        for (std::int64_t q : it->second) {
          VOSSIK_TRY(ensure_python_definitions(graph, q));
          if (graph.top_level_defs.contains(FileName{q, last})) return Origins{{}, false};
          VOSSIK_TRY(install_module_imports(graph, q, last));
          auto imp = graph.module_imports.find(FileName{q, last});
          if (imp == graph.module_imports.end()) continue;
          for (const auto& m : imp->second)
            if (m != dotted) return Origins{{}, false};
        }
      }
    }
  }
  Origins current;
  for (std::int64_t f : graph.module_files.at(prefix)) current.targets.insert(OriginTarget::module(f));
  std::string_view rest = std::string_view(dotted).substr(prefix.size());
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string piece(rest.substr(0, dot));
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (piece.empty()) continue;
    VOSSIK_TRY_ASSIGN(current, origin_from(graph, current, piece, path));
    if (path.deeper) return current;
  }
  return current;
}

// Settles the pair a walk stopped at, deepest first, each pair with a path
// of its own. A pair met again among those waiting lies on a cycle longer
// than the depth bound (each waiting pair leads to the next): its answer is
// incomplete.
db::IndexStatus settle(PythonImportGraph& graph, const FileName& first) {
  std::vector<FileName> waiting{first};
  std::set<FileName> waits{first};
  while (!waiting.empty()) {
    WalkPath path;
    const FileName pair = waiting.back();
    VOSSIK_TRY_ASSIGN(Origins ignored, follow_from(graph, pair.first, pair.second, path));
    (void)ignored;
    if (!path.deeper) {
      waits.erase(pair);
      waiting.pop_back();
    } else if (!waits.insert(*path.deeper).second) {
      keep(graph, *path.deeper, Origins{{}, false});
    } else {
      waiting.push_back(*path.deeper);
    }
  }
  return {};
}

// A walk from the top, started again each time it stopped at the depth bound.
template <class Walk>
db::IndexResult<Origins> settled(PythonImportGraph& graph, WalkPath& path, const Walk& walk) {
  for (;;) {
    VOSSIK_TRY_ASSIGN(Origins out, walk(path));
    if (!path.deeper) return out;
    const FileName deeper = *path.deeper;
    path = WalkPath{};
    VOSSIK_TRY(settle(graph, deeper));
  }
}

}  // namespace

db::IndexResult<Origins> follow_python_reexports(PythonImportGraph& graph, std::int64_t file_id, const std::string& name,
                                                 WalkPath& path) {
  return settled(graph, path, [&](WalkPath& p) { return follow_from(graph, file_id, name, p); });
}

db::IndexResult<Origins> find_python_origin(PythonImportGraph& graph, const Origins& origins, const std::string& name,
                                            WalkPath& path) {
  return settled(graph, path, [&](WalkPath& p) { return origin_from(graph, origins, name, p); });
}

db::IndexResult<Origins> resolve_dotted_python_name(PythonImportGraph& graph, const std::string& dotted, WalkPath& path) {
  return settled(graph, path, [&](WalkPath& p) { return dotted_from(graph, dotted, p); });
}

}  // namespace vossik::indexer::resolve
