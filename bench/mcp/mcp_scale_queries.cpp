// The read side of the scale benchmark (bench/drivers/scale.sh): on one indexed tree,
// the daemon is started and the figures that grow with the project are
// taken once each, as a user meets them first:
//   at start   the first page (50 rows) of `find_references` of the most
//              referenced symbol through a daemon client the moment the
//              daemon serves after its integrity check (its registration,
//              then its log, polled every 5 ms; the reads ahead of the
//              start may still be running), and again; then `vossik-mcp`
//              started on the same daemon and the first page of the second
//              most referenced symbol through it
//   start      the daemon serving the index, then reconciled (its integrity
//              check passed, the watcher armed, the first index in, nothing
//              lagging, no resolver pass running)
//   overview   the first `project_overview` through vossik-mcp, then the
//              median of the next five
//   overview parts   the index reads the overview is made of, each asked
//              first of an in-process index of the same file (where the
//              first overview's time goes)
//   overview after a commit   one Python file gains a function, the daemon
//              commits and resolves it, then the first `project_overview`
//              of the new snapshot (what it reads again after every commit)
//   references for each pair of symbols named after the first two, the
//              first page (50 rows) of `find_references` of the first
//              through the daemon client (the daemon's part) and again, then
//              the first page of the second through vossik-mcp; with the
//              population beside it; taken once the daemon is reconciled,
//              before the overview after a commit, and again right after it
//              (`after_commit_references`)
// Each line is key=value pairs for the script to read. With
// VOSSIK_BENCH_START_ONLY=1 only the first page at start is taken (the
// daemon is left serving).
//
//   bench_mcp_scale_queries <vossik-mcp> <vossik-daemon> <root> <heaviest> <second heaviest>
//                           [<symbol id> <symbol id>]...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp_process.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

using vossik::bench::Clock;
using vossik::bench::Json;
using vossik::bench::McpProcess;
using vossik::bench::Timings;
using vossik::bench::timed;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Once the daemon is armed, appends a function to the first Python file the
// index lists (a new file moved over it: a tree of hard links to the corpus
// is never written through), waits until the daemon has committed and
// resolved it, without asking for anything the overview reads, and times the
// first overview.
bool overview_after_a_commit(McpProcess& mcp, vossik::daemon::IndexBackend& backend, const std::string& root,
                             Clock::time_point deadline) {
  // VOSSIK_BENCH_EDIT names another Python file to edit (under the root),
  // e.g. one that references a heavy name measured after the commit.
  const char* chosen = std::getenv("VOSSIK_BENCH_EDIT");
  auto files = backend.list_files(chosen && *chosen ? chosen : "**/*.py", 1, 0);
  if (!files.ok() || files.value().rows.empty()) {
    std::printf("overview_after_commit skipped=no_python_file\n");
    return true;
  }
  std::printf("edit path=%s\n", files.value().rows.front().path.c_str());
  // The daemon armed first (its integrity check and initial reconcile
  // done): before that an edit waits for the reconcile.
  for (;;) {
    auto stats = backend.stats();
    if (stats.ok() && !stats.value().state) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon was not armed\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto before = backend.read_content_revision();
  if (!before.ok()) return false;
  const fs::path path = fs::path(root) / files.value().rows.front().path;
  {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path next = path.string() + ".vossik-bench";
    std::ofstream(next, std::ios::binary) << text << "\n\ndef vossik_bench_commit():\n    return 1\n";
    fs::rename(next, path);
  }
  for (;;) {
    auto revision = backend.read_content_revision();
    auto fresh = backend.index_freshness();
    auto progress = backend.resolve_progress();
    if (revision.ok() && revision.value() != before.value() && fresh.ok() && fresh.value() &&
        fresh.value()->state != "lagging" && progress.ok() && (!progress.value() || !progress.value()->active))
      break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the edit of %s was not committed\n", path.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  bool error = false;
  const auto t0 = Clock::now();
  (void)mcp.tool_text("project_overview", Json::object(), &error);
  const double first = ms_since(t0);
  if (error) {
    std::fprintf(stderr, "project_overview after the commit failed\n");
    return false;
  }
  Timings later;
  for (int i = 0; i < 3; ++i) timed(later, [&] { (void)mcp.tool_text("project_overview", Json::object(), &error); });
  std::printf("overview_after_commit first_ms=%.1f p50_ms=%.1f\n", first, later.pct(0.5));
  return true;
}

// Starts the daemon of `root` on its own (as vossik-mcp would) and returns a
// client of it the moment it serves: its registration is polled every 5 ms.
std::shared_ptr<vossik::daemon::IndexBackend> start_daemon(const std::string& daemon, const std::string& root,
                                                           Clock::time_point deadline) {
  // The log line `until_checked` waits for is kept under any filter given.
  const char* given = std::getenv("VOSSIK_LOG");
  const std::string filter = std::string(given && *given ? given : "info") + ",vossik_daemon=info";
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(daemon.c_str(), daemon.c_str(), "--root", root.c_str(), "--log", filter.c_str(), nullptr);
    _exit(127);
  }
  const fs::path db = fs::path(root) / ".vossik" / "index.db";
  for (;;) {
    if (fs::exists(fs::path(root) / ".vossik" / "daemon.toml")) {
      auto connected = vossik::daemon::connect_daemon_backend(root, db, daemon);
      if (connected.ok()) return connected.value();
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon did not serve\n");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

fs::path daemon_log(const std::string& root) { return fs::path(root) / ".vossik" / "daemon.log"; }

// The size of the daemon's log before it starts (an earlier daemon's lines).
std::streamoff log_size(const std::string& root) {
  std::error_code ec;
  const auto size = fs::file_size(daemon_log(root), ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

// Once the daemon's log says, past `from`, that its integrity check passed
// (the daemon serves reads while it checks, and its status replies say it
// reconciles either way), read off the log file so that no call is asked of
// the daemon meanwhile.
bool until_checked(const std::string& root, std::streamoff from, Clock::time_point deadline) {
  const fs::path log = daemon_log(root);
  constexpr std::string_view kPassed = "index integrity verified";
  std::streamoff read = from;
  std::string tail;  // the last bytes read, which a line cut in two ends
  for (;;) {
    std::error_code ec;
    // A log rotated at the start is read from its beginning.
    if (const auto size = fs::file_size(log, ec); !ec && static_cast<std::streamoff>(size) < read) read = 0;
    std::ifstream in(log, std::ios::binary);
    if (in && in.seekg(read)) {
      std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      read += static_cast<std::streamoff>(more.size());
      tail += more;
      if (tail.find(kPassed) != std::string::npos) return true;
      if (tail.size() > kPassed.size()) tail.erase(0, tail.size() - kPassed.size());
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon's integrity check did not pass\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Once the daemon has checked the index, armed its watcher and has the first
// index in, nothing lagging and no pass running.
bool until_reconciled(vossik::daemon::IndexBackend& backend, Clock::time_point deadline) {
  for (;;) {
    auto stats = backend.stats();
    auto fresh = backend.index_freshness();
    auto progress = backend.resolve_progress();
    if (stats.ok() && !stats.value().state && stats.value().symbols > 0 && fresh.ok() && fresh.value() &&
        fresh.value()->state != "lagging" && progress.ok() && (!progress.value() || !progress.value()->active))
      return true;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon was not reconciled\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: bench_mcp_scale_queries <vossik-mcp> <vossik-daemon> <root> <heaviest> <second heaviest> "
                 "[<symbol id> <symbol id>]...\n");
    return 2;
  }
  const std::string root = fs::canonical(argv[3]).string();
  const std::int64_t heaviest = std::stoll(argv[4]);
  const std::int64_t second_heaviest = std::stoll(argv[5]);
  std::vector<std::int64_t> symbols;
  for (int i = 6; i < argc; ++i) symbols.push_back(std::stoll(argv[i]));

  const std::streamoff log_from = log_size(root);
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::minutes(60);
  auto backend = start_daemon(argv[2], root, deadline);
  if (!backend) return 1;
  const double serving_ms = ms_since(started);
  if (!until_checked(root, log_from, deadline)) return 1;
  const double checked_ms = ms_since(started);
  {
    auto t = Clock::now();
    auto page = backend->find_references(heaviest, false, false, std::nullopt, 50, 0);
    const double first = ms_since(t);
    if (!page.ok()) {
      std::fprintf(stderr, "find_references %lld at start: %s\n", static_cast<long long>(heaviest),
                   page.error().one_line().c_str());
      return 1;
    }
    t = Clock::now();
    (void)backend->find_references(heaviest, false, false, std::nullopt, 50, 0);
    const double again = ms_since(t);
    std::printf("at_start_references symbol=%lld population=%llu resolved=%llu rows=%zu first_ms=%.2f again_ms=%.2f "
                "serving_ms=%.0f checked_ms=%.0f\n",
                static_cast<long long>(heaviest), static_cast<unsigned long long>(page.value().counts.visible_total),
                static_cast<unsigned long long>(page.value().counts.visible_resolved.value_or(0)),
                page.value().rows.size(), first, again, serving_ms, checked_ms);
  }
  // VOSSIK_BENCH_START_ONLY=1: the page at start alone (a start measured
  // again, e.g. with the index out of the page cache).
  if (const char* only = std::getenv("VOSSIK_BENCH_START_ONLY"); only && std::string(only) == "1") return 0;
  McpProcess mcp(argv[1], argv[2], root);
  if (!vossik::bench::start_mcp_session(mcp, deadline)) return 1;
  {
    bool error = false;
    const auto t = Clock::now();
    (void)mcp.tool_text("find_references", {{"symbol_id", std::to_string(second_heaviest)}}, &error);
    std::printf("at_start_mcp_references symbol=%lld first_ms=%.2f after_start_ms=%.0f\n",
                static_cast<long long>(second_heaviest), error ? -1.0 : ms_since(t), ms_since(started));
  }
  if (!until_reconciled(*backend, deadline)) return 1;
  std::printf("start serving_ms=%.0f reconciled_ms=%.0f\n", serving_ms, ms_since(started));

  bool error = false;
  auto t0 = Clock::now();
  (void)mcp.tool_text("project_overview", Json::object(), &error);
  const double first_overview = ms_since(t0);
  if (error) {
    std::fprintf(stderr, "project_overview failed\n");
    return 1;
  }
  Timings later;
  for (int i = 0; i < 5; ++i) timed(later, [&] { (void)mcp.tool_text("project_overview", Json::object(), &error); });
  std::printf("overview first_ms=%.1f p50_ms=%.1f\n", first_overview, later.pct(0.5));
  {
    auto local = vossik::daemon::open_local_index(fs::path(root) / ".vossik" / "index.db", root);
    if (local.ok()) {
      auto& index = *local.value();
      const auto time_ms = [](auto&& call) {
        const auto t = Clock::now();
        (void)call();
        return ms_since(t);
      };
      const double stats_ms = time_ms([&] { return index.stats(); });
      const double entry_ms = time_ms([&] { return index.entry_points(); });
      const double top_ms = time_ms([&] { return index.top_referenced_symbols(10); });
      const double health_ms = time_ms([&] { return index.index_health(51); });
      std::printf("overview_parts stats_ms=%.1f entry_points_ms=%.1f top_referenced_ms=%.1f index_health_ms=%.1f\n",
                  stats_ms, entry_ms, top_ms, health_ms);
    }
  }

  // The pages at start, then again right after the commit: the heaviest
  // names are read again behind each commit, and a page asked before that
  // read ends reads its population from the index.
  const auto pages = [&](const char* label) {
    for (std::size_t i = 0; i + 1 < symbols.size(); i += 2) {
      const std::int64_t id = symbols[i];
      t0 = Clock::now();
      auto page = backend->find_references(id, false, false, std::nullopt, 50, 0);
      const double first = ms_since(t0);
      if (!page.ok()) {
        std::fprintf(stderr, "find_references %lld: %s\n", static_cast<long long>(id), page.error().one_line().c_str());
        return false;
      }
      t0 = Clock::now();
      (void)backend->find_references(id, false, false, std::nullopt, 50, 0);
      const double again = ms_since(t0);
      t0 = Clock::now();
      (void)mcp.tool_text("find_references", {{"symbol_id", std::to_string(symbols[i + 1])}}, &error);
      const double mcp_first = error ? -1 : ms_since(t0);
      std::printf("%s symbol=%lld population=%llu resolved=%llu rows=%zu first_ms=%.2f again_ms=%.2f "
                  "mcp_symbol=%lld mcp_first_ms=%.2f\n",
                  label, static_cast<long long>(id), static_cast<unsigned long long>(page.value().counts.visible_total),
                  static_cast<unsigned long long>(page.value().counts.visible_resolved.value_or(0)), page.value().rows.size(), first,
                  again, static_cast<long long>(symbols[i + 1]), mcp_first);
    }
    return true;
  };
  if (!pages("references")) return 1;
  if (!overview_after_a_commit(mcp, *backend, root, deadline)) return 1;
  if (!pages("after_commit_references")) return 1;
  return 0;
}
