// The reference resolver on an indexed corpus. Driven by bench/drivers/resolve_corpus.sh:
//
//   VOSSIK_BENCH_CORPUS=<tree> VOSSIK_BENCH_DB=<index> VOSSIK_BENCH_MODE=full|idle|batch|compare bench_resolve_corpus
//
// full   reset_and_resolve_all on the index: total time, the time of every
//        stage (from its DEBUG event), references bound per rule and the
//        share bound per language, peak memory, temporary space, and the
//        query plans of the slowest statements (from a second pass, left out
//        with VOSSIK_BENCH_PLANS=0); with VOSSIK_BENCH_STAGE=<stage>, only
//        the time of the stages up to that one (the pass stops there)
// idle   run_resolve with nothing pending: the statements it ran and whether
//        it opened a transaction
// batch  edits one function body in each of 100 files of the tree (a
//        trailing blank on a body line: the outline stays, and so does every
//        row of a file that is not a Python module, whose rewrite then keeps
//        its rows and queues nothing; a Python module is still resolved
//        again, its import walks reading the text), then indexes the
//        tree again: the batch's commit time beside its per-batch resolve;
//        twice on one connection, then once more after renaming the most
//        referenced function (an outline change); VOSSIK_BENCH_ROUNDS=2
//        stops after the two body edits; VOSSIK_BENCH_STATEMENTS=1 prints
//        each round's slowest statements (their timing slows the commit a
//        little, so the ratios are measured without it)
// compare single-file edits of every kind (a body edit of the most
//        referenced file and of a Python file picked as the freshness
//        benchmark picks, a function with a
//        common name added in Python and in TypeScript, the most referenced
//        function renamed, a referenced file deleted, a new file with common
//        names, a referenced file moved, a Python module renamed
//        (VOSSIK_BENCH_RENAME_MODULE), 50 new files defining the commonest
//        function name and the most referenced method name, and their
//        deletion; `rename_step`, a rename made file by file; `switch`, the
//        freshness benchmark's branch switch), each indexed on
//        its own, and the
//        state each pass leaves beside a full pass over the same rows
//        (references' target, rule, kind, reclassification and influence,
//        counts, edges), with the pass's time and scope and the files the
//        walk parsed and removed (walk_parsed, walk_removed): more than the
//        edit wrote or removed means the tree is not the one the index was
//        made of (a copy inside a git checkout whose excludes drop some of
//        its directories: the first edit then deletes them too, 627,284
//        references in scope instead of 33 for a body edit on the mixed
//        corpus)
// snapshot a full pass that stops after the stage VOSSIK_BENCH_STAGE names and
//        leaves its state in the directory VOSSIK_BENCH_SNAPSHOT: snap.db (the
//        temporary tables and the references' resolver columns), load.sql
//        (read by sqlite3 on a copy of the index the pass started from, it
//        rebuilds that state in the session, so that a statement of the next
//        stage can be tried alone) and statements.sql (the statements of the pass so far, as the
//        statement log below)
// edges  the whole-index edge rebuild a full pass ends with, alone, on the
//        index as it is (rolled back): the time of each of VOSSIK_BENCH_ROUNDS
//        (default 3) rebuilds and the peak memory beside the peak before it
// VOSSIK_BENCH_STATEMENT_LOG=<file> (modes full and snapshot) writes every
// statement of the timed pass that took 1 ms or more, in order, each with its
// time and stage; in mode compare, those of each edit's run, appended.
// Each mode prints lines of key=value pairs.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vossik/indexer/db/open.hpp"
#include "corpus_clock.hpp"
#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/plugins/extract.hpp"

namespace fs = std::filesystem;
using namespace vossik;
using namespace vossik::indexer;
using Clock = std::chrono::steady_clock;

namespace {


// Captures the resolver's events of this thread as text lines.
struct Capture {
  explicit Capture(std::string_view filter)
      : out(std::make_shared<log::StringWriter>()), sub(std::make_shared<log::Subscriber>(log::LogFilter::parse(filter))) {
    sub->add_output(log::Layout::Text, false, out);
    scope.emplace(sub);
  }
  std::shared_ptr<log::StringWriter> out;
  std::shared_ptr<log::Subscriber> sub;
  std::optional<log::ScopedSubscriber> scope;
};

std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\\b" + key + "=\"?([^\" ]*)\"?"))) return m[1];
  return {};
}

// A field's number; NaN when the line lacks it (an event of another shape,
// or a figure its writer left out), which prints as such instead of ending
// the run.
double number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? std::nan("") : v;
}

// Statement texts with their time, recorded while a pass runs.
struct Profile {
  sqlite3* db = nullptr;
  bool inside = false;
  bool plans = true;
  std::map<std::string, std::pair<double, std::string>> stmts;  // sql -> (seconds, plan)
};

int on_trace(unsigned type, void* ctx, void* p, void* x) {
  auto* prof = static_cast<Profile*>(ctx);
  if (type != SQLITE_TRACE_PROFILE || prof->inside) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (sql == nullptr) return 0;
  const double s = static_cast<double>(*static_cast<sqlite3_int64*>(x)) / 1e9;
  auto& entry = prof->stmts[sql];
  entry.first += s;
  // The plan while the temporary tables still exist: only for statements
  // that take long enough to matter.
  if (s > 0.2 && entry.second.empty() && prof->plans) {
    prof->inside = true;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(prof->db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &q, nullptr) == SQLITE_OK) {
      while (sqlite3_step(q) == SQLITE_ROW) {
        entry.second += "    ";
        entry.second += reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
        entry.second += "\n";
      }
    }
    sqlite3_finalize(q);
    prof->inside = false;
  }
  return 0;
}

// Every statement of a pass in order, with its time and the stage it ran in
// (the stage observer names the stages as they end).
struct StatementLog {
  std::FILE* out = nullptr;
  std::string stage = "setup_groups_buckets_stats";
};

int on_trace_log(unsigned type, void* ctx, void* p, void* x) {
  auto* log = static_cast<StatementLog*>(ctx);
  // Only what takes a millisecond or more: the per-row statements of a pass
  // run millions of times.
  if (type != SQLITE_TRACE_PROFILE || *static_cast<sqlite3_int64*>(x) < 1000000) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  if (sql == nullptr) return 0;
  std::fprintf(log->out, "-- %.3f s in %s\n%s;\n", static_cast<double>(*static_cast<sqlite3_int64*>(x)) / 1e9,
               log->stage.c_str(), sql);
  sqlite3_free(sql);
  return 0;
}

// Writes into `log` what stage each later statement belongs to.
void observe_stages(StatementLog& log) {
  bench_hooks::set_resolve_stage_observer([&log](db::Connection&, std::string_view stage) -> db::IndexStatus {
    log.stage = "the stage after " + std::string(stage);
    return {};
  });
}

std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  s.erase(std::unique(s.begin(), s.end(), [](char a, char b) { return a == ' ' && b == ' '; }), s.end());
  return s.size() > 160 ? s.substr(0, 160) + "..." : s;
}

// Prints the stage times and the derived-facts times of a captured pass;
// returns the slowest stage's seconds.
double print_stages(const std::string& captured, std::string& temp_bytes) {
  double slowest = 0;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("perf_step=") != std::string::npos) {
      const double secs = number(field(line, "ms")) / 1000.0;
      std::printf("stage %-28s %8.3f s\n", field(line, "perf_step").c_str(), secs);
      slowest = std::max(slowest, secs);
    }
    if (line.find("tier1r_step=") != std::string::npos)
      std::printf("  tier1r part %-22s %8.3f s\n", field(line, "tier1r_step").c_str(), number(field(line, "ms")) / 1000.0);
    if (line.find("reference counts and symbol edges rebuilt") != std::string::npos)
      std::printf("after the pass: recount %.3f s, edges %.3f s\n", number(field(line, "recount_ms")) / 1000.0,
                  number(field(line, "edges_ms")) / 1000.0);
    if (line.find("resolve temp space") != std::string::npos) temp_bytes = field(line, "temp_bytes");
    if (line.find("scope references collected") != std::string::npos)
      std::printf("scoped pass: %s references in scope (writer notes used: %s; by source %s)\n",
                  field(line, "scope_refs").c_str(), field(line, "writer_notes").c_str(), field(line, "sources").c_str());
    if (line.find("deferred class lines followed") != std::string::npos) std::printf("%s\n", line.c_str());
    if (line.find("recount_changed_only=") != std::string::npos)
      std::printf("recount of changed symbols only: %s\n", field(line, "recount_changed_only").c_str());
    if (line.find("attribution disagrees") != std::string::npos) std::printf("ERROR event: %s\n", line.c_str());
    if (line.find("python import origins") != std::string::npos)
      std::printf("python import origins: files_parsed=%s (on demand %s) bound=%s python_import_seconds=%.3f (inside"
                  " setup_groups_buckets_stats; graph %s ms (paths and imports %s, guess %s, cached facts %s,"
                  " definitions %s, references %s), module facts %s ms, walks and claims %s ms;"
                  " expansions refused at a cycle %s, at a limit %s)\n",
                  field(line, "files_parsed").c_str(), field(line, "parsed_on_demand").c_str(), field(line, "bound").c_str(), number(field(line, "ms")) / 1000.0,
                  field(line, "graph_ms").c_str(), field(line, "imports_ms").c_str(), field(line, "guess_ms").c_str(),
                  field(line, "cache_ms").c_str(), field(line, "definitions_ms").c_str(), field(line, "refs_ms").c_str(),
                  field(line, "facts_ms").c_str(), field(line, "walks_ms").c_str(),
                  field(line, "cut_at_cycle").c_str(), field(line, "cut_at_limit").c_str());
    if (line.find("import_key_rel row counts") != std::string::npos)
      std::printf("import key relation: rows=%s non-relative imports worked=%s copy drops worked out=%s\n",
                  field(line, "import_key_rel_rows").c_str(), field(line, "imports_nonrel_worked").c_str(),
                  field(line, "copy_drops").c_str());
    if (line.find("tier 1 uniqueness within a copy") != std::string::npos)
      std::printf("tier 1 within a copy: pools=%s directories=%s groups=%s decided=%s parts_ms=%s\n",
                  field(line, "pools").c_str(), field(line, "directories").c_str(), field(line, "groups").c_str(),
                  field(line, "decided").c_str(), field(line, "parts_ms").c_str());
    if (line.find("type names within a copy") != std::string::npos)
      std::printf("type names within a copy: groups=%s asked=%s decided=%s ms=%s\n", field(line, "groups").c_str(),
                  field(line, "asked").c_str(), field(line, "decided").c_str(), field(line, "ms").c_str());
    if (line.find("partial-type calls within a copy") != std::string::npos)
      std::printf("partial-type calls within a copy: calls=%s asked=%s decided=%s ms=%s\n", field(line, "calls").c_str(),
                  field(line, "asked").c_str(), field(line, "decided").c_str(), field(line, "ms").c_str());
    if (const auto at = line.find("local_counts="); at != std::string::npos)
      std::printf("local scope facts: %s\n", line.substr(at + 13).c_str());
    if (line.find("resolver stage budget") != std::string::npos)
      std::printf("budget stage=%s estimate=%s budget=%s degraded=%s\n", field(line, "stage").c_str(),
                  field(line, "estimate").c_str(), field(line, "budget").c_str(), field(line, "degraded").c_str());
  }
  return slowest;
}

// The driver's own steps around a scoped pass, from their DEBUG events.
void print_driver_steps(const std::string& captured) {
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"driver_step", "prologue_step"}) {
      if (line.find(std::string(key) + "=") == std::string::npos) continue;
      std::printf("%s %-29s %8.3f s\n", key, field(line, key).c_str(), number(field(line, "ms")) / 1000.0);
    }
  }
}

// What the pass's scope holds, read when its first stage ends (the
// references in it are unbound then but keep the rule that had bound them):
// the names it holds most of, with those rules, bound before or not.
void observe_refill(std::vector<std::string>& out) {
  bench_hooks::set_resolve_stage_observer([&out](db::Connection& conn, std::string_view) -> db::IndexStatus {
    if (!out.empty()) return {};
    VOSSIK_TRY_ASSIGN(const bool there, conn.exists("SELECT 1 FROM sqlite_temp_master WHERE name = 'scope_refs'"));
    if (!there) return {};
    out.emplace_back("scope taken");
    return conn.for_each_row(
        "SELECT r.name, r.lang, COALESCE(r.resolved_by, -1), r.qualifier IS NOT NULL, t.old_target IS NOT NULL, COUNT(*)\n"
        "  FROM temp.scope_refs t JOIN refs r ON r.id = t.ref_id GROUP BY 1, 2, 3, 4, 5 ORDER BY 6 DESC LIMIT 25",
        [&out](const db::Statement& row) {
          out.push_back("scope name=" + row.column_text(0) + " lang=" + row.column_text(1) +
                        " rule=" + std::to_string(row.column_int64(2)) + " qualified=" +
                        std::to_string(row.column_int64(3)) + " was_bound=" + std::to_string(row.column_int64(4)) +
                        " refs=" + std::to_string(row.column_int64(5)));
        });
  });
}

// The refill's parts (its DEBUG event) and what observe_refill read.
void print_refill(const std::string& captured, const std::vector<std::string>& taken) {
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("refill collected") != std::string::npos)
      std::printf("refill parts_ms=%s paths_by=%s\n", field(line, "parts_ms").c_str(), field(line, "paths_by").c_str());
  }
  for (std::size_t i = 1; i < taken.size(); ++i) std::printf("%s\n", taken[i].c_str());
}

// The `count` statements that took longest in total, with their plans when
// recorded.
void print_slowest_statements(const Profile& prof, std::size_t count) {
  std::vector<std::pair<double, std::string>> slow;
  for (const auto& [sql, v] : prof.stmts) slow.emplace_back(v.first, sql);
  std::sort(slow.rbegin(), slow.rend());
  for (std::size_t i = 0; i < slow.size() && i < count; ++i)
    std::printf("statement %.3f s: %s\n%s", slow[i].first, one_line(slow[i].second).c_str(),
                prof.stmts.at(slow[i].second).second.c_str());
}

int mode_full(db::Connection& conn) {
  Capture cap("vossik_indexer::index=debug,vossik_indexer::resolve_budget=debug");
  Profile prof;
  prof.db = conn.raw();
  prof.plans = false;
  StatementLog log;
  if (const char* path = std::getenv("VOSSIK_BENCH_STATEMENT_LOG"); path != nullptr) log.out = std::fopen(path, "w");
  // VOSSIK_BENCH_STAGE=<stage>: the pass stops after that stage (and rolls
  // back), for a measure of the stages up to it without the rest.
  const char* stop_after = std::getenv("VOSSIK_BENCH_STAGE");
  bool stopped = false;
  bench_hooks::set_resolve_stage_observer([&](db::Connection&, std::string_view stage) -> db::IndexStatus {
    log.stage = "the stage after " + std::string(stage);
    if (stop_after == nullptr || stage != stop_after) return {};
    stopped = true;
    return db::IndexError::sqlite(SQLITE_ABORT, "stopped after the stage asked for");
  });
  sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, log.out != nullptr ? on_trace_log : on_trace,
                   log.out != nullptr ? static_cast<void*>(&log) : &prof);
  auto t = Clock::now();
  auto r = resolve::reset_and_resolve_all(conn, *pipeline::default_resolve_control(), {});
  const double s = secs_since(t);
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  bench_hooks::set_resolve_stage_observer({});
  if (log.out != nullptr) std::fclose(log.out);
  if (stopped) {
    std::string temp_bytes = "?";
    std::printf("mode=full stopped after %s seconds=%.3f peak_rss_mb=%ld\n", stop_after, s, peak_rss_mb());
    (void)print_stages(cap.out->contents(), temp_bytes);
    return 0;
  }
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::string temp_bytes = "?";
  std::printf("mode=full seconds=%.3f resolved=%llu forgotten=%llu peak_rss_mb=%ld\n", s,
              static_cast<unsigned long long>(r->resolved), static_cast<unsigned long long>(r->forgotten),
              peak_rss_mb());
  const double slowest = print_stages(cap.out->contents(), temp_bytes);
  std::printf("temp_mb=%.1f (the temporary tables of the pass, temp_store=%s)\n",
              temp_bytes == "?" ? -1.0 : number(temp_bytes) / 1e6,
              conn.query_int64("PRAGMA temp_store").ok() && *conn.query_int64("PRAGMA temp_store") == 2 ? "MEMORY" : "FILE");
  std::printf("slowest_stage_seconds=%.3f share_of_pass=%.2f\n", slowest, s > 0 ? slowest / s : 0.0);
  (void)conn.for_each_row(
      "SELECT COALESCE(resolved_by, -1), COUNT(*) FROM refs WHERE target_id IS NOT NULL GROUP BY 1 ORDER BY 1",
      [](const db::Statement& row) {
        auto name = resolve::resolved_by_name(row.column_int64(0));
        std::printf("rule %lld %-26s %lld\n", static_cast<long long>(row.column_int64(0)),
                    name ? std::string(*name).c_str() : "-", static_cast<long long>(row.column_int64(1)));
      });
  (void)conn.for_each_row(
      "SELECT lang, COUNT(*), SUM(target_id IS NOT NULL) FROM refs GROUP BY lang ORDER BY lang",
      [](const db::Statement& row) {
        const double n = static_cast<double>(row.column_int64(1));
        std::printf("bound lang=%s refs=%lld bound=%lld share=%.3f\n", row.column_text(0).c_str(),
                    static_cast<long long>(row.column_int64(1)), static_cast<long long>(row.column_int64(2)),
                    n > 0 ? static_cast<double>(row.column_int64(2)) / n : 0.0);
      });
  // A second pass for the query plans: an EXPLAIN run from the trace
  // callback disturbs the change counts, so it never runs in the timed pass.
  // VOSSIK_BENCH_PLANS=0 leaves it out (the slowest statements then come
  // without plans).
  if (const char* p = std::getenv("VOSSIK_BENCH_PLANS"); p != nullptr && std::string(p) == "0") {
    print_slowest_statements(prof, 8);
    return 0;
  }
  Profile plans;
  plans.db = conn.raw();
  sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, on_trace, &plans);
  const std::size_t first_pass_log = cap.out->contents().size();
  (void)resolve::reset_and_resolve_all(conn, *pipeline::default_resolve_control(), {});
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  // The second pass runs on the same connection: its Python module facts
  // come from the connection's cache, as in a watcher's or daemon's passes.
  {
    std::istringstream lines(cap.out->contents().substr(first_pass_log));
    for (std::string line; std::getline(lines, line);)
      if (line.find("python import origins") != std::string::npos)
        std::printf("python import origins, second pass on the connection: files_parsed=%s %.3f s\n",
                    field(line, "files_parsed").c_str(), number(field(line, "ms")) / 1000.0);
  }
  for (auto& [sql, v] : prof.stmts) v.second = plans.stmts[sql].second;
  print_slowest_statements(prof, 8);
  return 0;
}

// Copies the rows of `select` on `from` into `table` of `to` (created from
// the select's columns, untyped: the load script gives the tables their own
// definitions back).
bool copy_rows(sqlite3* from, const std::string& select, sqlite3* to, const std::string& table) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(from, select.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", select.c_str(), sqlite3_errmsg(from));
    return false;
  }
  const int n = sqlite3_column_count(q);
  std::string create = "CREATE TABLE \"" + table + "\" (";
  std::string insert = "INSERT INTO \"" + table + "\" VALUES (";
  for (int i = 0; i < n; ++i) {
    create += std::string(i ? ", " : "") + "\"" + sqlite3_column_name(q, i) + "\"";
    insert += i ? ", ?" : "?";
  }
  bool ok = sqlite3_exec(to, (create + ")").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* ins = nullptr;
  ok = ok && sqlite3_prepare_v2(to, (insert + ")").c_str(), -1, &ins, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(q) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) sqlite3_bind_value(ins, i + 1, sqlite3_column_value(q, i));
    ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
  }
  if (!ok) std::fprintf(stderr, "copying into %s: %s\n", table.c_str(), sqlite3_errmsg(to));
  sqlite3_finalize(ins);
  sqlite3_finalize(q);
  return ok;
}

std::string sql_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The pass's state after `stage`: its temporary tables (rows and
// definitions) and the resolver's columns of the references, in
// `dir`/snap.db, and the script that puts them back.
bool take_snapshot(db::Connection& conn, const fs::path& dir) {
  fs::create_directories(dir);
  fs::remove(dir / "snap.db");
  sqlite3* snap = nullptr;
  if (sqlite3_open((dir / "snap.db").c_str(), &snap) != SQLITE_OK) return false;
  sqlite3_exec(snap, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  std::vector<std::array<std::string, 3>> objects;  // type, name, sql
  (void)conn.for_each_row(
      "SELECT type, name, sql FROM sqlite_temp_master WHERE sql IS NOT NULL ORDER BY type = 'index', rowid",
      [&](const db::Statement& row) { objects.push_back({row.column_text(0), row.column_text(1), row.column_text(2)}); });
  std::ofstream load(dir / "load.sql");
  load << "-- cat load.sql experiment.sql | sqlite3 COPY_OF_THE_INDEX (the temporary tables last as long as the session)\nPRAGMA temp_store = MEMORY;\nATTACH " << sql_quoted((dir / "snap.db").string())
       << " AS snap;\nBEGIN;\n";
  bool ok = copy_rows(conn.raw(),
                      "SELECT id, target_id, resolved_by, kind, reclassified, influence, influence_component_id FROM main.refs",
                      snap, "refs_state");
  load << "UPDATE refs SET (target_id, resolved_by, kind, reclassified, influence, influence_component_id) =\n"
          "  (s.target_id, s.resolved_by, s.kind, s.reclassified, s.influence, s.influence_component_id)\n"
          "  FROM snap.refs_state s WHERE s.id = refs.id AND (refs.target_id IS NOT s.target_id OR refs.resolved_by IS NOT\n"
          "  s.resolved_by OR refs.kind IS NOT s.kind OR refs.reclassified IS NOT s.reclassified OR refs.influence IS NOT\n"
          "  s.influence OR refs.influence_component_id IS NOT s.influence_component_id);\n";
  for (const auto& [type, name, sql] : objects) {
    if (type == "table") {
      ok = ok && copy_rows(conn.raw(), "SELECT * FROM temp.\"" + name + "\"", snap, "t_" + name);
      std::string create = sql;
      if (create.rfind("CREATE TABLE ", 0) == 0) create = "CREATE TEMP TABLE " + create.substr(13);
      load << create << ";\nINSERT INTO temp.\"" << name << "\" SELECT * FROM snap.\"t_" << name << "\";\n";
    } else {
      std::string create = sql;
      const std::string head = create.rfind("CREATE UNIQUE INDEX ", 0) == 0 ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
      if (create.rfind(head, 0) == 0) create = head + "temp." + create.substr(head.size());
      load << create << ";\n";
    }
  }
  load << "COMMIT;\n";
  sqlite3_exec(snap, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(snap);
  std::printf("snapshot tables=%zu ok=%d in %s\n", objects.size(), ok ? 1 : 0, dir.c_str());
  return ok;
}

int mode_snapshot(db::Connection& conn) {
  const char* stage = std::getenv("VOSSIK_BENCH_STAGE");
  const char* dir = std::getenv("VOSSIK_BENCH_SNAPSHOT");
  if (stage == nullptr || dir == nullptr) {
    std::fprintf(stderr, "set VOSSIK_BENCH_STAGE and VOSSIK_BENCH_SNAPSHOT\n");
    return 2;
  }
  fs::create_directories(dir);
  StatementLog log;
  log.out = std::fopen((fs::path(dir) / "statements.sql").c_str(), "w");
  bool taken = false;
  bench_hooks::set_resolve_stage_observer([&](db::Connection& c, std::string_view done) -> db::IndexStatus {
    log.stage = "the stage after " + std::string(done);
    if (done != stage) return {};
    taken = take_snapshot(c, dir);
    return db::IndexError::sqlite(SQLITE_ABORT, "stopped for the snapshot");
  });
  sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, on_trace_log, &log);
  (void)resolve::reset_and_resolve_all(conn, *pipeline::default_resolve_control(), {});
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  bench_hooks::set_resolve_stage_observer({});
  std::fclose(log.out);
  if (!taken) std::fprintf(stderr, "no snapshot: stage %s not reached or the copy failed\n", stage);
  return taken ? 0 : 1;
}

int count_statements(unsigned, void* ctx, void*, void*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

int mode_idle(db::Connection& conn) {
  int statements = 0;
  sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, count_statements, &statements);
  auto t = Clock::now();
  auto r = resolve::run_resolve(conn, *pipeline::default_resolve_control(), {});
  const double s = secs_since(t);
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  if (!r.ok()) return 1;
  std::printf("mode=idle seconds=%.6f statements=%d scope=%s autocommit=%d\n", s, statements,
              std::string(pipeline::resolve_scope_debug_name(r->scope)).c_str(), conn.is_autocommit() ? 1 : 0);
  return 0;
}

double commit_seconds_so_far() {
  const auto ct = bench_hooks::commit_timings();
  return static_cast<double>(ct.begin_ns + ct.find_stored_row_ns + ct.replace_stored_row_ns + ct.insert_file_row_ns +
                             ct.write_full_text_ns + ct.record_contribution_ns + ct.insert_symbols_ns +
                             ct.insert_refs_ns + ct.insert_imports_ns + ct.queue_for_resolution_ns + ct.commit_ns) /
         1e9;
}

// Replaces a file's text by a new file, so that the hard link (and with it
// the shared corpus) stays as it is.
void rewrite(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.native() + ".bench-edit";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Offset of the start of 1-based `line`, or npos.
std::size_t line_start(const std::string& text, std::int64_t line) {
  std::size_t at = 0;
  for (std::int64_t l = 1; l < line; ++l) {
    at = text.find('\n', at);
    if (at == std::string::npos) return at;
    ++at;
  }
  return at;
}

// A body line of one function in each of 100 files gets a trailing blank.
// The line lies below the last line of the function's signature (a blank
// inside a signature spanning lines, as in a body-less declaration, would
// change the outline), and never after a line-continuation backslash (the
// blank would end the continuation).
std::size_t edit_bodies(db::Connection& conn, const fs::path& root) {
  std::vector<std::pair<std::string, std::int64_t>> picks;
  (void)conn.for_each_row(
      "SELECT f.path, MIN(s.end_line) - 1 FROM symbols s JOIN files f ON f.id = s.file_id"
      " WHERE s.kind IN ('function', 'method') AND s.end_line > s.start_line + 2 AND f.kind = 'code'"
      "   AND s.end_line - 1 > s.start_line"
      "        + length(COALESCE(s.signature, '')) - length(replace(COALESCE(s.signature, ''), char(10), ''))"
      "   AND NOT EXISTS (SELECT 1 FROM symbols o WHERE o.file_id = s.file_id"
      "                    AND s.end_line - 1 BETWEEN o.start_line AND o.end_line AND o.id <> s.id)"
      " GROUP BY f.id ORDER BY f.id LIMIT 100",
      [&](const db::Statement& row) { picks.emplace_back(row.column_text(0), row.column_int64(1)); });
  std::size_t edited = 0;
  for (const auto& [rel, line] : picks) {
    const fs::path p = root / rel;
    std::string text = read_all(p);
    const std::size_t at = line_start(text, line);
    std::size_t eol = at == std::string::npos ? at : text.find('\n', at);
    if (eol == std::string::npos) continue;
    std::size_t last = eol;
    if (last > at && text[last - 1] == '\r') --last;
    if (last > at && text[last - 1] == '\\') continue;
    text.insert(last, " ");
    rewrite(p, text);
    ++edited;
  }
  return edited;
}

// The most referenced function of the corpus is renamed where it is
// defined: one file's outline changes.
std::size_t rename_one_function(db::Connection& conn, const fs::path& root) {
  std::string rel;
  std::string name;
  std::int64_t line = 0;
  (void)conn.for_each_row(
      "SELECT f.path, s.name, s.start_line FROM symbols s JOIN files f ON f.id = s.file_id"
      " WHERE s.kind = 'function' AND f.kind = 'code' AND length(s.name) > 3 ORDER BY s.ref_count DESC, s.id LIMIT 1",
      [&](const db::Statement& row) {
        rel = row.column_text(0);
        name = row.column_text(1);
        line = row.column_int64(2);
      });
  if (rel.empty()) return 0;
  const fs::path p = root / rel;
  std::string text = read_all(p);
  const std::size_t at = line_start(text, line);
  const std::size_t pos = at == std::string::npos ? at : text.find(name, at);
  if (pos == std::string::npos) return 0;
  text.insert(pos + name.size(), "_bench");
  rewrite(p, text);
  std::printf("renamed %s in %s\n", name.c_str(), rel.c_str());
  return 1;
}

// One batch: the edits, then the tree indexed again on `conn`, with the
// batch's commit time beside its resolve.
int edit_and_index(db::Connection& conn, const fs::path& root, int round, bool outline) {
  const std::size_t edited = outline ? rename_one_function(conn, root) : edit_bodies(conn, root);
  Capture cap("vossik_indexer::index=debug");
  const char* statements = std::getenv("VOSSIK_BENCH_STATEMENTS");
  const bool profile = statements != nullptr && std::string(statements) == "1";
  // VOSSIK_BENCH_STATEMENT_LOG=<file>: every statement of 1 ms or more of
  // each edit's run (walk, commit and pass), appended in order with its stage.
  const char* statement_log = std::getenv("VOSSIK_BENCH_STATEMENT_LOG");
  Profile prof;
  prof.db = conn.raw();
  prof.plans = false;
  if (profile) sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, on_trace, &prof);
  bench_hooks::set_commit_timing(true);
  const double commit_before = commit_seconds_so_far();
  auto t = Clock::now();
  auto r = pipeline::index_path(conn, root, plugins::builtin_extractors(), nullptr, nullptr);
  const double s = secs_since(t);
  if (!r.ok()) {
    std::fprintf(stderr, "round %d: %s\n", round, r.error().message().c_str());
    return 1;
  }
  if (profile) sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  const double commit = commit_seconds_so_far() - commit_before;
  double resolve_s = -1;
  std::istringstream lines(cap.out->contents());
  for (std::string line; std::getline(lines, line);)
    if (line.find("index stage complete: reference resolution") != std::string::npos)
      resolve_s = number(field(line, "elapsed_ms")) / 1000.0;
  std::string temp_bytes;
  print_stages(cap.out->contents(), temp_bytes);
  if (profile) print_slowest_statements(prof, 12);
  std::printf("mode=batch round=%d edit=%s files_edited=%zu parsed=%llu outline_changed=%llu scope=%s run_seconds=%.3f "
              "batch_commit_seconds=%.3f resolve_seconds=%.3f resolve_to_commit=%.2f\n",
              round, outline ? "rename" : "body", edited, static_cast<unsigned long long>(r->parse_count),
              static_cast<unsigned long long>(r->outline_changed),
              std::string(pipeline::resolve_scope_debug_name(r->resolve_scope)).c_str(), s, commit, resolve_s,
              commit > 0 ? resolve_s / commit : 0.0);
  return 0;
}

// ---------------------------------------------------------------------------
// compare: single-file edits of every kind, each indexed on its own like a
// watcher's batch, and the state its pass leaves beside a full resolution of
// the same rows (in a transaction rolled back afterwards): references (target,
// rule, kind, reclassification, influence), reference counts, symbol edges.

// How many rows of the scoped state differ from a full pass over the same
// rows, with a few examples.
struct Mismatch {
  std::int64_t refs = 0, counts = 0, edges = 0;
  std::vector<std::string> examples;
};

db::IndexResult<Mismatch> compare_with_full(db::Connection& conn) {
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.cmp_refs; DROP TABLE IF EXISTS temp.cmp_counts; DROP TABLE IF EXISTS temp.cmp_edges;\n"
      "CREATE TEMP TABLE cmp_refs AS SELECT id, target_id, resolved_by, kind, reclassified, influence FROM refs;\n"
      "CREATE TEMP TABLE cmp_counts AS SELECT id, ref_count FROM symbols WHERE ref_count <> 0;\n"
      "CREATE TEMP TABLE cmp_edges AS SELECT from_id, to_id, weight FROM symbol_edges;"));
  VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE; UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL;"));
  auto body = [&]() -> db::IndexResult<Mismatch> {
    resolve::ResolveOptions every;
    every.decides_every_reference = true;
    VOSSIK_TRY_ASSIGN(std::uint64_t bound, resolve::resolve_ref_targets(conn, pipeline::ResolveScope::Full,
                                                                        *pipeline::default_resolve_control(), every));
    (void)bound;
    VOSSIK_TRY(resolve::recount_symbol_refs(conn));
    VOSSIK_TRY(resolve::rebuild_symbol_edges(conn));
    Mismatch m;
    constexpr std::string_view kRefs = "SELECT id, target_id, resolved_by, kind, reclassified, influence FROM refs";
    VOSSIK_TRY_ASSIGN(m.refs, conn.query_int64("SELECT COUNT(*) FROM (" + std::string(kRefs) +
                                                " EXCEPT SELECT * FROM temp.cmp_refs)"));
    // Rows on either side only (SQLite takes no parenthesised compound
    // operands, so each difference is a subquery of its own).
    VOSSIK_TRY_ASSIGN(m.counts, conn.query_int64("SELECT COUNT(*) FROM (SELECT * FROM (SELECT id, ref_count FROM symbols"
                                                  " WHERE ref_count <> 0 EXCEPT SELECT * FROM temp.cmp_counts)"
                                                  " UNION ALL SELECT * FROM (SELECT * FROM temp.cmp_counts"
                                                  " EXCEPT SELECT id, ref_count FROM symbols WHERE ref_count <> 0))"));
    VOSSIK_TRY_ASSIGN(m.edges, conn.query_int64("SELECT COUNT(*) FROM (SELECT * FROM (SELECT from_id, to_id, weight"
                                                 " FROM symbol_edges EXCEPT SELECT * FROM temp.cmp_edges)"
                                                 " UNION ALL SELECT * FROM (SELECT * FROM temp.cmp_edges"
                                                 " EXCEPT SELECT from_id, to_id, weight FROM symbol_edges))"));
    VOSSIK_TRY(conn.for_each_row(
        "SELECT f.path || ':' || r.start_line || ' ' || r.kind || ' ' || r.name || COALESCE(' q=' || r.qualifier, '') ||"
        " ' full=' || COALESCE(r.resolved_by, '-') || '>' || COALESCE(r.target_id, '-') ||"
        " ' scoped=' || COALESCE(c.resolved_by, '-') || '>' || COALESCE(c.target_id, '-') || ' ' || c.kind\n"
        "  FROM (" + std::string(kRefs) + " EXCEPT SELECT * FROM temp.cmp_refs) d JOIN refs r ON r.id = d.id\n"
        "  JOIN files f ON f.id = r.file_id JOIN temp.cmp_refs c ON c.id = r.id LIMIT 8",
        [&](const db::Statement& row) { m.examples.push_back(row.column_text(0)); }));
    return m;
  };
  auto m = body();
  (void)conn.execute_batch("ROLLBACK");
  (void)conn.execute_batch("DROP TABLE IF EXISTS temp.cmp_refs; DROP TABLE IF EXISTS temp.cmp_counts;"
                           " DROP TABLE IF EXISTS temp.cmp_edges;");
  return m;
}

std::string query_text_or(db::Connection& conn, const std::string& sql, std::string fallback = {}) {
  std::string out = std::move(fallback);
  (void)conn.for_each_row(sql, [&](const db::Statement& row) { out = row.column_text(0); });
  return out;
}

// The edits, each a function of the connection (to pick its target) and the
// root, returning what it did ("" when it found nothing to do).
using Edit = std::function<std::string(db::Connection&, const fs::path&)>;

// The most common top-level function name of a language, appended as a new
// function to the file of that language whose symbols are referenced most.
Edit add_common_function(std::string lang, std::string ext, std::string text_of_fn) {
  return [=](db::Connection& conn, const fs::path& root) -> std::string {
    const std::string name = query_text_or(
        conn, "SELECT name FROM symbols WHERE lang = '" + lang + "' AND kind = 'function' AND parent_id IS NULL"
              " AND name GLOB '[a-z]*' GROUP BY name ORDER BY COUNT(*) DESC LIMIT 1");
    const std::string rel = query_text_or(
        conn, "SELECT f.path FROM files f JOIN symbols s ON s.file_id = f.id WHERE f.lang = '" + lang +
                  "' AND f.path GLOB '*." + ext + "' GROUP BY f.id ORDER BY SUM(s.ref_count) DESC LIMIT 1");
    if (name.empty() || rel.empty()) return {};
    std::string text = read_all(root / rel);
    std::string fn = text_of_fn;
    for (std::size_t at; (at = fn.find("NAME")) != std::string::npos;) fn.replace(at, 4, name);
    rewrite(root / rel, text + fn);
    return "added " + name + " to " + rel;
  };
}

std::string body_edit_of_most_referenced(db::Connection& conn, const fs::path& root) {
  const std::string rel = query_text_or(
      conn, "SELECT f.path FROM files f JOIN symbols s ON s.file_id = f.id WHERE f.kind = 'code'"
            " GROUP BY f.id ORDER BY SUM(s.ref_count) DESC LIMIT 1");
  if (rel.empty()) return {};
  std::string text = read_all(root / rel);
  // A comment line at the end: the outline stays.
  const std::string comment = rel.size() > 3 && rel.substr(rel.size() - 3) == ".py" ? "\n# bench body edit\n" : "\n// bench body edit\n";
  rewrite(root / rel, text + comment);
  return "body edit of " + rel;
}

// A Python file as an agent meets one (the freshness benchmark's pick, not
// the most referenced): a comment line after its first function, the
// outline stays.
std::string body_edit_of_python_file(db::Connection& conn, const fs::path& root) {
  const std::string rel = query_text_or(
      conn, "SELECT f.path FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.lang = 'python'"
            " AND s.kind IN ('function', 'method') AND s.end_line > s.start_line + 2"
            " GROUP BY f.id ORDER BY (f.id * 2654435761) % 4294967296 LIMIT 1 OFFSET 7");
  if (rel.empty()) return {};
  rewrite(root / rel, read_all(root / rel) + "\n# bench body edit\n");
  return "body edit of " + rel;
}

// The file the `turn`th edit of a kind follows when `variable` names them
// ("a,b,..."), the turn then counted; empty once the list is used up, none
// when the variable names no file.
std::optional<std::string> named_path(const char* variable, std::size_t& turn) {
  const char* named = std::getenv(variable);
  if (named == nullptr || *named == 0) return std::nullopt;
  std::vector<std::string> paths;
  std::istringstream list(named);
  for (std::string p; std::getline(list, p, ',');)
    if (!p.empty()) paths.push_back(p);
  if (turn >= paths.size()) return std::string();
  return paths[turn++];
}

// A leaf file with references into it: gone (VOSSIK_BENCH_DELETE_PATH names
// the file instead, to follow one deletion of the freshness benchmark; a
// list "a,b,..." names the file of each delete edit in turn).
std::string delete_referenced_file(db::Connection& conn, const fs::path& root) {
  static std::size_t turn = 0;
  if (const auto named = named_path("VOSSIK_BENCH_DELETE_PATH", turn)) {
    if (named->empty() || !fs::remove(root / *named)) return {};
    return "deleted " + *named;
  }
  const std::string rel = query_text_or(
      conn, "SELECT f.path FROM files f JOIN symbols s ON s.file_id = f.id WHERE f.kind = 'code'"
            " AND f.path NOT GLOB '*__init__.py' AND f.path NOT GLOB '*/mod.rs' AND f.path NOT GLOB '*/index.*'"
            " GROUP BY f.id HAVING SUM(s.ref_count) BETWEEN 20 AND 2000 ORDER BY SUM(s.ref_count) DESC LIMIT 1");
  if (rel.empty()) return {};
  fs::remove(root / rel);
  return "deleted " + rel;
}

// A new file holding a copy of a module with common names.
std::string new_file_copy(db::Connection& conn, const fs::path& root) {
  const std::string rel = query_text_or(
      conn, "SELECT f.path FROM files f JOIN symbols s ON s.file_id = f.id WHERE f.lang = 'python'"
            " AND f.path NOT GLOB '*__init__.py' GROUP BY f.id HAVING COUNT(*) BETWEEN 5 AND 40"
            " ORDER BY SUM(s.ref_count) DESC LIMIT 1");
  if (rel.empty()) return {};
  const fs::path to = (root / rel).parent_path() / "bench_copy_module.py";
  std::ofstream(to, std::ios::binary) << read_all(root / rel);
  return "new file " + fs::relative(to, root).string() + " copied from " + rel;
}

// A referenced leaf file moved to a sibling directory of its own
// (VOSSIK_BENCH_MOVE_PATH names the file instead, moved beside itself as
// `<stem>_bench_moved<ext>` as the freshness benchmark moves one; a list
// "a,b,..." names the file of each move edit in turn).
std::string move_referenced_file(db::Connection& conn, const fs::path& root) {
  static std::size_t turn = 0;
  if (const auto named = named_path("VOSSIK_BENCH_MOVE_PATH", turn)) {
    if (named->empty()) return {};
    const fs::path from = root / *named;
    if (!fs::exists(from)) return {};
    const fs::path to = from.parent_path() / (from.stem().string() + "_bench_moved" + from.extension().string());
    fs::rename(from, to);
    return "moved " + fs::relative(from, root).string() + " to " + fs::relative(to, root).string();
  }
  const std::string rel = query_text_or(
      conn, "SELECT f.path FROM files f JOIN symbols s ON s.file_id = f.id WHERE f.kind = 'code'"
            " AND f.path NOT GLOB '*__init__.py' AND f.path NOT GLOB '*/mod.rs' AND f.path NOT GLOB '*/index.*'"
            " AND f.path GLOB '*/*' GROUP BY f.id HAVING SUM(s.ref_count) BETWEEN 5 AND 500"
            " ORDER BY SUM(s.ref_count) DESC LIMIT 1 OFFSET 3");
  if (rel.empty()) return {};
  const fs::path from = root / rel;
  const fs::path dir = from.parent_path() / "bench_moved";
  fs::create_directories(dir);
  fs::rename(from, dir / from.filename());
  return "moved " + rel + " to " + fs::relative(dir / from.filename(), root).string();
}

// A Python module renamed beside itself (`<stem>_mv.py`):
// VOSSIK_BENCH_RENAME_MODULE names its path or a tail of it, by default
// SymPy's `sympy/polys/domains/integerring.py`, whose `ZZ` its package
// passes on (`from .integerring import IntegerRing, ZZ`) to the uses of
// `ZZ` and the calls on it all over the polynomial code.
std::string rename_module(db::Connection& conn, const fs::path& root) {
  const char* named = std::getenv("VOSSIK_BENCH_RENAME_MODULE");
  const std::string tail = named != nullptr && *named != 0 ? named : "sympy/polys/domains/integerring.py";
  std::string rel;
  (void)conn.for_each_row(
      "SELECT path FROM files WHERE path = ?1 OR substr(path, -length(?1) - 1) = '/' || ?1 ORDER BY length(path) LIMIT 1",
      [&](const db::Statement& row) { rel = row.column_text(0); }, tail);
  if (rel.empty()) return {};
  const fs::path from = root / rel;
  const fs::path to = from.parent_path() / (from.stem().string() + "_mv" + from.extension().string());
  fs::rename(from, to);
  return "renamed " + rel + " to " + fs::relative(to, root).string();
}

// Many new Python files at once, as a branch switch or a generator writes
// them: 50 files in 50 directories, each defining the commonest top-level
// function name and a class with the method name most references bear.
std::string add_many_files(db::Connection& conn, const fs::path& root) {
  const std::string fn = query_text_or(
      conn, "SELECT name FROM symbols WHERE lang = 'python' AND kind = 'function' AND parent_id IS NULL"
            " AND name GLOB '[a-z]*' GROUP BY name ORDER BY COUNT(*) DESC LIMIT 1");
  // The method name that most references bear, among those many classes define.
  const std::string method = query_text_or(
      conn, "SELECT s.name FROM (SELECT name FROM symbols WHERE lang = 'python' AND kind = 'method'"
            " AND name GLOB '[a-z]*' GROUP BY name HAVING COUNT(*) >= 20) s"
            " ORDER BY (SELECT COUNT(*) FROM refs r WHERE r.name = s.name) DESC LIMIT 1");
  if (fn.empty() || method.empty()) return {};
  std::vector<std::string> dirs;
  (void)conn.for_each_row(
      "SELECT rtrim(path, replace(path, '/', '')) AS dir FROM files WHERE lang = 'python' AND path GLOB '*/*'"
      " GROUP BY dir ORDER BY (MIN(id) * 2654435761) % 4294967296 LIMIT 50",
      [&](const db::Statement& row) { dirs.push_back(row.column_text(0)); });
  int i = 0;
  for (const std::string& dir : dirs) {
    ++i;
    std::ofstream(root / (dir + "bench_many_" + std::to_string(i) + ".py"), std::ios::binary)
        << "# bench " << i << "\n\ndef " << fn << "(value):\n    return value\n\n\nclass Helper:\n    def "
        << method << "(self):\n        return " << fn << "(1)\n";
  }
  return i == 0 ? std::string() : "added " + std::to_string(i) + " files defining " + fn + " and Helper." + method;
}

// The files `add_many_files` wrote: gone again.
std::string delete_many_files(db::Connection& conn, const fs::path& root) {
  std::vector<std::string> paths;
  (void)conn.for_each_row("SELECT path FROM files WHERE path GLOB '*bench_many_*.py'",
                          [&](const db::Statement& row) { paths.push_back(row.column_text(0)); });
  for (const std::string& rel : paths) fs::remove(root / rel);
  return paths.empty() ? std::string() : "deleted " + std::to_string(paths.size()) + " files";
}

// The directory whose subtree holds closest to 1,000 files, gone as a
// branch switch takes one away (the freshness benchmark's pick).
std::string delete_directory(db::Connection& conn, const fs::path& root) {
  std::map<std::string, long> subtree;
  (void)conn.for_each_row("SELECT path FROM files", [&](const db::Statement& row) {
    const std::string p = row.column_text(0);
    for (auto at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) ++subtree[p.substr(0, at + 1)];
  });
  const std::string* doomed = nullptr;
  long n = 0;
  for (const auto& [dir, count] : subtree) {
    if (doomed == nullptr || std::labs(count - 1000) < std::labs(n - 1000)) {
      doomed = &dir;
      n = count;
    }
  }
  if (doomed == nullptr) return {};
  fs::remove_all(root / *doomed);
  return "deleted " + *doomed + " (" + std::to_string(n) + " files)";
}

// A branch switch as the freshness benchmark makes it: VOSSIK_BENCH_BURST
// code files (default 5,000, picked by the same hash of their ids) gain a
// first line, every line below it moving, and the directory whose subtree
// holds closest to 1,000 files is gone.
std::string branch_switch(db::Connection& conn, const fs::path& root) {
  const char* burst_env = std::getenv("VOSSIK_BENCH_BURST");
  const long burst = burst_env != nullptr && std::atol(burst_env) > 0 ? std::atol(burst_env) : 5000;
  std::vector<std::string> picked;
  (void)conn.for_each_row("SELECT path FROM files WHERE kind = 'code' ORDER BY (id * 2654435761) % 4294967296 LIMIT ?1",
                          [&](const db::Statement& row) { picked.push_back(row.column_text(0)); }, 2 * burst);
  const std::string gone = delete_directory(conn, root);
  if (gone.empty()) return {};
  const std::string dir = gone.substr(std::string("deleted ").size(), gone.find(" (") - std::string("deleted ").size());
  long moved = 0;
  for (const std::string& rel : picked) {
    if (moved == burst) break;
    if (rel.rfind(dir, 0) == 0 || !fs::exists(root / rel)) continue;
    rewrite(root / rel, "\n" + read_all(root / rel));
    ++moved;
  }
  return std::to_string(moved) + " files gained a first line, " + gone;
}

// A rename as an agent makes it, one step per edit: the Python function
// used in the most files renamed (every whole-word use of its name) in its
// definition's file first, then in each file that refers to it, by path,
// VOSSIK_BENCH_RENAME_STEP files (default 1) per edit; the freshness
// benchmark's rename saves the same files one by one. VOSSIK_BENCH_RENAME
// names the function instead, as it does for the freshness benchmark.
std::string rename_step(db::Connection& conn, const fs::path& root) {
  static std::vector<std::string> files;
  static std::size_t next = 0;
  static std::string name;
  if (name.empty()) {
    std::int64_t id = 0;
    std::string def;
    const char* named = std::getenv("VOSSIK_BENCH_RENAME");
    (void)conn.for_each_row(
        "SELECT s.id, s.name, f.path FROM symbols s JOIN files f ON f.id = s.file_id JOIN refs r ON r.target_id = s.id"
        " WHERE f.lang = 'python' AND s.kind = 'function' AND s.parent_id IS NULL AND length(s.name) > 3"
        "   AND (?1 = '' OR s.name = ?1)"
        " GROUP BY s.id ORDER BY COUNT(DISTINCT r.file_id) DESC, s.id LIMIT 1",
        [&](const db::Statement& row) {
          id = row.column_int64(0);
          name = row.column_text(1);
          def = row.column_text(2);
        },
        std::string(named == nullptr ? "" : named));
    if (name.empty()) return {};
    files.push_back(def);
    (void)conn.for_each_row(
        "SELECT DISTINCT f.path FROM refs r JOIN files f ON f.id = r.file_id WHERE r.target_id = ?1 AND f.path <> ?2"
        " ORDER BY f.path",
        [&](const db::Statement& row) { files.push_back(row.column_text(0)); }, id, def);
  }
  const char* step_env = std::getenv("VOSSIK_BENCH_RENAME_STEP");
  const std::size_t step = step_env != nullptr && std::atoi(step_env) > 0 ? static_cast<std::size_t>(std::atoi(step_env)) : 1;
  const std::regex word("\\b" + name + "\\b");
  std::size_t done = 0;
  const std::size_t first = next;
  for (; next < files.size() && done < step; ++next) {
    const std::string text = read_all(root / files[next]);
    const std::string renamed = std::regex_replace(text, word, name + "_bench");
    if (renamed == text) continue;
    rewrite(root / files[next], renamed);
    ++done;
  }
  if (done == 0) return {};
  return "renamed " + name + " in " + std::to_string(done) + " files (" + files[first] + " ..., " +
         std::to_string(next) + " of " + std::to_string(files.size()) + ")";
}

int mode_compare(db::Connection& conn, const fs::path& root) {
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"body", body_edit_of_most_referenced},
      {"body_python", body_edit_of_python_file},
      {"add_python", add_common_function("python", "py", "\n\ndef NAME(*args, **kwargs):\n    return None\n")},
      {"add_typescript", add_common_function("typescript", "ts", "\nexport function NAME(): void {}\n")},
      {"rename", [](db::Connection& c, const fs::path& r) { return rename_one_function(c, r) ? "renamed" : ""; }},
      {"delete", delete_referenced_file},
      {"new_file", new_file_copy},
      {"move", move_referenced_file},
      {"rename_module", rename_module},
      {"add_many", add_many_files},
      {"delete_many", delete_many_files},
      {"delete_dir", delete_directory},
      {"rename_step", rename_step},
      {"switch", branch_switch},
  };
  // VOSSIK_BENCH_EDITS=body,rename,... runs only those; VOSSIK_BENCH_COMPARE=0
  // times the passes without the full pass beside each, =last compares only
  // after the last edit (each full pass beside an edit reads again what the
  // connection keeps between scoped passes, so only then do the scoped
  // passes build on what the ones before them kept); VOSSIK_BENCH_STATEMENTS=1
  // prints each pass's slowest statements (without plans: an EXPLAIN run
  // from the trace callback disturbs the change counts the pass checks its
  // tiers against, which then logs a disagreement that is not there).
  const char* only = std::getenv("VOSSIK_BENCH_EDITS");
  const char* compare = std::getenv("VOSSIK_BENCH_COMPARE");
  const char* statements = std::getenv("VOSSIK_BENCH_STATEMENTS");
  const bool check = compare == nullptr || std::string(compare) != "0";
  const bool last_only = compare != nullptr && std::string(compare) == "last";
  // VOSSIK_BENCH_REFILL=1: what each pass's refill took back, by name and
  // rule, and how long each of its parts took. The names are read inside the
  // pass, whose time then holds that read too (about a second on the mixed
  // corpus): time passes without it.
  const char* refill_env = std::getenv("VOSSIK_BENCH_REFILL");
  const bool refill_detail = refill_env != nullptr && std::string(refill_env) == "1";
  const bool profile = statements != nullptr && std::string(statements) == "1";
  // VOSSIK_BENCH_STATEMENT_LOG=<file>: every statement of 1 ms or more of
  // each edit's run (walk, commit and pass), appended in order with its stage.
  const char* statement_log = std::getenv("VOSSIK_BENCH_STATEMENT_LOG");
  // The edits named, in their order (a name may come twice: the first edit
  // on a fresh connection also fills what the connection keeps between passes).
  std::vector<std::pair<std::string, Edit>> chosen = edits;
  if (only != nullptr) {
    chosen.clear();
    std::istringstream names(only);
    for (std::string n; std::getline(names, n, ',');)
      for (const auto& e : edits)
        if (e.first == n) chosen.push_back(e);
  }
  int failures = 0;
  int compared = 0;
  for (std::size_t at = 0; at < chosen.size(); ++at) {
    const auto& [kind, edit] = chosen[at];
    const std::string did = edit(conn, root);
    if (did.empty()) {
      std::printf("mode=compare edit=%s skipped=1\n", kind.c_str());
      continue;
    }
    Capture cap("vossik_indexer::index=debug");
    Profile prof;
    prof.db = conn.raw();
    prof.plans = false;
    StatementLog log;
    if (statement_log != nullptr) {
      log.out = std::fopen(statement_log, "a");
      if (log.out != nullptr) std::fprintf(log.out, "---- edit %s: %s\n", kind.c_str(), did.c_str());
      log.stage = "the walk and the commit";
      observe_stages(log);
    }
    std::vector<std::string> taken;
    if (refill_detail && log.out == nullptr) observe_refill(taken);
    if (log.out != nullptr) sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, on_trace_log, &log);
    else if (profile) sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, on_trace, &prof);
    auto t = Clock::now();
    auto r = pipeline::index_path(conn, root, plugins::builtin_extractors(), nullptr, nullptr);
    const double run_s = secs_since(t);
    if (profile || log.out != nullptr) sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    if (log.out != nullptr) {
      bench_hooks::set_resolve_stage_observer({});
      std::fclose(log.out);
    }
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", kind.c_str(), r.error().message().c_str());
      return 1;
    }
    std::printf("-- edit %s: %s\n", kind.c_str(), did.c_str());
    std::string temp_bytes;
    print_stages(cap.out->contents(), temp_bytes);
    print_driver_steps(cap.out->contents());
    if (profile) print_slowest_statements(prof, 12);
    if (refill_detail) {
      print_refill(cap.out->contents(), taken);
      bench_hooks::set_resolve_stage_observer({});
    }
    double resolve_s = -1;
    std::string refilled = "-", scope_refs = "-";
    const std::string walked = "walk_parsed=" + std::to_string(r->parse_count) +
                               " walk_removed=" + std::to_string(r->deleted);
    std::istringstream lines(cap.out->contents());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("index stage complete: reference resolution") != std::string::npos)
        resolve_s = number(field(line, "elapsed_ms")) / 1000.0;
      if (line.find("scope references collected") != std::string::npos) {
        scope_refs = field(line, "scope_refs");
        refilled = field(line, "refilled");
      }
    }
    if (!check || (last_only && at + 1 < chosen.size())) {
      std::printf("mode=compare edit=%s scope=%s run_seconds=%.2f resolve_seconds=%.2f scope_refs=%s refilled=%s"
                  " %s compared=no  (%s)\n",
                  kind.c_str(), std::string(pipeline::resolve_scope_debug_name(r->resolve_scope)).c_str(), run_s,
                  resolve_s, scope_refs.c_str(), refilled.c_str(), walked.c_str(), did.c_str());
      std::fflush(stdout);
      continue;
    }
    auto t2 = Clock::now();
    auto m = compare_with_full(conn);
    if (!m.ok()) {
      std::fprintf(stderr, "%s: compare: %s\n", kind.c_str(), m.error().display().c_str());
      return 1;
    }
    const bool equal = m->refs == 0 && m->counts == 0 && m->edges == 0;
    failures += equal ? 0 : 1;
    ++compared;
    std::printf("mode=compare edit=%s scope=%s run_seconds=%.2f resolve_seconds=%.2f scope_refs=%s refilled=%s %s "
                "differ_refs=%lld differ_counts=%lld differ_edges=%lld full_seconds=%.1f  (%s)\n",
                kind.c_str(), std::string(pipeline::resolve_scope_debug_name(r->resolve_scope)).c_str(), run_s, resolve_s,
                scope_refs.c_str(), refilled.c_str(), walked.c_str(), static_cast<long long>(m->refs),
                static_cast<long long>(m->counts),
                static_cast<long long>(m->edges), secs_since(t2), did.c_str());
    for (const auto& e : m->examples) std::printf("  differs: %s\n", e.c_str());
    std::fflush(stdout);
  }
  if (check && compared == 0) {
    std::printf("every edit's pass equal to a full pass: none compared (goal: yes)\n");
    return 3;
  }
  std::printf("every edit's pass equal to a full pass: %s (goal: yes)\n", failures == 0 ? "yes" : "no");
  return failures == 0 ? 0 : 3;
}

// The first batch after the connection opened reads the Python module facts
// it needs from the stored texts; a watcher's later batches find them kept
// on its connection, which the second round shows. The third renames one
// function: an outline change.
int mode_batch(db::Connection& conn, const fs::path& root) {
  if (int rc = edit_and_index(conn, root, 1, false); rc != 0) return rc;
  if (int rc = edit_and_index(conn, root, 2, false); rc != 0) return rc;
  const char* rounds = std::getenv("VOSSIK_BENCH_ROUNDS");
  if (rounds != nullptr && std::string(rounds) == "2") return 0;
  return edit_and_index(conn, root, 3, true);
}

// Goal: the rebuild's memory does not grow with the project (only one
// file's references and one batch of edges are held).
int mode_edges(db::Connection& conn) {
  const char* rounds_env = std::getenv("VOSSIK_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
  // The pages the rebuild reads are in the cache before the first round.
  (void)conn.query_int64("SELECT COUNT(*) FROM symbol_edges");
  const long before = peak_rss_mb();
  if (auto st = conn.execute_batch("BEGIN IMMEDIATE"); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().display().c_str());
    return 1;
  }
  for (int i = 1; i <= rounds; ++i) {
    const auto t = Clock::now();
    if (auto st = resolve::rebuild_symbol_edges(conn); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().display().c_str());
      (void)conn.execute_batch("ROLLBACK");
      return 1;
    }
    std::printf("mode=edges round=%d seconds=%.3f\n", i, secs_since(t));
  }
  auto edges = conn.query_int64("SELECT COUNT(*) FROM symbol_edges");
  (void)conn.execute_batch("ROLLBACK");
  std::printf("mode=edges edges=%lld peak_rss_mb=%ld before_rebuild_mb=%ld (goal: the same at any size of tree)\n",
              static_cast<long long>(edges.ok() ? *edges : -1), peak_rss_mb(), before);
  return 0;
}

}  // namespace

int main() {
  const char* corpus = std::getenv("VOSSIK_BENCH_CORPUS");
  const char* db_env = std::getenv("VOSSIK_BENCH_DB");
  const char* mode_env = std::getenv("VOSSIK_BENCH_MODE");
  if (db_env == nullptr || mode_env == nullptr) {
    std::fprintf(stderr, "set VOSSIK_BENCH_DB and VOSSIK_BENCH_MODE (and VOSSIK_BENCH_CORPUS for batch)\n");
    return 2;
  }
  resolve::install_resolver_hooks();
  auto conn = db::open_index_db(db_env);
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error().display().c_str());
    return 1;
  }
  const std::string mode = mode_env;
  if (mode == "full") return mode_full(*conn);
  if (mode == "idle") return mode_idle(*conn);
  if (mode == "edges") return mode_edges(*conn);
  if (mode == "snapshot") return mode_snapshot(*conn);
  if (mode == "batch" && corpus != nullptr) return mode_batch(*conn, corpus);
  if (mode == "compare" && corpus != nullptr) return mode_compare(*conn, corpus);
  std::fprintf(stderr, "unknown mode %s\n", mode_env);
  return 2;
}
