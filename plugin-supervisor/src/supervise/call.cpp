// The supervised call: health gate, worker reuse or start, one exchange, the
// judgement, at most one retry, failure counting.

#include <fmt/format.h>

#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {
namespace {

constexpr std::uint64_t kLargestFramedLength = 0xFFFFFFFFull;

}  // namespace

abi::RefusalOr<DecodedFacts> supervise_call(Supervisor& supervisor, std::string_view key,
                                            const std::filesystem::path& module,
                                            const std::optional<GrammarSpec>& grammar, std::string_view path,
                                            std::string_view text) {
  const HostPolicy& policy = supervisor.policy_;
  if (auto refusal = health_refusal(health_state_for(supervisor, key), policy.restart_failures_before_backoff,
                                    policy.restart_failures_before_quarantine))
    return std::move(*refusal);

  // Frame lengths are 32 bits: such a request is never sent, and it is not
  // the package's failure.
  const std::uint64_t longest = std::max(path.size(), text.size());
  if (longest > kLargestFramedLength - 8 - std::min(path.size(), text.size()))
    return Refusal{ReasonCode::kHostWorkerUnavailable, {}, {}, {},
                   fmt::format("the request cannot be framed: {} bytes", longest)};

  if (Worker* live = supervisor.worker(key); live != nullptr && live->poll_state().kind != WorkerExit::kRunning)
    evict_worker(supervisor, key);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    Worker* worker = supervisor.worker(key);
    if (worker == nullptr) {
      auto started = spawn_worker(supervisor, module, grammar);
      if (!started.ok()) {
        record_failure(supervisor, key, started.error().reason);
        return std::move(started).error();
      }
      worker = &supervisor.workers_.emplace(std::string(key), std::move(started).value()).first->second;
    }
    const ExchangeOutcome outcome = exchange_request(*worker, path, text, policy.call_deadline);
    auto verdict = read_envelope(outcome, text, policy);
    if (verdict.ok()) {
      supervisor.health().record_success(key);
      return verdict;
    }
    evict_worker(supervisor, key);
    const WorkerExit exit = outcome.state.kind;
    const bool died_uncounted = !outcome.deadline_hit && (exit == WorkerExit::kUnreadable || exit == WorkerExit::kSignalled);
    if (attempt == 1 && died_uncounted) continue;
    // A second death by a signal counts: on Linux every crash is one, and a
    // worker that crashes on every file must still back off.
    if (outcome.deadline_hit || exit != WorkerExit::kUnreadable)
      record_failure(supervisor, key, verdict.error().reason);
    return verdict;
  }
  return Refusal{ReasonCode::kHostWorkerUnavailable, {}, {}, {}, {}};  // not reached
}

}  // namespace vossik::plugin_supervisor
