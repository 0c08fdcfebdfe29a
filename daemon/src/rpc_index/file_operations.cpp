// The file and text operations of `RpcIndex`: text search, file listing,
// outlines and spans. The query text goes to the daemon exactly as given;
// the daemon decides how full-text search reads it.
#include <utility>

#include "rpc_index/rpc_index_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<TextHitPage> RpcIndex::search_text(std::string query, std::optional<std::string> lang,
                                          std::optional<std::string> path_glob, std::optional<std::string> category,
                                          std::uint32_t context_tokens, std::uint64_t limit, std::uint64_t offset) {
  Json params = Json::object();
  params["query"] = std::move(query);
  params["lang"] = text_or_null(lang);
  params["path_glob"] = text_or_null(path_glob);
  params["category"] = text_or_null(category);
  params["context_tokens"] = context_tokens;
  params["limit"] = limit;
  params["offset"] = offset;
  VOSSIK_TRY_ASSIGN(Json reply, call("search_text", std::move(params)));
  return decoded(status::decode_text_hit_page(std::move(reply)));
}

Result<IndexBackend::TextFiles> RpcIndex::search_text_files(std::string query, std::optional<std::string> lang,
                                                            std::optional<std::string> path_glob,
                                                            std::optional<std::string> category,
                                                            std::uint32_t context_tokens, std::uint64_t limit) {
  Json params = Json::object();
  params["query"] = query;
  params["lang"] = text_or_null(lang);
  params["path_glob"] = text_or_null(path_glob);
  params["category"] = text_or_null(category);
  params["context_tokens"] = context_tokens;
  params["limit"] = limit;
  auto reply = call("search_text_files", std::move(params));
  // An older daemon lists no files alone: its full rows serve.
  if (!reply.ok() && names_unknown_method(reply.error())) {
    return IndexBackend::search_text_files(std::move(query), std::move(lang), std::move(path_glob),
                                           std::move(category), context_tokens, limit);
  }
  if (!reply.ok()) return std::move(reply).error();
  if (!reply->is_object() || !reply->contains("page") || !(*reply)["rows_complete"].is_boolean()) {
    return Error("decoding RPC result: `search_text_files` wants an object with `page` and `rows_complete`");
  }
  TextFiles files;
  VOSSIK_TRY_ASSIGN(files.page, decoded(status::decode_text_hit_page(std::move((*reply)["page"]))));
  files.rows_complete = (*reply)["rows_complete"].get<bool>();
  return files;
}

Result<TextHitPage> RpcIndex::search_text_rows(std::string query, std::uint32_t context_tokens,
                                               std::vector<std::string> paths) {
  Json params = Json::object();
  params["query"] = std::move(query);
  params["context_tokens"] = context_tokens;
  params["paths"] = std::move(paths);
  VOSSIK_TRY_ASSIGN(Json reply, call_known_method("search_text_rows", std::move(params)));
  return decoded(status::decode_text_hit_page(std::move(reply)));
}

Result<FileListPage> RpcIndex::list_files(std::string path_glob, std::uint64_t limit, std::uint64_t offset) {
  Json params = Json::object();
  params["path_glob"] = std::move(path_glob);
  params["limit"] = limit;
  params["offset"] = offset;
  VOSSIK_TRY_ASSIGN(Json reply, call_known_method("list_files", std::move(params)));
  return decoded(status::decode_file_list_page(std::move(reply)));
}

Result<SymbolPage> RpcIndex::file_outline(std::string path, bool top_level_only, std::uint64_t limit,
                                          std::uint64_t offset) {
  VOSSIK_TRY(ensure_filter_capability("file_outline.top_level_only", top_level_only));
  Json params = Json::object();
  params["path"] = std::move(path);
  params["top_level_only"] = top_level_only;
  params["limit"] = limit;
  params["offset"] = offset;
  VOSSIK_TRY_ASSIGN(Json reply, call("file_outline", std::move(params)));
  return decoded(status::decode_symbol_page(std::move(reply)));
}

Result<std::optional<std::string>> RpcIndex::read_span(std::string path, std::uint32_t start_line,
                                                       std::uint32_t end_line, std::uint32_t context_lines) {
  Json params = Json::object();
  // A path that is not UTF-8 goes with each bad sequence replaced, so the
  // request stays well-formed.
  params["abs_path"] = platform::lossy_utf8(path);
  params["start_line"] = start_line;
  params["end_line"] = end_line;
  params["context_lines"] = context_lines;
  VOSSIK_TRY_ASSIGN(Json reply, call("read_span", std::move(params)));
  return decoded(status::Opt<status::Text>::read(reply));
}

}  // namespace vossik::daemon
