// The daemon's RPC server over an existing index, for the RPC benchmark: the
// read pool of the daemon's size, the runtime, a loopback listener with a
// port from the system, and the capability token, exactly as the daemon
// serves them (its lifecycle is not part of this measurement).
//
//   bench_rpc_server <index.db> <project root>
//
// Reads the name-fallback groups first, then prints "port=<p> token=<t>
// pool=<n> name_groups_ms=<ms>" and serves until standard input
// closes; then prints where the symbol graph's loads and the read pool's
// time went. With VOSSIK_BENCH_LOG_DIR set, the server logs as the daemon
// does by default (INFO, one "rpc call" line per call) into daemon.log there.
//
// One stand-in: `similar_symbol_names` with the query "bench-large" answers
// n names of 1,000 bytes, so the client can ask for a result of a given size
// (15,680 names make a 15 MiB reply).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <asio/ip/tcp.hpp>

#include "queries/backend/local_index_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/log_file.hpp"
#include "server/accept_loop_internal.hpp"
#include "server/runtime_internal.hpp"
#include "server/server_state_internal.hpp"

namespace {

using namespace vossik::daemon;

class BenchIndex : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  vossik::Result<std::vector<std::string>> similar_symbol_names(std::string query, std::uint64_t n) override {
    if (query != "bench-large") return LocalIndex::similar_symbol_names(std::move(query), n);
    std::vector<std::string> names;
    names.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) names.push_back(std::string(990, 'n') + std::to_string(1000000000 + i));
    return names;
  }
};

// The daemon's default logging, into `dir`/daemon.log.
bool log_like_the_daemon(const std::filesystem::path& dir) {
  auto file = vossik::log::RotatingLogFile::open({dir, "daemon.log"}, "daemon.log.1");
  if (!file.ok()) return false;
  auto subscriber = std::make_shared<vossik::log::Subscriber>(vossik::log::LogFilter::parse_reporting("info"));
  subscriber->add_output(vossik::log::Layout::Text, false, std::move(file).value());
  return vossik::log::install_global_subscriber(subscriber).ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_rpc_server <index.db> <project root>\n");
    return 2;
  }
  if (const char* dir = std::getenv("VOSSIK_BENCH_LOG_DIR"); dir != nullptr && !log_like_the_daemon(dir)) {
    std::fprintf(stderr, "cannot log into %s\n", dir);
    return 1;
  }
  const std::size_t pool_size = ReadPool::daemon_pool_size();
  auto pool = ReadPool::open(argv[1], pool_size);
  if (!pool.ok()) {
    std::fprintf(stderr, "opening read-only DB connection pool: %s\n", pool.error().one_line().c_str());
    return 1;
  }
  auto index = std::make_shared<BenchIndex>(*pool, std::make_shared<ServingStatus>());
  index->attach_plugin_state(std::make_shared<ProjectPluginState>(argv[2]));
  // The groups the name-fallback counts read, as a daemon holds them once
  // its first short read had them read (the clients measure lookups, not
  // that read).
  const auto tally_started = std::chrono::steady_clock::now();
  index->read_name_tally();
  const double tally_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tally_started).count();
  auto runtime = RpcRuntime::start();
  if (!runtime.ok()) {
    std::fprintf(stderr, "%s\n", runtime.error().one_line().c_str());
    return 1;
  }
  asio::ip::tcp::acceptor listener((*runtime)->io(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  const std::string token = "5f0e2a9c4b7d1e3f8a6c0b2d4e6f8a1c";
  auto state = std::make_shared<ServerState>(token, port);
  auto loop = spawn_accept_loop(**runtime, std::move(listener), argv[2], index, state);
  std::printf("port=%u token=%s pool=%zu name_groups_ms=%.0f\n", static_cast<unsigned>(port), token.c_str(), pool_size,
              tally_ms);
  std::fflush(stdout);

  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  state->shutdown.cancel();
  (*runtime)->stop();
  ReadPoolStats stats = index->pool()->stats();
  GraphCacheTimes graph = index->graph_cache().times();
  std::printf("graph live_load_ms=%.1f edge_read_ms=%.1f prepare_ms=%.1f rank_ms=%.1f\n", graph.live_load_ns / 1e6,
              graph.edge_read_ns / 1e6, graph.prepare_ns / 1e6, graph.rank_ns / 1e6);
  // The read lane's queue is where a burst of short reads waits now, before
  // the read pool.
  CallPool::Waits lane = (*runtime)->read_lane().waits();
  std::printf("pool checkouts=%llu wait_ms=%.1f held_ms=%.1f lane_calls=%llu lane_wait_ms=%.1f\n",
              static_cast<unsigned long long>(stats.checkouts), stats.wait_ns / 1e6, stats.held_ns / 1e6,
              static_cast<unsigned long long>(lane.jobs), lane.wait_ns / 1e6);
  return 0;
}
