// How long a call waits when its daemon was killed, against the daemon's
// own start-up time on the same project.
//
//   bench_rpc_daemon_respawn <daemon program> <project root> <index db>
//
// 1. Start-up: the program started as the client starts it, until a
//    connection with its `stats` handshake succeeds (polled every 10 ms);
//    median of three starts, each daemon killed afterwards.
// 2. Respawn: a client on a running daemon, the daemon killed with SIGKILL,
//    then one `health` call timed: the lost connection, the failed reconnect,
//    the new daemon and the retried call. Goal: at most the start-up time
//    plus 1 s. Median of three.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/connect_internal.hpp"
#include "client/daemon_client_internal.hpp"
#include "vossik/platform/process.hpp"

namespace {

using namespace vossik;
using namespace vossik::daemon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Kills the registered daemon and waits until its pid is gone.
void kill_registered(const fs::path& root) {
  auto r = load_lockfile(root);
  if (!r.ok() || !*r || !platform::is_valid_pid((*r)->pid)) return;
  auto pid = static_cast<pid_t>((*r)->pid);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && platform::probe_process(pid) == platform::ProcessState::kAlive; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One start as the client starts a daemon; the time until it answers.
double start_once(const fs::path& program, const fs::path& root, const fs::path& db) {
  platform::SpawnOptions o;
  o.argv = {program.string(), "--root", root.string(), "--db", db.string()};
  o.group = platform::ProcessGroupMode::kNewSession;
  o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StdioMode::kNull;
  auto start = Clock::now();
  auto child = platform::spawn_process(o);
  if (!child.ok()) return -1;
  std::atomic<std::uint64_t> ids{1};
  double ms = -1;
  while (ms_since(start) < 120000) {
    auto c = client::connect_daemon(root, ids, Clock::now() + std::chrono::seconds(2));
    if (c.ok() && c->pid && *c->pid == static_cast<std::uint32_t>(child->pid())) {
      ms = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)child->signal(SIGKILL);
  (void)child->wait();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_rpc_daemon_respawn <daemon program> <project root> <index db>\n");
    return 2;
  }
  const fs::path program = argv[1], root = argv[2], db = argv[3];
  std::vector<double> startups;
  for (int i = 0; i < 3; ++i) {
    double ms = start_once(program, root, db);
    if (ms < 0) {
      std::printf("daemon start-up: the daemon did not answer\n");
      return 1;
    }
    startups.push_back(ms);
  }

  std::vector<double> respawns;
  int failures = 0;
  for (int i = 0; i < 3; ++i) {
    auto client = std::make_unique<DaemonClient>(SpawnSettings{root, program, db});
    if (!client->call("health", nlohmann::ordered_json::object()).ok()) ++failures;  // starts the first daemon
    kill_registered(root);
    auto start = Clock::now();
    auto r = client->call("health", nlohmann::ordered_json::object());
    respawns.push_back(ms_since(start));
    if (!r.ok()) {
      ++failures;
      std::printf("respawn failed: %s\n", r.error().one_line().c_str());
    }
    kill_registered(root);
  }
  double startup = median(startups), respawn = median(respawns);
  std::printf("daemon start-up %.0f ms (median of 3); call after SIGKILL answered in %.0f ms (median of 3): "
              "%.0f ms over the start-up (goal <= 1000 ms), ratio %.2f; failures %d\n",
              startup, respawn, respawn - startup, startup > 0 ? respawn / startup : 0.0, failures);
  return failures == 0 ? 0 : 1;
}
