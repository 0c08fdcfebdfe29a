// The benchmark client of the daemon's RPC framing.
//
//   bench_rpc_client <port> <token> <server pid> [oversized]
//
// 1. `health` and `capabilities` round trips from one client: p50 and p99.
// 2. 64 clients, 10,000 requests each (health and capabilities in turn):
//    errors, dropped connections, throughput, p50 and p99 per call.
// 3. A 15 MiB result: from the request leaving to the last byte arriving.
// 4. 64 slow clients, each holding a half-sent 1 MiB body: the server's
//    resident memory above what it held just before.
// 5. 8 concurrent `find_references` with `limit` 10^9 on the most referenced
//    symbol: what they got, and the server's peak resident memory above what
//    it held just before (the peak mark is reset first).
//
// With `oversized`, only measurement 5 runs (to set beside another build's
// server on the same index).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::percentile;

using bench::status_kb;
long rss_kb(int pid) { return status_kb(pid, "VmRSS:"); }

Clock::time_point in(std::chrono::seconds s) { return Clock::now() + s; }

struct Caller {
  std::optional<FrameSocket> socket_slot;
  FrameSocket& socket_ref() { return *socket_slot; }
  std::string token;
  std::uint64_t next_id = 1;

  // The call's latency in ms, or a negative number on any failure.
  double call(const char* method, Json params = Json::object()) {
    rpc::RpcRequest req{next_id++, method, std::move(params), token};
    auto start = Clock::now();
    auto r = socket_ref().call(req, in(std::chrono::seconds(60)));
    double ms = ms_since(start);
    if (!r.ok() || r->error || r->id != req.id) return -1;
    return ms;
  }
};

bool connect(std::uint16_t port, const std::string& token, Caller& out) {
  auto s = FrameSocket::connect(port, in(std::chrono::seconds(5)));
  if (!s.ok()) return false;
  out = Caller{std::move(s).value(), token, 1};
  return true;
}

void round_trips(std::uint16_t port, const std::string& token) {
  Caller c;
  if (!connect(port, token, c)) return;
  for (const char* method : {"health", "capabilities"}) {
    std::vector<double> lat;
    for (int i = 0; i < 200; ++i) c.call(method);
    int errors = 0;
    for (int i = 0; i < 5000; ++i) {
      double ms = c.call(method);
      if (ms < 0) ++errors;
      else lat.push_back(ms);
    }
    std::printf("one client %-12s p50 %.3f ms  p99 %.3f ms  (goal p50 <= 0.2 ms, p99 <= 2 ms) errors %d\n", method,
                percentile(lat, 0.5), percentile(lat, 0.99), errors);
  }
}

void concurrent(std::uint16_t port, const std::string& token) {
  constexpr int kClients = 64;
  constexpr int kRequests = 10000;
  std::atomic<int> errors{0}, dropped{0};
  std::vector<std::vector<double>> lat(kClients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Caller c;
      if (!connect(port, token, c)) {
        ++dropped;
        return;
      }
      lat[t].reserve(kRequests);
      for (int i = 0; i < kRequests; ++i) {
        double ms = c.call(i % 2 ? "capabilities" : "health");
        if (ms < 0) {
          ++errors;
          // A failed exchange leaves the connection unusable: count and reconnect.
          ++dropped;
          if (!connect(port, token, c)) return;
          continue;
        }
        lat[t].push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = ms_since(start) / 1000;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::printf("64 clients x 10000 requests: %zu answered in %.2f s = %.0f requests/s, p50 %.3f ms, p99 %.3f ms, "
              "errors %d, dropped connections %d (goal 0 and 0)\n",
              all.size(), secs, static_cast<double>(all.size()) / secs, percentile(all, 0.5), percentile(all, 0.99),
              errors.load(), dropped.load());
}

void large_result(std::uint16_t port, const std::string& token) {
  Caller c;
  if (!connect(port, token, c)) return;
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    rpc::RpcRequest req{c.next_id++, "similar_symbol_names", Json{{"query", "bench-large"}, {"n", 15680}}, token};
    auto body = rpc::encode_request(req);
    auto start = Clock::now();
    if (!c.socket_ref().send_frame(*body, in(std::chrono::seconds(30))).ok()) return;
    auto reply = c.socket_ref().read_frame(rpc::MAX_FRAME_BYTES, in(std::chrono::seconds(30)));
    times.push_back(ms_since(start));
    if (!reply.ok()) {
      std::printf("15 MiB result: %s\n", reply.error().one_line().c_str());
      return;
    }
    bytes = reply->size();
  }
  std::printf("%.1f MiB result: median %.1f ms from request to last byte (goal < 100 ms)\n",
              static_cast<double>(bytes) / (1 << 20), percentile(times, 0.5));
}

void slow_clients(std::uint16_t port, int pid) {
  long before = rss_kb(pid);
  std::vector<FrameSocket> slow;
  std::string header("\x00\x10\x00\x00", 4);  // 1 MiB announced
  std::string half(512 * 1024, ' ');
  for (int i = 0; i < 64; ++i) {
    auto s = FrameSocket::connect(port, in(std::chrono::seconds(5)));
    if (!s.ok()) break;
    (void)s->send_bytes(header + half, in(std::chrono::seconds(5)));
    slow.push_back(std::move(s).value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long during = rss_kb(pid);
  std::printf("64 slow clients holding a half-sent 1 MiB body: server RSS %.1f MB -> %.1f MB, +%.1f MB (goal < 100 MB)\n",
              before / 1024.0, during / 1024.0, (during - before) / 1024.0);
}

void oversized_pages(std::uint16_t port, const std::string& token, int pid) {
  Caller c;
  if (!connect(port, token, c)) return;
  // The most referenced symbol: its name from the census, its id from the search.
  rpc::RpcRequest top{c.next_id++, "top_referenced_symbols", Json{{"n", 1}}, token};
  auto census = c.socket_ref().call(top, in(std::chrono::seconds(60)));
  if (!census.ok() || !census->result || census->result->empty()) return;
  const std::string name = (*census->result)[0][0].get<std::string>();
  rpc::RpcRequest find{c.next_id++, "search_symbols", Json{{"query", name}, {"limit", 200}}, token};
  auto found = c.socket_ref().call(find, in(std::chrono::seconds(60)));
  if (!found.ok() || !found->result) return;
  std::int64_t id = 0, refs = -1;
  for (const auto& row : (*found->result)[0]) {
    if (row["name"] != name || !row["ref_count"].is_number_integer()) continue;
    if (row["ref_count"].get<std::int64_t>() > refs) {
      refs = row["ref_count"].get<std::int64_t>();
      id = row["id"].get<std::int64_t>();
    }
  }
  if (refs < 0) return;
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }  // resets the peak mark
  const long before = rss_kb(pid), anon_before = status_kb(pid, "RssAnon:");
  // The heap's peak, sampled: the whole peak also counts the index pages the
  // read connections map, which the kernel takes back when it needs them.
  std::atomic<bool> done{false};
  long anon_peak = anon_before;
  std::thread sampler([&] {
    while (!done) {
      anon_peak = std::max(anon_peak, status_kb(pid, "RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> refused{0}, answered{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Caller k;
      if (!connect(port, token, k)) return void(++failed);
      rpc::RpcRequest req{1, "find_references", Json{{"symbol_id", id}, {"limit", 1'000'000'000}}, token};
      auto r = k.socket_ref().call(req, in(std::chrono::seconds(300)));
      if (!r.ok()) ++failed;
      else if (r->error && r->error->code == -3) ++refused;
      else if (r->result) ++answered;
      else ++failed;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = ms_since(start) / 1000;
  done = true;
  sampler.join();
  const long peak = status_kb(pid, "VmHWM:");
  const long anon_after = status_kb(pid, "RssAnon:");
  std::printf("8 concurrent find_references with limit 10^9 on `%s` (%lld references): %d refused, %d answered, %d "
              "failed in %.2f s; server heap (anonymous RSS) %.1f MB -> peak %.1f MB, +%.1f MB (goal within a small "
              "multiple of the 16 MiB reply cap: < 8 x 16 MiB = 134 MB), %.1f MB after; whole RSS %.1f MB -> peak "
              "%.1f MB, the difference being index pages the read connections map\n",
              name.c_str(), static_cast<long long>(refs), refused.load(), answered.load(), failed.load(), secs,
              anon_before / 1024.0, anon_peak / 1024.0, (anon_peak - anon_before) / 1024.0, anon_after / 1024.0,
              before / 1024.0, peak / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "oversized")) {
    std::fprintf(stderr, "usage: bench_rpc_client <port> <token> <server pid> [oversized]\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  std::string token = argv[2];
  int pid = std::stoi(argv[3]);
  if (argc == 5) {
    oversized_pages(port, token, pid);
    return 0;
  }
  round_trips(port, token);
  concurrent(port, token);
  large_result(port, token);
  slow_clients(port, pid);
  oversized_pages(port, token, pid);
  return 0;
}
