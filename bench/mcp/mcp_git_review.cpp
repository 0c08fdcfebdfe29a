// The git review tools' parts that the MCP session cannot show, over a tree
// a daemon serves (driven by bench/drivers/git_review.mjs):
//   git_diff alone, 20 runs: p50, the git processes of one call and their time
//   the computation in-process, 20 runs: p50, and its daemon calls by method
//   the base outlines: one git process and one parse at a time, against one
//     batch child, and against the prefetch the computation uses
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

#include "../common/bench_support.hpp"
#include "git/base_outline_internal.hpp"
#include "git/blob_batch_internal.hpp"
#include "git/git_diff_internal.hpp"
#include "git/git_runner_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "tools/git_review/review_diff_internal.hpp"
#include "vossik/core/workspace_identity.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/testing/test_index_backend.hpp"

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
  auto counting = std::make_shared<vossik::testing::TestBackend>();
  std::uint64_t get_symbol_calls = 0, impact_calls = 0;
  counting->on_get_symbol = [&, inner](std::int64_t id) {
    ++get_symbol_calls;
    return inner->get_symbol(id);
  };
  counting->on_change_impact = [&, inner](std::vector<std::int64_t> seeds, std::uint32_t depth, std::string roles,
                                          std::uint64_t limit) {
    ++impact_calls;
    return inner->change_impact(std::move(seeds), depth, std::move(roles), limit);
  };
  // Where one computation spends its time: the daemon calls by method,
  // timed around the real backend; the rest is git and the outline parses.
  struct Calls {
    std::uint64_t count = 0;
    double ms = 0;
  };
  Calls names_calls, overlap_calls, claims_calls;
  auto timed = [](Calls& calls, auto&& body) {
    auto start = bench::Clock::now();
    auto result = body();
    ++calls.count;
    calls.ms += bench::ms_since(start);
    return result;
  };
  counting->on_symbols_overlapping = [&, inner](std::string path, std::vector<daemon::LineRange> ranges) {
    return timed(overlap_calls, [&] { return inner->symbols_overlapping(std::move(path), std::move(ranges)); });
  };
  counting->on_symbol_names = [&, inner](std::string path) {
    return timed(names_calls, [&] { return inner->symbol_names(std::move(path)); });
  };
  counting->on_path_claims = [&, inner](std::vector<std::string> paths) {
    return timed(claims_calls, [&] { return inner->path_claims(std::move(paths)); });
  };
  ChangedSymbolsProject project{"primary", counting, root, core::read_workspace_id(root)};
  std::vector<double> compute_times;
  std::variant<ChangedSymbolsReport, ToolError> report;
  for (int i = 0; i < kRuns; ++i) {
    names_calls = overlap_calls = claims_calls = Calls{};
    auto start = bench::Clock::now();
    report = compute_changed_symbols_in(project, "HEAD", false);
    compute_times.push_back(bench::ms_since(start));
    bench::check(std::holds_alternative<ChangedSymbolsReport>(report), "compute_changed_symbols_in");
  }
  std::printf("changed_symbols computation in-process      p50 %8.1f ms   first run (no outline kept) %.1f ms   of "
              "the last run: %llu symbol_names calls %.1f ms, %llu symbols_overlapping calls %.1f ms, %llu path_claims "
              "calls %.1f ms\n",
              bench::median(compute_times), compute_times.front(), static_cast<unsigned long long>(names_calls.count), names_calls.ms,
              static_cast<unsigned long long>(overlap_calls.count), overlap_calls.ms,
              static_cast<unsigned long long>(claims_calls.count), claims_calls.ms);
  {
    // The base reads one computation makes, each timed on its own.
    auto diff = git_diff(root, "HEAD", false);
    bench::check(diff.ok(), "git_diff");
    std::size_t reads = 0;
    double read_ms = 0, parse_ms = 0;
    for (const auto& file : diff->files) {
      if (file.change.kind != DiffChange::Kind::Modified) continue;
      auto start = bench::Clock::now();
      auto bytes = git_cat_blob(root, diff->base_oid + ":./" + file.path, MAX_FILE_BYTES);
      read_ms += bench::ms_since(start);
      if (!bytes) continue;
      ++reads;
      start = bench::Clock::now();
      (void)outline_parse_task(file.path, std::move(*bytes));
      parse_ms += bench::ms_since(start);
    }
    std::printf("base outlines one at a time: %zu files, %.1f ms reading (one git process each), %.1f ms parsing\n",
                reads, read_ms, parse_ms);
    // The same reads through one batch child, and the whole phase as the
    // computation runs it now (read and parsed ahead on worker threads).
    std::vector<std::optional<BaseOutlinePrefetch::Request>> requests;
    auto start = bench::Clock::now();
    {
      GitBlobReader reader(root, MAX_FILE_BYTES);
      for (const auto& file : diff->files) {
        if (file.change.kind != DiffChange::Kind::Modified) continue;
        (void)reader.read(diff->base_oid + ":./" + file.path);
        requests.push_back(BaseOutlinePrefetch::Request{file.path, true});
      }
    }
    const double batch_ms = bench::ms_since(start);
    forget_kept_outlines();
    start = bench::Clock::now();
    {
      BaseOutlinePrefetch prefetch(root, diff->base_oid, requests);
      for (std::size_t i = 0; i < requests.size(); ++i) (void)prefetch.take(i);
    }
    const double prefetch_ms = bench::ms_since(start);
    start = bench::Clock::now();
    {
      BaseOutlinePrefetch prefetch(root, diff->base_oid, requests);
      for (std::size_t i = 0; i < requests.size(); ++i) (void)prefetch.take(i);
    }
    const double kept_ms = bench::ms_since(start);
    std::printf("base reads through one batch child: %.1f ms (ratio to one process each %.2f); read and parsed ahead: "
                "%.1f ms (ratio to one at a time %.2f); again, with the parsed outlines kept: %.1f ms (ratio %.2f)\n",
                batch_ms, batch_ms / read_ms, prefetch_ms, prefetch_ms / (read_ms + parse_ms), kept_ms,
                kept_ms / (read_ms + parse_ms));
  }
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
