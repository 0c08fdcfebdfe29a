#include "identity/daemon_identity_internal.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "vossik/platform/fs.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

// /proc/locks and /proc/net/tcp hold a line per lock or socket of the whole
// system; a busy machine stays far below this.
constexpr std::uint64_t kProcTableCap = 64 * 1024 * 1024;

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string pid_text(std::uint32_t pid) { return "pid " + std::to_string(pid); }

template <class T>
bool parse_hex(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether one of `inodes` is a socket among `pid`'s open descriptors;
// nullopt when they cannot be listed.
std::optional<bool> process_has_socket(std::uint32_t pid, const std::vector<std::uint64_t>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  bool found = false;
  char target[64];
  while (dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view text(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (text.substr(0, kPrefix.size()) != kPrefix || text.back() != ']') continue;
    std::uint64_t inode = 0;
    const std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    for (std::uint64_t wanted : inodes) found = found || inode == wanted;
    if (found) break;
  }
  ::closedir(d);
  return found;
}

IdentityAnswer exited(std::uint32_t pid) { return {DaemonAnswer::No, pid_text(pid) + " has exited"}; }

// The inodes of the sockets listening on `port` that take connections to
// 127.0.0.1, asked of the kernel's socket diagnostics for listeners only.
// /proc/net/tcp lists every socket of the machine, which any local process
// can grow: at 52,000 sockets reading it takes 396 ms (Debug), the whole
// lookup through this 0.4 to 1.9 ms. Nullopt when it cannot be asked.
std::optional<std::vector<std::uint64_t>> diag_listener_inodes(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  const auto loopback = static_cast<std::uint32_t>(htonl(INADDR_LOOPBACK));
  std::vector<std::uint64_t> out;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_state != TCP_LISTEN || ntohs(msg->id.idiag_sport) != port) continue;
      const std::uint32_t address = msg->id.idiag_src[0];
      if ((address == loopback || address == 0) && msg->idiag_inode != 0) out.push_back(msg->idiag_inode);
    }
  }
}

}  // namespace

bool image_is_daemon(const fs::path& image) {
  return lower_ascii(image.filename().string()).find("vossik-daemon") != std::string::npos;
}

DaemonAnswer process_is_daemon(std::uint32_t pid) {
  if (pid == 0) return DaemonAnswer::No;
  auto image = platform::process_image_path(pid);
  if (!image.ok()) return DaemonAnswer::Unknown;
  return image_is_daemon(*image) ? DaemonAnswer::Yes : DaemonAnswer::No;
}

bool locks_text_shows_holder(std::string_view locks, std::uint32_t pid, unsigned dev_major, unsigned dev_minor,
                             std::uint64_t inode) {
  std::istringstream in{std::string(locks)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 6 || w[1] == "->") continue;  // "->" marks a waiter, not a holder
    if (w[4] != std::to_string(pid)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(w[5].c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == dev_major && min == dev_minor && ino == inode) return true;
  }
  return false;
}

std::optional<bool> process_holds_lock(std::uint32_t pid, const fs::path& lock_path) {
  // The daemon opens its lock without following a link; neither does this.
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  if (!S_ISREG(st.st_mode)) return false;
  // The kernel writes /proc/locks a page per read and walks the list of
  // locks again from the same position for the next page: locks taken and
  // dropped meanwhile shift it, so a busy machine's table read once can skip
  // the very line asked for (a suite of a dozen daemons and their SQLite
  // readers made a live daemon look stale now and then). A line
  // skipped is skipped by that read only: a holder is looked for in several.
  constexpr int kReads = 4;
  for (int read = 0; read < kReads; ++read) {
    auto text = platform::read_regular_file_capped("/proc/locks", kProcTableCap);
    if (!text.ok()) return std::nullopt;
    if (locks_text_shows_holder(*text, pid, major(st.st_dev), minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino)))
      return true;
  }
  return false;
}

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view tcp_table, std::uint16_t port) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout
  // inode ...": the local address is the network-order address printed as
  // a host-order number, then the port; state 0A is LISTEN.
  const auto loopback = static_cast<std::uint32_t>(htonl(INADDR_LOOPBACK));
  std::vector<std::uint64_t> out;
  std::istringstream in{std::string(tcp_table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; w.size() < 10 && words >> x;) w.push_back(x);
    if (w.size() < 10 || w[3] != "0A") continue;
    const std::string_view local = w[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint32_t address = 0;
    std::uint16_t listening = 0;
    std::uint64_t inode = 0;
    if (!parse_hex(local.substr(0, colon), address) || !parse_hex(local.substr(colon + 1), listening)) continue;
    if (listening != port || (address != loopback && address != 0)) continue;
    auto [end, ec] = std::from_chars(w[9].data(), w[9].data() + w[9].size(), inode);
    if (ec != std::errc() || end != w[9].data() + w[9].size() || inode == 0) continue;
    out.push_back(inode);
  }
  return out;
}

std::optional<ProcessUsers> users_of_status(std::string_view status) {
  std::istringstream in{std::string(status)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    ProcessUsers users;
    if (!(words >> users.real >> users.effective)) return std::nullopt;
    return users;
  }
  return std::nullopt;
}

IdentityAnswer prove_lock_holder(const platform::ProcessHandle& handle, const fs::path& lock_path) {
  const auto pid = static_cast<std::uint32_t>(handle.pid());
  if (!handle.alive()) return exited(pid);

  auto status = platform::read_regular_file_capped("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  std::optional<ProcessUsers> users = status.ok() ? users_of_status(*status) : std::nullopt;
  if (!users) return {DaemonAnswer::Unknown, "the owner of " + pid_text(pid) + " could not be read"};
  const auto me = static_cast<std::uint32_t>(::getuid());
  if (users->real != me || users->effective != me)
    return {DaemonAnswer::No, pid_text(pid) + " belongs to uid " + std::to_string(users->effective) +
                                  ", not to this user (uid " + std::to_string(me) + ")"};

  auto image = handle.image_path();
  if (!image.ok()) {
    // A process of ours loses its image link while it exits, before its
    // pidfd tells so.
    const int err = image.error().sys_errno();
    if (!handle.alive() || err == ENOENT || err == ESRCH) return exited(pid);
    return {DaemonAnswer::Unknown, "the program of " + pid_text(pid) + " could not be read: " +
                                       image.error().root_cause()};
  }
  if (!image_is_daemon(*image))
    return {DaemonAnswer::No, pid_text(pid) + " runs " + image->string() + ", not vossik-daemon"};

  std::optional<bool> holds = process_holds_lock(pid, lock_path);
  if (!holds)
    return {DaemonAnswer::Unknown, "whether " + pid_text(pid) + " holds " + lock_path.string() + " could not be read"};
  if (!*holds) return {DaemonAnswer::No, pid_text(pid) + " does not hold " + lock_path.string()};
  // Read first, checked after: still alive now, so every answer above was
  // this process's and not a later one's with the same pid.
  if (!handle.alive()) return exited(pid);
  return {DaemonAnswer::Yes, {}};
}

IdentityAnswer prove_serving_daemon(const platform::ProcessHandle& handle, const fs::path& lock_path,
                                    std::uint16_t port) {
  IdentityAnswer holder = prove_lock_holder(handle, lock_path);
  if (holder.answer != DaemonAnswer::Yes) return holder;
  const auto pid = static_cast<std::uint32_t>(handle.pid());
  const std::string where = "127.0.0.1:" + std::to_string(port);

  std::optional<std::vector<std::uint64_t>> asked = diag_listener_inodes(port);
  if (!asked) {
    auto table = platform::read_regular_file_capped("/proc/net/tcp", kProcTableCap);
    if (!table.ok())
      return {DaemonAnswer::Unknown, "the listening sockets could not be read: " + table.error().root_cause()};
    asked = loopback_listener_inodes(*table, port);
  }
  const std::vector<std::uint64_t>& inodes = *asked;
  if (inodes.empty()) return {DaemonAnswer::No, "nothing listens on " + where};
  std::optional<bool> owns = process_has_socket(pid, inodes);
  if (!owns) {
    if (!handle.alive()) return exited(pid);
    return {DaemonAnswer::Unknown, "the descriptors of " + pid_text(pid) + " could not be listed"};
  }
  if (!*owns) return {DaemonAnswer::No, "the socket listening on " + where + " is not " + pid_text(pid) + "'s"};
  if (!handle.alive()) return exited(pid);
  return {DaemonAnswer::Yes, {}};
}

}  // namespace vossik::daemon
