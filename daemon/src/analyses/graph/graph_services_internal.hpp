// What the graph engines (change impact, dependency explanation) share: the
// live symbol graph behind its size guard, the display facts of symbols, and
// the test-role verdict of symbols. All read on the caller's connection,
// restricted to the active generation when reads are generation-scoped.
#pragma once

#include <cstdint>
#include <functional>
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyses/snapshot/snapshot_helpers_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/records/impact_records.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

// The most live edges the graph tools load; one more is refused.
inline constexpr std::uint64_t kMaxLiveEdges = 1000000;

// The most ids one statement binds; longer lists run in chunks.
inline constexpr std::size_t kIdsPerStatement = 500;

enum class EdgeDirection {
  Forward,  // keyed by the user, neighbours are what it uses
  Reverse,  // keyed by the used symbol, neighbours are its users
};

// The live edges in both directions, each symbol's neighbours stored
// together in edge-row order (one array per direction, an offset per
// symbol): one load serves both walks, and a walk reads contiguous memory.
// A neighbour is kept as its slot (8 bytes an edge), its id read on the way.
struct EdgeGraph {
  struct Link {
    std::uint32_t slot;  // of the symbol at the other end
    std::uint32_t weight;
  };
  // (id, weight) of each neighbour, in edge-row order.
  class Neighbours {
   public:
    class iterator {
     public:
      iterator(const Link* at, const std::int64_t* ids) : at_(at), ids_(ids) {}
      std::pair<std::int64_t, std::uint32_t> operator*() const { return {ids_[at_->slot], at_->weight}; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      bool operator==(const iterator& other) const { return at_ == other.at_; }

     private:
      const Link* at_;
      const std::int64_t* ids_;
    };
    Neighbours() = default;
    Neighbours(std::span<const Link> links, const std::int64_t* ids) : links_(links), ids_(ids) {}
    iterator begin() const { return {links_.data(), ids_}; }
    iterator end() const { return {links_.data() + links_.size(), ids_}; }
    std::size_t size() const { return links_.size(); }
    bool empty() const { return links_.empty(); }

   private:
    std::span<const Link> links_;
    const std::int64_t* ids_ = nullptr;
  };
  std::uint64_t stale_edges = 0;

  // The neighbours of `id` in `direction`; empty when it has none.
  Neighbours neighbours(std::int64_t id, EdgeDirection direction) const {
    auto at = slot_of(id);
    if (!at) return {};
    const auto& offsets = direction == EdgeDirection::Forward ? forward_offsets : reverse_offsets;
    const auto& links = direction == EdgeDirection::Forward ? forward_links : reverse_links;
    return Neighbours(std::span<const Link>(links.data() + offsets[*at], links.data() + offsets[*at + 1]), ids.data());
  }

  // Where the symbol `id` sits in the offsets; none for an id that is no
  // live symbol.
  std::optional<std::size_t> slot_of(std::int64_t id) const {
    if (!dense.empty()) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= dense.size()) return std::nullopt;
      const std::uint32_t at = dense[static_cast<std::size_t>(id)];
      if (at == kNoSlot) return std::nullopt;
      return at;
    }
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - ids.begin());
  }

  static constexpr std::uint32_t kNoSlot = 0xffffffffu;
  std::vector<std::int64_t> ids;      // the live symbols, ascending
  std::vector<std::uint32_t> dense;   // slot by id, when ids are dense enough
  std::vector<std::uint32_t> forward_offsets, reverse_offsets;  // ids.size() + 1 each
  std::vector<Link> forward_links, reverse_links;
};

struct SymbolFacts {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  bool exported = false;
  std::string lang;
};
using FactsMap = std::unordered_map<std::int64_t, SymbolFacts>;

// The refusal of a graph above the guard, or nothing.
Status check_live_edge_count(std::uint64_t live_edges);
// Every live edge in one pass, in shares read side by side on further
// connections of `snapshot` when `shares` allows. A graph above the guard is
// refused with its full live-edge count (also stored in `*refused` when
// given); reading stops at the first edge beyond the guard, so memory stays
// bounded.
// `alongside`, when given, runs on `conn` while the further connections
// read the edges (or after a load on `conn` alone); its failure fails the
// load, after a refusal or a failure of the load itself.
Result<EdgeGraph> load_live_edge_graph(Connection& conn, const GenerationScope& scope,
                                       std::uint64_t* refused = nullptr, const ScanShares& shares = {},
                                       const std::optional<SnapshotKey>& snapshot = std::nullopt,
                                       const std::function<Status()>& alongside = {});
// The number of edges whose two ends are live symbols of the scope.
Result<std::uint64_t> count_live_edges(Connection& conn, const GenerationScope& scope);

// Ids without a row are absent; no ids, no statement; 500 ids per statement.
Result<FactsMap> load_symbol_facts(Connection& conn, const GenerationScope& scope, const std::vector<std::int64_t>& ids);
// True for test-role symbols: a reference with the test role inside the
// symbol's lines, or, when its lines hold no reference, a test path.
Result<std::unordered_map<std::int64_t, bool>> classify_test_role(Connection& conn, const GenerationScope& scope,
                                                                   const std::vector<std::int64_t>& ids);

// A dependency-path hop from a symbol's facts.
PathHop path_hop(const SymbolFacts& facts, std::optional<std::uint32_t> weight = std::nullopt);

// "?,?,...,?" for `count` bound values.
std::string id_marks(std::size_t count);
// The ids as bound values, in order.
std::vector<sql::Value> bound_ids(const std::vector<std::int64_t>& ids);

}  // namespace vossik::daemon
