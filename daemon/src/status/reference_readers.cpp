// Readers of the reference and import replies: rows, counts, the current
// object forms and the positional pages.
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace vossik::daemon::status {

namespace {

constexpr Absence kDefault = Absence::kDefault;
constexpr Absence kObjectOnly = Absence::kObjectOnly;

}  // namespace

template <>
struct RecordSpec<RefInfluence> {
  using R = RefInfluence;
  static constexpr std::string_view name = "RefInfluence";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::class_name>("class"),
      field<Opt<Text>, &R::component>("component", kDefault),
  };
};

template <>
struct RecordSpec<RefRow> {
  using R = RefRow;
  static constexpr std::string_view name = "RefRow";
  // The array form may stop after `snippet`; the later members take their defaults.
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::file>("file"),
      field<U32, &R::line>("line"),
      field<U32, &R::col>("col"),
      field<U32, &R::end_line>("end_line"),
      field<U32, &R::end_col>("end_col"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::name>("name"),
      field<Opt<Text>, &R::snippet>("snippet", kObjectOnly),
      field<Opt<I64>, &R::target_id>("target_id", kDefault),
      field<Text, &R::resolution>("resolution", kDefault),
      field<U32, &R::roles>("roles", kDefault),
      field<Opt<Flag>, &R::name_asserted>("name_asserted", kDefault),
      field<Opt<Flag>, &R::in_test>("in_test", kDefault),
      field<Opt<Text>, &R::qualifier>("qualifier", kDefault),
      field<Opt<Text>, &R::resolved_by>("resolved_by", kDefault),
      field<Opt<Rec<RefInfluence>>, &R::influence>("influence", kDefault),
  };
};

template <>
struct RecordSpec<RefCounts> {
  using R = RefCounts;
  static constexpr std::string_view name = "RefCounts";
  static constexpr FieldSpec<R> fields[] = {
      field<U64, &R::visible_total>("visible_total"),
      field<Opt<U64>, &R::visible_resolved>("visible_resolved", kDefault),
      field<U64, &R::excluded_total>("excluded_total"),
      field<Opt<U64>, &R::excluded_resolved>("excluded_resolved", kDefault),
      field<Opt<U64>, &R::excluded_name_fallback>("excluded_name_fallback", kDefault),
      field<Opt<U64>, &R::page_name_asserted>("page_name_asserted", kDefault),
  };
};

template <>
struct RecordSpec<RefsReply> {
  using R = RefsReply;
  static constexpr std::string_view name = "RefsReply";
  static constexpr FieldSpec<R> fields[] = {
      field<List<Rec<RefRow>>, &R::rows>("rows"),
      field<Opt<Rec<RefRow>>, &R::definition>("definition", kDefault),
      field<Rec<RefCounts>, &R::counts>("counts"),
  };
};

template <>
struct RecordSpec<CallersReply> {
  using R = CallersReply;
  static constexpr std::string_view name = "CallersReply";
  static constexpr FieldSpec<R> fields[] = {
      field<List<Rec<RefRow>>, &R::rows>("rows"),
      field<Rec<RefCounts>, &R::counts>("counts"),
  };
};

template <>
struct RecordSpec<ImportRow> {
  using R = ImportRow;
  static constexpr std::string_view name = "ImportRow";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::file>("file"),
      field<Text, &R::module>("module"),
      field<Opt<Text>, &R::alias>("alias", kObjectOnly),
      field<U32, &R::line>("line"),
  };
};

template <>
struct RecordSpec<ScopeAmbiguity> {
  using R = ScopeAmbiguity;
  static constexpr std::string_view name = "ScopeAmbiguity";
  static constexpr FieldSpec<R> fields[] = {
      field<U64, &R::dropped_importers>("dropped_importers"),
      field<List<Text>, &R::ambiguous_keys>("ambiguous_keys"),
      field<List<Text>, &R::declaring_package_roots>("declaring_package_roots"),
      field<U64, &R::declaring_files>("declaring_files"),
  };
};

template <>
struct RecordSpec<ImportersReply> {
  using R = ImportersReply;
  static constexpr std::string_view name = "ImportersReply";
  static constexpr FieldSpec<R> fields[] = {
      field<List<Rec<ImportRow>>, &R::rows>("rows"),
      field<U64, &R::total>("total"),
      field<Opt<Rec<ScopeAmbiguity>>, &R::scope_ambiguity>("scope_ambiguity", kDefault),
      field<Flag, &R::scope_unmeasured>("scope_unmeasured", kDefault),
  };
};

template <>
struct RecordSpec<UseHandle> {
  using R = UseHandle;
  static constexpr std::string_view name = "UseHandle";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::path>("path"),
      field<U32, &R::line>("line"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::role>("role"),
      field<Opt<Text>, &R::symbol>("symbol", kDefault),
  };
};

Result<RefRow> decode_ref_row(ReplyJson value) { return read_record<RefRow>(value); }
Result<std::vector<RefRow>> decode_ref_rows(ReplyJson value) { return List<Rec<RefRow>>::read(value); }
Result<std::optional<RefInfluence>> decode_ref_influence(ReplyJson value) {
  return Opt<Rec<RefInfluence>>::read(value);
}
Result<RefCounts> decode_ref_counts(ReplyJson value) { return read_record<RefCounts>(value); }

Result<RefsReply> decode_refs_reply_object(ReplyJson value) {
  if (!value.is_object()) return invalid_type(value, "struct RefsReply");
  return read_record<RefsReply>(value);
}

Result<CallersReply> decode_callers_reply_object(ReplyJson value) {
  if (!value.is_object()) return invalid_type(value, "struct CallersReply");
  return read_record<CallersReply>(value);
}

Result<RefsTriple> decode_refs_triple(ReplyJson value) {
  VOSSIK_TRY_ASSIGN(auto t, (Tuple<List<Rec<RefRow>>, Opt<Rec<RefRow>>, U64>::read(value)));
  return RefsTriple{std::move(std::get<0>(t)), std::move(std::get<1>(t)), std::get<2>(t)};
}

Result<CalleesPage> decode_edges_triple(ReplyJson value) {
  VOSSIK_TRY_ASSIGN(auto t, (Tuple<List<Rec<RefRow>>, U64, U64>::read(value)));
  return CalleesPage{std::move(std::get<0>(t)), std::get<1>(t), std::get<2>(t), std::nullopt, std::nullopt};
}

Result<ImportRow> decode_import_row(ReplyJson value) { return read_record<ImportRow>(value); }
Result<std::vector<ImportRow>> decode_import_rows(ReplyJson value) { return List<Rec<ImportRow>>::read(value); }

Result<ImportPage> decode_import_page(ReplyJson value) {
  VOSSIK_TRY_ASSIGN(auto t, (Tuple<List<Rec<ImportRow>>, U64>::read(value)));
  return ImportPage{std::move(std::get<0>(t)), std::get<1>(t)};
}

Result<ImportersReply> decode_importers_reply_object(ReplyJson value) {
  if (!value.is_object()) return invalid_type(value, "struct ImportersReply");
  return read_record<ImportersReply>(value);
}

Result<UseHandle> decode_use_handle(ReplyJson value) { return read_record<UseHandle>(value); }
Result<std::vector<UseHandle>> decode_use_handles(ReplyJson value) { return List<Rec<UseHandle>>::read(value); }

}  // namespace vossik::daemon::status
