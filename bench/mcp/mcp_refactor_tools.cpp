// The refactoring and dependency tools end to end: `vossik-mcp` over
// standard input and output against a warm daemon, beside the same index
// calls its handler makes asked of that daemon through the daemon client
// alone, so the MCP layer's own share shows. For the most referenced
// symbols of the index, p50 and p99 per tool and the ratio of the two p50s;
// the goals:
//   safe_delete, check_rename, change_impact (depth 20), explain_dependency,
//   resolution_gaps: the MCP layer over the daemon calls, p50 <= 1 ms
//   get_dependencies                                     p50 <= 5 ms
//
//   bench_mcp_refactor_tools <vossik-mcp> <vossik-daemon> <project root> [symbols]
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mcp_process.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vossik::bench;

void report(const char* tool, Timings& mcp, Timings& daemon, double goal_p50) {
  const double p50 = mcp.pct(0.5), p99 = mcp.pct(0.99), d50 = daemon.pct(0.5), d99 = daemon.pct(0.99);
  std::printf("%-20s vossik-mcp p50 %7.2f ms  p99 %7.2f ms | daemon calls alone p50 %7.2f ms  p99 %7.2f ms | "
              "mcp/daemon p50 ratio %.2f\n",
              tool, p50, p99, d50, d99, d50 > 0 ? p50 / d50 : 0.0);
  std::printf("%-20s MCP layer at p50 %+.2f ms (goal <= 1.0, ratio %.2f)", "", p50 - d50, (p50 - d50) / 1.0);
  if (goal_p50 > 0) std::printf("; p50 goal <= %.1f ms, ratio %.2f", goal_p50, p50 / goal_p50);
  std::printf("\n");
}

bool plain_identifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mcp_refactor_tools <vossik-mcp> <vossik-daemon> <root> [symbols]\n");
    return 2;
  }
  const std::string root = fs::canonical(argv[3]).string();
  const std::size_t wanted = argc > 4 ? std::stoul(argv[4]) : 100;
  McpProcess mcp(argv[1], argv[2], root);
  auto connected = start_mcp_beside_daemon_client(mcp, root, argv[2]);
  if (!connected) return 1;
  auto& backend = *connected;

  // The much-used symbols, each at its first row.
  auto top = backend.top_referenced_symbols(wanted);
  if (!top.ok()) return 1;
  std::vector<vossik::daemon::SymbolRow> picked;
  // (The most referenced names are often imported ones: their first rows are
  // import rows without an id, so the first declaration is taken.)
  for (const auto& s : top.value()) {
    auto rows = backend.search_symbols(s.name, std::nullopt, std::nullopt, std::nullopt, 20, 0);
    if (!rows.ok()) continue;
    for (const auto& row : rows.value().rows) {
      if (!row.id || row.kind == "import") continue;
      picked.push_back(row);
      break;
    }
  }
  // An index whose references never resolved ranks nothing: then the
  // symbols of its first files, in outline order.
  if (picked.size() < 2) {
    auto files = backend.list_files("*", 200, 0);
    for (const auto& file : files.ok() ? files.value().rows : std::vector<vossik::daemon::FileListRow>{}) {
      auto outline = backend.file_outline(file.path, false, 5, 0);
      if (!outline.ok()) continue;
      for (const auto& row : outline.value().rows)
        if (row.id && row.kind != "import" && picked.size() < wanted) picked.push_back(row);
    }
  }
  if (picked.size() < 2) {
    std::fprintf(stderr, "too few symbols: %zu of %zu referenced names\n", picked.size(), top.value().size());
    return 1;
  }
  std::printf("== refactoring tools over %s: %zu symbols\n", root.c_str(), picked.size());

  std::map<std::string, Timings> via_mcp, via_daemon;
  std::size_t errors = 0;
  auto call = [&](const char* tool, Json args) {
    bool error = false;
    timed(via_mcp[tool], [&] { mcp.tool(tool, std::move(args), &error); });
    errors += error;
  };
  // The index calls each handler makes, in its order.
  const std::string project = "primary";
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const auto& row = picked[i];
    const std::int64_t id = *row.id;
    call("safe_delete", {{"symbol_id", id}});
    timed(via_daemon["safe_delete"], [&] { (void)backend.safe_delete(id); });

    const std::string new_name = plain_identifier(row.name) ? row.name + "_renamed" : "renamed_symbol";
    call("check_rename", {{"symbol_id", id}, {"new_name", new_name}});
    timed(via_daemon["check_rename"], [&] {
      (void)backend.get_symbol(id);
      (void)backend.check_rename(id, new_name);
    });

    call("change_impact", {{"symbol_ids", {id}}, {"max_depth", 20}});
    timed(via_daemon["change_impact"], [&] { (void)backend.change_impact({id}, 20, "all", 200); });

    const std::int64_t to = *picked[(i + 1) % picked.size()].id;
    call("explain_dependency", {{"from", id}, {"to", to}});
    timed(via_daemon["explain_dependency"], [&] { (void)backend.explain_dependency(id, to, false); });

    call("resolution_gaps", Json::object());
    timed(via_daemon["resolution_gaps"],
          [&] { (void)backend.resolution_gaps(std::nullopt, std::nullopt, false, 25); });

    call("get_dependencies", {{"target", row.path}});
    timed(via_daemon["get_dependencies"], [&] {
      (void)backend.symbols_overlapping(row.path, {});
      (void)backend.read_content_revision();
      (void)backend.imports_of(row.path, 50, 0);
      (void)backend.importers_of_file(row.path, 50, 0);
    });
  }
  report("safe_delete", via_mcp["safe_delete"], via_daemon["safe_delete"], 0);
  report("check_rename", via_mcp["check_rename"], via_daemon["check_rename"], 0);
  report("change_impact (d20)", via_mcp["change_impact"], via_daemon["change_impact"], 0);
  report("explain_dependency", via_mcp["explain_dependency"], via_daemon["explain_dependency"], 0);
  report("resolution_gaps", via_mcp["resolution_gaps"], via_daemon["resolution_gaps"], 0);
  report("get_dependencies", via_mcp["get_dependencies"], via_daemon["get_dependencies"], 5);
  std::printf("tool errors: %zu (goal: 0; explain_dependency between unrelated symbols is a normal reply)\n", errors);
  return 0;
}
