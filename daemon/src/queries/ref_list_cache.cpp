/*
 * Stores a symbol's references compactly and keeps finished lists for one index snapshot at a
 * time. A list is built by `add` calls and one `finish`, after which its row places are fixed and
 * `columns`, `counts` and `attach_snippets` can serve it. The cache guards its map, its use order
 * and its row total with one mutex, and each lookup or store first passes through `enter`, which
 * empties the cache when the snapshot has changed.
 */
#include "queries/ref_list_cache_internal.hpp"

#include <algorithm>

namespace vossik::daemon {

std::uint32_t RefList::number_of(std::string&& text) {
  // The key is copied from `text`, which leaves it intact for the move into `texts_`. A new text
  // gets the next index: a first row's path gets 0 and its kind 1, and a second row with the same
  // path gets 0 again.
  auto [it, added] = numbers_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
  if (added) texts_.push_back(std::move(text));
  return it->second;
}

void RefList::add(RefColumns c, std::int64_t id) {
  ids_.push_back(id);
  Kept k;
  // The kind is tested here because its text is moved away below.
  if (c.kind == "call" || c.kind == "method_call") k.present |= kCall;
  k.file = number_of(std::move(c.file));
  k.kind = number_of(std::move(c.kind));
  k.name = number_of(std::move(c.name));
  if (c.qualifier) {
    k.qualifier = number_of(std::move(*c.qualifier));
    k.present |= kQualifier;
  }
  k.line = c.line;
  k.col = c.col;
  k.end_line = c.end_line;
  k.end_col = c.end_col;
  k.roles = c.roles;
  // The bit tells a stored 0 from an absent value, since the slot is 0 in both cases.
  auto put = [&k](const std::optional<std::int64_t>& value, std::int64_t& slot, std::uint8_t bit) {
    if (!value) return;
    slot = *value;
    k.present |= bit;
  };
  put(c.target_id, k.target_id, kTarget);
  put(c.tier, k.tier, kTier);
  put(c.influence, k.influence, kInfluence);
  put(c.component, k.component, kComponent);
  refs_.push_back(k);
}

RefColumns RefList::columns(std::size_t i) const {
  const Kept& k = refs_[i];
  RefColumns c;
  c.file = texts_[k.file];
  c.line = k.line;
  c.col = k.col;
  c.end_line = k.end_line;
  c.end_col = k.end_col;
  c.kind = texts_[k.kind];
  c.name = texts_[k.name];
  if (k.present & kTarget) c.target_id = k.target_id;
  c.roles = k.roles;
  if (k.present & kQualifier) c.qualifier = texts_[k.qualifier];
  if (k.present & kTier) c.tier = k.tier;
  if (k.present & kInfluence) c.influence = k.influence;
  if (k.present & kComponent) c.component = k.component;
  return c;
}

// A resolved row is tallied twice, in its group's total and in the slot after it. One unresolved
// and one resolved non-test row plus one resolved test row give {2, 1, 1, 1}.
RefCounts RefList::counts(bool calls_only, bool exclude_tests) const {
  // Not test / resolved not test / test / resolved test, as the aggregate
  // statement sums them.
  std::uint64_t c[4] = {0, 0, 0, 0};
  for (const Kept& k : refs_) {
    if (calls_only && !(k.present & kCall)) continue;
    const int test = (k.roles & kRoleTest) != 0 ? 2 : 0;
    ++c[test];
    if (k.present & kTarget) ++c[test + 1];
  }
  return ref_counts_from_tallies(c, exclude_tests);
}

void RefList::finish() {
  // Paths compare bytewise, as SQLite's BINARY collation does.
  std::vector<std::size_t> order(refs_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts places rather than rows, so that `a` and `b` still index `ids_`, which runs parallel to
  // the unsorted `refs_`. Call `finish` once, after the last `add`: the ids that break ties are
  // gone afterwards.
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    const Kept& x = refs_[a];
    const Kept& y = refs_[b];
    const bool x_unresolved = (x.present & kTarget) == 0, y_unresolved = (y.present & kTarget) == 0;
    if (x_unresolved != y_unresolved) return y_unresolved;
    // Equal numbers mean equal paths, so the texts are compared only when the numbers differ. The
    // numbers themselves follow the order of arrival and can't decide the order.
    if (x.file != y.file) {
      if (const int c = texts_[x.file].compare(texts_[y.file]); c != 0) return c < 0;
    }
    if (x.line != y.line) return x.line < y.line;
    if (x.col != y.col) return x.col < y.col;
    return ids_[a] < ids_[b];
  });
  std::vector<Kept> sorted;
  sorted.reserve(refs_.size());
  for (std::size_t i : order) sorted.push_back(refs_[i]);
  refs_ = std::move(sorted);
  ids_ = {};
  numbers_ = {};
  texts_.shrink_to_fit();
  refs_.shrink_to_fit();
}

void RefList::attach_snippets(indexer::db::Connection& conn, std::vector<RefRow>& rows,
                              const std::vector<std::size_t>& at) const {
  std::vector<RefRow> unread;
  std::vector<std::size_t> unread_rows;
  {
    // The lock covers the lookup and the later store but not the index read between them, so a
    // slow read doesn't hold up other pages of the list. Two callers may then read the same
    // snippet, and `try_emplace` keeps the first one stored.
    std::lock_guard lock(snippets_mu_);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (auto kept = snippets_.find(at[k]); kept != snippets_.end()) {
        rows[k].snippet = kept->second;
        continue;
      }
      RefRow bare;
      bare.file = rows[k].file;
      bare.line = rows[k].line;
      unread.push_back(std::move(bare));
      unread_rows.push_back(k);
    }
  }
  if (unread.empty()) return;
  attach_ref_snippets(conn, unread);
  std::lock_guard lock(snippets_mu_);
  for (std::size_t j = 0; j < unread.size(); ++j) {
    // The copy for the row must come before the move into the map. An absent snippet is kept as
    // well, so it isn't looked up again.
    rows[unread_rows[j]].snippet = unread[j].snippet;
    snippets_.try_emplace(at[unread_rows[j]], std::move(unread[j].snippet));
  }
}

void RefListCache::enter(const SnapshotKey& key) {
  SnapshotKey snapshot = key;
  // Clearing the argument lets keys of different symbols on one snapshot compare equal. The caller
  // must hold `mu_`.
  snapshot.argument = 0;
  if (snapshot_ == snapshot) return;
  entries_.clear();
  uses_.clear();
  rows_ = 0;
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const RefList> RefListCache::find(const SnapshotKey& key) {
  std::lock_guard lock(mu_);
  enter(key);
  auto it = entries_.find(key.argument);
  if (it == entries_.end() || !it->second.list) return nullptr;
  // Splicing moves the node to the front without invalidating the iterator its entry holds.
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.list;
}

bool RefListCache::too_long(const SnapshotKey& key) {
  std::lock_guard lock(mu_);
  enter(key);
  auto it = entries_.find(key.argument);
  return it != entries_.end() && !it->second.list;
}

void RefListCache::keep(const SnapshotKey& key, std::shared_ptr<const RefList> list) {
  const std::size_t rows = list->size();
  if (rows < limits_.min_rows || rows > limits_.max_rows_per_symbol || rows > limits_.max_rows) return;
  std::lock_guard lock(mu_);
  enter(key);
  if (entries_.contains(key.argument)) return;
  // With a budget of 1,000,000, 950,000 rows kept and 80,000 coming, dropping lists of 20,000 and
  // 30,000 rows leaves 900,000, and the new total is 980,000. A list larger than the whole budget
  // was refused above, so emptying the cache is enough at worst. A too-long mark frees no rows but
  // leaves with its place in the use order.
  while (rows_ + rows > limits_.max_rows && !uses_.empty()) {
    auto last = entries_.find(uses_.back());
    if (last->second.list) rows_ -= last->second.list->size();
    entries_.erase(last);
    uses_.pop_back();
  }
  uses_.push_front(key.argument);
  entries_.emplace(key.argument, Entry{std::move(list), uses_.begin()});
  rows_ += rows;
}

void RefListCache::mark_too_long(const SnapshotKey& key) {
  std::lock_guard lock(mu_);
  enter(key);
  if (entries_.contains(key.argument)) return;
  uses_.push_front(key.argument);
  // The null list is the mark itself. It adds nothing to `rows_`, and a later `keep` for the same
  // symbol leaves it in place.
  entries_.emplace(key.argument, Entry{nullptr, uses_.begin()});
}

std::uint64_t RefListCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

std::size_t RefListCache::kept_rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

void RefListCache::count_build() {
  std::lock_guard lock(mu_);
  ++builds_;
}

}  // namespace vossik::daemon
