// Taking the root over from a holder of the lock: leave a healthy, busy or
// starting daemon alone, evict a wedged one of this root, give up otherwise.
// A pid read from `daemon.toml` is never trusted: eviction signals only a
// process that, through a pidfd opened first, belongs to this user, runs the
// daemon program and holds this root's lock.
//
// An unanswered handshake alone is no evidence: any local process can keep
// a daemon's connection slots busy or its listen queue full. A daemon is
// judged wedged only when it neither answered nor closed the handshake's
// connection and used no processor time while it went unanswered, which no
// other process can bring about.
#include <signal.h>

#include <charconv>
#include <climits>
#include <sstream>
#include <thread>

#include "identity/daemon_identity_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "lifecycle/root_lock_internal.hpp"
#include "server/frame_socket_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vossik_daemon::takeover";
constexpr std::uint64_t kStartupGraceS = 60;
constexpr std::uint64_t kHeartbeatFreshS = 15;
constexpr std::chrono::milliseconds kHandshakeTimeout{2000};
constexpr int kLockAttempts = 30;
constexpr std::chrono::milliseconds kLockPause{100};

bool pid_in_range(std::uint32_t pid) { return pid >= 1 && pid <= static_cast<std::uint32_t>(INT32_MAX); }

// Signed difference, so a time in the future counts as recent.
std::int64_t age(std::uint64_t now, std::uint64_t then) {
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(then);
}

bool within_grace(const Registration& h, std::uint64_t now) {
  if (h.started_at_unix_s == 0) return true;
  if (age(now, h.started_at_unix_s) < static_cast<std::int64_t>(kStartupGraceS)) return true;
  return h.heartbeat_unix_s && *h.heartbeat_unix_s != 0 &&
         age(now, *h.heartbeat_unix_s) < static_cast<std::int64_t>(kHeartbeatFreshS);
}

std::string pid_port(const Registration& h) {
  return " (pid=" + std::to_string(h.pid) + ", port=" + std::to_string(h.port) + ")";
}

// Why a holder that did not answer is busy rather than wedged, if it is.
std::optional<std::string> busy_reason(Handshake handshake, std::optional<std::uint64_t> before,
                                       std::optional<std::uint64_t> after) {
  if (handshake == Handshake::Closed)
    return std::string("it took the handshake's connection and closed it unanswered, as it does at its connection cap");
  if (!before || !after) return std::string("whether it is making progress could not be read");
  if (*after != *before) return std::string("it used processor time while the handshake went unanswered");
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> cpu_ticks_of_stat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so the fields are counted from the last ')'; user and system time are
  // the 12th and 13th after it.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  std::uint64_t total = 0;
  for (int i = 0; i < 13; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i < 11) continue;
    std::uint64_t ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    total += ticks;
  }
  return total;
}

HolderProbe system_holder_probe(const fs::path& root) {
  HolderProbe p;
  p.alive = [](std::uint32_t pid) {
    return pid_in_range(pid) && platform::probe_process(pid) == platform::ProcessState::kAlive;
  };
  p.handshake = [](std::uint16_t port, const std::optional<std::string>& token) {
    return probe_handshake(port, token, kHandshakeTimeout);
  };
  p.cpu_ticks = [](std::uint32_t pid) -> std::optional<std::uint64_t> {
    if (!pid_in_range(pid)) return std::nullopt;
    auto text = platform::read_regular_file_capped("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
    if (!text.ok()) return std::nullopt;
    return cpu_ticks_of_stat(*text);
  };
  p.now_unix_s = [] { return unix_now_s(); };
  p.own_pid = [] { return static_cast<std::uint32_t>(::getpid()); };
  fs::path lock_path = root / ".vossik" / "daemon.lock";
  p.evict = [lock_path](std::uint32_t pid, const std::function<void()>& before_kill) {
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle.ok() || !handle->alive()) return DaemonAnswer::Unknown;
    const DaemonAnswer proof = prove_lock_holder(*handle, lock_path).answer;
    if (proof != DaemonAnswer::Yes) return proof;
    before_kill();
    (void)handle->signal(SIGKILL);
    return DaemonAnswer::Yes;
  };
  p.acquire = [root] { return acquire_daemon_lock(root); };
  p.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return p;
}

LockResult<DaemonLock> take_over_or_exit(const HolderProbe& probe) {
  auto first = probe.acquire();
  if (first.ok()) return first;
  LockError err = std::move(first).error();
  if (!err.busy) return err;
  if (!err.busy->existing)
    return LockError::busy_error(LockBusy{}, "daemon lock held by an instance that is starting or shutting down");

  const Registration holder = *err.busy->existing;
  const LockBusy copy{holder};
  const bool alive = pid_in_range(holder.pid) && probe.alive(holder.pid);
  // A present registration names this root or none at all.
  const bool same_root = holder.root.has_value();
  const std::uint64_t now = probe.now_unix_s();
  const bool grace = within_grace(holder, now);
  const auto probed_at = std::chrono::steady_clock::now();
  const std::optional<std::uint64_t> ticks_before = alive ? probe.cpu_ticks(holder.pid) : std::nullopt;
  const Handshake handshake = alive ? probe.handshake(holder.port, holder.token) : Handshake::Unanswered;
  const bool healthy = handshake == Handshake::Answered;

  if (!alive) {
    // A process can look dead (its main thread a zombie) while its other
    // threads are still exiting and its descriptors, the lock among them,
    // are not yet closed: give it the same window as an eviction.
    auto again = probe.acquire();
    for (int i = 1; !again.ok() && again.error().busy && i < kLockAttempts; ++i) {
      probe.pause(kLockPause);
      again = probe.acquire();
    }
    if (again.ok()) return again;
    return std::move(again).error().context("holder pid " + std::to_string(holder.pid) +
                                            " is dead but the lock is still held; another instance may be starting");
  }
  if (healthy) {
    std::string m = holder.version == kDaemonVersion
                        ? std::string("healthy daemon already running")
                        : "healthy daemon already running, but it is version " + holder.version +
                              " while this binary is " + std::string(kDaemonVersion) +
                              " — it will keep serving the OLDER tool set until it exits (it idle-exits on its "
                              "own); stop it to pick up the upgrade";
    return LockError::busy_error(copy, m + pid_port(holder));
  }
  if (!same_root)
    return LockError::busy_error(
        copy, "daemon holds the lock but did not answer and its project identity could not be confirmed; not evicting" +
                  pid_port(holder));
  if (grace) {
    std::string m = holder.startup_phase && holder.heartbeat_unix_s
                        ? "daemon on this root is still starting (" + *holder.startup_phase +
                              "); not evicting while its heartbeat is fresh"
                        : std::string("daemon on this root is still starting (within startup grace); not evicting");
    return LockError::busy_error(copy, m + pid_port(holder));
  }

  // A holder that did not take the connection is watched for the whole
  // handshake window, also when the refusal came at once.
  const auto watched = std::chrono::steady_clock::now() - probed_at;
  if (handshake != Handshake::Closed && watched < kHandshakeTimeout)
    probe.pause(std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout - watched));
  if (auto busy = busy_reason(handshake, ticks_before, probe.cpu_ticks(holder.pid)))
    return LockError::busy_error(copy, "daemon on this root did not answer within " +
                                           rpc::duration_text(kHandshakeTimeout) + " but is not wedged (" + *busy +
                                           "); not evicting" + pid_port(holder));

  if (holder.pid == probe.own_pid())
    return LockError::busy_error(copy, "refusing to evict a holder whose pid matches our own");
  auto announce = [&] {
    VOSSIK_WARN(kTarget,
                "existing daemon appears wedged (same root, process alive, but no handshake within timeout); evicting",
                log::field("pid", holder.pid), log::field("port", holder.port),
                log::field("root", holder.root.value_or("")));
  };
  if (probe.evict(holder.pid, announce) != DaemonAnswer::Yes)
    return LockError::busy_error(copy, "holder pid " + std::to_string(holder.pid) +
                                           " is no longer a vossik daemon (likely a recycled PID); not evicting");
  for (int i = 0; i < kLockAttempts; ++i) {
    probe.pause(kLockPause);
    auto attempt = probe.acquire();
    if (attempt.ok()) {
      VOSSIK_WARN(kTarget, "evicted wedged daemon; took over the lock", log::field("pid", holder.pid));
      return attempt;
    }
  }
  return LockError::busy_error(copy, "killed wedged daemon pid " + std::to_string(holder.pid) +
                                         " but could not acquire its lock within 3s");
}

LockResult<DaemonLock> take_over_or_exit(const fs::path& root) {
  return take_over_or_exit(system_holder_probe(root));
}

}  // namespace vossik::daemon
