// Running the built worker program in the tests: arguments, bytes on its
// standard input, and what it wrote and how it ended.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vossik/abi/frames.hpp"
#include "vossik/platform/le_bytes.hpp"

namespace vossik::plugin_host::testing {

struct WorkerRun {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
};

// Files rather than pipes carry input and output, so neither side can block on a full pipe while
// the parent sits in `waitpid`. The call returns once the worker has ended; a program that cannot
// be executed shows as exit status 127.
inline WorkerRun run_worker(const std::vector<std::string>& args, const std::string& input) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path();
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const fs::path in_path = dir / ("vossik-worker-in-" + tag);
  const fs::path out_path = dir / ("vossik-worker-out-" + tag);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv_storage = {VOSSIK_PLUGIN_HOST_PROGRAM};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `argv_storage`, which must not change from here until `execv` has run.
  for (auto& a : argv_storage) argv.push_back(a.data());
  // `execv` finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  WorkerRun run;
  // At most one of the two fields is filled from the status: a normal exit leaves `signal` at 0, a
  // kill leaves `exit_status` at -1.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  std::ifstream out(out_path, std::ios::binary);
  run.out.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  fs::remove(in_path);
  fs::remove(out_path);
  return run;
}

// The envelopes in a worker's output, in order.
struct Envelope {
  int kind = 0;
  std::string body;
};
// Each envelope is a kind byte, a little-endian u32 length and the body from byte 5. The bytes 02
// 03 00 00 00 61 62 63 give {2, "abc"}. A tail too short for its head or its stated length is
// dropped without notice, as after a worker killed in mid-write.
inline std::vector<Envelope> envelopes(std::string_view out) {
  std::vector<Envelope> list;
  while (out.size() >= abi::ENVELOPE_HEAD_BYTES) {
    const auto len = platform::load_le<std::uint32_t>(out.data() + 1);
    if (out.size() < abi::ENVELOPE_HEAD_BYTES + len) break;
    list.push_back({static_cast<unsigned char>(out[0]), std::string(out.substr(5, len))});
    out.remove_prefix(abi::ENVELOPE_HEAD_BYTES + len);
  }
  return list;
}

// `--serve` with the fixed options; `extra` adds budgets, a grammar and so
// on (no fuel and no wall-clock budget unless it names them).
inline std::vector<std::string> serve_args(const std::string& module, std::vector<std::string> extra = {},
                                           const std::string& max_response = "65536") {
  // The parent pid is that of the calling process, which is also the one `run_worker` forks from.
  // The ceiling of 8388608 bytes is 128 wasm pages.
  std::vector<std::string> args = {"--serve", "--module", module, "--max-response-bytes", max_response,
                                   "--memory-ceiling-bytes", "8388608", "--max-processes", "1",
                                   "--parent-pid", std::to_string(::getpid())};
  // `extra` is scanned first so that an explicit budget is not joined by its "no budget"
  // counterpart; fuel and clock are decided separately.
  bool fuel = false, clock = false;
  for (const auto& e : extra) {
    fuel = fuel || e == "--fuel" || e == "--no-fuel-budget";
    clock = clock || e == "--wall-clock-budget-ms" || e == "--no-wall-clock-budget";
  }
  if (!fuel) extra.push_back("--no-fuel-budget");
  if (!clock) extra.push_back("--no-wall-clock-budget");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace vossik::plugin_host::testing
