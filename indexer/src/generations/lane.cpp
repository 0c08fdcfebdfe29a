// The plug-in service lane and its threads.
#include "vossik/indexer/generations/lane.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "vossik/platform/log.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;
namespace ps = plugin_supervisor;

namespace {

constexpr std::string_view kTarget = PACKAGES_LOG_TARGET;

abi::Refusal lane_refusal(std::string_view witness) {
  return abi::Refusal{abi::ReasonCode::kHostWorkerUnavailable, std::nullopt, std::nullopt, std::nullopt,
                      std::string(witness)};
}

// On failure compare_exchange_weak reloads `seen`, so the loop ends once another thread has stored
// a higher peak. With peak 3 and value 5, if another thread stores 6 first, `seen` becomes 6 and
// the peak stays 6.
void raise_peak(std::atomic<std::size_t>& peak, std::size_t value) {
  std::size_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Owns copies of the path and source and a share of the package, so the service thread does not
// depend on the requester's memory. Destroying it without an answer breaks the promise, which is
// how the requester learns that nobody will reply.
struct LaneRequest {
  std::promise<abi::RefusalOr<abi::DecodedFacts>> reply;
  std::string path;
  std::string source;
  ActivePackagePtr package;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
};

}  // namespace

// Unbounded, many senders and many receivers. Closing it lets the receivers
// drain what is queued and then see the end.
class LaneQueue {
 public:
  // `on_queued` runs under the lock once the request is certain to be queued.
  template <class F>
  bool send(LaneRequest request, F on_queued) {
    std::lock_guard lock(mutex_);
    if (closed_ || receivers_ == 0) return false;
    // The count goes up before a receiver can take the request. If it came after the push and the
    // unlock, a fast receiver could decrement first and wrap the unsigned counter below zero.
    on_queued();
    queue_.push_back(std::move(request));
    ready_.notify_one();
    return true;
  }
  std::optional<LaneRequest> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // An empty queue after the wait means the queue was closed. Requests queued before the close
    // are still handed out first.
    if (queue_.empty()) return std::nullopt;
    LaneRequest out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  // The last receiver gone: what is still queued can never be served; its
  // requesters see their reply channel break.
  void drop_receiver() {
    // Declared outside the locked block so that the requests are destroyed, and their requesters
    // woken, after the mutex is released.
    std::deque<LaneRequest> orphaned;
    {
      std::lock_guard lock(mutex_);
      if (--receivers_ == 0) orphaned.swap(queue_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LaneRequest> queue_;
  std::size_t receivers_ = 0;
  bool closed_ = false;
};

namespace {

// What one service thread works with. The policy and the worker path are its own copies; the
// queue, activation, health table and counters are shared with the other threads.
struct ThreadShare {
  ps::HostPolicy policy;
  fs::path worker;
  std::shared_ptr<LaneQueue> queue;
  std::shared_ptr<const ActivationOutcome> activation;
  std::shared_ptr<ps::HealthTable> health;
  std::shared_ptr<std::atomic<std::size_t>> busy;
  std::shared_ptr<std::atomic<std::size_t>> busy_peak;
  std::shared_ptr<std::atomic<std::size_t>> quarantined;
  LaneCall call;
};

abi::RefusalOr<abi::DecodedFacts> supervised(ps::Supervisor& supervisor, const ActivePackage& package,
                                             std::string_view path, std::string_view source) {
  ps::GrammarSpec grammar{package.grammar_path, package.grammar_exported_name, package.ts_abi_min,
                          package.ts_abi_max};
  return ps::supervise_call(supervisor, package.digest, package.extractor_module, grammar, path, source);
}

// Serves requests until the queue is closed and drained. Each thread has its own supervisor, but
// all of them are given the same health table.
void lane_thread(const ThreadShare& share) {
  // Takes this thread off the receiver count on every way out. The flag makes it happen once:
  // after an early now() the destructor would otherwise decrement again and wrap the unsigned
  // count.
  struct Leave {
    LaneQueue& queue;
    bool left = false;
    void now() {
      if (!left) queue.drop_receiver();
      left = true;
    }
    ~Leave() { now(); }
  } leave{*share.queue};
  ps::Supervisor supervisor(share.worker, share.policy, share.health);
  // Kept aside because the supervisor's policy is overwritten for each request. Reading it back
  // from there would let one package without the grant switch derived names off for those served
  // after it.
  const bool lane_derived_names = share.policy.derived_names;
  while (auto request = share.queue->receive()) {
    // Scopes the counters to the call, so both come down whether it returns or throws.
    struct Busy {
      const ThreadShare& share;
      LaneRequest& request;
      explicit Busy(const ThreadShare& s, LaneRequest& r) : share(s), request(r) {
        // fetch_add returns the old value, so the added 1 gives the count including this thread.
        raise_peak(*share.busy_peak, share.busy->fetch_add(1) + 1);
      }
      ~Busy() {
        share.busy->fetch_sub(1);
        request.in_flight->fetch_sub(1);
      }
    };
    abi::RefusalOr<abi::DecodedFacts> result = lane_refusal("the plugin service lane died mid-request");
    {
      Busy busy(share, *request);
      const ActivePackage& package = *request->package;
      supervisor.policy().fact_limits = package.fact_limits;
      supervisor.policy().derived_names = lane_derived_names && package.derived_names_granted;
      try {
        result = share.call ? share.call(supervisor, package, request->path, request->source)
                            : supervised(supervisor, package, request->path, request->source);
      } catch (...) {
        // This thread ends: it stops taking requests before its requester
        // hears that it died, so a request sent after that is never queued
        // to it.
        leave.now();
        // Unwinding destroys the request with its promise unset, and the waiting requester gets a
        // future_error, which plugin_lane_request turns into a refusal.
        throw;
      }
    }
    request->path.clear();
    request->source.clear();
    // Sent after the Busy scope has closed, so a requester that has its answer no longer finds its
    // own request in the busy or in-flight counts.
    request->reply.set_value(std::move(result));
    std::size_t quarantined = 0;
    for (const auto& active : share.activation->active)
      if (ps::health_state_for(supervisor, active->digest).kind == ps::HealthKind::kQuarantined) ++quarantined;
    // Recounted after the reply, so a requester may briefly still read the previous number.
    share.quarantined->store(quarantined);
  }
  ps::shutdown_workers(supervisor);
}

}  // namespace

// Base limits for every lane thread. The call deadline of 35 seconds is longer than the 30 second
// wall clock budget. fact_limits and derived_names are only starting values: lane_thread sets both
// again for each request from the package it serves.
plugin_supervisor::HostPolicy default_host_policy() {
  ps::HostPolicy p;
  p.fuel_budget = 20000000000ULL;
  p.wall_clock_budget = std::chrono::seconds(30);
  p.memory_ceiling_bytes = 67108864;
  p.max_processes = 0;
  p.max_response_bytes = 16777216;
  p.restart_failures_before_backoff = 3;
  p.restart_failures_before_quarantine = 8;
  p.backoff_base = std::chrono::milliseconds(500);
  p.backoff_max = std::chrono::seconds(30);
  p.call_deadline = std::chrono::seconds(35);
  p.fact_limits = abi::FactLimits{};
  p.feature_bits = 0;
  p.job_memory_limit_bytes = 17179869184ULL;
  p.granted_roles = 0x13000C;
  p.derived_names = false;
  p.deny_network = true;
  p.self_report = false;
  return p;
}

// Divides 128 among the active packages and caps the result at the processor count, with at least
// one thread. Three packages on 16 processors give 128 / 3 = 42, capped to 16; 200 packages give
// 0, raised to 1. A processor count of 0, which the standard library returns when it is unknown,
// is taken as 1.
std::size_t lane_thread_count(std::size_t active_packages, std::size_t processors) {
  if (active_packages == 0) return 1;
  const std::size_t t = active_packages <= 128 ? 128 / active_packages : 0;
  const std::size_t p = processors == 0 ? 1 : processors;
  return std::max<std::size_t>(std::min(t, p), 1);
}

PluginLane::~PluginLane() {
  // Closing comes before joining: threads waiting in receive() would otherwise not wake and the
  // join would hang. Requests already queued are served first. The queue is null when no thread
  // could be started.
  if (requests_) requests_->close();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // A thread that ended by a fault is joined all the same; its fault is gone.
    (void)thread.join();
  }
}

std::vector<std::string> PluginLane::thread_names() const {
  std::vector<std::string> out;
  for (const auto& thread : threads_) out.push_back(thread.name());
  return out;
}

// Starts up to `thread_count` threads, at least one attempt, and accepts fewer. A slot that
// `may_start` rejects or whose spawn fails is skipped, so thread names can have gaps. An empty
// `call` makes the threads use the supervised worker call.
std::shared_ptr<PluginLane> spawn_lane_threads(std::shared_ptr<const ActivationOutcome> activation,
                                               const fs::path& worker, const ps::HostPolicy& policy,
                                               std::size_t thread_count, LaneCall call,
                                               std::function<bool(std::size_t)> may_start) {
  std::shared_ptr<PluginLane> lane(new PluginLane());
  lane->health_ = std::make_shared<ps::HealthTable>();
  lane->activation_ = std::move(activation);
  lane->in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  lane->in_flight_peak_ = std::make_shared<std::atomic<std::size_t>>(0);
  lane->busy_peak_ = std::make_shared<std::atomic<std::size_t>>(0);
  lane->quarantined_ = std::make_shared<std::atomic<std::size_t>>(0);
  lane->held_ = lane->activation_->held_digests();
  auto queue = std::make_shared<LaneQueue>();
  auto busy = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t attempts = std::max<std::size_t>(thread_count, 1);
  for (std::size_t j = 0; j < attempts; ++j) {
    if (may_start && !may_start(j)) continue;
    ThreadShare share{policy,       worker, queue, lane->activation_, lane->health_, busy, lane->busy_peak_,
                      lane->quarantined_, call};
    // Registered before the spawn because the thread takes itself off the count when it ends. A
    // failed spawn never runs that code, so the count is taken back here.
    queue->add_receiver();
    auto thread = platform::Thread::spawn("plugin-host-" + std::to_string(j),
                                          [share = std::move(share)] { lane_thread(share); });
    if (!thread.ok()) {
      queue->drop_receiver();
      continue;
    }
    lane->threads_.push_back(std::move(thread).value());
  }
  lane->spawned_ = lane->threads_.size();
  // Without any thread the queue is not attached, and plugin_lane_request refuses at once instead
  // of waiting for an answer that cannot come.
  if (lane->spawned_ > 0) lane->requests_ = std::move(queue);
  return lane;
}

// Blocks the caller until a service thread answers. Each way of failing comes back as a refusal:
// no lane, a queue that is closed or has no receivers, or a promise broken before an answer.
abi::RefusalOr<abi::DecodedFacts> plugin_lane_request(const PluginLane& lane, const ActivePackagePtr& package,
                                                      std::string_view path, std::string_view source) {
  if (!lane.requests_) return lane_refusal("no plugin service lane is running");
  LaneRequest request;
  // The future has to be taken before the request, and the promise in it, is moved into the queue.
  auto answer = request.reply.get_future();
  request.path = std::string(path);
  request.source = std::string(source);
  request.package = package;
  request.in_flight = lane.in_flight_;
  // Counted as it is queued, so a sent request is always counted once.
  const bool sent = lane.requests_->send(std::move(request), [&] {
    raise_peak(*lane.in_flight_peak_, lane.in_flight_->fetch_add(1) + 1);
  });
  if (!sent) return lane_refusal("no plugin service lane is running");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return lane_refusal("the plugin service lane died mid-request");
  }
}

std::variant<PackageExtraction, PackageRefusal> PluginLane::extract(const PackageHandle& package,
                                                                     std::string_view stored_path,
                                                                     std::string_view text) const {
  auto reply = plugin_lane_request(*this, package, stored_path, text);
  if (!reply.ok()) {
    const abi::Refusal& r = reply.error();
    std::string code(abi::reason_code_str(r.reason));
    std::string line = abi::refusal_text(r);
    std::optional<std::string> detail;
    // Splits the refusal line into code and detail, taking the line to begin with the code.
    // `<code> at <place>` leaves `<place>` and `<code> <text>` leaves `<text>`; a line no longer
    // than the code leaves the detail empty.
    if (line.size() > code.size()) {
      std::string rest = line.substr(code.size());
      if (rest.starts_with(" at ")) rest = rest.substr(4);
      else if (rest.starts_with(" ")) rest = rest.substr(1);
      detail = std::move(rest);
    }
    return PackageRefusal{std::move(code), std::move(detail)};
  }
  PackageExtraction out;
  out.output = extract_with_package(*reply, text, stored_path);
  out.diagnostic_codes = diagnostic_codes(*reply);
  return out;
}

std::optional<PluginClaim> PluginLane::displacing_claim_for_path(std::string_view path) const {
  auto hit = generations::displacing_claim_for_path(activation_->active, path);
  if (!hit) return std::nullopt;
  return PluginClaim{std::move(hit->first), std::move(hit->second)};
}

std::optional<PluginClaim> PluginLane::claim_for_path(std::string_view path) const {
  auto hit = generations::claim_for_path(activation_->active, path);
  if (!hit) return std::nullopt;
  return PluginClaim{std::move(hit->first), std::move(hit->second)};
}

std::shared_ptr<PluginLane> start_plugin_lane(const fs::path& root) {
  return start_plugin_lane(root, locate_worker_host_binary(), [] { return worker_host_probe(); });
}

// Returns null when there is no worker binary, when plug-ins are wanted but the worker cannot be
// paired, or when activation yields nothing active, failed or refused. The two worker cases log a
// warning only if the project wants plug-ins.
std::shared_ptr<PluginLane> start_plugin_lane(const fs::path& root, const std::optional<fs::path>& worker,
                                              const std::function<WorkerHostProbe()>& probe,
                                              std::chrono::milliseconds precompile_budget) {
  const bool wants = project_wants_plugins(root);
  if (!worker) {
    if (wants)
      VOSSIK_WARN(kTarget,
                  "plugin packages are approved or requested here but the worker binary is not beside this "
                  "executable; NO package is active. It ships in the same release as this program and belongs in "
                  "the same directory",
                  log::field("binary", WORKER_PROGRAM_NAME));
    return nullptr;
  }
  // The probe is run only for a project that wants plug-ins; others go straight to activation.
  if (wants) {
    const WorkerHostProbe taken = probe();
    if (taken.kind == WorkerHostProbe::Kind::Unpairable) {
      VOSSIK_WARN(kTarget,
                  "plugin packages are approved or requested here and the worker binary beside this executable is "
                  "not one this build can pair with; NO package is active. It ships in the same release as this "
                  "program and belongs in the same directory",
                  log::field("binary", WORKER_PROGRAM_NAME), log::field("fault", taken.fault));
      return nullptr;
    }
  }
  auto outcome = std::make_shared<ActivationOutcome>(activate_for_project(root, *worker, precompile_budget));
  // Failed or refused packages alone still get a lane, so their outcome stays available through
  // it; with nothing active it asks for one thread.
  if (outcome->active.empty() && outcome->failed.empty() && outcome->refused.empty()) return nullptr;
  ps::HostPolicy policy = default_host_policy();
  // On for the lane if at least one active package has the grant. lane_thread narrows it again, so
  // a package without the grant does not gain from its neighbours.
  policy.derived_names = std::any_of(outcome->active.begin(), outcome->active.end(),
                                     [](const ActivePackagePtr& p) { return p->derived_names_granted; });
  // Computed before the call below, which moves `outcome` away.
  const std::size_t count = lane_thread_count(outcome->active.size(), std::thread::hardware_concurrency());
  return spawn_lane_threads(std::move(outcome), *worker, policy, count);
}

}  // namespace vossik::indexer::generations
