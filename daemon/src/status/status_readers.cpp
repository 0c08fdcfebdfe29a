#include "status/status_readers_internal.hpp"

#include "status/content_revision_spec_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "vossik/core/json_reader.hpp"

namespace vossik::daemon::status {

constexpr Absence kDefault = Absence::kDefault;
constexpr Absence kObjectOnly = Absence::kObjectOnly;

// Leaf records first: a record's fields read the records nested in it.

template <>
struct RecordSpec<ParseErrorFile> {
  static constexpr std::string_view name = "ParseErrorFile";
  static constexpr FieldSpec<ParseErrorFile> fields[] = {
      field<Text, &ParseErrorFile::path>("path"),
      field<Text, &ParseErrorFile::lang>("lang"),
      field<Text, &ParseErrorFile::error>("error"),
  };
};

template <>
struct RecordSpec<WithheldGrantPackage> {
  static constexpr std::string_view name = "WithheldGrantPackage";
  static constexpr FieldSpec<WithheldGrantPackage> fields[] = {
      field<Text, &WithheldGrantPackage::package>("package"),
      field<Text, &WithheldGrantPackage::lang>("lang"),
      field<U64, &WithheldGrantPackage::files>("files"),
  };
};

template <>
struct RecordSpec<WithheldGrantCensus> {
  static constexpr std::string_view name = "WithheldGrantCensus";
  static constexpr FieldSpec<WithheldGrantCensus> fields[] = {
      field<U64, &WithheldGrantCensus::files>("files"),
      field<List<Rec<WithheldGrantPackage>>, &WithheldGrantCensus::packages>("packages"),
  };
};

template <>
struct RecordSpec<ExtensionCoverage> {
  static constexpr std::string_view name = "ExtensionCoverage";
  static constexpr FieldSpec<ExtensionCoverage> fields[] = {
      field<Text, &ExtensionCoverage::extension>("extension"),
      field<U64, &ExtensionCoverage::files>("files"),
      field<Text, &ExtensionCoverage::state>("state"),
  };
};

template <>
struct RecordSpec<WriterBlocked> {
  static constexpr std::string_view name = "WriterBlocked";
  static constexpr FieldSpec<WriterBlocked> fields[] = {
      field<U64, &WriterBlocked::since_unix_ms>("since_unix_ms"),
      field<U64, &WriterBlocked::blocked_for_ms>("blocked_for_ms"),
      field<U32, &WriterBlocked::attempts>("attempts"),
      field<Text, &WriterBlocked::error>("error"),
      field<Text, &WriterBlocked::holder_unmeasured>("holder_unmeasured"),
  };
};

template <>
struct RecordSpec<PathClaim> {
  static constexpr std::string_view name = "PathClaim";
  static constexpr FieldSpec<PathClaim> fields[] = {
      field<Text, &PathClaim::path>("path"),
      field<Text, &PathClaim::kind>("kind"),
      field<Opt<Text>, &PathClaim::reason>("reason", kDefault),
      field<Opt<Text>, &PathClaim::claimed_by>("claimed_by", kDefault),
  };
};

template <>
struct RecordSpec<ClaimPresence> {
  static constexpr std::string_view name = "ClaimPresence";
  static constexpr FieldSpec<ClaimPresence> fields[] = {
      field<Text, &ClaimPresence::extension>("extension"),
      field<Usize, &ClaimPresence::files>("files"),
  };
};

template <>
struct RecordSpec<WorkerContainment> {
  static constexpr std::string_view name = "WorkerContainment";
  static constexpr FieldSpec<WorkerContainment> fields[] = {
      field<Text, &WorkerContainment::filesystem>("filesystem"),
      field<Text, &WorkerContainment::network>("network"),
      field<Text, &WorkerContainment::target>("target"),
      field<Text, &WorkerContainment::semantics>("semantics"),
  };
};

template <>
struct RecordSpec<ActivationDisclosure> {
  using D = ActivationDisclosure;
  static constexpr std::string_view name = "ActivationDisclosure";
  static constexpr FieldSpec<D> fields[] = {
      field<Opt<I64>, &D::active_generation>("active_generation", kObjectOnly),
      field<Opt<Text>, &D::active_activation_digest>("active_activation_digest", kObjectOnly),
      field<Opt<I64>, &D::pending_generation>("pending_generation", kObjectOnly),
      field<Opt<Text>, &D::pending_activation_digest>("pending_activation_digest", kObjectOnly),
      field<Opt<Text>, &D::pending_state>("pending_state", kObjectOnly),
      field<U64, &D::active_coverage_files>("active_coverage_files"),
      field<U64, &D::pending_activation_coverage_files>("pending_activation_coverage_files"),
      field<U64, &D::permanently_unclaimed_files>("permanently_unclaimed_files"),
      field<U64, &D::packages_rejected_by_failed_generations>("packages_rejected_by_failed_generations"),
      field<Opt<U64>, &D::runtime_quarantined_packages>("runtime_quarantined_packages", kObjectOnly),
      field<U64, &D::rollback_generations_retained>("rollback_generations_retained"),
      field<U64, &D::rollback_retention_limit>("rollback_retention_limit"),
      field<U64, &D::generations_awaiting_collection>("generations_awaiting_collection"),
      field<Opt<Rec<WorkerContainment>>, &D::worker_containment>("worker_containment", kObjectOnly),
      field<Text, &D::semantics>("semantics"),
  };
};

template <>
struct RecordSpec<DuplicatePackageId> {
  static constexpr std::string_view name = "DuplicatePackageId";
  static constexpr FieldSpec<DuplicatePackageId> fields[] = {
      field<Text, &DuplicatePackageId::package_id>("package_id"),
      field<Text, &DuplicatePackageId::active>("active"),
      field<List<Text>, &DuplicatePackageId::shadowed>("shadowed"),
  };
};

template <>
struct RecordSpec<ActivationOffer> {
  using O = ActivationOffer;
  static constexpr std::string_view name = "ActivationOffer";
  static constexpr FieldSpec<O> fields[] = {
      field<Text, &O::package_id>("package_id"),
      field<Text, &O::digest>("digest"),
      field<List<Rec<ClaimPresence>>, &O::claims_present>("claims_present"),
      field<Flag, &O::new_grant>("new_grant"),
      field<Opt<Text>, &O::parity_basis_project>("parity_basis_project", kObjectOnly),
      field<Opt<Text>, &O::parity_basis_digest>("parity_basis_digest", kObjectOnly),
      field<Opt<List<Text>>, &O::capabilities>("capabilities", kObjectOnly),
      field<Opt<List<Text>>, &O::bridges>("bridges", kObjectOnly),
      field<Opt<Text>, &O::no_parity_reason>("no_parity_reason", kObjectOnly),
      field<Text, &O::enable_command>("enable_command"),
  };
};

template <>
struct RecordSpec<SilentEnable> {
  using S = SilentEnable;
  static constexpr std::string_view name = "SilentEnable";
  static constexpr FieldSpec<S> fields[] = {
      field<Text, &S::package_id>("package_id"),
      field<Text, &S::digest>("digest"),
      field<Text, &S::basis_project_root>("basis_project_root"),
      field<Text, &S::basis_digest>("basis_digest"),
      field<List<Text>, &S::capabilities>("capabilities"),
      field<List<Text>, &S::bridges>("bridges"),
      field<Text, &S::undo_command>("undo_command"),
  };
};

template <>
struct RecordSpec<ResolveStageBudget> {
  using B = ResolveStageBudget;
  static constexpr std::string_view name = "ResolveStageBudget";
  static constexpr FieldSpec<B> fields[] = {
      field<Text, &B::stage>("stage"),
      field<U64, &B::work_estimate>("work_estimate"),
      field<U64, &B::budget>("budget"),
      field<Flag, &B::degraded>("degraded"),
      field<Text, &B::scope>("scope"),
  };
};

template <>
struct RecordSpec<ResolveProgress> {
  using P = ResolveProgress;
  static constexpr std::string_view name = "ResolveProgress";
  static constexpr FieldSpec<P> fields[] = {
      field<Flag, &P::active>("active"),
      field<U64, &P::pass_seq>("pass_seq"),
      field<Opt<Text>, &P::scope>("scope", kDefault),
      field<Opt<U64>, &P::elapsed_ms>("elapsed_ms", kDefault),
      field<Opt<U64>, &P::heartbeat_age_ms>("heartbeat_age_ms", kDefault),
      field<U64, &P::heartbeat_ticks>("heartbeat_ticks"),
      field<Opt<Text>, &P::last_completed_step>("last_completed_step", kDefault),
      field<Opt<U64>, &P::since_last_step_ms>("since_last_step_ms", kDefault),
      field<Flag, &P::cancel_requested>("cancel_requested"),
      field<List<Rec<ResolveStageBudget>>, &P::stage_budgets>("stage_budgets", kDefault),
      field<Opt<U64>, &P::last_pass_ms>("last_pass_ms", kDefault),
      field<Opt<Text>, &P::last_outcome>("last_outcome", kDefault),
      field<Text, &P::semantics>("semantics"),
  };
};

template <>
struct RecordSpec<SkippedStage> {
  static constexpr std::string_view name = "SkippedStage";
  static constexpr FieldSpec<SkippedStage> fields[] = {
      field<Text, &SkippedStage::stage>("stage"),
      field<U64, &SkippedStage::work_estimate>("work_estimate"),
      field<U64, &SkippedStage::budget>("budget"),
      field<Text, &SkippedStage::env>("env"),
  };
};

template <>
struct RecordSpec<ResolverDegradation> {
  using G = ResolverDegradation;
  static constexpr std::string_view name = "ResolverDegradation";
  static constexpr FieldSpec<G> fields[] = {
      field<Flag, &G::tier3_import_boost_skipped>("tier3_import_boost_skipped"),
      field<Opt<U64>, &G::work_budget>("work_budget", kDefault),
      field<Opt<List<Rec<SkippedStage>>>, &G::stages_skipped>("stages_skipped", kDefault),
      field<Text, &G::semantics>("semantics"),
  };
};

template <>
struct RecordSpec<KindResolution> {
  using K = KindResolution;
  static constexpr std::string_view name = "KindResolution";
  static constexpr FieldSpec<K> fields[] = {
      field<Text, &K::ref_kind>("ref_kind"),
      field<Flag, &K::qualifier_captured>("qualifier_captured"),
      field<U64, &K::refs>("refs"),
      field<U64, &K::resolved>("resolved"),
      field<F64, &K::resolved_pct>("resolved_pct"),
  };
};

template <>
struct RecordSpec<LangResolution> {
  static constexpr std::string_view name = "LangResolution";
  static constexpr FieldSpec<LangResolution> fields[] = {
      field<Text, &LangResolution::lang>("lang"),
      field<U64, &LangResolution::refs>("refs"),
      field<F64, &LangResolution::resolved_pct>("resolved_pct"),
  };
};

template <>
struct RecordSpec<BlindSymbolKind> {
  static constexpr std::string_view name = "BlindSymbolKind";
  static constexpr FieldSpec<BlindSymbolKind> fields[] = {
      field<Text, &BlindSymbolKind::lang>("lang"),
      field<Text, &BlindSymbolKind::kind>("kind"),
      field<U64, &BlindSymbolKind::symbols>("symbols"),
  };
};

template <>
struct RecordSpec<CountBasis> {
  static constexpr std::string_view name = "CountBasis";
  static constexpr FieldSpec<CountBasis> fields[] = {
      field<U64, &CountBasis::symbol_kinds_measured>("symbol_kinds_measured"),
      field<List<Rec<BlindSymbolKind>>, &CountBasis::kinds_without_use_channel>("kinds_without_use_channel"),
      field<Opt<U64>, &CountBasis::alias_qualified_refs>("alias_qualified_refs", kDefault),
  };
};

template <>
struct RecordSpec<Stats> {
  using S = Stats;
  static constexpr std::string_view name = "Stats";
  static constexpr FieldSpec<S> fields[] = {
      field<U64, &S::files>("files"),
      field<U64, &S::symbols>("symbols"),
      field<U64, &S::refs>("refs"),
      field<U64, &S::refs_resolved>("refs_resolved", kDefault),
      field<U64, &S::imports>("imports"),
      field<U64, &S::parse_errors>("parse_errors"),
      field<List<TextCount>, &S::by_lang>("by_lang"),
      field<Opt<I64>, &S::last_indexed_at>("last_indexed_at", kDefault),
      field<List<Rec<ParseErrorFile>>, &S::parse_error_files>("parse_error_files", kDefault),
      field<Opt<U64>, &S::extraction_diagnostic_files>("extraction_diagnostic_files", kDefault),
      field<Opt<Rec<WithheldGrantCensus>>, &S::withheld_grant_refusals>("withheld_grant_refusals", kDefault),
      field<Opt<Flag>, &S::tier3_degraded>("tier3_degraded", kDefault),
      field<Opt<U64>, &S::tier3_work_budget>("tier3_work_budget", kDefault),
      field<Opt<Rec<ResolverDegradation>>, &S::resolver_degradation>("resolver_degradation", kDefault),
      field<Opt<Rec<ActivationDisclosure>>, &S::plugin_activation>("plugin_activation", kDefault),
      field<Opt<Usize>, &S::packages_requested_not_installed>("packages_requested_not_installed", kDefault),
      field<Opt<List<Text>>, &S::package_signature_refusals>("package_signature_refusals", kDefault),
      field<Opt<List<Text>>, &S::package_refusals>("package_refusals", kDefault),
      field<Opt<Flag>, &S::package_set_consulted>("package_set_consulted", kDefault),
      field<Opt<List<Rec<DuplicatePackageId>>>, &S::package_duplicate_ids>("package_duplicate_ids", kDefault),
      field<Opt<List<Rec<ActivationOffer>>>, &S::activation_available>("activation_available", kDefault),
      field<Opt<List<Rec<SilentEnable>>>, &S::activation_auto_enabled>("activation_auto_enabled", kDefault),
      field<Opt<Text>, &S::activation_auto_enable_state>("activation_auto_enable_state", kDefault),
      field<Opt<List<Rec<ExtensionCoverage>>>, &S::extension_coverage>("extension_coverage", kDefault),
      field<Opt<Rec<CountBasis>>, &S::count_basis>("count_basis", kDefault),
      field<Opt<Rec<ResolveProgress>>, &S::resolve_progress>("resolve_progress", kDefault),
      field<Opt<Rec<WriterBlocked>>, &S::writer_blocked>("writer_blocked", kDefault),
      field<List<Rec<LangResolution>>, &S::lang_resolution>("lang_resolution", kDefault),
      field<List<Rec<KindResolution>>, &S::kind_resolution>("kind_resolution", kDefault),
      field<Opt<Text>, &S::state>("state", kDefault),
      field<Opt<Text>, &S::state_detail>("state_detail", kDefault),
      field<Opt<Text>, &S::root>("root", kDefault),
      field<U32, &S::schema_version>("schema_version", kDefault),
  };
};

template <>
struct RecordSpec<PathClaims> {
  using P = PathClaims;
  static constexpr std::string_view name = "PathClaims";
  static constexpr FieldSpec<P> fields[] = {
      field<List<Rec<PathClaim>>, &P::claims>("claims"),
      field<Usize, &P::packages_consulted>("packages_consulted", kDefault),
      field<Opt<Text>, &P::package_scope>("package_scope", kDefault),
      field<Opt<Usize>, &P::requested_not_installed>("requested_not_installed", kDefault),
      field<Opt<List<Text>>, &P::signature_refusals>("signature_refusals", kDefault),
      field<Opt<List<Text>>, &P::package_refusals>("package_refusals", kDefault),
      field<Opt<Text>, &P::lifecycle_state>("lifecycle_state", kDefault),
  };
};

template <>
struct RecordSpec<ExitRecord> {
  static constexpr std::string_view name = "ExitRecord";
  static constexpr FieldSpec<ExitRecord> fields[] = {
      field<U32, &ExitRecord::pid>("pid"),
      field<Text, &ExitRecord::cause>("cause"),
      field<I64, &ExitRecord::at_unix_s>("at_unix_s"),
  };
};

template <>
struct RecordSpec<LaggingPath> {
  static constexpr std::string_view name = "LaggingPath";
  static constexpr FieldSpec<LaggingPath> fields[] = {
      field<Text, &LaggingPath::path>("path"),
      field<Text, &LaggingPath::change>("change"),
  };
};

template <>
struct RecordSpec<ResolutionPending> {
  using P = ResolutionPending;
  static constexpr std::string_view name = "ResolutionPending";
  static constexpr FieldSpec<P> fields[] = {
      field<U64, &P::files_waiting>("files_waiting"),
      field<List<Text>, &P::files>("files"),
      field<Flag, &P::files_truncated>("files_truncated"),
      field<U64, &P::names_waiting>("names_waiting"),
      field<U64, &P::paths_waiting>("paths_waiting"),
  };
};

template <>
struct RecordSpec<Freshness> {
  using F = Freshness;
  static constexpr std::string_view name = "Freshness";
  static constexpr FieldSpec<F> fields[] = {
      field<Opt<Rec<ContentRevision>>, &F::content>("content", kObjectOnly),
      field<Text, &F::state>("state"),
      field<U64, &F::observed_at_ms>("observed_at_ms"),
      field<U64, &F::compared>("compared"),
      field<U64, &F::changed>("changed"),
      field<U64, &F::added>("added"),
      field<U64, &F::deleted>("deleted"),
      field<Flag, &F::incomplete>("incomplete"),
      field<Opt<List<Rec<LaggingPath>>>, &F::lagging_paths>("lagging_paths", kDefault),
      field<Flag, &F::lagging_paths_truncated>("lagging_paths_truncated", kDefault),
      field<Opt<Rec<WriterBlocked>>, &F::writer_blocked>("writer_blocked", kDefault),
      field<Opt<Rec<ResolutionPending>>, &F::resolution_pending>("resolution_pending", kDefault),
  };
};

template <>
struct RecordSpec<ActivationIdentity> {
  using A = ActivationIdentity;
  static constexpr std::string_view name = "ActivationIdentity";
  static constexpr FieldSpec<A> fields[] = {
      field<Opt<I64>, &A::active_generation>("active_generation", kObjectOnly),
      field<Opt<Text>, &A::active_activation_digest>("active_activation_digest", kObjectOnly),
      field<Opt<I64>, &A::pending_generation>("pending_generation", kObjectOnly),
      field<Opt<Text>, &A::pending_activation_digest>("pending_activation_digest", kObjectOnly),
      field<Opt<Text>, &A::pending_state>("pending_state", kObjectOnly),
  };
};

template <>
struct RecordSpec<Health> {
  static constexpr std::string_view name = "Health";
  static constexpr FieldSpec<Health> fields[] = {
      field<Opt<Text>, &Health::root>("root", kDefault),
      field<U32, &Health::schema_version>("schema_version", kDefault),
      field<Opt<Rec<ActivationIdentity>>, &Health::activation>("activation", kDefault),
      field<Opt<Text>, &Health::plugin_host_abi>("plugin_host_abi", kDefault),
  };
};

template <>
struct RecordSpec<FileResolution> {
  using R = FileResolution;
  static constexpr std::string_view name = "FileResolution";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::path>("path"),
      field<U64, &R::refs>("refs"),
      field<U64, &R::resolved>("resolved"),
      field<U64, &R::no_candidate>("no_candidate"),
      field<U64, &R::internal_missed>("internal_missed"),
      field<U64, &R::unresolved_qualified>("unresolved_qualified"),
      field<U64, &R::unresolved_bare>("unresolved_bare"),
  };
};

template <>
struct RecordSpec<FileClaim> {
  static constexpr std::string_view name = "FileClaim";
  static constexpr FieldSpec<FileClaim> fields[] = {
      field<Opt<I64>, &FileClaim::active_generation>("active_generation", kObjectOnly),
      field<Flag, &FileClaim::claimed_by_active>("claimed_by_active"),
      field<Flag, &FileClaim::claimed_by_pending>("claimed_by_pending"),
  };
};

namespace {

constexpr std::string_view kFactsVariants[] = {"accepted", "refused", "unrecognised"};
// Any tag text but the first two is the daemon's "unrecognised".
constexpr std::string_view kFactsVariantNames[] = {"Accepted", "Refused", "Unrecognised"};
constexpr TaggedEnumSpec kFactsState{"FactsState", "state", kFactsVariants, true, kFactsVariantNames};
constexpr FieldSpec<FactsRefused> kRefusedFields[] = {field<Text, &FactsRefused::detail>("detail")};

}  // namespace

Result<Stats> read_stats(nlohmann::ordered_json value) { return read_record<Stats>(value); }

Result<std::optional<FileClaim>> read_file_claim(nlohmann::ordered_json value) {
  return Opt<Rec<FileClaim>>::read(value);
}

Result<std::optional<FactsState>> read_facts_state(nlohmann::ordered_json value) {
  if (value.is_null()) return std::optional<FactsState>();
  VOSSIK_TRY_ASSIGN(TaggedValue tagged, read_tag(value, kFactsState));
  switch (tagged.variant) {
    case 0: {
      VOSSIK_TRY(read_variant<FactsAccepted>(tagged, kFactsState, {}));
      return std::optional<FactsState>(FactsAccepted{});
    }
    case 1: {
      VOSSIK_TRY_ASSIGN(FactsRefused refused, read_variant<FactsRefused>(tagged, kFactsState, kRefusedFields));
      return std::optional<FactsState>(std::move(refused));
    }
    default: {
      VOSSIK_TRY(read_variant<FactsUnrecognised>(tagged, kFactsState, {}));
      return std::optional<FactsState>(FactsUnrecognised{});
    }
  }
}

Result<std::optional<ContentRevision>> read_content_revision(nlohmann::ordered_json value) {
  return Opt<Rec<ContentRevision>>::read(value);
}

Result<std::optional<std::vector<LaggingPath>>> read_lagging_paths(nlohmann::ordered_json value) {
  return Opt<List<Rec<LaggingPath>>>::read(value);
}

Result<Freshness> read_freshness(nlohmann::ordered_json value) { return read_record<Freshness>(value); }
Result<ResolutionPending> read_resolution_pending(nlohmann::ordered_json value) {
  return read_record<ResolutionPending>(value);
}

Result<std::optional<ActivationIdentity>> read_activation_identity(nlohmann::ordered_json value) {
  return Opt<Rec<ActivationIdentity>>::read(value);
}

Result<Health> read_health(nlohmann::ordered_json value) { return read_record<Health>(value); }

Result<std::vector<FileResolution>> read_file_resolutions(nlohmann::ordered_json value) {
  return List<Rec<FileResolution>>::read(value);
}

Result<std::vector<KindResolution>> read_kind_resolutions(nlohmann::ordered_json value) {
  return List<Rec<KindResolution>>::read(value);
}

Result<std::optional<ResolverDegradation>> read_resolver_degradation(nlohmann::ordered_json value) {
  return Opt<Rec<ResolverDegradation>>::read(value);
}

Result<std::optional<ResolveProgress>> read_resolve_progress(nlohmann::ordered_json value) {
  return Opt<Rec<ResolveProgress>>::read(value);
}

Result<PathClaims> read_path_claims(nlohmann::ordered_json value) { return read_record<PathClaims>(value); }

Result<ExitRecord> parse_exit_record(std::string_view text) {
  core::JsonReadOptions options;
  options.max_depth = 127;
  // Only the record's own members are refused when repeated.
  options.on_repeated_key = [](std::span<const core::JsonPathStep> path, std::string_view) {
    return path.empty() ? core::RepeatedKey::kRefuse : core::RepeatedKey::kKeepLast;
  };
  auto parsed = core::read_json(text, options);
  if (!parsed.ok()) return Error(parsed.error().to_string());
  TextPathScope text_path;
  return read_record<ExitRecord>(parsed.value());
}

}  // namespace vossik::daemon::status
