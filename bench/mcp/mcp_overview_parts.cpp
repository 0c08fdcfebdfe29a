// The index reads `project_overview` is made of, each asked first of a fresh
// in-process index (nothing kept from an earlier read, as after a daemon's
// start), with the sum beside the first overview's goal. Without a daemon,
// so that each part is timed alone and parts can be profiled one at a time
// (`--only health` etc.).
//
//   bench_mcp_overview_parts <index.db> <root> [--runs N] [--only stats|entries|top|health]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vossik/daemon/index_backend.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFirstOverviewGoalMs = 1000.0;
constexpr std::uint64_t kOverviewHealthAsked = 51;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_mcp_overview_parts <index.db> <root> [--runs N] [--only PART]\n");
    return 2;
  }
  const fs::path db = argv[1];
  const fs::path root = argv[2];
  int runs = 3;
  std::string only;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const char* names[] = {"stats", "entries", "top", "health"};
  std::vector<double> samples[4];
  for (int run = 0; run < runs; ++run) {
    auto local = vossik::daemon::open_local_index(db, root);
    if (!local.ok()) {
      std::fprintf(stderr, "could not open %s: %s\n", db.c_str(), local.error().one_line().c_str());
      return 1;
    }
    auto& index = *local.value();
    for (int part = 0; part < 4; ++part) {
      if (!only.empty() && only != names[part]) continue;
      const auto t0 = Clock::now();
      bool ok = true;
      switch (part) {
        case 0: ok = index.stats().ok(); break;
        case 1: ok = index.entry_points().ok(); break;
        case 2: ok = index.top_referenced_symbols(10).ok(); break;
        default: ok = index.index_health(kOverviewHealthAsked).ok(); break;
      }
      samples[part].push_back(ms_since(t0));
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", names[part]);
        return 1;
      }
    }
  }
  double sum = 0;
  std::printf("overview_parts runs=%d", runs);
  for (int part = 0; part < 4; ++part) {
    if (samples[part].empty()) continue;
    const double m = median(samples[part]);
    sum += m;
    std::printf(" %s_ms=%.1f", names[part], m);
  }
  std::printf(" sum_ms=%.1f goal_first_overview_ms<=%.0f\n", sum, kFirstOverviewGoalMs);
  for (int part = 0; part < 4; ++part) {
    if (samples[part].empty()) continue;
    std::printf("  %s samples:", names[part]);
    for (double s : samples[part]) std::printf(" %.1f", s);
    std::printf("\n");
  }
  return 0;
}
