// Every RPC method's request parameters, each a record with its table
// (`request_params_internal.hpp` says how a table is read and written). The
// daemon client fills a record and sends `params_json` of it; the
// dispatcher reads the record back with `read_params`. A member's
// initialiser is the default a daemon takes for a parameter that is absent
// or of another JSON type. Methods that take no parameters have no record:
// their client sends `{}` and their dispatcher reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "requests/request_params_internal.hpp"

namespace vossik::daemon {

// A text query too large to answer within its time, refused as it is read
// (`oversized_text_query`), before any later parameter.
std::optional<rpc::RpcError> refuse_oversized_query(const std::string& query);

// search_symbols and search_symbols_ex
struct SearchSymbolsParams {
  // An empty string passes, since the required reader tests only that the value is a JSON string.
  std::string query;
  // An unset filter goes on the wire as null, which the string reader takes for absent, so it
  // arrives unset again.
  std::optional<std::string> kind;
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  // A negative, fractional or non-numeric value leaves the default: a request with limit -1 reads
  // as 20.
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
};
// The order here is both the wire order and the order of refusals. A member added to the record is
// neither sent nor read until it has an entry in this tuple.
template <>
struct requests::ParamTable<SearchSymbolsParams> : ParamsOf<SearchSymbolsParams> {
  static constexpr auto params = std::tuple{
      required<&R::query>("query"),         param<&R::kind>("kind"),   param<&R::lang>("lang"),
      param<&R::path_glob>("path_glob"),    param<&R::limit>("limit"), param<&R::offset>("offset"),
  };
};

// The id is required, so the 0 never reaches a handler in place of a missing one: `read_params`
// refuses the call instead.
struct GetSymbolParams {
  std::int64_t id = 0;
};
template <>
struct requests::ParamTable<GetSymbolParams> : ParamsOf<GetSymbolParams> {
  static constexpr auto params = std::tuple{required<&R::id>("id")};
};

// At most `rpc::MAX_GET_SYMBOLS_IDS` ids; the client slices a longer list.
struct GetSymbolsParams {
  // One element that is no signed 64-bit integer refuses the whole list, so [4, "x"] is an error
  // and not a list of one. An empty array is accepted.
  std::vector<std::int64_t> ids;
};
template <>
struct requests::ParamTable<GetSymbolsParams> : ParamsOf<GetSymbolsParams> {
  static constexpr auto params = std::tuple{required<&R::ids>("ids")};
};

struct SymbolAtParams {
  std::string path;
  // `required` does not compile for a 32-bit member, so a missing line is not refused and reads as
  // 0.
  std::uint32_t line = 0;
};
template <>
struct requests::ParamTable<SymbolAtParams> : ParamsOf<SymbolAtParams> {
  static constexpr auto params = std::tuple{required<&R::path>("path"), param<&R::line>("line")};
};

struct SimilarSymbolNamesParams {
  std::string query;
  // An explicit 0 is kept; the 5 applies only when the value is absent or no non-negative integer.
  std::uint64_t n = 5;
};
template <>
struct requests::ParamTable<SimilarSymbolNamesParams> : ParamsOf<SimilarSymbolNamesParams> {
  static constexpr auto params = std::tuple{required<&R::query>("query"), param<&R::n>("n")};
};

struct ListFilesParams {
  // A plain string here, not an optional as in the symbol search: without a glob the call is
  // refused.
  std::string path_glob;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};
template <>
struct requests::ParamTable<ListFilesParams> : ParamsOf<ListFilesParams> {
  static constexpr auto params =
      std::tuple{required<&R::path_glob>("path_glob"), param<&R::limit>("limit"), param<&R::offset>("offset")};
};

struct FileOutlineParams {
  std::string path;
  // A value such as 1 or "true" gives false, not an error.
  bool top_level_only = false;
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
};
template <>
struct requests::ParamTable<FileOutlineParams> : ParamsOf<FileOutlineParams> {
  static constexpr auto params = std::tuple{required<&R::path>("path"), param<&R::top_level_only>("top_level_only"),
                                            param<&R::limit>("limit"), param<&R::offset>("offset")};
};

// symbol_names
struct FilePathParams {
  std::string path;
};
template <>
struct requests::ParamTable<FilePathParams> : ParamsOf<FilePathParams> {
  static constexpr auto params = std::tuple{required<&R::path>("path")};
};

struct SymbolsOverlappingParams {
  std::string path;
  // Malformed elements are dropped one by one, without a refusal: [[3, 7], [5], [-1, 4]] reads as
  // the single range 3 to 7. An absent list and an empty one look the same afterwards.
  std::vector<LineRange> ranges;
};
template <>
struct requests::ParamTable<SymbolsOverlappingParams> : ParamsOf<SymbolsOverlappingParams> {
  static constexpr auto params = std::tuple{required<&R::path>("path"), param<&R::ranges>("ranges")};
};

struct TopReferencedSymbolsParams {
  std::uint64_t n = 10;
};
// With no required parameter, even a `params` that is no object reads as a complete record, here
// with n = 10.
template <>
struct requests::ParamTable<TopReferencedSymbolsParams> : ParamsOf<TopReferencedSymbolsParams> {
  static constexpr auto params = std::tuple{param<&R::n>("n")};
};

struct RepoMapParams {
  // Unlike the ids of `GetSymbolsParams`, elements that are no 64-bit integers are skipped, and an
  // absent list is simply empty.
  std::vector<std::int64_t> focus_ids;
  std::uint64_t limit = 200;
};
template <>
struct requests::ParamTable<RepoMapParams> : ParamsOf<RepoMapParams> {
  static constexpr auto params = std::tuple{param<&R::focus_ids>("focus_ids"), param<&R::limit>("limit")};
};

// search_text_files; search_text pages on with `offset`.
struct SearchTextFilesParams {
  std::string query;
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  std::optional<std::string> category;
  std::uint32_t context_tokens = 32;
  std::uint64_t limit = 20;
};
template <>
struct requests::ParamTable<SearchTextFilesParams> : ParamsOf<SearchTextFilesParams> {
  // The check belongs to the first field, so an oversized query is refused before the filters are
  // looked at.
  static constexpr auto params = std::tuple{
      required<&R::query>("query").checked(refuse_oversized_query),
      param<&R::lang>("lang"),
      param<&R::path_glob>("path_glob"),
      param<&R::category>("category"),
      param<&R::context_tokens>("context_tokens"),
      param<&R::limit>("limit"),
  };
};

// Deriving lets the base table serve this record too, because its pointers to members of
// `SearchTextFilesParams` also apply to a derived object.
struct SearchTextParams : SearchTextFilesParams {
  std::uint64_t offset = 0;
};
template <>
struct requests::ParamTable<SearchTextParams> : ParamsOf<SearchTextParams> {
  // The base fields keep their order and the query check, and `offset` follows them. A parameter
  // added to the base table therefore reaches both methods.
  static constexpr auto params =
      std::tuple_cat(ParamTable<SearchTextFilesParams>::params, std::tuple{param<&R::offset>("offset")});
};

struct SearchTextRowsParams {
  std::string query;
  std::uint32_t context_tokens = 32;
  std::vector<std::string> paths;
};
template <>
struct requests::ParamTable<SearchTextRowsParams> : ParamsOf<SearchTextRowsParams> {
  // The check runs before `paths` is read: a request with an oversized query and no paths gets the
  // refusal for the query.
  static constexpr auto params = std::tuple{required<&R::query>("query").checked(refuse_oversized_query),
                                            param<&R::context_tokens>("context_tokens"),
                                            required<&R::paths>("paths")};
};

struct ReadSpanParams {
  std::string abs_path;
  std::uint32_t start_line = 1;
  std::optional<std::uint32_t> end_line;  // none: `start_line`
  std::uint32_t context_lines = 0;
};
template <>
struct requests::ParamTable<ReadSpanParams> : ParamsOf<ReadSpanParams> {
  // An unset `end_line` is sent as null, which is no number and so reads back as none. A request
  // with only start_line 12 thus keeps the end open for the daemon to take as 12.
  static constexpr auto params = std::tuple{required<&R::abs_path>("abs_path"), param<&R::start_line>("start_line"),
                                            param<&R::end_line>("end_line"),
                                            param<&R::context_lines>("context_lines")};
};

struct ImportsOfParams {
  std::string path;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};
template <>
struct requests::ParamTable<ImportsOfParams> : ParamsOf<ImportsOfParams> {
  static constexpr auto params =
      std::tuple{required<&R::path>("path"), param<&R::limit>("limit"), param<&R::offset>("offset")};
};

// The module text is taken as sent; reading tests its JSON type and nothing else.
struct ImportersOfParams {
  std::string module;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};
template <>
struct requests::ParamTable<ImportersOfParams> : ParamsOf<ImportersOfParams> {
  static constexpr auto params =
      std::tuple{required<&R::module>("module"), param<&R::limit>("limit"), param<&R::offset>("offset")};
};

// Without `scope_disclosure` the reply is the plain import page an older
// client reads.
struct ImportersOfFileParams {
  std::string file;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
  // An ordinary bool and not a presence: it is always written, and an explicit false reads back as
  // false.
  bool scope_disclosure = false;
};
template <>
struct requests::ParamTable<ImportersOfFileParams> : ParamsOf<ImportersOfFileParams> {
  static constexpr auto params = std::tuple{required<&R::file>("file"), param<&R::limit>("limit"),
                                            param<&R::offset>("offset"),
                                            param<&R::scope_disclosure>("scope_disclosure")};
};

// find_callers; find_references adds `include_definition`. Without
// `resolution_breakdown` the reply is the positional array an older client
// reads, its long form when `exclude_tests` was sent at all. `with_symbol`
// and `with_freshness` ask for the symbol's row and, beside an empty page,
// the index's freshness in the same reply.
struct FindCallersParams {
  std::int64_t symbol_id = 0;
  // Three states matter here, absent, false and true, because the form of the positional reply
  // depends on whether the key was sent. A plain bool would merge the first two.
  std::optional<bool> exclude_tests;
  // Held as a presence, so a request that carries the key with the value false still sets this to
  // true. The client leaves the key out when this is false.
  bool resolution_breakdown = false;
  bool with_symbol = false;
  bool with_freshness = false;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
  // A string other than the two known names refuses the call, so a misspelt filter does not
  // quietly widen the result.
  std::optional<ResolutionFilter> resolution;
};

// The parameters of both reference pages after their own.
template <class R>
struct ReferencePageParams : requests::ParamsOf<R> {
  using P = requests::ParamsOf<R>;
  // `exclude_tests` has to be left out when unset: its reader turns any value that is there, null
  // included, into a set optional, and the daemon would see false instead of absent.
  static constexpr auto params = std::tuple{
      P::template param<&R::exclude_tests>("exclude_tests", P::kOmitAbsent),
      P::template presence<&R::resolution_breakdown>("resolution_breakdown"),
      P::template param<&R::with_symbol>("with_symbol"),
      P::template param<&R::with_freshness>("with_freshness"),
      P::template param<&R::limit>("limit"),
      P::template param<&R::offset>("offset"),
      P::template param<&R::resolution>("resolution", P::kOmitAbsent),
  };
};

template <>
struct requests::ParamTable<FindCallersParams> : ParamsOf<FindCallersParams> {
  // The id comes first, so a request without one is refused before the shared page parameters are
  // read.
  static constexpr auto params =
      std::tuple_cat(std::tuple{required<&R::symbol_id>("symbol_id")}, ReferencePageParams<R>::params);
};

// Inherited members keep `FindCallersParams` as the class of their member pointers.
// `param_name<&FindReferencesParams::limit>()` therefore searches the table of
// `FindCallersParams`, while `include_definition` is looked up in this record's own.
struct FindReferencesParams : FindCallersParams {
  bool include_definition = false;
};
template <>
struct requests::ParamTable<FindReferencesParams> : ParamsOf<FindReferencesParams> {
  // `include_definition` travels between the id and the shared page parameters.
  static constexpr auto params = std::tuple_cat(
      std::tuple{required<&R::symbol_id>("symbol_id"), param<&R::include_definition>("include_definition")},
      ReferencePageParams<R>::params);
};

// Has no `exclude_tests`, `resolution_breakdown` or `resolution`, which the shared reference page
// fields need as members, so its table is written out in full.
struct FindCalleesParams {
  std::int64_t symbol_id = 0;
  bool include_unresolved = false;
  bool with_symbol = false;
  bool with_freshness = false;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};
template <>
struct requests::ParamTable<FindCalleesParams> : ParamsOf<FindCalleesParams> {
  static constexpr auto params = std::tuple{
      required<&R::symbol_id>("symbol_id"),      param<&R::include_unresolved>("include_unresolved"),
      param<&R::with_symbol>("with_symbol"),     param<&R::with_freshness>("with_freshness"),
      param<&R::limit>("limit"),                 param<&R::offset>("offset"),
  };
};

// safe_delete
struct SymbolIdParams {
  std::int64_t symbol_id = 0;
};
template <>
struct requests::ParamTable<SymbolIdParams> : ParamsOf<SymbolIdParams> {
  static constexpr auto params = std::tuple{required<&R::symbol_id>("symbol_id")};
};

struct CheckRenameParams {
  std::int64_t symbol_id = 0;
  std::string new_name;
};
template <>
struct requests::ParamTable<CheckRenameParams> : ParamsOf<CheckRenameParams> {
  // With both parameters missing, the refusal names `symbol_id`, the first in the table.
  static constexpr auto params = std::tuple{required<&R::symbol_id>("symbol_id"), required<&R::new_name>("new_name")};
};

struct ChangeImpactParams {
  // Elements that are no 64-bit integers are skipped: [4, "x", 9] gives the seeds 4 and 9. An
  // absent list gives no seeds and is not refused.
  std::vector<std::int64_t> seeds;
  std::uint32_t max_depth = 20;
  // Reading accepts any string, so an unknown role is not refused at this stage; a value that is
  // no string leaves "all".
  std::string role_filter = "all";
  std::uint64_t limit = 200;
};
template <>
struct requests::ParamTable<ChangeImpactParams> : ParamsOf<ChangeImpactParams> {
  static constexpr auto params = std::tuple{param<&R::seeds>("seeds"), param<&R::max_depth>("max_depth"),
                                            param<&R::role_filter>("role_filter"), param<&R::limit>("limit")};
};

struct ExplainDependencyParams {
  // Both ends are required, so neither 0 can stand for an end that was not sent.
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool reverse = false;
};
template <>
struct requests::ParamTable<ExplainDependencyParams> : ParamsOf<ExplainDependencyParams> {
  static constexpr auto params =
      std::tuple{required<&R::from>("from"), required<&R::to>("to"), param<&R::reverse>("reverse")};
};

// A fingerprint may carry the shape fingerprint after its first "."; it
// travels apart, in `shape_fingerprint`, and is joined again by the daemon.
struct ResolveSymbolIdentityParams {
  std::string path;
  std::string identity_name;
  std::string kind;
  std::string fingerprint;
  std::optional<std::string> shape_fingerprint;
};
template <>
struct requests::ParamTable<ResolveSymbolIdentityParams> : ParamsOf<ResolveSymbolIdentityParams> {
  // The four required parts are refused in this order. The shape is left out when unset, though
  // its string reader would take a null for absent as well.
  static constexpr auto params = std::tuple{
      required<&R::path>("path"),
      required<&R::identity_name>("identity_name"),
      required<&R::kind>("kind"),
      required<&R::fingerprint>("fingerprint"),
      param<&R::shape_fingerprint>("shape_fingerprint", kOmitAbsent),
  };
};

struct ResolutionGapsParams {
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  // A plain bool, unlike the optional in `FindCallersParams`: absent and false mean the same here.
  bool exclude_tests = false;
  std::uint64_t limit = 25;
};
template <>
struct requests::ParamTable<ResolutionGapsParams> : ParamsOf<ResolutionGapsParams> {
  static constexpr auto params = std::tuple{param<&R::lang>("lang"), param<&R::path_glob>("path_glob"),
                                            param<&R::exclude_tests>("exclude_tests"), param<&R::limit>("limit")};
};

struct IndexHealthParams {
  // Also the value a request with an empty `params` object gets.
  std::uint64_t limit = 25;
};
template <>
struct requests::ParamTable<IndexHealthParams> : ParamsOf<IndexHealthParams> {
  static constexpr auto params = std::tuple{param<&R::limit>("limit")};
};

struct PathClaimsParams {
  // The key must be there, but an empty array passes; a single element that is no string refuses
  // the whole list.
  std::vector<std::string> paths;
};
template <>
struct requests::ParamTable<PathClaimsParams> : ParamsOf<PathClaimsParams> {
  static constexpr auto params = std::tuple{required<&R::paths>("paths")};
};

struct TreeStateParams {
  // A negative or fractional age is ignored and leaves 0, the same as an absent one.
  std::uint64_t max_age_ms = 0;
};
template <>
struct requests::ParamTable<TreeStateParams> : ParamsOf<TreeStateParams> {
  static constexpr auto params = std::tuple{param<&R::max_age_ms>("max_age_ms")};
};

}  // namespace vossik::daemon
