// What a Python name denotes across the project's imports: module keys of
// the Python files, the facts each file's own text gives (top-level import
// lines, a static __all__), and the walks that follow re-exports, star
// imports and dotted names to the project definitions a name can mean.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

struct ResolveTicker;

// One thing a Python name can denote: a whole module file (symbol 0), or a
// symbol with the file that holds it.
struct OriginTarget {
  bool is_module = false;
  std::int64_t symbol_id = 0;
  std::int64_t file_id = 0;
  static OriginTarget module(std::int64_t file) { return {true, 0, file}; }
  static OriginTarget symbol(std::int64_t id, std::int64_t file) { return {false, id, file}; }
  auto operator<=>(const OriginTarget&) const = default;
};

// `complete` is false when some way the name may have been bound was left
// unfollowed; the targets are then only part of the answer.
struct Origins {
  std::set<OriginTarget> targets;
  bool complete = true;
};
void merge_origins(Origins& into, const Origins& other);

using FileName = std::pair<std::int64_t, std::string>;

// The pairs being followed. A pair met again on its own path is a cycle:
// the walk goes no further there and its answer is incomplete. A walk with
// `kMaxWalkDepth` pairs on its path goes no deeper: it stops, naming the
// pair it would have expanded (`deeper`), which is settled first before
// the walk starts again (python_import_graph.cpp), so the depth bounds the
// stack a walk takes, never its answer.
struct WalkPath {
  std::set<FileName> pairs;
  std::optional<FileName> deeper;
};
inline constexpr std::size_t kMaxWalkDepth = 64;
// How far the guess of the files the walks will read looks ahead from one
// dotted name (`python_files_walks_will_read`); a file it misses is read
// when a walk reaches it.
inline constexpr std::uint32_t kGuessMaxSteps = 512;

struct ModuleFacts {
  bool exports_known = false;
  std::optional<std::set<std::string>> exports;
  std::set<std::int64_t> import_lines;
  friend bool operator==(const ModuleFacts&, const ModuleFacts&) = default;
};

struct FileNameHash {
  std::size_t operator()(const FileName& k) const noexcept {
    return std::hash<std::string>{}(k.second) ^ (std::hash<std::int64_t>{}(k.first) * 0x9e3779b97f4a7c15ULL);
  }
};
// Looked up only, never walked in order.
template <class V>
using FileNameMap = std::unordered_map<FileName, V, FileNameHash>;
using FileNameSet = std::unordered_set<FileName, FileNameHash>;

// One Python symbol of a file as the read of the file's definitions gives it:
// every one marks its name as the file's own, a definition (admitted, not an
// `impl`) is one a walk may end at, and a definition that is a function,
// method or class is a span a binding may lie in.
struct PythonSymbolRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent;
  std::optional<std::int64_t> contribution;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string name;
  bool definition_kind = false;  // any kind but `impl`
  bool definition = false;       // and admitted when read
  bool spans = false;
  bool is_class = false;
};
using PythonSymbolRows = std::unordered_map<std::int64_t, std::vector<PythonSymbolRow>>;
// Whether `definable` (none: every contribution) admits a symbol of that
// contribution as a definition.
inline bool admitted_by(const std::unordered_set<std::int64_t>* definable, std::optional<std::int64_t> contribution) {
  return definable == nullptr || (contribution && definable->contains(*contribution));
}

// An import row whose place among the file's top-level statements is known
// only once the file's facts are read.
struct PendingImport {
  std::int64_t line = 0;
  std::string binding;
  std::string module;  // absolute
};

struct PythonImportGraph {
  explicit PythonImportGraph(db::Connection& c) : conn(c) {}
  db::Connection& conn;
  std::unordered_map<std::string, std::vector<std::int64_t>> module_files;
  std::unordered_map<std::int64_t, std::string> file_modules;
  std::unordered_map<std::int64_t, std::string> file_paths;
  std::set<std::string> src_packages;
  // The definitions of a name, in order, each once: most names have one,
  // and a set for it took twice a vector's bytes (420,000 names on four
  // copies of the Python corpus).
  FileNameMap<std::vector<OriginTarget>> top_level_defs;
  FileNameMap<std::vector<OriginTarget>> members;  // keyed by parent symbol id
  // Whether `top_level_defs` and `members` hold every Python file's
  // definitions. A scoped pass reads a file's when a walk first looks into
  // it: its walks reach a few hundred files, and reading every Python
  // definition of the mixed corpus (300,000) costs 0.3-0.4 s of a one-file
  // edit's pass. Absent: `definitions_sql` reads one file's (?1 its id),
  // and `definitions_read` lists the files read so far.
  bool definitions_complete = true;
  std::string definitions_sql;
  std::unordered_set<std::int64_t> definitions_read;
  // Where a scoped pass keeps each Python file's symbols across passes (the
  // graph base's), with their definitions in the two maps above: a file
  // found there is not read again. `definable` is what admits a definition
  // (none: every contribution). Absent: the definitions read stay the pass's.
  PythonSymbolRows* kept_symbols = nullptr;
  const std::unordered_set<std::int64_t>* definable = nullptr;
  FileNameMap<std::set<OriginTarget>> package_submodules;
  FileNameMap<std::set<std::string>> module_imports;
  std::unordered_map<std::int64_t, ModuleFacts> facts;
  // Per file, until a walk first asks for a name those rows may bind; then
  // in `installed_imports` (a deque: a row read there stays in place).
  std::unordered_map<std::int64_t, std::vector<PendingImport>> pending_imports;
  std::deque<std::pair<std::int64_t, std::vector<PendingImport>>> installed_imports;
  // What each file's pending rows can answer for (see `index_pending_imports`).
  FileNameSet pending_names;
  FileNameMap<Origins> walk_memo;
  std::uint64_t files_parsed = 0;
  std::uint64_t files_parsed_on_demand = 0;  // of those, one by one when a walk reached them
  // Expansions refused at a pair already on the path, and walks stopped at
  // the depth bound to settle a deeper pair first.
  std::uint64_t walks_cut_at_cycle = 0;
  std::uint64_t walks_settled_deeper = 0;
  // The pass's heartbeat: every expansion of a walk is a stop point.
  ResolveTicker* ticker = nullptr;
};

// "src/<package>/" for every package directly below src/ with an __init__.py.
std::set<std::string> src_layout_packages(const std::vector<std::string>& paths);
// The dotted module key of a .py or .pyi path; none for any other file.
std::optional<std::string> python_module_key(std::string_view path, const std::set<std::string>& src_packages);
// The absolute name of a possibly relative module; none when it climbs to or
// above the project root. `always_join` joins base and rest with '.' even
// when one of them is empty.
std::optional<std::string> absolute_python_module(std::string_view module, std::optional<std::string_view> importing_path,
                                                  const std::set<std::string>& src_packages, bool always_join = false);

// Module facts from a file's text, parsed without recursion. An unreadable
// or unparsable text makes the file opaque.
ModuleFacts read_python_module_facts(std::string_view text);
// The facts the walks read for the stored row `file_id`: those kept on the
// connection for its current content, else parsed from its stored text (and
// kept); opaque when that text is not the row's whole current text.
db::IndexResult<ModuleFacts> stored_python_module_facts(db::Connection& conn, std::int64_t file_id);
// Keeps `facts`, read from the row's current text by its writer, for the
// walks of the next pass.
db::IndexStatus keep_python_module_facts(db::Connection& conn, std::int64_t file_id, const ModuleFacts& facts);
db::IndexResult<const ModuleFacts*> load_python_file_imports(PythonImportGraph& graph, std::int64_t file_id);
// One row of the definitions read (id, file, name, parent, whether a span,
// start, end, kind) into `top_level_defs` or `members`.
void add_python_definition(PythonImportGraph& graph, const db::Statement& row);
void add_python_definition(PythonImportGraph& graph, std::int64_t file_id, const PythonSymbolRow& row);
// A file's kept symbols taken out of `kept`, with their definitions out of
// the two maps they were added to.
void forget_kept_definitions(PythonSymbolRows& kept, FileNameMap<std::vector<OriginTarget>>& top_level_defs,
                             FileNameMap<std::vector<OriginTarget>>& members, std::int64_t file_id);
// The symbol of such a row (the definitions' columns, then the contribution
// at 9), a definition where it is no `impl` and `definable` admits it.
PythonSymbolRow python_symbol_row(const db::Statement& row, const std::unordered_set<std::int64_t>* definable);
// The file's definitions, read now unless they are in the graph already.
db::IndexStatus ensure_python_definitions(PythonImportGraph& graph, std::int64_t file_id);
// Fills `pending_names` once every pending row is in: a row answers for its
// binding ("*" for a star import: for every name) and, in a package's
// __init__.py, for the submodule its module passes through.
void index_pending_imports(PythonImportGraph& graph);
// What one file's pending rows answer for, into `names`: each row's binding
// and, for a package's __init__.py (`package` its module key, else null),
// the submodule a row's module passes through.
void add_pending_names(FileNameSet& names, std::int64_t file, const std::vector<PendingImport>& rows,
                       const std::string* package);
// Moves the file's pending import rows that are top-level statements into
// the graph (`module_imports`, and `package_submodules` of a package's
// __init__.py) when some row can answer for `name`. Every walk calls it
// before it looks the name up in the file. Rows that cannot answer for the
// name leave both maps as they are whatever the facts say, so the file's
// text is read only once a name it may bind is asked of it.
db::IndexStatus install_module_imports(PythonImportGraph& graph, std::int64_t file_id, const std::string& name);
// The facts of many files at once: from the connection's cache where the
// file's content hash and size are unchanged, else parsed from the stored
// texts and cached. `start` takes every cached file and starts parsing the
// given files on other threads, so that the pass reads the index meanwhile;
// `finish` waits and fills `facts`.
// Files outside the set are read one by one if a walk reaches them.
class ModuleFactsPrefetch {
 public:
  explicit ModuleFactsPrefetch(PythonImportGraph& graph);
  ModuleFactsPrefetch(const ModuleFactsPrefetch&) = delete;
  ModuleFactsPrefetch& operator=(const ModuleFactsPrefetch&) = delete;
  ~ModuleFactsPrefetch();  // waits for a parse still running
  db::IndexStatus start(const std::unordered_set<std::int64_t>& files);
  db::IndexStatus finish();

 private:
  struct Batch;
  PythonImportGraph& graph_;
  std::unique_ptr<Batch> batch_;
};
// The files whose facts the walks from these dotted names will likely read:
// the walks are followed on the names alone, taking every pending row as
// top-level, with the walks' own cycle rule and depth and a bound of its own. Only a guess for
// reading up front; a file it misses is read when a walk reaches it. Fails
// only when the pass is stopped.
db::IndexResult<std::unordered_set<std::int64_t>> python_files_walks_will_read(const PythonImportGraph& graph,
                                                                               const std::vector<std::string>& dotted);

// The Python files whose import walks may pass through a module the writer
// noted as written, removed or moved since the last pass (into
// temp.origin_risk_files), and the names a walk may ask a file for with an
// answer that may move (temp.origin_risk_names). False when that cannot be
// told (no noted paths, a src-layout package that came or went, a star
// import of a changed module): every import-origin decision may move then.
// Beside them, unless no noted paths or such a package leave it unknown
// (the tables are then dropped), the files whose walks through a rewritten
// file's changed names may end elsewhere (temp.origin_reach_files) and the
// names whose references there may move with them (temp.origin_reach_names).
// `noted` (when given) is left telling which import rows those walks start
// from, where they are known.
class NotedModuleRows;
db::IndexResult<bool> collect_python_origin_risk(db::Connection& conn, NotedModuleRows* noted = nullptr);

// Of the writer's noted paths (`temp.noted_paths p`), one with no row before
// the notes began or none now: a file that came or went.
inline constexpr std::string_view kNotedPathCameOrWent =
    "(NOT EXISTS (SELECT 1 FROM temp.noted_prior o WHERE o.path = p.path)\n"
    " OR NOT EXISTS (SELECT 1 FROM files f WHERE f.path = p.path))";

// The Python files and their import rows (the name each binds, its module
// made absolute) as that walk back reads them. They stay on the connection
// from one pass to the next (`python_import_rows`), and only the files that
// came, went or were written since are read again (python_origin_risk.cpp).
struct PythonImportRows {
  struct Row {
    std::string binding;
    std::string module;
    bool star = false;
  };
  struct File {
    std::string path;
    std::int64_t indexed_at = 0;
    std::vector<Row> rows;
  };
  std::string generations;
  std::set<std::string> src_packages;
  std::unordered_map<std::int64_t, File> files;
  // Every file and row, one a line in a fixed order (for comparisons).
  std::string describe() const;
};
inline constexpr std::string_view kPythonImportRowsState = "resolve.python_import_rows";
// Whether the import rows of `moved` of `files` Python files kept on a
// connection are read again whole rather than file by file: read one by
// one, many files cost more than one read of them all.
inline bool read_python_rows_whole(std::size_t moved, std::size_t files) { return moved * 8 > files; }
// The plug-in generations with their states, one "id:state," each, for a
// kept read of the import rows to compare; `in_flight` when a build is under
// way (it writes rows under existing file rows). "" without the table.
db::IndexResult<std::string> plugin_generation_states(db::Connection& conn, bool& in_flight);
// The rows as the index now stands, the kept ones brought up to date (and
// kept again), or read whole when there are none or too many files moved.
db::IndexResult<std::shared_ptr<const PythonImportRows>> python_import_rows(db::Connection& conn);

// Whether the walk back from the writer's noted Python modules follows an
// import row: one that binds a name and whose module, made absolute, has
// the key of a noted module (`keys`) as a dotted prefix (what the walks at
// risk start from, collect_python_origin_risk).
class NotedModuleRows {
 public:
  NotedModuleRows() = default;
  NotedModuleRows(std::set<std::string> src_packages, std::vector<std::string> keys)
      : src_packages_(std::move(src_packages)), keys_(std::move(keys)) {}
  bool walked(const std::string& module, const std::string& binding, std::string_view path) const;

 private:
  std::set<std::string> src_packages_;
  std::vector<std::string> keys_;
};
// The rows read whole; nothing is kept.
db::IndexResult<PythonImportRows> read_python_import_rows(db::Connection& conn);

db::IndexResult<Origins> follow_python_reexports(PythonImportGraph& graph, std::int64_t file_id, const std::string& name,
                                                 WalkPath& path);
db::IndexResult<Origins> find_python_origin(PythonImportGraph& graph, const Origins& origins, const std::string& name,
                                            WalkPath& path);
db::IndexResult<Origins> resolve_dotted_python_name(PythonImportGraph& graph, const std::string& dotted, WalkPath& path);

}  // namespace vossik::indexer::resolve
