#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <utility>

#include "query/query_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::query {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerProgram = "vossik-mcp";
// A one-shot server ends once its input closes; this is how long it gets.
constexpr std::chrono::seconds kExitGrace{2};

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string log_filter_env(const std::optional<std::string>& cli_log, const char* env_value) {
  if (cli_log) return *cli_log;
  if (env_value != nullptr && platform::is_valid_utf8(env_value)) return env_value;
  return "warn";
}

std::string log_filter_env(const std::optional<std::string>& cli_log) {
  return log_filter_env(cli_log, std::getenv("VOSSIK_LOG"));
}

ServerLink::ServerLink(platform::Child child, platform::UniqueFd stdin_fd, platform::Receiver<std::string> lines,
                       platform::Thread reader)
    : child_(std::move(child)), stdin_(std::move(stdin_fd)), lines_(std::move(lines)), reader_(std::move(reader)) {}

ServerLink::ServerLink(ServerLink&& other) noexcept
    : child_(std::move(other.child_)),
      stdin_(std::move(other.stdin_)),
      lines_(std::move(other.lines_)),
      reader_(std::move(other.reader_)),
      next_id_(other.next_id_),
      owns_child_(std::exchange(other.owns_child_, false)) {}

ServerLink::~ServerLink() {
  if (!owns_child_) return;
  stdin_.reset();
  auto exited = child_.wait_for(kExitGrace);
  if (!exited.ok() || !exited->has_value()) {
    (void)child_.signal(SIGKILL);
    (void)child_.wait();
  }
  // The reader ends at end of file; a grandchild still holding the pipe must
  // not keep this program waiting.
  if (reader_.joinable()) reader_.detach();
}

Status ServerLink::write_line(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("writing to the index server", errno);
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

void read_server_lines(platform::UniqueFd fd, platform::Sender<std::string> lines) {
  std::string pending;
  char buffer[8192];
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!platform::is_valid_utf8(line)) return false;
    return lines.send(std::move(line));
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!deliver(pending.substr(start, nl - start))) return;
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(std::move(pending));
}

Result<ServerLink> spawn_index_server(const fs::path& root, const fs::path& db, const std::string& log_filter,
                                      std::ostream& err) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message(), ec.value()).context("locating this executable");

  platform::SpawnOptions options;
  fs::path dir = self.parent_path();
  fs::path beside = dir / kServerProgram;
  if (!dir.empty() && is_existing_file(beside)) {
    options.argv.push_back(beside.string());
  } else {
    err << "warning: no vossik-mcp beside this vossik (" << (dir.empty() ? "<unknown directory>" : dir.string())
        << "); using the one on PATH, which may be a different build. Keep the four binaries of one release in "
           "one directory.\n";
    options.argv.emplace_back(kServerProgram);
    options.search_path = true;
  }
  options.argv.insert(options.argv.end(),
                      {"--root", root.string(), "--db", db.string(), "--log", log_filter, "--one-shot"});

  // A `.vossik/` that is not ours is refused here, before any server starts.
  VOSSIK_TRY_ASSIGN(daemon::DaemonLookup lookup, daemon::look_up_own_daemon(root));
  const daemon::Registration& registration = lookup.read.registration;
  if (lookup.kind == daemon::DaemonLookup::Kind::Own && daemon::port_accepts_connection(registration.port)) {
    if (auto warning = build_mismatch_warning("the daemon serving this project", registration.build, registration.pid))
      err << *warning << "\n";
  } else {
    if (lookup.kind == daemon::DaemonLookup::Kind::Stale)
      err << "warning: " << lookup.stale_text() << ". This query is answered from an index opened in this process.\n";
    options.argv.emplace_back("--no-daemon");
  }

  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kInherit;
  Result<platform::Child> child = platform::spawn_process(options);
  if (!child.ok()) return std::move(child).error();  // "spawning <program>: <cause>"

  platform::UniqueFd stdin_fd = std::move(child->stdin_pipe());
  platform::UniqueFd stdout_fd = std::move(child->stdout_pipe());
  auto [sender, receiver] = platform::bounded_channel<std::string>(std::numeric_limits<std::size_t>::max());
  auto fd = std::make_shared<platform::UniqueFd>(std::move(stdout_fd));
  auto tx = std::make_shared<platform::Sender<std::string>>(std::move(sender));
  Result<platform::Thread> reader = platform::Thread::spawn(
      "vossik-mcp-out", [fd, tx] { read_server_lines(std::move(*fd), std::move(*tx)); });
  if (!reader.ok()) {
    // Nobody reads the child's output: end it before reporting.
    ServerLink orphan(std::move(child).value(), std::move(stdin_fd), std::move(receiver), platform::Thread());
    return std::move(reader).error();
  }
  return ServerLink(std::move(child).value(), std::move(stdin_fd), std::move(receiver), std::move(reader).value());
}

}  // namespace vossik::cli::query
