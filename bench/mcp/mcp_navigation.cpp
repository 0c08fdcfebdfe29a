// The navigation tools end to end: `vossik-mcp` over standard input and
// output against a warm daemon, beside the same query asked of that daemon
// through the daemon client alone, so the MCP layer's own share shows.
// For two sets of a few hundred symbols picked from the index, the most
// referenced names and a seeded random sample of the symbols that have
// references (the typical symbol), p50 and p99 per tool and set, each with
// its goal and the ratio measured / goal (below 1 meets it):
//   find_references by id      p50 <= 5 ms, p99 <= 25 ms
//   get_symbol by id           p50 <= 3 ms
//   get_symbol by name         p50 <= 10 ms ("Container::name" when the row has a container)
//   find_callers, find_callees p50 <= 5 ms
//   MCP layer over the daemon call, p50 <= 1 ms (both asked a second time,
//   so neither pays for the daemon's first read of the symbol)
// and the server's processor time per call, which load disturbs less.
//
//   bench_mcp_navigation <vossik-mcp> <vossik-daemon> <project root> [symbols] [--dump]
//
// --dump prints, instead of timings, the replies of the reference tools for
// the symbols of both sets (pages walked by cursor, each filter and form), one line
// each without the blocks that name the build or the snapshot, so that two
// builds' answers over one index can be compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mcp_process.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

using vossik::bench::Json;
using vossik::bench::McpProcess;
using vossik::bench::start_mcp_beside_daemon_client;
using vossik::bench::Timings;
using vossik::bench::timed;
namespace fs = std::filesystem;

namespace {

// A reply as the dump compares it: without the blocks naming the build and
// the snapshot read, and a cursor without its snapshot token.
std::string comparable(Json reply) {
  for (const char* key : {"answer_provenance", "index_snapshot"}) reply.erase(key);
  if (auto c = reply.find("next_cursor"); c != reply.end() && c->is_string()) {
    const std::string text = c->get<std::string>();
    *c = text.substr(0, text.find('@'));
  }
  return reply.dump();
}

void dump_replies(McpProcess& mcp, std::int64_t id, const std::string& name_target) {
  auto line = [&](const std::string& tool, const Json& args) {
    bool error = false;
    Json reply = mcp.tool(tool, args, &error);
    std::printf("%s %s %s\n", tool.c_str(), args.dump().c_str(), comparable(reply).c_str());
    return reply;
  };
  const std::vector<Json> variants = {
      Json::object(),
      {{"limit", 7}},
      {{"exclude_tests", true}, {"resolution", "resolved"}, {"limit", 9}},
      {{"resolution", "name_fallback"}, {"limit", 200}},
      {{"exclude_tests", true}, {"response_format", "concise"}, {"limit", 13}},
      {{"limit", 0}},
  };
  for (const char* tool : {"find_references", "find_callers"}) {
    for (Json args : variants) {
      args["symbol_id"] = id;
      if (std::string(tool) == "find_references" && args.contains("limit") && args["limit"] == 7)
        args["include_definition"] = true;
      Json reply = line(tool, args);
      // Two more pages by cursor.
      for (int page = 0; page < 2 && reply.contains("next_cursor") && reply["next_cursor"].is_string(); ++page) {
        args["cursor"] = reply["next_cursor"];
        reply = line(tool, args);
      }
    }
  }
  line("find_references", {{"symbol_id", name_target}, {"limit", 5}});
  line("find_callers", {{"symbol_id", name_target}, {"limit", 5}});
  line("get_symbol", {{"id", id}});
  line("get_symbol", {{"id", name_target}});
}

void report(const char* tool, Timings& mcp, Timings& daemon, Timings& again, double goal_p50, double goal_p99) {
  const double p50 = mcp.pct(0.5), p99 = mcp.pct(0.99), d50 = daemon.pct(0.5), d99 = daemon.pct(0.99);
  const double a50 = again.pct(0.5);
  std::printf("%-22s vossik-mcp p50 %6.2f ms (goal <= %4.1f, ratio %.2f)  p99 %6.2f ms", tool, p50, goal_p50,
              p50 / goal_p50, p99);
  if (goal_p99 > 0) std::printf(" (goal <= %4.1f, ratio %.2f)", goal_p99, p99 / goal_p99);
  std::printf("\n%-22s asked again: daemon client p50 %6.2f ms  p99 %6.2f ms, vossik-mcp p50 %6.2f ms; MCP layer at p50 "
              "%+.2f ms (goal <= 1.0, ratio %.2f)\n",
              "", d50, d99, a50, a50 - d50, (a50 - d50) / 1.0);
}

struct Picked {
  std::int64_t id;
  std::string name_target;
};

// The row a name and kind stand for: the first one with references, else
// the first one.
std::optional<Picked> pick_row(vossik::daemon::IndexBackend& backend, const vossik::daemon::ReferencedSymbol& s) {
  auto rows = backend.search_symbols(s.name, s.kind, std::nullopt, std::nullopt, 20, 0);
  if (!rows.ok() || rows.value().rows.empty()) return std::nullopt;
  const auto& all = rows.value().rows;
  auto row = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.id && r.ref_count.value_or(0) > 0; });
  if (row == all.end()) row = all.begin();
  if (!row->id) return std::nullopt;
  return Picked{*row->id, row->container_name ? *row->container_name + "::" + row->name : row->name};
}

// Each tool for every symbol of the set: first through vossik-mcp (the
// end-to-end figure, which pays for the daemon's first read of the symbol),
// then the same query through the daemon client, then through vossik-mcp
// again, so that the MCP layer is the difference of two asks that find the
// daemon equally warm.
std::size_t time_set(const char* label, const std::vector<Picked>& picked, McpProcess& mcp,
                     vossik::daemon::IndexBackend& backend) {
  std::printf("-- %s: %zu symbols\n", label, picked.size());
  std::map<std::string, Timings> via_mcp, via_daemon, again;
  std::size_t errors = 0;
  const double cpu_before = mcp.cpu_ms();
  auto each = [&](const std::string& tool, const std::function<void(bool*)>& mcp_call,
                  const std::function<void()>& daemon_call) {
    bool error = false;
    timed(via_mcp[tool], [&] { mcp_call(&error); });
    errors += error;
    timed(via_daemon[tool], daemon_call);
    error = false;
    timed(again[tool], [&] { mcp_call(&error); });
    errors += error;
  };
  for (const Picked& p : picked) {
    each("find_references", [&](bool* e) { mcp.tool("find_references", {{"symbol_id", p.id}}, e); },
         [&] { (void)backend.find_references(p.id, false, false, std::nullopt, 50, 0); });
    each("get_symbol", [&](bool* e) { mcp.tool("get_symbol", {{"id", p.id}}, e); },
         [&] { (void)backend.get_symbol(p.id); });
    each("get_symbol (name)", [&](bool*) { mcp.tool("get_symbol", {{"id", p.name_target}}); },
         [&] {
           const auto colon = p.name_target.rfind(':');
           const auto leaf = p.name_target.substr(colon == std::string::npos ? 0 : colon + 1);
           (void)backend.search_symbols(leaf, std::nullopt, std::nullopt, std::nullopt, 500, 0);
           (void)backend.get_symbol(p.id);
         });
    each("find_callers", [&](bool* e) { mcp.tool("find_callers", {{"symbol_id", p.id}}, e); },
         [&] { (void)backend.find_callers(p.id, false, std::nullopt, 50, 0); });
    each("find_callees", [&](bool* e) { mcp.tool("find_callees", {{"symbol_id", p.id}}, e); },
         [&] { (void)backend.find_callees(p.id, false, 50, 0); });
  }
  auto row = [&](const char* shown, const std::string& tool, double goal_p50, double goal_p99) {
    report(shown, via_mcp[tool], via_daemon[tool], again[tool], goal_p50, goal_p99);
  };
  row("find_references", "find_references", 5, 25);
  row("get_symbol (id)", "get_symbol", 3, 0);
  row("get_symbol (name)", "get_symbol (name)", 10, 0);
  row("find_callers", "find_callers", 5, 0);
  row("find_callees", "find_callees", 5, 0);
  const double cpu = mcp.cpu_ms() - cpu_before;
  if (cpu_before >= 0 && !picked.empty())
    std::printf("vossik-mcp processor time per tool call: %.2f ms (all five tools, each asked twice, %zu calls)\n",
                cpu / static_cast<double>(10 * picked.size()), 10 * picked.size());
  return errors;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mcp_navigation <vossik-mcp> <vossik-daemon> <root> [symbols]\n");
    return 2;
  }
  const std::string root = fs::canonical(argv[3]).string();
  const std::size_t wanted = argc > 4 ? std::stoul(argv[4]) : 300;
  McpProcess mcp(argv[1], argv[2], root);
  auto connected = start_mcp_beside_daemon_client(mcp, root, argv[2]);
  if (!connected) return 1;
  auto& backend = *connected;

  // The most referenced names, each taken at its first row with references;
  // and a sample, drawn with a fixed seed, of every symbol with references.
  auto top = backend.top_referenced_symbols(wanted);
  auto every = backend.top_referenced_symbols(std::numeric_limits<std::uint32_t>::max());
  if (!top.ok() || !every.ok()) return 1;
  std::vector<Picked> most, sample;
  for (const auto& s : top.value())
    if (auto p = pick_row(backend, s)) most.push_back(std::move(*p));
  std::vector<vossik::daemon::ReferencedSymbol> drawn = std::move(every).value();
  std::mt19937_64 draw(33);
  std::shuffle(drawn.begin(), drawn.end(), draw);
  for (const auto& s : drawn) {
    if (sample.size() == wanted) break;
    if (auto p = pick_row(backend, s)) sample.push_back(std::move(*p));
  }
  if (argc > 5 && std::string(argv[5]) == "--dump") {
    for (const auto* set : {&most, &sample})
      for (const Picked& p : *set) dump_replies(mcp, p.id, p.name_target);
    return 0;
  }
  std::printf("== navigation tools over %s (%zu symbols with references)\n", root.c_str(), drawn.size());
  // The sample first: its symbols' first calls are not helped by lists the
  // most referenced ones had the daemon keep.
  std::size_t errors = time_set("random sample of symbols with references (seed 33)", sample, mcp, backend);
  errors += time_set("most referenced symbols", most, mcp, backend);
  std::printf("tool errors on id targets: %zu (goal: 0)\n", errors);
  return 0;
}
