// The symbol lookups and the ranked overviews of `RpcIndex`. Each sends its
// method's parameter record (`requests/method_params_internal.hpp`); each
// operation's own rule for a failed call (a fallback, a context naming the
// restart) sits with it.
#include <algorithm>
#include <utility>

#include "requests/method_params_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "server/symbol_batch_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;


// Callers attach this text to every failure of their call without asking `names_unknown_method`
// first, so a lost connection carries it as well. It is a hint at a likely cause, and the
// underlying error stays beneath it as the context's cause.
std::string restart_context(std::string_view method) {
  return std::string(method) + " RPC failed \u2014 a daemon started before this feature won't know the method; "
                               "restart the daemon";
}

}  // namespace

Result<std::optional<SymbolRow>> RpcIndex::get_symbol(std::int64_t id) {
  VOSSIK_TRY_ASSIGN(Json reply, call("get_symbol", params_json(GetSymbolParams{id})));
  return decoded(status::decode_optional_symbol(std::move(reply)));
}

// Rows are matched to `ids` by position: row `i` belongs to `ids[i]`, duplicates included, and the
// optional lets an id without a row keep its place. The ids go out in consecutive slices of at
// most `rpc::MAX_GET_SYMBOLS_IDS`, one call after another; were that cap 100, 250 ids would travel
// as positions 0 to 99, 100 to 199 and 200 to 249. An empty `ids` makes no call, and an error in a
// later slice drops the rows already gathered.
Result<std::vector<std::optional<SymbolRow>>> RpcIndex::get_symbols(std::vector<std::int64_t> ids) {
  std::vector<std::optional<SymbolRow>> rows;
  rows.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += rpc::MAX_GET_SYMBOLS_IDS) {
    const std::size_t end = std::min(ids.size(), at + rpc::MAX_GET_SYMBOLS_IDS);
    GetSymbolsParams params{std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                      ids.begin() + static_cast<std::ptrdiff_t>(end))};
    auto reply = call("get_symbols", params_json(params));
    if (!reply.ok()) {
      if (!names_unknown_method(reply.error())) return std::move(reply).error();
      // A daemon that predates the batch answers one id at a time.
      std::vector<std::int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end());
      // Only the ids from `at` on are asked again, because `rows` already holds the answers to the
      // earlier slices. The call must name `IndexBackend::`: a plain `get_symbols` would dispatch
      // back to this override, meet the same unknown method and recurse without end.
      VOSSIK_TRY_ASSIGN(auto one_by_one, IndexBackend::get_symbols(std::move(rest)));
      for (auto& row : one_by_one) rows.push_back(std::move(row));
      return rows;
    }
    VOSSIK_TRY_ASSIGN(auto slice, decoded(status::decode_optional_symbols(std::move(reply).value())));
    // The reply is matched to the ids by position alone, so a slice one row short would shift each
    // later row onto the wrong id. The whole operation fails instead of returning rows that look
    // valid.
    if (slice.size() != end - at)
      return Error("get_symbols answered " + std::to_string(slice.size()) + " rows for " + std::to_string(end - at) +
                   " ids")
          .context("decoding RPC result");
    for (auto& row : slice) rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<SymbolRow>> RpcIndex::symbol_at(std::string path, std::uint32_t line) {
  VOSSIK_TRY_ASSIGN(Json reply, call("symbol_at", params_json(SymbolAtParams{std::move(path), line})));
  return decoded(status::decode_optional_symbol(std::move(reply)));
}

Result<SymbolPage> RpcIndex::search_symbols(std::string query, std::optional<std::string> kind,
                                            std::optional<std::string> lang, std::optional<std::string> path_glob,
                                            std::uint64_t limit, std::uint64_t offset) {
  // The check runs before the search is sent, so a daemon that does not advertise the filter
  // yields an error here and is not asked at all. Without a `path_glob` the filter is not in use
  // and the check succeeds.
  VOSSIK_TRY(ensure_filter_capability("search_symbols.path_glob", path_glob.has_value()));
  const SearchSymbolsParams params{std::move(query), std::move(kind), std::move(lang), std::move(path_glob), limit,
                                   offset};
  VOSSIK_TRY_ASSIGN(Json reply, call("search_symbols", params_json(params)));
  return decoded(status::decode_symbol_page(std::move(reply)));
}

Result<SymbolSearch> RpcIndex::search_symbols_ex(std::string query, std::optional<std::string> kind,
                                                 std::optional<std::string> lang,
                                                 std::optional<std::string> path_glob, std::uint64_t limit,
                                                 std::uint64_t offset) {
  VOSSIK_TRY(ensure_filter_capability("search_symbols.path_glob", path_glob.has_value()));
  // The arguments are copied into the request, not moved, because the fallback below needs them
  // again once this call has failed. Moving them here would make the fallback search for emptied
  // strings.
  auto reply = call("search_symbols_ex", params_json(SearchSymbolsParams{query, kind, lang, path_glob, limit, offset}));
  if (!reply.ok()) {
    if (!names_unknown_method(reply.error())) return std::move(reply).error();
    // The daemon predates the tiered search: the plain one has no tier.
    VOSSIK_TRY_ASSIGN(SymbolPage page, search_symbols(std::move(query), std::move(kind), std::move(lang),
                                                      std::move(path_glob), limit, offset));
    // Rows and total carry over; the remaining fields of `SymbolSearch` keep their defaults, which
    // is how a caller receives an answer without a tier.
    SymbolSearch search;
    search.rows = std::move(page.rows);
    search.total = page.total;
    return search;
  }
  return decoded(status::decode_symbol_search(std::move(reply).value()));
}

Result<std::vector<std::string>> RpcIndex::similar_symbol_names(std::string query, std::uint64_t n) {
  const SimilarSymbolNamesParams params{std::move(query), n};
  VOSSIK_TRY_ASSIGN(Json reply, call("similar_symbol_names", params_json(params)));
  return decoded(status::List<status::Text>::read(reply));
}

Result<SymbolNames> RpcIndex::symbol_names(std::string path) {
  auto reply = call("symbol_names", params_json(FilePathParams{std::move(path)}));
  if (!reply.ok()) return std::move(reply).error().context(restart_context("symbol_names"));
  return decoded(status::decode_symbol_names(std::move(reply).value()));
}

// `fingerprint` may hold two parts joined by a dot, and the first dot splits them when neither
// side is empty: `ab.cd` is sent as fingerprint `ab` and shape fingerprint `cd`, and `a.b.c` as
// `a` and `b.c`. Text without a dot, or with nothing on one side of the first one, such as `.cd`
// or `ab.`, is sent whole as the fingerprint and the shape fingerprint stays absent.
Result<HandleResolution> RpcIndex::resolve_symbol_identity(std::string path, std::string identity_name,
                                                           std::string kind, std::string fingerprint) {
  ResolveSymbolIdentityParams params{std::move(path), std::move(identity_name), std::move(kind), {}, std::nullopt};
  const auto dot = fingerprint.find('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < fingerprint.size()) {
    params.fingerprint = fingerprint.substr(0, dot);
    params.shape_fingerprint = fingerprint.substr(dot + 1);
  } else {
    params.fingerprint = std::move(fingerprint);
  }
  VOSSIK_TRY_ASSIGN(Json reply, call_with_fixups("resolve_symbol_identity", params_json(params)));
  return decoded(status::decode_handle_resolution(std::move(reply)));
}

Result<FileOverlap> RpcIndex::symbols_overlapping(std::string path, std::vector<LineRange> ranges) {
  // The arguments can be moved into the request because this operation has no fallback that would
  // read them again; a failed call is returned at once with the restart hint.
  auto reply = call("symbols_overlapping", params_json(SymbolsOverlappingParams{std::move(path), std::move(ranges)}));
  if (!reply.ok()) return std::move(reply).error().context(restart_context("symbols_overlapping"));
  return decoded(status::decode_file_overlap(std::move(reply).value()));
}

Result<std::vector<RankedSymbol>> RpcIndex::repo_map(std::vector<std::int64_t> focus_ids, std::uint64_t limit) {
  auto reply = call("repo_map", params_json(RepoMapParams{std::move(focus_ids), limit}));
  if (!reply.ok()) return std::move(reply).error().context(restart_context("repo_map"));
  return decoded(status::decode_ranked_symbols(std::move(reply).value()));
}

Result<std::vector<ReferencedSymbol>> RpcIndex::top_referenced_symbols(std::uint64_t n) {
  VOSSIK_TRY_ASSIGN(Json reply, call("top_referenced_symbols", params_json(TopReferencedSymbolsParams{n})));
  return decoded(status::decode_referenced_symbols(std::move(reply)));
}

Result<std::vector<FileRow>> RpcIndex::entry_points() {
  VOSSIK_TRY_ASSIGN(Json reply, call("entry_points", Json::object()));
  return decoded(status::decode_file_rows(std::move(reply)));
}

}  // namespace vossik::daemon
