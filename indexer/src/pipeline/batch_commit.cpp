#include "pipeline/batch_commit_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "db/content_revision_internal.hpp"
#include "db/writer_notes_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "pipeline/cold_run_internal.hpp"
#include "pipeline/rewritten_file_internal.hpp"
#include "pipeline/rows_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/qualified/qualified_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kWriterTarget = "vossik_indexer::writer";

// Every statement a batch runs fits in the cache: the row writers prepare a
// few multi-row forms each, and a cycle of statements one larger than an LRU
// cache would miss on every prepare. The comparison of a rewrite's rows with
// the stored ones (keep_stored_facts) adds eight.
constexpr std::size_t kWriterStatementCache = 96;

constexpr std::string_view kStaleNamesOfFile =
    "INSERT OR IGNORE INTO stale_outline_names (name) SELECT name FROM symbols WHERE file_id = ?1";

db::BlobView hash_blob(const files::ContentHash& h) { return db::BlobView{h.data(), h.size()}; }

std::int64_t now_unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// Time spent in each step of the commit, for the benchmarks; relaxed
// atomics so that a reader on another thread sees plain sums. One sum per
// step function below.
std::atomic<bool> g_timing{false};
struct TimingSums {
  std::atomic<std::uint64_t> begin{0}, find_stored_row{0}, replace_stored_row{0}, insert_file_row{0},
      write_full_text{0}, record_contribution{0}, insert_symbols{0}, insert_refs{0}, insert_imports{0},
      queue_for_resolution{0}, commit{0}, batches{0};
};
TimingSums g_sums;

class Timed {
 public:
  explicit Timed(std::atomic<std::uint64_t>& sum) : sum_(g_timing.load(std::memory_order_relaxed) ? &sum : nullptr) {
    if (sum_) start_ = std::chrono::steady_clock::now();
  }
  ~Timed() { stop(); }
  void stop() {
    if (!sum_) return;
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    sum_->fetch_add(static_cast<std::uint64_t>(d.count()), std::memory_order_relaxed);
    sum_ = nullptr;
  }

 private:
  std::atomic<std::uint64_t>* sum_;
  std::chrono::steady_clock::time_point start_;
};

// Full-text rows of a batch, written together at its end. Any write statement
// that keeps a statement journal (every row with triggers) makes FTS5 flush
// its pending terms to disk, so rows written between the messages would
// leave one tiny segment per file and a cascade of merges. The committed
// rows are the same: deletions apply to rows that existed before the batch,
// and a row inserted and then deleted inside the batch is never written.
class FtsRows {
 public:
  void remove(std::int64_t id) {
    if (auto it = pending_.find(id); it != pending_.end()) {
      pending_.erase(it);
      return;
    }
    deletes_.push_back(id);
  }
  void insert(std::int64_t id, const FileFacts& f) { pending_[id] = &f; }
  // The text of a row written earlier in the batch, not yet in the table.
  const std::string* pending_text(std::int64_t id) const {
    const auto it = pending_.find(id);
    return it == pending_.end() ? nullptr : &it->second->content;
  }

  db::IndexStatus write(db::Connection& conn) {
    for (std::int64_t id : deletes_) VOSSIK_TRY(conn.execute("DELETE FROM files_fts WHERE rowid = ?1", id));
    if (pending_.empty()) return {};
    VOSSIK_TRY_ASSIGN(db::Statement ins, conn.prepare("INSERT INTO files_fts (rowid, path, content) VALUES (?1, ?2, ?3)"));
    for (const auto& [id, f] : pending_) {
      ins.reset();
      VOSSIK_TRY(ins.bind(1, id));
      VOSSIK_TRY(ins.bind(2, f->path));
      VOSSIK_TRY(ins.bind(3, f->content));
      VOSSIK_TRY(ins.run());
    }
    return {};
  }

 private:
  std::vector<std::int64_t> deletes_;
  std::map<std::int64_t, const FileFacts*> pending_;  // by row id
};

// What one batch reuses: the generation and the component rows do not change
// inside the transaction.
struct BatchCache {
  std::optional<std::int64_t> generation;
  std::optional<db::RollupsToCount> rollups;  // read once per batch, in its transaction
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> components;
  FtsRows fts;
  // The stale names pending (read once, then added to), each once: past the
  // limit the next pass decides every reference anyway and the notes are
  // left out. They are counted as the pass counts them, by name: a deleted
  // directory of 271 files names 3,766 names in 5,771 (file, name) pairs,
  // and counted per file the notes stopped part way while the pass, under
  // the limit, narrowed on them (a name whose one other definition went was
  // left bound as one of two).
  std::optional<std::set<std::string>> stale_names;
  BatchQueueing queueing = BatchQueueing::Ordinary;
  bool whole_index_keyed = false;  // the first index's layout key is written
  std::optional<bool> notes_kept;  // the writer keeps notes for the next pass
};

// The stored row of a path, as the steps below need it.
struct StoredRow {
  std::int64_t id = 0;
  bool is_code = false;
  std::int64_t size = 0;
  std::optional<std::vector<std::uint8_t>> outline;
  std::string lang;
  bool parse_failed = false;
  std::vector<std::uint8_t> hash;
};

// A lookup that fails for any reason other than "no row" fails the batch.
db::IndexResult<std::optional<StoredRow>> find_stored_row(db::Connection& conn, const std::string& path) {
  Timed timed(g_sums.find_stored_row);
  VOSSIK_TRY_ASSIGN(db::Statement look,
                    conn.prepare("SELECT id, kind, size, outline_hash, lang, parse_error IS NOT NULL, hash FROM files WHERE path = ?1"));
  VOSSIK_TRY(look.bind_all(path));
  VOSSIK_TRY_ASSIGN(bool row, look.step());
  if (!row) return std::optional<StoredRow>();
  StoredRow s;
  s.id = look.column_int64(0);
  s.is_code = look.column_text(1) == "code";
  s.size = look.column_int64(2);
  if (!look.is_null(3)) s.outline = look.column_blob(3);
  s.lang = look.column_text(4);
  s.parse_failed = look.column_int64(5) != 0;
  s.hash = look.column_blob(6);
  return std::optional<StoredRow>(std::move(s));
}

db::IndexStatus queue_stale_names(db::Connection& conn, const std::set<std::string>& names) {
  VOSSIK_TRY_ASSIGN(db::Statement put, conn.prepare("INSERT OR IGNORE INTO stale_outline_names (name) VALUES (?1)"));
  for (const std::string& name : names) {
    put.reset();
    VOSSIK_TRY(put.bind_all(name));
    VOSSIK_TRY(put.run());
  }
  return {};
}

db::IndexStatus load_stale_names(db::Connection& conn, BatchCache& cache) {
  if (cache.stale_names) return {};
  cache.stale_names.emplace();
  return conn.for_each_row("SELECT name FROM stale_outline_names LIMIT ?1",
                           [&](const db::Statement& row) { cache.stale_names->insert(row.column_text(0)); },
                           db::kNotedNameLimit + 1);
}

// The writer's notes of how a file changed the stale names' definitions
// (db/writer_notes_internal.hpp), while the pending names stay few enough
// for a narrow pass.
db::IndexStatus note_names(db::Connection& conn, BatchCache& cache, std::string_view path, std::string_view lang,
                           const std::vector<StoredSymbol>& before, const std::vector<StoredSymbol>& after,
                           const std::set<std::string>& names) {
  const auto limit = static_cast<std::size_t>(db::kNotedNameLimit);
  VOSSIK_TRY(load_stale_names(conn, cache));
  // Once past the limit the set grows no more: it stays past it.
  for (const std::string& name : names) {
    if (cache.stale_names->size() > limit) return {};
    cache.stale_names->insert(name);
  }
  if (cache.stale_names->size() > limit) return {};
  return note_stale_names(conn, path, lang, before, after, names);
}

// A Python module's facts read from its text (resolve::ModuleFacts) are
// what the next pass's walks read beside its rows, so a rewrite notes what
// they changed (note_python_module_facts) where that pass narrows on the
// notes: they are kept and the stale names few enough. Its old facts are
// the ones kept on the connection, else parsed from the stored text; the
// new ones are parsed (1.5 ms for a 28 KB module, 9 ms for sympy's 140 KB
// `core/expr.py`, Release) and kept, so that the pass reads them instead
// of parsing the text again.
db::IndexResult<bool> python_facts_noted(db::Connection& conn, BatchCache& cache) {
  if (!cache.notes_kept) {
    VOSSIK_TRY_ASSIGN(const bool kept, db::writer_notes_kept(conn));
    cache.notes_kept = kept && cache.queueing != BatchQueueing::FirstIndex;
  }
  if (!*cache.notes_kept) return false;
  VOSSIK_TRY(load_stale_names(conn, cache));
  return cache.stale_names->size() <= static_cast<std::size_t>(db::kNotedNameLimit);
}

// The facts the walks read for the stored row, before it changes: for one
// written earlier in the batch, from its text still pending; those read
// from the stored text on the pool while the row still holds that text.
db::IndexResult<resolve::ModuleFacts> old_python_facts(db::Connection& conn, const StoredRow& stored,
                                                       const BatchCache& cache, const FileFacts& f) {
  if (const std::string* text = cache.fts.pending_text(stored.id))
    return text->size() == static_cast<std::size_t>(stored.size) ? resolve::read_python_module_facts(*text)
                                                                 : resolve::ModuleFacts{};
  if (f.stored_python_facts && std::equal(stored.hash.begin(), stored.hash.end(), f.stored_python_hash.begin(),
                                          f.stored_python_hash.end()))
    return *f.stored_python_facts;
  return resolve::stored_python_module_facts(conn, stored.id);
}

// The facts of the new text, kept for the row `file_id` once it stands.
db::IndexResult<resolve::ModuleFacts> new_python_facts(db::Connection& conn, std::int64_t file_id, const FileFacts& f) {
  if (f.content.size() != f.size) return resolve::ModuleFacts{};
  resolve::ModuleFacts facts = f.python_facts ? *f.python_facts : resolve::read_python_module_facts(f.content);
  VOSSIK_TRY(resolve::keep_python_module_facts(conn, file_id, facts));
  return facts;
}

// A code file rewritten as code, once its rows stand (the row `file_id`,
// its symbols `now`; `before`, what its stored row held): the names whose
// definitions or imports changed go stale and are noted, with the classes
// whose supertypes moved, and a Python module's changed facts (its old ones
// `facts_before`, when python_facts_noted). Only a changed outline changes
// a name: what changed_names compares of the symbols and imports is what
// the outline holds or derives from it. With no stale name there is nothing
// to note: the notes are written one a name (a star import that came or
// went makes its bound name "*" stale). A row kept `in_place` also notes
// what the rewrite changed of its classes (db::note_in_place_outline).
db::IndexStatus note_rewrite(db::Connection& conn, BatchCache& cache, const FileFacts& f, std::string_view stored_lang,
                             std::int64_t file_id, const RewrittenFile& before, const std::vector<StoredSymbol>& now,
                             bool names_changed, const std::optional<resolve::ModuleFacts>& facts_before,
                             bool in_place) {
  const bool python = f.lang == "python";
  const bool stays_python = python && stored_lang == f.lang;
  if (stays_python) VOSSIK_TRY(note_prior_python_imports(conn, f.path, before.walked_imports));
  std::optional<FileImports> imports;
  std::set<std::string> stale;
  if (names_changed) {
    VOSSIK_TRY_ASSIGN(imports, read_file_imports(conn, file_id));
    stale = changed_names(before, now, *imports, stays_python);
  }
  if (!stale.empty()) {
    VOSSIK_TRY(queue_stale_names(conn, stale));
    VOSSIK_TRY(note_names(conn, cache, f.path, f.lang, before.symbols, now, stale));
    if (python) VOSSIK_TRY(note_rewritten_python_names(conn, f.path, before, now, *imports, stale));
  }
  VOSSIK_TRY_ASSIGN(const ClassSupertypes supertypes, read_class_supertypes(conn, file_id));
  std::set<std::string> headers = classes_with_moved_supertypes(before.supertypes, supertypes);
  std::set<std::string> moved;
  for (const std::string& name : headers)
    if (!stale.contains(name)) moved.insert(name);
  if (!moved.empty()) {
    VOSSIK_TRY(queue_stale_names(conn, moved));
    VOSSIK_TRY(note_names(conn, cache, f.path, f.lang, before.symbols, now, moved));
  }
  if (in_place) {
    // A class whose supertypes moved changes what its members' uses inside
    // the file reach: the whole file is decided again.
    if (!headers.empty()) VOSSIK_TRY(db::note_in_place_whole(conn, file_id));
    headers.merge(redefined_names(before.symbols, now));
    VOSSIK_TRY(db::note_in_place_outline(conn, file_id, headers));
  }
  if (!facts_before) return {};
  VOSSIK_TRY_ASSIGN(const resolve::ModuleFacts facts_after, new_python_facts(conn, file_id, f));
  if (!imports) {
    VOSSIK_TRY_ASSIGN(imports, read_file_imports(conn, file_id));
  }
  return note_python_module_facts(conn, f.path, *facts_before, facts_after, before.walked_imports, imports->walked,
                                  before.symbols, now, stale);
}

// Whether another code file of `lang` than the row `file_id` lies in the
// directory `dir` (ending in '/'), not below it. The directory's paths are
// read off the path index: with the kind and the language open to the
// planner it walked every code file of the index instead (35,060 on the
// mixed corpus, 11 ms a call), twice for each file of a directory deleted
// file by file, which spent 22 of the 46 s that deleting 1,037 files took.
db::IndexResult<bool> code_file_in_directory(db::Connection& conn, const std::string& dir, std::string_view lang,
                                             std::optional<std::int64_t> file_id) {
  return conn.exists(
      "SELECT 1 FROM files WHERE path >= ?1 AND path < ?2 AND +kind = 'code' AND +lang = ?3 AND id IS NOT ?4\n"
      "   AND instr(substr(path, length(?1) + 1), '/') = 0 LIMIT 1",
      dir, resolve::paths_below_end(dir), lang, file_id);
}

// Whether another code file of `lang` lies in the directory of `path` (not
// below it) besides the row `file_id`, and every import of that row binds
// names it spells: a star import, or one that binds no name (a `require`),
// may make any name of another file reachable through this one.
db::IndexResult<bool> beside_code_files(db::Connection& conn, std::string_view path, std::string_view lang,
                                        std::optional<std::int64_t> file_id) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  VOSSIK_TRY_ASSIGN(bool unspelled, conn.exists(
      "SELECT 1 FROM imports WHERE file_id = ?1 AND (bound_name IN ('', '*') OR module GLOB '*[*]')", file_id));
  if (unspelled) return false;
  return code_file_in_directory(conn, std::string(path.substr(0, slash + 1)), lang, file_id);
}

// A code file that appears (`stored_id` none) or goes: the names other files
// may call it by, and the layout key when it can move the package layout
// (resolve/keys/path_evidence_internal.hpp). With `lang`, a file that came or
// went as a whole; true when it did so beside code files of its language
// that stay, and is no package marker.
db::IndexResult<bool> record_path_change(db::Connection& conn, std::string_view path, std::optional<std::int64_t> stored_id,
                                         std::optional<std::string_view> lang = std::nullopt) {
  const resolve::LayoutRole role = resolve::package_layout_role(path);
  bool beside = false;
  if (lang && !role.marker) {
    VOSSIK_TRY_ASSIGN(beside, beside_code_files(conn, path, *lang, stored_id));
  }
  VOSSIK_TRY(record_stale_path_evidence(conn, path, beside, lang ? *lang : std::string_view()));
  auto key = [&](std::string_view prefix, std::string_view dir) {
    return conn.execute("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)", std::string(prefix) + std::string(dir));
  };
  if (role.marker) {
    const auto slash = path.rfind('/');
    VOSSIK_TRY(key(resolve::kLayoutMarkerKey, slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1)));
  }
  if (role.marker_dir) {
    // The directory's first file, or its last.
    const std::string upper = resolve::paths_below_end(*role.marker_dir);
    VOSSIK_TRY_ASSIGN(bool others, conn.exists("SELECT 1 FROM files WHERE path >= ?1 AND path < ?2 AND id IS NOT ?3",
                                               *role.marker_dir, upper, stored_id));
    if (!others) VOSSIK_TRY(key(resolve::kLayoutDirKey, *role.marker_dir));
  }
  return beside;
}

// The layout key of the root directory: the next pass reads the package
// layout from every path again, so it runs over the whole index
// (resolve/keys/path_evidence_internal.hpp). A first index moves the layout of
// the whole tree.
db::IndexStatus queue_whole_index_pass(db::Connection& conn) {
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)", std::string(resolve::kLayoutDirKey)));
  return {};
}

// Whether the file's outline differs from the stored one (a new file with an
// outline counts as changed).
bool outline_changed(const std::optional<StoredRow>& stored, const FileFacts& f) {
  if (!stored) return f.outline_hash.has_value();
  if (!stored->outline && !f.outline_hash) return false;
  return !(stored->outline && f.outline_hash && stored->outline->size() == 16 &&
           std::equal(stored->outline->begin(), stored->outline->end(), f.outline_hash->begin()));
}

// Removes a stored row; its dependants go with it, its full-text row at the
// batch's end. `names_stale` queues the names it defined for resolution;
// the writer's notes keep what the next pass needs (`note_incoming`: the
// references bound into the row's symbols, for a row that comes back with
// the same outline or one whose references nothing carries to a new row:
// a deletion, or a code file rewritten as text).
db::IndexStatus replace_stored_row(db::Connection& conn, std::int64_t id, bool names_stale, bool note_incoming,
                                   BatchCache& cache, bool park_incoming = false) {
  Timed timed(g_sums.replace_stored_row);
  if (names_stale) VOSSIK_TRY(conn.execute(kStaleNamesOfFile, id));
  VOSSIK_TRY(db::note_replaced_file(conn, id, note_incoming));
  cache.fts.remove(id);
  // The references first: deleted through the cascade, after the symbols,
  // each one bound into the file's own symbols was first unbound by the
  // symbols' deletion (an update of two indexes and its rollup doors) and
  // then deleted. Deleting `ts/npm/effect/` (1,037 files, 464 K references)
  // takes 3.5 s so against 4.6 s (mixed corpus, warm cache).
  VOSSIK_TRY(conn.execute("DELETE FROM refs WHERE file_id = ?1", id));
  if (park_incoming) VOSSIK_TRY(park_incoming_refs(conn, id));
  VOSSIK_TRY(conn.execute("DELETE FROM files WHERE id = ?1", id));
  return {};
}

// The `files` row of the file; gives its id. The full-text row follows at the
// batch's end.
db::IndexResult<std::int64_t> insert_file_row(db::Connection& conn, const FileFacts& f, BatchCache& cache) {
  Timed timed(g_sums.insert_file_row);
  const std::string* failure = f.failure();
  std::optional<std::string_view> parse_error;
  if (failure) parse_error = *failure;
  std::optional<db::BlobView> outline;
  if (f.outline_hash) outline = hash_blob(*f.outline_hash);
  const std::string_view kind = f.text_only ? "text" : "code";
  // With no id given, NULL takes the next free one.
  std::optional<std::int64_t> id;
  if (f.file_id > 0) id = f.file_id;
  VOSSIK_TRY_ASSIGN(db::Statement ins,
                    conn.prepare("INSERT INTO files (path, lang, kind, size, mtime_ns, ctime_ns, hash, indexed_at, "
                                 "parse_error, outline_hash, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  VOSSIK_TRY(ins.bind_all(f.path, f.lang, kind, static_cast<std::int64_t>(f.size), f.mtime_ns, f.ctime_ns,
                          hash_blob(f.content_hash), now_unix_ns(), parse_error, outline, id));
  VOSSIK_TRY(ins.run());
  const std::int64_t file_id = conn.last_insert_rowid();
  cache.fts.insert(file_id, f);
  return file_id;
}

// The rows' attribution: the file's contribution by its extraction component
// to the active generation.
struct Contribution {
  std::int64_t id = 0;
  std::int64_t generation_id = 0;
};

// The extraction component of the file's rows, and the active generation,
// each read once per batch.
db::IndexResult<std::int64_t> component_of(db::Connection& conn, const FileFacts& f, BatchCache& cache) {
  generations::ComponentKey key = generations::split_component_key(
      f.text_only ? std::nullopt : std::optional<std::string_view>(f.lang));
  auto ck = std::make_tuple(key.package_key, key.component, key.lang);
  if (auto it = cache.components.find(ck); it != cache.components.end()) return it->second;
  VOSSIK_TRY_ASSIGN(std::int64_t component_id, db::ensure_extraction_component(conn, key.package_key, key.component, key.lang));
  cache.components.emplace(std::move(ck), component_id);
  return component_id;
}

db::IndexResult<std::int64_t> generation_of(db::Connection& conn, BatchCache& cache) {
  if (!cache.generation) {
    VOSSIK_TRY_ASSIGN(std::int64_t gen, db::active_generation_id(conn));
    cache.generation = gen;
  }
  return *cache.generation;
}

db::IndexResult<Contribution> record_contribution(db::Connection& conn, std::int64_t file_id, const FileFacts& f,
                                                  BatchCache& cache) {
  Timed timed(g_sums.record_contribution);
  VOSSIK_TRY_ASSIGN(const std::int64_t component_id, component_of(conn, f, cache));
  const std::string* failure = f.failure();
  Contribution c;
  VOSSIK_TRY_ASSIGN(c.generation_id, generation_of(conn, cache));
  VOSSIK_TRY_ASSIGN(c.id, generations::insert_file_contribution(
                              conn, file_id, component_id, c.generation_id, 0, static_cast<std::int64_t>(f.size),
                              f.diagnostic_codes,
                              failure ? std::optional<std::string_view>(*failure) : std::nullopt));
  return c;
}

// The stored row's one contribution when it is the one the file's new
// facts would record (same component, generation and diagnostics, whole
// file, no refusal), with the active generation.
struct KeptContribution {
  std::int64_t id = 0;
  std::int64_t generation_id = 0;
};
db::IndexResult<std::optional<KeptContribution>> kept_contribution(db::Connection& conn, const StoredRow& stored,
                                                                   const FileFacts& f, BatchCache& cache) {
  VOSSIK_TRY_ASSIGN(const std::int64_t component_id, component_of(conn, f, cache));
  VOSSIK_TRY_ASSIGN(const std::int64_t generation_id, generation_of(conn, cache));
  const std::string diagnostics = generations::joined_diagnostic_codes(f.diagnostic_codes);
  std::optional<std::int64_t> contribution;
  bool single = true;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT id, component_id = ?2 AND generation_id = ?3 AND region_start = 0 AND diagnostics IS ?4\n"
      "       AND refusal IS NULL\n"
      "  FROM file_contributions WHERE file_id = ?1",
      [&](const db::Statement& row) {
        if (contribution || row.column_int64(1) == 0) single = false;
        contribution = row.column_int64(0);
      },
      stored.id, component_id, generation_id, diagnostics));
  if (!contribution || !single) return std::optional<KeptContribution>();
  return std::optional<KeptContribution>(KeptContribution{*contribution, generation_id});
}

// A stored row kept for a file's new text: the text's size, times, hash and
// outline hash, and the row's one contribution `contribution_id` ending
// where the text does. A row kept with all its facts has the outline hash
// it had (the two are equal, or both absent).
db::IndexStatus stamp_kept_row(db::Connection& conn, std::int64_t file_id, std::int64_t contribution_id,
                               const FileFacts& f) {
  Timed timed(g_sums.insert_file_row);
  std::optional<db::BlobView> outline;
  if (f.outline_hash) outline = hash_blob(*f.outline_hash);
  VOSSIK_TRY(conn.execute("UPDATE files SET size = ?1, mtime_ns = ?2, ctime_ns = ?3, hash = ?4, indexed_at = ?5,\n"
                          "       outline_hash = ?6 WHERE id = ?7",
                          static_cast<std::int64_t>(f.size), f.mtime_ns, f.ctime_ns, hash_blob(f.content_hash),
                          now_unix_ns(), outline, file_id));
  VOSSIK_TRY(conn.execute("UPDATE file_contributions SET region_end = ?1 WHERE id = ?2 AND region_end IS NOT ?1",
                          static_cast<std::int64_t>(f.size), contribution_id));
  return {};
}

// A code file rewritten with the very rows it has stored (a comment edited
// within a line, a newline appended: a branch switch rewrites thousands of
// files so) keeps them: its ids, its references' decisions, the counts and
// edges into its symbols and the resolver's work lists stay what they are,
// and only its file row, its contribution's extent and its full-text row
// take the new content. Deleting and inserting every row, with the rollup
// doors and the indexes of each (~12 ms of SQL a file on the mixed corpus,
// most of it the references' seven indexes and their doors), holds the
// watcher's writer to ~40 files a second against ~230 kept, and the next
// pass would decide the file's references again to the same targets.
// The stored state is the one the replacement and its pass would leave:
// the rows are equal column by column (stored_facts_equal), so every
// decision a pass takes from them stands. Rows whose lines moved as a whole
// (a line added above them: a branch switch moves thousands of files so)
// count as equal and take their new lines: they stand in the same order to
// one another, so the decisions stand too. False when anything else
// differs, and nothing is written then.
db::IndexResult<bool> keep_stored_facts(db::Connection& conn, const StoredRow& stored, const FileFacts& f,
                                        BatchCache& cache) {
  const plugins::ExtractOutput* out = f.output();
  if (!out) return false;
  VOSSIK_TRY_ASSIGN(const std::optional<KeptContribution> kept, kept_contribution(conn, stored, f, cache));
  if (!kept) return false;
  const std::int64_t generation_id = kept->generation_id;
  MovedLines moved;
  VOSSIK_TRY_ASSIGN(const bool same, stored_facts_equal(conn, stored.id, f.lang, kept->id, generation_id, *out,
                                                        db::is_test_path(f.path) ? kTestRole : 0, &moved));
  if (!same) return false;
  // The very text the row holds: a save that reached the writer twice (a
  // re-walk after a burst of events read the disk while the first copy
  // still waited in the writer's queue) changes nothing the resolver reads.
  // Queued again, each such Python module had its references decided again
  // by the next pass: 48 to 104 of the 210 files of the benchmark's rename
  // of `sympify`, at about 60 ms of the writer each.
  const bool same_text = stored.size == static_cast<std::int64_t>(f.size) &&
                         std::equal(stored.hash.begin(), stored.hash.end(), f.content_hash.begin(), f.content_hash.end());
  std::optional<resolve::ModuleFacts> facts_before;
  if (f.lang == "python" && !same_text) {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY_ASSIGN(const bool noted, python_facts_noted(conn, cache));
    if (noted) {
      VOSSIK_TRY_ASSIGN(facts_before, old_python_facts(conn, stored, cache, f));
    }
  }
  VOSSIK_TRY(stamp_kept_row(conn, stored.id, kept->id, f));
  if (same_text) return true;
  // The import rows as the module's old facts place them, before they move.
  std::optional<FileImports> imports_before;
  if (facts_before && !moved.empty()) {
    VOSSIK_TRY_ASSIGN(imports_before, read_file_imports(conn, stored.id));
  }
  {
    Timed timed(g_sums.replace_stored_row);
    VOSSIK_TRY(move_stored_lines(conn, stored.id, moved));
  }
  cache.fts.remove(stored.id);
  cache.fts.insert(stored.id, f);
  // A Python module's text says more than its rows: the resolver's import
  // walks read its `__all__` and the lines of its imports from the stored
  // text (resolve/python/python_import_graph.cpp). Its path is noted as written and
  // the file queued, as a replacement would have it, so that the next pass
  // decides again what a walk through it may have changed; its names, kept
  // with its outline, do not join the scope.
  if (f.lang == "python") {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY(db::note_rewritten_in_place(conn, f.path));
    VOSSIK_TRY(db::note_kept_outline_file(conn, stored.id));
    if (f.outline_hash) {
      VOSSIK_TRY(db::note_in_place_file(conn, stored.id));
      VOSSIK_TRY(db::note_in_place_whole(conn, stored.id));
      VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO resolve_scope_files (file_id) VALUES (?1)", stored.id));
    }
    if (facts_before) {
      VOSSIK_TRY_ASSIGN(const resolve::ModuleFacts facts_after, new_python_facts(conn, stored.id, f));
      if (*facts_before != facts_after) {
        VOSSIK_TRY_ASSIGN(const FileImports imports, read_file_imports(conn, stored.id));
        std::vector<StoredSymbol> symbols;
        if (python_exports_moved(*facts_before, facts_after)) {
          VOSSIK_TRY_ASSIGN(symbols, read_file_symbols(conn, stored.id));
        }
        // Rewritten in place, its rows bind the same modules as before.
        VOSSIK_TRY(note_prior_python_imports(conn, f.path, imports_before ? imports_before->walked : imports.walked));
        VOSSIK_TRY(note_python_module_facts(conn, f.path, *facts_before, facts_after,
                                            imports_before ? imports_before->walked : imports.walked, imports.walked,
                                            symbols, symbols, {}));
      }
    }
  }
  return true;
}

// Ids for the rows `refs` adds, in order, that keep the file's references
// one run of ids no other file's reference lies inside: those of the rows it
// deletes first, then any other id of the run no row holds, then the free
// ids right after it. The resolver walks a name's references of a file
// inside that run (resolve::refs_of_pairs); with the new rows at the end of
// the table the run of each rewritten file spanned most of the index, and
// the pass after the rename of `sympify` in the 285 files that name it took
// 58 s instead of 12. False when they do not fit, or when the run is no longer one (the
// replacement writes it anew).
db::IndexResult<bool> free_ref_ids(db::Connection& conn, std::int64_t file_id, const RefRowChanges& refs,
                                   std::vector<std::int64_t>& ids) {
  ids = refs.gone;
  const auto need = static_cast<std::int64_t>(refs.added.size());
  if (need > static_cast<std::int64_t>(ids.size())) {
    std::optional<std::int64_t> low, high;
    VOSSIK_TRY(conn.for_each_row("SELECT MIN(id), MAX(id) FROM refs WHERE file_id = ?1",
                                 [&](const db::Statement& row) {
                                   low = row.column_optional_int64(0);
                                   high = row.column_optional_int64(1);
                                 },
                                 file_id));
    const auto rows = static_cast<std::int64_t>(refs.kept + refs.gone.size());
    if (!low || !high || *high - *low + 1 > 2 * rows + 64) return false;
    std::vector<std::int64_t> held;
    VOSSIK_TRY(conn.for_each_row("SELECT id FROM refs WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
                                 [&](const db::Statement& row) { held.push_back(row.column_int64(0)); }, *low,
                                 *high + need));
    std::size_t at = 0;
    for (std::int64_t id = *low; id <= *high + need && static_cast<std::int64_t>(ids.size()) < need; ++id) {
      while (at < held.size() && held[at] < id) ++at;
      if (at < held.size() && held[at] == id) {
        if (id > *high) break;  // another file's run begins
        continue;
      }
      ids.push_back(id);
    }
    if (static_cast<std::int64_t>(ids.size()) < need) return false;
  }
  std::sort(ids.begin(), ids.end());
  ids.resize(refs.added.size());
  return true;
}

// A code file rewritten with the symbols it has stored (a reference renamed,
// added or removed; an import changed) keeps its row and its symbols: their
// ids, and so every reference of other files bound into them, with its
// decision, its count and its edge, stay. Of its references only the rows
// that differ are deleted and written anew, and of its imports all of them
// when any differs; the equal rows keep their decisions until the next pass,
// which decides the file again as a rewrite in place (its references, and
// those bound into its symbols with the targets they hold). Its names are
// noted as a replacement would note them: with the symbols equal, only
// those its imports and its classes' supertypes changed go stale. A rename
// saved file by file had each of sympy's 210 files delete and write some
// 960 references and park and move every reference bound into its symbols
// (305,257 into `core/singleton.py`) to change a few names: 52 to 71 ms of
// the writer a file, against 11 to 12 ms kept so (the 285 files that name
// it, rewritten in one index run, Release). One symbol renamed (no container, to a name nothing
// else defines) keeps its row too, under its new name; the references
// bound into it are decided again with the others of the file's symbols.
// False when the symbols differ otherwise (lines included), and nothing is
// written then.
db::IndexResult<bool> keep_stored_symbols(db::Connection& conn, const StoredRow& stored, const FileFacts& f,
                                          bool names_changed, BatchCache& cache) {
  const plugins::ExtractOutput* out = f.output();
  if (!out || !f.outline_hash) return false;
  VOSSIK_TRY_ASSIGN(const std::optional<KeptContribution> kept, kept_contribution(conn, stored, f, cache));
  if (!kept) return false;
  std::vector<SymbolColumns> columns;
  std::optional<SymbolRename> rename;
  VOSSIK_TRY_ASSIGN(const bool same, stored_symbols_equal(conn, stored.id, f.lang, kept->id, kept->generation_id,
                                                          *out, columns, &rename));
  if (!same) return false;
  if (rename) {
    // Renamed to a name nothing else defines: no choice among its
    // definitions can read the id it keeps.
    VOSSIK_TRY_ASSIGN(const bool defined, conn.exists("SELECT 1 FROM symbols WHERE name = ?1 LIMIT 1", rename->name));
    if (defined) return false;
  }
  const std::uint32_t extra_roles = db::is_test_path(f.path) ? kTestRole : 0;
  RefRowChanges refs;
  std::vector<std::int64_t> ref_ids;
  {
    Timed timed(g_sums.insert_refs);
    VOSSIK_TRY_ASSIGN(refs, ref_row_changes(conn, stored.id, f.lang, kept->id, kept->generation_id, *out, extra_roles));
    VOSSIK_TRY_ASSIGN(const bool fits, free_ref_ids(conn, stored.id, refs, ref_ids));
    if (!fits) return false;
  }
  const bool python = f.lang == "python";
  RewrittenFile before;
  std::optional<resolve::ModuleFacts> facts_before;
  {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY_ASSIGN(before, read_rewritten_file(conn, stored.id, false));
    if (python) {
      VOSSIK_TRY_ASSIGN(const bool noted, python_facts_noted(conn, cache));
      if (noted) {
        VOSSIK_TRY_ASSIGN(facts_before, old_python_facts(conn, stored, cache, f));
      }
    }
    VOSSIK_TRY(db::note_rewritten_in_place(conn, f.path));
    // Before it joins the pass's files: whether a pass's decisions are what
    // its symbols hold.
    VOSSIK_TRY(db::note_in_place_file(conn, stored.id));
    VOSSIK_TRY(db::note_kept_outline_file(conn, stored.id));
    if (rename) VOSSIK_TRY(db::note_in_place_whole(conn, stored.id));
  }
  if (!cache.rollups) {
    VOSSIK_TRY_ASSIGN(cache.rollups, db::rollups_to_count(conn));
  }
  {
    Timed timed(g_sums.insert_symbols);
    VOSSIK_TRY(move_symbol_columns(conn, columns));
    if (rename) VOSSIK_TRY(rename_symbol(conn, *rename));
  }
  {
    Timed timed(g_sums.insert_refs);
    VOSSIK_TRY(db::note_deleted_refs(conn, refs.gone));
    VOSSIK_TRY(db::note_in_place_ref_edits(conn, refs.gone));
    VOSSIK_TRY_ASSIGN(db::Statement drop, conn.prepare("DELETE FROM refs WHERE id = ?1"));
    for (const std::int64_t id : refs.gone) {
      drop.reset();
      VOSSIK_TRY(drop.bind_all(id));
      VOSSIK_TRY(drop.run());
    }
    VOSSIK_TRY(insert_ref_rows(conn, stored.id, f.lang, kept->id, kept->generation_id, refs.added, *cache.rollups,
                               &ref_ids));
    VOSSIK_TRY(db::note_in_place_ref_edits(conn, ref_ids));
  }
  {
    Timed timed(g_sums.insert_imports);
    VOSSIK_TRY_ASSIGN(const bool imports_same,
                      stored_imports_equal(conn, stored.id, f.lang, kept->id, kept->generation_id, *out));
    if (!imports_same) {
      std::vector<db::ImportRow> imports_before;
      if (python) {
        VOSSIK_TRY_ASSIGN(imports_before, db::read_import_rows(conn, stored.id));
      } else {
        VOSSIK_TRY(db::note_in_place_whole(conn, stored.id));
      }
      VOSSIK_TRY(conn.execute("DELETE FROM imports WHERE file_id = ?1", stored.id));
      VOSSIK_TRY(insert_imports(conn, stored.id, f.lang, kept->id, kept->generation_id, out->imports, *cache.rollups));
      if (python) VOSSIK_TRY(db::note_in_place_imports(conn, stored.id, imports_before));
    }
  }
  VOSSIK_TRY(stamp_kept_row(conn, stored.id, kept->id, f));
  cache.fts.remove(stored.id);
  cache.fts.insert(stored.id, f);
  Timed timed(g_sums.queue_for_resolution);
  std::vector<StoredSymbol> now = before.symbols;  // the same rows
  if (rename) {
    VOSSIK_TRY_ASSIGN(now, read_file_symbols(conn, stored.id));
  }
  VOSSIK_TRY(note_rewrite(conn, cache, f, stored.lang, stored.id, before, now, names_changed, facts_before, true));
  VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO resolve_scope_files (file_id) VALUES (?1)", stored.id));
  return true;
}

// Symbols, references and imports of a successful extraction.
db::IndexStatus insert_facts(db::Connection& conn, std::int64_t file_id, const FileFacts& f,
                             const plugins::ExtractOutput& out, const Contribution& c, BatchCache& cache) {
  if (!cache.rollups) {
    VOSSIK_TRY_ASSIGN(cache.rollups, db::rollups_to_count(conn));
  }
  {
    Timed timed(g_sums.insert_symbols);
    VOSSIK_TRY(insert_symbols(conn, file_id, f.lang, c.id, c.generation_id, out.symbols, *cache.rollups));
  }
  {
    Timed timed(g_sums.insert_refs);
    VOSSIK_TRY(insert_refs(conn, file_id, f.lang, c.id, c.generation_id, out.refs,
                           db::is_test_path(f.path) ? kTestRole : 0, *cache.rollups));
  }
  Timed timed(g_sums.insert_imports);
  VOSSIK_TRY(insert_imports(conn, file_id, f.lang, c.id, c.generation_id, out.imports, *cache.rollups));
  return {};
}

// The resolver's work lists for a written file: references inside a test
// module marked as such, the names of a changed outline, and the file itself
// when it has an outline.
db::IndexStatus queue_for_resolution(db::Connection& conn, std::int64_t file_id, const FileFacts& f,
                                     bool names_changed) {
  Timed timed(g_sums.queue_for_resolution);
  if (const auto* out = f.output()) {
    if (has_test_module(out->symbols)) {
      static const std::string mark = "UPDATE refs SET roles = roles | 32 FROM symbols s WHERE refs.file_id = ?1 "
                                      "AND s.file_id = ?1 AND " + std::string(kTestModuleCondition);
      VOSSIK_TRY(conn.execute(mark, file_id));
    }
    if (names_changed) VOSSIK_TRY(conn.execute(kStaleNamesOfFile, file_id));
  }
  if (f.outline_hash) VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO resolve_scope_files (file_id) VALUES (?1)", file_id));
  return {};
}

// A code file that came or went beside files of its language that stay
// (record_path_change): what its imports bind goes stale, queued and added
// to `names`, instead of its package's importers being decided again.
db::IndexStatus stale_import_bound_names(db::Connection& conn, const FileImports& imports, std::set<std::string>& names) {
  VOSSIK_TRY(queue_stale_names(conn, imports.names));
  names.insert(imports.names.begin(), imports.names.end());
  return {};
}

// A code file that came (`came`: `symbols` are its new rows) or went (its
// old ones), the row `file_id`: its stale `names` noted, beside files of its
// language that stay with every name its imports bind, and a Python
// module's names.
db::IndexStatus note_file_came_or_went(db::Connection& conn, BatchCache& cache, std::string_view path,
                                       std::string_view lang, std::int64_t file_id,
                                       const std::vector<StoredSymbol>& symbols, std::set<std::string>& names,
                                       bool beside, bool came) {
  const bool python = lang == "python";
  FileImports imports;
  if (beside || python) {
    VOSSIK_TRY_ASSIGN(imports, read_file_imports(conn, file_id));
  }
  if (beside) VOSSIK_TRY(stale_import_bound_names(conn, imports, names));
  const std::vector<StoredSymbol> none;
  VOSSIK_TRY(note_names(conn, cache, path, lang, came ? none : symbols, came ? symbols : none, names));
  if (python) VOSSIK_TRY(note_python_module_names(conn, path, symbols, imports));
  return {};
}

// Of the packages a removed file's imports reach, those no file of the
// index is a package of go from `reached`: the qualified tier keeps a
// root's reach only for the package tails of the last pass's package rows
// (temp.file_anch; resolve/qualified/qualified_groups.cpp), so an import of
// the standard library or of a package outside the project (`codecs`,
// `zope`) adds nothing to it, before or after. While every change since the
// last pass is such a removal, those tails can only shrink, and a removal
// that moves the package layout (a marker, a first or last file under a
// marker word) makes the next pass a full one. Deleting twisted's
// `test/test_compat.py`, the one file of its directory importing `codecs`,
// otherwise took back every qualified `unittest.TestCase` base of the
// index, and with them the lines of 667 classes (a pass of 2.6 s of the
// Python corpus's 3,171 files). Without the rows every package counts.
db::IndexStatus drop_pieces_no_package_has(db::Connection& conn, std::string_view path, std::set<std::string>& reached) {
  if (reached.empty()) return {};
  const resolve::LayoutRole role = resolve::package_layout_role(path);
  if (role.marker || role.marker_dir) return {};
  VOSSIK_TRY_ASSIGN(const bool tables, db::temp_tables_exist(conn, {"file_anch", "file_rows_basis"}));
  if (!tables) return {};
  // Asked only for the packages no other file of the directory imports
  // (mostly none or one): a piece no package has reads the whole table.
  VOSSIK_TRY_ASSIGN(db::Statement tail, conn.prepare("SELECT 1 FROM temp.file_anch WHERE pkg_tail = ?1 LIMIT 1"));
  for (auto it = reached.begin(); it != reached.end();) {
    tail.reset();
    VOSSIK_TRY(tail.bind_all(*it));
    VOSSIK_TRY_ASSIGN(const bool known, tail.step());
    it = known ? std::next(it) : reached.erase(it);
  }
  return {};
}

// Whether removing the code file `file_id` at `path`, or adding it, leaves
// the package reach of its root as it was (db/writer_notes_internal.hpp):
// another code file of its language lies in its directory (whose package
// rows are its own), and every package its imports reach is reached by an
// import of another file there, all of one generation. A file moved to a
// new name beside its old one so keeps the reach at both ends: moving
// twisted's `web/_http2.py` otherwise took back every qualified use of the
// names its imports bind (`protocol.Protocol` bases among them, and the
// lines of 112 classes: 118,154 references of a scope of 131,766). Otherwise every qualified use
// anywhere of the names its imports bound is decided again: with the keys
// of such names narrowed too (rewritten_file.cpp), deleting a test file of
// sympy's printing took in 1,695 references against 7,941.
db::IndexResult<bool> change_keeps_import_reach(db::Connection& conn, std::string_view path, std::string_view lang,
                                                 std::int64_t file_id) {
  const auto slash = path.rfind('/');
  if (lang.empty() || lang.find('/') != std::string_view::npos || slash == std::string_view::npos) return false;
  const std::string dir(path.substr(0, slash + 1));
  std::set<std::string> reached;
  std::set<std::int64_t> generations;
  VOSSIK_TRY(conn.for_each_row("SELECT module, COALESCE(generation_id, -1) FROM imports WHERE file_id = ?1",
                               [&](const db::Statement& row) {
                                 generations.insert(row.column_int64(1));
                                 std::string piece = resolve::import_reach_piece(row.column_text(0));
                                 if (!piece.empty()) reached.insert(std::move(piece));
                               },
                               file_id));
  if (generations.size() > 1) return false;
  VOSSIK_TRY_ASSIGN(const bool beside, code_file_in_directory(conn, dir, lang, file_id));
  if (!beside) return false;
  if (reached.empty()) return true;
  // The directory's other imports, read only until every package is met: a
  // directory going file by file (a branch switch) reads every remaining
  // file's imports again for each file only where a package stays unmet.
  VOSSIK_TRY_ASSIGN(db::Statement others, conn.prepare(
      "SELECT i.module FROM files f CROSS JOIN imports i ON i.file_id = f.id\n"
      " WHERE f.path >= ?1 AND f.path < ?2 AND f.id <> ?3 AND instr(substr(f.path, length(?1) + 1), '/') = 0\n"
      "   AND COALESCE(i.generation_id, -1) = ?4"));
  VOSSIK_TRY(others.bind_all(dir, resolve::paths_below_end(dir), file_id, *generations.begin()));
  while (!reached.empty()) {
    VOSSIK_TRY_ASSIGN(const bool row, others.step());
    if (!row) break;
    reached.erase(resolve::import_reach_piece(others.column_text(0)));
  }
  VOSSIK_TRY(drop_pieces_no_package_has(conn, path, reached));
  return reached.empty();
}

// A file that is gone: the names it defined and the names its resolved
// references bound go stale, and its row goes.
db::IndexStatus remove_file(db::Connection& conn, const std::string& path, BatchStats& stats, BatchCache& cache) {
  VOSSIK_TRY_ASSIGN(std::optional<StoredRow> stored, find_stored_row(conn, path));
  if (!stored) return {};
  bool reach_kept = false;
  {
    Timed timed(g_sums.queue_for_resolution);
    std::string lang;
    bool beside = false;
    if (stored->is_code) {
      VOSSIK_TRY(conn.for_each_row("SELECT lang FROM files WHERE id = ?1",
                                   [&](const db::Statement& row) { lang = row.column_text(0); }, stored->id));
      VOSSIK_TRY_ASSIGN(beside, record_path_change(conn, path, std::optional<std::int64_t>(stored->id), lang));
      VOSSIK_TRY_ASSIGN(reach_kept, change_keeps_import_reach(conn, path, lang, stored->id));
    }
    VOSSIK_TRY(conn.execute(kStaleNamesOfFile, stored->id));
    VOSSIK_TRY(conn.execute(
        "INSERT OR IGNORE INTO stale_outline_names (name) SELECT name FROM refs WHERE file_id = ?1 AND "
        "target_id IS NOT NULL",
        stored->id));
    if (stored->is_code) {
      VOSSIK_TRY_ASSIGN(std::vector<StoredSymbol> before, read_file_symbols(conn, stored->id));
      std::set<std::string> names;
      for (const auto& s : before) names.insert(s.name);
      VOSSIK_TRY(conn.for_each_row("SELECT DISTINCT name FROM refs WHERE file_id = ?1 AND target_id IS NOT NULL",
                                   [&](const db::Statement& row) { names.insert(row.column_text(0)); }, stored->id));
      VOSSIK_TRY(note_file_came_or_went(conn, cache, path, lang, stored->id, before, names, beside, false));
    }
  }
  VOSSIK_TRY(replace_stored_row(conn, stored->id, false, true, cache));
  if (reach_kept) VOSSIK_TRY(db::note_reach_kept(conn, path));
  stats.deleted += 1;
  return {};
}

// A file whose content hash is unchanged: only its stat fields are stored.
db::IndexStatus touch_file_row(db::Connection& conn, const StatTouch& t, BatchStats& stats) {
  VOSSIK_TRY_ASSIGN(std::optional<StoredRow> stored, find_stored_row(conn, t.path));
  Timed timed(g_sums.replace_stored_row);
  if (stored && stored->size != static_cast<std::int64_t>(t.size)) {
    VOSSIK_WARN(kWriterTarget,
                "stat-touch would change size, which content-hash equality forbids; the row no longer matches "
                "the snapshot the touch was decided against — invalidating it so the next pass re-reads instead "
                "of skipping it forever",
                log::field("path", t.path), log::field("indexed_size", stored->size),
                log::field("touch_size", t.size));
    VOSSIK_TRY(conn.execute("UPDATE files SET mtime_ns = -1, hash = zeroblob(16) WHERE path = ?1", t.path));
    return {};
  }
  if (stored && stored->is_code != !t.text_only) {
    VOSSIK_TRY(record_stale_path_evidence(conn, t.path));
    VOSSIK_TRY(db::note_rewritten_in_place(conn, t.path));
  }
  VOSSIK_TRY_ASSIGN(std::int64_t changed,
                    conn.execute("UPDATE files SET mtime_ns = ?1, ctime_ns = ?2, size = ?3, lang = ?4, kind = ?5 "
                                 "WHERE path = ?6",
                                 t.mtime_ns, t.ctime_ns, static_cast<std::int64_t>(t.size), t.lang,
                                 std::string_view(t.text_only ? "text" : "code"), t.path));
  if (changed > 0) stats.touched += 1;
  return {};
}

// A file with new facts: its stored row replaced by a new one with its
// contribution, facts and work lists.
db::IndexStatus write_file(db::Connection& conn, const FileFacts& f, BatchStats& stats, BatchCache& cache) {
  const bool is_code = !f.text_only;
  VOSSIK_TRY_ASSIGN(std::optional<StoredRow> stored, find_stored_row(conn, f.path));
  // A new file of a first index: the pass that follows decides every
  // reference (the layout key, once per batch with a code file), so its
  // names and path evidence are left out.
  const bool whole_index_pass = !stored && cache.queueing == BatchQueueing::FirstIndex;
  if (whole_index_pass && is_code && !cache.whole_index_keyed) {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY(queue_whole_index_pass(conn));
    cache.whole_index_keyed = true;
  }
  // Other files may name this one by its path once a code file appears or a
  // file moves between code and text.
  if (stored && stored->is_code != is_code) {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY(record_path_change(conn, f.path, stored->id));
  }
  const bool names_changed = outline_changed(stored, f);
  if (stored && stored->is_code && is_code && !stored->parse_failed && stored->lang == f.lang) {
    if (!names_changed) {
      VOSSIK_TRY_ASSIGN(const bool kept, keep_stored_facts(conn, *stored, f, cache));
      if (kept) {
        stats.written += 1;
        return {};
      }
    }
    VOSSIK_TRY_ASSIGN(const bool kept, keep_stored_symbols(conn, *stored, f, names_changed, cache));
    if (kept) {
      stats.written += 1;
      if (names_changed) stats.outline_changed += 1;
      return {};
    }
  }
  // Same outline: only the references bound into the old symbols need a
  // new decision, which the next pass on this connection reads from here.
  const bool kept_outline = stored && stored->is_code && is_code && !names_changed && f.outline_hash;
  // A code file rewritten as code hands its decisions to its new rows, and
  // only the names whose definitions changed go stale (rewritten_file_internal.hpp).
  std::optional<RewrittenFile> rewritten;
  std::optional<resolve::ModuleFacts> facts_before;
  if (stored && stored->is_code && is_code) {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY_ASSIGN(rewritten, read_rewritten_file(conn, stored->id));
    if (f.lang == "python" && stored->lang == f.lang) {
      VOSSIK_TRY_ASSIGN(const bool noted, python_facts_noted(conn, cache));
      if (noted) {
        VOSSIK_TRY_ASSIGN(facts_before, old_python_facts(conn, *stored, cache, f));
      }
    }
  }
  if (stored)
    VOSSIK_TRY(replace_stored_row(conn, stored->id, names_changed && !rewritten, kept_outline || !rewritten, cache,
                                  rewritten && !rewritten->incoming.empty()));
  VOSSIK_TRY_ASSIGN(std::int64_t file_id, insert_file_row(conn, f, cache));
  VOSSIK_TRY(db::note_written_path(conn, f.path));
  if (kept_outline || rewritten) VOSSIK_TRY(db::note_kept_outline_file(conn, file_id));
  VOSSIK_TRY_ASSIGN(Contribution contribution, record_contribution(conn, file_id, f, cache));
  if (const auto* out = f.output()) VOSSIK_TRY(insert_facts(conn, file_id, f, *out, contribution, cache));
  // Once its rows are in, which the test of its neighbours leaves out and
  // whose imports it reads.
  bool beside = false;
  if (!stored && is_code && !whole_index_pass) {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY_ASSIGN(beside, record_path_change(conn, f.path, file_id, f.lang));
    VOSSIK_TRY_ASSIGN(const bool reach_kept, change_keeps_import_reach(conn, f.path, f.lang, file_id));
    if (reach_kept) VOSSIK_TRY(db::note_reach_kept(conn, f.path));
  }
  if (rewritten) {
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY_ASSIGN(std::vector<StoredSymbol> now, read_file_symbols(conn, file_id));
    VOSSIK_TRY(carry_decisions(conn, *rewritten, now, file_id));
    VOSSIK_TRY(note_rewrite(conn, cache, f, stored->lang, file_id, *rewritten, now, names_changed, facts_before,
                            false));
  } else if (!stored && is_code && (names_changed || beside) && f.output() && !whole_index_pass) {
    // A new file: every name it defines is stale (queued below), and beside
    // files that stay, every name its imports bind (record_path_change).
    Timed timed(g_sums.queue_for_resolution);
    VOSSIK_TRY_ASSIGN(std::vector<StoredSymbol> now, read_file_symbols(conn, file_id));
    std::set<std::string> names;
    if (names_changed)
      for (const auto& s : now) names.insert(s.name);
    VOSSIK_TRY(note_file_came_or_went(conn, cache, f.path, f.lang, file_id, now, names, beside, true));
  }
  VOSSIK_TRY(queue_for_resolution(conn, file_id, f, names_changed && !rewritten && !whole_index_pass));
  stats.written += 1;
  if (names_changed) stats.outline_changed += 1;
  return {};
}

db::IndexStatus apply_one(db::Connection& conn, const FileUpdate& m, BatchStats& stats, BatchCache& cache) {
  switch (m.kind) {
    case FileUpdate::Kind::Deleted:
      return remove_file(conn, m.deleted_path, stats, cache);
    case FileUpdate::Kind::Touch:
      if (m.touch) return touch_file_row(conn, *m.touch, stats);
      return {};
    case FileUpdate::Kind::Facts:
      if (m.facts) return write_file(conn, *m.facts, stats, cache);
      return {};
    case FileUpdate::Kind::BatchEnd:
      return {};
  }
  return {};
}

void roll_back(db::Connection& conn) {
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
}

// BEGIN IMMEDIATE that fails at once when another connection holds the write
// lock, instead of waiting out the connection's busy time-out.
db::IndexStatus begin_without_waiting(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(std::int64_t timeout_ms, conn.query_int64("PRAGMA busy_timeout"));
  ::sqlite3_busy_timeout(conn.raw(), 0);
  auto begun = conn.execute_batch("BEGIN IMMEDIATE");
  ::sqlite3_busy_timeout(conn.raw(), static_cast<int>(timeout_ms));
  return begun;
}

}  // namespace

struct OpenBatch::State {
  db::Connection& conn;
  BatchCache cache;
  BatchStats stats;
  std::size_t applied = 0;
};

OpenBatch::OpenBatch() = default;
OpenBatch::~OpenBatch() { rollback(); }

db::IndexStatus OpenBatch::begin(db::Connection& conn, bool wait, BatchQueueing queueing) {
  rollback();
  if (conn.statement_cache_capacity() < kWriterStatementCache) conn.set_statement_cache_capacity(kWriterStatementCache);
  {
    Timed timed(g_sums.begin);
    VOSSIK_TRY(wait ? conn.execute_batch("BEGIN IMMEDIATE") : begin_without_waiting(conn));
  }
  if (g_timing.load(std::memory_order_relaxed)) g_sums.batches.fetch_add(1, std::memory_order_relaxed);
  if (auto st = db::writer_notes_batch_begin(conn); !st.ok()) {
    roll_back(conn);
    return st;
  }
  state_ = std::make_unique<State>(State{conn, {}, {}, 0});
  state_->cache.queueing = queueing;
  return {};
}

db::IndexStatus OpenBatch::apply(const FileUpdate& update) {
  auto st = apply_one(state_->conn, update, state_->stats, state_->cache);
  if (!st.ok()) {
    rollback();
    return st;
  }
  state_->applied += 1;
  return {};
}

db::IndexResult<BatchStats> OpenBatch::commit() {
  db::Connection& conn = state_->conn;
  auto finished = [&]() -> db::IndexStatus {
    {
      Timed timed(g_sums.write_full_text);
      VOSSIK_TRY(state_->cache.fts.write(conn));
    }
    Timed timed(g_sums.commit);
    VOSSIK_TRY(db::bump_content_revision(conn));
    VOSSIK_TRY(db::writer_notes_seal(conn));
    return conn.execute_batch("COMMIT");
  }();
  if (!finished.ok()) {
    rollback();
    return std::move(finished).error();
  }
  BatchStats stats = state_->stats;
  state_.reset();
  return stats;
}

void OpenBatch::rollback() {
  if (!state_) return;
  roll_back(state_->conn);
  state_.reset();
}

bool OpenBatch::is_open() const { return state_ != nullptr; }

std::size_t OpenBatch::applied() const { return state_ ? state_->applied : 0; }

db::IndexResult<BatchStats> commit_batch(db::Connection& conn, std::span<const FileUpdate> messages,
                                         BatchQueueing queueing) {
  if (messages.empty()) return BatchStats{};
  auto span = VOSSIK_DEBUG_SPAN(kWriterTarget, "commit_batch", log::field("n", messages.size()));
  auto entered = span.enter();
  OpenBatch batch;
  VOSSIK_TRY(batch.begin(conn, true, queueing));
  for (const FileUpdate& m : messages) VOSSIK_TRY(batch.apply(m));
  return batch.commit();
}

}  // namespace vossik::indexer::pipeline

namespace vossik::indexer::bench_hooks {

void set_commit_timing(bool on) { pipeline::g_timing.store(on, std::memory_order_relaxed); }

CommitTimings commit_timings() {
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const auto& s = pipeline::g_sums;
  CommitTimings t;
  t.begin_ns = get(s.begin);
  t.find_stored_row_ns = get(s.find_stored_row);
  t.replace_stored_row_ns = get(s.replace_stored_row);
  t.insert_file_row_ns = get(s.insert_file_row);
  t.write_full_text_ns = get(s.write_full_text);
  t.record_contribution_ns = get(s.record_contribution);
  t.insert_symbols_ns = get(s.insert_symbols);
  t.insert_refs_ns = get(s.insert_refs);
  t.insert_imports_ns = get(s.insert_imports);
  t.queue_for_resolution_ns = get(s.queue_for_resolution);
  t.commit_ns = get(s.commit);
  t.batches = get(s.batches);
  const pipeline::ColdRunTimings cold = pipeline::cold_run_timings();
  t.defer_indexes_ns = cold.defer_ns;
  t.create_deferred_indexes_ns = cold.create_ns;
  t.create_after_pass_ns = cold.create_after_pass_ns;
  t.write_phase_ns = cold.write_phase_ns;
  t.resolve_ns = cold.resolve_ns;
  return t;
}

}  // namespace vossik::indexer::bench_hooks
