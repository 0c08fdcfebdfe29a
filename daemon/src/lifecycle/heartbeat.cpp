/*
 * Keeps a starting daemon's registration fresh from a background thread until start-up ends.
 * Caller and thread share a small state block, with one mutex for the phase text and another for
 * the stop flag. Setting a phase only stores it, and the thread writes it out after its current
 * wait. Finishing joins the thread before the serving registration is written, so no late
 * heartbeat can overwrite it.
 */
#include "lifecycle/heartbeat_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {
constexpr std::string_view kTarget = "vossik_daemon::startup";
}

Result<std::unique_ptr<StartupHeartbeat>> StartupHeartbeat::spawn(platform::PathBeneath path, Registration base,
                                                                  std::string first_phase,
                                                                  std::chrono::milliseconds interval) {
  auto shared = std::make_shared<Shared>();
  shared->phase = first_phase;
  // Written on the caller's thread, so a failure here is returned before any thread exists; later
  // failures are only logged.
  VOSSIK_TRY(write_registration_payload(path, with_heartbeat(base, first_phase)));
  std::unique_ptr<StartupHeartbeat> hb(new StartupHeartbeat(path, base, shared));
  auto thread = platform::Thread::spawn("startup-beacon", [path, base, shared, interval] {
    std::unique_lock lk(shared->wake_mu);
    while (!shared->stop) {
      shared->wake.wait_for(lk, interval, [&] { return shared->stop; });
      if (shared->stop) break;
      // Released during the file write, so request_stop does not wait for the disk.
      lk.unlock();
      std::string phase;
      {
        std::lock_guard pl(shared->phase_mu);
        phase = shared->phase;
      }
      if (Status st = write_registration_payload(path, with_heartbeat(base, phase)); !st.ok())
        VOSSIK_WARN(kTarget, "startup heartbeat write failed; continuing", log::field("error", st.error().message()));
      lk.lock();
    }
  });
  if (!thread.ok()) return std::move(thread).error();
  hb->thread_ = std::move(thread).value();
  return hb;
}

StartupHeartbeat::~StartupHeartbeat() { stop_and_join(false); }

void StartupHeartbeat::set_phase(std::string phase) {
  VOSSIK_DEBUG(kTarget, "startup phase", log::field("phase", phase));
  std::lock_guard lk(shared_->phase_mu);
  shared_->phase = std::move(phase);
}

void StartupHeartbeat::request_stop() {
  {
    // Setting the flag under wake_mu keeps the notification from falling between the thread's test
    // and its sleep.
    std::lock_guard lk(shared_->wake_mu);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
}

void StartupHeartbeat::stop_and_join(bool report_panic) {
  request_stop();
  if (!thread_.joinable()) return;
  Status joined = thread_.join();
  if (!joined.ok() && report_panic) VOSSIK_WARN(kTarget, "startup heartbeat thread panicked");
}

Status StartupHeartbeat::finish() {
  stop_and_join(true);
  Registration serving = base_;
  serving.startup_phase = "serving";
  serving.heartbeat_unix_s.reset();
  return write_registration_payload(path_, serving);
}

}  // namespace vossik::daemon
