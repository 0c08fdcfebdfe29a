// The daemon client's cost over the raw framing, on the same daemon.
//
//   bench_rpc_daemon_client <port> <token> [rpc-index]
//
// 1. `health` round trips, raw frames and through `DaemonClient::call`
//    interleaved: p50 of each and what the client adds (goal: at most 50 µs).
// 2. 64 clients, 10,000 `health` calls each through `DaemonClient::call`:
//    errors (goal: none), throughput, p50 and p99 per call.
// 3. `RpcIndex` over the raw `DaemonClient::call` of the same method and
//    parameters on the same connection, interleaved, for every typed status
//    and query operation (pages of at most 50 rows, on a much-referenced
//    symbol of the index): what the typed operation adds at p50 (goal: at
//    most 1 ms) and p99, in wall time and in this thread's CPU time (the
//    client's own work: a slow query's wall times vary by more than the
//    client adds). Each operation gets about 8 s.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_client_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "server/frame_socket_internal.hpp"
#include "../common/bench_support.hpp"

namespace {

using namespace vossik::daemon;
using Clock = std::chrono::steady_clock;
using Json = rpc::Json;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// CPU time of the calling thread: the client's own work, without the
// daemon's time it waits through.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

using bench::percentile;

std::optional<FrameSocket> open_socket(std::uint16_t port) {
  auto s = FrameSocket::connect(port, Clock::now() + std::chrono::seconds(5));
  if (!s.ok()) return std::nullopt;
  return std::move(s).value();
}

// A client over an open connection, as the MCP server's attach makes one.
std::unique_ptr<DaemonClient> open_client(std::uint16_t port, const std::string& token) {
  auto socket = open_socket(port);
  if (!socket) return nullptr;
  auto client = std::make_unique<DaemonClient>(std::nullopt);
  client->state().slot = client::DaemonConnection{token, std::nullopt, std::move(*socket)};
  return client;
}

void overhead(std::uint16_t port, const std::string& token) {
  auto raw = open_socket(port);
  auto client = open_client(port, token);
  if (!raw || !client) {
    std::printf("client overhead: could not connect\n");
    return;
  }
  std::vector<double> raw_us, client_us;
  std::uint64_t id = 1;
  int errors = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      rpc::RpcRequest req{id++, "health", Json::object(), token};
      auto start = Clock::now();
      auto r = raw->call(req, Clock::now() + std::chrono::seconds(60));
      double us = us_since(start);
      if (!r.ok() || r->error) ++errors;
      if (round > 0) raw_us.push_back(us);
    }
    for (int i = 0; i < 50; ++i) {
      auto start = Clock::now();
      auto r = client->call("health", Json::object());
      double us = us_since(start);
      if (!r.ok()) ++errors;
      if (round > 0) client_us.push_back(us);
    }
  }
  double raw_p50 = percentile(raw_us, 0.5), client_p50 = percentile(client_us, 0.5);
  std::printf("health p50: raw frames %.1f us, DaemonClient::call %.1f us: the client adds %.1f us (goal <= 50 us), "
              "ratio %.2f; errors %d\n",
              raw_p50, client_p50, client_p50 - raw_p50, raw_p50 > 0 ? client_p50 / raw_p50 : 0.0, errors);
}

void many_clients(std::uint16_t port, const std::string& token) {
  constexpr int kClients = 64, kCalls = 10000;
  std::atomic<int> errors{0}, unconnected{0};
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = open_client(port, token);
      if (!client) {
        ++unconnected;
        return;
      }
      latencies[c].reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) {
        auto t = Clock::now();
        auto r = client->call("health", Json::object());
        latencies[c].push_back(us_since(t));
        if (!r.ok()) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = us_since(start) / 1e6;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf("%d DaemonClients x %d calls: %d errors, %d not connected (goal: 0), %.0f calls/s, p50 %.0f us, "
              "p99 %.0f us\n",
              kClients, kCalls, errors.load(), unconnected.load(), static_cast<double>(all.size()) / seconds,
              percentile(all, 0.5), percentile(all, 0.99));
}

// How many interleaved pairs one operation gets: as many as fit its time
// budget at the speed of its first calls, between kMinPairs and `max_pairs`.
// A fixed count made a slow whole-index operation (`stats` counts every row)
// run for a quarter of an hour before printing anything.
constexpr double kBudgetUs = 4e6;
constexpr int kMinPairs = 5;

struct Operation {
  const char* method;
  Json params;                 // exactly what the typed operation sends
  std::function<bool()> typed;
  int max_pairs = 2000;
};

void index_overhead(DaemonClient& client, const Operation& op) {
  // Warm-up, and the speed that sizes the run.
  std::vector<double> warm;
  std::size_t reply_bytes = 0;
  for (int i = 0; i < 2; ++i) {
    auto t = Clock::now();
    auto r = client.call(op.method, op.params);
    warm.push_back(us_since(t));
    if (r.ok()) reply_bytes = r->dump().size();
  }
  const double per_pair = 2 * std::max(percentile(warm, 0.5), 1.0);
  const int pairs = std::clamp(static_cast<int>(kBudgetUs / per_pair), kMinPairs, op.max_pairs);
  std::vector<double> raw_us, index_us, raw_cpu, index_cpu;
  raw_us.reserve(pairs);
  index_us.reserve(pairs);
  int errors = 0;
  for (int i = 0; i < pairs; ++i) {
    double cpu = thread_cpu_us();
    auto t = Clock::now();
    auto r = client.call(op.method, op.params);
    raw_us.push_back(us_since(t));
    raw_cpu.push_back(thread_cpu_us() - cpu);
    if (!r.ok()) ++errors;
    cpu = thread_cpu_us();
    t = Clock::now();
    if (!op.typed()) ++errors;
    index_us.push_back(us_since(t));
    index_cpu.push_back(thread_cpu_us() - cpu);
  }
  const double raw50 = percentile(raw_us, 0.5), idx50 = percentile(index_us, 0.5);
  const double raw99 = percentile(raw_us, 0.99), idx99 = percentile(index_us, 0.99);
  const double added = idx50 - raw50;
  const double cpu_added = percentile(index_cpu, 0.5) - percentile(raw_cpu, 0.5);
  std::printf("%-24s x %5d (reply %7zu B): raw p50 %9.1f us p99 %9.1f us, RpcIndex p50 %9.1f us p99 %9.1f us: "
              "adds %7.1f us at p50 (goal <= 1000 us, ratio %.3f), %.1f us at p99; this thread's CPU adds %.1f us at "
              "p50 (ratio %.3f); errors %d\n",
              op.method, pairs, reply_bytes, raw50, raw99, idx50, idx99, added, added / 1000.0, idx99 - raw99,
              cpu_added, cpu_added / 1000.0, errors);
}

Json ids_json(const std::vector<std::int64_t>& ids) {
  Json list = Json::array();
  for (auto id : ids) list.push_back(id);
  return list;
}

void rpc_index_overhead(std::uint16_t port, const std::string& token) {
  std::shared_ptr<DaemonClient> client = open_client(port, token);
  if (!client) {
    std::printf("RpcIndex overhead: could not connect\n");
    return;
  }
  RpcIndex index(client, std::nullopt);

  // A much-referenced symbol of the index, a caller of it, and their files.
  // A long name: a one-letter one makes every name search match half the
  // index, and the figure would be the search's time, not the client's.
  auto top = index.top_referenced_symbols(200);
  if (!top.ok() || top.value().empty()) {
    std::printf("query operations: the index ranks no referenced symbol\n");
    return;
  }
  std::stable_partition(top.value().begin(), top.value().end(),
                        [](const ReferencedSymbol& r) { return r.name.size() >= 8; });
  std::optional<SymbolRow> row;
  for (const auto& ranked : top.value()) {
    auto found = index.search_symbols(ranked.name, ranked.kind, std::nullopt, std::nullopt, 10, 0);
    if (!found.ok()) continue;
    for (const SymbolRow& r : found.value().rows)
      if (r.id && r.name == ranked.name) {
        row = r;
        break;
      }
    if (row) break;
  }
  if (!row) {
    std::printf("query operations: no ranked symbol could be read back\n");
    return;
  }
  const std::int64_t id = *row->id;
  const std::string path = row->path;
  std::int64_t caller = id;
  if (auto callers = index.find_callers(id, false, std::nullopt, 20, 0); callers.ok())
    for (const RefRow& r : callers.value().rows)
      if (r.file != path) {
        if (auto at = index.symbol_at(r.file, r.line); at.ok() && at.value() && at.value()->id) {
          caller = *at.value()->id;
          break;
        }
      }
  std::string module = row->name;
  if (auto imports = index.imports_of(path, 5, 0); imports.ok() && !imports.value().rows.empty())
    module = imports.value().rows.front().module;
  std::string root;
  if (auto health = index.health(); health.ok() && health.value().root) root = *health.value().root;
  const std::string abs_path = root.empty() ? path : root + "/" + path;
  const std::uint32_t line = row->start_line, end_line = std::max(row->end_line, row->start_line);
  std::printf("query operations on `%s` (id %lld) in %s, caller id %lld, module `%s`\n", row->name.c_str(),
              static_cast<long long>(id), path.c_str(), static_cast<long long>(caller), module.c_str());

  auto search = [](const char* query) {
    return Json::object({{"query", query}, {"kind", nullptr}, {"lang", nullptr}, {"path_glob", nullptr},
                         {"limit", 50}, {"offset", 0}});
  };
  const std::string name = row->name;
  const std::string dir_glob = path.substr(0, path.rfind('/') + 1) + "*";
  const std::vector<Operation> operations = {
      {"stats", Json::object(), [&] { return index.stats().ok(); }, 10000},
      {"read_content_revision", Json::object(), [&] { return index.read_content_revision().ok(); }, 10000},
      {"health", Json::object(), [&] { return index.health().ok(); }, 10000},
      {"index_freshness", Json::object(), [&] { return index.index_freshness().ok(); }},
      {"read_epoch", Json::object(), [&] { return index.read_epoch().ok(); }},
      {"resolve_progress", Json::object(), [&] { return index.resolve_progress().ok(); }},
      {"path_claims", Json::object({{"paths", Json::array({path})}}),
       [&] { return index.path_claims({path}).ok(); }},
      // Symbol lookups.
      {"get_symbol", Json::object({{"id", id}}), [&] { return index.get_symbol(id).ok(); }},
      {"symbol_at", Json::object({{"path", path}, {"line", line}}), [&] { return index.symbol_at(path, line).ok(); }},
      {"search_symbols", search(name.c_str()),
       [&] { return index.search_symbols(name, std::nullopt, std::nullopt, std::nullopt, 50, 0).ok(); }},
      {"search_symbols_ex", search(name.c_str()),
       [&] { return index.search_symbols_ex(name, std::nullopt, std::nullopt, std::nullopt, 50, 0).ok(); }},
      {"similar_symbol_names", Json::object({{"query", name}, {"n", 20}}),
       [&] { return index.similar_symbol_names(name, 20).ok(); }},
      {"symbol_names", Json::object({{"path", path}}), [&] { return index.symbol_names(path).ok(); }},
      {"resolve_symbol_identity",
       Json::object({{"path", path}, {"identity_name", name}, {"kind", row->kind}, {"fingerprint", "0"}}),
       [&] { return index.resolve_symbol_identity(path, name, row->kind, "0").ok(); }},
      {"symbols_overlapping", Json::object({{"path", path}, {"ranges", Json::array({Json::array({line, end_line})})}}),
       [&] { return index.symbols_overlapping(path, {LineRange{line, end_line}}).ok(); }},
      // Ranking and the repository map.
      {"top_referenced_symbols", Json::object({{"n", 20}}), [&] { return index.top_referenced_symbols(20).ok(); }},
      {"repo_map", Json::object({{"focus_ids", Json::array({id})}, {"limit", 50}}),
       [&] { return index.repo_map({id}, 50).ok(); }},
      {"entry_points", Json::object(), [&] { return index.entry_points().ok(); }},
      // References and the call graph.
      {"find_references",
       Json::object({{"symbol_id", id}, {"include_definition", false}, {"exclude_tests", false},
                     {"resolution_breakdown", true}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.find_references(id, false, false, std::nullopt, 50, 0).ok(); }},
      {"find_callers",
       Json::object({{"symbol_id", id}, {"exclude_tests", false}, {"resolution_breakdown", true}, {"limit", 50},
                     {"offset", 0}}),
       [&] { return index.find_callers(id, false, std::nullopt, 50, 0).ok(); }},
      {"find_callees",
       Json::object({{"symbol_id", caller}, {"include_unresolved", true}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.find_callees(caller, true, 50, 0).ok(); }},
      // Imports.
      {"imports_of", Json::object({{"path", path}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.imports_of(path, 50, 0).ok(); }},
      {"importers_of", Json::object({{"module", module}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.importers_of(module, 50, 0).ok(); }},
      {"importers_of_file", Json::object({{"file", path}, {"limit", 50}, {"offset", 0}, {"scope_disclosure", true}}),
       [&] { return index.importers_of_file(path, 50, 0).ok(); }},
      // Refactoring evidence.
      {"change_impact",
       Json::object({{"seeds", ids_json({id})}, {"max_depth", 3}, {"role_filter", "all"}, {"limit", 50}}),
       [&] { return index.change_impact({id}, 3, "all", 50).ok(); }},
      {"explain_dependency", Json::object({{"from", caller}, {"to", id}, {"reverse", false}}),
       [&] { return index.explain_dependency(caller, id, false).ok(); }},
      {"safe_delete", Json::object({{"symbol_id", id}}), [&] { return index.safe_delete(id).ok(); }},
      {"check_rename", Json::object({{"symbol_id", id}, {"new_name", name + "_renamed"}}),
       [&] { return index.check_rename(id, name + "_renamed").ok(); }},
      // Resolution gaps and partial sources.
      // Over the symbol's directory: the whole index's gaps take seconds.
      {"resolution_gaps", Json::object({{"lang", nullptr}, {"path_glob", dir_glob}, {"exclude_tests", false},
                                        {"limit", 20}}),
       [&] { return index.resolution_gaps(std::nullopt, dir_glob, false, 20).ok(); }},
      {"partial_sources", Json::object(), [&] { return index.partial_sources().ok(); }},
      {"index_health", Json::object({{"limit", 20}}), [&] { return index.index_health(20).ok(); }},
      // Files and text.
      {"search_text",
       Json::object({{"query", name}, {"lang", nullptr}, {"path_glob", nullptr}, {"category", nullptr},
                     {"context_tokens", 0}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.search_text(name, std::nullopt, std::nullopt, std::nullopt, 0, 50, 0).ok(); }},
      {"list_files", Json::object({{"path_glob", "*"}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.list_files("*", 50, 0).ok(); }},
      {"file_outline", Json::object({{"path", path}, {"top_level_only", false}, {"limit", 50}, {"offset", 0}}),
       [&] { return index.file_outline(path, false, 50, 0).ok(); }},
      {"read_span",
       Json::object({{"abs_path", abs_path}, {"start_line", line}, {"end_line", end_line}, {"context_lines", 2}}),
       [&] { return index.read_span(abs_path, line, end_line, 2).ok(); }},
  };
  for (const Operation& op : operations) index_overhead(*client, op);
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is measured: a long run cut short keeps them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_rpc_daemon_client <port> <token>\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  std::string token = argv[2];
  // A third argument `rpc-index` runs part 3 alone.
  const bool index_only = argc > 3 && std::string(argv[3]) == "rpc-index";
  if (!index_only) {
    overhead(port, token);
    many_clients(port, token);
  }
  rpc_index_overhead(port, token);
  return 0;
}
