// File listing by GLOB, and full-text search over `files_fts` with its
// expression probe, filters and verified hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// The files `path_glob` matches, counted.
Result<std::uint64_t> count_listed_files(indexer::db::Connection& conn, const std::string& path_glob);
// A page of them in path order; `total` is their count (`count_listed_files`).
Result<FileListPage> query_list_files(indexer::db::Connection& conn, const std::string& path_glob,
                                      std::uint64_t limit, std::uint64_t offset, std::uint64_t total);
// The files of `query_search_text`'s first `limit` rows in its order, with
// path, language, kind and an expression's "no_literal_spelling" mark only.
Result<TextHitPage> query_search_text_files(indexer::db::Connection& conn, const std::string& query,
                                            const std::optional<std::string>& lang,
                                            const std::optional<std::string>& path_glob,
                                            const std::optional<std::string>& category, std::uint64_t limit);
// `query_search_text`'s rows of the named files, in the order named.
Result<TextHitPage> query_search_text_rows(indexer::db::Connection& conn, const std::string& query,
                                           std::uint32_t context_tokens, const std::vector<std::string>& paths);
Result<TextHitPage> query_search_text(indexer::db::Connection& conn, const std::string& query,
                                      const std::optional<std::string>& lang,
                                      const std::optional<std::string>& path_glob,
                                      const std::optional<std::string>& category, std::uint32_t context_tokens,
                                      std::uint64_t limit, std::uint64_t offset);

}  // namespace vossik::daemon
