// The file and text operations of `RpcIndex`: text search, file listing,
// outlines and spans. The query text goes to the daemon exactly as given;
// the daemon decides how full-text search reads it.
#include <utility>

#include "requests/method_params_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

using Json = nlohmann::ordered_json;

Result<TextHitPage> RpcIndex::search_text(std::string query, std::optional<std::string> lang,
                                          std::optional<std::string> path_glob, std::optional<std::string> category,
                                          std::uint32_t context_tokens, std::uint64_t limit, std::uint64_t offset) {
  // The inner braces fill the six search fields and `offset` follows them. The order must match
  // the declaration of the params type, since nothing here names the fields.
  const SearchTextParams params{
      {std::move(query), std::move(lang), std::move(path_glob), std::move(category), context_tokens, limit}, offset};
  VOSSIK_TRY_ASSIGN(Json reply, call("search_text", params_json(params)));
  return decoded(status::decode_text_hit_page(std::move(reply)));
}

Result<IndexBackend::TextFiles> RpcIndex::search_text_files(std::string query, std::optional<std::string> lang,
                                                            std::optional<std::string> path_glob,
                                                            std::optional<std::string> category,
                                                            std::uint32_t context_tokens, std::uint64_t limit) {
  // The arguments are copied rather than moved, because the fallback below needs them again after
  // the request was refused.
  const SearchTextFilesParams params{query, lang, path_glob, category, context_tokens, limit};
  // The result is kept whole instead of being unwrapped at once, so that an unknown-method error
  // can be told from other failures.
  auto reply = call("search_text_files", params_json(params));
  // An older daemon lists no files alone: its full rows serve.
  if (!reply.ok() && names_unknown_method(reply.error())) {
    // The qualified name runs the base class version. An unqualified call would enter this
    // override again and repeat the refused request without end.
    return IndexBackend::search_text_files(std::move(query), std::move(lang), std::move(path_glob),
                                           std::move(category), context_tokens, limit);
  }
  if (!reply.ok()) return std::move(reply).error();
  // The order matters: indexing by key is only valid once the reply is known to be an object. A
  // missing `rows_complete` is inserted as null by the lookup and so fails the boolean test, while
  // `page` needs its own `contains`.
  if (!reply->is_object() || !reply->contains("page") || !(*reply)["rows_complete"].is_boolean()) {
    return Error("decoding RPC result: `search_text_files` wants an object with `page` and `rows_complete`");
  }
  TextFiles files;
  // Only the `page` member is moved out, so `rows_complete` can still be read from the same reply
  // on the next line.
  VOSSIK_TRY_ASSIGN(files.page, decoded(status::decode_text_hit_page(std::move((*reply)["page"]))));
  files.rows_complete = (*reply)["rows_complete"].get<bool>();
  return files;
}

Result<TextHitPage> RpcIndex::search_text_rows(std::string query, std::uint32_t context_tokens,
                                               std::vector<std::string> paths) {
  const SearchTextRowsParams params{std::move(query), context_tokens, std::move(paths)};
  // There is no fallback here: a daemon lacking the method yields the text that tells the user to
  // stop it and retry.
  VOSSIK_TRY_ASSIGN(Json reply, call_known_method("search_text_rows", params_json(params)));
  return decoded(status::decode_text_hit_page(std::move(reply)));
}

Result<FileListPage> RpcIndex::list_files(std::string path_glob, std::uint64_t limit, std::uint64_t offset) {
  const ListFilesParams params{std::move(path_glob), limit, offset};
  VOSSIK_TRY_ASSIGN(Json reply, call_known_method("list_files", params_json(params)));
  return decoded(status::decode_file_list_page(std::move(reply)));
}

Result<SymbolPage> RpcIndex::file_outline(std::string path, bool top_level_only, std::uint64_t limit,
                                          std::uint64_t offset) {
  // Checked before sending, since a daemon that does not know the flag would ignore it and return
  // nested symbols as well. With the flag false this returns at once and asks nothing.
  VOSSIK_TRY(ensure_filter_capability("file_outline.top_level_only", top_level_only));
  const FileOutlineParams params{std::move(path), top_level_only, limit, offset};
  VOSSIK_TRY_ASSIGN(Json reply, call("file_outline", params_json(params)));
  return decoded(status::decode_symbol_page(std::move(reply)));
}

Result<std::optional<std::string>> RpcIndex::read_span(std::string path, std::uint32_t start_line,
                                                       std::uint32_t end_line, std::uint32_t context_lines) {
  // A path that is not UTF-8 goes with each bad sequence replaced, so the
  // request stays well-formed.
  const ReadSpanParams params{platform::lossy_utf8(path), start_line, end_line, context_lines};
  VOSSIK_TRY_ASSIGN(Json reply, call("read_span", params_json(params)));
  // A null reply becomes an empty optional, which callers must tell apart from an error and from
  // an empty text.
  return decoded(status::Opt<status::Text>::read(reply));
}

}  // namespace vossik::daemon
