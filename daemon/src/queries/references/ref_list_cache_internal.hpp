// Every reference of a symbol kept in page order for the committed state of
// the index it was read on, so that its counts, each of its pages and its
// callers (the call references of the same list) are answered without
// reading the whole population again. Any commit changes the revision and drops
// what was kept. Only lists of a useful size are kept, and all of them
// together stay under a row budget (the least recently used go first).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "queries/references/heavy_names_file_internal.hpp"
#include "queries/references/name_ref_lists_internal.hpp"
#include "queries/references/ref_rows_internal.hpp"

namespace vossik::daemon {

// One symbol's references in page order, each kept as its id, the place it
// sorts by and the flags the counts and filters read: a page reads its own
// rows by id (its snapshot is the list's). A population of 240,000 references
// (a heavy name of a large tree) takes about 6 MB, where the whole rows took
// about 80 bytes each and were refused past 100,000. A symbol of one of the
// heaviest names keeps only its resolved references: its name fallbacks,
// which follow them, are those kept for its name.
class RefList {
 public:
  // Rows may come in any order; `finish` puts them in page order.
  void add(std::int64_t id, std::int64_t file_id, std::uint32_t line, std::uint32_t col, bool resolved, bool test,
           bool call);
  // Every row, the name fallbacks included.
  std::size_t size() const { return refs_.size() + name_rows(); }
  // The rows this list holds itself, for the row budget, with the
  // unresolved references of its name when only those were read for it:
  // shared with the other lists of the name, they are counted with each,
  // since a name dropped from those kept lives on with its lists.
  std::size_t own_rows() const {
    return refs_.size() + (name_refs_ && !name_refs_->resolved_kept ? name_refs_->refs.size() : 0);
  }
  // The id of the row at `place` (a place that `select` gave).
  std::int64_t id(std::size_t place) const;
  // Its flags, as `FirstReferences` holds them.
  std::uint8_t flags(std::size_t place) const;
  // The files of the rows added, by id, for `finish`.
  std::vector<std::int64_t> file_ids() const;
  // The population counts as `count_ref_totals` reports them, of every
  // row or of the calls alone.
  RefCounts counts(bool calls_only, bool exclude_tests) const;
  // The places of the rows a page shows, in page order: those the filters
  // keep (calls, no test references, one resolution), past the first
  // `offset` of them, at most `limit_bits` (a negative limit has no bound).
  std::vector<std::size_t> select(bool calls_only, bool exclude_tests, std::optional<bool> resolved,
                                  std::int64_t limit_bits, std::uint64_t offset) const;
  // Sorts the rows as the page statement orders them (resolved first, then
  // path, line, column and id); `paths` names every file of `file_ids`.
  void finish(const std::unordered_map<std::int64_t, std::string>& paths);
  // The same for rows added in page order already, each naming its file by
  // its place in path order.
  void finish_in_order() { refs_.shrink_to_fit(); }
  // Rows among the kept references of the symbol's name, after every row
  // added (all of them resolved): those resolved to it (`resolved`, when
  // none were added) and its name fallbacks.
  void add_name_rows(std::shared_ptr<const NameRefs> refs, const NameRefs::Resolved* resolved,
                     std::shared_ptr<const NameFallbacks> fallbacks) {
    name_refs_ = std::move(refs);
    resolved_ = resolved;
    fallbacks_ = std::move(fallbacks);
  }
  // Sets the snippet of each page row, `at` naming its place in the list:
  // a row's snippet is read from the index once and kept with the list (the
  // indexed text is that of the list's snapshot).
  void attach_snippets(indexer::db::Connection& conn, std::vector<RefRow>& rows,
                       const std::vector<std::size_t>& at) const;

  // Shared by every list read on the same snapshot; never null.
  std::shared_ptr<const ComponentNames> components = std::make_shared<const ComponentNames>();

 private:
  // A reference's flags are those the heavy-names file keeps.
  static constexpr std::uint8_t kResolved = FirstReferences::kResolved;
  static constexpr std::uint8_t kTest = FirstReferences::kTest;
  static constexpr std::uint8_t kCall = FirstReferences::kCall;
  struct Kept {
    std::int64_t id = 0;
    std::int64_t file = 0;  // the file's id while building, then its place in path order
    std::uint32_t line = 0, col = 0;
    std::uint8_t flags = 0;
  };
  std::size_t name_rows() const {
    return (resolved_ ? resolved_->at.size() : 0) +
           (fallbacks_ ? static_cast<std::size_t>(fallbacks_->rows[0] + fallbacks_->rows[1]) : 0);
  }
  std::vector<Kept> refs_;
  // The rows past `refs_`: their places are `refs_.size()` plus their place
  // among the name's references.
  std::shared_ptr<const NameRefs> name_refs_;
  const NameRefs::Resolved* resolved_ = nullptr;  // inside `name_refs_`
  std::shared_ptr<const NameFallbacks> fallbacks_;
  mutable std::mutex snippets_mu_;
  mutable std::unordered_map<std::size_t, std::optional<std::string>> snippets_;
};

class RefListCache {
 public:
  struct Limits {
    // Lists shorter than this are not kept. Every list is read before it is
    // kept or not, so a short one dropped was read again by the callers
    // asked right after the references (the 64 clients' mix).
    std::size_t min_rows = 1;
    // A longer population is never listed; its pages are read in SQL.
    std::size_t max_rows_per_symbol = 2'000'000;
    // All kept lists together (a kept row takes 32 bytes); a list is
    // counted as at least `list_rows` rows, about what it takes beside its
    // rows, so that many short lists stay within the same memory.
    std::size_t max_rows = 4'000'000;
    // The heaviest names' references read ahead: the fewest unresolved
    // references a name needs, and all their rows together (40 bytes each).
    std::size_t name_min_unresolved = 20'000;
    std::size_t name_max_rows = 4'000'000;
    // The most resolved references of a heavy name's symbol listed for a
    // page before its name is read (`kResolvedAhead`).
    std::size_t resolved_ahead = kResolvedAhead;
    std::size_t list_rows = 16;
    // The unresolved references of the lighter names, read with the first
    // list of one of their symbols and kept for the others of the same
    // name (the symbols the 64 clients look up have 155 name fallbacks on
    // average beside 18 resolved references, two thirds of them in names
    // another looked-up symbol shares): all of them together (40 bytes
    // each), the least recently used dropped first.
    std::size_t unresolved_name_rows = 2'000'000;
  };
  RefListCache() : RefListCache(Limits{}) {}
  explicit RefListCache(Limits limits)
      : limits_(limits), names_(limits.name_max_rows, limits.name_min_unresolved, limits.resolved_ahead) {}
  const Limits& limits() const { return limits_; }

  // The list kept for the symbol `key.argument` on the snapshot of `key`.
  std::shared_ptr<const RefList> find(const SnapshotKey& key);
  // Whether that symbol's population was found too long to list.
  bool too_long(const SnapshotKey& key);
  void keep(const SnapshotKey& key, std::shared_ptr<const RefList> list);
  void mark_too_long(const SnapshotKey& key);
  // The extraction component names of the snapshot of `key`, read once per
  // snapshot (two statements a list read them again); none when they cannot
  // be read.
  std::shared_ptr<const ComponentNames> components(indexer::db::Connection& conn, const SnapshotKey& key);

  // The references of the heaviest names, from which a symbol of one of
  // them is listed without reading its population.
  NameRefLists& names() { return names_; }
  // The unresolved references of `name` in `lang` kept for the snapshot of
  // `key`, else read on `conn` (reading that snapshot) and kept while they
  // fit; none when they cannot be read.
  std::shared_ptr<const NameRefs> unresolved_name(indexer::db::Connection& conn, const SnapshotKey& key,
                                                  const std::string& name, const std::string& lang);

  // For the tests: lists read from the index, and rows kept now (the
  // lists' own rows, without the least each list is counted as).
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
  std::size_t rows_ = 0;     // the kept lists' own rows
  std::size_t charged_ = 0;  // the same, each list counted as at least `list_rows`
  std::shared_ptr<const ComponentNames> components_;  // of `snapshot_`
  struct UnresolvedName {
    std::shared_ptr<const NameRefs> refs;
    std::list<std::pair<std::string, std::string>>::iterator use;
  };
  std::map<std::pair<std::string, std::string>, UnresolvedName> unresolved_;  // by (name, language)
  std::list<std::pair<std::string, std::string>> unresolved_uses_;              // most recent first
  std::size_t unresolved_rows_ = 0;
  std::uint64_t builds_ = 0;
  NameRefLists names_;
};

}  // namespace vossik::daemon
