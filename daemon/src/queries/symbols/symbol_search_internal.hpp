// Symbol search: a prefix match of the query against symbol names, merged
// with matching imports without a kind filter, ranked by eight keys, paged
// and counted; when nothing matches, the name-token tier may serve rows or a
// refusal. Given a rank cache, the symbol half without a path filter is
// ranked from it (the same rows in the same order) and reads only the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/symbols/symbol_rank_cache_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

struct NameList;

inline constexpr std::uint64_t NAME_TOKEN_NAME_CAP = 200;
inline constexpr std::uint64_t NAME_TOKEN_ROW_CAP = 2000;

Result<SymbolSearch> run_symbol_search(indexer::db::Connection& conn, const std::string& query,
                                       const std::optional<std::string>& kind, const std::optional<std::string>& lang,
                                       const std::optional<std::string>& path_glob, std::uint64_t limit,
                                       std::uint64_t offset, SymbolRankCache* ranks = nullptr,
                                       const NameList* names = nullptr);

// The name-token tier: served rows (already sorted, paged and counted), a
// refusal, or none when the query has fewer than two words or nothing matched.
struct NameTokenServed {
  std::vector<SymbolRow> page;
  std::uint64_t rows_before_page = 0;
  std::uint64_t names = 0;
};
struct NameTokenOutcome {
  std::optional<NameTokenServed> served;
  std::optional<TokenTierRefused> refused;
};
Result<NameTokenOutcome> search_symbols_core(indexer::db::Connection& conn, const GenerationScope& scope,
                                             const std::string& query, const std::optional<std::string>& kind,
                                             const std::optional<std::string>& lang,
                                             const std::optional<std::string>& path_glob, std::uint64_t limit,
                                             std::uint64_t offset, const NameList* kept = nullptr);

// The ranking keys after the first (shared by the prefix search and the
// name-token tier): shallow column, imports last, ref_count descending, path
// length, ASCII-folded name, kind, id.
bool symbol_rank_tail_less(const SymbolRow& a, const SymbolRow& b);
// The same with each name already lower-cased (ASCII letters only).
bool symbol_rank_tail_less(const SymbolRow& a, const std::string& a_name, const SymbolRow& b,
                           const std::string& b_name);

// Query words matched to distinct name words, each name word beginning with
// its query word (an augmenting-path matching); the extra words of the name,
// or none when it does not match.
std::optional<std::size_t> name_token_match(const std::vector<std::string>& query_words,
                                            const std::vector<std::string>& name_words);

}  // namespace vossik::daemon
