// The daemon client's cost over the raw framing, on the same daemon.
//
//   bench_rpc_daemon_client <port> <token> [rpc-index]
//
// 1. `health` round trips, raw frames and through `DaemonClient::call`
//    interleaved: p50 of each and what the client adds (goal: at most 50 µs).
// 2. 64 clients, 10,000 `health` calls each through `DaemonClient::call`:
//    errors (goal: none), throughput, p50 and p99 per call.
// 3. `RpcIndex` over the raw `DaemonClient::call` of the same method and
//    parameters on the same connection: `stats`, `read_content_revision` and
//    the query operations with replies under 100 rows (symbol search, symbol,
//    references, callers, text search, files, outline, change impact),
//    interleaved; what the typed operation adds at p50 (goal: at most 1 ms)
//    and p99.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_client_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "server/frame_socket_internal.hpp"

namespace {

using namespace vossik::daemon;
using Clock = std::chrono::steady_clock;
using Json = rpc::Json;

// Elapsed time as a fractional number of microseconds, so round trips shorter than a whole
// microsecond step are not rounded away. The clock is the steady one, so a change of the system
// time during a run cannot distort a sample.
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Nearest-rank percentile with `p` between 0 and 1. The vector is taken by value because sorting
// reorders it, and callers keep their samples in order of arrival.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index: with 10,000 samples and p = 0.99, 0.99
  // * 9999 + 0.5 = 9899.51, which gives index 9899. With an even count the median is the upper of
  // the two middle samples, with no averaging.
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The deadline is a point in time, computed afresh here, so an attempt has five seconds from this
// call. The reason for a failure is dropped; callers see just an empty optional.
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
  // The connected socket is put straight into the client's state, so the connect is already done
  // before a caller starts timing. The socket is moved, which leaves the client as its sole owner.
  client->state().slot = client::DaemonConnection{token, std::nullopt, std::move(*socket)};
  return client;
}

// Raw frames and the client use separate connections, both opened before any timing starts. They
// take turns in blocks of 50 calls, so a slow drift in the daemon or the machine falls on both
// sides about equally.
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
      // The request is built before the timer starts, so the raw figure covers the exchange alone.
      // Its id rises with each raw call.
      rpc::RpcRequest req{id++, "health", Json::object(), token};
      auto start = Clock::now();
      auto r = raw->call(req, Clock::now() + std::chrono::seconds(60));
      double us = us_since(start);
      if (!r.ok() || r->error) ++errors;
      // Round 0 is a warm-up whose times are discarded, leaving 39 * 50 = 1950 samples a side. Its
      // errors still count.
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
  // Sized for all clients before a thread starts, so the outer vector never reallocates. Each
  // thread writes to its own element, which is why no lock is needed.
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> threads;
  // Taken before the threads are created, so the throughput also includes thread start-up and
  // connecting.
  auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, so the threads must be joined before those locals are read or go out of scope.
    threads.emplace_back([&, c] {
      auto client = open_client(port, token);
      if (!client) {
        ++unconnected;
        return;
      }
      // Reserving up front keeps reallocation out of the call loop.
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
  // Microseconds to seconds: 640,000 calls in 32 s would print as 20,000 calls/s. Failed calls are
  // in that count too, since their latency is recorded before the result is checked.
  double seconds = us_since(start) / 1e6;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf("%d DaemonClients x %d calls: %d errors, %d not connected (goal: 0), %.0f calls/s, p50 %.0f us, "
              "p99 %.0f us\n",
              kClients, kCalls, errors.load(), unconnected.load(), static_cast<double>(all.size()) / seconds,
              percentile(all, 0.5), percentile(all, 0.99));
}

// `op` runs the typed operation once and returns whether it succeeded. `params` has to describe
// the same request as `op`, or the difference would measure two different queries. Raw and typed
// calls alternate one by one, and an iteration can add up to two errors.
template <class Op>
void index_overhead(const char* method, DaemonClient& client, Op op, const Json& params = Json::object(),
                    int kCalls = 10000) {
  std::vector<double> raw_us, index_us;
  raw_us.reserve(kCalls);
  index_us.reserve(kCalls);
  int errors = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto t = Clock::now();
    auto r = client.call(method, params);
    raw_us.push_back(us_since(t));
    if (!r.ok()) ++errors;
    t = Clock::now();
    if (!op()) ++errors;
    index_us.push_back(us_since(t));
  }
  // The printed overhead is the difference between two percentiles, not a percentile of the
  // per-pair differences.
  const double raw50 = percentile(raw_us, 0.5), idx50 = percentile(index_us, 0.5);
  const double raw99 = percentile(raw_us, 0.99), idx99 = percentile(index_us, 0.99);
  std::printf("%s x %d: raw call p50 %.1f us p99 %.1f us, RpcIndex p50 %.1f us p99 %.1f us: RpcIndex adds %.1f us at "
              "p50 (goal <= 1000 us), %.1f us at p99, ratio %.2f; errors %d\n",
              method, kCalls, raw50, raw99, idx50, idx99, idx50 - raw50, idx99 - raw99,
              raw50 > 0 ? idx50 / raw50 : 0.0, errors);
}

void rpc_index_overhead(std::uint16_t port, const std::string& token) {
  // Shared ownership lets `index` and the raw calls below use the same client, and so the same
  // connection.
  std::shared_ptr<DaemonClient> client = open_client(port, token);
  if (!client) {
    std::printf("RpcIndex overhead: could not connect\n");
    return;
  }
  RpcIndex index(client, std::nullopt);
  index_overhead("stats", *client, [&] { return index.stats().ok(); });
  index_overhead("read_content_revision", *client, [&] { return index.read_content_revision().ok(); });

  // The query operations, on a symbol and a file the index holds.
  auto found = index.search_symbols("get", std::nullopt, std::nullopt, std::nullopt, 50, 0);
  // Points into `found`, which must outlive it. The first row that has an id is chosen, since the
  // later operations need one; a failed search leaves this null and ends in the same message as an
  // empty result.
  const SymbolRow* row = nullptr;
  if (found.ok())
    for (const SymbolRow& r : found.value().rows)
      if (!row && r.id) row = &r;
  if (!row) {
    std::printf("query operations: the index holds no symbol matching \"get\"\n");
    return;
  }
  // The id and path are copied out of the row, and the queries below all reuse them. Reading the
  // id is fine here because the loop accepted just rows that have one.
  struct {
    std::int64_t id;
    std::string path;
  } symbol{*row->id, row->path};
  // Fewer than the default 10,000 calls: eight operations with a raw and a typed call each still
  // make 32,000 round trips.
  constexpr int kQueryCalls = 2000;
  // Mirrors the typed call below argument by argument, with a JSON null where that call passes
  // `std::nullopt`. Change the two together; the limit of 50 also keeps replies under 100 rows.
  auto search = Json::object({{"query", "get"}, {"kind", nullptr}, {"lang", nullptr}, {"path_glob", nullptr},
                              {"limit", 50}, {"offset", 0}});
  index_overhead("search_symbols", *client,
                 [&] { return index.search_symbols("get", std::nullopt, std::nullopt, std::nullopt, 50, 0).ok(); },
                 search, kQueryCalls);
  index_overhead("get_symbol", *client, [&] { return index.get_symbol(symbol.id).ok(); },
                 Json::object({{"id", symbol.id}}), kQueryCalls);
  // `resolution_breakdown` is spelled out for the raw call although the typed call takes no such
  // argument here; `find_callers` below does the same.
  index_overhead("find_references", *client,
                 [&] { return index.find_references(symbol.id, false, false, std::nullopt, 50, 0).ok(); },
                 Json::object({{"symbol_id", symbol.id}, {"include_definition", false}, {"exclude_tests", false},
                               {"resolution_breakdown", true}, {"limit", 50}, {"offset", 0}}),
                 kQueryCalls);
  index_overhead("find_callers", *client,
                 [&] { return index.find_callers(symbol.id, false, std::nullopt, 50, 0).ok(); },
                 Json::object({{"symbol_id", symbol.id}, {"exclude_tests", false}, {"resolution_breakdown", true},
                               {"limit", 50}, {"offset", 0}}),
                 kQueryCalls);
  index_overhead("search_text", *client,
                 [&] { return index.search_text("return", std::nullopt, std::nullopt, std::nullopt, 0, 50, 0).ok(); },
                 Json::object({{"query", "return"}, {"lang", nullptr}, {"path_glob", nullptr}, {"category", nullptr},
                               {"context_tokens", 0}, {"limit", 50}, {"offset", 0}}),
                 kQueryCalls);
  index_overhead("list_files", *client, [&] { return index.list_files("*", 50, 0).ok(); },
                 Json::object({{"path_glob", "*"}, {"limit", 50}, {"offset", 0}}), kQueryCalls);
  index_overhead("file_outline", *client, [&] { return index.file_outline(symbol.path, false, 50, 0).ok(); },
                 Json::object({{"path", symbol.path}, {"top_level_only", false}, {"limit", 50}, {"offset", 0}}),
                 kQueryCalls);
  // The chosen symbol is the single seed, passed as a one-element list on both sides.
  index_overhead("change_impact", *client,
                 [&] { return index.change_impact({symbol.id}, 3, "all", 50).ok(); },
                 Json::object({{"seeds", Json::array({symbol.id})}, {"max_depth", 3}, {"role_filter", "all"},
                               {"limit", 50}}),
                 kQueryCalls);
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is measured: a long run cut short keeps them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Status 2 marks wrong usage. Once the parts have run the status is 0 even if they counted
  // errors or could not connect, so the outcome has to be read from the printed lines.
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_rpc_daemon_client <port> <token>\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  std::string token = argv[2];
  // A third argument `rpc-index` runs part 3 alone.
  const bool index_only = argc > 3 && std::string(argv[3]) == "rpc-index";
  // Any other third argument is ignored and all three parts run, one after another, so the load of
  // the 64 clients has ended before part 3 is timed.
  if (!index_only) {
    overhead(port, token);
    many_clients(port, token);
  }
  rpc_index_overhead(port, token);
  return 0;
}
