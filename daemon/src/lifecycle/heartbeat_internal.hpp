// The start-up heartbeat: while the daemon opens and migrates its index, the
// thread "startup-beacon" rewrites `daemon.toml` every 2 s with the current
// phase and a fresh `heartbeat_unix_s`, so a second daemon sees it starting
// rather than wedged. The final registration has the phase "serving" and no
// heartbeat.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vossik/daemon/client.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

inline constexpr std::chrono::milliseconds kHeartbeatInterval{2000};

class StartupHeartbeat {
 public:
  // Writes the first heartbeat with `first_phase`, then starts the thread.
  static Result<std::unique_ptr<StartupHeartbeat>> spawn(platform::PathBeneath path, Registration base,
                                                         std::string first_phase,
                                                         std::chrono::milliseconds interval = kHeartbeatInterval);
  // Stops and joins the thread; writes nothing.
  ~StartupHeartbeat();

  // The phase reaches the file with the next heartbeat.
  void set_phase(std::string phase);
  void request_stop();
  // Stops and joins the thread, then writes the "serving" registration.
  Status finish();

 private:
  struct Shared {
    std::mutex phase_mu;
    std::string phase;
    std::mutex wake_mu;
    std::condition_variable wake;
    bool stop = false;
  };
  StartupHeartbeat(platform::PathBeneath path, Registration base, std::shared_ptr<Shared> shared)
      : path_(std::move(path)), base_(std::move(base)), shared_(std::move(shared)) {}
  void stop_and_join(bool report_panic);

  platform::PathBeneath path_;
  Registration base_;
  std::shared_ptr<Shared> shared_;
  platform::Thread thread_;
};

}  // namespace vossik::daemon
