// What the project commands share: who may write the index during one
// command, the project's approvals, the measurement of an approval change,
// the generation build driver and its outcome lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "commands_internal.hpp"
#include "vossik/daemon/activation_owner.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/generations/activation_owner.hpp"
#include "vossik/indexer/generations/approval_change.hpp"
#include "vossik/indexer/generations/build.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/enable_report.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::plugin {

// Runs one project command, then prints the closing stability line whatever
// the result.
Status run_plugin_project_command(const std::filesystem::path& root, const std::filesystem::path& index,
                                  const PluginCommand& command, std::ostream& out);

// ---------------------------------------------------------------------------
// Index authority

using indexer::generations::ActivationOwner;
using indexer::generations::DaemonOwner;
using indexer::generations::NoDaemon;
using indexer::generations::Undetermined;

// Probed once per command from the project's daemon registration.
using daemon::probe_activation_owner;
using indexer::generations::describe_index_writer;
// The `writer_lock` text: how long a generation switch may hold the index.
using indexer::generations::promotion_switch_notice;

// ---------------------------------------------------------------------------
// Approvals

using package::LoadedApprovals;
// Errors: the store's refusals as "{code}: {witness}".
Result<LoadedApprovals> load_project_approvals(const std::filesystem::path& root);

// The install identity check of a DIGEST argument.
Status check_install_identity(const std::string& digest);

using indexer::generations::ApprovalChangeMeasure;
using indexer::generations::measure_approval_change;
// The durable build queue of generation `queue_of`, read-only; the
// UNAVAILABLE text as no domain when it cannot be read.
package::ReportDomain generation_work_counts(const std::filesystem::path& index, std::int64_t acts_on,
                                             std::int64_t queue_of);
// One TWO OR MORE VERSIONS note per package id approved at several digests.
using indexer::generations::duplicate_package_notes;

// ---------------------------------------------------------------------------
// Activation outcome

struct ActivationOutcome {
  struct NotPerformedHere {
    ActivationOwner owner;
  };
  struct NotNeeded {
    std::filesystem::path index;
  };
  struct NothingToBuild {};
  struct Refused {
    std::string reason;
  };
  struct Failed {
    std::string reason;
    std::int64_t generation = 0;
  };
  struct NothingOwed {};
  struct RollbackRefused {};
  struct Promoted {
    indexer::generations::ValidationReport report;
    indexer::generations::SwitchOutcome switched;
  };
  struct Switched {
    std::int64_t active = 0;
    indexer::generations::SwitchOutcome switched;
  };
  struct Collected {
    indexer::generations::CollectBatchResult collected;
  };
  std::variant<NotPerformedHere, NotNeeded, NothingToBuild, Refused, Failed, NothingOwed, RollbackRefused, Promoted,
               Switched, Collected>
      kind;
  std::optional<std::string> host_problem;
  std::vector<std::string> unloadable;
  std::optional<std::string> package_set_note;
  std::optional<std::string> still_owed;
};

Result<ActivationOutcome> drive_generation_build(const std::filesystem::path& root, const std::filesystem::path& index,
                                                 const ActivationOwner& owner, const package::ApprovalRecord& before,
                                                 const package::ApprovalRecord& after);
void print_activation_outcome(const ActivationOutcome& outcome, std::ostream& out);
// The in-flight generation as the outcome's `still_owed` line; none when
// nothing is owed.
std::optional<std::string> generation_event_wording(indexer::db::Connection& conn);

// One `package_unloadable` line per approved package that takes no part in
// the activation: the reason from the plug-in service's refused lists, or,
// without a service (nothing was staged), that no package set was staged.
std::vector<std::string> unloadable_lines(const package::ApprovalRecord& after,
                                          const indexer::generations::PluginLane* lane);
// Refused, Failed and RollbackRefused fail the command after their lines.
Status activation_result(const ActivationOutcome& outcome);

// ---------------------------------------------------------------------------
// Commands

Status plugin_enable(const std::filesystem::path& root, const std::filesystem::path& index,
                     const PluginCommand::Enable& command, std::ostream& out);
Status plugin_disable(const std::filesystem::path& root, const std::filesystem::path& index,
                      const std::string& digest, std::ostream& out);
Status plugin_remove(const std::filesystem::path& root, const std::filesystem::path& index,
                     const std::string& digest, std::ostream& out);
Status plugin_check(const std::filesystem::path& root, const PluginCommand::Check& command, std::ostream& out);
Status plugin_rollback(const std::filesystem::path& root, const std::filesystem::path& index, std::ostream& out);
Status plugin_retry(const std::filesystem::path& root, const std::filesystem::path& index, std::ostream& out);
Status plugin_gc(const std::filesystem::path& root, const std::filesystem::path& index, bool dry_run,
                 std::ostream& out);
// The index file and its write-ahead log and shared-memory files; absent when
// the index itself cannot be sized.
std::optional<std::uint64_t> index_files_size(const std::filesystem::path& index);
struct DoctorReport {
  std::string text;
  bool no_fail = true;
};
DoctorReport plugin_doctor(const std::filesystem::path& root, const std::filesystem::path& index);
Status plugin_update(const std::filesystem::path& root, const std::filesystem::path& index, bool check,
                     std::ostream& out);
Status plugin_status(const std::filesystem::path& root, const std::filesystem::path& index, std::ostream& out);
Status plugin_add_command(const std::filesystem::path& root, const std::filesystem::path& index,
                          const PluginCommand::Add& add, std::ostream& out);

// Runs the package's own fixtures (the conformance run) and prints the
// per-fixture results and the recorded verdict.
Status print_fixture_results(const std::filesystem::path& store_root, const std::string& digest,
                             const std::filesystem::path& worker, bool derived_names, std::ostream& out);
// The `update_config` lines after an install: how to configure automatic
// updates for the package. Never fails.
void print_update_config_hint(const std::filesystem::path& root, const std::string& package_id,
                              const std::optional<std::string>& source_url, bool granted, std::ostream& out);

}  // namespace vossik::cli::plugin
