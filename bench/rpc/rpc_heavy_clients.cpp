// The benchmark client of a daemon under heavy clients.
//
//   bench_rpc_heavy_clients <port> <token> <daemon pid> [seconds] [heavy clients]
//
// 1. One honest client asks `get_symbol` of the most referenced symbols in
//    turn on a connection of its own: p50 and p99 on a quiet daemon.
// 2. 32 clients (or as many as asked), each on a connection of its own,
//    cycle heavy calls for `seconds` (60 by default): text searches at the
//    largest a search takes, broad searches, reference and caller pages of
//    the most referenced symbol, its change impact, the repository map, the
//    file list, a broad symbol search and the whole index's resolution gaps.
//    The honest client asks beside them: p50 and p99 against the goal.
// 3. The daemon's resident and anonymous memory: idle before (once every
//    heavy call ran once, so what the daemon keeps between calls counts as
//    idle), at the peak under the heavy clients (sampled every 100 ms), and
//    a few seconds after they stopped, set beside the idle figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_socket_internal.hpp"
#include "server/protocol_internal.hpp"
#include "../common/bench_support.hpp"

namespace {

using namespace vossik::daemon;
using Clock = std::chrono::steady_clock;
using Json = rpc::Json;

using bench::percentile;

using bench::status_kb;

struct Memory {
  long rss_kb = 0;
  long anon_kb = 0;
};
Memory memory_of(int pid) { return Memory{status_kb(pid, "VmRSS:"), status_kb(pid, "RssAnon:")}; }
double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

std::optional<FrameSocket> connect_to(std::uint16_t port) {
  auto s = FrameSocket::connect(port, Clock::now() + std::chrono::seconds(10));
  if (!s.ok()) return std::nullopt;
  return std::move(s).value();
}

// One call on `socket`, reconnecting once when the connection was lost.
std::optional<rpc::RpcResponse> call(std::optional<FrameSocket>& socket, std::uint16_t port, const std::string& token,
                                     std::uint64_t id, const std::string& method, const Json& params) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!socket) socket = connect_to(port);
    if (!socket) return std::nullopt;
    auto r = socket->call(rpc::RpcRequest{id, method, params, token}, Clock::now() + std::chrono::seconds(300));
    if (r.ok()) return std::move(r).value();
    socket.reset();
  }
  return std::nullopt;
}

// The honest client: `get_symbol` of `ids` in turn, 5 ms apart, until `stop`.
std::vector<double> honest_lookups(std::uint16_t port, const std::string& token, const std::vector<std::int64_t>& ids,
                                   const std::atomic<bool>& stop, std::size_t* failed) {
  std::optional<FrameSocket> socket;
  std::vector<double> ms;
  for (std::uint64_t n = 0; !stop; ++n) {
    const auto t0 = Clock::now();
    auto r = call(socket, port, token, n + 1, "get_symbol", Json{{"id", ids[n % ids.size()]}});
    if (!r || !r->result) ++*failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ms;
}

std::string joined(std::size_t n, const std::vector<std::string>& words, const char* op) {
  std::string q;
  for (std::size_t i = 0; i < n; ++i) q += (i ? op : "") + words[i % words.size()];
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_rpc_heavy_clients <port> <token> <daemon pid> [seconds] [heavy clients]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string token = argv[2];
  const int pid = std::atoi(argv[3]);
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 60;
  const int heavy_clients = argc > 5 ? std::atoi(argv[5]) : 32;

  std::optional<FrameSocket> setup;
  auto top = call(setup, port, token, 1, "top_referenced_symbols", Json{{"n", 200}});
  if (!top || !top->result || !top->result->is_array() || top->result->empty()) {
    std::fprintf(stderr, "no referenced symbols to ask about\n");
    return 1;
  }
  // Rows of [name, kind, references]; each one's id from a symbol search.
  std::vector<std::int64_t> ids;
  std::uint64_t next_id = 2;
  for (const auto& row : *top->result) {
    if (ids.size() >= 50) break;
    auto found = call(setup, port, token, next_id++, "search_symbols",
                      Json{{"query", row[0]}, {"kind", row[1]}, {"limit", 1}});
    if (found && found->result && !(*found->result)[0].empty()) ids.push_back((*found->result)[0][0]["id"].get<std::int64_t>());
  }
  if (ids.empty()) {
    std::fprintf(stderr, "no id found for the most referenced symbols\n");
    return 1;
  }
  const std::int64_t hub = ids.front();

  // 1. Quiet.
  {
    std::atomic<bool> stop{false};
    std::size_t failed = 0;
    std::thread honest([&] {
      auto ms = honest_lookups(port, token, ids, stop, &failed);
      std::printf("honest get_symbol, quiet daemon: %zu calls, p50 %.2f ms, p99 %.2f ms, %zu failed\n", ms.size(),
                  percentile(ms, 0.5), percentile(ms, 0.99), failed);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    honest.join();
  }
  // 2. Heavy clients.
  const std::vector<std::string> common = {"the", "and", "for", "int", "def", "var", "end", "get", "set", "new"};
  std::string phrase;
  while (phrase.size() < 258) phrase += "the ";
  phrase.resize(258);
  const std::vector<std::pair<std::string, Json>> heavy = {
      {"search_text", Json{{"query", joined(32, common, " OR ")}, {"limit", 100}}},
      {"search_text", Json{{"query", phrase}, {"limit", 100}}},
      {"search_text", Json{{"query", joined(19, {"\"the the the the\""}, " OR ")}, {"limit", 100}}},
      {"search_text", Json{{"query", "the"}, {"limit", 500}, {"context_tokens", 64}}},
      {"find_references", Json{{"symbol_id", hub}, {"limit", 5000}}},
      {"find_callers", Json{{"symbol_id", hub}, {"limit", 5000}}},
      {"change_impact", Json{{"seeds", Json::array({hub})}, {"max_depth", 6}, {"role_filter", "all"}, {"limit", 5000}}},
      {"repo_map", Json{{"limit", 500}}},
      {"list_files", Json{{"path_glob", "*"}, {"limit", 5000}}},
      {"search_symbols", Json{{"query", "get"}, {"limit", 1000}}},
      {"resolution_gaps", Json{{"exclude_tests", false}, {"limit", 200}}},
  };
  // Each heavy call once first, so that what the daemon keeps between calls
  // (its symbol graph, its ranking) counts as idle memory, not as memory the
  // heavy clients took; then a moment to settle.
  for (const auto& [method, params] : heavy) (void)call(setup, port, token, next_id++, method, params);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Memory idle = memory_of(pid);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> heavy_done{0}, heavy_errors{0}, heavy_lost{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < heavy_clients; ++c) {
    clients.emplace_back([&, c] {
      std::optional<FrameSocket> socket;
      for (std::uint64_t n = 0; !stop; ++n) {
        const auto& [method, params] = heavy[(static_cast<std::size_t>(c) + n) % heavy.size()];
        auto r = call(socket, port, token, n + 1, method, params);
        if (!r) {
          ++heavy_lost;
        } else if (r->error) {
          ++heavy_errors;
        } else {
          ++heavy_done;
        }
      }
    });
  }
  Memory peak = idle;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const Memory m = memory_of(pid);
      peak.rss_kb = std::max(peak.rss_kb, m.rss_kb);
      peak.anon_kb = std::max(peak.anon_kb, m.anon_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The heavy clients' calls are under way before the honest client asks.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::atomic<bool> honest_stop{false};
  std::size_t honest_failed = 0;
  std::vector<double> loaded;
  std::thread honest([&] { loaded = honest_lookups(port, token, ids, honest_stop, &honest_failed); });
  std::this_thread::sleep_for(std::chrono::seconds(std::max(seconds - 2, 1)));
  honest_stop = true;
  honest.join();
  stop = true;
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();
  std::printf("heavy clients: %d for %d s, %llu calls answered, %llu refused or failed, %llu connections lost\n",
              heavy_clients, seconds, static_cast<unsigned long long>(heavy_done.load()),
              static_cast<unsigned long long>(heavy_errors.load()), static_cast<unsigned long long>(heavy_lost.load()));
  std::printf("honest get_symbol beside them: %zu calls, p50 %.2f ms, p99 %.2f ms (goal: p99 <= 50 ms), max %.1f ms, "
              "%zu failed\n",
              loaded.size(), percentile(loaded, 0.5), percentile(loaded, 0.99), percentile(loaded, 1.0), honest_failed);

  // 3. Memory after them.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Memory after = memory_of(pid);
  std::printf("daemon memory: idle %.0f MB resident (%.0f MB anonymous), peak under the heavy clients %.0f MB (%.0f MB), "
              "5 s after them %.0f MB (%.0f MB): %.0f MB anonymous above idle (goal: back to idle)\n",
              mb(idle.rss_kb), mb(idle.anon_kb), mb(peak.rss_kb), mb(peak.anon_kb), mb(after.rss_kb), mb(after.anon_kb),
              mb(after.anon_kb - idle.anon_kb));
  return 0;
}
