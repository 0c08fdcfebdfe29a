// The ranking keys of the symbols prefix searches have met, kept for one
// committed state of the index and shared by the pool. A prefix matching
// tens of thousands of symbols is then ranked from the name index and these
// keys, and only the page's rows are read; the order is the rows
// statement's own, key for key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "queries/generation_scope_internal.hpp"
#include "queries/snapshot_watch_internal.hpp"
#include "vossik/indexer/db/connection.hpp"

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

 private:
  struct Keys {
    std::shared_mutex mu;
    std::unordered_map<std::int64_t, SymbolRankKeys> by_id;
    std::vector<std::string> kinds, langs;
    std::unordered_map<std::string, std::uint16_t> kind_index, lang_index;
  };
  std::shared_ptr<Keys> keys_for(const SnapshotTicket& ticket);

  SnapshotWatch watch_;
  std::mutex mu_;
  std::optional<SnapshotTicket> ticket_;
  std::shared_ptr<Keys> keys_;
};

}  // namespace vossik::daemon
