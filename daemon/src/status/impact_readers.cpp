// Readers of the impact, dependency-path, refactoring-evidence,
// resolution-gap and partial-source replies.
#include "analyses/refactor/text_evidence_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "status/status_readers_internal.hpp"

namespace vossik::daemon::status {

namespace {

constexpr Absence kDefault = Absence::kDefault;
constexpr Absence kObjectOnly = Absence::kObjectOnly;

struct KindResolutionsKind {
  using type = std::vector<KindResolution>;
  static Result<type> read(Json& v) { return read_kind_resolutions(std::move(v)); }
};

struct DegradationKind {
  using type = std::optional<ResolverDegradation>;
  static Result<type> read(Json& v) { return read_resolver_degradation(std::move(v)); }
};

}  // namespace

template <>
struct RecordSpec<PathHop> {
  using R = PathHop;
  static constexpr std::string_view name = "PathHop";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::id>("id"),
      field<Text, &R::name>("name"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::path>("path"),
      field<U32, &R::start_line>("start_line"),
      field<Opt<U32>, &R::weight>("weight", kDefault),
  };
};

template <>
struct RecordSpec<ImpactSymbol> {
  using R = ImpactSymbol;
  static constexpr std::string_view name = "ImpactSymbol";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::id>("id"),
      field<Text, &R::name>("name"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::path>("path"),
      field<U32, &R::start_line>("start_line"),
      field<Text, &R::package>("package"),
      field<U32, &R::depth>("depth"),
      field<Text, &R::role>("role"),
      field<Flag, &R::exported>("exported"),
  };
};

template <>
struct RecordSpec<ImpactTest> {
  using R = ImpactTest;
  static constexpr std::string_view name = "ImpactTest";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::id>("id"),
      field<Text, &R::name>("name"),
      field<Text, &R::path>("path"),
      field<U32, &R::start_line>("start_line"),
      field<Text, &R::lang>("lang"),
  };
};

template <>
struct RecordSpec<PackageTestRoleFiles> {
  using R = PackageTestRoleFiles;
  static constexpr std::string_view name = "PackageTestRoleFiles";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::package>("package"),
      field<U64, &R::files>("files"),
  };
};

template <>
struct RecordSpec<TestRolePopulation> {
  using R = TestRolePopulation;
  static constexpr std::string_view name = "TestRolePopulation";
  static constexpr FieldSpec<R> fields[] = {
      field<List<Rec<PackageTestRoleFiles>>, &R::packages>("packages"),
      field<U64, &R::files>("files"),
      field<U64, &R::files_reached>("files_reached"),
      field<Text, &R::semantics>("semantics"),
  };
};

template <>
struct RecordSpec<ChangeImpactResp> {
  using R = ChangeImpactResp;
  static constexpr std::string_view name = "ChangeImpactResp";
  static constexpr FieldSpec<R> fields[] = {
      field<List<I64>, &R::seeds>("seeds"),
      field<List<I64>, &R::missing_seeds>("missing_seeds", kDefault),
      field<List<Rec<ImpactSymbol>>, &R::affected>("affected"),
      field<U64, &R::total_affected>("total_affected"),
      field<Opt<U64>, &R::affected_matching_filter>("affected_matching_filter", kDefault),
      field<Text, &R::role_filter_applied>("role_filter_applied", kDefault),
      field<U64, &R::production_count>("production_count"),
      field<U64, &R::test_count>("test_count"),
      field<List<Rec<ImpactTest>>, &R::test_role_dependents>("test_role_dependents", kDefault),
      field<List<Text>, &R::test_role_files>("test_role_files", kDefault),
      field<Opt<Rec<TestRolePopulation>>, &R::test_role_population>("test_role_population", kDefault),
      field_alias<List<I64>, &R::no_test_role_dependents>("no_test_role_dependents", "uncovered_seeds", kDefault),
      field<List<List<Rec<PathHop>>>, &R::witness_paths>("witness_paths", kDefault),
      field<Flag, &R::truncated>("truncated"),
      field<Flag, &R::affected_truncated>("affected_truncated", kDefault),
      field<U32, &R::max_depth_applied>("max_depth_applied", kDefault),
      field<Flag, &R::depth_limited>("depth_limited", kDefault),
      field<U64, &R::stale_edges>("stale_edges", kDefault),
      field<U64, &R::consulted_files>("consulted_files"),
      field<U64, &R::unresolved_refs_in_scope>("unresolved_refs_in_scope"),
      field<F64, &R::resolution_rate_pct>("resolution_rate_pct"),
      field<Text, &R::graph_semantics>("graph_semantics", kDefault),
  };
  // A reply that does not say reads as not depth-limited.
  static ChangeImpactResp initial() {
    ChangeImpactResp r;
    r.depth_limited = false;
    return r;
  }
};

template <>
struct RecordSpec<ExplainDependencyResp> {
  using R = ExplainDependencyResp;
  static constexpr std::string_view name = "ExplainDependencyResp";
  static constexpr FieldSpec<R> fields[] = {
      field<Flag, &R::found>("found"),
      field<Text, &R::direction>("direction"),
      field<List<Rec<PathHop>>, &R::hops>("hops"),
      field<List<I64>, &R::missing>("missing", kDefault),
      field<F64, &R::from_file_resolution_pct>("from_file_resolution_pct"),
      field<F64, &R::to_file_resolution_pct>("to_file_resolution_pct"),
      field<U64, &R::stale_edges>("stale_edges", kDefault),
      field<Text, &R::graph_semantics>("graph_semantics", kDefault),
  };
};

template <>
struct RecordSpec<MemberCensusBasis> {
  using R = MemberCensusBasis;
  static constexpr std::string_view name = "MemberCensusBasis";
  static constexpr FieldSpec<R> fields[] = {
      field<Opt<Text>, &R::container>("container", kObjectOnly),
      field<Opt<Text>, &R::container_kind>("container_kind", kObjectOnly),
      field<U64, &R::same_named_containers>("same_named_containers"),
      field<U64, &R::declared_in>("declared_in"),
      field<List<Text>, &R::unexpanded_supertypes>("unexpanded_supertypes"),
      field<Opt<U64>, &R::unexpanded_supertypes_total>("unexpanded_supertypes_total", kDefault),
      field<Opt<U64>, &R::undeclared_containers_with_supertypes>("undeclared_containers_with_supertypes", kDefault),
      field<Opt<Text>, &R::semantics>("semantics", kDefault),
  };
};

template <>
struct RecordSpec<TextCandidateWindow> {
  using R = TextCandidateWindow;
  static constexpr std::string_view name = "TextCandidateWindow";
  static constexpr FieldSpec<R> fields[] = {
      field<U64, &R::candidate_limit>("candidate_limit"),
      field<U64, &R::candidates_examined>("candidates_examined"),
      field<Opt<U64>, &R::candidates_available>("candidates_available", kDefault),
      field<Flag, &R::defining_file_verified>("defining_file_verified", kDefault),
      field<Flag, &R::saturated>("saturated"),
      field<Text, &R::semantics>("semantics", kDefault),
  };
};

template <>
struct RecordSpec<EvidenceChannel> {
  using R = EvidenceChannel;
  static constexpr std::string_view name = "EvidenceChannel";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::channel>("channel"),
      field<Text, &R::status>("status"),
  };
};

template <>
struct RecordSpec<UncoveredOccurrence> {
  using R = UncoveredOccurrence;
  static constexpr std::string_view name = "UncoveredOccurrence";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::path>("path"),
      field<U32, &R::line>("line"),
      field<U32, &R::occurrences>("occurrences"),
      field<U32, &R::explained>("explained"),
  };
};

namespace {

struct UseHandlesKind {
  using type = std::vector<UseHandle>;
  static Result<type> read(Json& v) { return decode_use_handles(std::move(v)); }
};

}  // namespace

template <>
struct RecordSpec<SafeDeleteResp> {
  using R = SafeDeleteResp;
  static constexpr std::string_view name = "SafeDeleteResp";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::symbol_id>("symbol_id"),
      field<Text, &R::name>("name"),
      field<Text, &R::path>("path"),
      field<List<Text>, &R::reasons>("reasons"),
      field<U64, &R::resolved_refs>("resolved_refs"),
      field<U64, &R::resolved_production_refs>("resolved_production_refs"),
      field<UseHandlesKind, &R::resolved_handles>("resolved_handles", kDefault),
      field<U64, &R::same_name_unresolved>("same_name_unresolved"),
      field<Opt<U64>, &R::same_name_unresolved_production>("same_name_unresolved_production", kDefault),
      field<List<Text>, &R::text_occurrence_files>("text_occurrence_files"),
      field<UseHandlesKind, &R::newly_orphaned>("newly_orphaned", kDefault),
      field<Flag, &R::truncated>("truncated"),
      field<Flag, &R::text_scan_reliable>("text_scan_reliable"),
      field<Opt<Rec<TextCandidateWindow>>, &R::text_candidate_window>("text_candidate_window", kDefault),
      field<Opt<Text>, &R::text_window_unavailable>("text_window_unavailable", kDefault),
      field<Opt<Text>, &R::production_split_unavailable>("production_split_unavailable", kDefault),
      field<Opt<Rec<MemberCensusBasis>>, &R::member_census_basis>("member_census_basis", kDefault),
      field<Opt<Text>, &R::census_basis_unavailable>("census_basis_unavailable", kDefault),
      field<F64, &R::name_resolution_rate_pct>("name_resolution_rate_pct"),
      field<Text, &R::graph_semantics>("graph_semantics", kDefault),
      field<Flag, &R::authoritative_for_refactor>("authoritative_for_refactor", kDefault),
      field<Text, &R::verification>("verification", kDefault),
  };
  // The texts the daemon's engine writes stand in for an older reply's.
  static SafeDeleteResp initial() {
    SafeDeleteResp r;
    r.graph_semantics = std::string(kEvidenceScopeSemantics);
    r.verification = std::string(kSafeDeleteAdvice);
    return r;
  }
};

template <>
struct RecordSpec<CheckRenameResp> {
  using R = CheckRenameResp;
  static constexpr std::string_view name = "CheckRenameResp";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::symbol_id>("symbol_id"),
      field<Text, &R::old_name>("old_name"),
      field<Text, &R::new_name>("new_name"),
      field<List<Text>, &R::reasons>("reasons"),
      field<UseHandlesKind, &R::collisions>("collisions", kDefault),
      field<U64, &R::unresolved_refs_named_new>("unresolved_refs_named_new"),
      field<UseHandlesKind, &R::edit_sites>("edit_sites"),
      field<U64, &R::edit_sites_total>("edit_sites_total"),
      field<Opt<U64>, &R::same_name_unresolved>("same_name_unresolved", kDefault),
      field<Opt<U64>, &R::same_name_unresolved_production>("same_name_unresolved_production", kDefault),
      field<List<Text>, &R::text_occurrence_files>("text_occurrence_files"),
      field<Opt<Flag>, &R::text_scan_reliable>("text_scan_reliable", kDefault),
      field<Opt<Rec<TextCandidateWindow>>, &R::text_candidate_window>("text_candidate_window", kDefault),
      field<Opt<Text>, &R::text_window_unavailable>("text_window_unavailable", kDefault),
      field<Opt<Text>, &R::miss_risk_unavailable>("miss_risk_unavailable", kDefault),
      field<Opt<List<Rec<UncoveredOccurrence>>>, &R::uncovered_occurrences>("uncovered_occurrences", kDefault),
      field<Opt<Text>, &R::roster_unavailable>("roster_unavailable", kDefault),
      field<Opt<List<Rec<EvidenceChannel>>>, &R::evidence_channels>("evidence_channels", kDefault),
      field<Opt<Rec<MemberCensusBasis>>, &R::member_census_basis>("member_census_basis", kDefault),
      field<Opt<Text>, &R::census_basis_unavailable>("census_basis_unavailable", kDefault),
      field<Flag, &R::truncated>("truncated"),
      field<Text, &R::graph_semantics>("graph_semantics", kDefault),
      field<Flag, &R::authoritative_for_refactor>("authoritative_for_refactor", kDefault),
      field<Text, &R::verification>("verification", kDefault),
  };
  static CheckRenameResp initial() {
    CheckRenameResp r;
    r.graph_semantics = std::string(kEvidenceScopeSemantics);
    r.verification = std::string(kCheckRenameAdvice);
    return r;
  }
};

template <>
struct RecordSpec<GapSummaryRow> {
  using R = GapSummaryRow;
  static constexpr std::string_view name = "GapSummaryRow";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::lang>("lang"),
      field<Text, &R::ref_kind>("ref_kind"),
      field<Flag, &R::qualifier_captured>("qualifier_captured"),
      field<U64, &R::total>("total"),
      field<U64, &R::resolved>("resolved"),
      field<F64, &R::resolved_pct>("resolved_pct", kDefault),
  };
  static GapSummaryRow initial() {
    GapSummaryRow r;
    r.resolved_pct = 0.0;
    return r;
  }
};

template <>
struct RecordSpec<GapName> {
  using R = GapName;
  static constexpr std::string_view name = "GapName";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::name>("name"),
      field<Text, &R::lang>("lang"),
      field<Text, &R::ref_kind>("ref_kind"),
      field<Text, &R::reason>("reason"),
      field<U64, &R::count>("count"),
      field<Text, &R::example_path>("example_path"),
      field<U32, &R::example_line>("example_line"),
  };
};

template <>
struct RecordSpec<GapScope> {
  using R = GapScope;
  static constexpr std::string_view name = "GapScope";
  static constexpr FieldSpec<R> fields[] = {
      field<Opt<Text>, &R::lang>("lang", kDefault),
      field<Opt<Text>, &R::path_glob>("path_glob", kDefault),
      field<Flag, &R::exclude_tests>("exclude_tests"),
      field<U64, &R::test_refs_excluded>("test_refs_excluded"),
      field<U64, &R::test_refs_excluded_unresolved>("test_refs_excluded_unresolved"),
      field<Text, &R::semantics>("semantics"),
  };
};

template <>
struct RecordSpec<DynamicInfluence> {
  using R = DynamicInfluence;
  static constexpr std::string_view name = "DynamicInfluence";
  static constexpr FieldSpec<R> fields[] = {
      field<U64, &R::builtin_only>("builtin_only"),
      field<U64, &R::dynamic_endpoint>("dynamic_endpoint"),
      field<U64, &R::dynamic_influenced>("dynamic_influenced"),
      field<U64, &R::not_reported>("not_reported"),
      field<List<Text>, &R::components>("components", kDefault),
      field<Text, &R::semantics>("semantics", kDefault),
  };
};

template <>
struct RecordSpec<ResolutionGapsResp> {
  using R = ResolutionGapsResp;
  static constexpr std::string_view name = "ResolutionGapsResp";
  static constexpr FieldSpec<R> fields[] = {
      field<List<Rec<GapSummaryRow>>, &R::summary>("summary"),
      field<Text, &R::qualifier_semantics>("qualifier_semantics", kDefault),
      field<KindResolutionsKind, &R::by_kind>("by_kind", kDefault),
      field<List<Rec<GapName>>, &R::top_unresolved>("top_unresolved"),
      field<U64, &R::qualified_unresolved_refs>("qualified_unresolved_refs", kDefault),
      field<Opt<U64>, &R::unresolved_import_refs>("unresolved_import_refs", kDefault),
      field<U64, &R::receiver_unbound_refs>("receiver_unbound_refs", kDefault),
      field<U64, &R::missing_receiver_refs>("missing_receiver_refs"),
      field<U64, &R::ambiguous_refs>("ambiguous_refs"),
      field<U64, &R::no_candidate_refs>("no_candidate_refs"),
      field<U64, &R::unreachable_unique_refs>("unreachable_unique_refs"),
      field<U64, &R::single_candidate_method_calls>("single_candidate_method_calls"),
      field<DegradationKind, &R::resolver_degradation>("resolver_degradation", kDefault),
      field<Opt<Rec<GapScope>>, &R::scope>("scope", kDefault),
      field<Opt<Rec<DynamicInfluence>>, &R::dynamic_influence>("dynamic_influence", kDefault),
      field<Opt<U64>, &R::name_asserted_refs>("name_asserted_refs", kDefault),
  };
};

template <>
struct RecordSpec<PartialSource> {
  using R = PartialSource;
  static constexpr std::string_view name = "PartialSource";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::path>("path"),
      field<List<Text>, &R::diagnostics>("diagnostics"),
  };
};

template <>
struct RecordSpec<PartialSources> {
  using R = PartialSources;
  static constexpr std::string_view name = "PartialSources";
  static constexpr FieldSpec<R> fields[] = {
      field<U64, &R::total>("total"),
      field<List<Rec<PartialSource>>, &R::sources>("sources"),
  };
};

Result<std::vector<std::int64_t>> decode_i64_list(ReplyJson value) { return List<I64>::read(value); }
Result<PathHop> decode_path_hop(ReplyJson value) { return read_record<PathHop>(value); }
Result<std::vector<PathHop>> decode_path_hops(ReplyJson value) { return List<Rec<PathHop>>::read(value); }
Result<std::vector<std::vector<PathHop>>> decode_witness_paths(ReplyJson value) {
  return List<List<Rec<PathHop>>>::read(value);
}
Result<ImpactSymbol> decode_impact_symbol(ReplyJson value) { return read_record<ImpactSymbol>(value); }
Result<std::vector<ImpactSymbol>> decode_impact_symbols(ReplyJson value) {
  return List<Rec<ImpactSymbol>>::read(value);
}
Result<ImpactTest> decode_impact_test(ReplyJson value) { return read_record<ImpactTest>(value); }
Result<std::vector<ImpactTest>> decode_impact_tests(ReplyJson value) { return List<Rec<ImpactTest>>::read(value); }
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
Result<PartialSources> decode_partial_sources(ReplyJson value) { return read_record<PartialSources>(value); }

}  // namespace vossik::daemon::status
