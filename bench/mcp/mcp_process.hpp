// `vossik-mcp` driven over standard input and output by a benchmark, and
// the timing samples the MCP benchmarks print percentiles of.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace vossik::bench {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

class McpProcess {
 public:
  McpProcess(const std::string& program, const std::string& daemon, const std::string& root) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("VOSSIK_LOG", "error", 1);
      execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--daemon-bin", daemon.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpProcess() {
    close(to_);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(from_);
  }

  void send(const Json& message) {
    std::string line = message.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  Json receive(std::int64_t id) { return Json::parse(receive_text(id)); }

  // The answer to request `id` as the line the server wrote.
  std::string receive_text(std::int64_t id) {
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
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      Json message = Json::parse(line);
      if (message.contains("id") && message["id"] == id) return line;
    }
  }

  Json request(const std::string& method, Json params) { return Json::parse(request_text(method, std::move(params))); }

  // The answer as the line the server wrote.
  std::string request_text(const std::string& method, Json params) {
    const std::int64_t id = ++next_id_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return receive_text(id);
  }

  // The reply text of a tool call (the whole answer for an MCP error);
  // `error` set for either error.
  std::string tool_text(const std::string& name, Json args, bool* error = nullptr) {
    Json answer = request("tools/call", {{"name", name}, {"arguments", std::move(args)}});
    if (!answer.contains("result")) {
      if (error) *error = true;
      return answer.dump();
    }
    if (error) *error = answer["result"].value("isError", false);
    return answer["result"]["content"][0]["text"].get<std::string>();
  }

  // The reply object of a tool call; `error` set for a tool error.
  Json tool(const std::string& name, Json args, bool* error = nullptr) {
    return Json::parse(tool_text(name, std::move(args), error));
  }

  // The processor time the server has used so far (user and system, all
  // its threads), in milliseconds; a figure a loaded machine disturbs less
  // than elapsed time. Negative when it cannot be read.
  double cpu_ms() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // Fields 14 and 15 (utime, stime) follow the parenthesised name.
    const char* at = std::strrchr(text, ')');
    if (n == 0 || at == nullptr) return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

template <class F>
inline void timed(Timings& t, F&& f) {
  auto t0 = Clock::now();
  f();
  t.add(Clock::now() - t0);
}

// The MCP handshake, then tool calls until the server's index answers.
inline bool start_mcp_session(McpProcess& mcp, Clock::time_point deadline) {
  mcp.request("initialize", {{"protocolVersion", "2025-11-25"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  for (;;) {
    bool error = false;
    Json reply = mcp.tool("get_symbol", {{"id", "1"}}, &error);
    if (!error || reply.value("error", "") == "symbol_not_found") return true;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the index did not become ready: %s\n", reply.dump().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// A daemon client of the daemon serving `root`, once the first index is in,
// nothing is known to lag behind the disk and no resolver pass runs; none
// when it does not get there. (A large project's freshness check stops at
// its budgets and answers "unmeasured": that is warm too.)
inline std::shared_ptr<vossik::daemon::IndexBackend> warm_daemon_client(const std::string& root,
                                                                        const std::string& daemon,
                                                                        Clock::time_point deadline) {
  auto connected =
      vossik::daemon::connect_daemon_backend(root, std::filesystem::path(root) / ".vossik" / "index.db", daemon);
  if (!connected.ok()) {
    std::fprintf(stderr, "daemon client: %s\n", connected.error().one_line().c_str());
    return nullptr;
  }
  auto& backend = *connected.value();
  for (;;) {
    auto stats = backend.stats();
    auto fresh = backend.index_freshness();
    auto progress = backend.resolve_progress();
    if (stats.ok() && stats.value().symbols > 0 && fresh.ok() && fresh.value() &&
        fresh.value()->state != "lagging" && progress.ok() && (!progress.value() || !progress.value()->active))
      return connected.value();
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon did not become ready\n");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// What every MCP benchmark starts with: `vossik-mcp` in session with its
// index answering, and a warm daemon client of the same daemon beside it;
// none when either does not get there within half an hour.
inline std::shared_ptr<vossik::daemon::IndexBackend> start_mcp_beside_daemon_client(McpProcess& mcp,
                                                                                     const std::string& root,
                                                                                     const std::string& daemon) {
  const auto deadline = Clock::now() + std::chrono::minutes(30);
  if (!start_mcp_session(mcp, deadline)) return nullptr;
  return warm_daemon_client(root, daemon, deadline);
}

}  // namespace vossik::bench
