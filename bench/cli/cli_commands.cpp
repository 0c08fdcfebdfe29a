// `vossik doctor`, `vossik query` and the agent hook as a user meets them, on
// a corpus tree that is a git repository with its index:
//   doctor without a daemon, then with one: the process, and its lines in
//     this process, all but the integrity line summed               goal <= 2 s
//     (the integrity line, PRAGMA integrity_check, timed apart)
//   vossik query project_overview '{}' and changed_symbols '{}', 20 runs
//     each with the daemon running                                      goal <= 300 ms p50
//     with the spawn-to-initialize, call and end shares, from the same
//     steps run in this process
//   the hook on one edit of a public function with dependents, both of
//     its queries included, 20 runs                                     goal <= 1 s p50
//
//   bench_cli_commands <vossik> <vossik-daemon> <hook script> <root>
//
// `vossik` has its `vossik-mcp` beside it (the build tree's link). The
// benchmark starts and stops the daemon itself, waits for its first index
// and resolution to settle (again after the edit), and edits one file of the
// tree (replacing it, so a hard-linked corpus is not written through).
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doctor/doctor_internal.hpp"
#include "query/query_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vossik;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void figure(const std::string& what, double ms, double goal_ms, const std::string& extra = "") {
  std::printf("%-58s %9.1f ms   goal <= %6.0f ms   ratio %.2f%s\n", what.c_str(), ms, goal_ms, ms / goal_ms,
              extra.c_str());
}

// Runs the program to its end with `input` on its standard input; its
// standard output, and the wall time in `ms`.
std::string run(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                const std::string& input, double& ms) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.search_path = argv.front().find('/') == std::string::npos;
  o.stdin_mode = platform::StdioMode::kPipe;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kNull;
  const auto start = Clock::now();
  auto child = platform::spawn_process(o);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().one_line().c_str());
    std::exit(1);
  }
  {
    platform::UniqueFd in = std::move(child->stdin_pipe());
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  (void)child->wait();
  ms = ms_since(start);
  return out;
}

std::vector<double> run_times(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = 0;
    run(argv, std::nullopt, "", ms);
    times.push_back(ms);
  }
  return times;
}

struct Target {
  std::int64_t id = 0;
  std::string name, path, lang;
  std::int64_t start_line = 0, dependents = 0;
};

// An exported function or method with a body and 3 to 50 references from
// other files: an ordinary edit that the hook reports.
std::optional<Target> pick_target(const fs::path& db) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(handle, 5000);
  const char* sql =
      "SELECT s.id, s.name, f.path, f.lang, s.start_line, COUNT(*) AS n FROM symbols s "
      "JOIN files f ON f.id = s.file_id JOIN refs r ON r.target_id = s.id AND r.file_id <> s.file_id "
      "WHERE s.visibility = 'exported' AND s.kind IN ('function', 'method') AND s.end_line > s.start_line + 2 "
      "AND f.lang IN ('python', 'typescript', 'javascript', 'rust', 'ruby', 'php', 'csharp') "
      "GROUP BY s.id HAVING n BETWEEN 3 AND 50 ORDER BY n DESC, s.id LIMIT 1";
  sqlite3_stmt* st = nullptr;
  std::optional<Target> out;
  if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    Target t;
    t.id = sqlite3_column_int64(st, 0);
    t.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    t.path = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    t.lang = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    t.start_line = sqlite3_column_int64(st, 4);
    t.dependents = sqlite3_column_int64(st, 5);
    out = t;
  }
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return out;
}

std::optional<std::int64_t> stored_mtime(const fs::path& db, const std::string& path) {
  sqlite3* handle = nullptr;
  std::optional<std::int64_t> out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT mtime_ns FROM files WHERE path = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return out;
}

// Replaces `file` with `text` (never writing through a link).
bool replace_file(const fs::path& file, const std::string& text) {
  const fs::path temp = file.string() + ".bench-edit";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  return !ec;
}

// Adds a comment line after the first line of the function, indented like
// the line after it. Gives the file's text before the edit, which the run
// puts back at its end: a kept tree would otherwise drift from its corpus.
std::optional<std::string> edit_function(const fs::path& root, const Target& t) {
  const fs::path file = root / t.path;
  std::ifstream in(file, std::ios::binary);
  std::stringstream original;
  original << in.rdbuf();
  std::vector<std::string> lines;
  std::istringstream split(original.str());
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  const auto at = static_cast<std::size_t>(t.start_line);  // 1-based: the line after the first
  if (at == 0 || at >= lines.size()) return std::nullopt;
  const std::string& next = lines[at];
  const std::string indent = next.substr(0, next.find_first_not_of(" \t"));
  const char* mark = t.lang == "python" || t.lang == "ruby" ? "#" : "//";
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), indent + mark + " edited by the benchmark");
  std::string edited;
  for (const auto& line : lines) edited += line + '\n';
  if (!replace_file(file, edited)) return std::nullopt;
  return original.str();
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The report as a process, and its lines in this process: the integrity
// line apart, the other fourteen summed (process start-up aside).
void doctor(const std::string& vossik, const fs::path& root, const fs::path& db, const char* when) {
  namespace d = cli::doctor;
  const std::vector<double> runs = run_times({vossik, "--root", root.string(), "doctor"}, 3);
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  const std::vector<std::pair<const char*, std::function<d::DoctorCheck()>>> lines = {
      {"project root", [&] { return d::project_root_line(root); }},
      {"database", [&] { return d::database_line(db); }},
      {"schema", [&] { return d::schema_line(db); }},
      {"index population", [&] { return d::population_line(db); }},
      {"parse error rate", [&] { return d::parse_error_rate_line(db); }},
      {"extraction diagnostics", [&] { return d::extraction_diagnostics_line(db); }},
      {"daemon", [&] { return d::daemon_line(root); }},
      {"mcp registration", [&] { return d::mcp_registration_line(root, home); }},
      {"index freshness", [&] { return d::index_freshness_line(root, db); }},
      {"resolver health", [&] { return d::resolver_health_line(db); }},
      {"watcher config", [&] { return d::watcher_config_line(root); }},
      {"disk space", [&] { return d::disk_space_line(root); }},
      {"language plugins", [&] { return d::language_plugins_line(); }},
      {"plugin generations", [&] { return d::plugin_generations_line(root, db); }},
  };
  double others = 0, slowest = 0;
  const char* slowest_name = "";
  for (const auto& [name, line] : lines) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      (void)line();
      times.push_back(ms_since(start));
    }
    const double t = median(times);
    others += t;
    if (t > slowest) {
      slowest = t;
      slowest_name = name;
    }
  }
  const auto start = Clock::now();
  (void)d::integrity_line(db);
  const double integrity = ms_since(start);
  std::printf("doctor %s: the process %.1f ms p50 of 3; in this process the integrity line %.1f ms, the other "
              "fourteen %.1f ms (slowest: %s, %.1f ms)\n",
              when, median(runs), integrity, others, slowest_name, slowest);
  figure(std::string("  doctor ") + when + ", all but the integrity line", others, 2000);
}

struct Shares {
  std::vector<double> init, call, end;
};

// The steps of one `vossik query`, run in this process.
void query_shares(const fs::path& root, const fs::path& db, const std::string& tool, Shares& shares) {
  std::ostringstream warnings;
  cli::query::Json params = cli::query::Json::object();
  params["name"] = tool;
  params["arguments"] = cli::query::Json::object();
  const auto start = Clock::now();
  {
    auto link = cli::query::spawn_index_server(root, db, "warn", warnings);
    if (!link.ok()) return;
    if (!cli::query::mcp_initialize(*link).ok()) return;
    shares.init.push_back(ms_since(start));
    const auto call = Clock::now();
    if (!cli::query::mcp_request(*link, "tools/call", params).ok()) return;
    shares.call.push_back(ms_since(call));
    const auto end = Clock::now();
    { auto ended = std::move(*link); }
    shares.end.push_back(ms_since(end));
  }
}

void query(const std::string& vossik, const fs::path& root, const fs::path& db, const std::string& tool) {
  constexpr int kRuns = 20;
  std::vector<double> times = run_times({vossik, "--root", root.string(), "query", tool, "{}"}, kRuns);
  Shares shares;
  for (int i = 0; i < kRuns; ++i) query_shares(root, db, tool, shares);
  const double p50 = median(times);
  figure("vossik query " + tool + " '{}' end to end, 20 runs", p50, 300);
  std::printf("  the same steps in this process, p50 of %zu: spawn to initialize answered %.1f ms, tools/call %.1f ms, "
              "ending the server %.1f ms\n",
              shares.init.size(), median(shares.init), median(shares.call), median(shares.end));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_cli_commands <vossik> <vossik-daemon> <hook script> <root>\n");
    return 2;
  }
  const std::string vossik = fs::absolute(argv[1]).string();
  const std::string daemon = fs::absolute(argv[2]).string();
  const std::string hook = fs::absolute(argv[3]).string();
  const fs::path root = fs::absolute(argv[4]);
  const fs::path db = root / ".vossik" / "index.db";
  // The in-process query steps find `vossik-mcp` on the search path.
  const std::string path = fs::path(vossik).parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  // VOSSIK_BENCH_DOCTOR=0 leaves the doctor out: on a large index its
  // integrity line alone runs for minutes.
  const char* doctor_wanted = std::getenv("VOSSIK_BENCH_DOCTOR");
  const bool with_doctor = !doctor_wanted || std::string(doctor_wanted) != "0";
  if (with_doctor) doctor(vossik, root, db, "without a daemon");

  // A log of an earlier daemon may hold the line awaited below.
  const fs::path daemon_log = root / ".vossik" / "daemon.log";
  std::error_code ec;
  fs::rename(daemon_log, root / ".vossik" / "daemon.log.before-bench", ec);
  platform::SpawnOptions o;
  o.argv = {daemon, "--root", root.string()};
  o.stdin_mode = platform::StdioMode::kNull;
  o.stdout_mode = platform::StdioMode::kNull;
  o.stderr_mode = platform::StdioMode::kNull;
  auto started = platform::spawn_process(o);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().one_line().c_str());
    return 1;
  }
  platform::Child daemon_child = std::move(started).value();
  // The edited file's text before the edit, put back once the daemon is gone.
  std::optional<std::pair<fs::path, std::string>> to_restore;
  auto stop = [&] {
    (void)daemon_child.signal(SIGTERM);
    if (!daemon_child.wait_for(std::chrono::seconds(30)).ok() || !daemon_child.exit_status()) {
      (void)daemon_child.signal(SIGKILL);
      (void)daemon_child.wait();
    }
    if (to_restore && !replace_file(to_restore->first, to_restore->second))
      std::printf("could not put back %s\n", to_restore->first.c_str());
  };
  if (!wait_for_text(daemon_log, "initial reconciliation complete; watcher armed",
                     std::chrono::seconds(1800))) {
    std::printf("the daemon did not arm its watcher within 30 minutes\n");
    stop();
    return 1;
  }
  // Armed is not settled: the resolver may still run its passes, and the
  // queries would be timed against them. Settled is no pass running and the
  // content revision holding still between two looks 2 s apart. (Freshness
  // is not asked: on a large tree it may stay "lagging" for files the index
  // never takes.)
  auto settled = [&] {
    auto client = daemon::connect_daemon_backend(root, db, daemon);
    if (!client.ok()) {
      std::printf("daemon client: %s\n", client.error().one_line().c_str());
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(1800);
    std::optional<daemon::ContentRevision> last;
    while (Clock::now() < deadline) {
      auto progress = client.value()->resolve_progress();
      auto revision = client.value()->read_content_revision();
      const bool idle = progress.ok() && (!*progress || !(*progress)->active);
      if (idle && revision.ok() && *revision && last && **revision == *last) return true;
      last = idle && revision.ok() ? *revision : std::nullopt;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::printf("the daemon did not settle within 30 minutes\n");
    return false;
  };
  if (!settled()) {
    stop();
    return 1;
  }

  if (with_doctor) doctor(vossik, root, db, "with a running daemon");

  const std::optional<Target> target = pick_target(db);
  if (!target) {
    std::printf("no exported function with 3 to 50 dependents in other files; the hook was not measured\n");
  } else {
    const auto before = stored_mtime(db, target->path);
    std::optional<std::string> original = edit_function(root, *target);
    if (!original) {
      std::printf("could not edit %s\n", target->path.c_str());
      stop();
      return 1;
    }
    to_restore.emplace(root / target->path, std::move(*original));
    // The daemon's watcher re-indexes the file.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (stored_mtime(db, target->path) == before && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("edited `%s` (%s, %lld dependents) in %s\n", target->name.c_str(), target->lang.c_str(),
                static_cast<long long>(target->dependents), target->path.c_str());
    if (!settled()) {
      stop();
      return 1;
    }
  }

  query(vossik, root, db, "project_overview");
  query(vossik, root, db, "changed_symbols");

  if (target) {
    std::vector<std::string> env = {"PATH=" + path, "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp"),
                                    "VOSSIK_BIN=" + vossik, "CLAUDE_PROJECT_DIR=" + root.string()};
    std::vector<double> times;
    int reported = 0;
    constexpr int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
      // A fresh state directory each run: the hook answers, not "already said"
      // (a kept tree still holds the directories of its earlier runs).
      const fs::path scratch = root / ".vossik" / ("bench-hook-" + std::to_string(i));
      fs::remove_all(scratch);
      fs::create_directories(scratch);
      cli::query::Json event = cli::query::Json::object();
      event["hook_event_name"] = "PostToolUse";
      event["tool_name"] = "Edit";
      event["cwd"] = root.string();
      event["scratchpad_dir"] = scratch.string();
      event["tool_input"] = cli::query::Json::object({{"file_path", (root / target->path).string()}});
      double ms = 0;
      const std::string out = run({"python3", hook}, env, event.dump(), ms);
      if (out.find("additionalContext") != std::string::npos) ++reported;
      times.push_back(ms);
    }
    figure("the hook on one edit event, both queries, 20 runs", median(times), 1000,
           "   (" + std::to_string(reported) + " of 20 runs printed the context)");
  }
  stop();
  return 0;
}
