// Records of plug-in activation, package state and resolver degradation
// carried by `stats` (and `resolution_gaps`), each with its wire form
// (`wire_fields.hpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// Describes each status record twice: a plain aggregate that code fills in, and a `WireRecord`
// specialization whose constexpr `fields` tuple ties its members to wire keys. Nothing here does
// I/O or checks values; the tables are data for the generic code behind `WireTable` and `field`.
// Records nest by value, so `ResolverDegradation`, `ActivationDisclosure`, `ActivationOffer` and
// `CountBasis` each follow the record they hold, specialization included. A new member needs an
// entry in both halves, since a struct member missing from its tuple still compiles.
struct SkippedStage {
  std::string stage;
  // Unsigned, like `budget`, so compare the two rather than subtract: an estimate of 5 less a
  // budget of 8 wraps to 18446744073709551613.
  std::uint64_t work_estimate = 0;
  std::uint64_t budget = 0;
  std::string env;
};

// A full specialization has to be declared before anything would instantiate the primary template
// for this type, so it stays right beside its struct.
template <>
struct WireRecord<SkippedStage> : WireTable<SkippedStage> {
  static constexpr std::string_view name = "SkippedStage";
  // `R` is not declared here; it comes from the `WireTable` base and stands for the record. The
  // key is a separate literal, so renaming the C++ member leaves the wire key as it was, while
  // editing the literal changes the wire form.
  static constexpr auto fields = std::tuple{
      field<&R::stage>("stage"),
      field<&R::work_estimate>("work_estimate"),
      field<&R::budget>("budget"),
      field<&R::env>("env"),
  };
};

struct ResolverDegradation {
  bool tier3_import_boost_skipped = false;
  // None and zero are different answers: testing the optional itself tells only whether a budget
  // was given, and is true for a budget of 0.
  std::optional<std::uint64_t> work_budget;
  // Three states are possible: no list, an empty list and a filled one. Check for presence before
  // iterating.
  std::optional<std::vector<SkippedStage>> stages_skipped;
  std::string semantics;
};

template <>
struct WireRecord<ResolverDegradation> : WireTable<ResolverDegradation> {
  static constexpr std::string_view name = "ResolverDegradation";
  // The two optionals carry `kOmitAbsent` alone, whereas those of `ActivationOffer` add
  // `kMissingInObject`; an entry copied between the tables brings its options along.
  static constexpr auto fields = std::tuple{
      field<&R::tier3_import_boost_skipped>("tier3_import_boost_skipped"),
      field<&R::work_budget>("work_budget", kOmitAbsent),
      field<&R::stages_skipped>("stages_skipped", kOmitAbsent),
      field<&R::semantics>("semantics"),
  };
};

// `worker_containment_block` returns this record. The members are free text, so the type itself
// doesn't hold `network` to the values listed there.
struct WorkerContainment {
  std::string filesystem;
  std::string network;
  std::string target;
  std::string semantics;
};

template <>
struct WireRecord<WorkerContainment> : WireTable<WorkerContainment> {
  static constexpr std::string_view name = "WorkerContainment";
  static constexpr auto fields = std::tuple{
      field<&R::filesystem>("filesystem"),
      field<&R::network>("network"),
      field<&R::target>("target"),
      field<&R::semantics>("semantics"),
  };
};

struct ActivationDisclosure {
  // Generation numbers are signed and optional, the counts below unsigned. Comparing two of these
  // optionals directly orders none below every number, so a pending 7 is greater than an absent
  // active one; test presence first.
  std::optional<std::int64_t> active_generation;
  std::optional<std::string> active_activation_digest;
  std::optional<std::int64_t> pending_generation;
  std::optional<std::string> pending_activation_digest;
  std::optional<std::string> pending_state;
  std::uint64_t active_coverage_files = 0;
  std::uint64_t pending_activation_coverage_files = 0;
  std::uint64_t permanently_unclaimed_files = 0;
  std::uint64_t packages_rejected_by_failed_generations = 0;
  // The one optional count in this record: none means no figure was given, which a reader must
  // keep apart from 0.
  std::optional<std::uint64_t> runtime_quarantined_packages;
  std::uint64_t rollback_generations_retained = 0;
  std::uint64_t rollback_retention_limit = 0;
  std::uint64_t generations_awaiting_collection = 0;
  std::optional<WorkerContainment> worker_containment;
  std::string semantics;
};

template <>
struct WireRecord<ActivationDisclosure> : WireTable<ActivationDisclosure> {
  static constexpr std::string_view name = "ActivationDisclosure";
  // Six of the seven optionals pass `kAlways`; `worker_containment` alone passes `kOmitAbsent`.
  // Non-optional members pass no options.
  static constexpr auto fields = std::tuple{
      field<&R::active_generation>("active_generation", kAlways, kMissingInObject),
      field<&R::active_activation_digest>("active_activation_digest", kAlways, kMissingInObject),
      field<&R::pending_generation>("pending_generation", kAlways, kMissingInObject),
      field<&R::pending_activation_digest>("pending_activation_digest", kAlways, kMissingInObject),
      field<&R::pending_state>("pending_state", kAlways, kMissingInObject),
      field<&R::active_coverage_files>("active_coverage_files"),
      field<&R::pending_activation_coverage_files>("pending_activation_coverage_files"),
      field<&R::permanently_unclaimed_files>("permanently_unclaimed_files"),
      field<&R::packages_rejected_by_failed_generations>("packages_rejected_by_failed_generations"),
      field<&R::runtime_quarantined_packages>("runtime_quarantined_packages", kAlways, kMissingInObject),
      field<&R::rollback_generations_retained>("rollback_generations_retained"),
      field<&R::rollback_retention_limit>("rollback_retention_limit"),
      field<&R::generations_awaiting_collection>("generations_awaiting_collection"),
      field<&R::worker_containment>("worker_containment", kOmitAbsent, kMissingInObject),
      field<&R::semantics>("semantics"),
  };
};

// One record covers one `package_id`: a single `active` entry and a list of `shadowed` ones, so
// three packages sharing an id can be told as one active and two shadowed.
struct DuplicatePackageId {
  std::string package_id;
  std::string active;
  std::vector<std::string> shadowed;
};

template <>
struct WireRecord<DuplicatePackageId> : WireTable<DuplicatePackageId> {
  static constexpr std::string_view name = "DuplicatePackageId";
  static constexpr auto fields = std::tuple{
      field<&R::package_id>("package_id"),
      field<&R::active>("active"),
      field<&R::shadowed>("shadowed"),
  };
};

struct ClaimPresence {
  std::string extension;
  std::uint64_t files = 0;
};

template <>
struct WireRecord<ClaimPresence> : WireTable<ClaimPresence> {
  static constexpr std::string_view name = "ClaimPresence";
  // `files` is read through `read_as::Usize`, while the `files` of `ExtensionCoverage`, of the
  // same C++ type, uses the default reading. The two entries are not interchangeable.
  static constexpr auto fields = std::tuple{
      field<&R::extension>("extension"),
      field<&R::files, read_as::Usize>("files"),
  };
};

struct ActivationOffer {
  std::string package_id;
  std::string digest;
  std::vector<ClaimPresence> claims_present;
  bool new_grant = false;
  // The type allows any mix of parity basis and `no_parity_reason`; whoever fills the offer keeps
  // them consistent, and a reader checks each on its own.
  std::optional<std::string> parity_basis_project;
  std::optional<std::string> parity_basis_digest;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<std::string>> bridges;
  std::optional<std::string> no_parity_reason;
  std::string enable_command;
};

template <>
struct WireRecord<ActivationOffer> : WireTable<ActivationOffer> {
  static constexpr std::string_view name = "ActivationOffer";
  static constexpr auto fields = std::tuple{
      field<&R::package_id>("package_id"),
      field<&R::digest>("digest"),
      field<&R::claims_present>("claims_present"),
      field<&R::new_grant>("new_grant"),
      field<&R::parity_basis_project>("parity_basis_project", kOmitAbsent, kMissingInObject),
      field<&R::parity_basis_digest>("parity_basis_digest", kOmitAbsent, kMissingInObject),
      field<&R::capabilities>("capabilities", kOmitAbsent, kMissingInObject),
      field<&R::bridges>("bridges", kOmitAbsent, kMissingInObject),
      field<&R::no_parity_reason>("no_parity_reason", kOmitAbsent, kMissingInObject),
      field<&R::enable_command>("enable_command"),
  };
};

// Unlike in `ActivationOffer`, the basis, capabilities and bridges are plain members: an enable is
// recorded only for an offer with a qualifying basis. Code building this from an offer must unwrap
// those optionals first.
struct SilentEnable {
  std::string package_id;
  std::string digest;
  std::string basis_project_root;
  std::string basis_digest;
  std::vector<std::string> capabilities;
  std::vector<std::string> bridges;
  std::string undo_command;
};

template <>
struct WireRecord<SilentEnable> : WireTable<SilentEnable> {
  static constexpr std::string_view name = "SilentEnable";
  static constexpr auto fields = std::tuple{
      field<&R::package_id>("package_id"),
      field<&R::digest>("digest"),
      field<&R::basis_project_root>("basis_project_root"),
      field<&R::basis_digest>("basis_digest"),
      field<&R::capabilities>("capabilities"),
      field<&R::bridges>("bridges"),
      field<&R::undo_command>("undo_command"),
  };
};

struct ExtensionCoverage {
  std::string extension;
  std::uint64_t files = 0;
  std::string state;
};

template <>
struct WireRecord<ExtensionCoverage> : WireTable<ExtensionCoverage> {
  static constexpr std::string_view name = "ExtensionCoverage";
  static constexpr auto fields = std::tuple{
      field<&R::extension>("extension"),
      field<&R::files>("files"),
      field<&R::state>("state"),
  };
};

struct BlindSymbolKind {
  std::string lang;
  std::string kind;
  std::uint64_t symbols = 0;
};

template <>
struct WireRecord<BlindSymbolKind> : WireTable<BlindSymbolKind> {
  static constexpr std::string_view name = "BlindSymbolKind";
  static constexpr auto fields = std::tuple{
      field<&R::lang>("lang"),
      field<&R::kind>("kind"),
      field<&R::symbols>("symbols"),
  };
};

struct CountBasis {
  std::uint64_t symbol_kinds_measured = 0;
  std::vector<BlindSymbolKind> kinds_without_use_channel;
  // None is distinct from a measured 0, and the table omits the key for it, so a reader shouldn't
  // turn an absent value into zero.
  std::optional<std::uint64_t> alias_qualified_refs;
};

template <>
struct WireRecord<CountBasis> : WireTable<CountBasis> {
  static constexpr std::string_view name = "CountBasis";
  static constexpr auto fields = std::tuple{
      field<&R::symbol_kinds_measured>("symbol_kinds_measured"),
      field<&R::kinds_without_use_channel>("kinds_without_use_channel"),
      field<&R::alias_qualified_refs>("alias_qualified_refs", kOmitAbsent),
  };
};

}  // namespace vossik::daemon
