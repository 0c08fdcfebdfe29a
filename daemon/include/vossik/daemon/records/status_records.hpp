// Records that describe the index itself: `stats`, `health`, resolver
// progress, freshness, per-file resolution, partial sources and path
// claims, each with its wire form (`wire_fields.hpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/content_revision.hpp"
#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// Describes the state of one index as plain records, from single counters up to the whole `Stats`
// and `Freshness` replies. Small rows are declared first because the replies hold them by value,
// and some serve more than one reply: `WriterBlocked` sits in both `Stats` and `Freshness`, while
// `Freshness` and `ResolutionPending` are also carried by the reference replies. Each table
// decides between a value that is written regardless and one that leaves no key when unset, which
// is how an unmeasured figure stays apart from a measured zero. Nothing here measures, sums or
// checks; the builder sets each member.
struct ParseErrorFile {
  std::string path;
  std::string lang;
  std::string error;
};

template <>
struct WireRecord<ParseErrorFile> : WireTable<ParseErrorFile> {
  static constexpr std::string_view name = "ParseErrorFile";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::lang>("lang"),
      field<&R::error>("error"),
  };
};

struct WithheldGrantPackage {
  std::string package;
  std::string lang;
  std::uint64_t files = 0;
};

template <>
struct WireRecord<WithheldGrantPackage> : WireTable<WithheldGrantPackage> {
  static constexpr std::string_view name = "WithheldGrantPackage";
  static constexpr auto fields = std::tuple{
      field<&R::package>("package"),
      field<&R::lang>("lang"),
      field<&R::files>("files"),
  };
};

// The census has its own `files` count beside the per-package ones, and the record does not add
// them up. An empty `packages` list is still written; a missing census is expressed by leaving out
// `withheld_grant_refusals` in `Stats`.
struct WithheldGrantCensus {
  std::uint64_t files = 0;
  std::vector<WithheldGrantPackage> packages;
};

template <>
struct WireRecord<WithheldGrantCensus> : WireTable<WithheldGrantCensus> {
  static constexpr std::string_view name = "WithheldGrantCensus";
  static constexpr auto fields = std::tuple{
      field<&R::files>("files"),
      field<&R::packages>("packages"),
  };
};

struct LangResolution {
  std::string lang;
  std::uint64_t refs = 0;
  // Starts at 0 and cannot say "no rate": a row for a language without references would show 0
  // percent, the same as one where nothing resolved. `refs` beside it tells the two apart.
  double resolved_pct = 0;
};

template <>
struct WireRecord<LangResolution> : WireTable<LangResolution> {
  static constexpr std::string_view name = "LangResolution";
  static constexpr auto fields = std::tuple{
      field<&R::lang>("lang"),
      field<&R::refs>("refs"),
      field<&R::resolved_pct>("resolved_pct"),
  };
};

// One row is one reference kind combined with one value of `qualifier_captured`, so the same
// `ref_kind` can appear twice, once with true and once with false. Key a lookup on both members.
struct KindResolution {
  std::string ref_kind;
  bool qualifier_captured = false;
  std::uint64_t refs = 0;
  std::uint64_t resolved = 0;
  // Carried as its own value and not computed here from `resolved` and `refs`; code that changes
  // either count has to set this again.
  double resolved_pct = 0;
};

template <>
struct WireRecord<KindResolution> : WireTable<KindResolution> {
  static constexpr std::string_view name = "KindResolution";
  static constexpr auto fields = std::tuple{
      field<&R::ref_kind>("ref_kind"),
      field<&R::qualifier_captured>("qualifier_captured"),
      field<&R::refs>("refs"),
      field<&R::resolved>("resolved"),
      field<&R::resolved_pct>("resolved_pct"),
  };
};

// Holds the estimate and the budget next to the `degraded` flag. The flag is set by the builder
// and not worked out here from the two numbers, so read the flag itself instead of comparing them
// again.
struct ResolveStageBudget {
  std::string stage;
  std::uint64_t work_estimate = 0;
  std::uint64_t budget = 0;
  bool degraded = false;
  std::string scope;
};

template <>
struct WireRecord<ResolveStageBudget> : WireTable<ResolveStageBudget> {
  static constexpr std::string_view name = "ResolveStageBudget";
  static constexpr auto fields = std::tuple{
      field<&R::stage>("stage"),
      field<&R::work_estimate>("work_estimate"),
      field<&R::budget>("budget"),
      field<&R::degraded>("degraded"),
      field<&R::scope>("scope"),
  };
};

// Covers a running pass and the last finished one in a single record. The timings and step names
// are optional, so with no pass running they can be left unset; `active`, `pass_seq`,
// `heartbeat_ticks` and `cancel_requested` are written in either case.
struct ResolveProgress {
  bool active = false;
  std::uint64_t pass_seq = 0;
  std::optional<std::string> scope;
  std::optional<std::uint64_t> elapsed_ms;
  // An age in milliseconds and not a time stamp: it is true for the moment the record was built
  // and grows stale while the reply is kept.
  std::optional<std::uint64_t> heartbeat_age_ms;
  std::uint64_t heartbeat_ticks = 0;
  std::optional<std::string> last_completed_step;
  std::optional<std::uint64_t> since_last_step_ms;
  bool cancel_requested = false;
  // Written even when empty, and read as empty when the key is missing. The budgets therefore need
  // no presence test, unlike the optional members around them.
  std::vector<ResolveStageBudget> stage_budgets;
  std::optional<std::uint64_t> last_pass_ms;
  std::optional<std::string> last_outcome;
  std::string semantics;
};

template <>
struct WireRecord<ResolveProgress> : WireTable<ResolveProgress> {
  static constexpr std::string_view name = "ResolveProgress";
  static constexpr auto fields = std::tuple{
      field<&R::active>("active"),
      field<&R::pass_seq>("pass_seq"),
      field<&R::scope>("scope", kOmitAbsent),
      field<&R::elapsed_ms>("elapsed_ms", kOmitAbsent),
      field<&R::heartbeat_age_ms>("heartbeat_age_ms", kOmitAbsent),
      field<&R::heartbeat_ticks>("heartbeat_ticks"),
      field<&R::last_completed_step>("last_completed_step", kOmitAbsent),
      field<&R::since_last_step_ms>("since_last_step_ms", kOmitAbsent),
      field<&R::cancel_requested>("cancel_requested"),
      field<&R::stage_budgets>("stage_budgets", kAlways, kMissingIsDefault),
      field<&R::last_pass_ms>("last_pass_ms", kOmitAbsent),
      field<&R::last_outcome>("last_outcome", kOmitAbsent),
      field<&R::semantics>("semantics"),
  };
};

struct WriterBlocked {
  // A point in time, while `blocked_for_ms` is a duration. Both are in milliseconds and both are
  // 64 bits wide, so mixing them up would compile.
  std::uint64_t since_unix_ms = 0;
  std::uint64_t blocked_for_ms = 0;
  std::uint32_t attempts = 0;
  std::string error;
  std::string holder_unmeasured;
};

template <>
struct WireRecord<WriterBlocked> : WireTable<WriterBlocked> {
  static constexpr std::string_view name = "WriterBlocked";
  static constexpr auto fields = std::tuple{
      field<&R::since_unix_ms>("since_unix_ms"),
      field<&R::blocked_for_ms>("blocked_for_ms"),
      field<&R::attempts>("attempts"),
      field<&R::error>("error"),
      field<&R::holder_unmeasured>("holder_unmeasured"),
  };
};

struct Stats {
  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
  std::uint64_t refs = 0;
  std::uint64_t refs_resolved = 0;
  std::uint64_t imports = 0;
  std::uint64_t parse_errors = 0;
  // A list of pairs and not a map: it keeps the order the builder chose, and nothing here prevents
  // the same language from appearing twice.
  std::vector<std::pair<std::string, std::uint64_t>> by_lang;
  // The one optional member of `Stats` whose table entry is `kAlways` instead of `kOmitAbsent`.
  std::optional<std::int64_t> last_indexed_at;
  std::vector<ParseErrorFile> parse_error_files;
  std::optional<std::uint64_t> extraction_diagnostic_files;
  std::optional<WithheldGrantCensus> withheld_grant_refusals;
  std::optional<bool> tier3_degraded;
  std::optional<std::uint64_t> tier3_work_budget;
  std::optional<ResolverDegradation> resolver_degradation;
  std::optional<ActivationDisclosure> plugin_activation;
  std::optional<std::uint64_t> packages_requested_not_installed;
  // An optional list, so "not reported" (absent) and "none refused" (present and empty) stay
  // apart. The other optional lists in this record work the same way; test presence before reading
  // the length.
  std::optional<std::vector<std::string>> package_signature_refusals;
  std::optional<std::vector<std::string>> package_refusals;
  std::optional<bool> package_set_consulted;
  std::optional<std::vector<DuplicatePackageId>> package_duplicate_ids;
  std::optional<std::vector<ActivationOffer>> activation_available;
  std::optional<std::vector<SilentEnable>> activation_auto_enabled;
  std::optional<std::string> activation_auto_enable_state;
  std::optional<std::vector<ExtensionCoverage>> extension_coverage;
  std::optional<CountBasis> count_basis;
  // Held by value, so `ResolveProgress` has to be a complete type at this point; the same goes for
  // `WriterBlocked` and for the record types taken from the included headers.
  std::optional<ResolveProgress> resolve_progress;
  std::optional<WriterBlocked> writer_blocked;
  std::vector<LangResolution> lang_resolution;
  std::vector<KindResolution> kind_resolution;
  std::optional<std::string> state;
  std::optional<std::string> state_detail;
  std::optional<std::string> root;
  std::uint32_t schema_version = 0;
};

template <>
struct WireRecord<Stats> : WireTable<Stats> {
  static constexpr std::string_view name = "Stats";
  static constexpr auto fields = std::tuple{
      field<&R::files>("files"),
      field<&R::symbols>("symbols"),
      field<&R::refs>("refs"),
      field<&R::refs_resolved>("refs_resolved", kAlways, kMissingIsDefault),
      field<&R::imports>("imports"),
      field<&R::parse_errors>("parse_errors"),
      field<&R::by_lang>("by_lang"),
      field<&R::last_indexed_at>("last_indexed_at", kAlways, kMissingIsDefault),
      field<&R::parse_error_files>("parse_error_files", kAlways, kMissingIsDefault),
      field<&R::extraction_diagnostic_files>("extraction_diagnostic_files", kOmitAbsent),
      field<&R::withheld_grant_refusals>("withheld_grant_refusals", kOmitAbsent),
      field<&R::tier3_degraded>("tier3_degraded", kOmitAbsent),
      field<&R::tier3_work_budget>("tier3_work_budget", kOmitAbsent),
      field<&R::resolver_degradation>("resolver_degradation", kOmitAbsent),
      field<&R::plugin_activation>("plugin_activation", kOmitAbsent),
      field<&R::packages_requested_not_installed, read_as::Usize>("packages_requested_not_installed", kOmitAbsent),
      field<&R::package_signature_refusals>("package_signature_refusals", kOmitAbsent),
      field<&R::package_refusals>("package_refusals", kOmitAbsent),
      field<&R::package_set_consulted>("package_set_consulted", kOmitAbsent),
      field<&R::package_duplicate_ids>("package_duplicate_ids", kOmitAbsent),
      field<&R::activation_available>("activation_available", kOmitAbsent),
      field<&R::activation_auto_enabled>("activation_auto_enabled", kOmitAbsent),
      field<&R::activation_auto_enable_state>("activation_auto_enable_state", kOmitAbsent),
      field<&R::extension_coverage>("extension_coverage", kOmitAbsent),
      field<&R::count_basis>("count_basis", kOmitAbsent),
      field<&R::resolve_progress>("resolve_progress", kOmitAbsent),
      field<&R::writer_blocked>("writer_blocked", kOmitAbsent),
      field<&R::lang_resolution>("lang_resolution", kAlways, kMissingIsDefault),
      field<&R::kind_resolution>("kind_resolution", kAlways, kMissingIsDefault),
      field<&R::state>("state", kOmitAbsent),
      field<&R::state_detail>("state_detail", kOmitAbsent),
      field<&R::root>("root", kOmitAbsent),
      field<&R::schema_version>("schema_version", kAlways, kMissingIsDefault),
  };
};

// Active and pending are separate groups, and each member is optional by itself. Nothing here
// forces a generation and its digest to be set together, so test each one before use.
struct ActivationIdentity {
  std::optional<std::int64_t> active_generation;
  std::optional<std::string> active_activation_digest;
  std::optional<std::int64_t> pending_generation;
  std::optional<std::string> pending_activation_digest;
  std::optional<std::string> pending_state;
};

template <>
struct WireRecord<ActivationIdentity> : WireTable<ActivationIdentity> {
  static constexpr std::string_view name = "ActivationIdentity";
  // All five keys are written even without a value, so a reader sees that nothing is pending
  // instead of having to infer it from a gap. `kMissingInObject` accepts missing keys in the
  // object form.
  static constexpr auto fields = std::tuple{
      field<&R::active_generation>("active_generation", kAlways, kMissingInObject),
      field<&R::active_activation_digest>("active_activation_digest", kAlways, kMissingInObject),
      field<&R::pending_generation>("pending_generation", kAlways, kMissingInObject),
      field<&R::pending_activation_digest>("pending_activation_digest", kAlways, kMissingInObject),
      field<&R::pending_state>("pending_state", kAlways, kMissingInObject),
  };
};

struct Health {
  std::optional<std::string> root;
  // 0 when the key is missing on reading, so 0 cannot be told apart from a version that was not
  // sent.
  std::uint32_t schema_version = 0;
  std::optional<ActivationIdentity> activation;
  std::optional<std::string> plugin_host_abi;
};

template <>
struct WireRecord<Health> : WireTable<Health> {
  static constexpr std::string_view name = "Health";
  // `root` is written even when absent, whereas `Stats` drops its `root` in that case; code that
  // handles both replies has to accept either form.
  static constexpr auto fields = std::tuple{
      field<&R::root>("root", kAlways, kMissingIsDefault),
      field<&R::schema_version>("schema_version", kAlways, kMissingIsDefault),
      field<&R::activation>("activation", kOmitAbsent),
      field<&R::plugin_host_abi>("plugin_host_abi", kOmitAbsent),
  };
};

struct LaggingPath {
  std::string path;
  std::string change;
};

template <>
struct WireRecord<LaggingPath> : WireTable<LaggingPath> {
  static constexpr std::string_view name = "LaggingPath";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::change>("change"),
  };
};

// Committed changes no resolve pass has covered yet, as a read sees them:
// the files written since the last pass (at most `kMaxWaitingFiles` named,
// by path), and the names and paths whose definitions came, went or moved
// (a deleted file counts there, its row being gone).
struct ResolutionPending {
  // The full number, which can be larger than the length of `files`, since that list is capped.
  // With more files waiting than `kMaxWaitingFiles`, `files_truncated` marks the list as partial;
  // count with this member and not with the list.
  std::uint64_t files_waiting = 0;
  std::vector<std::string> files;
  bool files_truncated = false;
  // Can be nonzero while `files_waiting` is 0, for instance when the only change was a deleted
  // file. Testing the file count alone would miss such work.
  std::uint64_t names_waiting = 0;
  std::uint64_t paths_waiting = 0;
};

template <>
struct WireRecord<ResolutionPending> : WireTable<ResolutionPending> {
  static constexpr std::string_view name = "ResolutionPending";
  static constexpr auto fields = std::tuple{
      field<&R::files_waiting>("files_waiting"),
      field<&R::files>("files"),
      field<&R::files_truncated>("files_truncated"),
      field<&R::names_waiting>("names_waiting"),
      field<&R::paths_waiting>("paths_waiting"),
  };
};

struct Freshness {
  // Compare two of these as whole values: `ContentRevision` equality covers the incarnation, the
  // nonce and the number. Revision 7 of one incarnation is not the same state as revision 7 of
  // another.
  std::optional<ContentRevision> content;
  std::string state;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t compared = 0;
  std::uint64_t changed = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  // A plain flag beside the counts: when it is true, zeros in `changed`, `added` and `deleted` do
  // not prove that the index is current.
  bool incomplete = false;
  // Absent means that no list was given, an empty list that it was given and held nothing.
  // `lagging_paths_truncated` is written in both cases and says something only about a list that
  // is present.
  std::optional<std::vector<LaggingPath>> lagging_paths;
  bool lagging_paths_truncated = false;
  // The same record as in `Stats`, so a change to the `WriterBlocked` table shows in both replies.
  std::optional<WriterBlocked> writer_blocked;
  std::optional<ResolutionPending> resolution_pending;
};

template <>
struct WireRecord<Freshness> : WireTable<Freshness> {
  static constexpr std::string_view name = "Freshness";
  // `content` is written even when absent, and the object form may lack it on reading. The writer
  // and resolution parts leave no key when unset, so finding either key is itself the signal.
  static constexpr auto fields = std::tuple{
      field<&R::content>("content", kAlways, kMissingInObject),
      field<&R::state>("state"),
      field<&R::observed_at_ms>("observed_at_ms"),
      field<&R::compared>("compared"),
      field<&R::changed>("changed"),
      field<&R::added>("added"),
      field<&R::deleted>("deleted"),
      field<&R::incomplete>("incomplete"),
      field<&R::lagging_paths>("lagging_paths", kOmitAbsent),
      field<&R::lagging_paths_truncated>("lagging_paths_truncated", kAlways, kMissingIsDefault),
      field<&R::writer_blocked>("writer_blocked", kOmitAbsent),
      field<&R::resolution_pending>("resolution_pending", kOmitAbsent),
  };
};

// Counts for one file, all written even at zero. The record does not state how the unresolved
// groups overlap, so do not derive one count by subtracting the others.
struct FileResolution {
  std::string path;
  std::uint64_t refs = 0;
  std::uint64_t resolved = 0;
  std::uint64_t no_candidate = 0;
  std::uint64_t internal_missed = 0;
  std::uint64_t unresolved_qualified = 0;
  std::uint64_t unresolved_bare = 0;
};

template <>
struct WireRecord<FileResolution> : WireTable<FileResolution> {
  static constexpr std::string_view name = "FileResolution";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::refs>("refs"),
      field<&R::resolved>("resolved"),
      field<&R::no_candidate>("no_candidate"),
      field<&R::internal_missed>("internal_missed"),
      field<&R::unresolved_qualified>("unresolved_qualified"),
      field<&R::unresolved_bare>("unresolved_bare"),
  };
};

struct PartialSource {
  std::string path;
  std::vector<std::string> diagnostics;
};

template <>
struct WireRecord<PartialSource> : WireTable<PartialSource> {
  static constexpr std::string_view name = "PartialSource";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::diagnostics>("diagnostics"),
  };
};

struct PartialSources {
  // Kept apart from `sources`, so the list may name fewer files than this number; the record has
  // no flag that says so, and comparing the two is the way to find out.
  std::uint64_t total = 0;
  std::vector<PartialSource> sources;
};

template <>
struct WireRecord<PartialSources> : WireTable<PartialSources> {
  static constexpr std::string_view name = "PartialSources";
  static constexpr auto fields = std::tuple{
      field<&R::total>("total"),
      field<&R::sources>("sources"),
  };
};

struct PathClaim {
  std::string path;
  std::string kind;
  // `reason` and `claimed_by` are independent: either can be present without the other, and each
  // leaves no key when unset.
  std::optional<std::string> reason;
  std::optional<std::string> claimed_by;
};

template <>
struct WireRecord<PathClaim> : WireTable<PathClaim> {
  static constexpr std::string_view name = "PathClaim";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::kind>("kind"),
      field<&R::reason>("reason", kOmitAbsent),
      field<&R::claimed_by>("claimed_by", kOmitAbsent),
  };
};

struct PathClaims {
  std::vector<PathClaim> claims;
  // Written even at 0 and read as 0 when missing, so 0 does not show whether packages were
  // consulted and none found or the sender left the key out.
  std::uint64_t packages_consulted = 0;
  std::optional<std::string> package_scope;
  std::optional<std::uint64_t> requested_not_installed;
  // As with the optional lists in `Stats`, a present but empty list says that nothing was refused,
  // while an absent one says nothing about refusals.
  std::optional<std::vector<std::string>> signature_refusals;
  std::optional<std::vector<std::string>> package_refusals;
  std::optional<std::string> lifecycle_state;
};

template <>
struct WireRecord<PathClaims> : WireTable<PathClaims> {
  static constexpr std::string_view name = "PathClaims";
  // `claims` is written even when empty, so "no claims" is an explicit answer. Both package counts
  // are read through `read_as::Usize`, but only `requested_not_installed` can be absent.
  static constexpr auto fields = std::tuple{
      field<&R::claims>("claims"),
      field<&R::packages_consulted, read_as::Usize>("packages_consulted", kAlways, kMissingIsDefault),
      field<&R::package_scope>("package_scope", kOmitAbsent),
      field<&R::requested_not_installed, read_as::Usize>("requested_not_installed", kOmitAbsent),
      field<&R::signature_refusals>("signature_refusals", kOmitAbsent),
      field<&R::package_refusals>("package_refusals", kOmitAbsent),
      field<&R::lifecycle_state>("lifecycle_state", kOmitAbsent),
  };
};

}  // namespace vossik::daemon
