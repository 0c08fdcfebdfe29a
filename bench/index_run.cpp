// Whole-tree indexing of a real corpus, beside the pure parallel parse of the
// same files on the same cores. Driven by bench/index_corpus.sh:
//
//   VOSSIK_BENCH_CORPUS=<dir> VOSSIK_BENCH_MODE=parse|cold|warm|writer \
//   VOSSIK_BENCH_DB=<index file> bench_index_run
//
// parse   read + tree-sitter parse of every file a built-in extractor takes
// cold    index_path into a fresh index (its first full resolve pass included)
// warm    index_path again on the index the cold run left
// writer  where the single writer's time goes: the batch commits alone, then
//         full-text inserts, reference rows (with their triggers) and symbol
//         rows measured apart inside rolled-back transactions
// fts-floor  the full-text rows alone: every file's text inserted into the
//         index's trigram table of a fresh index, in the writer's batches of
//         100 files per transaction, texts read beforehand. No cold index can
//         be faster than this on one writer connection.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
              "insert_symbols=%.3f insert_refs=%.3f insert_imports=%.3f queue_for_resolution=%.3f commit=%.3f\n",
              mode, static_cast<unsigned long long>(t.batches), s(total), s(t.begin_ns), s(t.find_stored_row_ns),
              s(t.replace_stored_row_ns), s(t.insert_file_row_ns), s(t.write_full_text_ns),
              s(t.record_contribution_ns), s(t.insert_symbols_ns), s(t.insert_refs_ns), s(t.insert_imports_ns),
              s(t.queue_for_resolution_ns), s(t.commit_ns));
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

int mode_fts_floor(const fs::path& root, const fs::path& db_path) {
  auto conn = open_bench_index(db_path, true);
  if (!conn) return 1;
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
  const char* corpus = std::getenv("VOSSIK_BENCH_CORPUS");
  if (corpus == nullptr || *corpus == '\0') {
    std::printf("bench_index_run: VOSSIK_BENCH_CORPUS is not set; run bench/index_corpus.sh\n");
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
  if (mode == "fts-floor") return mode_fts_floor(root, db_path);
  std::fprintf(stderr, "unknown VOSSIK_BENCH_MODE %s\n", mode.c_str());
  return 2;
}
