// Readers of the symbol, search, file and text replies.
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "status/status_readers_internal.hpp"

namespace vossik::daemon::status {

namespace {

constexpr Absence kDefault = Absence::kDefault;
constexpr Absence kObjectOnly = Absence::kObjectOnly;

// A count the daemon writes unsigned into a signed record member.
struct U64Signed {
  using type = std::int64_t;
  static Result<type> read(Json& v) {
    VOSSIK_TRY_ASSIGN(std::uint64_t n, U64::read(v));
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(v, "u64");
    return static_cast<std::int64_t>(n);
  }
};

}  // namespace

template <>
struct FlattenedSpec<SymbolRow> {
  using R = SymbolRow;
  static constexpr std::string_view name = "SymbolRow";
  static constexpr FieldSpec<R> fields[] = {
      field<Opt<I64>, &R::id>("id", kDefault),
      field<Text, &R::name>("name"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::lang>("lang"),
      field<Text, &R::path>("path"),
      field<U32, &R::start_line>("start_line"),
      field<U32, &R::start_col>("start_col"),
      field<U32, &R::end_line>("end_line"),
      field<U32, &R::end_col>("end_col"),
      field<Opt<Text>, &R::signature>("signature", kDefault),
      field<Opt<Text>, &R::doc>("doc", kDefault),
      field<Opt<I64>, &R::parent_id>("parent_id", kDefault),
      field<Opt<Text>, &R::container_name>("container_name", kDefault),
      field<Opt<Text>, &R::qualified_name>("qualified_name", kDefault),
      field<Opt<Text>, &R::visibility>("visibility", kDefault),
      field<Opt<Text>, &R::module>("module", kDefault),
      field<Opt<U64Signed>, &R::ref_count>("ref_count", kDefault),
      field<Opt<Text>, &R::stable_handle>("stable_handle", kDefault),
  };
  static constexpr FieldSpec<R> group[] = {
      field<Opt<U64>, &R::name_fallback_count>("name_fallback_count", kDefault),
      field<Opt<Text>, &R::name_fallback_unmeasured>("name_fallback_unmeasured", kDefault),
      field<Opt<U64>, &R::name_fallback_shape_excluded>("name_fallback_shape_excluded", kDefault),
  };
};

namespace {

using SymbolRowKind = Flat<SymbolRow>;

constexpr std::string_view kTierVariants[] = {"served", "refused"};
constexpr std::string_view kTierVariantNames[] = {"Served", "Refused"};
constexpr TaggedEnumSpec kTokenTier{"TokenTier", "state", kTierVariants, false, kTierVariantNames};
constexpr FieldSpec<TokenTierServed> kServedFields[] = {
    field<Text, &TokenTierServed::matched_by>("matched_by"),
    field<U64, &TokenTierServed::names>("names"),
};
constexpr FieldSpec<TokenTierRefused> kRefusedTierFields[] = {
    field<Text, &TokenTierRefused::matched_by>("matched_by"),
    field<Text, &TokenTierRefused::bound>("bound"),
    field<U64, &TokenTierRefused::matched>("matched"),
    field<U64, &TokenTierRefused::cap>("cap"),
};

struct TokenTierKind {
  using type = TokenTier;
  static Result<type> read(Json& v) { return decode_token_tier(std::move(v)); }
};

// One [name, kind, start_line] triple of `symbol_names`.
struct NameTriple {
  using type = SymbolName;
  static Result<type> read(Json& v) {
    VOSSIK_TRY_ASSIGN(auto t, (Tuple<Text, Text, U32>::read(v)));
    return SymbolName{std::move(std::get<0>(t)), std::move(std::get<1>(t)), std::get<2>(t)};
  }
};

struct ReferencedEntry {
  using type = ReferencedSymbol;
  static Result<type> read(Json& v) {
    VOSSIK_TRY_ASSIGN(auto t, (Tuple<Text, Text, U64>::read(v)));
    return ReferencedSymbol{std::move(std::get<0>(t)), std::move(std::get<1>(t)), std::get<2>(t)};
  }
};

struct ClaimKind {
  using type = std::optional<FileClaim>;
  static Result<type> read(Json& v) { return read_file_claim(std::move(v)); }
};

struct FactsKind {
  using type = std::optional<FactsState>;
  static Result<type> read(Json& v) { return read_facts_state(std::move(v)); }
};

}  // namespace

template <>
struct RecordSpec<SymbolSearch> {
  using R = SymbolSearch;
  static constexpr std::string_view name = "SymbolSearch";
  static constexpr FieldSpec<R> fields[] = {
      field<List<SymbolRowKind>, &R::rows>("rows"),
      field<U64, &R::total>("total"),
      field<Opt<TokenTierKind>, &R::tier>("tier", kDefault),
  };
};

template <>
struct RecordSpec<HandleCandidate> {
  using R = HandleCandidate;
  static constexpr std::string_view name = "HandleCandidate";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::symbol_id>("symbol_id"),
      field<Text, &R::name>("name"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::path>("path"),
      field<U32, &R::start_line>("start_line"),
      field<Opt<Text>, &R::signature>("signature", kObjectOnly),
  };
};

template <>
struct RecordSpec<HandleResolution> {
  using R = HandleResolution;
  static constexpr std::string_view name = "HandleResolution";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::status>("status"),
      field<Opt<I64>, &R::symbol_id>("symbol_id", kObjectOnly),
      field<Opt<Text>, &R::evidence>("evidence", kObjectOnly),
      field<List<Rec<HandleCandidate>>, &R::candidates>("candidates", kDefault),
  };
};

template <>
struct RecordSpec<SymbolNames> {
  using R = SymbolNames;
  static constexpr std::string_view name = "SymbolNames";
  static constexpr FieldSpec<R> fields[] = {
      field<Flag, &R::file_found>("file_found"),
      field<Flag, &R::parse_error>("parse_error", kDefault),
      field<List<NameTriple>, &R::names>("names", kDefault),
  };
};

template <>
struct FlattenedSpec<OverlapSymbol> {
  using R = OverlapSymbol;
  static constexpr std::string_view name = "OverlapSymbol";
  static constexpr FieldSpec<R> fields[] = {
      field<SymbolRowKind, &R::symbol>("symbol"),
  };
  static constexpr FieldSpec<R> group[] = {
      field<U64, &R::direct_callers>("direct_callers", kDefault),
      field<Opt<Text>, &R::direct_callers_unmeasured>("direct_callers_unmeasured", kDefault),
  };
};

template <>
struct RecordSpec<FileOverlap> {
  using R = FileOverlap;
  static constexpr std::string_view name = "FileOverlap";
  static constexpr FieldSpec<R> fields[] = {
      field<Flag, &R::file_found>("file_found"),
      field<I64, &R::mtime_ns>("mtime_ns", kDefault),
      field<Flag, &R::is_code>("is_code", kDefault),
      field<Opt<List<U8>>, &R::content_hash>("content_hash", kDefault),
      field<ClaimKind, &R::claim>("claim", kDefault),
      field<Opt<List<Text>>, &R::extraction_diagnostics>("extraction_diagnostics", kDefault),
      field<FactsKind, &R::facts>("facts", kDefault),
      field<List<Flat<OverlapSymbol>>, &R::symbols>("symbols", kDefault),
  };
};

template <>
struct RecordSpec<RankedSymbol> {
  using R = RankedSymbol;
  static constexpr std::string_view name = "RankedSymbol";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::id>("id"),
      field<Text, &R::name>("name"),
      field<Text, &R::kind>("kind"),
      field<Text, &R::path>("path"),
      field<U32, &R::start_line>("start_line"),
      field<Opt<Text>, &R::signature>("signature", kDefault),
      field<Opt<Text>, &R::qualified_name>("qualified_name", kDefault),
      field<F64, &R::score>("score", kDefault),
  };
};

template <>
struct RecordSpec<FileRow> {
  using R = FileRow;
  static constexpr std::string_view name = "FileRow";
  static constexpr FieldSpec<R> fields[] = {
      field<I64, &R::id>("id"),
      field<Text, &R::path>("path"),
      field<Text, &R::lang>("lang"),
      field<I64, &R::size>("size"),
  };
};

template <>
struct RecordSpec<FileListRow> {
  using R = FileListRow;
  static constexpr std::string_view name = "FileListRow";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::path>("path"),
      field<Text, &R::lang>("lang"),
      field<Text, &R::kind>("kind"),
      field<I64, &R::symbols>("symbols"),
  };
};

template <>
struct RecordSpec<EnclosingSymbol> {
  using R = EnclosingSymbol;
  static constexpr std::string_view name = "EnclosingSymbol";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::name>("name"),
      field<Text, &R::kind>("kind"),
      field<U32, &R::start_line>("start_line"),
  };
};

template <>
struct RecordSpec<MatchEnclosure> {
  using R = MatchEnclosure;
  static constexpr std::string_view name = "MatchEnclosure";
  static constexpr FieldSpec<R> fields[] = {
      field<U32, &R::line>("line"),
      field<Opt<Rec<EnclosingSymbol>>, &R::symbol>("symbol", kDefault),
  };
};

template <>
struct RecordSpec<MatchLine> {
  using R = MatchLine;
  static constexpr std::string_view name = "MatchLine";
  static constexpr FieldSpec<R> fields[] = {
      field<U32, &R::line>("line"),
      field<Text, &R::text>("text"),
      field<Flag, &R::text_truncated>("text_truncated", kDefault),
  };
};

template <>
struct RecordSpec<FileMatches> {
  using R = FileMatches;
  static constexpr std::string_view name = "FileMatches";
  static constexpr FieldSpec<R> fields[] = {
      field<U32, &R::count>("count"),
      field<List<U32>, &R::lines>("lines"),
      field<Flag, &R::lines_truncated>("lines_truncated"),
      field<Opt<List<Rec<MatchLine>>>, &R::line_text>("line_text", kDefault),
      field<Opt<Text>, &R::line_text_unavailable>("line_text_unavailable", kDefault),
      field<Opt<List<Rec<MatchEnclosure>>>, &R::enclosing>("enclosing", kDefault),
      field<Opt<Text>, &R::enclosing_unavailable>("enclosing_unavailable", kDefault),
  };
};

template <>
struct RecordSpec<TextHit> {
  using R = TextHit;
  static constexpr std::string_view name = "TextHit";
  static constexpr FieldSpec<R> fields[] = {
      field<Text, &R::path>("path"),
      field<Text, &R::lang>("lang"),
      field<Text, &R::kind>("kind"),
      field<U32, &R::line>("line"),
      field<Text, &R::snippet>("snippet"),
      field<Opt<Rec<FileMatches>>, &R::matches_in_file>("matches_in_file", kDefault),
      field<Opt<Text>, &R::matches_in_file_unmeasured>("matches_in_file_unmeasured", kDefault),
      field<Opt<U32>, &R::snippet_line>("snippet_line", kDefault),
  };
};

namespace {

// [rows, total] with its exact length.
template <class Page, class RowKind>
Result<Page> read_page(Json& v) {
  VOSSIK_TRY_ASSIGN(auto pair, (Tuple<List<RowKind>, U64>::read(v)));
  Page page;
  page.rows = std::move(std::get<0>(pair));
  page.total = std::get<1>(pair);
  return page;
}

}  // namespace

Result<SymbolRow> decode_symbol_row(ReplyJson value) { return read_flattened<SymbolRow>(value); }
Result<std::vector<SymbolRow>> decode_symbol_rows(ReplyJson value) { return List<SymbolRowKind>::read(value); }
Result<std::optional<SymbolRow>> decode_optional_symbol(ReplyJson value) {
  return Opt<SymbolRowKind>::read(value);
}
Result<std::vector<std::optional<SymbolRow>>> decode_optional_symbols(ReplyJson value) {
  return List<Opt<SymbolRowKind>>::read(value);
}
Result<SymbolPage> decode_symbol_page(ReplyJson value) { return read_page<SymbolPage, SymbolRowKind>(value); }

Result<TokenTier> decode_token_tier(ReplyJson value) {
  VOSSIK_TRY_ASSIGN(TaggedValue tagged, read_tag(value, kTokenTier));
  if (tagged.variant == 0) {
    VOSSIK_TRY_ASSIGN(TokenTierServed served, read_variant<TokenTierServed>(tagged, kTokenTier, kServedFields));
    return TokenTier(std::move(served));
  }
  VOSSIK_TRY_ASSIGN(TokenTierRefused refused,
                    read_variant<TokenTierRefused>(tagged, kTokenTier, kRefusedTierFields));
  return TokenTier(std::move(refused));
}

Result<SymbolSearch> decode_symbol_search(ReplyJson value) { return read_record<SymbolSearch>(value); }
Result<HandleCandidate> decode_handle_candidate(ReplyJson value) { return read_record<HandleCandidate>(value); }
Result<std::vector<HandleCandidate>> decode_handle_candidates(ReplyJson value) {
  return List<Rec<HandleCandidate>>::read(value);
}
Result<HandleResolution> decode_handle_resolution(ReplyJson value) { return read_record<HandleResolution>(value); }
Result<SymbolNames> decode_symbol_names(ReplyJson value) { return read_record<SymbolNames>(value); }
Result<std::optional<std::vector<std::uint8_t>>> decode_content_hash(ReplyJson value) {
  return Opt<List<U8>>::read(value);
}
Result<OverlapSymbol> decode_overlap_symbol(ReplyJson value) { return read_flattened<OverlapSymbol>(value); }
Result<std::vector<OverlapSymbol>> decode_overlap_symbols(ReplyJson value) {
  return List<Flat<OverlapSymbol>>::read(value);
}
Result<FileOverlap> decode_file_overlap(ReplyJson value) { return read_record<FileOverlap>(value); }
Result<std::vector<RankedSymbol>> decode_ranked_symbols(ReplyJson value) {
  return List<Rec<RankedSymbol>>::read(value);
}
Result<std::vector<FileRow>> decode_file_rows(ReplyJson value) { return List<Rec<FileRow>>::read(value); }
Result<std::vector<ReferencedSymbol>> decode_referenced_symbols(ReplyJson value) {
  return List<ReferencedEntry>::read(value);
}

Result<TextHit> decode_text_hit(ReplyJson value) { return read_record<TextHit>(value); }
Result<std::optional<FileMatches>> decode_file_matches(ReplyJson value) { return Opt<Rec<FileMatches>>::read(value); }
Result<MatchLine> decode_match_line(ReplyJson value) { return read_record<MatchLine>(value); }
Result<std::optional<std::vector<MatchLine>>> decode_match_lines(ReplyJson value) {
  return Opt<List<Rec<MatchLine>>>::read(value);
}
Result<MatchEnclosure> decode_match_enclosure(ReplyJson value) { return read_record<MatchEnclosure>(value); }
Result<std::optional<std::vector<MatchEnclosure>>> decode_match_enclosures(ReplyJson value) {
  return Opt<List<Rec<MatchEnclosure>>>::read(value);
}
Result<std::optional<EnclosingSymbol>> decode_enclosing_symbol(ReplyJson value) {
  return Opt<Rec<EnclosingSymbol>>::read(value);
}
Result<TextHitPage> decode_text_hit_page(ReplyJson value) { return read_page<TextHitPage, Rec<TextHit>>(value); }
Result<FileListPage> decode_file_list_page(ReplyJson value) {
  return read_page<FileListPage, Rec<FileListRow>>(value);
}

}  // namespace vossik::daemon::status
