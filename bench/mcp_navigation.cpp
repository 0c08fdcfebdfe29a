// The navigation tools end to end: `vossik-mcp` over standard input and
// output against a warm daemon, beside the same query asked of that daemon
// through the daemon client alone, so the MCP layer's own share shows.
// For a few hundred symbols picked from the index (the most referenced
// names), p50 and p99 per tool, each with its goal and the ratio measured /
// goal (below 1 meets it):
//   find_references by id      p50 <= 5 ms, p99 <= 25 ms
//   get_symbol by id           p50 <= 3 ms
//   get_symbol by name         p50 <= 10 ms ("Container::name" when the row has a container)
//   find_callers, find_callees p50 <= 5 ms
//   MCP layer over the daemon call, p50 <= 1 ms
//
//   bench_mcp_navigation <vossik-mcp> <vossik-daemon> <project root> [symbols]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Runs vossik-mcp as a child process and speaks JSON-RPC with it, one message per line, over two
// pipes. Calls are strictly sequential: a request is written, then the output is read until its
// reply arrives, so at most one reply is awaited at a time.
class McpProcess {
 public:
  McpProcess(const std::string& program, const std::string& daemon, const std::string& root) {
    int in[2], out[2];
    // The first pipe becomes the child's standard input and the second its standard output; in
    // each, index 0 is the read end and index 1 the write end.
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child drops its copy of the write end, or it would keep its own standard input open
      // and never see the end of file that the destructor sends by closing to_.
      close(in[1]);
      close(out[0]);
      setenv("VOSSIK_LOG", "error", 1);
      execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--daemon-bin", daemon.c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which then sees the closed pipe as end of file in receive.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, a read returns 0 once the child has exited,
    // instead of blocking for good.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpProcess() {
    // Closing the child's input asks it to finish. It then gets up to 50 waits of 100 ms, about 5
    // s, before SIGKILL.
    close(to_);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // If the loop already reaped the child, this returns -1 rather than 0, so no signal goes to a
    // pid that is no longer ours.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(from_);
  }

  void send(const Json& message) {
    std::string line = message.dump() + "\n";
    // A write to a pipe may take only part of a long line, so the rest is sent from where it
    // stopped.
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  // Returns the message carrying this id and discards those before it, such as notifications,
  // which have no id. Bytes past the line feed stay in buffer_ for the next call, since one read
  // can end mid-line or hold several lines.
  Json receive(std::int64_t id) {
    for (;;) {
      auto lf = buffer_.find('\n');
      while (lf == std::string::npos) {
        char chunk[65536];
        ssize_t n = read(from_, chunk, sizeof chunk);
        if (n <= 0) {
          std::fprintf(stderr, "vossik-mcp closed its output\n");
          std::exit(1);
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        lf = buffer_.find('\n');
      }
      Json message = Json::parse(buffer_.substr(0, lf));
      buffer_.erase(0, lf + 1);
      if (message.contains("id") && message["id"] == id) return message;
    }
  }

  Json request(const std::string& method, Json params) {
    const std::int64_t id = ++next_id_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return receive(id);
  }

  // The reply object of a tool call; `error` set for a tool error.
  Json tool(const std::string& name, Json args, bool* error = nullptr) {
    // The tool's reply is itself JSON, carried as text in the first content item, hence the second
    // parse below. An answer without a result is a protocol error and is returned whole.
    Json answer = request("tools/call", {{"name", name}, {"arguments", std::move(args)}});
    if (!answer.contains("result")) {
      if (error) *error = true;
      return answer;
    }
    if (error) *error = answer["result"].value("isError", false);
    return Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::int64_t next_id_ = 0;
};

struct Timings {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  // Sorts in place and takes the sample at index p * n, rounded down and capped at the last. With
  // 300 samples, p50 is index 150 and p99 index 297; with 20, p99 is index 19. No samples gives 0.
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

template <class F>
void timed(Timings& t, F&& f) {
  auto t0 = Clock::now();
  f();
  t.add(Clock::now() - t0);
}

void report(const char* tool, Timings& mcp, Timings& daemon, double goal_p50, double goal_p99) {
  const double p50 = mcp.pct(0.5), p99 = mcp.pct(0.99), d50 = daemon.pct(0.5), d99 = daemon.pct(0.99);
  std::printf("%-22s vossik-mcp p50 %6.2f ms (goal <= %4.1f, ratio %.2f)  p99 %6.2f ms", tool, p50, goal_p50,
              p50 / goal_p50, p99);
  // A p99 goal of 0 means there is none, and only the measured figure is printed.
  if (goal_p99 > 0) std::printf(" (goal <= %4.1f, ratio %.2f)", goal_p99, p99 / goal_p99);
  // The layer's share is the difference of the two medians, not the median of per-call
  // differences: 4.20 ms against 3.50 ms prints +0.70.
  std::printf("\n%-22s daemon client p50 %6.2f ms  p99 %6.2f ms; MCP layer at p50 %+.2f ms (goal <= 1.0, ratio %.2f)\n",
              "", d50, d99, p50 - d50, (p50 - d50) / 1.0);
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
  mcp.request("initialize", {{"protocolVersion", "2025-11-25"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  // A notification gets no reply, so it goes through send; request would wait for one forever.
  mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // Warm: the server attached (or started) the daemon and the index answers.
  const auto warm_deadline = Clock::now() + std::chrono::minutes(30);
  for (;;) {
    bool error = false;
    Json reply = mcp.tool("get_symbol", {{"id", "1"}}, &error);
    // symbol_not_found also counts as ready: the index answered, it just has no symbol with id 1.
    if (!error || reply.value("error", "") == "symbol_not_found") break;
    if (Clock::now() > warm_deadline) {
      std::fprintf(stderr, "the index did not become ready: %s\n", reply.dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  auto connected = vossik::daemon::connect_daemon_backend(root, fs::path(root) / ".vossik" / "index.db", argv[2]);
  if (!connected.ok()) {
    std::fprintf(stderr, "daemon client: %s\n", connected.error().one_line().c_str());
    return 1;
  }
  auto& backend = *connected.value();
  // Warm: the first index is in, matches the disk, and no resolver pass runs.
  for (;;) {
    auto stats = backend.stats();
    auto fresh = backend.index_freshness();
    auto progress = backend.resolve_progress();
    // An empty progress value means no resolver pass is known, which passes like an inactive one.
    // An index without symbols never passes and ends at the deadline shared with the loop above.
    if (stats.ok() && stats.value().symbols > 0 && fresh.ok() && fresh.value() &&
        fresh.value()->state == "metadata_agrees" && progress.ok() && (!progress.value() || !progress.value()->active))
      break;
    if (Clock::now() > warm_deadline) {
      std::fprintf(stderr, "the daemon did not become ready\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  // The symbols: the most referenced names, each taken at its first row.
  auto top = backend.top_referenced_symbols(wanted);
  if (!top.ok()) return 1;
  struct Picked {
    std::int64_t id;
    std::string name_target;
  };
  std::vector<Picked> picked;
  for (const auto& s : top.value()) {
    auto rows = backend.search_symbols(s.name, s.kind, std::nullopt, std::nullopt, 1, 0);
    // Names without a row or an id are skipped, so fewer symbols may be measured than were asked
    // for.
    if (!rows.ok() || rows.value().rows.empty() || !rows.value().rows[0].id) continue;
    const auto& row = rows.value().rows[0];
    picked.push_back({*row.id, row.container_name ? *row.container_name + "::" + row.name : row.name});
  }
  std::printf("== navigation tools over %s: %zu symbols\n", root.c_str(), picked.size());

  std::map<std::string, Timings> via_mcp, via_daemon;
  std::size_t errors = 0;
  for (const Picked& p : picked) {
    bool error = false;
    timed(via_mcp["find_references"], [&] { mcp.tool("find_references", {{"symbol_id", p.id}}, &error); });
    errors += error;
    timed(via_daemon["find_references"],
          [&] { (void)backend.find_references(p.id, false, false, std::nullopt, 50, 0); });
    timed(via_mcp["get_symbol"], [&] { mcp.tool("get_symbol", {{"id", p.id}}, &error); });
    errors += error;
    timed(via_daemon["get_symbol"], [&] { (void)backend.get_symbol(p.id); });
    // No error flag is passed here, so failures of name lookups stay out of the count printed at
    // the end, which covers id targets only.
    timed(via_mcp["get_symbol (name)"], [&] { mcp.tool("get_symbol", {{"id", p.name_target}}); });
    timed(via_daemon["get_symbol (name)"], [&] {
      // The daemon is searched by the bare name: for "Foo::bar" the last colon is at 4, so the
      // leaf starts at 5, "bar". A name without a colon is used whole. The search and the
      // get_symbol after it are timed as one sample.
      const auto leaf = p.name_target.substr(p.name_target.rfind(':') == std::string::npos ? 0
                                                                                             : p.name_target.rfind(':') + 1);
      (void)backend.search_symbols(leaf, std::nullopt, std::nullopt, std::nullopt, 500, 0);
      (void)backend.get_symbol(p.id);
    });
    timed(via_mcp["find_callers"], [&] { mcp.tool("find_callers", {{"symbol_id", p.id}}, &error); });
    errors += error;
    timed(via_daemon["find_callers"], [&] { (void)backend.find_callers(p.id, false, std::nullopt, 50, 0); });
    timed(via_mcp["find_callees"], [&] { mcp.tool("find_callees", {{"symbol_id", p.id}}, &error); });
    errors += error;
    timed(via_daemon["find_callees"], [&] { (void)backend.find_callees(p.id, false, 50, 0); });
  }
  report("find_references", via_mcp["find_references"], via_daemon["find_references"], 5, 25);
  report("get_symbol (id)", via_mcp["get_symbol"], via_daemon["get_symbol"], 3, 0);
  report("get_symbol (name)", via_mcp["get_symbol (name)"], via_daemon["get_symbol (name)"], 10, 0);
  report("find_callers", via_mcp["find_callers"], via_daemon["find_callers"], 5, 0);
  report("find_callees", via_mcp["find_callees"], via_daemon["find_callees"], 5, 0);
  std::printf("tool errors on id targets: %zu (goal: 0)\n", errors);
  return 0;
}
