// Readers of the impact, dependency-path, refactoring-evidence,
// resolution-gap and partial-source replies.
#include "analyses/refactor/text_evidence_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "status/status_readers_internal.hpp"

namespace vossik::daemon::status {

// The texts the daemon's engine writes stand in for an older reply's.
template <>
struct ReadStart<SafeDeleteResp> {
  // `initial_record` looks for this specialisation and falls back to a plain `R{}` without
  // complaint, so it must stand before the first use of `read_record<SafeDeleteResp>`. A field
  // found in the reply overwrites the text set here.
  static SafeDeleteResp initial() {
    SafeDeleteResp r;
    r.graph_semantics = std::string(kEvidenceScopeSemantics);
    r.verification = std::string(kSafeDeleteAdvice);
    return r;
  }
};

template <>
struct ReadStart<CheckRenameResp> {
  static CheckRenameResp initial() {
    CheckRenameResp r;
    // The scope text is the one safe-delete replies start from; only the advice differs.
    r.graph_semantics = std::string(kEvidenceScopeSemantics);
    r.verification = std::string(kCheckRenameAdvice);
    return r;
  }
};

// A reply that does not say reads as not depth-limited.
template <>
struct ReadStart<ChangeImpactResp> {
  // The value stays only if the field's absence rule lets it be missing; a required field still
  // ends in a `missing field` error.
  static ChangeImpactResp initial() {
    ChangeImpactResp r;
    r.depth_limited = false;
    return r;
  }
};

template <>
struct ReadStart<GapSummaryRow> {
  // Runs once for each row, since the list reader calls `read_record` per element, so nothing
  // carries over from one row to the next.
  static GapSummaryRow initial() {
    GapSummaryRow r;
    r.resolved_pct = 0.0;
    return r;
  }
};

// One bad element fails the whole list: [1, "x"] gives `invalid type: string "x", expected i64`,
// and the 1 is dropped.
Result<std::vector<std::int64_t>> decode_i64_list(ReplyJson value) { return List<I64>::read(value); }
Result<PathHop> decode_path_hop(ReplyJson value) { return read_record<PathHop>(value); }
Result<std::vector<PathHop>> decode_path_hops(ReplyJson value) { return List<Rec<PathHop>>::read(value); }
// [[], [hop]] gives two paths, the first empty; a null in place of a path is an error, as a list
// accepts arrays only.
Result<std::vector<std::vector<PathHop>>> decode_witness_paths(ReplyJson value) {
  return List<List<Rec<PathHop>>>::read(value);
}
Result<ImpactSymbol> decode_impact_symbol(ReplyJson value) { return read_record<ImpactSymbol>(value); }
Result<std::vector<ImpactSymbol>> decode_impact_symbols(ReplyJson value) {
  return List<Rec<ImpactSymbol>>::read(value);
}
Result<ImpactTest> decode_impact_test(ReplyJson value) { return read_record<ImpactTest>(value); }
Result<std::vector<ImpactTest>> decode_impact_tests(ReplyJson value) { return List<Rec<ImpactTest>>::read(value); }
// Only null gives none; an empty object is read as a record and fails if a field is required.
Result<std::optional<TestRolePopulation>> decode_test_role_population(ReplyJson value) {
  return Opt<Rec<TestRolePopulation>>::read(value);
}
Result<ChangeImpactResp> decode_change_impact_resp(ReplyJson value) { return read_record<ChangeImpactResp>(value); }
Result<ExplainDependencyResp> decode_explain_dependency_resp(ReplyJson value) {
  return read_record<ExplainDependencyResp>(value);
}

Result<std::optional<MemberCensusBasis>> decode_member_census_basis(ReplyJson value) {
  return Opt<Rec<MemberCensusBasis>>::read(value);
}
Result<std::optional<TextCandidateWindow>> decode_text_candidate_window(ReplyJson value) {
  return Opt<Rec<TextCandidateWindow>>::read(value);
}
// Null and an empty array stay apart: null gives none, [] gives a list with no channels. A null
// inside the list is refused.
Result<std::optional<std::vector<EvidenceChannel>>> decode_evidence_channels(ReplyJson value) {
  return Opt<List<Rec<EvidenceChannel>>>::read(value);
}
Result<std::optional<std::vector<UncoveredOccurrence>>> decode_uncovered_occurrences(ReplyJson value) {
  return Opt<List<Rec<UncoveredOccurrence>>>::read(value);
}
Result<SafeDeleteResp> decode_safe_delete_resp(ReplyJson value) { return read_record<SafeDeleteResp>(value); }
Result<CheckRenameResp> decode_check_rename_resp(ReplyJson value) { return read_record<CheckRenameResp>(value); }

Result<std::vector<GapSummaryRow>> decode_gap_summary_rows(ReplyJson value) {
  return List<Rec<GapSummaryRow>>::read(value);
}
Result<std::vector<GapName>> decode_gap_names(ReplyJson value) { return List<Rec<GapName>>::read(value); }
Result<std::optional<GapScope>> decode_gap_scope(ReplyJson value) { return Opt<Rec<GapScope>>::read(value); }
Result<std::optional<DynamicInfluence>> decode_dynamic_influence(ReplyJson value) {
  return Opt<Rec<DynamicInfluence>>::read(value);
}
Result<ResolutionGapsResp> decode_resolution_gaps_resp(ReplyJson value) {
  return read_record<ResolutionGapsResp>(value);
}
Result<PartialSource> decode_partial_source(ReplyJson value) { return read_record<PartialSource>(value); }
Result<std::vector<PartialSource>> decode_partial_source_list(ReplyJson value) {
  return List<Rec<PartialSource>>::read(value);
}
// An array given here is read as the record's fields by position, not as a list of sources; a bare
// list goes to `decode_partial_source_list`.
Result<PartialSources> decode_partial_sources(ReplyJson value) { return read_record<PartialSources>(value); }

}  // namespace vossik::daemon::status
