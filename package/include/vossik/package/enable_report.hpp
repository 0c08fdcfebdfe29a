// The activation report an operator reads before a package is approved,
// installed, enabled or rolled back for a project: one labelled line per
// fact (labels padded to 20 columns), built from values the caller measured.
// Nothing here writes; the header says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossik/package/approval_prompt.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/claim_table.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::package {

struct DerivedNamesState {
  enum class Kind { kNotDecidedHere, kNotRequested, kWithheld, kGranted };
  Kind kind = Kind::kNotRequested;
  std::string reason;  // kNotDecidedHere
};

// The files a change reindexes, as measured over the walked tree.
struct MeasuredDomain {
  std::vector<std::uint8_t> causes;
  std::vector<std::uint8_t> whole_tree_causes;
  // None: "walked tree + recorded contributions"; else the reason the
  // recorded contributions were not read.
  std::optional<std::string> walked_tree_only_reason;
  std::uint64_t files = 0;
  std::uint64_t walked = 0;
  std::uint64_t reparse = 0;
  std::uint64_t reresolve = 0;
  std::uint64_t changing_hands = 0;
};

// The files a generation's durable build queue still owes.
struct DurableQueueDomain {
  std::int64_t acts_on = 0;
  std::int64_t queue_generation = 0;
  std::int64_t files = 0;
  std::int64_t reparse = 0;
  std::int64_t reresolve = 0;
  std::int64_t still_owed = 0;
};

struct NoDomain {
  std::string reason;
};

using ReportDomain = std::variant<MeasuredDomain, DurableQueueDomain, NoDomain>;

struct LanguageProfileState {
  // Measured: one line per declared language (possibly none).
  std::optional<std::vector<std::string>> lines;
  std::string not_measured_reason;
};

struct DisplacementState {
  std::optional<std::vector<Displacement>> measured;
  std::string undetermined_reason;
};

struct EnableReport {
  std::string command;
  // The header's second part: "nothing has been written yet", or an
  // answer ("installing grants nothing; ...").
  std::string header_tail = "nothing has been written yet";
  std::string project;
  std::string project_key;
  std::string package_store;
  std::string approval_record;
  std::string record_state;
  std::string package_digest;
  std::string package;
  std::vector<std::string> capability_grant;
  std::vector<std::string> capability_withheld;
  std::vector<std::string> bridge_grant;
  std::vector<std::string> bridge_withheld;
  DerivedNamesState derived_names;
  ReportDomain reindex_domain = NoDomain{};
  LanguageProfileState language_profile;
  DisplacementState displaces_builtin;
  std::string activation_owner;
  std::string writer_lock;
  std::vector<std::string> notes;
};

// Lines joined by single line feeds, none after the last.
std::string render_enable_report(const EnableReport& report);
// The rendered report and one line feed, on standard output.
void print_enable_report(const EnableReport& report);

// Cause names 0-10 (old_claim ... project_config) joined by ", "; "(none)".
std::string render_reindex_causes(const std::vector<std::uint8_t>& causes);

// "absent (...)", "loaded", "IGNORED — the file records project root {}, not
// this one", "IGNORED — unreadable: {}".
std::string describe_approvals_file_state(const ApprovalsFileLoad& load);

// One line per language id: what it adopts from a built-in host profile.
std::vector<std::string> describe_host_profile_adoption(const std::vector<std::string>& language_ids);

// The approval block of `plugin add`: the report of a package about to be
// installed, the publisher, what approving will do and what it means. The
// index writer's texts come worded by the caller. Writes nothing.
ApprovalPrompt prompt_add_install(const OpenedPackage& package, const TrustAnchor& publisher,
                                  const CapabilityGrant& grant, ReportDomain domain, const Store& store,
                                  const std::filesystem::path& project_root, std::string activation_owner,
                                  std::string writer_lock);

// "label" padded to 20 columns (one space after a longer label), then the value.
std::string report_line(std::string_view label, std::string_view value);

}  // namespace vossik::package
