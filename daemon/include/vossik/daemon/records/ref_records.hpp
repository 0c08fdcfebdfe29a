// Result records of the reference queries and of the rename and delete
// evidence, each with its wire form (`wire_fields.hpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// Carries reference rows, their counts and the evidence for a rename or a delete between the
// daemon and its readers. `RefRow` is the shared unit: the references, callers and callees replies
// all hold a list of them, and `RefsReply` adds one as the definition. The three replies also have
// `symbol` and `freshness` members that their field tables leave out, because the dispatcher
// appends those itself. The delete and rename answers are built from `UseHandle`,
// `TextCandidateWindow` and `MemberCensusBasis`, with text members beside them for parts that are
// unavailable. Nested records are declared before the replies that hold them, as `std::optional`
// needs a complete type.
struct RefInfluence {
  std::string class_name;  // `class` on the wire
  std::optional<std::string> component;
};

template <>
struct WireRecord<RefInfluence> : WireTable<RefInfluence> {
  static constexpr std::string_view name = "RefInfluence";
  // The key is a string, so it can be `class`, a reserved word that no C++ member can be named
  // after.
  static constexpr auto fields = std::tuple{
      field<&R::class_name>("class"),
      field<&R::component>("component", kOmitAbsent),
  };
};

struct RefRow {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  std::string kind;
  std::string name;
  std::optional<std::string> snippet;
  // Written even when absent, so a row in the object form has the key whether or not the reference
  // has a target. Test for presence and not for a nonzero id.
  std::optional<std::int64_t> target_id;
  std::string resolution;
  // Left out at 0, and a row without the key reads back as 0, so zero and missing mean the same
  // here.
  std::uint32_t roles = 0;
  // Three states: true, false and not stated. `kOmitAbsent` drops only the last, so false is still
  // written; a reader that treats a missing key as false loses that difference.
  std::optional<bool> name_asserted;
  std::optional<bool> in_test;
  std::optional<std::string> qualifier;
  std::optional<std::string> resolved_by;
  std::optional<RefInfluence> influence;
};

template <>
struct WireRecord<RefRow> : WireTable<RefRow> {
  static constexpr std::string_view name = "RefRow";
  // The array form may stop after `snippet`; the later members take their defaults.
  static constexpr auto fields = std::tuple{
      field<&R::file>("file"),
      field<&R::line>("line"),
      field<&R::col>("col"),
      field<&R::end_line>("end_line"),
      field<&R::end_col>("end_col"),
      field<&R::kind>("kind"),
      field<&R::name>("name"),
      field<&R::snippet>("snippet", kAlways, kMissingInObject),
      field<&R::target_id>("target_id", kAlways, kMissingIsDefault),
      field<&R::resolution>("resolution", kAlways, kMissingIsDefault),
      field<&R::roles>("roles", kOmitZero),
      field<&R::name_asserted>("name_asserted", kOmitAbsent),
      field<&R::in_test>("in_test", kOmitAbsent),
      field<&R::qualifier>("qualifier", kOmitAbsent),
      field<&R::resolved_by>("resolved_by", kOmitAbsent),
      field<&R::influence>("influence", kOmitAbsent),
  };
};

// The totals are plain numbers and are written every time. The optional counts leave no key when
// they were not supplied, which keeps an unknown figure apart from a real 0.
struct RefCounts {
  std::uint64_t visible_total = 0;
  std::optional<std::uint64_t> visible_resolved;
  std::uint64_t excluded_total = 0;
  std::optional<std::uint64_t> excluded_resolved;
  std::optional<std::uint64_t> excluded_name_fallback;
  std::optional<std::uint64_t> page_name_asserted;
};

template <>
struct WireRecord<RefCounts> : WireTable<RefCounts> {
  static constexpr std::string_view name = "RefCounts";
  static constexpr auto fields = std::tuple{
      field<&R::visible_total>("visible_total"),
      field<&R::visible_resolved>("visible_resolved", kOmitAbsent),
      field<&R::excluded_total>("excluded_total"),
      field<&R::excluded_resolved>("excluded_resolved", kOmitAbsent),
      field<&R::excluded_name_fallback>("excluded_name_fallback", kOmitAbsent),
      field<&R::page_name_asserted>("page_name_asserted", kOmitAbsent),
  };
};

struct RefsReply {
  std::vector<RefRow> rows;
  // Written even when absent, in contrast to `pending`, which leaves no key. A reply without it
  // reads back as no definition.
  std::optional<RefRow> definition;
  RefCounts counts;
  // The symbol's own row as `get_symbol` answers it (null: no such symbol),
  // when the daemon sent it with the page; absent otherwise.
  std::optional<std::optional<SymbolRow>> symbol;
  // The project's freshness as `index_freshness` answers it (null: not
  // measured), when the daemon sent it with an empty page; absent otherwise.
  std::optional<std::optional<Freshness>> freshness;
  // The resolution the page's own snapshot still waits for; absent when
  // none does.
  std::optional<ResolutionPending> pending;
};

// The object form; the dispatcher adds the asked row and freshness after it.
template <>
struct WireRecord<RefsReply> : WireTable<RefsReply> {
  // `symbol` and `freshness` have no entry in this table. Whoever writes a reply through the table
  // alone loses them without an error, and adding them here would write them twice, once by the
  // table and once by the dispatcher.
  static constexpr std::string_view name = "RefsReply";
  static constexpr auto fields = std::tuple{
      field<&R::rows>("rows"),
      field<&R::definition>("definition", kAlways, kMissingIsDefault),
      field<&R::counts>("counts"),
      field<&R::pending>("resolution_pending", kOmitAbsent),
  };
};

struct CallersReply {
  std::vector<RefRow> rows;
  RefCounts counts;
  // As in `RefsReply`.
  std::optional<std::optional<SymbolRow>> symbol;
  // To say "not measured", store an empty inner value: assigning `std::optional<Freshness>{}`
  // leaves the outer one set, while assigning `std::nullopt` or `{}` clears the outer one and
  // means "not sent". Read it in the same order: test the outer optional first, then the inner
  // one.
  std::optional<std::optional<Freshness>> freshness;
  std::optional<ResolutionPending> pending;
};

template <>
struct WireRecord<CallersReply> : WireTable<CallersReply> {
  static constexpr std::string_view name = "CallersReply";
  static constexpr auto fields = std::tuple{
      field<&R::rows>("rows"),
      field<&R::counts>("counts"),
      field<&R::pending>("resolution_pending", kOmitAbsent),
  };
};

// The callee page: the rows, the total of callees and the unresolved calls.
struct CalleesPage {
  std::vector<RefRow> rows;
  // Set by the builder and not derived from `rows`, which holds only the page; the table sends the
  // two side by side.
  std::uint64_t total = 0;
  std::uint64_t unresolved = 0;
  // As in `RefsReply`.
  std::optional<std::optional<SymbolRow>> symbol;
  // Unlike the other two replies, this page has no `pending` member, so a resolution still waiting
  // is not reported through it.
  std::optional<std::optional<Freshness>> freshness;
};

// [rows, total, unresolved]; the dispatcher adds the asked row and freshness.
template <>
struct WireRecord<CalleesPage> : WireTable<CalleesPage> {
  static constexpr std::string_view name = "CalleesPage";
  // Makes the array the written form, so an empty page is `[[], 0, 0]` and the keys below do not
  // appear in it. `total` and `unresolved` are both plain numbers: swapping their entries would
  // still compile, and readers would take one for the other.
  static constexpr WireForm form = WireForm::kPositional;
  static constexpr auto fields = std::tuple{
      field<&R::rows>("rows"),
      field<&R::total>("total"),
      field<&R::unresolved>("unresolved"),
  };
};

struct UseHandle {
  std::string path;
  std::uint32_t line = 0;
  std::string kind;
  std::string role;
  // Absent leaves no key; an empty string is a present value and would be written.
  std::optional<std::string> symbol;
};

template <>
struct WireRecord<UseHandle> : WireTable<UseHandle> {
  static constexpr std::string_view name = "UseHandle";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::line>("line"),
      field<&R::kind>("kind"),
      field<&R::role>("role"),
      field<&R::symbol>("symbol", kOmitAbsent),
  };
};

struct EvidenceChannel {
  std::string channel;
  std::string status;
};

template <>
struct WireRecord<EvidenceChannel> : WireTable<EvidenceChannel> {
  static constexpr std::string_view name = "EvidenceChannel";
  static constexpr auto fields = std::tuple{field<&R::channel>("channel"), field<&R::status>("status")};
};

// `occurrences` and `explained` are two counts for one line of one file. The record does not
// compare them, so the builder decides which lines count as uncovered.
struct UncoveredOccurrence {
  std::string path;
  std::uint32_t line = 0;
  std::uint64_t occurrences = 0;
  std::uint64_t explained = 0;
};

template <>
struct WireRecord<UncoveredOccurrence> : WireTable<UncoveredOccurrence> {
  static constexpr std::string_view name = "UncoveredOccurrence";
  // Both counts are held in 64 bits but read through `read_as::U32`, whose range ends at
  // 4294967295. `line` needs no such mark, its member being 32 bits wide already.
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::line>("line"),
      field<&R::occurrences, read_as::U32>("occurrences"),
      field<&R::explained, read_as::U32>("explained"),
  };
};

struct TextCandidateWindow {
  // The default is 200 and not 0, so a window built in code without setting the limit reports 200.
  // The table has no `kMissingIsDefault` on this entry, unlike `defining_file_verified` and
  // `semantics`.
  std::uint64_t candidate_limit = 200;
  std::uint64_t candidates_examined = 0;
  // Absent when the number is not given; 0 would state that there were no candidates at all.
  std::optional<std::uint64_t> candidates_available;
  bool defining_file_verified = false;
  bool saturated = false;
  std::string semantics;
};

template <>
struct WireRecord<TextCandidateWindow> : WireTable<TextCandidateWindow> {
  static constexpr std::string_view name = "TextCandidateWindow";
  static constexpr auto fields = std::tuple{
      field<&R::candidate_limit>("candidate_limit"),
      field<&R::candidates_examined>("candidates_examined"),
      field<&R::candidates_available>("candidates_available", kOmitAbsent),
      field<&R::defining_file_verified>("defining_file_verified", kAlways, kMissingIsDefault),
      field<&R::saturated>("saturated"),
      field<&R::semantics>("semantics", kAlways, kMissingIsDefault),
  };
};

struct MemberCensusBasis {
  // `container` and `container_kind` are written even when absent, so the object shows that no
  // container is named instead of dropping the key. On reading, the object form may lack them.
  std::optional<std::string> container;
  std::optional<std::string> container_kind;
  std::uint64_t same_named_containers = 0;
  std::uint64_t declared_in = 0;
  std::vector<std::string> unexpanded_supertypes;
  // Separate from the list above it, so that the list can be shorter than the number. When this is
  // absent, the length of the list alone does not show whether it is complete.
  std::optional<std::uint64_t> unexpanded_supertypes_total;
  std::optional<std::uint64_t> undeclared_containers_with_supertypes;
  std::optional<std::string> semantics;
};

template <>
struct WireRecord<MemberCensusBasis> : WireTable<MemberCensusBasis> {
  static constexpr std::string_view name = "MemberCensusBasis";
  static constexpr auto fields = std::tuple{
      field<&R::container>("container", kAlways, kMissingInObject),
      field<&R::container_kind>("container_kind", kAlways, kMissingInObject),
      field<&R::same_named_containers>("same_named_containers"),
      field<&R::declared_in>("declared_in"),
      field<&R::unexpanded_supertypes>("unexpanded_supertypes"),
      field<&R::unexpanded_supertypes_total>("unexpanded_supertypes_total", kOmitAbsent),
      field<&R::undeclared_containers_with_supertypes>("undeclared_containers_with_supertypes", kOmitAbsent),
      field<&R::semantics>("semantics", kOmitAbsent),
  };
};

// Gives reasons and counts, not a verdict: there is no member that says the delete may go ahead.
// Three parts can be replaced by a text, namely the text window, the production split and the
// census basis. Nothing here stops a builder from setting both a part and its text, or neither.
struct SafeDeleteResp {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string path;
  std::vector<std::string> reasons;
  std::uint64_t resolved_refs = 0;
  std::uint64_t resolved_production_refs = 0;
  std::vector<UseHandle> resolved_handles;
  std::uint64_t same_name_unresolved = 0;
  // Paired with `production_split_unavailable`. The key is written even without a value, while the
  // text appears only when set.
  std::optional<std::uint64_t> same_name_unresolved_production;
  std::vector<std::string> text_occurrence_files;
  std::vector<UseHandle> newly_orphaned;
  bool truncated = false;
  bool text_scan_reliable = false;
  std::optional<TextCandidateWindow> text_candidate_window;
  std::optional<std::string> text_window_unavailable;
  std::optional<std::string> production_split_unavailable;
  std::optional<MemberCensusBasis> member_census_basis;
  std::optional<std::string> census_basis_unavailable;
  std::optional<double> name_resolution_rate_pct;
  std::string graph_semantics;
  // Starts as false and reads as false when the key is missing, so a reply that does not mention
  // it never counts as authoritative. Keep that default: with true, silence would turn into a
  // claim.
  bool authoritative_for_refactor = false;
  std::string verification;
};

template <>
struct WireRecord<SafeDeleteResp> : WireTable<SafeDeleteResp> {
  static constexpr std::string_view name = "SafeDeleteResp";
  // `text_candidate_window` and `member_census_basis` are written even when absent, and their
  // `_unavailable` texts only when set. A reader therefore finds the key of the part each time and
  // looks for the text when the part has no value. `resolved_handles` and `newly_orphaned`
  // disappear when empty, but `text_occurrence_files` stays as an empty list.
  static constexpr auto fields = std::tuple{
      field<&R::symbol_id>("symbol_id"),
      field<&R::name>("name"),
      field<&R::path>("path"),
      field<&R::reasons>("reasons"),
      field<&R::resolved_refs>("resolved_refs"),
      field<&R::resolved_production_refs>("resolved_production_refs"),
      field<&R::resolved_handles>("resolved_handles", kOmitEmpty),
      field<&R::same_name_unresolved>("same_name_unresolved"),
      field<&R::same_name_unresolved_production>("same_name_unresolved_production", kAlways, kMissingIsDefault),
      field<&R::text_occurrence_files>("text_occurrence_files"),
      field<&R::newly_orphaned>("newly_orphaned", kOmitEmpty),
      field<&R::truncated>("truncated"),
      field<&R::text_scan_reliable>("text_scan_reliable"),
      field<&R::text_candidate_window>("text_candidate_window", kAlways, kMissingIsDefault),
      field<&R::text_window_unavailable>("text_window_unavailable", kOmitAbsent),
      field<&R::production_split_unavailable>("production_split_unavailable", kOmitAbsent),
      field<&R::member_census_basis>("member_census_basis", kAlways, kMissingIsDefault),
      field<&R::census_basis_unavailable>("census_basis_unavailable", kOmitAbsent),
      field<&R::name_resolution_rate_pct, read_as::Present>("name_resolution_rate_pct"),
      field<&R::graph_semantics>("graph_semantics", kAlways, kMissingIsDefault),
      field<&R::authoritative_for_refactor>("authoritative_for_refactor", kAlways, kMissingIsDefault),
      field<&R::verification>("verification", kAlways, kMissingIsDefault),
  };
};

struct CheckRenameResp {
  std::int64_t symbol_id = 0;
  std::string old_name;
  std::string new_name;
  std::vector<std::string> reasons;
  std::vector<UseHandle> collisions;
  std::uint64_t unresolved_refs_named_new = 0;
  std::vector<UseHandle> edit_sites;
  // Set apart from `edit_sites`, so a list cut to fit can still go out with the whole number; the
  // record does not check one against the other.
  std::uint64_t edit_sites_total = 0;
  std::optional<std::uint64_t> same_name_unresolved;
  std::optional<std::uint64_t> same_name_unresolved_production;
  std::vector<std::string> text_occurrence_files;
  // Optional here but a plain bool in `SafeDeleteResp`: this reply can leave the question open, so
  // code shared by both must not read an absent value as true.
  std::optional<bool> text_scan_reliable;
  std::optional<TextCandidateWindow> text_candidate_window;
  std::optional<std::string> text_window_unavailable;
  std::optional<std::string> miss_risk_unavailable;
  // An optional list has two empty states: a present but empty list is written as `[]` and says
  // that nothing was found, an absent one leaves no key. `collisions` is a plain list under
  // `kOmitEmpty` and cannot make that distinction. `evidence_channels` follows the same rule as
  // this member.
  std::optional<std::vector<UncoveredOccurrence>> uncovered_occurrences;
  std::optional<std::string> roster_unavailable;
  std::optional<std::vector<EvidenceChannel>> evidence_channels;
  std::optional<MemberCensusBasis> member_census_basis;
  std::optional<std::string> census_basis_unavailable;
  bool truncated = false;
  std::string graph_semantics;
  bool authoritative_for_refactor = false;
  std::string verification;
};

template <>
struct WireRecord<CheckRenameResp> : WireTable<CheckRenameResp> {
  static constexpr std::string_view name = "CheckRenameResp";
  // Mixes three treatments of a missing value: `collisions` vanishes when empty, the optional
  // members under `kOmitAbsent` vanish when unset, and those under `kAlways, kMissingIsDefault`
  // are written regardless but may be missing on reading. Before moving an entry from one group to
  // another, check what readers infer from a missing key.
  static constexpr auto fields = std::tuple{
      field<&R::symbol_id>("symbol_id"),
      field<&R::old_name>("old_name"),
      field<&R::new_name>("new_name"),
      field<&R::reasons>("reasons"),
      field<&R::collisions>("collisions", kOmitEmpty),
      field<&R::unresolved_refs_named_new>("unresolved_refs_named_new"),
      field<&R::edit_sites>("edit_sites"),
      field<&R::edit_sites_total>("edit_sites_total"),
      field<&R::same_name_unresolved>("same_name_unresolved", kAlways, kMissingIsDefault),
      field<&R::same_name_unresolved_production>("same_name_unresolved_production", kAlways, kMissingIsDefault),
      field<&R::text_occurrence_files>("text_occurrence_files"),
      field<&R::text_scan_reliable>("text_scan_reliable", kAlways, kMissingIsDefault),
      field<&R::text_candidate_window>("text_candidate_window", kAlways, kMissingIsDefault),
      field<&R::text_window_unavailable>("text_window_unavailable", kOmitAbsent),
      field<&R::miss_risk_unavailable>("miss_risk_unavailable", kOmitAbsent),
      field<&R::uncovered_occurrences>("uncovered_occurrences", kOmitAbsent),
      field<&R::roster_unavailable>("roster_unavailable", kOmitAbsent),
      field<&R::evidence_channels>("evidence_channels", kOmitAbsent),
      field<&R::member_census_basis>("member_census_basis", kAlways, kMissingIsDefault),
      field<&R::census_basis_unavailable>("census_basis_unavailable", kOmitAbsent),
      field<&R::truncated>("truncated"),
      field<&R::graph_semantics>("graph_semantics", kAlways, kMissingIsDefault),
      field<&R::authoritative_for_refactor>("authoritative_for_refactor", kAlways, kMissingIsDefault),
      field<&R::verification>("verification", kAlways, kMissingIsDefault),
  };
};

}  // namespace vossik::daemon
