// The plug-in service lane: a few named threads ("plugin-host-N"), each with
// its own supervisor and live workers and one shared health table, serving
// the extraction requests of an index run's parse tasks from one unbounded
// queue. The lane is the run's `PluginHost`: it routes paths to the active
// packages' claims and extracts through the workers. Dropping the last
// reference answers what is queued, joins the threads and removes the run's
// staging directory.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vossik/abi/record.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::indexer::generations {

// The production limits of every worker and call.
plugin_supervisor::HostPolicy default_host_policy();

// min(⌊128 / n⌋, processors) and at least 1; 1 with no active package, and
// a machine reporting 0 processors counts as 1.
std::size_t lane_thread_count(std::size_t active_packages, std::size_t processors);

// One supervised call (the lane's default is `supervise_call` with the
// package's module and grammar); tests put a call of their own.
using LaneCall = std::function<abi::RefusalOr<abi::DecodedFacts>(
    plugin_supervisor::Supervisor&, const ActivePackage&, std::string_view path, std::string_view source)>;

class LaneQueue;

class PluginLane final : public PluginHost, public PluginRouting {
 public:
  ~PluginLane() override;
  PluginLane(const PluginLane&) = delete;
  PluginLane& operator=(const PluginLane&) = delete;

  const ActivationOutcome& activation() const { return *activation_; }
  std::size_t spawned() const { return spawned_; }
  std::size_t in_flight() const { return in_flight_->load(); }
  std::size_t in_flight_peak() const { return in_flight_peak_->load(); }
  std::size_t busy_peak() const { return busy_peak_->load(); }
  std::size_t quarantined() const { return quarantined_->load(); }
  // The names of the threads that started.
  std::vector<std::string> thread_names() const;

  // PluginHost
  const PluginRouting& routing() const override { return *this; }
  std::variant<PackageExtraction, PackageRefusal> extract(const PackageHandle& package, std::string_view stored_path,
                                                          std::string_view text) const override;
  const std::vector<PackageHandle>& active_packages() const override { return activation_->active; }
  const std::vector<std::string>& held_digests() const override { return held_; }

  // PluginRouting
  std::optional<PluginClaim> displacing_claim_for_path(std::string_view path) const override;
  std::optional<PluginClaim> claim_for_path(std::string_view path) const override;

 private:
  PluginLane() = default;
  friend std::shared_ptr<PluginLane> spawn_lane_threads(std::shared_ptr<const ActivationOutcome>,
                                                        const std::filesystem::path&,
                                                        const plugin_supervisor::HostPolicy&, std::size_t, LaneCall,
                                                        std::function<bool(std::size_t)>);
  friend abi::RefusalOr<abi::DecodedFacts> plugin_lane_request(const PluginLane&, const ActivePackagePtr&,
                                                               std::string_view, std::string_view);

  std::shared_ptr<LaneQueue> requests_;  // null when no thread started
  std::vector<platform::Thread> threads_;
  std::shared_ptr<plugin_supervisor::HealthTable> health_;
  std::shared_ptr<const ActivationOutcome> activation_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_peak_;
  std::shared_ptr<std::atomic<std::size_t>> busy_peak_;
  std::shared_ptr<std::atomic<std::size_t>> quarantined_;
  std::size_t spawned_ = 0;
  std::vector<std::string> held_;
};

// Activates `root`'s packages and starts the lane; none when the worker is
// missing or cannot pair (logged) or when nothing was activated, refused or
// failed.
std::shared_ptr<PluginLane> start_plugin_lane(const std::filesystem::path& root);
// The same with the worker's location and its probe given (tests).
std::shared_ptr<PluginLane> start_plugin_lane(const std::filesystem::path& root,
                                              const std::optional<std::filesystem::path>& worker,
                                              const std::function<WorkerHostProbe()>& probe,
                                              std::chrono::milliseconds precompile_budget = PRECOMPILE_WALL_CLOCK_BUDGET);

// Starts up to `thread_count` lane threads (at least one is attempted);
// `may_start` (tests) refuses the j-th thread as the system would.
std::shared_ptr<PluginLane> spawn_lane_threads(std::shared_ptr<const ActivationOutcome> activation,
                                               const std::filesystem::path& worker,
                                               const plugin_supervisor::HostPolicy& policy, std::size_t thread_count,
                                               LaneCall call = {}, std::function<bool(std::size_t)> may_start = {});

// Sends one request and waits for its answer: the facts, a supervisor
// refusal, or "host.worker_unavailable" when no lane thread runs or the one
// serving it died.
abi::RefusalOr<abi::DecodedFacts> plugin_lane_request(const PluginLane& lane, const ActivePackagePtr& package,
                                                      std::string_view path, std::string_view source);

}  // namespace vossik::indexer::generations
