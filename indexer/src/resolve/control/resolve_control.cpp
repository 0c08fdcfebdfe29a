/*
 * Holds the state that a watcher and a resolve pass share through one control: the lease, the stop
 * flags, the record of a blocked writer and the pass's progress. The blocked record, the progress
 * and the interrupt handle each have their own mutex, and snapshots copy out under it. A pass
 * begins, records steps and ticks, then finishes. An inert control drops progress and cancel
 * requests and gives no lease, yet still records a blocked writer.
 */
#include "vossik/indexer/resolve/resolve.hpp"

#include <utility>

namespace vossik::indexer::pipeline {

namespace {

// Rounds down, and gives 0 for a negative span: 2,001,500,000 ns splits into 2 s and 1,500,000 ns,
// which gives 2000 + 1 = 2001.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(rest.count()) / 1000000;
}

}  // namespace

std::string_view lease_refusal_text(LeaseRefusal refusal) {
  switch (refusal) {
    case LeaseRefusal::ShuttingDown:
      return "a shutdown has been requested on this resolve control; no new watcher may start";
    case LeaseRefusal::AlreadyLeased:
      return "this resolve control is already leased to a live watcher";
  }
  return {};
}

ResolveLease& ResolveLease::operator=(ResolveLease&& other) noexcept {
  if (this != &other) {
    // Frees the control held so far before taking the other one. The move empties `other`, so its
    // destructor cannot clear the flag of the lease that now lives here.
    if (control_) control_->leased.store(false);
    control_ = std::move(other.control_);
  }
  return *this;
}

ResolveLease::~ResolveLease() {
  if (control_) control_->leased.store(false);
}

std::shared_ptr<ResolveControl> ResolveControl::create() {
  return std::shared_ptr<ResolveControl>(new ResolveControl(false));
}

std::shared_ptr<ResolveControl> default_resolve_control() {
  static const std::shared_ptr<ResolveControl> control(new ResolveControl(true));
  return control;
}

void ResolveControl::record_writer_blocked(std::uint32_t attempts, std::string error) {
  record_writer_blocked(attempts, std::move(error), std::chrono::steady_clock::now(),
                        std::chrono::system_clock::now());
}

void ResolveControl::record_writer_blocked(std::uint32_t attempts, std::string error,
                                           SteadyTime steady_now, WallTime wall_now) {
  std::lock_guard<std::mutex> lock(blocked_mu_);
  // Only the first report sets the start times; later ones replace the attempts and the error.
  // Reports at 0 s and 5 s with a snapshot at 8 s give 8000 ms blocked, until a clear starts
  // afresh.
  if (!blocked_) blocked_ = BlockedState{steady_now, wall_now, 0, {}};
  blocked_->attempts = attempts;
  blocked_->error = std::move(error);
}

void ResolveControl::clear_writer_blocked() {
  std::lock_guard<std::mutex> lock(blocked_mu_);
  blocked_.reset();
}

std::optional<WriterBlocked> ResolveControl::writer_blocked_snapshot() const {
  return writer_blocked_snapshot(std::chrono::steady_clock::now());
}

std::optional<WriterBlocked> ResolveControl::writer_blocked_snapshot(SteadyTime steady_now) const {
  std::lock_guard<std::mutex> lock(blocked_mu_);
  if (!blocked_) return std::nullopt;
  WriterBlocked out;
  auto since = blocked_->since.time_since_epoch();
  out.since_unix_ms =
      since.count() < 0 ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // Measured on the steady clock, so setting the system clock back or forward does not change the
  // duration; the wall time serves only the start stamp.
  out.blocked_for_ms = whole_ms(steady_now - blocked_->started);
  out.attempts = blocked_->attempts;
  out.error = blocked_->error;
  return out;
}

void ResolveControl::begin_resolve_pass(std::string_view scope) {
  if (inert_) return;
  pass_seq.fetch_add(1);
  std::lock_guard<std::mutex> lock(progress_mu_);
  // Starts from a blank record, so the previous pass's outcome, duration, steps and stage budgets
  // are gone once a new pass begins.
  progress_ = ResolveProgress{};
  progress_.pass_started = std::chrono::steady_clock::now();
  progress_.scope = std::string(scope);
  progress_.active = true;
}

void ResolveControl::record_completed_step(std::string_view step) {
  if (inert_) return;
  std::lock_guard<std::mutex> lock(progress_mu_);
  progress_.last_completed_step = std::string(step);
  progress_.last_step_at = std::chrono::steady_clock::now();
}

void ResolveControl::finish_resolve_pass(std::string_view outcome) {
  if (inert_) return;
  std::lock_guard<std::mutex> lock(progress_mu_);
  // A second finish changes nothing: the first outcome and duration stand.
  if (!progress_.active) return;
  progress_.active = false;
  if (progress_.pass_started)
    progress_.last_pass_ms = whole_ms(std::chrono::steady_clock::now() - *progress_.pass_started);
  progress_.last_outcome = std::string(outcome);
}

void ResolveControl::push_stage_budget(ResolveStageBudget budget) {
  if (inert_) return;
  std::lock_guard<std::mutex> lock(progress_mu_);
  progress_.stage_budgets.push_back(std::move(budget));
}

bool ResolveControl::resolve_progress_tick() {
  if (!inert_) {
    std::lock_guard<std::mutex> lock(progress_mu_);
    progress_.last_heartbeat = std::chrono::steady_clock::now();
    progress_.heartbeat_ticks += 1;
  }
  // Read outside the progress lock, and for an inert control as well, which skips only the
  // stamping.
  return stop_requested();
}

ResolveProgress ResolveControl::progress_snapshot() const {
  std::lock_guard<std::mutex> lock(progress_mu_);
  return progress_;
}

void ResolveControl::interrupt_resolve() {
  std::lock_guard<std::mutex> lock(interrupt_mu_);
  if (interrupt_) interrupt_->interrupt();
}

void ResolveControl::request_cancel() {
  if (inert_) return;
  // The flag goes up before the interrupt, so that a pass whose statement the interrupt breaks
  // already finds the cancel request set.
  cancel_requested.store(true);
  interrupt_resolve();
}

std::variant<std::optional<ResolveLease>, LeaseRefusal> lease_resolve_control(
    const std::shared_ptr<ResolveControl>& control, db::InterruptHandle handle) {
  // An empty optional means "no lease needed here", which callers must tell apart from a refusal.
  if (!control || control->inert_) return std::optional<ResolveLease>();
  if (control->shutdown_requested.load()) return LeaseRefusal::ShuttingDown;
  // Tests and sets in one atomic step, so of two callers racing for a free control just one sees
  // false. The loser returns before it can replace the holder's interrupt handle or clear its
  // cancel request.
  if (control->leased.exchange(true)) return LeaseRefusal::AlreadyLeased;
  {
    std::lock_guard<std::mutex> lock(control->interrupt_mu_);
    control->interrupt_ = std::move(handle);
  }
  // A cancel left over from before this lease must not stop the new watcher's passes.
  control->cancel_requested.store(false);
  return std::optional<ResolveLease>(ResolveLease(control));
}

}  // namespace vossik::indexer::pipeline
