/*
 * Connects a project to its daemon, using the registered one or starting one.
 * attach_or_spawn_daemon first looks at the registration: a record naming another database or a
 * daemon at its connection limit ends the call with an error, a daemon that completes the
 * handshake is attached, and an absent, unreadable, stale or unresponsive one leads to a start. It
 * then polls the registration until it shows the project's own daemon and that daemon accepts a
 * handshake. The helpers above it judge from the registration how long waiting makes sense and
 * word the errors the user sees.
 */
#include "attach/daemon_attach_internal.hpp"

#include <unistd.h>

#include <string>

#include "server/server_info_internal.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vossik_mcp";
constexpr auto kPollPause = 50ms;
// From kShortWait on, each poll goes on only if keeps_waiting() agrees; from kHardLimit on, the
// next poll gives up whatever it says.
constexpr auto kShortWait = 60s;
constexpr auto kHardLimit = 900s;
constexpr std::int64_t kFreshHeartbeatS = 15;
constexpr std::int64_t kYoungDaemonS = 60;
// Five equal reads span four pauses of 50 ms, so a broken registration is reported after about 200
// ms, while a half-written one has time to change.
constexpr int kUnparsableRepeats = 5;
constexpr auto kFinalProbe = 2s;
// How long a started daemon that ended is given for another daemon's
// registration to appear: two clients that start one each at once leave one
// of them ending on the other's lock.
constexpr auto kEndedGrace = 1s;

// The error_code overload makes a missing or unreachable path count as "no" instead of throwing.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Dereferences `reg.db`, so the caller must have checked that the registration records a database.
std::string refusal_text(const fs::path& root, const daemon::Registration& reg, const fs::path& db) {
  const std::string pid = std::to_string(reg.pid);
  return "the daemon registered for " + root.string() + " (pid " + pid + ") is serving a DIFFERENT database: it "
         "recorded " + *reg.db + ", and this session asked for " + db.string() +
         ". Attaching would answer every query from an index you did not ask for, which is indistinguishable from a "
         "correct answer. Stop that daemon (pid " + pid + ") \u2014 or point this session at the database it "
         "serves \u2014 and retry.";
}

std::string unparsable_text(const daemon::RegistrationRead& read) {
  return "the daemon registration at " + read.path.string() + " does not parse (" + read.message +
         "), and re-reading it will not change that \u2014 it is the same " + std::to_string(read.byte_length) +
         " bytes every time. It is a disposable registration file, not your index: delete it and the next tool call "
         "starts a fresh daemon.";
}

std::string connection_limit_refusal(const fs::path& root, const daemon::Registration& reg, const Error& e) {
  return "the daemon of " + root.string() + " (pid " + std::to_string(reg.pid) + ", port " + std::to_string(reg.port) +
         ") refused this session: " + e.one_line() +
         ". It serves other sessions of this project meanwhile; a second daemon cannot serve the same project, so "
         "none was started. Close sessions of this project you no longer use; this session tries again in the "
         "background.";
}

// A daemon this call started that ended without serving: what it left.
std::string ended_before_serving(const fs::path& program, std::uint32_t pid, const std::string& status,
                                 const fs::path& root) {
  std::string text = "the daemon spawned from " + program.string() + " (pid " + std::to_string(pid) + ") ended (" +
                     status + ") before it served";
  // The exit record is optional; without one the text gives only the exit status and the log path.
  if (auto cause = daemon::daemon_exit_cause(root, pid)) text += "; its exit record says: " + *cause;
  return text + ". Waiting will not make it answer. The daemon's own log is at " +
         daemon::daemon_log_path(root).string() + " (when it could write there)";
}

// The long-wait rule: past the short wait, keep waiting only for a living
// daemon that records a heartbeat that is fresh or that started recently.
bool keeps_waiting(const fs::path& root, const AttachClock& clock) {
  // Reads the registration afresh on every call, so the answer follows the latest heartbeat. A
  // missing or unreadable record, a dead pid or a daemon that records no heartbeat ends the wait.
  auto read = daemon::read_registration(root);
  if (!read.ok() || read->kind != daemon::RegistrationRead::Kind::Present) return false;
  const daemon::Registration& reg = read->registration;
  if (!reg.heartbeat_unix_s || !daemon::registration_pid_alive(reg)) return false;
  const std::int64_t now = clock.unix_now();
  const auto started = static_cast<std::int64_t>(reg.started_at_unix_s);
  const auto heartbeat = static_cast<std::int64_t>(*reg.heartbeat_unix_s);
  // One of three grounds is enough: no usable start time, a heartbeat under 15 s old, or a start
  // under 60 s ago. With a heartbeat 20 s old, a daemon started 50 s ago is still waited for, one
  // started 70 s ago is not.
  return started <= 0 || (heartbeat > 0 && now - heartbeat < kFreshHeartbeatS) || now - started < kYoungDaemonS;
}

// What the registration shows when the wait gives up.
std::string observation(const fs::path& root) {
  // The order of the tests decides the wording: a dead pid is reported as exited even if the
  // record is also stale, and the port is probed only after both have been ruled out.
  auto lookup = daemon::look_up_own_daemon(root);
  if (!lookup.ok()) return "never spawned: " + lookup.error().one_line();
  if (lookup->kind == daemon::DaemonLookup::Kind::None) return "never spawned: no lockfile present";
  const daemon::Registration& reg = lookup->read.registration;
  const std::string who = "pid " + std::to_string(reg.pid) + ", port " + std::to_string(reg.port);
  if (!daemon::registration_pid_alive(reg)) return "exited (" + who + ")";
  if (lookup->kind == daemon::DaemonLookup::Kind::Stale)
    return "not this project's daemon (" + who + "): " + lookup->why + "; nothing was sent to it";
  // This probe may take up to two seconds, which is acceptable because it runs once, when the wait
  // has already been given up.
  if (daemon::port_accepts_connection(reg.port, std::chrono::duration_cast<std::chrono::milliseconds>(kFinalProbe)))
    return "alive and busy (" + who + ")";
  return "starting (" + who + "): connect did not complete within " + daemon::format_duration(kFinalProbe);
}

}  // namespace

// Doubles up to a ceiling of 30 s: 8 gives 16, 16 gives 30 rather than 32, and 30 stays 30.
std::chrono::seconds next_upgrade_pause(std::chrono::seconds pause) { return std::min(pause * 2, std::chrono::seconds(30)); }

fs::path resolve_daemon_program(const std::optional<fs::path>& daemon_bin) {
  // An explicit path is returned unchecked, so a wrong one shows up only when the daemon is
  // started.
  if (daemon_bin) return *daemon_bin;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = self.parent_path();
    // Looks in the executable's directory and the two above it, nearest first: for /opt/x/bin/tool
    // that is /opt/x/bin, /opt/x, then /opt.
    for (int level = 0; level < 3 && !dir.empty(); ++level) {
      if (fs::path candidate = dir / "vossik-daemon"; regular_file_at(candidate)) return candidate;
      if (!dir.has_relative_path()) break;  // the file-system root has no parent
      dir = dir.parent_path();
    }
  }
  // With no candidate found, the bare program name is returned without a directory.
  return "vossik-daemon";
}

Result<std::shared_ptr<daemon::IndexBackend>> attach_or_spawn_daemon(const fs::path& root, const fs::path& db,
                                                                      const std::optional<fs::path>& daemon_bin,
                                                                      const AttachClock& clock) {
  const fs::path program = resolve_daemon_program(daemon_bin);

  VOSSIK_TRY_ASSIGN(daemon::DaemonLookup lookup, daemon::look_up_own_daemon(root));
  const daemon::RegistrationRead& first = lookup.read;
  if (first.kind == daemon::RegistrationRead::Kind::Unreadable) {
    VOSSIK_WARN(kTarget, "the daemon registration did not parse; treating it as mid-write for now",
                log::field("path", first.path), log::field("reason", first.message));
  } else if (first.kind == daemon::RegistrationRead::Kind::Present) {
    const daemon::Registration& reg = first.registration;
    // Refused before any liveness test: a dead daemon's record refuses too.
    // A live process that is not our daemon serves no database, and the
    // refusal would have the user stop it.
    const bool foreign = lookup.kind == daemon::DaemonLookup::Kind::Stale && daemon::registration_pid_alive(reg);
    // A registration that records no database is not compared and goes on to the attach. Paths are
    // compared in canonical form, so two spellings of one file do not cause a refusal.
    if (!foreign && reg.db && !platform::paths_equal_canonical(*reg.db, db)) return Error(refusal_text(root, reg, db));
    if (lookup.kind == daemon::DaemonLookup::Kind::Stale) {
      if (std::optional<std::string> notice = daemon::stale_notice_once(lookup))
        VOSSIK_WARN(kTarget, "stale or foreign daemon registration; nothing sent to its port, spawning our own daemon",
                    log::field("stale_pid", reg.pid), log::field("port", reg.port), log::field("reason", *notice));
    } else {
      auto attached = daemon::connect_daemon_backend(root, db, program, reg.port);
      if (attached.ok()) {
        // A different version only causes a warning; the session is attached all the same.
        if (reg.version != kProgramVersion) {
          VOSSIK_WARN(kTarget,
                      "attached daemon is a different build than this MCP server; it keeps serving its own tool set "
                      "until it exits (it idle-exits on its own, or stop it to pick up the upgrade)",
                      log::field("daemon_version", reg.version), log::field("this_version", kProgramVersion),
                      log::field("pid", reg.pid));
        }
        VOSSIK_INFO(kTarget, "attached to existing daemon", log::field("root", root), log::field("port", reg.port),
                    log::field("pid", reg.pid), log::field("daemon_version", reg.version));
        return attached;
      }
      if (daemon::at_connection_limit(attached.error())) return Error(connection_limit_refusal(root, reg, attached.error()));
      VOSSIK_WARN(kTarget, "lockfile claims live daemon but handshake failed; will respawn",
                  log::field("error", attached.error().one_line()), log::field("pid", reg.pid),
                  log::field("port", reg.port));
    }
  }

  // Reached when there was no usable registration or its daemon failed the handshake. The waiting
  // time is counted from after this call, so time spent on the first attach attempt does not
  // shorten it.
  VOSSIK_TRY_ASSIGN(std::uint32_t child, daemon::start_daemon(root, program, db));
  const auto start = clock.now();
  std::optional<std::chrono::steady_clock::time_point> ended_seen;
  // True when the started daemon has ended and no other daemon registered
  // within the grace: nothing is starting any more.
  auto nothing_starting = [&] {
    auto status = daemon::started_daemon_exit(child);
    if (!status) return false;
    // Set once, at the first poll that notices the exit. If that is 3.0 s into the wait, the
    // answer turns true from 4.0 s on.
    if (!ended_seen) ended_seen = clock.now();
    return clock.now() - *ended_seen >= kEndedGrace;
  };
  std::optional<std::string> last_phase;
  // The same unreadable registration seen `repeats` polls in a row (0: none).
  std::uint64_t repeated_hash = 0;
  int repeats = 0;
  for (bool first_poll = true;; first_poll = false) {
    if (!first_poll) clock.sleep(kPollPause);
    const auto elapsed = clock.now() - start;
    // With a living daemon whose heartbeat is fresh, the wait passes 60 s and can run to 900 s;
    // without one it ends at the first poll past 60 s.
    if (elapsed >= kShortWait && (elapsed >= kHardLimit || !keeps_waiting(root, clock))) {
      std::string phase_note = last_phase ? " Its last published phase was `" + *last_phase + "`." : "";
      return Error("the daemon spawned from " + program.string() + " did not answer within " +
                   daemon::format_duration(elapsed) + "." + phase_note + " OBSERVED: " + observation(root) +
                   ". The daemon's own log is at " + daemon::daemon_log_path(root).string());
    }
    VOSSIK_TRY_ASSIGN(daemon::DaemonLookup polled, daemon::look_up_own_daemon(root));
    const daemon::RegistrationRead& read = polled.read;
    if (read.kind == daemon::RegistrationRead::Kind::Unreadable) {
      // Only identical content counts as a repeat. A file still being written changes its hash and
      // sets the count back to 1, and any readable poll sets it to 0.
      repeats = (repeats > 0 && repeated_hash == read.fnv1a) ? repeats + 1 : 1;
      repeated_hash = read.fnv1a;
      if (repeats >= kUnparsableRepeats)
        return Error(unparsable_text(read) + " (Observed " + std::to_string(kUnparsableRepeats) + " times over " +
                     daemon::format_duration(clock.now() - start) + "; the daemon spawned from " + program.string() +
                     " cannot publish over it.)");
      continue;
    }
    repeats = 0;
    // The started process is checked for an exit only while no living daemon is registered. If it
    // lost to another daemon, that one's registration appears and the loop goes on to attach to
    // it.
    if (read.kind != daemon::RegistrationRead::Kind::Present || !daemon::registration_pid_alive(read.registration)) {
      if (nothing_starting())
        return Error(ended_before_serving(program, child, *daemon::started_daemon_exit(child), root));
      continue;
    }
    const daemon::Registration& reg = read.registration;
    // Each phase is logged when it differs from the last one seen, not at every 50 ms poll; the
    // last one is also quoted in the timeout error.
    if (reg.heartbeat_unix_s && reg.startup_phase && reg.startup_phase != last_phase) {
      VOSSIK_INFO(kTarget, "daemon is still starting; waiting", log::field("pid", reg.pid),
                  log::field("phase", *reg.startup_phase),
                  log::field("waited_s", static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())));
      last_phase = reg.startup_phase;
    }
    // Until the new daemon has replaced it, the registration may still be
    // the stale one, whose port is not touched.
    if (polled.kind != daemon::DaemonLookup::Kind::Own) continue;
    // A port that does not accept yet is normal during a start, so it costs only another poll and
    // no handshake.
    if (!daemon::port_accepts_connection(reg.port)) continue;
    auto attached = daemon::connect_daemon_backend(root, db, program, reg.port);
    // Unlike the handshake before the start, a failed one here does not lead to another spawn;
    // polling continues until a time limit, and only the connection limit ends it at once.
    if (!attached.ok()) {
      if (daemon::at_connection_limit(attached.error())) return Error(connection_limit_refusal(root, reg, attached.error()));
      continue;
    }
    VOSSIK_INFO(kTarget, "daemon ready", log::field("root", root), log::field("port", reg.port),
                log::field("pid", reg.pid), log::field("log", daemon::daemon_log_path(root)));
    return attached;
  }
}

}  // namespace vossik::mcp_server
