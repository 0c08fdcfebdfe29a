// Every reference of a symbol kept in page order for the committed state of
// the index it was read on, so that its counts, each of its pages and its
// callers (the call references of the same list) are answered without
// reading the references again. Any commit changes the revision and drops
// what was kept. Only lists of a useful size are kept, and all of them
// together stay under a row budget (the least recently used go first).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyses/snapshot_memo_internal.hpp"
#include "queries/ref_rows_internal.hpp"

namespace vossik::daemon {

// One symbol's references as the unfiltered page statement yields them,
// the repeated texts (paths, kinds, names, qualifiers) stored once.
class RefList {
 public:
  // Rows may come in any order; `finish` puts them in page order.
  void add(RefColumns columns, std::int64_t id);
  std::size_t size() const { return refs_.size(); }
  RefColumns columns(std::size_t i) const;
  bool is_test(std::size_t i) const { return (refs_[i].roles & kRoleTest) != 0; }
  bool is_resolved(std::size_t i) const { return (refs_[i].present & kTarget) != 0; }
  // A call or method call: a row of the callers' population.
  bool is_call(std::size_t i) const { return (refs_[i].present & kCall) != 0; }
  // The population counts as `count_ref_totals` reports them, of every
  // row or of the calls alone.
  RefCounts counts(bool calls_only, bool exclude_tests) const;
  // Sorts the rows as the page statement orders them (resolved first, then
  // path, line, column and id) and drops what only building needed.
  void finish();
  // Sets the snippet of each page row, `at` naming its place in the list:
  // a row's snippet is read from the index once and kept with the list (the
  // indexed text is that of the list's snapshot).
  void attach_snippets(indexer::db::Connection& conn, std::vector<RefRow>& rows,
                       const std::vector<std::size_t>& at) const;

  ComponentNames components;

 private:
  enum : std::uint8_t { kTarget = 1, kTier = 2, kInfluence = 4, kComponent = 8, kQualifier = 16, kCall = 32 };
  struct Kept {
    std::uint32_t file = 0, kind = 0, name = 0, qualifier = 0;
    std::uint32_t line = 0, col = 0, end_line = 0, end_col = 0;
    std::int64_t target_id = 0, roles = 0, tier = 0, influence = 0, component = 0;
    std::uint8_t present = 0;
  };
  std::uint32_t number_of(std::string&& text);

  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::vector<Kept> refs_;
  std::vector<std::int64_t> ids_;  // of `refs_`, while building
  mutable std::mutex snippets_mu_;
  mutable std::unordered_map<std::size_t, std::optional<std::string>> snippets_;
};

class RefListCache {
 public:
  struct Limits {
    // Lists shorter than this are not kept: the statements answer them fast.
    std::size_t min_rows = 16;
    // A longer population is never listed whole; its calls page in SQL.
    std::size_t max_rows_per_symbol = 100'000;
    // All kept lists together (a kept row takes about 80 bytes).
    std::size_t max_rows = 1'000'000;
  };
  RefListCache() = default;
  explicit RefListCache(Limits limits) : limits_(limits) {}
  const Limits& limits() const { return limits_; }

  // The list kept for the symbol `key.argument` on the snapshot of `key`.
  std::shared_ptr<const RefList> find(const SnapshotKey& key);
  // Whether that symbol's population was found too long to list.
  bool too_long(const SnapshotKey& key);
  void keep(const SnapshotKey& key, std::shared_ptr<const RefList> list);
  void mark_too_long(const SnapshotKey& key);

  // For the tests: lists read from the index, and rows kept now.
  std::uint64_t builds() const;
  std::size_t kept_rows() const;
  void count_build();

 private:
  struct Entry {
    std::shared_ptr<const RefList> list;  // null: too long to list
    std::list<std::uint64_t>::iterator use;
  };
  // Forgets everything kept for another snapshot than `key`'s.
  void enter(const SnapshotKey& key);

  const Limits limits_;
  mutable std::mutex mu_;
  std::optional<SnapshotKey> snapshot_;  // with argument 0
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::list<std::uint64_t> uses_;  // most recent first
  std::size_t rows_ = 0;
  std::uint64_t builds_ = 0;
};

}  // namespace vossik::daemon
