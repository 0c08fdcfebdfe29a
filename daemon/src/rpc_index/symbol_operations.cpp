// The symbol lookups and the ranked overviews of `RpcIndex`. Parameters
// keep their keys in a fixed order and send an absent filter as null; each
// operation's own rule for a failed call (a fallback, a context naming the
// restart) sits with it.
#include <algorithm>
#include <utility>

#include "rpc_index/rpc_index_internal.hpp"
#include "server/symbol_batch_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json search_params(std::string query, const std::optional<std::string>& kind, const std::optional<std::string>& lang,
                   const std::optional<std::string>& path_glob, std::uint64_t limit, std::uint64_t offset) {
  Json params = Json::object();
  params["query"] = std::move(query);
  params["kind"] = text_or_null(kind);
  params["lang"] = text_or_null(lang);
  params["path_glob"] = text_or_null(path_glob);
  params["limit"] = limit;
  params["offset"] = offset;
  return params;
}

std::string restart_context(std::string_view method) {
  return std::string(method) + " RPC failed \u2014 a daemon started before this feature won't know the method; "
                               "restart the daemon";
}

}  // namespace

Result<std::optional<SymbolRow>> RpcIndex::get_symbol(std::int64_t id) {
  Json params = Json::object();
  params["id"] = id;
  VOSSIK_TRY_ASSIGN(Json reply, call("get_symbol", std::move(params)));
  return decoded(status::decode_optional_symbol(std::move(reply)));
}

Result<std::vector<std::optional<SymbolRow>>> RpcIndex::get_symbols(std::vector<std::int64_t> ids) {
  std::vector<std::optional<SymbolRow>> rows;
  rows.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += rpc::MAX_GET_SYMBOLS_IDS) {
    const std::size_t end = std::min(ids.size(), at + rpc::MAX_GET_SYMBOLS_IDS);
    Json params = Json::object();
    params["ids"] = std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                              ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto reply = call("get_symbols", std::move(params));
    if (!reply.ok()) {
      if (!names_unknown_method(reply.error())) return std::move(reply).error();
      // A daemon that predates the batch answers one id at a time.
      std::vector<std::int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end());
      VOSSIK_TRY_ASSIGN(auto one_by_one, IndexBackend::get_symbols(std::move(rest)));
      for (auto& row : one_by_one) rows.push_back(std::move(row));
      return rows;
    }
    VOSSIK_TRY_ASSIGN(auto slice, decoded(status::decode_optional_symbols(std::move(reply).value())));
    if (slice.size() != end - at)
      return Error("get_symbols answered " + std::to_string(slice.size()) + " rows for " + std::to_string(end - at) +
                   " ids")
          .context("decoding RPC result");
    for (auto& row : slice) rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<SymbolRow>> RpcIndex::symbol_at(std::string path, std::uint32_t line) {
  Json params = Json::object();
  params["path"] = std::move(path);
  params["line"] = line;
  VOSSIK_TRY_ASSIGN(Json reply, call("symbol_at", std::move(params)));
  return decoded(status::decode_optional_symbol(std::move(reply)));
}

Result<SymbolPage> RpcIndex::search_symbols(std::string query, std::optional<std::string> kind,
                                            std::optional<std::string> lang, std::optional<std::string> path_glob,
                                            std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY(ensure_filter_capability("search_symbols.path_glob", path_glob.has_value()));
  VOSSIK_TRY_ASSIGN(Json reply,
                    call("search_symbols", search_params(std::move(query), kind, lang, path_glob, limit, offset)));
  return decoded(status::decode_symbol_page(std::move(reply)));
}

Result<SymbolSearch> RpcIndex::search_symbols_ex(std::string query, std::optional<std::string> kind,
                                                 std::optional<std::string> lang,
                                                 std::optional<std::string> path_glob, std::uint64_t limit,
                                                 std::uint64_t offset) {
  VOSSIK_TRY(ensure_filter_capability("search_symbols.path_glob", path_glob.has_value()));
  auto reply = call("search_symbols_ex", search_params(query, kind, lang, path_glob, limit, offset));
  if (!reply.ok()) {
    if (!names_unknown_method(reply.error())) return std::move(reply).error();
    // The daemon predates the tiered search: the plain one has no tier.
    VOSSIK_TRY_ASSIGN(SymbolPage page, search_symbols(std::move(query), std::move(kind), std::move(lang),
                                                      std::move(path_glob), limit, offset));
    SymbolSearch search;
    search.rows = std::move(page.rows);
    search.total = page.total;
    return search;
  }
  return decoded(status::decode_symbol_search(std::move(reply).value()));
}

Result<std::vector<std::string>> RpcIndex::similar_symbol_names(std::string query, std::uint64_t n) {
  Json params = Json::object();
  params["query"] = std::move(query);
  params["n"] = n;
  VOSSIK_TRY_ASSIGN(Json reply, call("similar_symbol_names", std::move(params)));
  return decoded(status::List<status::Text>::read(reply));
}

Result<SymbolNames> RpcIndex::symbol_names(std::string path) {
  Json params = Json::object();
  params["path"] = std::move(path);
  auto reply = call("symbol_names", std::move(params));
  if (!reply.ok()) return std::move(reply).error().context(restart_context("symbol_names"));
  return decoded(status::decode_symbol_names(std::move(reply).value()));
}

Result<HandleResolution> RpcIndex::resolve_symbol_identity(std::string path, std::string identity_name,
                                                           std::string kind, std::string fingerprint) {
  Json params = Json::object();
  params["path"] = std::move(path);
  params["identity_name"] = std::move(identity_name);
  params["kind"] = std::move(kind);
  // A fingerprint may carry the shape fingerprint after its first ".".
  const auto dot = fingerprint.find('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < fingerprint.size()) {
    params["fingerprint"] = fingerprint.substr(0, dot);
    params["shape_fingerprint"] = fingerprint.substr(dot + 1);
  } else {
    params["fingerprint"] = std::move(fingerprint);
  }
  VOSSIK_TRY_ASSIGN(Json reply, call_with_fixups("resolve_symbol_identity", std::move(params)));
  return decoded(status::decode_handle_resolution(std::move(reply)));
}

Result<FileOverlap> RpcIndex::symbols_overlapping(std::string path, std::vector<LineRange> ranges) {
  Json params = Json::object();
  params["path"] = std::move(path);
  Json list = Json::array();
  for (const LineRange& r : ranges) list.push_back(Json::array({r.start, r.end}));
  params["ranges"] = std::move(list);
  auto reply = call("symbols_overlapping", std::move(params));
  if (!reply.ok()) return std::move(reply).error().context(restart_context("symbols_overlapping"));
  return decoded(status::decode_file_overlap(std::move(reply).value()));
}

Result<std::vector<RankedSymbol>> RpcIndex::repo_map(std::vector<std::int64_t> focus_ids, std::uint64_t limit) {
  Json params = Json::object();
  Json ids = Json::array();
  for (std::int64_t id : focus_ids) ids.push_back(id);
  params["focus_ids"] = std::move(ids);
  params["limit"] = limit;
  auto reply = call("repo_map", std::move(params));
  if (!reply.ok()) return std::move(reply).error().context(restart_context("repo_map"));
  return decoded(status::decode_ranked_symbols(std::move(reply).value()));
}

Result<std::vector<ReferencedSymbol>> RpcIndex::top_referenced_symbols(std::uint64_t n) {
  Json params = Json::object();
  params["n"] = n;
  VOSSIK_TRY_ASSIGN(Json reply, call("top_referenced_symbols", std::move(params)));
  return decoded(status::decode_referenced_symbols(std::move(reply)));
}

Result<std::vector<FileRow>> RpcIndex::entry_points() {
  VOSSIK_TRY_ASSIGN(Json reply, call("entry_points", Json::object()));
  return decoded(status::decode_file_rows(std::move(reply)));
}

}  // namespace vossik::daemon
