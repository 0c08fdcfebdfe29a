// A scripted stand-in for `vossik-plugin-host`, driven by the tests of the
// supervisor, the index run's plug-in activation and the command line.
//
// `--serve`: the environment is cleared, so the script is the file passed as
// `--module`, one directive per line:
//   record <file>                 write argv, environment, working directory,
//                                 process group and limits to <file> first
//   exit <code> before reading    end before reading any request
//   never read stdin              sleep without reading anything
//   answer <action>               the answer to the next request; the last
//                                 answer line serves every later request
//   once <marker> answer <action> an answer used only while <marker> does
//                                 not exist (it is created when used)
// Actions: facts <payload file> [then exit] | facts-by-path <dir> |
// kind <n> | raw <hex> |
// close after <n> bytes | declare length max+1 | hang | crash <SIGNAL> |
// exit <code>.
//
// `--abi-report` (keeps the caller's environment): prints the file named by
// FAKE_PLUGIN_HOST_REPORT, or misbehaves as FAKE_PLUGIN_HOST_MISBEHAVE says:
// "sleep" (6 s), "fail" (200 characters on standard error, exit 1),
// "oversize" (4097 bytes), "chatty" (1 MiB on standard error, then the
// report), "killed" (SIGKILL itself).
//
// `--precompile --module-in <script> --module-out <file>`: copies the script
// to <file> and exits 0, unless the script holds "precompile exit <code>",
// "precompile hang" or "precompile crash <SIGNAL number>".
//
// `--supervise <script>`: a supervising process for tests that kill one. It
// starts one worker (this program, serving <script>), prints the worker's
// pid and waits to be killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vossik/abi/frames.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/platform/le_bytes.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vossik;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::_Exit(3);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool read_exact(int fd, std::string& out, std::size_t n) {
  out.clear();
  char buf[65536];
  while (out.size() < n) {
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int signal_named(const std::string& name) {
  if (name == "SIGSEGV") return SIGSEGV;
  if (name == "SIGABRT") return SIGABRT;
  if (name == "SIGKILL") return SIGKILL;
  return SIGTERM;
}

void record(const std::string& file, int argc, char** argv) {
  std::ostringstream out;
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
  out << "cwd " << fs::current_path().string() << "\n";
  out << "pid " << ::getpid() << "\n";
  out << "pgid " << ::getpgrp() << "\n";
  rlimit as{};
  ::getrlimit(RLIMIT_AS, &as);
  out << "rlimit_as " << (as.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(as.rlim_cur))
      << "\n";
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) out << "fd " << fd.path().filename().string() << "\n";
  std::ofstream(file) << out.str();
}

std::string arg_after(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

// One answer to the request just read.
void answer(const std::string& action, std::uint32_t max_response_bytes, std::string_view path) {
  std::istringstream words(action);
  std::string verb;
  words >> verb;
  if (verb == "facts-by-path") {
    // <dir>/<the request's path with '/' as '%'>; no file gives no facts.
    std::string dir;
    words >> dir;
    std::string name(path);
    for (char& c : name)
      if (c == '/') c = '%';
    const fs::path file = fs::path(dir) / name;
    const std::string payload = fs::is_regular_file(file) ? read_file(file.string()) : std::string();
    write_all(1, abi::encode_envelope(abi::EnvelopeKind::kFacts, abi::encode_fact_frame(payload)));
  } else if (verb == "facts") {
    std::string file, then, exit_word;
    words >> file >> then >> exit_word;
    // Built once: benchmarks measure the supervisor, not this program.
    static std::map<std::string, std::string> envelopes;
    auto& envelope = envelopes[file];
    if (envelope.empty())
      envelope = abi::encode_envelope(abi::EnvelopeKind::kFacts, abi::encode_fact_frame(read_file(file)));
    write_all(1, envelope);
    if (then == "then") std::_Exit(0);
  } else if (verb == "kind") {
    int kind = 0;
    words >> kind;
    write_all(1, abi::encode_envelope(static_cast<abi::EnvelopeKind>(kind)));
  } else if (verb == "raw") {
    std::string hex, bytes;
    words >> hex;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    write_all(1, bytes);
  } else if (verb == "close") {
    std::string after;
    std::size_t n = 0;
    words >> after >> n;
    write_all(1, abi::encode_envelope(abi::EnvelopeKind::kFacts, abi::encode_fact_frame("")).substr(0, n));
    std::_Exit(0);
  } else if (verb == "declare") {
    std::string head(1, '\x01');
    platform::append_le<std::uint32_t>(head, max_response_bytes + 1);
    write_all(1, head);
    sleep_forever();
  } else if (verb == "hang") {
    sleep_forever();
  } else if (verb == "crash") {
    std::string name;
    words >> name;
    ::raise(signal_named(name));
    sleep_forever();
  } else if (verb == "exit") {
    int code = 0;
    words >> code;
    std::_Exit(code);
  }
}

int serve(int argc, char** argv) {
  const std::string script = read_file(arg_after(argc, argv, "--module"));
  const auto max_response = static_cast<std::uint32_t>(std::stoul(arg_after(argc, argv, "--max-response-bytes")));
  std::vector<std::string> answers;
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("record ")) {
      record(line.substr(7), argc, argv);
    } else if (line.starts_with("exit ") && line.ends_with(" before reading")) {
      std::_Exit(std::stoi(line.substr(5)));
    } else if (line == "never read stdin") {
      sleep_forever();
    } else if (line.starts_with("answer ")) {
      answers.push_back(line.substr(7));
    } else if (line.starts_with("once ")) {
      std::istringstream words(line.substr(5));
      std::string marker, answer_word;
      words >> marker >> answer_word;
      if (fs::exists(marker)) continue;
      std::ofstream(marker) << "used\n";
      std::string rest;
      std::getline(words, rest);
      answers.push_back(rest.substr(rest.find_first_not_of(' ')));
    }
  }
  std::size_t next = 0;
  std::string head, body;
  while (read_exact(0, head, abi::REQUEST_HEAD_BYTES)) {
    const auto parsed = abi::decode_request_head(head);
    if (!parsed || !read_exact(0, body, parsed->body_length)) return 4;
    if (answers.empty()) return 5;
    const auto request = abi::decode_request_body(body);
    answer(answers[std::min(next, answers.size() - 1)], max_response, request ? std::string_view(request->path) : "");
    ++next;
  }
  return 0;
}

int abi_report() {
  const char* misbehave = std::getenv("FAKE_PLUGIN_HOST_MISBEHAVE");
  const std::string how = misbehave ? misbehave : "";
  if (how == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    return 0;
  }
  if (how == "fail") {
    write_all(2, std::string(100, 'e') + std::string(100, 'f'));
    return 1;
  }
  if (how == "oversize") {
    write_all(1, std::string(4097, 'x'));
    return 0;
  }
  if (how == "killed") ::raise(SIGKILL);
  if (how == "chatty") write_all(2, std::string(1 << 20, 'c'));
  const char* report = std::getenv("FAKE_PLUGIN_HOST_REPORT");
  write_all(1, report ? read_file(report) : std::string());
  return 0;
}

int precompile(int argc, char** argv) {
  const std::string script = read_file(arg_after(argc, argv, "--module-in"));
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("precompile exit ")) return std::stoi(line.substr(16));
    if (line == "precompile hang") sleep_forever();
    if (line.starts_with("precompile crash ")) ::raise(std::stoi(line.substr(17)));
  }
  std::ofstream(arg_after(argc, argv, "--module-out"), std::ios::binary) << script;
  return 0;
}

int supervise(const char* self, const char* script) {
  auto supervisor = plugin_supervisor::new_supervisor(self, plugin_supervisor::HostPolicy{});
  auto worker = plugin_supervisor::spawn_worker(supervisor, script, std::nullopt);
  if (!worker.ok()) return 6;
  write_all(1, std::to_string(worker->pid()) + "\n");
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--supervise") return supervise(argv[0], argv[2]);
  if (argc >= 2 && std::string_view(argv[1]) == "--abi-report") return abi_report();
  if (argc >= 2 && std::string_view(argv[1]) == "--serve") return serve(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--precompile") return precompile(argc, argv);
  return 2;
}
