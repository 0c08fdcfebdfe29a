// The query replies as clients read them: symbols, search, files, imports,
// references, impact, refactoring evidence, resolution gaps and partial
// sources. Each reader takes the value whole (the reply's result, or one
// member of it), fills the daemon's own result record and fails with the
// fixed texts of the record reader; nothing of a failed reading survives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon::status {

using ReplyJson = nlohmann::ordered_json;

// Symbols. A row is read from an object only; its name-fallback counts are
// a group read after the row's own fields.
Result<SymbolRow> decode_symbol_row(ReplyJson value);
Result<std::vector<SymbolRow>> decode_symbol_rows(ReplyJson value);
// JSON null gives none (`get_symbol`, `symbol_at`).
Result<std::optional<SymbolRow>> decode_optional_symbol(ReplyJson value);
// A sequence of those (`get_symbols`).
Result<std::vector<std::optional<SymbolRow>>> decode_optional_symbols(ReplyJson value);
// [rows, total], exactly two elements (`search_symbols`, `file_outline`).
Result<SymbolPage> decode_symbol_page(ReplyJson value);
Result<TokenTier> decode_token_tier(ReplyJson value);
Result<SymbolSearch> decode_symbol_search(ReplyJson value);
Result<HandleCandidate> decode_handle_candidate(ReplyJson value);
Result<std::vector<HandleCandidate>> decode_handle_candidates(ReplyJson value);
Result<HandleResolution> decode_handle_resolution(ReplyJson value);
Result<SymbolNames> decode_symbol_names(ReplyJson value);
Result<std::optional<std::vector<std::uint8_t>>> decode_content_hash(ReplyJson value);
Result<OverlapSymbol> decode_overlap_symbol(ReplyJson value);
Result<std::vector<OverlapSymbol>> decode_overlap_symbols(ReplyJson value);
Result<FileOverlap> decode_file_overlap(ReplyJson value);
Result<std::vector<RankedSymbol>> decode_ranked_symbols(ReplyJson value);
Result<std::vector<FileRow>> decode_file_rows(ReplyJson value);
// [name, kind, count] entries, arrays only.
Result<std::vector<ReferencedSymbol>> decode_referenced_symbols(ReplyJson value);

// Files and text.
Result<TextHit> decode_text_hit(ReplyJson value);
Result<std::optional<FileMatches>> decode_file_matches(ReplyJson value);
Result<MatchLine> decode_match_line(ReplyJson value);
Result<std::optional<std::vector<MatchLine>>> decode_match_lines(ReplyJson value);
Result<MatchEnclosure> decode_match_enclosure(ReplyJson value);
Result<std::optional<std::vector<MatchEnclosure>>> decode_match_enclosures(ReplyJson value);
Result<std::optional<EnclosingSymbol>> decode_enclosing_symbol(ReplyJson value);
// [hits, total], exactly two elements.
Result<TextHitPage> decode_text_hit_page(ReplyJson value);
Result<FileListPage> decode_file_list_page(ReplyJson value);

// References and imports.
Result<RefRow> decode_ref_row(ReplyJson value);
Result<std::vector<RefRow>> decode_ref_rows(ReplyJson value);
Result<std::optional<RefInfluence>> decode_ref_influence(ReplyJson value);
Result<RefCounts> decode_ref_counts(ReplyJson value);
// The current object forms of the `find_references` and `find_callers` replies.
Result<RefsReply> decode_refs_reply_object(ReplyJson value);
Result<CallersReply> decode_callers_reply_object(ReplyJson value);
// [rows, definition or null, total] and [rows, count, count].
struct RefsTriple {
  std::vector<RefRow> rows;
  std::optional<RefRow> definition;
  std::uint64_t total = 0;
};
Result<RefsTriple> decode_refs_triple(ReplyJson value);
Result<CalleesPage> decode_edges_triple(ReplyJson value);
Result<ImportRow> decode_import_row(ReplyJson value);
Result<std::vector<ImportRow>> decode_import_rows(ReplyJson value);
// [rows, total], exactly two elements.
Result<ImportPage> decode_import_page(ReplyJson value);
Result<ImportersReply> decode_importers_reply_object(ReplyJson value);
Result<UseHandle> decode_use_handle(ReplyJson value);
Result<std::vector<UseHandle>> decode_use_handles(ReplyJson value);

// Impact and dependency paths.
Result<std::vector<std::int64_t>> decode_i64_list(ReplyJson value);
Result<PathHop> decode_path_hop(ReplyJson value);
Result<std::vector<PathHop>> decode_path_hops(ReplyJson value);
Result<std::vector<std::vector<PathHop>>> decode_witness_paths(ReplyJson value);
Result<ImpactSymbol> decode_impact_symbol(ReplyJson value);
Result<std::vector<ImpactSymbol>> decode_impact_symbols(ReplyJson value);
Result<ImpactTest> decode_impact_test(ReplyJson value);
Result<std::vector<ImpactTest>> decode_impact_tests(ReplyJson value);
Result<std::optional<TestRolePopulation>> decode_test_role_population(ReplyJson value);
Result<ChangeImpactResp> decode_change_impact_resp(ReplyJson value);
Result<ExplainDependencyResp> decode_explain_dependency_resp(ReplyJson value);

// Refactoring evidence.
Result<std::optional<MemberCensusBasis>> decode_member_census_basis(ReplyJson value);
Result<std::optional<TextCandidateWindow>> decode_text_candidate_window(ReplyJson value);
Result<std::optional<std::vector<EvidenceChannel>>> decode_evidence_channels(ReplyJson value);
Result<std::optional<std::vector<UncoveredOccurrence>>> decode_uncovered_occurrences(ReplyJson value);
Result<SafeDeleteResp> decode_safe_delete_resp(ReplyJson value);
Result<CheckRenameResp> decode_check_rename_resp(ReplyJson value);

// Resolution gaps and partial sources.
Result<std::vector<GapSummaryRow>> decode_gap_summary_rows(ReplyJson value);
Result<std::vector<GapName>> decode_gap_names(ReplyJson value);
Result<std::optional<GapScope>> decode_gap_scope(ReplyJson value);
Result<std::optional<DynamicInfluence>> decode_dynamic_influence(ReplyJson value);
Result<ResolutionGapsResp> decode_resolution_gaps_resp(ReplyJson value);
Result<PartialSource> decode_partial_source(ReplyJson value);
Result<std::vector<PartialSource>> decode_partial_source_list(ReplyJson value);
Result<PartialSources> decode_partial_sources(ReplyJson value);

}  // namespace vossik::daemon::status
