// Whole-tree indexing of a real corpus, beside the pure parallel parse of the
// same files on the same cores. Driven by bench/index_corpus.sh:
//
//   VOSSIK_BENCH_CORPUS=<dir> VOSSIK_BENCH_MODE=parse|cold|warm|writer \
//   VOSSIK_BENCH_DB=<index file> bench_index_run
//
// parse   read + tree-sitter parse of every file a built-in extractor takes
// cold    index_path into a fresh index (everything but resolution)
// warm    index_path again on the index the cold run left
// writer  where the single writer's time goes: the batch commits alone, then
//         full-text inserts, reference rows (with their triggers) and symbol
//         rows measured apart inside rolled-back transactions
// fts-floor  the full-text rows alone: every file's text inserted into the
//         index's trigram table of a fresh index, in the writer's batches of
//         100 files per transaction, texts read beforehand. No cold index can
//         be faster than this on one writer connection.
// Each mode prints one line of key=value pairs, with the peak resident size.
#include <sys/resource.h>
#include <tree_sitter/api.h>

#include <oneapi/tbb/parallel_for_each.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace fs = std::filesystem;
using namespace vossik;
using namespace vossik::indexer;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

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
              "insert_symbols=%.3f insert_refs=%.3f insert_imports=%.3f queue_for_resolution=%.3f commit=%.3f\n",
              mode, static_cast<unsigned long long>(t.batches), s(total), s(t.begin_ns), s(t.find_stored_row_ns),
              s(t.replace_stored_row_ns), s(t.insert_file_row_ns), s(t.write_full_text_ns),
              s(t.record_contribution_ns), s(t.insert_symbols_ns), s(t.insert_refs_ns), s(t.insert_imports_ns),
              s(t.queue_for_resolution_ns), s(t.commit_ns));
}

int mode_index(const fs::path& root, const fs::path& db_path, bool cold) {
  if (cold) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.native() + suffix);
  }
  auto conn = db::open_index_db(db_path);
  if (!conn.ok()) {
    std::fprintf(stderr, "opening %s: %s\n", db_path.c_str(), conn.error().display().c_str());
    return 1;
  }
  bench_hooks::set_commit_timing(true);
  auto t = Clock::now();
  auto r = pipeline::index_path(*conn, root, plugins::builtin_extractors(), nullptr, nullptr);
  const double s = secs_since(t);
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
  std::printf("mode=%s files=%llu parsed=%llu stat_skipped=%llu hash_skipped=%llu rowless=%lld mb=%.1f "
              "seconds=%.3f files_per_s=%.0f mb_per_s=%.1f peak_rss_mb=%ld\n",
              cold ? "cold" : "warm", static_cast<unsigned long long>(r->files_seen),
              static_cast<unsigned long long>(r->parse_count), static_cast<unsigned long long>(r->stat_skipped),
              static_cast<unsigned long long>(r->hash_skipped), rowless, m, s, r->files_seen / s, m / s,
              peak_rss_mb());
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
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.native() + suffix);
  auto conn = db::open_index_db(db_path);
  if (!conn.ok()) return 1;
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

int mode_fts_floor(const fs::path& root, const fs::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.native() + suffix);
  auto conn = db::open_index_db(db_path);
  if (!conn.ok()) {
    std::fprintf(stderr, "opening %s: %s\n", db_path.c_str(), conn.error().display().c_str());
    return 1;
  }
  struct Text {
    std::string path;
    std::string content;
  };
  std::vector<Text> texts;
  std::uint64_t bytes = 0;
  for (auto& f : builtin_source_files(root, plugins::builtin_extractors())) {
    auto r = bench_hooks::read_source_file(f.path);
    if (!r.ok() || !r.value()) continue;
    bytes += (*r)->size();
    texts.push_back({f.path.native(), std::move(**r)});
  }
  auto t = Clock::now();
  for (std::size_t i = 0; i < texts.size(); i += bench_hooks::writer_batch_files()) {
    auto batch = db::Transaction::begin(*conn);
    if (!batch.ok()) return 1;
    for (std::size_t j = i; j < std::min(texts.size(), i + bench_hooks::writer_batch_files()); ++j) {
      auto r = conn->execute("INSERT INTO files_fts (rowid, path, content) VALUES (?1, ?2, ?3)",
                             static_cast<std::int64_t>(j + 1), texts[j].path, texts[j].content);
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
      }
    }
    if (!batch->commit().ok()) return 1;
  }
  const double s = secs_since(t);
  std::printf("mode=fts-floor files=%zu mb=%.1f seconds=%.3f mb_per_s=%.1f peak_rss_mb=%ld\n", texts.size(),
              bytes / 1e6, s, bytes / 1e6 / s, peak_rss_mb());
  return 0;
}

}  // namespace

int main() {
  const char* corpus = std::getenv("VOSSIK_BENCH_CORPUS");
  if (corpus == nullptr || *corpus == '\0') {
    std::printf("bench_index_run: VOSSIK_BENCH_CORPUS is not set; run bench/index_corpus.sh\n");
    return 0;
  }
  const char* mode_env = std::getenv("VOSSIK_BENCH_MODE");
  const std::string mode = mode_env ? mode_env : "cold";
  const char* db_env = std::getenv("VOSSIK_BENCH_DB");
  const fs::path db_path = db_env ? fs::path(db_env) : fs::temp_directory_path() / "vossik-bench-index" / "index.db";
  fs::create_directories(db_path.parent_path());
  const fs::path root = fs::canonical(corpus);
  if (mode == "parse") return mode_parse(root);
  if (mode == "cold") return mode_index(root, db_path, true);
  if (mode == "warm") return mode_index(root, db_path, false);
  if (mode == "writer") return mode_writer(root, db_path);
  if (mode == "fts-floor") return mode_fts_floor(root, db_path);
  std::fprintf(stderr, "unknown VOSSIK_BENCH_MODE %s\n", mode.c_str());
  return 2;
}
