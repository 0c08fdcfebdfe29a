// The project's plug-in state as the status queries read it. The lifecycle
// creates it named by the project root, attaches it to the `LocalIndex`
// (the name becomes the read pool's evidence key) and fills it while it
// activates plug-ins: the auto-enabled packages, then the extractor set.
// Every part has its own reader-writer lock; a reader holds one at a time.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/package/refusal_codes.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::daemon {

// The refusal-reason vocabulary (vossik/package/refusal_codes.hpp). A set of
// reasons is a mask over it, listed in vocabulary order.
inline constexpr std::size_t kRefusalVocabularySize = package::REFUSAL_CODE_COUNT;
using RefusalMask = package::RefusalCodeSet;
std::string_view refusal_reason_name(std::size_t position);
std::optional<std::size_t> refusal_reason_position(std::string_view name);
std::vector<std::string> refusal_names(const RefusalMask& mask);
// The four signature reasons of a mask.
RefusalMask signature_refusals(const RefusalMask& mask);

// What the activation step reports of the packages it looked at.
struct ActivationReport {
  std::uint64_t packages = 0;
  std::vector<std::string> refusal_reasons;  // one reason name per refused package
  std::vector<std::string> failure_codes;    // the dotted reason code of each failed package
  std::vector<DuplicatePackageId> duplicates;
};

// The running plug-in supervisor, as far as the status queries ask it.
class SupervisorStatus {
 public:
  virtual ~SupervisorStatus() = default;
  virtual std::uint64_t quarantined_packages() const = 0;
  virtual bool network_restriction_requested() const = 0;
};

// The project's plug-in activation: its package claims, its report, and the
// supervisor when workers run.
struct PluginActivation {
  std::shared_ptr<const indexer::generations::PluginRouting> claims;
  ActivationReport report;
  std::shared_ptr<const SupervisorStatus> supervisor;
};

struct ExtractorSet {
  std::vector<plugins::ExtractorHandle> extractors;
  std::shared_ptr<const PluginActivation> activation;
};

// What the status queries see of a running plug-in set: the lane's claims,
// the report of what it activated, refused and shadowed, and its supervisor.
// None without a lane. The activation keeps the lane (and its workers) alive
// for as long as the read side holds it.
std::shared_ptr<const PluginActivation> plugin_activation_of(
    const std::shared_ptr<const indexer::generations::PluginHost>& lane);
// The project's extractor set: the built-ins and the running plug-in set.
std::shared_ptr<const ExtractorSet> extractor_set_of(std::vector<plugins::ExtractorHandle> builtins,
                                                     const std::shared_ptr<const indexer::generations::PluginHost>& lane);

class ProjectPluginState {
 public:
  explicit ProjectPluginState(std::string name) : name(std::move(name)) {}
  const std::string name;  // the project root

  // Stores the set when none is attached; false (the set dropped) otherwise.
  bool attach_project_extractors(std::shared_ptr<const ExtractorSet> set, bool builtin_only);
  void replace_project_extractors(std::shared_ptr<const ExtractorSet> set, bool builtin_only);
  // Marks the state reported and merges the records (the first per digest wins).
  void record_package_reports(const std::optional<std::vector<SilentEnable>>& records);

  // "recorded", "pending" or "unavailable".
  std::string auto_enable_state() const;
  std::optional<std::vector<SilentEnable>> auto_enabled_packages() const;
  std::optional<RefusalMask> refusal_reasons() const;
  std::optional<RefusalMask> signature_refusal_reasons() const;
  std::optional<std::uint64_t> requested_not_installed() const;
  std::optional<std::vector<DuplicatePackageId>> duplicate_package_ids() const;
  std::optional<WorkerContainment> worker_containment() const;
  std::optional<std::uint64_t> quarantined_package_count() const;
  bool has_extractor_set() const;

  // The extractor slot under one read hold, for readers that need several
  // parts of it at once.
  struct SlotView {
    std::shared_ptr<const ExtractorSet> set;
    bool builtin_only = false;
  };
  SlotView slot() const;

 private:
  mutable std::shared_mutex slot_mu_;
  std::shared_ptr<const ExtractorSet> set_;
  bool builtin_only_ = false;
  mutable std::shared_mutex enabled_mu_;
  std::optional<std::vector<SilentEnable>> auto_enabled_;
  mutable std::shared_mutex status_mu_;
  bool reported_ = false;
  bool expected_ = true;
};

// The mask of an activation report: its refusal reasons and failure codes.
RefusalMask refusal_mask_of(const ActivationReport& report);
// How many refusals say "package_requested_not_installed".
std::uint64_t requested_not_installed_of(const ActivationReport& report);

// The worker process's containment, as this build attempts it.
WorkerContainment worker_containment_block(bool network_requested, bool network_attempted);

}  // namespace vossik::daemon
