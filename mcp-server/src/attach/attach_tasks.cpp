/*
 * Runs the background work that gives each project slot an index and later moves it to a daemon.
 * run_attach_task makes the first attempt on a detached thread and publishes either a backend or
 * an error text in the slot. Unless daemons are off, it then leaves an upgrade starter in the slot
 * and triggers it when the result is not daemon-backed. The upgrade loop retries with growing
 * pauses and replaces the slot's state on its first success. The slot is what the threads and the
 * rest of the server share, so the order of writes to it matters.
 */
#include "attach/attach_tasks_internal.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "attach/single_process_internal.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::string_view kTarget = "vossik_mcp";

using Outcome = Result<std::shared_ptr<daemon::IndexBackend>>;

// `opening` is passed on only to the in-process open; a daemon attach never reports an open phase
// through it.
Outcome attach_primary(const std::filesystem::path& root, const std::filesystem::path& db,
                       const std::optional<std::filesystem::path>& daemon_bin, bool no_daemon,
                       const std::function<void(bool)>& opening) {
  if (no_daemon) return open_single_process(db, root, opening);
  auto attached = attach_or_spawn_daemon(root, db, daemon_bin);
  if (attached.ok()) return attached;
  // A daemon serves the project and has no room for this session: its
  // refusal is the answer (the upgrade loop attaches once room is made),
  // not an index opened beside it that would hide it.
  if (daemon::at_connection_limit(attached.error())) return attached;
  VOSSIK_ERROR(kTarget, "primary daemon unavailable; falling back to single-process mode (no live updates)",
               log::field("error", attached.error().one_line()), log::field("fallback", true));
  return open_single_process(db, root, opening);
}

// Logs the result and returns it unchanged; on an error the caller turns the text into the slot's
// failed state.
Outcome attach_link(const std::string& name, const std::filesystem::path& root, const std::string& relationship,
                    const std::filesystem::path& db, const std::optional<std::filesystem::path>& daemon_bin,
                    bool no_daemon, const std::function<void(bool)>& opening) {
  // A linked project never falls back in-process unless daemons are off.
  Outcome outcome =
      no_daemon ? open_single_process(db, root, opening) : attach_or_spawn_daemon(root, db, daemon_bin);
  if (outcome.ok()) {
    VOSSIK_INFO(kTarget, "linked project ready", log::field("name", name), log::field("root", root),
                log::field("relationship", relationship));
  } else {
    VOSSIK_WARN(kTarget, "linked project unavailable; continuing without it", log::field("name", name),
                log::field("root", root), log::field("error", outcome.error().one_line()));
  }
  return outcome;
}

}  // namespace

void upgrade_to_daemon(const std::filesystem::path& root, const ProjectSlot& slot, const AttachAttempt& attempt,
                       const AttachClock& clock) {
  // Sleeps before the first attempt too, since the loop is started right after an attach that gave
  // no daemon. There is no limit on attempts: the function returns only once one succeeds.
  std::chrono::seconds pause(1);
  for (;;) {
    clock.sleep(pause);
    // Advanced before the attempt, so a failed one can go straight back to the sleep with the
    // longer pause.
    pause = next_upgrade_pause(pause);
    auto attached = attempt();
    if (!attached.ok()) continue;  // the attach logs its own warnings
    VOSSIK_INFO(kTarget, "daemon became reachable; upgrading from single-process fallback to live RPC",
                log::field("root", root));
    set_attach_state(slot, Attached{std::move(attached).value()});
    return;
  }
}

void spawn_upgrade_task(std::filesystem::path root, std::filesystem::path db,
                        std::optional<std::filesystem::path> daemon_bin, const ProjectSlot& slot) {
  // Never joined: the process ends with its loops when the service ends.
  std::thread([root = std::move(root), db = std::move(db), daemon_bin = std::move(daemon_bin), slot] {
    // The references point at the copies held by the thread's own closure, which outlives this
    // call.
    upgrade_to_daemon(root, slot, [&] { return attach_or_spawn_daemon(root, db, daemon_bin); });
  }).detach();
}

void run_attach_task(std::string name, std::filesystem::path root, std::string relationship, std::filesystem::path db,
                     std::optional<std::filesystem::path> daemon_bin, bool no_daemon, ProjectSlot slot) {
  // Copies every argument, because the caller returns while the detached thread is still using
  // them.
  std::thread([=] {
    const bool primary = name == "primary";
    AttachState state;
    // Stays false when the attach fails or throws, so those cases start the upgrade loop as well.
    bool daemon_backed = false;
    // An exception that left the thread function would end the whole process, so a standard one
    // becomes a failed state of this slot.
    try {
      const std::function<void(bool)> opening = [&slot](bool running) { set_open_phase(slot, running); };
      Outcome outcome = primary ? attach_primary(root, db, daemon_bin, no_daemon, opening)
                                : attach_link(name, root, relationship, db, daemon_bin, no_daemon, opening);
      if (outcome.ok()) {
        // Read before the next line moves the backend out of `outcome`.
        daemon_backed = outcome.value()->is_daemon_backed();
        state = Attached{std::move(outcome).value()};
      } else {
        state = AttachFailed{outcome.error().one_line()};
      }
    } catch (const std::exception& e) {
      const std::string what = std::string("exception: ") + e.what();
      daemon::write_panic_record("attach", primary ? "primary attach" : "link attach", e.what());
      state = AttachFailed{primary ? "primary attach task panicked: " + what
                                   : "link `" + name + "` attach task panicked: " + what};
    }
    // Published before the upgrade can start; the other way round, this older result could
    // overwrite the daemon the loop had just attached.
    set_attach_state(slot, std::move(state));
    if (no_daemon) return;
    // Installed even when the project is already on a daemon, where it is left unused here; the
    // line below starts it only for the other projects.
    install_upgrade_callback(slot, root, db, daemon_bin,
                             [](std::filesystem::path r, std::filesystem::path d,
                                std::optional<std::filesystem::path> b, const ProjectSlot& s) {
                               spawn_upgrade_task(std::move(r), std::move(d), std::move(b), s);
                             });
    if (!daemon_backed) (void)start_upgrade_once(slot);
  }).detach();
}

}  // namespace vossik::mcp_server
