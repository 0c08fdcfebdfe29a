// The client's discovery of a project's daemon: the registration as the
// client takes it, whether our own daemon's port answers, whether the
// recorded process runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vossik/daemon/client.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

// Opens a TCP connection to loopback without sending anything, and the descriptor closes again on
// return. The socket is non-blocking so that poll, not the kernel's connect, bounds the wait.
bool port_accepts_connection(std::uint16_t port, std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // EINPROGRESS is the normal start of a non-blocking connect; other errors mean it has already
  // failed.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Poll also reports a socket whose connect failed, so SO_ERROR has to tell success from, for
  // example, a refused connection.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

// An error means the lookup itself failed. No registration, a stale one, or a port that does not
// answer all give an empty optional.
Result<std::optional<LiveDaemon>> probe_live_daemon(const fs::path& root) {
  VOSSIK_TRY_ASSIGN(DaemonLookup lookup, look_up_own_daemon(root));
  if (lookup.kind != DaemonLookup::Kind::Own) return std::optional<LiveDaemon>();
  const Registration& registration = lookup.read.registration;
  if (!port_accepts_connection(registration.port)) return std::optional<LiveDaemon>();
  return std::optional<LiveDaemon>(LiveDaemon{registration.pid, registration.port});
}

bool registration_pid_alive(const Registration& registration) {
  // Checked first, so a pid outside the valid range is not probed.
  if (!platform::is_valid_pid(registration.pid)) return false;
  return platform::probe_process(registration.pid) == platform::ProcessState::kAlive;
}

Result<std::optional<Registration>> load_lockfile(const fs::path& root) {
  VOSSIK_TRY_ASSIGN(RegistrationRead read, read_registration(root));
  if (read.kind != RegistrationRead::Kind::Present) return std::optional<Registration>();
  return std::optional<Registration>(std::move(read.registration));
}

std::optional<std::string> read_lockfile_token(const fs::path& root) {
  auto registration = load_lockfile(root);
  if (!registration.ok() || !*registration) return std::nullopt;
  auto& token = (*registration)->token;
  // An empty token is reported as none, the same reading connect_daemon uses.
  if (!token || token->empty()) return std::nullopt;
  return std::move(*token);
}

// Three outcomes: a daemon without message, a message without daemon when the probe failed, or
// neither when no live daemon was found.
LiveDaemonOrMessage live_daemon_or_message(const fs::path& root) {
  auto probed = probe_live_daemon(root);
  if (!probed.ok()) return {std::nullopt, probed.error().one_line()};
  return {*probed, std::nullopt};
}

fs::path daemon_log_path(const fs::path& root) { return state_file(root, kDaemonLogName).full(); }

}  // namespace vossik::daemon
