// Whole-tree indexing of a real corpus, beside the pure parallel parse of the
// same files on the same cores. Driven by bench/drivers/index_corpus.sh:
//
//   VOSSIK_BENCH_CORPUS=<dir> VOSSIK_BENCH_MODE=parse|cold|warm|writer|floor|plain|same \
//   VOSSIK_BENCH_DB=<index file> bench_index_run
//
// parse   read + tree-sitter parse of every file a built-in extractor takes
// cold    index_path into a fresh index (its first full resolve pass included,
//         unless VOSSIK_BENCH_SKIP_RESOLVE=1 cancels it as it starts)
// warm    index_path again on the index the cold run left
// writer  where the single writer's time goes: the batch commits alone, then
//         full-text inserts, reference rows (with their triggers) and symbol
//         rows measured apart inside rolled-back transactions
// floor   the cheapest serial writing of what the cold index stored
//         (VOSSIK_BENCH_SOURCE_DB, the index the cold mode left), measured
//         apart from any run, into a fresh index: the texts' full-text rows
//         alone (read beforehand, batches of about 8 MiB, one connection),
//         then the facts' structural rows alone (files, contributions,
//         symbols, references unresolved, imports, work lists; copied by
//         file in batches of about 8 MiB of source) into tables without
//         secondary indexes, every index created once at the end.
// plain   as cold, with the cold-run path off (the ordinary batches of 100
//         files and every index kept): the stored result to compare with
// same    compares the stored facts of VOSSIK_BENCH_DB and
//         VOSSIK_BENCH_SOURCE_DB (files, symbols, references, imports, the
//         roll-ups, full-text matches; row ids replaced by what they name)
// lists   a cold index (as above) of eight generated files of one 2 MiB line
//         each, a list of small numbers in each grammar (VOSSIK_BENCH_CORPUS
//         names the directory they are written to), then what each file
//         became: the bound on parsing cost at work.
// The cold and warm lines also count files refused by a grammar guard and
// files whose parse was cancelled by its budget: both must stay 0 on real code.
// VOSSIK_BENCH_MAX_FILE_MB raises the size limit (default 2 MiB) so that the
// corpora's largest files are parsed too.
// Each mode prints one line of key=value pairs, with the peak resident size.
#include <sys/resource.h>
#include <tree_sitter/api.h>

#include <oneapi/tbb/parallel_for_each.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corpus_clock.hpp"
#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"
#include "vossik/plugins/parse_guard.hpp"
#include "vossik/platform/log.hpp"

namespace fs = std::filesystem;
using namespace vossik;
using namespace vossik::indexer;
using Clock = std::chrono::steady_clock;

namespace {


using bench_hooks::SourceFile;
using bench_hooks::builtin_source_files;

int mode_parse(const fs::path& root) {
  auto ex = plugins::builtin_extractors();
  auto list = builtin_source_files(root, ex);
  std::atomic<std::uint64_t> bytes{0};
  auto t = Clock::now();
  bench_hooks::run_on_parse_pool([&] {
    tbb::parallel_for_each(list.begin(), list.end(), [&](const SourceFile& f) {
      auto r = bench_hooks::read_source_file(f.path);
      if (!r.ok() || !r.value()) return;
      const std::string& text = **r;
      thread_local TSParser* parser = ts_parser_new();
      ts_parser_reset(parser);
      ts_parser_set_language(parser, f.extractor->grammar(f.path));
      TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
      if (tree) ts_tree_delete(tree);
      bytes += text.size();
    });
  });
  const double s = secs_since(t);
  std::printf("mode=parse files=%zu mb=%.1f seconds=%.3f files_per_s=%.0f mb_per_s=%.1f peak_rss_mb=%ld\n",
              list.size(), bytes / 1e6, s, list.size() / s, bytes / 1e6 / s, peak_rss_mb());
  return 0;
}

// One line of where the batch commits spent their time.
void print_commit_timings(const char* mode) {
  const bench_hooks::CommitTimings t = bench_hooks::commit_timings();
  auto s = [](std::uint64_t ns) { return ns / 1e9; };
  const std::uint64_t total = t.begin_ns + t.find_stored_row_ns + t.replace_stored_row_ns + t.insert_file_row_ns +
                              t.write_full_text_ns + t.record_contribution_ns + t.insert_symbols_ns +
                              t.insert_refs_ns + t.insert_imports_ns + t.queue_for_resolution_ns + t.commit_ns;
  std::printf("mode=%s-breakdown batches=%llu writer_busy_seconds=%.3f begin=%.3f find_stored_row=%.3f "
              "replace_stored_row=%.3f insert_file_row=%.3f write_full_text=%.3f record_contribution=%.3f "
              "insert_symbols=%.3f insert_refs=%.3f insert_imports=%.3f queue_for_resolution=%.3f commit=%.3f "
              "defer_indexes=%.3f create_deferred_indexes=%.3f write_phase=%.3f resolve=%.3f "
              "create_after_pass=%.3f\n",
              mode, static_cast<unsigned long long>(t.batches), s(total), s(t.begin_ns), s(t.find_stored_row_ns),
              s(t.replace_stored_row_ns), s(t.insert_file_row_ns), s(t.write_full_text_ns),
              s(t.record_contribution_ns), s(t.insert_symbols_ns), s(t.insert_refs_ns), s(t.insert_imports_ns),
              s(t.queue_for_resolution_ns), s(t.commit_ns), s(t.defer_indexes_ns), s(t.create_deferred_indexes_ns),
              s(t.write_phase_ns), s(t.resolve_ns), s(t.create_after_pass_ns));
}

// The index at `db_path`, emptied first when `fresh`; none (and the reason on
// stderr) when it does not open.
std::optional<db::Connection> open_bench_index(const fs::path& db_path, bool fresh) {
  if (fresh) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.native() + suffix);
  }
  auto conn = db::open_index_db(db_path);
  if (!conn.ok()) {
    std::fprintf(stderr, "opening %s: %s\n", db_path.c_str(), conn.error().display().c_str());
    return std::nullopt;
  }
  return std::move(conn).value();
}

constexpr std::string_view kCancelledLike = "parse cancelled:%";

template <class... A>
long long count_rows(db::Connection& conn, std::string_view sql, const A&... args) {
  auto r = conn.query_int64(sql, args...);
  return r.ok() ? static_cast<long long>(*r) : -1;
}

// "path: parse error" for each file refused by a grammar guard or cancelled
// by its parse budget (the first 20).
std::vector<std::string> refused_or_cancelled(db::Connection& conn) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT path || ': ' || parse_error FROM files WHERE parse_error = ?1 OR "
                         "parse_error LIKE ?2 ORDER BY path LIMIT 20");
  if (!st.ok()) return out;
  if (!st->bind(1, plugins::kRubyHeredocRefusal).ok() || !st->bind(2, kCancelledLike).ok()) return out;
  for (;;) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

int mode_index(const fs::path& root, const fs::path& db_path, bool cold) {
  auto conn = open_bench_index(db_path, cold);
  if (!conn) return 1;
  bench_hooks::set_commit_timing(true);
  // VOSSIK_BENCH_SKIP_RESOLVE=1: the run's resolution is cancelled as it
  // starts, so that the figures are those of the write path alone.
  const char* skip_env = std::getenv("VOSSIK_BENCH_SKIP_RESOLVE");
  const bool skip_resolve = skip_env != nullptr && std::string(skip_env) == "1";
  std::shared_ptr<pipeline::ResolveControl> control;
  if (skip_resolve) {
    control = pipeline::ResolveControl::create();
    control->cancel_requested = true;
  }
  auto t = Clock::now();
  auto r = pipeline::index_path(*conn, root, plugins::builtin_extractors(), nullptr, control);
  const double s = secs_since(t);
  if (!r.ok() && skip_resolve && r.error().kind() == pipeline::IndexRunError::Kind::Resolution) {
    auto files = conn->query_int64("SELECT COUNT(*) FROM files");
    pipeline::IndexStats stats;
    stats.files_seen = files.ok() ? static_cast<std::uint64_t>(*files) : 0;
    stats.parse_count = cold ? stats.files_seen : 0;
    stats.stat_skipped = cold ? 0 : stats.files_seen;
    r = stats;
  }
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  auto mb = conn->query_int64("SELECT COALESCE(SUM(size), 0) FROM files");
  const double m = (mb.ok() ? *mb : 0) / 1e6;
  // Seen files the index keeps no row for (not valid UTF-8, binary, over the
  // size limit): every run looks at them again.
  auto rows = conn->query_int64("SELECT COUNT(*) FROM files");
  const long long rowless = rows.ok() ? static_cast<long long>(r->files_seen) - *rows : -1;
  const long long refused = count_rows(*conn, "SELECT COUNT(*) FROM files WHERE parse_error = ?1",
                                       std::string(plugins::kRubyHeredocRefusal));
  const long long cancelled =
      count_rows(*conn, "SELECT COUNT(*) FROM files WHERE parse_error LIKE ?1", std::string(kCancelledLike));
  std::printf("mode=%s files=%llu parsed=%llu stat_skipped=%llu hash_skipped=%llu rowless=%lld mb=%.1f "
              "seconds=%.3f files_per_s=%.0f mb_per_s=%.1f peak_rss_mb=%ld guard_refused=%lld "
              "budget_cancelled=%lld\n",
              cold ? "cold" : "warm", static_cast<unsigned long long>(r->files_seen),
              static_cast<unsigned long long>(r->parse_count), static_cast<unsigned long long>(r->stat_skipped),
              static_cast<unsigned long long>(r->hash_skipped), rowless, m, s, r->files_seen / s, m / s,
              peak_rss_mb(), refused, cancelled);
  for (const std::string& line : refused_or_cancelled(*conn)) {
    std::fprintf(stderr, "refused or cancelled: %s\n", line.c_str());
  }
  print_commit_timings(cold ? "cold" : "warm");
  return 0;
}

template <class F>
double timed_rollback(db::Connection& conn, F&& body) {
  (void)conn.execute_batch("BEGIN IMMEDIATE");
  auto t = Clock::now();
  body();
  const double s = secs_since(t);
  (void)conn.execute_batch("ROLLBACK");
  return s;
}

int mode_writer(const fs::path& root, const fs::path& db_path) {
  auto conn = open_bench_index(db_path, true);
  if (!conn) return 1;
  // Extract everything first (in parallel), then time the writer alone.
  const bench_hooks::ParsedFiles all = bench_hooks::parse_for_writer(root, plugins::builtin_extractors());
  bench_hooks::set_commit_timing(true);
  auto t = Clock::now();
  if (auto r = bench_hooks::commit_in_batches(*conn, all, 100); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  const double commit_s = secs_since(t);
  bench_hooks::set_commit_timing(false);
  print_commit_timings("writer");
  // The same rows again, one kind at a time, inside transactions rolled back.
  const double fts_s = timed_rollback(*conn, [&] {
    (void)conn->execute_batch("INSERT INTO files_fts (rowid, path, content) SELECT files.id + 100000000, path, c1 "
                              "FROM files JOIN files_fts_content ON files_fts_content.id = files.id");
  });
  const double refs_s = timed_rollback(*conn, [&] {
    (void)conn->execute_batch("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, "
                              "roles, qualified, qualifier, lang, contribution_id, generation_id) SELECT file_id, "
                              "name, kind, start_line, start_col, end_line, end_col, roles, qualified, qualifier, "
                              "lang, contribution_id, generation_id FROM refs");
  });
  const double refs_plain_s = timed_rollback(*conn, [&] {
    (void)conn->execute_batch("CREATE TEMP TABLE r2 AS SELECT * FROM refs WHERE 0; INSERT INTO r2 SELECT * FROM refs");
  });
  const double syms_s = timed_rollback(*conn, [&] {
    (void)conn->execute_batch("INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, "
                              "end_col, visibility, contribution_id, generation_id) SELECT file_id, name, kind, "
                              "lang, start_line, start_col, end_line, end_col, visibility, contribution_id, "
                              "generation_id FROM symbols");
  });
  auto count = [&](const char* sql) {
    auto r = conn->query_int64(sql);
    return r.ok() ? *r : -1;
  };
  std::printf("mode=writer files=%zu commit_seconds=%.3f fts_seconds=%.3f refs_seconds=%.3f "
              "refs_without_indexes_triggers_seconds=%.3f symbols_seconds=%.3f refs=%lld symbols=%lld "
              "peak_rss_mb=%ld\n",
              all.size(), commit_s, fts_s, refs_s, refs_plain_s, syms_s,
              static_cast<long long>(count("SELECT COUNT(*) FROM refs")),
              static_cast<long long>(count("SELECT COUNT(*) FROM symbols")), peak_rss_mb());
  return 0;
}

// The columns of `table` in the index, comma-separated, with `nulls` read as NULL.
std::string column_list(db::Connection& conn, const std::string& table, const std::vector<std::string>& nulls = {}) {
  std::string out;
  (void)conn.for_each_row("SELECT name FROM pragma_table_info(?1) ORDER BY cid", [&](const db::Statement& row) {
    std::string name = row.column_text(0);
    if (!out.empty()) out += ", ";
    out += std::find(nulls.begin(), nulls.end(), name) != nulls.end() ? "NULL" : name;
  }, table);
  return out;
}

bool run_sql(db::Connection& conn, const std::string& sql) {
  auto r = conn.execute_batch(sql);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
  return r.ok();
}

int mode_floor(const fs::path& db_path) {
  const char* source_env = std::getenv("VOSSIK_BENCH_SOURCE_DB");
  if (source_env == nullptr) {
    std::fprintf(stderr, "floor: VOSSIK_BENCH_SOURCE_DB (the cold index) is not set\n");
    return 2;
  }
  const std::string source = source_env;
  auto conn = open_bench_index(db_path, true);
  if (!conn) return 1;
  const std::size_t batch_bytes = bench_hooks::cold_batch_bytes();

  // The full-text rows alone, texts read beforehand.
  struct Text {
    std::int64_t id;
    std::string path;
    std::string content;
  };
  std::vector<Text> texts;
  std::uint64_t bytes = 0;
  {
    auto src = db::Connection::open(source, db::OpenMode::ReadOnly);
    if (!src.ok()) return 1;
    (void)src->for_each_row("SELECT id, c0, c1 FROM files_fts_content ORDER BY id", [&](const db::Statement& row) {
      texts.push_back({row.column_int64(0), row.column_text(1), row.column_text(2)});
      bytes += texts.back().content.size();
    });
  }
  auto t = Clock::now();
  for (std::size_t i = 0; i < texts.size();) {
    auto batch = db::Transaction::begin(*conn);
    if (!batch.ok()) return 1;
    std::size_t in_batch = 0;
    for (; i < texts.size() && in_batch < batch_bytes; ++i) {
      auto r = conn->execute("INSERT INTO files_fts (rowid, path, content) VALUES (?1, ?2, ?3)", texts[i].id,
                             texts[i].path, texts[i].content);
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
      }
      in_batch += texts[i].content.size();
    }
    if (!batch->commit().ok()) return 1;
  }
  const double fts_s = secs_since(t);
  texts = std::vector<Text>();

  // The structural rows alone into tables without secondary indexes.
  std::vector<std::string> indexes;
  (void)conn->for_each_row(
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('symbols', 'refs', 'imports') AND sql IS "
      "NOT NULL ORDER BY rowid",
      [&](const db::Statement& row) { indexes.push_back(row.column_text(0)); });
  std::vector<std::string> names;
  (void)conn->for_each_row(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('symbols', 'refs', 'imports') AND sql IS "
      "NOT NULL",
      [&](const db::Statement& row) { names.push_back(row.column_text(0)); });
  for (const std::string& name : names)
    if (!run_sql(*conn, "DROP INDEX " + name)) return 1;
  auto attach = conn->execute("ATTACH DATABASE ?1 AS src", source);
  if (!attach.ok()) return 1;
  // Rows the writer finds in place (packages, components) come first.
  for (const char* table : {"plugin_packages", "extraction_components"})
    if (!run_sql(*conn, std::string("INSERT OR IGNORE INTO main.") + table + " SELECT * FROM src." + table)) return 1;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // file ids, by about 8 MiB of source
  {
    std::int64_t first = -1, last = -1, size = 0;
    (void)conn->for_each_row("SELECT id, size FROM src.files ORDER BY id", [&](const db::Statement& row) {
      if (first < 0) first = row.column_int64(0);
      last = row.column_int64(0);
      size += row.column_int64(1);
      if (static_cast<std::size_t>(size) >= batch_bytes) {
        ranges.emplace_back(first, last);
        first = -1;
        size = 0;
      }
    });
    if (first >= 0) ranges.emplace_back(first, last);
  }
  const std::string refs_columns = column_list(*conn, "refs", {"target_id", "resolved_by"});
  const std::string copy =
      "INSERT INTO main.files SELECT * FROM src.files WHERE id BETWEEN ?1 AND ?2;"
      "INSERT INTO main.file_contributions SELECT * FROM src.file_contributions WHERE file_id BETWEEN ?1 AND ?2;"
      "INSERT INTO main.symbols SELECT * FROM src.symbols WHERE file_id BETWEEN ?1 AND ?2 ORDER BY id;"
      "INSERT INTO main.refs SELECT " + refs_columns + " FROM src.refs WHERE file_id BETWEEN ?1 AND ?2 ORDER BY id;"
      "INSERT INTO main.imports SELECT * FROM src.imports WHERE file_id BETWEEN ?1 AND ?2 ORDER BY id;"
      "INSERT INTO main.resolve_scope_files SELECT id FROM src.files WHERE id BETWEEN ?1 AND ?2 AND outline_hash IS "
      "NOT NULL";
  std::vector<std::string> statements;
  for (std::size_t from = 0; from < copy.size();) {
    std::size_t to = copy.find(';', from);
    if (to == std::string::npos) to = copy.size();
    statements.push_back(copy.substr(from, to - from));
    from = to + 1;
  }
  t = Clock::now();
  for (const auto& [first, last] : ranges) {
    auto batch = db::Transaction::begin(*conn);
    if (!batch.ok()) return 1;
    for (const std::string& sql : statements) {
      auto r = conn->execute(sql, first, last);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
        return 1;
      }
    }
    if (!batch->commit().ok()) return 1;
  }
  const double rows_s = secs_since(t);
  t = Clock::now();
  for (const std::string& sql : indexes)
    if (!run_sql(*conn, sql)) return 1;
  const double index_s = secs_since(t);
  auto files = conn->query_int64("SELECT COUNT(*) FROM files");
  std::printf("mode=floor files=%lld mb=%.1f seconds=%.3f full_text_seconds=%.3f structural_rows_seconds=%.3f "
              "indexes_seconds=%.3f batches=%zu peak_rss_mb=%ld\n",
              files.ok() ? static_cast<long long>(*files) : -1LL, bytes / 1e6, fts_s + rows_s + index_s, fts_s,
              rows_s, index_s, ranges.size(), peak_rss_mb());
  return 0;
}

// Every stored fact as sorted lines, row ids replaced by what they name.
std::vector<std::pair<std::string, std::vector<std::string>>> stored_facts(db::Connection& conn) {
  const std::string sym_key = "(SELECT sf.path || ':' || t.name || ':' || t.kind || ':' || t.start_line || ':' || "
                              "t.start_col FROM symbols t JOIN files sf ON sf.id = t.file_id WHERE t.id = ";
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"files", "SELECT path || '|' || lang || '|' || kind || '|' || size || '|' || hex(hash) || '|' || "
                "quote(parse_error) || '|' || quote(outline_hash) FROM files"},
      {"symbols", "SELECT f.path || '|' || s.name || '|' || s.kind || '|' || quote(" + sym_key +
                      "s.parent_id)) || '|' || quote(s.signature) || '|' || s.start_line || ':' || s.start_col || "
                      "'-' || s.end_line || ':' || s.end_col || '|' || quote(s.qualified_name) || '|' || "
                      "s.visibility || '|' || s.ref_count FROM symbols s JOIN files f ON f.id = s.file_id"},
      {"refs", "SELECT f.path || '|' || r.name || '|' || quote(" + sym_key + "r.target_id)) || '|' || r.kind || "
                   "'|' || r.start_line || ':' || r.start_col || '|' || r.roles || '|' || quote(r.qualifier) || '|' "
                   "|| r.reclassified || '|' || quote(r.resolved_by) FROM refs r JOIN files f ON f.id = r.file_id"},
      {"imports", "SELECT f.path || '|' || i.module || '|' || quote(i.alias) || '|' || i.start_line || '|' || "
                  "i.bound_name FROM imports i JOIN files f ON f.id = i.file_id"},
      {"refs_rollup", "SELECT generation_id || '|' || lang || '|' || ref_kind || '|' || qualifier_captured || '|' || "
                      "reclassified || '|' || refs || '|' || resolved FROM refs_rollup WHERE refs <> 0"},
      {"file_refs_rollup", "SELECT r.generation_id || '|' || f.path || '|' || r.refs FROM file_refs_rollup r JOIN "
                           "files f ON f.id = r.file_id WHERE r.refs <> 0"},
      {"full_text", "SELECT q.term || '|' || t.path FROM (SELECT 'return' AS term UNION ALL SELECT 'import' UNION ALL "
                    "SELECT 'self.' UNION ALL SELECT 'fn new(') q JOIN files_fts t ON files_fts MATCH '\"' || q.term "
                    "|| '\"'"},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [table, sql] : queries) {
    std::vector<std::string> lines;
    auto st = conn.for_each_row(sql, [&](const db::Statement& row) { lines.push_back(row.column_text(0)); });
    if (!st.ok()) std::fprintf(stderr, "%s: %s\n", table.c_str(), st.error().display().c_str());
    std::sort(lines.begin(), lines.end());
    out.emplace_back(table, std::move(lines));
  }
  return out;
}

int mode_same(const fs::path& db_path) {
  const char* other_env = std::getenv("VOSSIK_BENCH_SOURCE_DB");
  if (other_env == nullptr) return 2;
  auto a = db::Connection::open(db_path, db::OpenMode::ReadOnly);
  auto b = db::Connection::open(other_env, db::OpenMode::ReadOnly);
  if (!a.ok() || !b.ok()) return 1;
  const auto fa = stored_facts(*a);
  const auto fb = stored_facts(*b);
  bool same = true;
  std::string line = "mode=same";
  for (std::size_t i = 0; i < fa.size(); ++i) {
    const bool equal = fa[i].second == fb[i].second;
    same = same && equal;
    line += " " + fa[i].first + "=" + std::to_string(fa[i].second.size()) + (equal ? "" : "(differs:" +
            std::to_string(fb[i].second.size()) + ")");
  }
  std::printf("%s stored_result=%s\n", line.c_str(), same ? "same" : "DIFFERENT");
  return same ? 0 : 1;
}

// Eight files of one 2 MiB line each: `x = [1,1,1,…]` in every grammar.
int mode_lists(const fs::path& dir, const fs::path& db_path) {
  const std::size_t bytes = std::size_t{2} << 20;
  const struct {
    const char* name;
    const char* head;
    const char* tail;
  } shapes[] = {
      {"list.py", "x = [", "]\n"},        {"list.js", "x = [", "];\n"},
      {"list.ts", "const x = [", "];\n"}, {"list.tsx", "const x = [", "];\n"},
      {"list.rb", "x = [", "]\n"},        {"list.php", "<?php $x = [", "];\n"},
      {"list.rs", "const X: [u8; 1] = [", "];\n"}, {"List.cs", "class C { int[] x = {", "}; }\n"},
  };
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& shape : shapes) {
    std::string text = shape.head;
    const std::size_t room = bytes - text.size() - std::strlen(shape.tail) - 1;
    while (text.size() < room) text += "1,";
    text += "1";
    text += shape.tail;
    std::FILE* f = std::fopen((dir / shape.name).c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) return 1;
    std::fclose(f);
  }
  if (const int failed = mode_index(dir, db_path, true); failed != 0) return failed;
  auto conn = open_bench_index(db_path, false);
  if (!conn) return 1;
  auto st = conn->prepare("SELECT path, size, COALESCE(parse_error, ''), (SELECT COUNT(*) FROM files_fts "
                          "WHERE rowid = files.id) FROM files ORDER BY path");
  if (!st.ok()) return 1;
  for (;;) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    const std::string error = st->column_text(2);
    std::printf("  %s (%lld bytes): %s; full-text row: %s\n", st->column_text(0).c_str(),
                static_cast<long long>(st->column_int64(1)), error.empty() ? "extracted" : error.c_str(),
                st->column_int64(3) == 1 ? "yes" : "no");
  }
  return 0;
}

}  // namespace

int main() {
  // VOSSIK_LOG as the programs read it: the resolver's stage events of the
  // cold run's first pass on standard error, for the time split.
  if (const char* filter = std::getenv("VOSSIK_LOG"); filter != nullptr && *filter != '\0')
    log::init_logging(filter, false);
  const char* corpus = std::getenv("VOSSIK_BENCH_CORPUS");
  if (corpus == nullptr || *corpus == '\0') {
    std::printf("bench_index_run: VOSSIK_BENCH_CORPUS is not set; run bench/drivers/index_corpus.sh\n");
    return 0;
  }
  if (const char* mb = std::getenv("VOSSIK_BENCH_MAX_FILE_MB"); mb != nullptr && *mb != '\0') {
    files::set_effective_file_size_limit(std::optional<std::uint64_t>(std::strtoull(mb, nullptr, 10)));
  }
  const char* mode_env = std::getenv("VOSSIK_BENCH_MODE");
  const std::string mode = mode_env ? mode_env : "cold";
  const char* db_env = std::getenv("VOSSIK_BENCH_DB");
  const fs::path db_path = db_env ? fs::path(db_env) : fs::temp_directory_path() / "vossik-bench-index" / "index.db";
  fs::create_directories(db_path.parent_path());
  if (mode == "lists") return mode_lists(fs::path(corpus), db_path);
  const fs::path root = fs::canonical(corpus);
  if (mode == "parse") return mode_parse(root);
  if (mode == "cold") return mode_index(root, db_path, true);
  if (mode == "warm") return mode_index(root, db_path, false);
  if (mode == "writer") return mode_writer(root, db_path);
  if (mode == "floor") return mode_floor(db_path);
  if (mode == "same") return mode_same(db_path);
  if (mode == "plain") {
    bench_hooks::set_cold_run_enabled(false);
    return mode_index(root, db_path, true);
  }
  std::fprintf(stderr, "unknown VOSSIK_BENCH_MODE %s\n", mode.c_str());
  return 2;
}
