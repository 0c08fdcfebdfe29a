// A stand-in for the daemon program in the client's spawn tests, started
// as `fake_daemon --root <root> --db <db>`. What it does comes from
// VOSSIK_FAKE_DAEMON:
//   exit1   exits at once with code 1;
//   silent  never registers, exits after a few seconds;
//   serve   holds <root>/.vossik/daemon.lock, listens on 127.0.0.1,
//           registers itself owner-only in <root>/.vossik/daemon.toml and
//           answers `stats` with a record naming its root (every other
//           method with an error), until it has been idle for a while. Its
//           file name holds "vossik-daemon", so clients take it for ours;
//   full    the same, but it answers every connection as a daemon at its
//           connection limit does: one frame with error -5, the end of its
//           side, and the close once the peer has closed its own (or after
//           half a second);
//   answer  as serve, but every method other than `stats` and `pid` gets
//           the members of the JSON object in VOSSIK_FAKE_DAEMON_ANSWER
//           (`{"result": ...}` or `{"error": ...}`) beside its id;
//   mute    as serve, but it never answers any other method.
// VOSSIK_FAKE_DAEMON_REQUESTS_OUT, when set, names a file that receives
// every request of those other methods, one per line.
// VOSSIK_FAKE_DAEMON_ENV_OUT, when set, names a file that receives the
// environment it was started with and its open descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void write_frame(int fd, const std::string& body) {
  unsigned char h[4] = {static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
                        static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  std::string out(reinterpret_cast<char*>(h), 4);
  out += body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

void refuse_connection(int fd) {
  write_frame(fd, R"({"id":0,"error":{"code":-5,"message":"it serves at most 64 connections at once"}})");
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 500) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

enum class Mode { Serve, Full, Answer, Mute };

void note_request(const std::string& body) {
  if (const char* out = std::getenv("VOSSIK_FAKE_DAEMON_REQUESTS_OUT")) std::ofstream(out, std::ios::app) << body << "\n";
}

void serve_connection(int fd, const std::string& root, Mode mode) {
  if (mode == Mode::Full) return refuse_connection(fd);
  for (;;) {
    unsigned char h[4];
    if (!read_exact(fd, reinterpret_cast<char*>(h), 4)) break;
    std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    std::string body(n, '\0');
    if (!read_exact(fd, body.data(), n)) break;
    auto request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object()) break;
    nlohmann::json response = {{"id", request.value("id", 0ull)}};
    std::string method = request.value("method", "");
    if (method == "stats") {
      response["result"] = {{"files", 0}, {"symbols", 0},   {"refs", 0},    {"imports", 0},
                            {"parse_errors", 0}, {"by_lang", nlohmann::json::array()}, {"root", root}};
    } else if (method == "pid") {
      response["result"] = ::getpid();
    } else if (mode == Mode::Mute) {
      note_request(body);
      continue;
    } else if (mode == Mode::Answer) {
      note_request(body);
      const char* answer = std::getenv("VOSSIK_FAKE_DAEMON_ANSWER");
      response.update(nlohmann::json::parse(answer ? answer : "{}"));
    } else {
      response["error"] = {{"code", -2}, {"message", "unknown method: " + method}};
    }
    write_frame(fd, response.dump());
  }
  ::close(fd);
}

int serve(const std::string& root, Mode mode) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 3;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string dir = root + "/.vossik";
  const int lock = ::open((dir + "/daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 4;
  std::string tmp = dir + "/daemon.toml.tmp";
  {
    const std::string text = "pid = " + std::to_string(::getpid()) + "\nport = " +
                             std::to_string(ntohs(addr.sin_port)) + "\nversion = \"0.0.0\"\nstarted_at_unix_s = " +
                             std::to_string(std::time(nullptr)) + "\nroot = \"" + root + "\"\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 5;
    ::close(fd);
  }
  std::rename(tmp.c_str(), (dir + "/daemon.toml").c_str());
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return 0;  // idle: end on our own
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve_connection, fd, root, mode).detach();
  }
}

void report_environment(const char* path) {
  // The descriptors first, before the report opens its own.
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(d))
        fds += "fd " + std::string(entry->d_name) + "\n";
    }
    ::closedir(d);
  }
  std::ofstream out(path, std::ios::trunc);
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
  out << fds << "sid " << ::getsid(0) << " pid " << ::getpid() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--root") root = argv[i + 1];
  }
  if (const char* out = std::getenv("VOSSIK_FAKE_DAEMON_ENV_OUT")) report_environment(out);
  const char* mode = std::getenv("VOSSIK_FAKE_DAEMON");
  std::string_view m = mode ? mode : "serve";
  if (m == "exit1") return 1;
  if (m == "silent") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  }
  const Mode serving = m == "full" ? Mode::Full : m == "answer" ? Mode::Answer : m == "mute" ? Mode::Mute : Mode::Serve;
  return serve(root, serving);
}
