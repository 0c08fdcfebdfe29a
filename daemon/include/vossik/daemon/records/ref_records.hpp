// Result records of the reference queries and of the rename and delete
// evidence. Member order is the wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::daemon {

struct RefInfluence {
  std::string class_name;  // `class` on the wire
  std::optional<std::string> component;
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
  std::optional<std::int64_t> target_id;
  std::string resolution;
  std::uint32_t roles = 0;
  std::optional<bool> name_asserted;
  std::optional<bool> in_test;
  std::optional<std::string> qualifier;
  std::optional<std::string> resolved_by;
  std::optional<RefInfluence> influence;
};

struct RefCounts {
  std::uint64_t visible_total = 0;
  std::optional<std::uint64_t> visible_resolved;
  std::uint64_t excluded_total = 0;
  std::optional<std::uint64_t> excluded_resolved;
  std::optional<std::uint64_t> excluded_name_fallback;
  std::optional<std::uint64_t> page_name_asserted;
};

struct RefsReply {
  std::vector<RefRow> rows;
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

struct CallersReply {
  std::vector<RefRow> rows;
  RefCounts counts;
  // As in `RefsReply`.
  std::optional<std::optional<SymbolRow>> symbol;
  std::optional<std::optional<Freshness>> freshness;
  std::optional<ResolutionPending> pending;
};

// The callee page: the rows, the total of callees and the unresolved calls.
struct CalleesPage {
  std::vector<RefRow> rows;
  std::uint64_t total = 0;
  std::uint64_t unresolved = 0;
  // As in `RefsReply`.
  std::optional<std::optional<SymbolRow>> symbol;
  std::optional<std::optional<Freshness>> freshness;
};

struct UseHandle {
  std::string path;
  std::uint32_t line = 0;
  std::string kind;
  std::string role;
  std::optional<std::string> symbol;
};

struct EvidenceChannel {
  std::string channel;
  std::string status;
};

struct UncoveredOccurrence {
  std::string path;
  std::uint32_t line = 0;
  std::uint64_t occurrences = 0;
  std::uint64_t explained = 0;
};

struct TextCandidateWindow {
  std::uint64_t candidate_limit = 200;
  std::uint64_t candidates_examined = 0;
  std::optional<std::uint64_t> candidates_available;
  bool defining_file_verified = false;
  bool saturated = false;
  std::string semantics;
};

struct MemberCensusBasis {
  std::optional<std::string> container;
  std::optional<std::string> container_kind;
  std::uint64_t same_named_containers = 0;
  std::uint64_t declared_in = 0;
  std::vector<std::string> unexpanded_supertypes;
  std::optional<std::uint64_t> unexpanded_supertypes_total;
  std::optional<std::uint64_t> undeclared_containers_with_supertypes;
  std::optional<std::string> semantics;
};

struct SafeDeleteResp {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string path;
  std::vector<std::string> reasons;
  std::uint64_t resolved_refs = 0;
  std::uint64_t resolved_production_refs = 0;
  std::vector<UseHandle> resolved_handles;
  std::uint64_t same_name_unresolved = 0;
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
  bool authoritative_for_refactor = false;
  std::string verification;
};

struct CheckRenameResp {
  std::int64_t symbol_id = 0;
  std::string old_name;
  std::string new_name;
  std::vector<std::string> reasons;
  std::vector<UseHandle> collisions;
  std::uint64_t unresolved_refs_named_new = 0;
  std::vector<UseHandle> edit_sites;
  std::uint64_t edit_sites_total = 0;
  std::optional<std::uint64_t> same_name_unresolved;
  std::optional<std::uint64_t> same_name_unresolved_production;
  std::vector<std::string> text_occurrence_files;
  std::optional<bool> text_scan_reliable;
  std::optional<TextCandidateWindow> text_candidate_window;
  std::optional<std::string> text_window_unavailable;
  std::optional<std::string> miss_risk_unavailable;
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

}  // namespace vossik::daemon
