// The orientation tools end to end: `vossik-mcp` over standard input and
// output against a warm daemon, beside the index calls the tools make asked
// of that daemon through the daemon client alone, so the MCP layer's share
// shows. Each figure with its goal and the ratio measured / goal (below 1
// meets it):
//   repo_map of the whole project at budget 1500, ranking warm   p50 <= 200 ms
//     (the first call, which may rank cold, printed separately; with the
//     `tokens_used` of the reply, its budget, and the estimate of the whole
//     reply text, ceil(characters / 4), beside it)
//   project_overview                                              p50 <= 100 ms
//     (the first call printed separately)
//
//   bench_mcp_orientation <vossik-mcp> <vossik-daemon> <project root> [rounds]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "mcp_process.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

using vossik::bench::Clock;
using vossik::bench::Json;
using vossik::bench::McpProcess;
using vossik::bench::start_mcp_beside_daemon_client;
using vossik::bench::Timings;
using vossik::bench::timed;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void report(const char* tool, Timings& mcp, Timings& daemon, double goal_p50) {
  const double p50 = mcp.pct(0.5), p99 = mcp.pct(0.99), d50 = daemon.pct(0.5);
  std::printf("%-18s vossik-mcp p50 %8.2f ms (goal <= %5.1f, ratio %.2f)  p99 %8.2f ms\n", tool, p50, goal_p50,
              p50 / goal_p50, p99);
  std::printf("%-18s daemon client p50 %8.2f ms; vossik-mcp / daemon client at p50: %.2f (MCP layer %+.2f ms)\n", "",
              d50, d50 > 0 ? p50 / d50 : 0.0, p50 - d50);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mcp_orientation <vossik-mcp> <vossik-daemon> <root> [rounds]\n");
    return 2;
  }
  const std::string root = fs::canonical(argv[3]).string();
  const std::size_t rounds = argc > 4 ? std::stoul(argv[4]) : 30;
  McpProcess mcp(argv[1], argv[2], root);
  auto connected = start_mcp_beside_daemon_client(mcp, root, argv[2]);
  if (!connected) return 1;
  auto& backend = *connected;
  std::printf("== orientation tools over %s: %zu rounds\n", root.c_str(), rounds);

  bool error = false;
  auto t0 = Clock::now();
  std::string first = mcp.tool_text("repo_map", {{"token_budget", 1500}}, &error);
  const double first_ms = ms_since(t0);
  if (error) {
    std::fprintf(stderr, "repo_map failed: %s\n", first.c_str());
    return 1;
  }
  // The first overview may find the daemon's per-snapshot figures cold.
  t0 = Clock::now();
  (void)mcp.tool_text("project_overview", Json::object(), &error);
  const double first_overview_ms = ms_since(t0);
  if (error) {
    std::fprintf(stderr, "project_overview failed\n");
    return 1;
  }
  Timings map_mcp, map_daemon, overview_mcp, overview_daemon;
  Timings stats_call, entry_points_call, top_call, health_call;
  std::string map_text;
  std::size_t errors = 0;
  for (std::size_t i = 0; i < rounds; ++i) {
    timed(map_mcp, [&] { map_text = mcp.tool_text("repo_map", {{"token_budget", 1500}}, &error); });
    errors += error;
    timed(map_daemon, [&] { (void)backend.repo_map({}, 200); });
    timed(overview_mcp, [&] { (void)mcp.tool_text("project_overview", Json::object(), &error); });
    errors += error;
    timed(overview_daemon, [&] {
      timed(stats_call, [&] { (void)backend.stats(); });
      timed(entry_points_call, [&] { (void)backend.entry_points(); });
      timed(top_call, [&] { (void)backend.top_referenced_symbols(10); });
      timed(health_call, [&] { (void)backend.index_health(51); });
    });
  }
  std::printf("repo_map first call %8.2f ms (ranking possibly cold)\n", first_ms);
  report("repo_map", map_mcp, map_daemon, 200);
  const Json map = Json::parse(map_text);
  const std::uint64_t used = map.value("tokens_used", 0), budget = map.value("token_budget", 0);
  const std::size_t reply_tokens = (characters(map_text) + 3) / 4;
  std::printf("repo_map tokens_used %llu of token_budget %llu (within: %s); whole reply text %zu tokens "
              "(%.2f x tokens_used; the reply as sent also carries the envelope)\n",
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(budget),
              used <= budget ? "yes" : "NO", reply_tokens, used ? double(reply_tokens) / double(used) : 0.0);
  std::printf("project_overview first call %8.2f ms (the daemon's figures possibly cold)\n", first_overview_ms);
  report("project_overview", overview_mcp, overview_daemon, 100);
  std::printf("%-18s where the daemon time goes, p50: stats %.2f ms, entry_points %.2f ms, top_referenced_symbols "
              "%.2f ms, index_health %.2f ms\n",
              "", stats_call.pct(0.5), entry_points_call.pct(0.5), top_call.pct(0.5), health_call.pct(0.5));
  std::printf("tool errors: %zu (goal: 0)\n", errors);
  return errors == 0 ? 0 : 1;
}
