// The watcher on a warm index of a real corpus. Driven by bench/drivers/watch_corpus.sh:
//
//   VOSSIK_BENCH_CORPUS=<tree> VOSSIK_BENCH_DB=<tree>/.vossik/index.db bench_watch_corpus
//
// The tree must be indexed already and is changed: every edit writes a new
// file beside its target and renames it over (an editor's save).
//
// Prints, each with its goal as a ratio measured in this run:
//   arming     start_watcher split, by the instants it passed, into the open
//              sequence's integrity check, the watch set, the warm
//              reconciliation and the rest
//   latency    single-file edits in random directories, each from the write
//              until a separate read connection sees the new symbol, with
//              the instants at which the edit passed each stage (inotify
//              read, debounce release, dispatcher, re-index, writer, commit,
//              resolve) and where the commits spent their time
//   burst      5,000 files replaced at once and one directory of about 1,000
//              files deleted: time until the index equals the disk, soft
//              re-walks, peak resident memory during the burst
//   idle       processor time of the whole process while nothing changes
//   watches    directory watches against the directories the walk enters
// VOSSIK_BENCH_EDITS (50 back to back), VOSSIK_BENCH_QUIET_EDITS (5 with the
// writer idle), VOSSIK_BENCH_BURST (5000) and VOSSIK_BENCH_IDLE_S (300) scale
// the phases; VOSSIK_BENCH_DEBOUNCE_MS sets the window (200);
// VOSSIK_BENCH_PROBE_TAG the part of the probe names that tells runs apart;
// VOSSIK_LOG a log filter for the watcher's own events on standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vossik/indexer/bench_hooks.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/watch/watcher.hpp"
#include "vossik/platform/dir_watch.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"
#include "vossik/plugins/extract.hpp"
#include "../common/bench_support.hpp"

namespace fs = std::filesystem;
using namespace vossik;
using namespace vossik::indexer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in MB.
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
  return -1;
}
// Peak resident size since the last reset, and the resident size now.
double peak_rss_mb() { return status_mb("VmHWM:"); }
double rss_mb() { return status_mb("VmRSS:"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An editor's save: a new file beside the target, renamed over it.
void save(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.parent_path() / (".vossik-bench-save-" + target.filename().string());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, target);
}

std::int64_t query(db::Connection& c, const std::string& sql) {
  auto v = c.query_int64(sql);
  return v.ok() ? *v : -1;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

using bench::percentile;

// Where an edit's time goes: the instant each stage was first reached after
// the write (ms from it), the commit and the resolve on their own, and the
// commit's steps, gathered over the edits of one phase.
namespace stage = platform::stage_clock;
class StageTimes {
 public:
  // Before an edit: what the previous one left, then a clean slate.
  void start(Clock::time_point written) {
    take();
    stage::reset();
    written_ = written;
  }
  void print() {
    take();
    std::printf("  stages, ms after the write (p50 / p95 / max):\n");
    for (std::size_t i = 0; i < kStages; ++i)
      if (!at_[i].empty()) print_row(kStageNames[i], at_[i]);
    print_row("commit alone", commit_ms_);
    print_row("resolve alone", resolve_ms_);
    std::printf("  commit steps at p95, ms:");
    for (std::size_t i = 0; i < kSteps; ++i) std::printf(" %s %.1f", kStepNames[i], percentile(step_ms_[i], 0.95));
    std::printf("\n");
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kStages = static_cast<std::size_t>(stage::Stage::Count);
  // The arming's stages are never reached by an edit, so they print nothing here.
  static constexpr const char* kStageNames[kStages] = {
      "inotify read",   "debounce release", "dispatcher took",   "re-index began",   "update sent",
      "writer took",    "commit began",     "commit ended",      "resolve began",    "resolve ended",
      "watch set armed", "integrity began", "integrity ended",   "reconcile began",  "reconcile ended"};
  static constexpr std::size_t kSteps = 11;
  static constexpr const char* kStepNames[kSteps] = {
      "begin",          "find_stored_row", "replace_stored_row", "insert_file_row",      "write_full_text",
      "record_contribution", "insert_symbols", "insert_refs",    "insert_imports", "queue_for_resolution", "commit"};
  static std::array<std::uint64_t, kSteps> steps_of(const bench_hooks::CommitTimings& t) {
    return {t.begin_ns,        t.find_stored_row_ns,     t.replace_stored_row_ns, t.insert_file_row_ns,
            t.write_full_text_ns, t.record_contribution_ns, t.insert_symbols_ns,   t.insert_refs_ns,
            t.insert_imports_ns, t.queue_for_resolution_ns, t.commit_ns};
  }
  static void print_row(const char* name, const std::vector<double>& v) {
    std::printf("    %-17s %7.1f / %7.1f / %7.1f\n", name, percentile(v, 0.5), percentile(v, 0.95), percentile(v, 1.0));
  }

  void take() {
    const auto steps = steps_of(bench_hooks::commit_timings());
    if (written_) {
      for (std::size_t i = 0; i < kStages; ++i)
        if (auto t = stage::at(static_cast<stage::Stage>(i)); t && *t >= *written_) at_[i].push_back(ms(*t - *written_));
      span(stage::Stage::CommitBegin, stage::Stage::CommitEnd, commit_ms_);
      span(stage::Stage::ResolveBegin, stage::Stage::ResolveEnd, resolve_ms_);
      for (std::size_t i = 0; i < kSteps; ++i) step_ms_[i].push_back(static_cast<double>(steps[i] - steps_[i]) / 1e6);
    }
    steps_ = steps;
    written_.reset();
  }
  static void span(stage::Stage a, stage::Stage b, std::vector<double>& out) {
    auto ta = stage::at(a), tb = stage::at(b);
    if (ta && tb && *tb >= *ta) out.push_back(ms(*tb - *ta));
  }

  std::optional<Clock::time_point> written_;
  std::array<std::uint64_t, kSteps> steps_{};
  std::vector<double> at_[kStages];
  std::vector<double> commit_ms_, resolve_ms_;
  std::vector<double> step_ms_[kSteps];
};

}  // namespace

int main() {
  // VOSSIK_LOG (a filter such as "vossik_indexer::watcher=debug") sends the
  // watcher's and writer's events to standard error.
  if (const char* filter = std::getenv("VOSSIK_LOG"); filter != nullptr && *filter != '\0')
    vossik::log::init_logging(filter, false);
  const char* corpus_env = std::getenv("VOSSIK_BENCH_CORPUS");
  const char* db_env = std::getenv("VOSSIK_BENCH_DB");
  if (corpus_env == nullptr || db_env == nullptr) {
    std::fprintf(stderr, "set VOSSIK_BENCH_CORPUS and VOSSIK_BENCH_DB\n");
    return 2;
  }
  const fs::path root = fs::canonical(corpus_env);
  const fs::path db_path = db_env;
  const std::uint64_t edits = env_count("VOSSIK_BENCH_EDITS", 50);
  const std::uint64_t burst = env_count("VOSSIK_BENCH_BURST", 5000);
  const std::uint64_t idle_s = env_count("VOSSIK_BENCH_IDLE_S", 300);
  const auto debounce = std::chrono::milliseconds(env_count("VOSSIK_BENCH_DEBOUNCE_MS", 200));
  std::mt19937 rng(20261217);

  const auto extractors = plugins::builtin_extractors();
  const auto sources = bench_hooks::builtin_source_files(root, extractors);
  const std::uint64_t walked_dirs = watch::count_watch_set(root).directories;

  {
    auto c = db::open_index_db_read_only(db_path);
    if (!c.ok()) {
      std::fprintf(stderr, "no index at %s: %s\n", db_path.c_str(), c.error().display().c_str());
      return 1;
    }
  }

  // --- Arming, split by the instants the arming itself passed: the watch
  // set, the open sequence's integrity check, the warm reconciliation.
  stage::enable(true);
  stage::reset();
  bench_hooks::set_commit_timing(true);
  watch::WatchOptions opts;
  opts.debounce = debounce;
  // A live control, as the daemon arms with: it tells when resolve passes run.
  const auto control = pipeline::ResolveControl::create();
  opts.resolve_control = control;
  const auto arm_start = Clock::now();
  auto handle = watch::start_watcher(db_path, root, extractors, opts);
  const auto arm_end = Clock::now();
  const double arming_s = secs(arm_end - arm_start);
  if (!handle.ok()) {
    std::fprintf(stderr, "arming failed: %s\n", handle.error().message().c_str());
    return 1;
  }
  auto between = [&](stage::Stage a, stage::Stage b) {
    auto ta = stage::at(a), tb = stage::at(b);
    return ta && tb && *tb >= *ta ? secs(*tb - *ta) : 0.0;
  };
  const double watch_set_s = secs(stage::at(stage::Stage::ArmWatchSet).value_or(arm_start) - arm_start);
  const double quick_check_s = between(stage::Stage::IntegrityBegin, stage::Stage::IntegrityEnd);
  const double reconcile_s = between(stage::Stage::ReconcileBegin, stage::Stage::ReconcileEnd);
  const double rest_s = arming_s - quick_check_s;
  const auto& initial = handle->initial_stats();
  std::printf("arming: total %.2f s = integrity check %.2f s + the rest %.2f s (watch set %.2f s, warm "
              "reconciliation %.2f s, the open's other steps and the threads %.2f s); initial pass seen=%llu "
              "stat_skipped=%llu hash_skipped=%llu parsed=%llu deleted=%llu\n",
              arming_s, quick_check_s, rest_s, watch_set_s, reconcile_s,
              std::max(0.0, rest_s - watch_set_s - reconcile_s),
              static_cast<unsigned long long>(initial.files_seen),
              static_cast<unsigned long long>(initial.stat_skipped),
              static_cast<unsigned long long>(initial.hash_skipped),
              static_cast<unsigned long long>(initial.parse_count), static_cast<unsigned long long>(initial.deleted));
  std::printf("arming goal: everything but the integrity check within 1.5 s: %.2f s / 1.5 s = %.2f\n", rest_s,
              rest_s / 1.5);
  std::printf("watches: %llu directory watches for %llu directories of the watch set `vossik doctor` counts (ratio %.3f), %llu refused\n",
              static_cast<unsigned long long>(handle->stats().watches_armed.load()),
              static_cast<unsigned long long>(walked_dirs),
              static_cast<double>(handle->stats().watches_armed.load()) / static_cast<double>(walked_dirs),
              static_cast<unsigned long long>(handle->stats().watches_refused.load()));
  std::fflush(stdout);

  auto reader_opened = db::open_index_db_read_only(db_path);
  if (!reader_opened.ok()) return 1;
  db::Connection reader = std::move(reader_opened).value();

  // --- Edit-to-index latency. First with the writer idle: after each edit
  // the next waits until the writer's resolve pass that follows the commit
  // has advanced the content revision. Then back to back, as a user saving
  // again and again: each commit may wait for the previous resolve.
  std::vector<fs::path> python;
  for (const auto& s : sources)
    if (s.path.extension() == ".py") python.push_back(s.path);
  std::shuffle(python.begin(), python.end(), rng);
  const std::uint64_t quiet_edits = env_count("VOSSIK_BENCH_QUIET_EDITS", 5);
  std::size_t next_file = 0;
  // The same files are edited on every run over a kept tree: the probe names
  // carry the run's start, or an earlier run's probe would be seen at once.
  // VOSSIK_BENCH_PROBE_TAG fixes it, so that two runs over copies of one tree
  // write the same text and their indexes can be compared.
  const char* tag_env = std::getenv("VOSSIK_BENCH_PROBE_TAG");
  const std::string run_tag =
      tag_env != nullptr && *tag_env != '\0'
          ? std::string(tag_env)
          : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  auto revision = [&] { return query(reader, "SELECT revision FROM index_content_revision"); };
  StageTimes* stages = nullptr;
  auto edit_once = [&](std::uint64_t i) -> std::optional<double> {
    const fs::path& file = python[next_file++ % python.size()];
    const std::string name = "vossik_probe_" + run_tag + "_" + std::to_string(i);
    const std::string text = read_all(file) + "\n\ndef " + name + "():\n    return " + std::to_string(i) + "\n";
    const std::string sql = "SELECT COUNT(*) FROM symbols WHERE name = " + quoted(name);
    const auto t = Clock::now();
    if (stages != nullptr) stages->start(t);
    save(file, text);
    while (Clock::now() - t < 30min) {
      if (query(reader, sql) > 0) return ms(Clock::now() - t);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };
  auto report = [&](const char* label, const std::vector<double>& lat, std::uint64_t missed) {
    const double p50 = percentile(lat, 0.50), p95 = percentile(lat, 0.95);
    const double goal_ms = static_cast<double>(debounce.count()) + 650.0;
    std::printf("latency (%s): %zu edits, p50 %.0f ms, p95 %.0f ms, max %.0f ms, %llu not seen in time; goal p95 "
                "within the debounce window + 650 ms: %.0f ms / %.0f ms = %.2f\n",
                label, lat.size(), p50, p95, percentile(lat, 1.0), static_cast<unsigned long long>(missed), p95,
                goal_ms, p95 / goal_ms);
    std::fflush(stdout);
  };
  std::uint64_t probe = 0;
  {
    std::vector<double> lat;
    std::vector<double> resolve_s;
    std::uint64_t missed = 0;
    StageTimes quiet_stages;
    stages = &quiet_stages;
    for (std::uint64_t i = 0; i < quiet_edits && !python.empty(); ++i) {
      const auto r0 = revision();
      auto l = edit_once(probe++);
      if (!l) {
        ++missed;
        continue;
      }
      lat.push_back(*l);
      // The commit advanced the revision once; the resolve after it does again.
      const auto t = Clock::now();
      while (revision() < r0 + 2 && Clock::now() - t < 10min) std::this_thread::sleep_for(20ms);
      resolve_s.push_back(secs(Clock::now() - t));
    }
    report("writer idle", lat, missed);
    quiet_stages.print();
    std::printf("resolve pass after each of those commits: p50 %.2f s, max %.2f s\n", percentile(resolve_s, 0.5),
                percentile(resolve_s, 1.0));
  }
  {
    std::vector<double> lat;
    std::uint64_t missed = 0;
    StageTimes busy_stages;
    stages = &busy_stages;
    for (std::uint64_t i = 0; i < edits && !python.empty(); ++i) {
      auto l = edit_once(probe++);
      if (l) lat.push_back(*l);
      else ++missed;
    }
    report("back to back", lat, missed);
    busy_stages.print();
    stages = nullptr;
  }

  // --- Branch-switch burst (none when its size is 0).
  bool equal = true;
  if (burst > 0) {
    // A directory holding about 1,000 indexed files (the one closest to that).
    std::map<fs::path, std::uint64_t> per_dir;
    for (const auto& s : sources)
      for (fs::path d = s.path.parent_path(); d != root && d.native().size() > root.native().size(); d = d.parent_path())
        per_dir[d] += 1;
    fs::path doomed;
    std::uint64_t best = ~0ull;
    for (const auto& [d, n] : per_dir) {
      const std::uint64_t diff = n > 1000 ? n - 1000 : 1000 - n;
      if (diff < best) best = diff, doomed = d;
    }
    const std::string doomed_rel = fs::path(doomed).lexically_relative(root).generic_string();
    const std::string in_doomed =
        "path >= " + quoted(doomed_rel + "/") + " AND path < " + quoted(doomed_rel + "0");
    // Replaced files are indexed ones: a file the index keeps no row for (too
    // large, not UTF-8) never gets one, however often it changes.
    std::vector<fs::path> candidates;
    for (const auto& s : sources) {
      const std::string rel = s.path.lexically_relative(root).generic_string();
      if (rel.rfind(doomed_rel + "/", 0) == 0) continue;
      candidates.push_back(s.path);
    }
    std::shuffle(candidates.begin(), candidates.end(), rng);
    std::vector<fs::path> replaced;
    for (const auto& p : candidates) {
      if (replaced.size() >= burst) break;
      if (query(reader, "SELECT COUNT(*) FROM files WHERE path = " +
                            quoted(p.lexically_relative(root).generic_string())) == 1)
        replaced.push_back(p);
    }

    const std::int64_t rows_before = query(reader, "SELECT COUNT(*) FROM files");
    const std::int64_t doomed_rows = query(reader, "SELECT COUNT(*) FROM files WHERE " + in_doomed);
    const std::uint64_t walks_before = handle->walks_done();
    // Modification times from the burst's start on tell the replaced rows apart
    // (the pause covers the file system's coarse clock).
    const std::int64_t wall0_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::this_thread::sleep_for(50ms);
    reset_peak_rss();
    const double rss_before = rss_mb();
    const auto burst_start = Clock::now();
    for (const auto& p : replaced) save(p, read_all(p) + "\n");
    fs::remove_all(doomed);
    const double written_s = secs(Clock::now() - burst_start);
    const std::string replaced_done = "SELECT COUNT(*) FROM files WHERE mtime_ns >= " + std::to_string(wall0_ns);
    equal = false;
    std::int64_t rows_now = -1, replaced_rows = -1, doomed_now = -1;
    while (Clock::now() - burst_start < 30min) {
      rows_now = query(reader, "SELECT COUNT(*) FROM files");
      replaced_rows = query(reader, replaced_done);
      doomed_now = query(reader, "SELECT COUNT(*) FROM files WHERE " + in_doomed);
      if (doomed_now == 0 && replaced_rows == static_cast<std::int64_t>(replaced.size()) &&
          rows_now == rows_before - doomed_rows) {
        equal = true;
        break;
      }
      // The burst takes minutes; a closer look would only load the writer's machine.
      std::this_thread::sleep_for(250ms);
    }
    const double burst_s = secs(Clock::now() - burst_start);
    const double burst_rss = peak_rss_mb();
    // Let any walk the burst scheduled finish before counting them.
    std::this_thread::sleep_for(debounce + 3s);
    while (handle->rewalk_in_progress()) std::this_thread::sleep_for(50ms);
    std::printf("burst: %zu files replaced and %s (%lld indexed files) deleted, written in %.2f s; index %s the disk "
                "after %.2f s (rows %lld, expected %lld); %llu soft re-walks; peak RSS during the burst %.0f MB (%.0f MB "
                "before it)\n",
                replaced.size(), doomed_rel.c_str(), static_cast<long long>(doomed_rows), written_s,
                equal ? "equals" : "does NOT equal", burst_s, static_cast<long long>(rows_now),
                static_cast<long long>(rows_before - doomed_rows),
                static_cast<unsigned long long>(handle->walks_done() - walks_before), burst_rss, rss_before);
    std::fflush(stdout);
  }

  // --- Idle, once the burst's work (walks, resolve passes) has ended: no
  // pass running or begun and no walk for 30 s in a row. A resolve that
  // failed is retried after up to 30 s, which a shorter quiet spell misses.
  for (auto t = Clock::now(), quiet_since = t; Clock::now() - t < 30min;) {
    const std::uint64_t passes = control->pass_seq.load(), walks = handle->walks_done();
    std::this_thread::sleep_for(1s);
    if (control->progress_snapshot().active || control->pass_seq.load() != passes ||
        handle->walks_done() != walks || handle->rewalk_in_progress())
      quiet_since = Clock::now();
    if (Clock::now() - quiet_since >= 30s) break;
  }
  const std::uint64_t idle_passes0 = control->pass_seq.load(), idle_walks0 = handle->walks_done();
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const double idle_cpu = cpu_seconds() - cpu0;
  const double idle_goal = 0.3 * static_cast<double>(idle_s) / 300.0;
  std::printf("idle: %llu s without changes, %.3f s of processor time for the whole process (%llu resolve passes, "
              "%llu walks meanwhile); goal %.2f s: ratio %.2f\n",
              static_cast<unsigned long long>(idle_s), idle_cpu,
              static_cast<unsigned long long>(control->pass_seq.load() - idle_passes0),
              static_cast<unsigned long long>(handle->walks_done() - idle_walks0), idle_goal, idle_cpu / idle_goal);

  auto stopped = watch::stop_watcher(std::move(*handle));
  if (!stopped.ok()) std::printf("stop: %s\n", stopped.error().message().c_str());
  return equal ? 0 : 1;
}
