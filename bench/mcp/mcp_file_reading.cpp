// The file tools end to end: `read_code` and `file_outline` through
// `vossik-mcp` over standard input and output against a warm daemon, beside
// the same index calls asked of that daemon through the daemon client
// alone, so the MCP layer's own share shows. Goals, with the ratio measured /
// goal (below 1 meets it):
//   read_code of a symbol            p50 <= 5 ms
//   read_code of a 200-line range    p50 <= 5 ms
//   file_outline of the file with the most symbols, shrinking included, <= 20 ms
// and how many times that outline's page was written while it was fitted to
// its token budget.
//
//   bench_mcp_file_reading <vossik-mcp> <vossik-daemon> <project root> [symbols] [outline calls]
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "mcp_process.hpp"
#include "support/stable_handles_internal.hpp"
#include "tools/files/file_outline_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace fs = std::filesystem;
using vossik::bench::Json;
using vossik::bench::McpProcess;
using vossik::bench::start_mcp_beside_daemon_client;
using vossik::bench::timed;
using vossik::bench::Timings;

namespace {

void report(const char* what, Timings& mcp, Timings& daemon, double goal_p50) {
  const double p50 = mcp.pct(0.5), p99 = mcp.pct(0.99), d50 = daemon.pct(0.5), d99 = daemon.pct(0.99);
  std::printf("%-26s vossik-mcp p50 %6.2f ms (goal <= %4.1f, ratio %.2f)  p99 %6.2f ms\n", what, p50, goal_p50,
              p50 / goal_p50, p99);
  std::printf("%-26s daemon client p50 %6.2f ms  p99 %6.2f ms; vossik-mcp / daemon at p50 %.2f\n", "", d50, d99,
              d50 > 0 ? p50 / d50 : 0.0);
}

std::optional<std::string> workspace_id(const std::string& root) {
  std::ifstream in(fs::path(root) / ".vossik" / "workspace-id");
  std::string id;
  if (!(in >> id)) return std::nullopt;
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_mcp_file_reading <vossik-mcp> <vossik-daemon> <root> [symbols] [outline calls]\n");
    return 2;
  }
  const std::string root = fs::canonical(argv[3]).string();
  const std::size_t wanted = argc > 4 ? std::stoul(argv[4]) : 300;
  const std::size_t outline_calls = argc > 5 ? std::stoul(argv[5]) : 100;
  McpProcess mcp(argv[1], argv[2], root);
  auto connected = start_mcp_beside_daemon_client(mcp, root, argv[2]);
  if (!connected) return 1;
  auto& backend = *connected;

  // The symbols: the most referenced names, each at its first row.
  auto top = backend.top_referenced_symbols(wanted);
  if (!top.ok()) return 1;
  std::vector<vossik::daemon::SymbolRow> picked;
  for (const auto& s : top.value()) {
    auto rows = backend.search_symbols(s.name, s.kind, std::nullopt, std::nullopt, 1, 0);
    if (rows.ok() && !rows.value().rows.empty() && rows.value().rows[0].id) picked.push_back(rows.value().rows[0]);
  }
  // Too few referenced symbols (a resolver pass still running, or a corpus
  // of few calls): functions in index order make up the rest.
  if (picked.size() < wanted) {
    auto more = backend.search_symbols_ex("", std::string("function"), std::nullopt, std::nullopt,
                                          wanted - picked.size(), 0);
    if (more.ok())
      for (auto& row : more.value().rows)
        if (row.id) picked.push_back(std::move(row));
  }
  std::printf("== file tools over %s: %zu symbols\n", root.c_str(), picked.size());

  std::map<std::string, Timings> via_mcp, via_daemon;
  std::size_t errors = 0;
  for (const auto& row : picked) {
    const std::string abs = (fs::path(root) / row.path).string();
    bool error = false;
    timed(via_mcp["symbol"], [&] { mcp.tool("read_code", {{"target", *row.id}}, &error); });
    errors += error;
    timed(via_daemon["symbol"], [&] {
      (void)backend.get_symbol(*row.id);
      (void)backend.read_span(abs, row.start_line, row.end_line, 3);
      (void)backend.symbols_overlapping(row.path, {});
    });
    timed(via_mcp["range"], [&] { mcp.tool("read_code", {{"target", row.path + ":1-200"}}, &error); });
    errors += error;
    timed(via_daemon["range"], [&] { (void)backend.read_span(abs, 1, 200, 3); });
  }
  report("read_code (symbol id)", via_mcp["symbol"], via_daemon["symbol"], 5);
  report("read_code (200 lines)", via_mcp["range"], via_daemon["range"], 5);
  std::printf("read_code tool errors: %zu (goal: 0)\n", errors);

  // The file with the most symbols.
  std::string largest;
  std::int64_t most = -1;
  for (std::uint64_t offset = 0;; offset += 500) {
    auto page = backend.list_files("*", 500, offset);
    if (!page.ok() || page.value().rows.empty()) break;
    for (const auto& f : page.value().rows)
      if (f.symbols > most) most = f.symbols, largest = f.path;
  }
  if (largest.empty()) return 0;
  Timings outline_mcp, outline_daemon;
  std::size_t degraded = 0;
  for (std::size_t i = 0; i < outline_calls; ++i) {
    Json reply;
    timed(outline_mcp, [&] { reply = mcp.tool("file_outline", {{"path", largest}}); });
    degraded += reply.contains("degraded");
    timed(outline_daemon, [&] { (void)backend.file_outline(largest, false, 100, 0); });
  }
  std::printf("== file_outline of %s (%lld symbols), %zu calls, %zu degraded\n", largest.c_str(),
              static_cast<long long>(most), outline_calls, degraded);
  report("file_outline", outline_mcp, outline_daemon, 20);

  // The same page fitted here, to count its writes.
  auto page = backend.file_outline(largest, false, 100, 0);
  if (page.ok()) {
    const auto workspace = workspace_id(root);
    for (auto& row : page.value().rows) vossik::mcp_server::attach_stable_handle(row, workspace, "primary");
    vossik::mcp_server::OutlinePageInput input{std::move(page.value().rows), vossik::mcp_server::ResponseFormat::detailed,
                                               0, 100, page.value().total, std::nullopt};
    const auto fitted = vossik::mcp_server::fit_outline_page(std::move(input));
    std::printf("file_outline page written %zu times while fitting (%zu bytes sent)\n", fitted.pages_written,
                fitted.text.size());
  }
  return 0;
}
