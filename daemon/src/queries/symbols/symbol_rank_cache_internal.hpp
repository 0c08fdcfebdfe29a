// The ranking keys of the symbols prefix searches have met, kept for one
// committed state of the index and shared by the pool. A prefix matching
// tens of thousands of symbols is then ranked from the name index and these
// keys, and only the page's rows are read; the order is the rows
// statement's own, key for key. The last searches' whole orders are kept
// beside the keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/snapshot/snapshot_watch_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// One symbol's part in the ranking and the filters.
struct SymbolRankKeys {
  std::int64_t ref_count = 0;
  std::uint32_t path_bytes = 0;
  std::uint16_t kind = 0;  // index into the kept kind texts
  std::uint16_t lang = 0;  // index into the kept language texts
  bool deep = false;       // start_col above 200
  bool admitted = false;   // in the generation the scope admits
  bool has_file = false;   // its file row exists, so the rows statement's join keeps it
};

// The symbols a search ranks: the page's ids in order and the symbol total.
struct RankedSymbolIds {
  std::vector<std::int64_t> ids;
  std::uint64_t total = 0;
};

class SymbolRankCache {
 public:
  // The symbol half of a prefix search without a path filter: what
  // "SELECT COUNT(*) ..." and the ranked rows statement with LIMIT
  // `sql_limit` OFFSET `sql_offset` (bound as 64-bit bits) would give. None
  // outside a read transaction, when the keys cannot be kept for this state
  // or when a value has a type the ranking does not expect; the caller then
  // runs the statements.
  std::optional<RankedSymbolIds> rank(indexer::db::Connection& conn, const GenerationScope& scope,
                                      const std::string& pattern, const std::string& query,
                                      const std::optional<std::string>& kind, const std::optional<std::string>& lang,
                                      std::uint64_t sql_limit, std::uint64_t sql_offset);

  // The import rows a search matched, as `load()` reads them, kept for this
  // state by name pattern, language and path filter: a search asked again,
  // or for its next page, does not read them again. Outside a read
  // transaction nothing is kept and `load()` answers.
  using ImportRows = std::vector<SymbolRow>;
  Result<std::shared_ptr<const ImportRows>> imports(indexer::db::Connection& conn, const GenerationScope& scope,
                                                    const std::string& pattern, const std::optional<std::string>& lang,
                                                    const std::optional<std::string>& glob,
                                                    const std::function<Result<ImportRows>()>& load);

 private:
  // The whole order of one search's symbols and its symbol total, so a
  // search asked again, or for its next page, only slices it.
  struct Ranking {
    std::vector<std::int64_t> ids;
    std::uint64_t total = 0;
  };
  // Answers kept for one state by key; past `kMaxKeptAnswers` answers or
  // `max_items` items in all they are dropped at once and kept afresh.
  template <class Key, class Value>
  struct KeptAnswers {
    std::map<Key, std::shared_ptr<const Value>> by_key;
    std::size_t items = 0;  // the ids or rows they hold together

    std::shared_ptr<const Value> find(const Key& key) const;
    void keep(Key key, std::shared_ptr<const Value> value, std::size_t size, std::size_t max_items);
  };
  using RankingKey = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  using ImportsKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  struct Keys {
    std::shared_mutex mu;
    std::unordered_map<std::int64_t, SymbolRankKeys> by_id;
    std::vector<std::string> kinds, langs;
    std::unordered_map<std::string, std::uint16_t> kind_index, lang_index;
    KeptAnswers<RankingKey, Ranking> rankings;    // by pattern, query, kind, language
    KeptAnswers<ImportsKey, ImportRows> imports;  // by pattern, language, path filter
  };
  std::shared_ptr<Keys> keys_for(const SnapshotTicket& ticket);
  // The whole order of a search; none as for `rank`.
  std::optional<Ranking> rank_all(indexer::db::Connection& conn, const GenerationScope& scope, Keys& keys,
                                  const std::string& pattern, const std::string& query,
                                  const std::optional<std::string>& kind, const std::optional<std::string>& lang);

  SnapshotWatch watch_;
  std::mutex mu_;
  std::optional<SnapshotTicket> ticket_;
  std::shared_ptr<Keys> keys_;
};

}  // namespace vossik::daemon
