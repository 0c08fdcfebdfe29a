// The benchmark client of the daemon's read queries and analyses over the
// framing, against bench_rpc_server on the warm index of a corpus.
//
//   bench_rpc_queries <port> <token> <index.db> <literal> [--dump]
//
// Prints one line per measurement with its goal; the script beside it adds
// ripgrep's time for the same literal on the same files and the ratio.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lean_frame_caller.hpp"
#include "server/frame_socket_internal.hpp"
#include "server/protocol_internal.hpp"
#include "../common/bench_support.hpp"

namespace {

using namespace vossik::daemon;
using Clock = std::chrono::steady_clock;
using Json = rpc::Json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::percentile;

struct Caller {
  std::optional<FrameSocket> socket;
  std::string token;
  std::uint64_t next_id = 1;

  // The reply's result and the latency; no result on any failure.
  std::optional<Json> call(const std::string& method, Json params, double* ms = nullptr) {
    rpc::RpcRequest req{next_id++, method, std::move(params), token};
    auto start = Clock::now();
    auto r = socket->call(req, Clock::now() + std::chrono::seconds(120));
    if (ms) *ms = ms_since(start);
    if (!r.ok() || r->error || r->id != req.id) {
      if (r.ok() && r->error) std::fprintf(stderr, "%s: %s\n", method.c_str(), r->error->message.c_str());
      return std::nullopt;
    }
    return r->result.value_or(Json());
  }
};

bool connect(std::uint16_t port, const std::string& token, Caller& out) {
  auto s = FrameSocket::connect(port, Clock::now() + std::chrono::seconds(5));
  if (!s.ok()) return false;
  out = Caller{std::move(s).value(), token, 1};
  return true;
}

struct Target {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::uint32_t line = 0;
};

// A typical symbol: the middle of the 1000 most referenced.
std::optional<Target> typical_symbol(Caller& c) {
  auto top = c.call("top_referenced_symbols", Json{{"n", 1000}});
  if (!top || !top->is_array() || top->empty()) {
    std::fprintf(stderr, "no referenced symbols\n");
    return std::nullopt;
  }
  // Rows are [name, kind, ref_count]; the search finds the symbol's id.
  const Json& pick = (*top)[top->size() / 2];
  auto found = c.call("search_symbols", Json{{"query", pick[0]}, {"kind", pick[1]}, {"limit", 1}});
  if (!found || !found->is_array() || (*found)[0].empty() || !(*found)[0][0]["id"].is_number()) {
    std::fprintf(stderr, "the typical symbol was not found\n");
    return std::nullopt;
  }
  Target t;
  t.id = (*found)[0][0]["id"].get<std::int64_t>();
  auto symbol = c.call("get_symbol", Json{{"id", t.id}});
  if (!symbol || !symbol->is_object()) return std::nullopt;
  t.name = (*symbol)["name"].get<std::string>();
  t.path = (*symbol)["path"].get<std::string>();
  t.line = (*symbol)["start_line"].get<std::uint32_t>();
  return t;
}

// `n` symbols with a few to a thousand references, spread over the index.
std::vector<Target> spread_symbols(const char* db_path, int n) {
  std::vector<Target> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT s.id, s.name, f.path, s.start_line FROM symbols s JOIN files f ON f.id = s.file_id WHERE s.ref_count "
      "BETWEEN 5 AND 1000 ORDER BY (s.id * 2654435761) % 4294967296 LIMIT ?1";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_bind_int(st, 1, n) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Target t;
      t.id = sqlite3_column_int64(st, 0);
      t.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      t.path = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      t.line = static_cast<std::uint32_t>(sqlite3_column_int64(st, 3));
      out.push_back(std::move(t));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The calls of the point queries on one typical symbol.
std::vector<std::pair<std::string, Json>> point_calls(const Target& t) {
  return {{"get_symbol", Json{{"id", t.id}}},
          {"symbol_at", Json{{"path", t.path}, {"line", t.line}}},
          {"file_outline", Json{{"path", t.path}}},
          {"find_references", Json{{"symbol_id", t.id}}},
          {"find_callers", Json{{"symbol_id", t.id}}}};
}

// Prints the figures and gives the p50.
double latency(Caller& c, const std::string& method, const Json& params, int runs, const char* goal) {
  std::vector<double> lat;
  int errors = 0;
  for (int i = 0; i < runs; ++i) {
    double ms = 0;
    if (!c.call(method, params, &ms)) ++errors;
    else lat.push_back(ms);
  }
  std::printf("%-22s p50 %8.2f ms  p99 %8.2f ms  errors %d  (goal %s)\n", method.c_str(), percentile(lat, 0.5),
              percentile(lat, 0.99), errors, goal);
  return percentile(lat, 0.5);
}

// The one-minute load average, as the system reports it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double once(Caller& c, const std::string& method, const Json& params) {
  double ms = -1;
  if (!c.call(method, params, &ms)) return -1;
  return ms;
}

// Processor seconds of a process: this one (every thread) or another by id.
double cpu_seconds(long pid = 0) {
  if (pid == 0) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the name, which may hold spaces: utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The machine's busy and total jiffies across all processors.
std::pair<double, double> machine_jiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double busy = 0, total = 0, v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    total += v;
    if (i != 3 && i != 4) busy += v;  // idle and iowait
  }
  return {busy, total};
}

// The server's process id for its processor time, from
// VOSSIK_BENCH_SERVER_PID; 0 when not given.
long server_pid() {
  const char* pid = std::getenv("VOSSIK_BENCH_SERVER_PID");
  return pid == nullptr ? 0 : std::atol(pid);
}

int positive_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}
int concurrent_clients() { return positive_env("VOSSIK_BENCH_CLIENTS", 64); }
int concurrent_rounds() { return positive_env("VOSSIK_BENCH_ROUNDS", 40); }
// Zero: each client asks its rounds once.
int concurrent_seconds() { return positive_env("VOSSIK_BENCH_SECONDS", 0); }

// VOSSIK_BENCH_CLIENTS sets the number of concurrent clients (64 by default),
// so one client's processor time per call can be set beside 64's;
// VOSSIK_BENCH_ROUNDS the rounds of each client (40), for a longer profile;
// VOSSIK_BENCH_SECONDS has each client ask its rounds over again until that
// many seconds have passed (to measure beside saves that keep coming);
// VOSSIK_BENCH_CALL keeps only the call of that method, to see what it costs.
//
// With one target every client asks the same calls, as the goal is set;
// with several, client k's round r asks about target k * rounds + r, so no
// answer kept for another call serves it.
void concurrent(std::uint16_t port, const std::string& token, const std::vector<Target>& targets, const char* label) {
  const int clients = concurrent_clients(), rounds = concurrent_rounds();
  const char* only = std::getenv("VOSSIK_BENCH_CALL");
  auto calls_of = [&](const Target& t) {
    auto calls = point_calls(t);
    if (only != nullptr && *only != 0) std::erase_if(calls, [&](const auto& call) { return call.first != only; });
    return calls;
  };
  const auto calls = calls_of(targets.front());
  // The clients' own cost stays small: each call's text is encoded once.
  std::vector<std::vector<vossik::bench::EncodedCall>> encoded(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (const auto& [method, params] : calls_of(targets[i])) {
      if (auto e = vossik::bench::EncodedCall::of(method, params, token)) encoded[i].push_back(std::move(*e));
    }
  }
  const auto plan = [&](int k, int r) -> const std::vector<vossik::bench::EncodedCall>& {
    return encoded[(static_cast<std::size_t>(k) * static_cast<std::size_t>(rounds) + static_cast<std::size_t>(r)) %
                   encoded.size()];
  };
  std::atomic<int> errors{0};
  // Per client, per call kind.
  std::vector<std::vector<std::vector<double>>> lat(clients, std::vector<std::vector<double>>(calls.size()));
  std::vector<std::thread> threads;
  const long server = server_pid();
  const double client_cpu0 = cpu_seconds(), server_cpu0 = server ? cpu_seconds(server) : 0;
  const auto machine0 = machine_jiffies();
  auto start = Clock::now();
  const auto until = start + std::chrono::seconds(concurrent_seconds());
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      vossik::bench::LeanFrameCaller c;
      if (!c.connect(port, 120)) {
        errors += rounds * static_cast<int>(calls.size());
        return;
      }
      for (int r = 0; r < rounds || Clock::now() < until; ++r) {
        const auto& encoded_calls = plan(k, r % rounds);
        if (encoded_calls.size() != calls.size()) {
          errors += static_cast<int>(calls.size());
          continue;
        }
        for (std::size_t m = 0; m < calls.size(); ++m) {
          const auto started = Clock::now();
          if (!c.call(encoded_calls[m])) ++errors;
          else lat[k][m].push_back(ms_since(started));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = ms_since(start) / 1000;
  const double client_cpu = cpu_seconds() - client_cpu0, server_cpu = server ? cpu_seconds(server) - server_cpu0 : 0;
  const auto machine1 = machine_jiffies();
  std::vector<double> all;
  for (std::size_t m = 0; m < calls.size(); ++m) {
    std::vector<double> one;
    for (auto& per_client : lat) one.insert(one.end(), per_client[m].begin(), per_client[m].end());
    std::printf("  %d clients, %-16s p50 %8.2f ms  p99 %8.2f ms\n", clients, calls[m].first.c_str(),
                percentile(one, 0.5), percentile(one, 0.99));
    all.insert(all.end(), one.begin(), one.end());
  }
  const double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99);
  std::printf("%d clients, %s: %zu calls in %.2f s (%.0f calls/s), p50 %.2f ms (ratio %.2f), p99 %.2f ms "
              "(ratio %.2f) per call, errors %d (goal p50 <= 2 ms, p99 <= 20 ms, 0 errors; the read-pool wait per call "
              "is printed after the server stops)\n",
              clients, label, all.size(), seconds, static_cast<double>(all.size()) / seconds, p50, p50 / 2.0, p99, p99 / 20.0,
              errors.load());
  // What each call cost the processors, and whether they were the limit.
  const double n = all.empty() ? 1.0 : static_cast<double>(all.size());
  std::printf("  processor time per call: client %.3f ms", 1000 * client_cpu / n);
  if (server) std::printf(", server %.3f ms", 1000 * server_cpu / n);
  const double total = machine1.second - machine0.second;
  std::printf("; the machine was %.0f%% busy over %u processors (load %s)\n",
              total > 0 ? 100 * (machine1.first - machine0.first) / total : 0.0, std::thread::hardware_concurrency(),
              load_average().c_str());
}

// The goal ratio is the measured p50 over the goal: at most 1 meets it.
void search_and_stats(Caller& c, const std::string& prefix) {
  double p50 = latency(c, "search_symbols", Json{{"query", prefix}}, 200, "p50 <= 5 ms");
  std::printf("search_symbols \"%s\" p50 / goal: %.2f\n", prefix.c_str(), p50 / 5.0);
  for (const char* other : {"get", "set", "par", "_ge", "Tes"}) {
    double ms = latency(c, "search_symbols", Json{{"query", other}}, 50, "p50 <= 5 ms");
    std::printf("search_symbols \"%s\" p50 / goal: %.2f\n", other, ms / 5.0);
  }
  // 20 calls meet every pooled connection: the first on each comes after the
  // index was opened, as after a commit.
  p50 = latency(c, "stats", Json::object(), 20, "<= 50 ms");
  std::printf("stats p50 / goal: %.2f\n", p50 / 50.0);
}

// The one-seed change impact and the path to what the symbol uses first
// (or to itself) that the cold and warm figures measure.
Json impact_params(const Target& t) { return Json{{"seeds", Json::array({t.id})}}; }
Json explain_params(Caller& c, const Target& t) {
  auto callee = c.call("find_callees", Json{{"symbol_id", t.id}, {"limit", 1}});
  std::int64_t to = t.id;
  if (callee && callee->is_array() && !(*callee)[0].empty()) to = (*callee)[0][0].value("target_id", t.id);
  return Json{{"from", t.id}, {"to", to}};
}

// The first call of one graph analysis on this server, whose graph cache is
// cold: the script starts a server per call for a p50 over several.
int cold_call(Caller& c, const std::string& method) {
  Json params = Json::object();
  if (method != "repo_map") {
    auto t = typical_symbol(c);
    if (!t) return 1;
    params = method == "change_impact" ? impact_params(*t) : explain_params(c, *t);
  }
  std::printf("cold_ms=%.2f\n", once(c, method, params));
  return 0;
}

void graph_counts(const char* db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT (SELECT COUNT(*) FROM symbol_edges), (SELECT COUNT(*) FROM (SELECT from_id FROM symbol_edges UNION "
      "SELECT to_id FROM symbol_edges))";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    std::printf("symbol graph: %lld nodes, %lld edges\n", static_cast<long long>(sqlite3_column_int64(st, 1)),
                static_cast<long long>(sqlite3_column_int64(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The p50 of five text searches for `literal`, as the script reads it.
void search_text_figure(Caller& c, const std::string& literal) {
  std::vector<double> text;
  const Json search{{"query", literal}};
  for (int i = 0; i < 5; ++i) text.push_back(once(c, "search_text", search));
  std::printf("search_text_ms=%.2f\n", percentile(text, 0.5));
}

}  // namespace

// The replies of the analyses whose speed the benchmark follows, one JSON
// line each, so that two builds' answers over one index can be compared.
int dump_replies(Caller& c) {
  // VOSSIK_BENCH_DUMP_SYMBOLS widens the comparison to more symbols.
  const char* wanted = std::getenv("VOSSIK_BENCH_DUMP_SYMBOLS");
  auto top = c.call("top_referenced_symbols", Json{{"n", wanted ? std::atoi(wanted) : 3}});
  std::vector<std::pair<std::string, Json>> calls = {
      {"index_health", Json{{"limit", 51}}}, {"index_health", Json{{"limit", 25}}}, {"repo_map", Json::object()},
      {"top_referenced_symbols", Json{{"n", 10}}}, {"entry_points", Json::object()}};
  // The gap report with each of its filters, alone and together.
  for (const Json& gaps : {Json::object(), Json{{"limit", 0}}, Json{{"limit", 400}}, Json{{"exclude_tests", true}},
                           Json{{"lang", "python"}, {"limit", 60}}, Json{{"path_glob", "*/test*"}},
                           Json{{"lang", "python"}, {"path_glob", "*a*"}, {"exclude_tests", true}}}) {
    calls.push_back({"resolution_gaps", gaps});
  }
  if (top && top->is_array()) {
    std::vector<Json> ids;
    for (const Json& row : *top) {
      auto found = c.call("search_symbols", Json{{"query", row[0]}, {"kind", row[1]}, {"limit", 1}});
      if (!found || !found->is_array() || (*found)[0].empty()) continue;
      const Json id = (*found)[0][0]["id"];
      ids.push_back(id);
      // The point queries on the symbol, as the concurrent clients ask them.
      if (auto symbol = c.call("get_symbol", Json{{"id", id}}); symbol && symbol->is_object()) {
        Target t{id.get<std::int64_t>(), (*symbol)["name"].get<std::string>(), (*symbol)["path"].get<std::string>(),
                 (*symbol)["start_line"].get<std::uint32_t>()};
        for (auto& call : point_calls(t)) calls.push_back(std::move(call));
      }
      calls.push_back({"repo_map", Json{{"focus_ids", Json::array({id})}}});
      calls.push_back({"change_impact", Json{{"seeds", Json::array({id})}}});
      calls.push_back({"change_impact", Json{{"seeds", Json::array({id})}, {"max_depth", 2}, {"role_filter", "tests"}}});
      // Paths to what the symbol uses, forward and back, and to itself.
      auto callees = c.call("find_callees", Json{{"symbol_id", id}, {"limit", 3}});
      std::vector<Json> ends{id};
      if (callees && callees->is_array() && !(*callees)[0].empty()) {
        for (const Json& callee : (*callees)[0]) {
          if (callee.contains("target_id") && callee["target_id"].is_number()) ends.push_back(callee["target_id"]);
        }
      }
      for (const Json& to : ends) {
        calls.push_back({"explain_dependency", Json{{"from", id}, {"to", to}}});
        calls.push_back({"explain_dependency", Json{{"from", to}, {"to", id}, {"reverse", true}}});
      }
      if (ids.size() > 1) calls.push_back({"explain_dependency", Json{{"from", ids.front()}, {"to", id}}});
    }
    if (!ids.empty()) calls.push_back({"change_impact", Json{{"seeds", ids}, {"limit", 50}}});
  }
  for (const auto& [method, params] : calls) {
    auto r = c.call(method, params);
    std::printf("%s %s %s\n", method.c_str(), params.dump().c_str(), r ? r->dump().c_str() : "error");
  }
  return 0;
}

// The replies of the concurrent clients' calls about their own symbols, one
// JSON line each, in the clients' order: two builds' answers to the calls
// the figure measures, over one index, compared line for line.
int dump_spread_replies(Caller& c, const char* db_path) {
  for (const Target& t : spread_symbols(db_path, concurrent_clients() * concurrent_rounds())) {
    for (const auto& [method, params] : point_calls(t)) {
      auto r = c.call(method, params);
      std::printf("%s %s %s\n", method.c_str(), params.dump().c_str(), r ? r->dump().c_str() : "error");
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 6 && std::string(argv[5]) == "--dump") {
    Caller c;
    if (!connect(static_cast<std::uint16_t>(std::stoi(argv[1])), argv[2], c)) return 1;
    return dump_replies(c);
  }
  if (argc == 6 && std::string(argv[5]) == "--dump-spread") {
    Caller c;
    if (!connect(static_cast<std::uint16_t>(std::stoi(argv[1])), argv[2], c)) return 1;
    return dump_spread_replies(c, argv[3]);
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_rpc_queries <port> <token> <index.db> <literal> [--dump | --dump-spread]\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  std::string token = argv[2];
  std::string literal = argv[4];
  Caller c;
  if (!connect(port, token, c)) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }

  // VOSSIK_BENCH_ONLY=search_stats measures the symbol search and stats
  // alone, for quick turns on one of them.
  const char* only = std::getenv("VOSSIK_BENCH_ONLY");
  const bool search_stats_only = only != nullptr && std::string(only) == "search_stats";
  // VOSSIK_BENCH_ONLY=analyses measures the analysis engines alone.
  const bool analyses_only = only != nullptr && std::string(only) == "analyses";
  if (search_stats_only) {
    search_and_stats(c, "sub");
    return 0;
  }
  // VOSSIK_BENCH_ONLY=search_text measures the text search alone, for the
  // script to set beside ripgrep's time.
  if (only != nullptr && std::string(only) == "search_text") {
    search_text_figure(c, literal);
    return 0;
  }
  // VOSSIK_BENCH_ONLY=cold:<method> measures one graph analysis's first call.
  if (only != nullptr && std::string(only).rfind("cold:", 0) == 0) return cold_call(c, std::string(only).substr(5));
  // VOSSIK_BENCH_ONLY=concurrent runs the 64 clients alone, so the server's
  // read-pool figures are theirs.
  // VOSSIK_BENCH_ONLY=spread runs only the clients that each ask about a
  // symbol of their own, so the server's read-pool figures are theirs alone.
  const bool spread_only = only != nullptr && std::string(only) == "spread";
  if (only != nullptr && (std::string(only) == "concurrent" || spread_only)) {
    std::optional<Target> t;
    if (!spread_only && !(t = typical_symbol(c))) return 1;
    c.socket.reset();
    if (t) {
      std::printf("typical symbol: %s (%s:%u)\n", t->name.c_str(), t->path.c_str(), t->line);
      concurrent(port, token, {*t}, "point queries");
    }
    // The same calls, each about a symbol of its own: what the lookups cost
    // when no kept answer serves them.
    const auto spread = spread_symbols(argv[3], concurrent_clients() * concurrent_rounds());
    if (spread.empty()) return 1;
    concurrent(port, token, spread, "each call about its own symbol");
    return 0;
  }

  // The analyses that cache the graph are measured first, on a cold cache.
  graph_counts(argv[3]);
  std::printf("repo_map (no focus)    cold %8.2f ms", once(c, "repo_map", Json::object()));
  {
    std::vector<double> warm;
    for (int i = 0; i < 5; ++i) warm.push_back(once(c, "repo_map", Json::object()));
    std::printf("  warm p50 %8.2f ms  (goal cold <= 1000 ms, warm <= 50 ms)\n", percentile(warm, 0.5));
  }

  auto typical = typical_symbol(c);
  if (!typical) return 1;
  const Target& t = *typical;
  std::printf("typical symbol: %s (%s:%u)\n", t.name.c_str(), t.path.c_str(), t.line);

  const Json impact = impact_params(t);
  std::printf("change_impact          cold %8.2f ms", once(c, "change_impact", impact));
  {
    std::vector<double> warm;
    for (int i = 0; i < 20; ++i) warm.push_back(once(c, "change_impact", impact));
    std::printf("  warm p50 %8.2f ms  (goal cold p50 <= 500 ms, warm <= 20 ms)\n", percentile(warm, 0.5));
  }
  const Json explain = explain_params(c, t);
  // change_impact loaded the graph both walks use: this first call finds it
  // kept (the cold figures of each alone come from a server per call).
  std::printf("explain_dependency     first %7.2f ms", once(c, "explain_dependency", explain));
  {
    std::vector<double> warm;
    for (int i = 0; i < 20; ++i) warm.push_back(once(c, "explain_dependency", explain));
    std::printf("  warm p50 %8.2f ms  (goal cold p50 <= 500 ms, warm <= 20 ms)\n", percentile(warm, 0.5));
  }

  if (!analyses_only) {
    for (const auto& [method, params] : point_calls(t)) latency(c, method, params, 500, "p50 <= 2 ms, p99 <= 20 ms");
    // The server admits 64 connections: this one closes while the 64 clients run.
    c.socket.reset();
    concurrent(port, token, {t}, "point queries");
    if (!connect(port, token, c)) return 1;

    search_and_stats(c, t.name.substr(0, 3));
    latency(c, "list_files", Json{{"path_glob", "*"}}, 200, "p50 <= 5 ms");

    auto get = c.call("search_symbols", Json{{"query", "get"}, {"limit", 1}});
    if (get && get->is_array() && !(*get)[0].empty() && (*get)[0][0]["id"].is_number()) {
      const Json id{{"symbol_id", (*get)[0][0]["id"]}};
      latency(c, "safe_delete", id, 5, "<= 300 ms for a common name");
      Json rename = id;
      rename["new_name"] = "get_renamed";
      latency(c, "check_rename", rename, 5, "<= 300 ms for a common name");
    }
  }
  {
    // The first call computes; the answer is then kept for the snapshot.
    const double first = once(c, "resolution_gaps", Json::object());
    std::vector<double> kept;
    for (int i = 0; i < 5; ++i) kept.push_back(once(c, "resolution_gaps", Json::object()));
    std::printf("resolution_gaps        computed %8.2f ms (goal <= 2000 ms, ratio %.2f)  kept p50 %6.2f ms\n", first,
                first / 2000.0, percentile(kept, 0.5));
    const double filtered = once(c, "resolution_gaps", Json{{"exclude_tests", true}, {"limit", 50}});
    std::printf("resolution_gaps        computed, tests excluded %8.2f ms (ratio %.2f)\n", filtered, filtered / 2000.0);
  }
  {
    // Each limit is another question, so each of these calls computes; the
    // answer is then kept for the snapshot.
    std::vector<double> computed;
    for (int limit : {25, 26, 27}) computed.push_back(once(c, "index_health", Json{{"limit", limit}}));
    std::vector<double> cached;
    for (int i = 0; i < 20; ++i) cached.push_back(once(c, "index_health", Json{{"limit", 25}}));
    const double p50 = percentile(computed, 0.5);
    std::printf("index_health           computed p50 %8.2f ms (goal <= 2000 ms, ratio %.2f)  kept p50 %6.2f ms\n", p50,
                p50 / 2000.0, percentile(cached, 0.5));
  }
  if (analyses_only) return 0;
  std::printf("index_freshness        first %8.2f ms", once(c, "index_freshness", Json::object()));
  {
    std::vector<double> cached;
    for (int i = 0; i < 20; ++i) cached.push_back(once(c, "index_freshness", Json::object()));
    std::printf("  cached p50 %6.2f ms  (goal first <= 250 ms walk budget + statements, cached <= 5 ms)\n",
                percentile(cached, 0.5));
  }

  search_text_figure(c, literal);
  return 0;
}
