/*
 * Turns activation reports into bit masks over a fixed table of refusal names, and answers status
 * queries about one project's extractor set and its automatically enabled packages. The set and
 * its builtin-only flag sit in a slot guarded by slot_mu_. Readers take a snapshot of that slot
 * and work on the snapshot after the lock is gone. Package records and the reported flag have
 * their own mutexes, and no method here holds two of them at once. An empty optional from a query
 * means there is nothing to report on, which differs from a zero count or an empty mask.
 */
#include "queries/plugin_state_internal.hpp"

#include "vossik/daemon/plugin_reports.hpp"

#include <mutex>

namespace vossik::daemon {

namespace {

// A name's index here is its bit in RefusalMask, so reordering entries changes what an existing
// mask means. With fewer names than kRefusalVocabularySize the tail would be empty views, and a
// lookup of an empty name would then match one of them; with more, the array does not compile.
constexpr std::string_view kVocabulary[kRefusalVocabularySize] = {
    "digest_mismatch", "archive_refused", "package_requested_not_installed", "capability_not_granted",
    "store_not_user_scoped", "store_unavailable", "no_parity_basis", "parity_basis_other_digest",
    "package_id_already_active", "withdrawn_here", "conformance_not_run", "conformance_failed",
    "conformance_not_gradable", "trust_anchor_invalid", "trust_fingerprint_mismatch", "signature_missing",
    "signature_malformed", "signature_untrusted", "signature_invalid", "confirmation_unavailable",
    "confirmation_declined", "abi.version_unsupported", "abi.feature_not_negotiated", "abi.decode_failed",
    "abi.unknown_required_field", "abi.frame_truncated", "abi.response_too_large", "abi.non_canonical",
    "fact.empty_name", "fact.qualifier_contradiction", "fact.span_not_nested", "fact.decoded_bytes_exceeded",
    "abi.identity_mismatch", "fact.count_exceeded", "fact.string_too_long", "fact.invalid_utf8",
    "fact.span_out_of_range", "package.format_unsupported", "package.non_canonical", "package.malformed",
    "package.too_large", "package.path_unsafe", "package.entry_missing", "package.entry_unreferenced",
    "package.claim_overlap", "package.claim_conflict", "package.claim_conflicts_builtin", "manifest.malformed",
    "manifest.unknown_field", "manifest.missing_field", "manifest.invalid_value", "manifest.language_reserved",
    "manifest.capability_unknown", "manifest.abi_unsupported", "grammar.malformed", "fact.span_not_char_boundary",
    "fact.span_name_mismatch", "fact.parent_forward_reference", "fact.parent_unknown", "fact.kind_unknown",
    "fact.ref_kind_unknown", "fact.visibility_unknown", "fact.role_not_granted", "fact.language_not_owned",
    "fact.region_out_of_range", "fact.region_depth_exceeded", "host.worker_trapped", "host.deadline_exceeded",
    "host.memory_ceiling_exceeded", "host.worker_unavailable", "extractor.malformed", "fact.role_kind_mismatch",
    "host.restart_backoff", "host.package_quarantined", "grammar.kind_table_mismatch", "fact.rel_qualifier_unknown",
    "manifest.guest_abi_unsupported", "extractor.abi_violation",
};

}  // namespace

// The index is not checked, so position must be below kRefusalVocabularySize.
std::string_view refusal_reason_name(std::size_t position) { return kVocabulary[position]; }

// Linear search by exact, case-sensitive match. "digest_mismatch" gives 0 and "archive_refused"
// gives 1, so callers must test the optional itself and not treat position 0 as a miss.
std::optional<std::size_t> refusal_reason_position(std::string_view name) {
  for (std::size_t k = 0; k < kRefusalVocabularySize; ++k) {
    if (kVocabulary[k] == name) return k;
  }
  return std::nullopt;
}

// Names come out in table order, whatever order the reasons were reported in.
std::vector<std::string> refusal_names(const RefusalMask& mask) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < kRefusalVocabularySize; ++k) {
    if (mask.test(k)) out.emplace_back(kVocabulary[k]);
  }
  return out;
}

RefusalMask signature_refusals(const RefusalMask& mask) {
  RefusalMask out;
  for (std::string_view name : {"signature_missing", "signature_invalid", "signature_malformed", "signature_untrusted"}) {
    // The optional is dereferenced without a test, so these four names must stay spelled as in
    // kVocabulary.
    std::size_t k = *refusal_reason_position(name);
    out.set(k, mask.test(k));
  }
  return out;
}

// Reasons and failure codes share one mask. A name outside the vocabulary is dropped silently, and
// a repeated name sets the same bit again.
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

// Counts occurrences, which the mask cannot do: two such reasons give 2 here but a single bit in
// refusal_mask_of. Failure codes are not counted.
std::uint64_t requested_not_installed_of(const ActivationReport& report) {
  std::uint64_t n = 0;
  for (const auto& reason : report.refusal_reasons) n += reason == "package_requested_not_installed" ? 1 : 0;
  return n;
}

WorkerContainment worker_containment_block(bool network_requested, bool network_attempted) {
  WorkerContainment c;
  c.filesystem = "unconfined";
  // The request is tested first, so (false, true) still yields "not_requested"; (true, true)
  // yields "requested_unverified" and (true, false) "unsupported".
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

bool ProjectPluginState::attach_project_extractors(std::shared_ptr<const ExtractorSet> set, bool builtin_only) {
  std::unique_lock lock(slot_mu_);
  // The first attached set wins. A later call changes neither the set nor the flag and returns
  // false; replacing needs replace_project_extractors.
  if (set_) return false;
  set_ = std::move(set);
  builtin_only_ = builtin_only;
  return true;
}

void ProjectPluginState::replace_project_extractors(std::shared_ptr<const ExtractorSet> set, bool builtin_only) {
  // Declared outside the locked block so that, if this was the last reference, the old set is
  // destroyed after slot_mu_ is released and its teardown does not hold up readers.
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
    std::unique_lock lock(status_mu_);
    reported_ = true;
  }
  // No records still counts as reported, which auto_enable_state shows as "unavailable". An empty
  // vector goes on to create an empty list and shows as "recorded".
  if (!records) return;
  std::unique_lock lock(enabled_mu_);
  if (!auto_enabled_) auto_enabled_.emplace();
  for (const auto& record : *records) {
    bool known = false;
    // The scan covers entries added earlier in this same call too, so a digest repeated within one
    // batch is kept once, with its first record.
    for (const auto& kept : *auto_enabled_) known = known || kept.digest == record.digest;
    if (!known) auto_enabled_->push_back(record);
  }
}

std::string ProjectPluginState::auto_enable_state() const {
  {
    std::shared_lock lock(enabled_mu_);
    // A stored list takes precedence over the flags below. Without one, "pending" is returned just
    // when a report is expected and has not arrived.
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

ProjectPluginState::SlotView ProjectPluginState::slot() const {
  std::shared_lock lock(slot_mu_);
  // Copying the pointer and flag under one lock keeps them a matching pair, and the copy keeps the
  // set alive if it is replaced while a query still reads it.
  return SlotView{set_, builtin_only_};
}

bool ProjectPluginState::has_extractor_set() const { return slot().set != nullptr; }

std::optional<RefusalMask> ProjectPluginState::refusal_reasons() const {
  SlotView view = slot();
  // Absent means no set or no activation; an activation without known refusals gives a mask with
  // no bits set.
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
  // Network attempted is fixed to false here, so the network field reads "not_requested" or
  // "unsupported".
  return worker_containment_block(view.set->activation->supervisor->network_restriction_requested(), false);
}

std::optional<std::uint64_t> ProjectPluginState::quarantined_package_count() const {
  SlotView view = slot();
  if (!view.set || !view.set->activation || !view.set->activation->supervisor) return std::nullopt;
  return view.set->activation->supervisor->quarantined_packages();
}

}  // namespace vossik::daemon
