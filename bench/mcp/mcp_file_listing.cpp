// `list_files` end to end: `vossik-mcp` over standard input and output
// against a warm daemon pages through the whole project at 200 rows, each
// page measuring its files on disk and scanning one directory, beside the
// same page asked of that daemon through the daemon client alone. Prints p50
// and p99 per page with the goal (<= 50 ms per page, measuring included) and
// the ratio measured / goal (below 1 meets it), the daemon-only time beside
// it and the ratio of the two, and the bytes read per page.
//
// Then `index_coverage` for up to a thousand paths on disk, listed and not,
// each verdict held against whether `list_files` listed the path.
//
//   bench_mcp_file_listing <vossik-mcp> <vossik-daemon> <project root> [passes]
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "mcp_process.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace fs = std::filesystem;
using vossik::bench::Clock;
using vossik::bench::Json;
using vossik::bench::McpProcess;
using vossik::bench::Timings;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mcp_file_listing <vossik-mcp> <vossik-daemon> <root> [passes]\n");
    return 2;
  }
  const std::string root = fs::canonical(argv[3]).string();
  const int passes = argc > 4 ? std::stoi(argv[4]) : 3;
  constexpr std::uint64_t kPage = 200;
  McpProcess mcp(argv[1], argv[2], root);
  auto client = vossik::bench::start_mcp_beside_daemon_client(mcp, root, argv[2]);
  if (!client) return 1;
  auto& backend = *client;

  Timings via_mcp, via_daemon;
  std::set<std::string> listed;
  std::vector<double> bytes_per_page;
  std::uint64_t rows = 0, unmeasured = 0, pages = 0, errors = 0, total = 0;
  for (int pass = 0; pass < passes; ++pass) {
    Json args = {{"path_glob", "*"}, {"limit", kPage}};
    std::uint64_t offset = 0;
    for (;;) {
      bool error = false;
      Json page;
      auto t0 = Clock::now();
      page = mcp.tool("list_files", args, &error);
      via_mcp.add(Clock::now() - t0);
      t0 = Clock::now();
      (void)backend.list_files("*", kPage, offset);
      via_daemon.add(Clock::now() - t0);
      if (error) {
        ++errors;
        break;
      }
      ++pages;
      total = page.value("total", std::uint64_t{0});
      double bytes = 0;
      for (const Json& row : page["results"]) {
        ++rows;
        listed.insert(row["path"].get<std::string>());
        if (row.contains("bytes")) bytes += row["bytes"].get<double>();
        else ++unmeasured;
      }
      bytes_per_page.push_back(bytes);
      offset += page["results"].size();
      if (!page["next_cursor"].is_string()) break;
      args["cursor"] = page["next_cursor"];
    }
  }
  // The same call counting only (no rows, no measuring, no scan): what a
  // page costs beyond it is the rows, their measuring and the scan.
  Timings counting;
  for (std::uint64_t i = 0; i < pages; ++i) {
    auto t0 = Clock::now();
    mcp.tool("list_files", {{"path_glob", "*"}, {"limit", 0}});
    counting.add(Clock::now() - t0);
  }
  std::sort(bytes_per_page.begin(), bytes_per_page.end());
  const double p50 = via_mcp.pct(0.5), p99 = via_mcp.pct(0.99), d50 = via_daemon.pct(0.5), d99 = via_daemon.pct(0.99);
  std::printf("== list_files over %s: %llu files, %llu pages of %llu rows in %d passes\n", root.c_str(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(pages),
              static_cast<unsigned long long>(kPage), passes);
  std::printf("list_files page  vossik-mcp p50 %7.2f ms (goal <= 50.0, ratio %.2f)  p99 %7.2f ms (goal <= 50.0, ratio %.2f)\n",
              p50, p50 / 50.0, p99, p99 / 50.0);
  std::printf("                 daemon only p50 %7.2f ms  p99 %7.2f ms; vossik-mcp / daemon only at p50 %.1fx\n", d50,
              d99, d50 > 0 ? p50 / d50 : 0.0);
  std::printf("                 vossik-mcp counting only (limit 0) p50 %7.2f ms\n", counting.pct(0.5));
  if (!bytes_per_page.empty())
    std::printf("bytes read per page: p50 %.0f, max %.0f; rows without a measurement: %llu of %llu\n",
                bytes_per_page[bytes_per_page.size() / 2], bytes_per_page.back(),
                static_cast<unsigned long long>(unmeasured), static_cast<unsigned long long>(rows));
  std::printf("tool errors: %llu (goal: 0)\n", static_cast<unsigned long long>(errors));

  std::vector<std::string> on_disk;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == ".vossik") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) on_disk.push_back(fs::relative(it->path(), root).string());
  }
  std::shuffle(on_disk.begin(), on_disk.end(), std::mt19937(7));
  if (on_disk.size() > 1000) on_disk.resize(1000);
  Timings coverage;
  std::uint64_t disagreements = 0, coverage_errors = 0, indexed = 0;
  for (const std::string& path : on_disk) {
    bool error = false;
    auto t0 = Clock::now();
    Json verdict = mcp.tool("index_coverage", {{"path", path}}, &error);
    coverage.add(Clock::now() - t0);
    if (error) {
      ++coverage_errors;
      continue;
    }
    const bool says_indexed = verdict.value("verdict", "") == "indexed";
    indexed += says_indexed;
    if (says_indexed != (listed.count(path) > 0)) {
      ++disagreements;
      if (disagreements <= 5) std::printf("  disagreement: %s %s\n", path.c_str(), verdict.value("reason", "").c_str());
    }
  }
  std::printf("index_coverage over %zu paths on disk (%llu indexed): p50 %.2f ms, tool errors %llu, verdicts "
              "disagreeing with list_files %llu (goal: 0)\n",
              on_disk.size(), static_cast<unsigned long long>(indexed), coverage.pct(0.5),
              static_cast<unsigned long long>(coverage_errors), static_cast<unsigned long long>(disagreements));
  return errors == 0 && coverage_errors == 0 && disagreements == 0 ? 0 : 1;
}
