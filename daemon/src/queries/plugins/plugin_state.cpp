/*
 * Turns a lane's activation outcome into a report and keeps the project's extractor set and
 * auto-enable records for concurrent status queries. `extractor_set_of` packs the built-ins with
 * the activation `plugin_activation_of` derives from the lane, and the set enters the slot through
 * attach or replace. Getters over the slot copy its shared pointer under a brief read lock and
 * work on that copy, so a replace meanwhile can't destroy what they read. Without an activation
 * the report getters answer none, which differs from an empty mask or a zero count.
 */
#include "queries/plugins/plugin_state_internal.hpp"

#include "vossik/daemon/plugin_reports.hpp"

#include <mutex>

#include "vossik/indexer/generations/lane.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

std::string_view refusal_reason_name(std::size_t position) { return package::refusal_code_vocabulary()[position]; }

std::optional<std::size_t> refusal_reason_position(std::string_view name) {
  return package::refusal_code_position(name);
}

std::vector<std::string> refusal_names(const RefusalMask& mask) {
  std::vector<std::string> out;
  for (std::string_view name : mask.names()) out.emplace_back(name);
  return out;
}

RefusalMask signature_refusals(const RefusalMask& mask) {
  RefusalMask out;
  for (std::string_view name : {"signature_missing", "signature_invalid", "signature_malformed", "signature_untrusted"}) {
    // The lookup is dereferenced unchecked, so these four names must stay in the refusal
    // vocabulary; renaming one there means renaming it here.
    std::size_t k = *refusal_reason_position(name);
    out.set(k, mask.test(k));
  }
  return out;
}

// Reasons and failure codes land in one mask, so repeats collapse into one bit and the order of
// the report is lost. A name outside the vocabulary is skipped without a trace.
RefusalMask refusal_mask_of(const ActivationReport& report) {
  RefusalMask mask;
  for (const auto& reason : report.refusal_reasons) {
    if (auto k = refusal_reason_position(reason)) mask.set(*k);
  }
  for (const auto& code : report.failure_codes) {
    if (auto k = refusal_reason_position(code)) mask.set(*k);
  }
  return mask;
}

// Counts from the report's list because the mask keeps one bit per reason: three packages refused
// this way give 3 here but a single bit there.
std::uint64_t requested_not_installed_of(const ActivationReport& report) {
  std::uint64_t n = 0;
  for (const auto& reason : report.refusal_reasons) n += reason == "package_requested_not_installed" ? 1 : 0;
  return n;
}

WorkerContainment worker_containment_block(bool network_requested, bool network_attempted) {
  WorkerContainment c;
  c.filesystem = "unconfined";
  // Three outcomes: no request gives "not_requested", a request with an attempt
  // "requested_unverified", a request without one "unsupported". An attempt without a request
  // still reads "not_requested".
  c.network = !network_requested ? "not_requested" : network_attempted ? "requested_unverified" : "unsupported";
#if defined(__x86_64__)
  c.target = "linux/x86_64";
#elif defined(__aarch64__)
  c.target = "linux/aarch64";
#else
  c.target = "linux/unknown";
#endif
  c.semantics =
      "The worker PROCESS, not the wasm guest. `unconfined` is literal. `network` is what this build attempts, never a "
      "kernel outcome, so never `enforced`. ABSENT means no host or an older daemon, never contained.";
  return c;
}

namespace {

// The supervisor of a running lane: its quarantine count is what the lane's
// threads last measured over the shared health table.
class LaneSupervisor final : public SupervisorStatus {
 public:
  // Shares ownership of the lane, so the count can be read for as long as a status reader holds
  // the supervisor.
  explicit LaneSupervisor(std::shared_ptr<const indexer::generations::PluginLane> lane) : lane_(std::move(lane)) {}
  std::uint64_t quarantined_packages() const override { return lane_->quarantined(); }
  // Every lane worker is started with the network denied.
  bool network_restriction_requested() const override { return true; }

 private:
  std::shared_ptr<const indexer::generations::PluginLane> lane_;
};

}  // namespace

std::shared_ptr<const PluginActivation> plugin_activation_of(
    const std::shared_ptr<const indexer::generations::PluginHost>& lane) {
  if (!lane) return nullptr;
  auto out = std::make_shared<PluginActivation>();
  // The aliasing constructor points at the routing inside the lane but shares ownership of the
  // lane itself, so holding the claims alone keeps the routing valid.
  out->claims = std::shared_ptr<const indexer::generations::PluginRouting>(lane, &lane->routing());
  // Only a `PluginLane` has an activation outcome to report; for another host just the number of
  // active packages is known, and the reasons, codes and duplicates stay empty.
  if (auto running = std::dynamic_pointer_cast<const indexer::generations::PluginLane>(lane)) {
    const auto& outcome = running->activation();
    // Shadowed packages are not added to the sum: 3 active, 1 failed and 2 refused give 6, with
    // two refusal reasons and one failure code.
    out->report.packages = outcome.active.size() + outcome.failed.size() + outcome.refused.size();
    for (const auto& r : outcome.refused) out->report.refusal_reasons.push_back(r.reason);
    for (const auto& f : outcome.failed)
      out->report.failure_codes.emplace_back(abi::reason_code_str(f.refusal.reason));
    for (const auto& s : outcome.shadowed) out->report.duplicates.push_back({s.package_id, s.live, s.others});
    // No worker spawned means no supervisor, and then containment and quarantine count both answer
    // none.
    if (running->spawned() > 0) out->supervisor = std::make_shared<LaneSupervisor>(running);
  } else {
    out->report.packages = lane->active_packages().size();
  }
  return out;
}

std::shared_ptr<const ExtractorSet> extractor_set_of(std::vector<plugins::ExtractorHandle> builtins,
                                                     const std::shared_ptr<const indexer::generations::PluginHost>& lane) {
  auto set = std::make_shared<ExtractorSet>();
  set->extractors = std::move(builtins);
  set->activation = plugin_activation_of(lane);
  return set;
}

// The test and the store happen under one exclusive lock, so of two racing callers exactly one
// attaches its set. A null set leaves the slot empty for the next attach.
bool ProjectPluginState::attach_project_extractors(std::shared_ptr<const ExtractorSet> set, bool builtin_only) {
  std::unique_lock lock(slot_mu_);
  if (set_) return false;
  set_ = std::move(set);
  builtin_only_ = builtin_only;
  return true;
}

void ProjectPluginState::replace_project_extractors(std::shared_ptr<const ExtractorSet> set, bool builtin_only) {
  // Declared outside the locked block so that the old set, perhaps the last owner of a lane, is
  // destroyed after the lock is released and readers don't wait for that teardown.
  std::shared_ptr<const ExtractorSet> previous;
  {
    std::unique_lock lock(slot_mu_);
    previous = std::move(set_);
    set_ = std::move(set);
    builtin_only_ = builtin_only;
  }
}

void ProjectPluginState::record_package_reports(const std::optional<std::vector<SilentEnable>>& records) {
  {
    // The flag is set even when there are no records, which moves the state from "pending" to
    // "unavailable". This lock is released before the next is taken, so the two are never held
    // together.
    std::unique_lock lock(status_mu_);
    reported_ = true;
  }
  if (!records) return;
  std::unique_lock lock(enabled_mu_);
  // An empty list of records still creates the stored list, so a run that enabled nothing reads as
  // "recorded".
  if (!auto_enabled_) auto_enabled_.emplace();
  for (const auto& record : *records) {
    bool known = false;
    // Compares with everything kept so far, including records added earlier in this loop, so a
    // digest repeated within one batch is also dropped.
    for (const auto& kept : *auto_enabled_) known = known || kept.digest == record.digest;
    if (!known) auto_enabled_->push_back(record);
  }
}

std::string ProjectPluginState::auto_enable_state() const {
  {
    // Stored records decide first, whatever the flags say; the inner block drops this lock before
    // the status lock is taken.
    std::shared_lock lock(enabled_mu_);
    if (auto_enabled_) return "recorded";
  }
  std::shared_lock lock(status_mu_);
  if (reported_) return "unavailable";
  return expected_ ? "pending" : "unavailable";
}

std::optional<std::vector<SilentEnable>> ProjectPluginState::auto_enabled_packages() const {
  std::shared_lock lock(enabled_mu_);
  return auto_enabled_;
}

// Copies set and flag under the same lock, so a reader can't pair a new set with the flag of the
// old one.
ProjectPluginState::SlotView ProjectPluginState::slot() const {
  std::shared_lock lock(slot_mu_);
  return SlotView{set_, builtin_only_};
}

bool ProjectPluginState::has_extractor_set() const { return slot().set != nullptr; }

std::optional<RefusalMask> ProjectPluginState::refusal_reasons() const {
  SlotView view = slot();
  if (!view.set || !view.set->activation) return std::nullopt;
  return refusal_mask_of(view.set->activation->report);
}

std::optional<RefusalMask> ProjectPluginState::signature_refusal_reasons() const {
  auto mask = refusal_reasons();
  if (!mask) return std::nullopt;
  return signature_refusals(*mask);
}

std::optional<std::uint64_t> ProjectPluginState::requested_not_installed() const {
  SlotView view = slot();
  if (!view.set || !view.set->activation) return std::nullopt;
  return requested_not_installed_of(view.set->activation->report);
}

std::optional<std::vector<DuplicatePackageId>> ProjectPluginState::duplicate_package_ids() const {
  SlotView view = slot();
  if (!view.set || !view.set->activation) return std::nullopt;
  return view.set->activation->report.duplicates;
}

std::optional<WorkerContainment> ProjectPluginState::worker_containment() const {
  SlotView view = slot();
  if (!view.set || !view.set->activation || !view.set->activation->supervisor) return std::nullopt;
  // The attempt is passed as false, so a supervisor that requests the restriction is reported with
  // network "unsupported".
  return worker_containment_block(view.set->activation->supervisor->network_restriction_requested(), false);
}

std::optional<std::uint64_t> ProjectPluginState::quarantined_package_count() const {
  SlotView view = slot();
  if (!view.set || !view.set->activation || !view.set->activation->supervisor) return std::nullopt;
  // Asked of the supervisor on each call rather than taken from the report, so the number can
  // change while the set stays the same.
  return view.set->activation->supervisor->quarantined_packages();
}

}  // namespace vossik::daemon
