// Temporary directories and a runner for the built `vossik` program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vossik/platform/process.hpp"
#include "vossik/testing/fake_daemon.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::cli::testing {

namespace fs = std::filesystem;

class TempDir : public vossik::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("vossik-cli") {}
};

using vossik::testing::read_file;
using vossik::testing::write_file;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drain(platform::UniqueFd& fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// Runs `o` to its end with standard output and error collected. `input`,
// when given, is written to standard input, which is then closed; without
// it standard input is /dev/null. `status` is the exit code, -1 when the
// process did not exit by itself.
inline RunResult run_captured(platform::SpawnOptions o, const std::optional<std::string>& input = std::nullopt) {
  o.stdin_mode = input ? platform::StdioMode::kPipe : platform::StdioMode::kNull;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kPipe;
  RunResult r;
  auto child = platform::spawn_process(o);
  if (!child.ok()) {
    r.err = child.error().one_line();
    return r;
  }
  if (input) {
    platform::UniqueFd in = std::move(child->stdin_pipe());
    std::size_t done = 0;
    while (done < input->size()) {
      const ssize_t n = ::write(in.get(), input->data() + done, input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  std::string err;
  std::thread t([&] { err = drain(child->stderr_pipe()); });
  r.out = drain(child->stdout_pipe());
  t.join();
  r.err = err;
  auto st = child->wait();
  if (st.ok() && st->code) r.status = *st->code;
  return r;
}

// Runs the built program with `args` in `cwd`, with HOME set to `home`,
// NO_COLOR=1 and no VOSSIK_LOG unless given in `extra_env`.
inline RunResult run_vossik(const std::vector<std::string>& args, const fs::path& cwd,
                            const fs::path& home, const std::vector<std::string>& extra_env = {}) {
  platform::SpawnOptions o;
  o.argv.push_back(std::string(VOSSIK_BINARY_DIR) + "/bin/vossik");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + home.string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  o.env = env;
  o.cwd = cwd;
  return run_captured(std::move(o));
}

using vossik::testing::FakeDaemon;

// A registration as the daemon writes it: owner-only.
inline void register_daemon(const fs::path& root, std::uint32_t pid, std::uint16_t port) {
  const fs::path path = root / ".vossik" / "daemon.toml";
  write_file(path, "pid = " + std::to_string(pid) + "\nport = " + std::to_string(port) +
                       "\nversion = \"0.32.2\"\nstarted_at_unix_s = 1700000000\nroot = \"" + root.string() +
                       "\"\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace vossik::cli::testing
