// Supervised extraction through plug-in workers (`vossik-plugin-host`): one
// worker per package and supervisor, started contained (contain.hpp), sent
// one request frame per file on its standard input, answered with one
// response envelope on its standard output, which is judged into decoded
// facts or one refusal. Failures feed the package's health (health.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vossik/abi/record.hpp"
#include "vossik/abi/refusal.hpp"
#include "vossik/platform/channel.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/removed_on_signal.hpp"
#include "vossik/plugin_supervisor/health.hpp"

namespace vossik::plugin_supervisor {

using abi::DecodedFacts;
using abi::ReasonCode;
using abi::Refusal;

// The limits of one supervisor, filled by its caller.
struct HostPolicy {
  std::optional<std::uint64_t> fuel_budget;  // absent: unmetered
  std::optional<Duration> wall_clock_budget;  // enforced by the worker itself
  std::uint64_t memory_ceiling_bytes = 67108864;
  std::uint64_t max_processes = 0;
  std::uint32_t max_response_bytes = 16777216;
  std::optional<std::uint32_t> restart_failures_before_backoff;
  std::optional<std::uint32_t> restart_failures_before_quarantine;
  Duration backoff_base = std::chrono::milliseconds(500);
  Duration backoff_max = std::chrono::seconds(30);
  // How long to wait for one answer before the worker is killed.
  Duration call_deadline = std::chrono::seconds(35);
  abi::FactLimits fact_limits;
  std::uint64_t feature_bits = 0;
  // The worker's address-space limit.
  std::uint64_t job_memory_limit_bytes = 17179869184;
  std::uint32_t granted_roles = abi::ALL_PERMITTED_ROLES;
  bool derived_names = false;
  bool deny_network = true;
  bool self_report = false;
};

// Whole milliseconds, the rest dropped.
std::uint64_t whole_ms(Duration d);

// ---- one exchange -----------------------------------------------------------------

enum class WorkerExit { kRunning, kExited, kSignalled, kUnreadable };

struct WorkerState {
  WorkerExit kind = WorkerExit::kRunning;
  std::int32_t value = 0;  // the exit status, or the signal number
};

struct ExchangeOutcome {
  std::string bytes;  // one envelope as collected, possibly empty or cut short
  WorkerState state;
  bool deadline_hit = false;
};

// The judgement of one response: deadline, then what arrived, then the
// worker's state, the envelope kind and the fact frame.
abi::RefusalOr<DecodedFacts> read_envelope(const ExchangeOutcome& outcome, std::string_view text,
                                           const HostPolicy& policy);

// A fact frame whose header check failed: the reason and "a complete
// {N}-byte envelope whose {L}-byte fact payload did not decode".
Refusal fact_frame_refusal(std::uint64_t envelope_bytes, std::uint64_t body_length, ReasonCode reason);

// A failed decode. "fact.span_name_mismatch" without the derived-name grant
// is decoded once more with it; when that passes, the refusal says the
// package asked to assert a name it did not copy and this project did not
// grant it.
Refusal derived_name_refusal(ReasonCode reason, std::string_view payload, std::string_view text,
                             const HostPolicy& policy);

// The body of a worker's reader thread: one message per envelope (the head,
// then the body only when its length is within `max_response_bytes`), an
// empty message at the end of the output. Ends after that, or when the
// receiving end is gone; closes `output`.
void envelope_reader(platform::UniqueFd output, std::uint32_t max_response_bytes,
                     platform::Sender<std::string> sender);

// ---- workers ----------------------------------------------------------------------

struct GrammarSpec {
  std::filesystem::path path;
  std::string name;
  std::uint16_t abi_min = 0;
  std::uint16_t abi_max = 0;
};

// The worker's arguments after its program path, in their fixed order.
std::vector<std::string> worker_arguments(const HostPolicy& policy, const std::filesystem::path& module,
                                          const std::optional<GrammarSpec>& grammar, pid_t parent_pid);

// One live worker: its process (in its own process group), its input, the
// receiving end of its envelopes, and its private directory. Dropping it ends
// the worker: input closed, process group killed, process reaped, private
// directory removed when empty.
class Worker {
 public:
  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&& other) noexcept;
  ~Worker() { end(); }

  pid_t pid() const { return process_.pid(); }
  const std::filesystem::path& private_dir() const { return private_dir_; }
  // Not blocking: running, or how it ended.
  WorkerState poll_state();

 private:
  friend abi::RefusalOr<Worker> spawn_worker(class Supervisor&, const std::filesystem::path&,
                                             const std::optional<GrammarSpec>&);
  friend ExchangeOutcome exchange_request(Worker&, std::string_view, std::string_view, Duration);
  Worker(platform::Child process, platform::Receiver<std::string> envelopes, std::filesystem::path dir,
         platform::RemovedOnSignal on_signal)
      : process_(std::move(process)),
        envelopes_(std::move(envelopes)),
        private_dir_(std::move(dir)),
        on_signal_(std::move(on_signal)) {}

  void end();
  // Closes the input and kills the process group (not yet reaped).
  void kill();

  platform::Child process_;
  platform::Receiver<std::string> envelopes_;
  std::filesystem::path private_dir_;
  platform::RemovedOnSignal on_signal_;  // a Ctrl-C ends the process without end()
  bool live_ = true;  // false once ended or moved from
};

// Owned by one thread at a time; dropping it shuts its workers down.
class Supervisor {
 public:
  Supervisor(std::filesystem::path worker_program, HostPolicy policy, std::shared_ptr<HealthTable> health);
  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&&) noexcept = default;
  ~Supervisor();

  HostPolicy& policy() { return policy_; }
  const HostPolicy& policy() const { return policy_; }
  const std::filesystem::path& worker_program() const { return worker_program_; }
  HealthTable& health() const { return *health_; }
  // The live worker of a package, or null.
  Worker* worker(std::string_view key);

 private:
  friend abi::RefusalOr<DecodedFacts> supervise_call(Supervisor&, std::string_view, const std::filesystem::path&,
                                                     const std::optional<GrammarSpec>&, std::string_view,
                                                     std::string_view);
  friend void evict_worker(Supervisor&, std::string_view);
  friend void shutdown_workers(Supervisor&);

  HostPolicy policy_;
  std::filesystem::path worker_program_;
  std::unordered_map<std::string, Worker> workers_;
  std::shared_ptr<HealthTable> health_;
};

// A supervisor with no live worker and a health table of its own.
Supervisor new_supervisor(std::filesystem::path worker_program, HostPolicy policy);

// Starts a contained worker for one package module; "host.worker_unavailable"
// when it cannot. Spawn from the thread that owns the supervisor: the worker
// gets SIGKILL when that thread ends.
abi::RefusalOr<Worker> spawn_worker(Supervisor& supervisor, const std::filesystem::path& module,
                                    const std::optional<GrammarSpec>& grammar);

// Writes one request and waits for one envelope; the write and the wait are
// each bounded by `call_deadline`, after which the worker is killed.
ExchangeOutcome exchange_request(Worker& worker, std::string_view path, std::string_view text,
                                 Duration call_deadline);

// One file through the package's worker: health gate, reuse or start, one
// exchange, the judgement, one retry of a worker that died by a signal or
// whose state could not be read, failure counting. `key` is the package
// digest.
abi::RefusalOr<DecodedFacts> supervise_call(Supervisor& supervisor, std::string_view key,
                                            const std::filesystem::path& module,
                                            const std::optional<GrammarSpec>& grammar, std::string_view path,
                                            std::string_view text);

// Ends a worker: its input closed, its process group killed, the process
// reaped, its private directory removed when empty.
void evict_worker(Supervisor& supervisor, std::string_view key);
void shutdown_workers(Supervisor& supervisor);

}  // namespace vossik::plugin_supervisor
