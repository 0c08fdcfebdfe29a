// The git review tools' parts that the MCP session cannot show, over a tree
// a daemon serves (driven by bench/git_review.mjs):
//   git_diff alone, 20 runs: p50, the git processes of one call and their time
//   one review_diff analysis: its get_symbol and change_impact calls
//
//   bench_mcp_git_review <root> <vossik-daemon>      the timings
//   bench_mcp_git_review <root> --count-git          one git_diff, its processes
// The git processes are counted by the wrapper the driver puts first on the
// search path for --count-git (it costs a shell per process, so the timed
// runs go without it); it appends one line (the process's nanoseconds) per
// run to $VOSSIK_BENCH_GIT_LOG.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../mcp-server/tests/test_index_backend.hpp"
#include "bench_support.hpp"
#include "git/git_diff_internal.hpp"
#include "tools/changed_symbols_internal.hpp"
#include "tools/review_diff_internal.hpp"
#include "vossik/core/workspace_identity.hpp"
#include "vossik/daemon/rpc_index.hpp"

using namespace vossik;
using namespace vossik::mcp_server;
namespace fs = std::filesystem;

namespace {

// The process times the wrapper logged, in ms.
std::vector<double> git_runs(const char* log) {
  std::vector<double> runs;
  if (log == nullptr) return runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) runs.push_back(std::strtod(line.c_str(), nullptr) / 1e6);
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_mcp_git_review <root> <vossik-daemon>\n");
    return 2;
  }
  const fs::path root = fs::canonical(argv[1]);
  const char* log = std::getenv("VOSSIK_BENCH_GIT_LOG");
  constexpr int kRuns = 20;

  if (std::string(argv[2]) == "--count-git") {
    const std::size_t before = git_runs(log).size();
    auto diff = git_diff(root, "HEAD", false);
    bench::check(diff.ok(), "git_diff");
    const std::vector<double> runs = git_runs(log);
    double process_ms = 0;
    for (std::size_t i = before; i < runs.size(); ++i) process_ms += runs[i];
    std::printf("git_diff alone: %zu git processes per call, %.1f ms of their time (wrapper included)\n",
                runs.size() - before, process_ms);
    return 0;
  }

  std::vector<double> times;
  std::size_t files = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = bench::Clock::now();
    auto diff = git_diff(root, "HEAD", false);
    times.push_back(bench::ms_since(start));
    bench::check(diff.ok(), "git_diff");
    files = diff->files.size();
  }
  std::printf("git_diff alone (%zu files)                 p50 %8.1f ms\n", files, bench::median(times));

  auto daemon = daemon::connect_daemon_backend(root, root / ".vossik" / "index.db", argv[2]);
  bench::check(daemon.ok(), "connecting to the daemon");
  std::shared_ptr<daemon::IndexBackend> inner = std::move(daemon).value();
  auto counting = std::make_shared<testing_backend::TestBackend>();
  std::uint64_t get_symbol_calls = 0, impact_calls = 0;
  counting->on_symbols_overlapping = [inner](std::string path, std::vector<daemon::LineRange> ranges) {
    return inner->symbols_overlapping(std::move(path), std::move(ranges));
  };
  counting->on_symbol_names = [inner](std::string path) { return inner->symbol_names(std::move(path)); };
  counting->on_path_claims = [inner](std::vector<std::string> paths) { return inner->path_claims(std::move(paths)); };
  counting->on_get_symbol = [&, inner](std::int64_t id) {
    ++get_symbol_calls;
    return inner->get_symbol(id);
  };
  counting->on_change_impact = [&, inner](std::vector<std::int64_t> seeds, std::uint32_t depth, std::string roles,
                                          std::uint64_t limit) {
    ++impact_calls;
    return inner->change_impact(std::move(seeds), depth, std::move(roles), limit);
  };
  ChangedSymbolsProject project{"primary", counting, root, core::read_workspace_id(root)};
  auto report = compute_changed_symbols_in(project, "HEAD", false);
  bench::check(std::holds_alternative<ChangedSymbolsReport>(report), "compute_changed_symbols_in");
  auto start = bench::Clock::now();
  auto outcome = review_changes(std::get<ChangedSymbolsReport>(report), *counting);
  const double review_ms = bench::ms_since(start);
  bench::check(std::holds_alternative<ReviewOutcome>(outcome), "review_changes");
  std::printf("review_diff analysis of %llu changed symbols   %8.1f ms   %llu get_symbol calls, %llu change_impact "
              "calls\n",
              static_cast<unsigned long long>(std::get<ChangedSymbolsReport>(report).total_symbols), review_ms,
              static_cast<unsigned long long>(get_symbol_calls), static_cast<unsigned long long>(impact_calls));
  return 0;
}
