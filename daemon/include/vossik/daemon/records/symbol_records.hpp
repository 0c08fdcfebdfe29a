// Result records of the symbol, file, import and text queries, each with
// its wire form (`wire_fields.hpp`): member order is the wire order;
// `std::optional` marks a value that may be absent, and the table says
// whether absence is null or no member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// SymbolPage, SymbolSearch and OverlapSymbol each embed this row, so a change to it or to its
// table reaches all three replies. The numeric members without `std::optional` start at 0, which
// gives a row built in code defined positions before anything fills them.
struct SymbolRow {
  // Test the optional before using the id as a key. An absent id is a state of its own and differs
  // from an id of 0.
  std::optional<std::int64_t> id;  // absent for a row that stands for an import statement
  std::string name;
  std::string kind;
  std::string lang;
  std::string path;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  std::optional<std::string> signature;
  std::optional<std::string> doc;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> container_name;
  std::optional<std::string> qualified_name;
  std::optional<std::string> visibility;
  std::optional<std::string> module;
  std::optional<std::int64_t> ref_count;
  // These three members travel as one flattened group. Each is optional on its own and the type
  // does not tie them together, so a reader has to test each one. The unmeasured member holds
  // text, not a flag.
  std::optional<std::uint64_t> name_fallback_count;
  std::optional<std::string> name_fallback_unmeasured;
  std::optional<std::uint64_t> name_fallback_shape_excluded;
  std::optional<std::string> stable_handle;
};

// `R` comes from the WireTable base and names the record itself. It can be used unqualified
// because this is a full specialization, whose base does not depend on a template parameter.
template <>
struct WireRecord<SymbolRow> : WireTable<SymbolRow> {
  static constexpr std::string_view name = "SymbolRow";
  // The name-fallback counts are a group a reader takes after the row's own members.
  static constexpr WireForm form = WireForm::kFlattened;
  // Two kinds of absence meet in this table. With `kAlways` an absent value still has its member,
  // holding null: a row without a doc carries "doc": null. With `kOmitAbsent` the member is left
  // out, so a row without visibility has no "visibility" at all. `ref_count` is signed in memory
  // but is read through `read_as::Unsigned`, which keeps the wire value a non-negative count.
  static constexpr auto fields = std::tuple{
      field<&R::id>("id", kAlways, kMissingIsDefault),
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::lang>("lang"),
      field<&R::path>("path"),
      field<&R::start_line>("start_line"),
      field<&R::start_col>("start_col"),
      field<&R::end_line>("end_line"),
      field<&R::end_col>("end_col"),
      field<&R::signature>("signature", kAlways, kMissingIsDefault),
      field<&R::doc>("doc", kAlways, kMissingIsDefault),
      field<&R::parent_id>("parent_id", kAlways, kMissingIsDefault),
      field<&R::container_name>("container_name", kAlways, kMissingIsDefault),
      field<&R::qualified_name>("qualified_name", kAlways, kMissingIsDefault),
      field<&R::visibility>("visibility", kOmitAbsent),
      field<&R::module>("module", kAlways, kMissingIsDefault),
      field<&R::ref_count, read_as::Unsigned>("ref_count", kAlways, kMissingIsDefault),
      field<&R::name_fallback_count>("name_fallback_count", kOmitAbsent).flattened(),
      field<&R::name_fallback_unmeasured>("name_fallback_unmeasured", kOmitAbsent).flattened(),
      field<&R::name_fallback_shape_excluded>("name_fallback_shape_excluded", kOmitAbsent).flattened(),
      field<&R::stable_handle>("stable_handle", kOmitAbsent),
  };
};

struct SymbolPage {
  std::vector<SymbolRow> rows;
  // Carried apart from the rows and not derived from them, so do not assume that it equals
  // `rows.size()`.
  std::uint64_t total = 0;
};

template <>
struct WireRecord<SymbolPage> : WireTable<SymbolPage> {
  static constexpr std::string_view name = "SymbolPage";
  // With no member names on the wire, position alone identifies a value. An empty page is [[], 0],
  // and swapping the two entries of the table would change the format without any compile error
  // here.
  static constexpr WireForm form = WireForm::kPositional;  // [rows, total]
  static constexpr auto fields = std::tuple{field<&R::rows>("rows"), field<&R::total>("total")};
};

// Unlike SymbolRow, the id is not optional here, so this record has no way to express a row
// without one.
struct RankedSymbol {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::optional<std::string> signature;
  std::optional<std::string> qualified_name;
  double score = 0;
};

template <>
struct WireRecord<RankedSymbol> : WireTable<RankedSymbol> {
  static constexpr std::string_view name = "RankedSymbol";
  // `signature`, `qualified_name` and `score` may be missing on read and then keep their defaults.
  // A score of 0 can therefore also mean that none was sent.
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::path>("path"),
      field<&R::start_line>("start_line"),
      field<&R::signature>("signature", kAlways, kMissingIsDefault),
      field<&R::qualified_name>("qualified_name", kAlways, kMissingIsDefault),
      field<&R::score>("score", kAlways, kMissingIsDefault),
  };
};

struct FileRow {
  std::int64_t id = 0;
  std::string path;
  std::string lang;
  std::int64_t size = 0;
};

template <>
struct WireRecord<FileRow> : WireTable<FileRow> {
  static constexpr std::string_view name = "FileRow";
  // No field has an absence rule, and the record holds no optional, so all four members are
  // expected on read.
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::path>("path"),
      field<&R::lang>("lang"),
      field<&R::size>("size"),
  };
};

// Has no id, unlike FileRow, so the path is what a caller has to identify the file by.
struct FileListRow {
  std::string path;
  std::string lang;
  std::string kind;
  std::int64_t symbols = 0;
};

template <>
struct WireRecord<FileListRow> : WireTable<FileListRow> {
  static constexpr std::string_view name = "FileListRow";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::lang>("lang"),
      field<&R::kind>("kind"),
      field<&R::symbols>("symbols"),
  };
};

struct FileListPage {
  std::vector<FileListRow> rows;
  std::uint64_t total = 0;
};

template <>
struct WireRecord<FileListPage> : WireTable<FileListPage> {
  static constexpr std::string_view name = "FileListPage";
  // The same two-place layout as SymbolPage, so the order of the table below must stay rows first,
  // then total.
  static constexpr WireForm form = WireForm::kPositional;  // [rows, total]
  static constexpr auto fields = std::tuple{field<&R::rows>("rows"), field<&R::total>("total")};
};

struct ImportRow {
  std::string file;
  std::string module;
  // Absent and empty are different values: an absent alias goes out as null, an empty one as an
  // empty string.
  std::optional<std::string> alias;
  std::uint32_t line = 0;
};

template <>
struct WireRecord<ImportRow> : WireTable<ImportRow> {
  static constexpr std::string_view name = "ImportRow";
  // `alias` takes `kMissingInObject`, not the `kMissingIsDefault` that the optional members of
  // SymbolRow use. The two are separate read rules, so do not copy a field line from one table to
  // the other without checking which one applies.
  static constexpr auto fields = std::tuple{
      field<&R::file>("file"),
      field<&R::module>("module"),
      field<&R::alias>("alias", kAlways, kMissingInObject),
      field<&R::line>("line"),
  };
};

struct ImportPage {
  std::vector<ImportRow> rows;
  std::uint64_t total = 0;
};

template <>
struct WireRecord<ImportPage> : WireTable<ImportPage> {
  static constexpr std::string_view name = "ImportPage";
  static constexpr WireForm form = WireForm::kPositional;  // [rows, total]
  // ImportersReply holds the same rows and total but writes them through its own table, so a
  // change here does not carry over to it.
  static constexpr auto fields = std::tuple{field<&R::rows>("rows"), field<&R::total>("total")};
};

struct TokenTierServed {
  std::string matched_by;
  std::uint64_t names = 0;
};
// The order of the alternatives in TokenTier matters. A default-constructed TokenTier holds
// TokenTierServed, the first one, and the tag list of the variant follows the same order.
struct TokenTierRefused {
  std::string matched_by;
  std::string bound;
  std::uint64_t matched = 0;
  std::uint64_t cap = 0;
};
using TokenTier = std::variant<TokenTierServed, TokenTierRefused>;

template <>
struct WireRecord<TokenTierServed> : WireTable<TokenTierServed> {
  static constexpr std::string_view name = "Served";
  static constexpr auto fields = std::tuple{field<&R::matched_by>("matched_by"), field<&R::names>("names")};
};
template <>
struct WireRecord<TokenTierRefused> : WireTable<TokenTierRefused> {
  // FactsRefused uses the same name, so `name` does not identify a record type uniquely.
  static constexpr std::string_view name = "Refused";
  static constexpr auto fields = std::tuple{
      field<&R::matched_by>("matched_by"),
      field<&R::bound>("bound"),
      field<&R::matched>("matched"),
      field<&R::cap>("cap"),
  };
};
template <>
struct WireVariant<TokenTier> {
  static constexpr std::string_view name = "TokenTier";
  static constexpr std::string_view tag = "state";
  // Parallel to the alternatives of TokenTier: index 0 is TokenTierServed with "served", index 1
  // is TokenTierRefused with "refused". Reordering one list without the other would attach a tag
  // to the wrong payload.
  static constexpr std::string_view tags[] = {"served", "refused"};
  // An unknown state is not turned into TokenTierRefused, whose fields it could not be expected to
  // carry. FactsState makes the opposite choice.
  static constexpr bool last_catches_all = false;
};

struct SymbolSearch {
  std::vector<SymbolRow> rows;
  std::uint64_t total = 0;
  // Being able to leave this member out is what sets the record apart from SymbolPage, whose
  // positional form has a fixed place for each value.
  std::optional<TokenTier> tier;
};

template <>
struct WireRecord<SymbolSearch> : WireTable<SymbolSearch> {
  static constexpr std::string_view name = "SymbolSearch";
  // Sets no `form`, so the default of WireTable applies instead of the positional layout used for
  // pages.
  static constexpr auto fields = std::tuple{
      field<&R::rows>("rows"),
      field<&R::total>("total"),
      field<&R::tier>("tier", kOmitAbsent),
  };
};

struct ScopeAmbiguity {
  std::uint64_t dropped_importers = 0;
  std::vector<std::string> ambiguous_keys;
  std::vector<std::string> declaring_package_roots;
  // A count of its own, not the size of either list above, so it has to be filled in separately.
  std::uint64_t declaring_files = 0;
};

template <>
struct WireRecord<ScopeAmbiguity> : WireTable<ScopeAmbiguity> {
  static constexpr std::string_view name = "ScopeAmbiguity";
  static constexpr auto fields = std::tuple{
      field<&R::dropped_importers>("dropped_importers"),
      field<&R::ambiguous_keys>("ambiguous_keys"),
      field<&R::declaring_package_roots>("declaring_package_roots"),
      field<&R::declaring_files>("declaring_files"),
  };
};

// `importers_of_file`: the page, and the census that `scope_disclosure`
// asks for.
struct ImportersReply {
  std::vector<ImportRow> rows;
  std::uint64_t total = 0;
  // Absence alone does not say why there is no census. Read it together with `scope_unmeasured`.
  std::optional<ScopeAmbiguity> scope_ambiguity;
  bool scope_unmeasured = false;
};

template <>
struct WireRecord<ImportersReply> : WireTable<ImportersReply> {
  static constexpr std::string_view name = "ImportersReply";
  // `kOmitFalse` drops the flag when it is false, so a reply with neither a census nor the flag
  // carries just its rows and total. The writer has to set the flag for a reader to see it.
  static constexpr auto fields = std::tuple{
      field<&R::rows>("rows"),
      field<&R::total>("total"),
      field<&R::scope_ambiguity>("scope_ambiguity", kOmitAbsent),
      field<&R::scope_unmeasured>("scope_unmeasured", kOmitFalse),
  };
};

struct SymbolName {
  std::string name;
  std::string kind;
  // Wider in memory than on the wire: the table reads it through `read_as::U32`, so the accepted
  // range is 0 to 4294967295 although the member could hold more.
  std::int64_t start_line = 0;
};

template <>
struct WireRecord<SymbolName> : WireTable<SymbolName> {
  static constexpr std::string_view name = "SymbolName";
  // ReferencedSymbol has the same shape, a name, a kind and a number, but its number is a
  // reference count. Nothing in the array tells them apart, so the reader must know which record
  // it expects.
  static constexpr WireForm form = WireForm::kPositional;  // [name, kind, start_line]
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::start_line, read_as::U32>("start_line"),
  };
};

struct SymbolNames {
  bool file_found = false;
  bool parse_error = false;
  // An empty list is ambiguous by itself. Check `file_found` and `parse_error` before concluding
  // that a file has no symbols.
  std::vector<SymbolName> names;
};

template <>
struct WireRecord<SymbolNames> : WireTable<SymbolNames> {
  static constexpr std::string_view name = "SymbolNames";
  // Just `file_found` is required on read. A reply that holds only "file_found": false decodes to
  // no parse error and an empty list.
  static constexpr auto fields = std::tuple{
      field<&R::file_found>("file_found"),
      field<&R::parse_error>("parse_error", kAlways, kMissingIsDefault),
      field<&R::names>("names", kAlways, kMissingIsDefault),
  };
};

struct FileClaim {
  // Absent means no generation value, which is distinct from a generation numbered 0.
  std::optional<std::int64_t> active_generation;
  bool claimed_by_active = false;
  bool claimed_by_pending = false;
};

template <>
struct WireRecord<FileClaim> : WireTable<FileClaim> {
  static constexpr std::string_view name = "FileClaim";
  static constexpr auto fields = std::tuple{
      field<&R::active_generation>("active_generation", kAlways, kMissingInObject),
      field<&R::claimed_by_active>("claimed_by_active"),
      field<&R::claimed_by_pending>("claimed_by_pending"),
  };
};

// An empty struct, because the tag says everything. The separate type lets the variant tell this
// state from FactsUnrecognised, which is empty too. As the first alternative it is also what a
// default-constructed FactsState holds.
struct FactsAccepted {};
struct FactsRefused {
  std::string detail;
};
// Has no member for the tag text, so the text that led here is lost after decoding and cannot be
// reported or written back.
struct FactsUnrecognised {};
using FactsState = std::variant<FactsAccepted, FactsRefused, FactsUnrecognised>;

template <>
struct WireRecord<FactsAccepted> : WireTable<FactsAccepted> {
  static constexpr std::string_view name = "Accepted";
  // An empty tuple is still needed as the table: it deduces to `std::tuple<>`, a record with no
  // fields.
  static constexpr auto fields = std::tuple{};
};
template <>
struct WireRecord<FactsRefused> : WireTable<FactsRefused> {
  static constexpr std::string_view name = "Refused";
  static constexpr auto fields = std::tuple{field<&R::detail>("detail")};
};
template <>
struct WireRecord<FactsUnrecognised> : WireTable<FactsUnrecognised> {
  static constexpr std::string_view name = "Unrecognised";
  static constexpr auto fields = std::tuple{};
};
template <>
struct WireVariant<FactsState> {
  static constexpr std::string_view name = "FactsState";
  static constexpr std::string_view tag = "state";
  // Because the last alternative catches the rest, a new state has to go before "unrecognised",
  // both here and in FactsState. For example, the tag "pending" would today decode to
  // FactsUnrecognised.
  static constexpr std::string_view tags[] = {"accepted", "refused", "unrecognised"};
  // Any tag text but the first two is the daemon's "unrecognised".
  static constexpr bool last_catches_all = true;
};

struct OverlapSymbol {
  SymbolRow symbol;
  // 0 is also the default for a missing member, so look at `direct_callers_unmeasured` before
  // taking 0 as a measured result.
  std::uint64_t direct_callers = 0;
  std::optional<std::string> direct_callers_unmeasured;
};

template <>
struct WireRecord<OverlapSymbol> : WireTable<OverlapSymbol> {
  static constexpr std::string_view name = "OverlapSymbol";
  static constexpr WireForm form = WireForm::kFlattened;
  // `symbol` is a normal member holding a whole SymbolRow, while the two caller fields are marked
  // flattened, like the fallback counts of SymbolRow. Their names must stay distinct from the
  // other member names at the level where they appear.
  static constexpr auto fields = std::tuple{
      field<&R::symbol>("symbol"),
      field<&R::direct_callers>("direct_callers", kAlways, kMissingIsDefault).flattened(),
      field<&R::direct_callers_unmeasured>("direct_callers_unmeasured", kOmitAbsent).flattened(),
  };
};

struct FileOverlap {
  bool file_found = false;
  std::int64_t mtime_ns = 0;
  bool is_code = false;
  // An optional around a vector keeps two cases apart: absent has no member on the wire, while an
  // empty vector is a value that is present. The same holds for `extraction_diagnostics`, where an
  // empty list differs from no list.
  std::optional<std::vector<std::uint8_t>> content_hash;
  std::optional<FileClaim> claim;
  std::optional<std::vector<std::string>> extraction_diagnostics;
  std::optional<FactsState> facts;
  std::vector<OverlapSymbol> symbols;
};

template <>
struct WireRecord<FileOverlap> : WireTable<FileOverlap> {
  static constexpr std::string_view name = "FileOverlap";
  // A reply for a file that was not found can be as small as its `file_found` member: the others
  // either have a default or may be omitted.
  static constexpr auto fields = std::tuple{
      field<&R::file_found>("file_found"),
      field<&R::mtime_ns>("mtime_ns", kAlways, kMissingIsDefault),
      field<&R::is_code>("is_code", kAlways, kMissingIsDefault),
      field<&R::content_hash>("content_hash", kOmitAbsent),
      field<&R::claim>("claim", kOmitAbsent),
      field<&R::extraction_diagnostics>("extraction_diagnostics", kOmitAbsent),
      field<&R::facts>("facts", kOmitAbsent),
      field<&R::symbols>("symbols", kAlways, kMissingIsDefault),
  };
};

struct MatchLine {
  std::uint32_t line = 0;
  std::string text;
  // Left off the wire when false, so a missing member means the text is complete.
  bool text_truncated = false;
};

template <>
struct WireRecord<MatchLine> : WireTable<MatchLine> {
  static constexpr std::string_view name = "MatchLine";
  static constexpr auto fields = std::tuple{
      field<&R::line>("line"),
      field<&R::text>("text"),
      field<&R::text_truncated>("text_truncated", kOmitFalse),
  };
};

struct EnclosingSymbol {
  std::string name;
  std::string kind;
  // 32 bits wide in memory, unlike the 64-bit `start_line` of SymbolName, so mind the conversion
  // when copying between the two.
  std::uint32_t start_line = 0;
};

template <>
struct WireRecord<EnclosingSymbol> : WireTable<EnclosingSymbol> {
  static constexpr std::string_view name = "EnclosingSymbol";
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::start_line>("start_line"),
  };
};

struct MatchEnclosure {
  std::uint32_t line = 0;
  // A match outside any symbol still has an entry, with just its line: {"line": 12}.
  std::optional<EnclosingSymbol> symbol;
};

template <>
struct WireRecord<MatchEnclosure> : WireTable<MatchEnclosure> {
  static constexpr std::string_view name = "MatchEnclosure";
  static constexpr auto fields = std::tuple{field<&R::line>("line"), field<&R::symbol>("symbol", kOmitAbsent)};
};

struct FileMatches {
  // Use this and not `lines.size()` for the number of matches, since `lines_truncated` says that
  // the list may be cut short. The table reads it as a 32-bit value although the member has 64
  // bits.
  std::uint64_t count = 0;
  std::vector<std::uint32_t> lines;
  bool lines_truncated = false;
  // Each MatchLine carries its own line number, so pair it with `lines` by that number and not by
  // index. MatchEnclosure works the same way.
  std::optional<std::vector<MatchLine>> line_text;
  std::optional<std::string> line_text_unavailable;
  std::optional<std::vector<MatchEnclosure>> enclosing;
  std::optional<std::string> enclosing_unavailable;
};

template <>
struct WireRecord<FileMatches> : WireTable<FileMatches> {
  static constexpr std::string_view name = "FileMatches";
  // `lines_truncated` has no omission rule, so it is written even when false, unlike
  // `text_truncated` in MatchLine. The two optional lists each have an `_unavailable` text beside
  // them, and both members of a pair vanish from the wire when absent.
  static constexpr auto fields = std::tuple{
      field<&R::count, read_as::U32>("count"),
      field<&R::lines>("lines"),
      field<&R::lines_truncated>("lines_truncated"),
      field<&R::line_text>("line_text", kOmitAbsent),
      field<&R::line_text_unavailable>("line_text_unavailable", kOmitAbsent),
      field<&R::enclosing>("enclosing", kOmitAbsent),
      field<&R::enclosing_unavailable>("enclosing_unavailable", kOmitAbsent),
  };
};

struct TextHit {
  std::string path;
  std::string lang;
  std::string kind;
  std::uint32_t line = 0;
  std::string snippet;
  std::optional<FileMatches> matches_in_file;
  std::optional<std::string> matches_in_file_unmeasured;
  std::optional<std::uint32_t> snippet_line;
};

template <>
struct WireRecord<TextHit> : WireTable<TextHit> {
  static constexpr std::string_view name = "TextHit";
  static constexpr auto fields = std::tuple{
      field<&R::path>("path"),
      field<&R::lang>("lang"),
      field<&R::kind>("kind"),
      field<&R::line>("line"),
      field<&R::snippet>("snippet"),
      field<&R::matches_in_file>("matches_in_file", kOmitAbsent),
      field<&R::matches_in_file_unmeasured>("matches_in_file_unmeasured", kOmitAbsent),
      field<&R::snippet_line>("snippet_line", kOmitAbsent),
  };
};

struct TextHitPage {
  std::vector<TextHit> rows;
  std::uint64_t total = 0;
};

template <>
struct WireRecord<TextHitPage> : WireTable<TextHitPage> {
  static constexpr std::string_view name = "TextHitPage";
  static constexpr WireForm form = WireForm::kPositional;  // [rows, total]
  // Only the page is positional. Each TextHit inside keeps its own table and form, so its optional
  // members can still be left out.
  static constexpr auto fields = std::tuple{field<&R::rows>("rows"), field<&R::total>("total")};
};

// One entry of `top_referenced_symbols`.
struct ReferencedSymbol {
  std::string name;
  std::string kind;
  // Unsigned and always present here, while SymbolRow holds its `ref_count` as an optional signed
  // value. Moving a count between them needs a conversion and a decision for the absent case.
  std::uint64_t ref_count = 0;
};

template <>
struct WireRecord<ReferencedSymbol> : WireTable<ReferencedSymbol> {
  static constexpr std::string_view name = "ReferencedSymbol";
  // For example, a function named parse with 12 references is ["parse", "function", 12]. Adding a
  // field anywhere but at the end would shift the meaning of the later places.
  static constexpr WireForm form = WireForm::kPositional;  // [name, kind, ref_count]
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::ref_count>("ref_count"),
  };
};

}  // namespace vossik::daemon
