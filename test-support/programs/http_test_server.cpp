// A loopback HTTP server for the download tests. Listens on 127.0.0.1 at an
// ephemeral port, prints the port on its first line of output and serves
// until its standard input closes:
//   /files/<name>   the file <root>/<name>, or 404
//   /bytes/<n>      n bytes with their length declared
//   /status/<code>  that status
//   /redirect/<n>   a chain of n redirects, then 200
//   /endless        a body without a declared length that never ends
//   /truncated      a declared length of 1000 and 10 bytes
//   /lit/{a,b}      200, for a URL that must not be expanded
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string g_root;

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

void serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (path.rfind("/files/", 0) == 0) path = path.substr(0, path.find_first_of("?#"));
  auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
  if (starts("/files/")) {
    std::ifstream in(g_root + "/" + path.substr(7), std::ios::binary);
    if (!in) {
      send_all(fd, response(404, "not found"));
    } else {
      std::ostringstream body;
      body << in.rdbuf();
      send_all(fd, response(200, body.str()));
    }
  } else if (starts("/bytes/")) {
    send_all(fd, response(200, std::string(std::strtoull(path.c_str() + 7, nullptr, 10), 'x')));
  } else if (starts("/status/")) {
    send_all(fd, response(std::atoi(path.c_str() + 8), "status"));
  } else if (starts("/redirect/")) {
    const int n = std::atoi(path.c_str() + 10);
    if (n > 0) {
      send_all(fd, response(302, "", "Location: /redirect/" + std::to_string(n - 1) + "\r\n"));
    } else {
      send_all(fd, response(200, "arrived"));
    }
  } else if (path == "/endless") {
    if (send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) {
      const std::string chunk(65536, 'e');
      while (send_all(fd, chunk)) {
      }
    }
  } else if (path == "/truncated") {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
  } else if (path == "/lit/{a,b}") {
    send_all(fd, response(200, "literal"));
  } else {
    send_all(fd, response(404, "no such route"));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  g_root = argc > 1 ? argv[1] : ".";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  // Ends with the test that started it.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  while (true) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
