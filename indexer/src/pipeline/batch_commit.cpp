#include "pipeline/batch_commit_internal.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <tuple>

#include "db/content_revision_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "pipeline/rows_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kWriterTarget = "vossik_indexer::writer";

// Every statement a batch runs fits in the cache: the row writers prepare a
// few multi-row forms each, and a cycle of statements one larger than an LRU
// cache would miss on every prepare.
constexpr std::size_t kWriterStatementCache = 64;

constexpr std::string_view kStaleNamesOfFile =
    "INSERT OR IGNORE INTO stale_outline_names (name) SELECT name FROM symbols WHERE file_id = ?1";

db::BlobView hash_blob(const files::ContentHash& h) { return db::BlobView{h.data(), h.size()}; }

std::int64_t now_unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// Timing of the commit's parts, for the benchmarks; relaxed atomics so that a
// reader on another thread sees plain sums.
std::atomic<bool> g_timing{false};
struct TimingSums {
  std::atomic<std::uint64_t> begin{0}, lookup{0}, replace{0}, files{0}, fts{0}, attribution{0}, symbols{0},
      refs{0}, imports{0}, work_lists{0}, commit{0}, batches{0};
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
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> components;
  FtsRows fts;
};

db::IndexStatus apply_deleted(db::Connection& conn, const std::string& path, BatchStats& stats,
                              BatchCache& cache) {
  Timed timed_lookup(g_sums.lookup);
  VOSSIK_TRY_ASSIGN(db::Statement look, conn.prepare("SELECT id, kind FROM files WHERE path = ?1"));
  VOSSIK_TRY(look.bind_all(path));
  VOSSIK_TRY_ASSIGN(bool row, look.step());
  if (!row) return {};
  const std::int64_t id = look.column_int64(0);
  const bool was_code = look.column_text(1) == "code";
  look.reset();
  timed_lookup.stop();
  Timed timed(g_sums.replace);
  if (was_code) VOSSIK_TRY(record_stale_path_evidence(conn, path));
  VOSSIK_TRY(conn.execute(kStaleNamesOfFile, id));
  VOSSIK_TRY(conn.execute(
      "INSERT OR IGNORE INTO stale_outline_names (name) SELECT name FROM refs WHERE file_id = ?1 AND "
      "target_id IS NOT NULL",
      id));
  cache.fts.remove(id);
  VOSSIK_TRY(conn.execute("DELETE FROM files WHERE id = ?1", id));
  stats.deleted += 1;
  return {};
}

db::IndexStatus apply_touch(db::Connection& conn, const StatTouch& t, BatchStats& stats) {
  std::optional<std::pair<bool, std::int64_t>> stored;  // (is code, size)
  {
    Timed timed(g_sums.lookup);
    VOSSIK_TRY_ASSIGN(db::Statement look, conn.prepare("SELECT kind, size FROM files WHERE path = ?1"));
    VOSSIK_TRY(look.bind_all(t.path));
    VOSSIK_TRY_ASSIGN(bool row, look.step());
    if (row) stored.emplace(look.column_text(0) == "code", look.column_int64(1));
  }
  Timed timed(g_sums.replace);
  if (stored && stored->second != static_cast<std::int64_t>(t.size)) {
    VOSSIK_WARN(kWriterTarget,
                "stat-touch would change size, which content-hash equality forbids; the row no longer matches "
                "the snapshot the touch was decided against — invalidating it so the next pass re-reads instead "
                "of skipping it forever",
                log::field("path", t.path), log::field("indexed_size", stored->second),
                log::field("touch_size", t.size));
    VOSSIK_TRY(conn.execute("UPDATE files SET mtime_ns = -1, hash = zeroblob(16) WHERE path = ?1", t.path));
    return {};
  }
  if (stored && stored->first != !t.text_only) VOSSIK_TRY(record_stale_path_evidence(conn, t.path));
  VOSSIK_TRY_ASSIGN(std::int64_t changed,
                    conn.execute("UPDATE files SET mtime_ns = ?1, ctime_ns = ?2, size = ?3, lang = ?4, kind = ?5 "
                                 "WHERE path = ?6",
                                 t.mtime_ns, t.ctime_ns, static_cast<std::int64_t>(t.size), t.lang,
                                 std::string_view(t.text_only ? "text" : "code"), t.path));
  if (changed > 0) stats.touched += 1;
  return {};
}

db::IndexStatus apply_facts(db::Connection& conn, const FileFacts& f, BatchStats& stats, BatchCache& cache) {
  const bool is_code = !f.text_only;
  const std::string_view kind = is_code ? "code" : "text";

  struct Stored {
    std::int64_t id;
    std::optional<std::vector<std::uint8_t>> outline;
    bool is_code;
  };
  std::optional<Stored> stored;
  {
    Timed timed(g_sums.lookup);
    VOSSIK_TRY_ASSIGN(db::Statement look, conn.prepare("SELECT id, outline_hash, kind FROM files WHERE path = ?1"));
    VOSSIK_TRY(look.bind_all(f.path));
    VOSSIK_TRY_ASSIGN(bool row, look.step());
    if (row) {
      Stored s{look.column_int64(0), std::nullopt, look.column_text(2) == "code"};
      if (!look.is_null(1)) s.outline = look.column_blob(1);
      stored = std::move(s);
    }
  }

  // F2: path evidence when a code file appears or a file changes between code and text.
  if ((!stored && is_code) || (stored && stored->is_code != is_code)) {
    Timed timed(g_sums.work_lists);
    VOSSIK_TRY(record_stale_path_evidence(conn, f.path));
  }

  // F3: outline change.
  bool outline_changed = false;
  if (!stored) {
    outline_changed = f.outline_hash.has_value();
  } else if (!stored->outline && !f.outline_hash) {
    outline_changed = false;
  } else if (stored->outline && f.outline_hash && stored->outline->size() == 16 &&
             std::equal(stored->outline->begin(), stored->outline->end(), f.outline_hash->begin())) {
    outline_changed = false;
  } else {
    outline_changed = true;
  }

  // F4: replace the old row; its dependants go with it.
  if (stored) {
    Timed timed(g_sums.replace);
    if (outline_changed) VOSSIK_TRY(conn.execute(kStaleNamesOfFile, stored->id));
    cache.fts.remove(stored->id);
    VOSSIK_TRY(conn.execute("DELETE FROM files WHERE id = ?1", stored->id));
  }

  // F5, F6.
  const std::string* failure = f.failure();
  std::optional<std::string_view> parse_error;
  if (failure) parse_error = *failure;
  std::optional<db::BlobView> outline;
  if (f.outline_hash) outline = hash_blob(*f.outline_hash);
  {
    Timed timed(g_sums.files);
    VOSSIK_TRY_ASSIGN(db::Statement ins,
                      conn.prepare("INSERT INTO files (path, lang, kind, size, mtime_ns, ctime_ns, hash, indexed_at, "
                                   "parse_error, outline_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    VOSSIK_TRY(ins.bind_all(f.path, f.lang, kind, static_cast<std::int64_t>(f.size), f.mtime_ns, f.ctime_ns,
                            hash_blob(f.content_hash), now_unix_ns(), parse_error, outline));
    VOSSIK_TRY(ins.run());
  }
  const std::int64_t file_id = conn.last_insert_rowid();
  cache.fts.insert(file_id, f);

  // F7: attribution.
  Timed timed_attribution(g_sums.attribution);
  db::ComponentKey key = db::split_component_key(is_code, f.lang);
  auto ck = std::make_tuple(key.package_key, key.component, key.lang);
  std::int64_t component_id = 0;
  if (auto it = cache.components.find(ck); it != cache.components.end()) {
    component_id = it->second;
  } else {
    VOSSIK_TRY_ASSIGN(component_id, db::ensure_extraction_component(conn, key.package_key, key.component, key.lang));
    cache.components.emplace(std::move(ck), component_id);
  }
  if (!cache.generation) {
    VOSSIK_TRY_ASSIGN(std::int64_t gen, db::active_generation_id(conn));
    cache.generation = gen;
  }
  const std::int64_t generation_id = *cache.generation;
  VOSSIK_TRY_ASSIGN(std::int64_t contribution_id,
                    generations::insert_file_contribution(conn, file_id, component_id, generation_id, 0,
                                                          static_cast<std::int64_t>(f.size), f.diagnostic_codes,
                                                          failure ? std::string_view(*failure) : std::string_view()));
  timed_attribution.stop();

  // F8: rows, only when extraction succeeded.
  if (const auto* out = f.output()) {
    {
      Timed timed(g_sums.symbols);
      VOSSIK_TRY(insert_symbols(conn, file_id, f.lang, contribution_id, generation_id, out->symbols));
    }
    {
      Timed timed(g_sums.refs);
      VOSSIK_TRY(insert_refs(conn, file_id, f.lang, contribution_id, generation_id, out->refs,
                             db::is_test_path(f.path) ? kTestRole : 0));
    }
    {
      Timed timed(g_sums.imports);
      VOSSIK_TRY(insert_imports(conn, file_id, f.lang, contribution_id, generation_id, out->imports));
    }
    Timed timed(g_sums.work_lists);
    if (has_test_module(out->symbols)) {
      static const std::string mark = "UPDATE refs SET roles = roles | 32 FROM symbols s WHERE refs.file_id = ?1 "
                                      "AND s.file_id = ?1 AND " + std::string(kTestModuleCondition);
      VOSSIK_TRY(conn.execute(mark, file_id));
    }
    if (outline_changed) VOSSIK_TRY(conn.execute(kStaleNamesOfFile, file_id));
  }

  // F9, F10.
  Timed timed(g_sums.work_lists);
  if (f.outline_hash) VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO resolve_scope_files (file_id) VALUES (?1)", file_id));
  stats.written += 1;
  if (outline_changed) stats.outline_changed += 1;
  return {};
}

db::IndexStatus apply_all(db::Connection& conn, std::span<const FileUpdate> messages, BatchStats& stats) {
  BatchCache cache;
  for (const FileUpdate& m : messages) {
    switch (m.kind) {
      case FileUpdate::Kind::Deleted:
        VOSSIK_TRY(apply_deleted(conn, m.deleted_path, stats, cache));
        break;
      case FileUpdate::Kind::Touch:
        if (m.touch) VOSSIK_TRY(apply_touch(conn, *m.touch, stats));
        break;
      case FileUpdate::Kind::Facts:
        if (m.facts) VOSSIK_TRY(apply_facts(conn, *m.facts, stats, cache));
        break;
    }
  }
  {
    Timed timed(g_sums.fts);
    VOSSIK_TRY(cache.fts.write(conn));
  }
  Timed timed(g_sums.commit);
  VOSSIK_TRY(db::bump_content_revision(conn));
  return {};
}

}  // namespace

db::IndexResult<BatchStats> commit_batch(db::Connection& conn, std::span<const FileUpdate> messages) {
  BatchStats stats;
  if (messages.empty()) return stats;
  auto span = VOSSIK_DEBUG_SPAN(kWriterTarget, "commit_batch", log::field("n", messages.size()));
  auto entered = span.enter();
  if (conn.statement_cache_capacity() < kWriterStatementCache) conn.set_statement_cache_capacity(kWriterStatementCache);
  {
    Timed timed(g_sums.begin);
    VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  }
  if (g_timing.load(std::memory_order_relaxed)) g_sums.batches.fetch_add(1, std::memory_order_relaxed);
  auto applied = apply_all(conn, messages, stats);
  if (applied.ok()) {
    Timed timed(g_sums.commit);
    auto committed = conn.execute_batch("COMMIT");
    if (committed.ok()) return stats;
    applied = std::move(committed);
  }
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
  return std::move(applied).error();
}

}  // namespace vossik::indexer::pipeline

namespace vossik::indexer::bench_hooks {

void set_commit_timing(bool on) { pipeline::g_timing.store(on, std::memory_order_relaxed); }

CommitTimings commit_timings() {
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  CommitTimings t;
  t.begin_ns = get(pipeline::g_sums.begin);
  t.lookup_ns = get(pipeline::g_sums.lookup);
  t.replace_ns = get(pipeline::g_sums.replace);
  t.files_ns = get(pipeline::g_sums.files);
  t.fts_ns = get(pipeline::g_sums.fts);
  t.attribution_ns = get(pipeline::g_sums.attribution);
  t.symbols_ns = get(pipeline::g_sums.symbols);
  t.refs_ns = get(pipeline::g_sums.refs);
  t.imports_ns = get(pipeline::g_sums.imports);
  t.work_lists_ns = get(pipeline::g_sums.work_lists);
  t.commit_ns = get(pipeline::g_sums.commit);
  t.batches = get(pipeline::g_sums.batches);
  return t;
}

}  // namespace vossik::indexer::bench_hooks
