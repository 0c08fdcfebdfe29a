/*
 * Keeps symbols' reference lists in memory and answers counts, pages and snippets from them. A
 * list is filled, sorted once, then read through places: a place below the list's own row count
 * names one of its rows, a higher one a row in the reference list shared by the symbol's name.
 * Selecting yields places, which the id, flag and snippet lookups take back. The cache holds such
 * lists for one snapshot at a time, and each keyed call first drops whatever belongs to another
 * snapshot. Index reads run outside the cache's lock, so results are checked again before they are
 * stored.
 */
#include "queries/references/ref_list_cache_internal.hpp"

#include <algorithm>

namespace vossik::daemon {

void RefList::add(std::int64_t id, std::int64_t file_id, std::uint32_t line, std::uint32_t col, bool resolved, bool test,
                  bool call) {
  Kept k;
  k.id = id;
  k.file = file_id;
  k.line = line;
  k.col = col;
  k.flags = static_cast<std::uint8_t>((resolved ? kResolved : 0) | (test ? kTest : 0) | (call ? kCall : 0));
  refs_.push_back(k);
}

// Meant to be called before `finish`, which overwrites `file` with a sort position. The ids must
// be distinct because `file_paths` fails when it finds fewer paths than ids: files 7, 3, 7 give 3,
// 7.
std::vector<std::int64_t> RefList::file_ids() const {
  std::vector<std::int64_t> out;
  out.reserve(refs_.size());
  for (const Kept& k : refs_) out.push_back(k.file);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

RefCounts RefList::counts(bool calls_only, bool exclude_tests) const {
  // Not test / resolved not test / test / resolved test, as the aggregate
  // statement sums them.
  std::uint64_t c[4] = {0, 0, 0, 0};
  for (const Kept& k : refs_) {
    if (calls_only && !(k.flags & kCall)) continue;
    const int test = (k.flags & kTest) != 0 ? 2 : 0;
    // A resolved row counts twice, in its group's total and in its resolved tally: a resolved test
    // reference raises c[2] and c[3].
    ++c[test];
    if (k.flags & kResolved) ++c[test + 1];
  }
  if (resolved_) {
    for (int test = 0; test < 2; ++test) {
      // The first index of `count` tells calls (1) from other kinds (0), the second tests from
      // non-tests. These rows are all resolved, so `n` goes into both the total and the resolved
      // tally.
      const std::uint64_t n = resolved_->count[1][test] + (calls_only ? 0 : resolved_->count[0][test]);
      c[2 * test] += n;
      c[2 * test + 1] += n;
    }
  }
  if (fallbacks_) {
    const std::uint64_t* of = calls_only ? fallbacks_->calls : fallbacks_->rows;
    // Fallbacks have no target, so they raise the totals c[0] and c[2] and leave the resolved
    // tallies alone.
    c[0] += of[0];
    c[2] += of[1];
  }
  return ref_counts_from_tallies(c, exclude_tests);
}

std::int64_t RefList::id(std::size_t place) const {
  if (place < refs_.size()) return refs_[place].id;
  // With 3 own rows, place 5 is the name's reference 2. Places past the own rows index all of the
  // name's references, not just those of this symbol, so they can have gaps and may exceed
  // `size()`.
  return name_refs_->refs[place - refs_.size()].id;
}

std::uint8_t RefList::flags(std::size_t place) const {
  if (place < refs_.size()) return refs_[place].flags;
  const NameRefs::Ref& r = name_refs_->refs[place - refs_.size()];
  return static_cast<std::uint8_t>((r.target != 0 ? kResolved : 0) | (r.test ? kTest : 0) |
                                   (r.kind == NameRefs::kCall || r.kind == NameRefs::kMethodCall ? kCall : 0));
}

std::vector<std::size_t> RefList::select(bool calls_only, bool exclude_tests, std::optional<bool> resolved,
                                         std::int64_t limit_bits, std::uint64_t offset) const {
  std::vector<std::size_t> at;
  const auto full = [&] { return limit_bits >= 0 && at.size() >= static_cast<std::uint64_t>(limit_bits); };
  std::uint64_t skip = offset;
  for (std::size_t i = 0; i < refs_.size(); ++i) {
    // Checked before a row is taken, so a limit of 0 gives an empty page.
    if (full()) return at;
    const Kept& k = refs_[i];
    if (calls_only && !(k.flags & kCall)) continue;
    if (exclude_tests && (k.flags & kTest)) continue;
    if (resolved && ((k.flags & kResolved) != 0) != *resolved) continue;
    // The offset is used up only by rows that passed the filters above, and what remains of it
    // carries over to the rows kept with the name.
    if (skip > 0) {
      --skip;
      continue;
    }
    at.push_back(i);
  }
  const auto is_call = [](const NameRefs::Ref& r) { return r.kind == NameRefs::kCall || r.kind == NameRefs::kMethodCall; };
  // Whether a row kept with the name passes the filters and the offset.
  const auto on_page = [&](const NameRefs::Ref& r) {
    if (calls_only && !is_call(r)) return false;
    if (exclude_tests && r.test) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    return true;
  };
  // The resolved rows kept with the name, then its name fallbacks (all
  // unresolved); rows the offset passes whole are not walked.
  if (resolved_ && !(resolved && !*resolved) && !full()) {
    // Counts the resolved rows the filters let through, without walking them. With 120 such rows,
    // an offset of 150 skips them all and leaves 30 to skip among the fallbacks.
    const std::uint64_t passed = resolved_->count[1][0] + (exclude_tests ? 0 : resolved_->count[1][1]) +
                                 (calls_only ? 0 : resolved_->count[0][0] + (exclude_tests ? 0 : resolved_->count[0][1]));
    if (skip >= passed) {
      skip -= passed;
    } else {
      for (const std::uint32_t j : resolved_->at) {
        if (!on_page(name_refs_->refs[j])) continue;
        at.push_back(refs_.size() + j);
        if (full()) return at;
      }
    }
  }
  if (!fallbacks_ || (resolved && *resolved) || full()) return at;
  const std::uint64_t* of = calls_only ? fallbacks_->calls : fallbacks_->rows;
  // An offset past the last matching fallback, or no matching fallback at all (0 >= 0), ends the
  // page without a walk over the name's references.
  if (skip >= of[0] + (exclude_tests ? 0 : of[1])) return at;
  const std::vector<NameRefs::Ref>& refs = name_refs_->refs;
  for (std::size_t j = 0; j < refs.size(); ++j) {
    // `admits` must come first: `on_page` uses up the offset, and a row that is no fallback of
    // this symbol must not count towards it.
    if (!fallbacks_->admits(refs[j]) || !on_page(refs[j])) continue;
    at.push_back(refs_.size() + j);
    if (full()) break;
  }
  return at;
}

void RefList::finish(const std::unordered_map<std::int64_t, std::string>& paths) {
  // Each file's place in path order; paths compare bytewise, as SQLite's
  // BINARY collation does.
  std::vector<std::pair<std::string_view, std::int64_t>> by_path;
  by_path.reserve(paths.size());
  for (const auto& [id, path] : paths) by_path.emplace_back(path, id);
  std::sort(by_path.begin(), by_path.end());
  std::unordered_map<std::int64_t, std::int64_t> place;
  place.reserve(by_path.size());
  for (std::size_t i = 0; i < by_path.size(); ++i) place.emplace(by_path[i].second, static_cast<std::int64_t>(i));
  // Run this once per list: a second run would take positions for file ids. `at` throws when
  // `paths` lacks a file of some row.
  for (Kept& k : refs_) k.file = place.at(k.file);
  std::sort(refs_.begin(), refs_.end(), [](const Kept& x, const Kept& y) {
    const bool x_unresolved = (x.flags & kResolved) == 0, y_unresolved = (y.flags & kResolved) == 0;
    if (x_unresolved != y_unresolved) return y_unresolved;
    if (x.file != y.file) return x.file < y.file;
    if (x.line != y.line) return x.line < y.line;
    if (x.col != y.col) return x.col < y.col;
    // The id settles ties, so equal positions keep one fixed order and successive pages neither
    // repeat nor miss a row.
    return x.id < y.id;
  });
  refs_.shrink_to_fit();
}

void RefList::attach_snippets(indexer::db::Connection& conn, std::vector<RefRow>& rows,
                              const std::vector<std::size_t>& at) const {
  // A row kept with the name keeps its snippet there, for every list of it.
  NameRefs::Snippets* named = name_refs_ ? name_refs_->snippets.get() : nullptr;
  const auto with_name = [&](std::size_t place) { return named != nullptr && place >= refs_.size(); };
  std::vector<RefRow> unread;
  std::vector<std::size_t> unread_rows;
  {
    // The list's mutex is taken before the name's, here and again below; keep that order, or two
    // threads could block each other. Both are released before the index is read.
    std::lock_guard lock(snippets_mu_);
    std::unique_lock<std::mutex> name_lock;
    if (named) name_lock = std::unique_lock(named->mu);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (with_name(at[k])) {
        // A found entry may hold an empty optional, which is an answer too: a blank line is not
        // read again.
        if (auto kept = named->at.find(static_cast<std::uint32_t>(at[k] - refs_.size())); kept != named->at.end()) {
          rows[k].snippet = kept->second;
          continue;
        }
      } else if (auto kept = snippets_.find(at[k]); kept != snippets_.end()) {
        rows[k].snippet = kept->second;
        continue;
      }
      // The file and line are all that `attach_ref_snippets` needs to find the text, and passing
      // all missing rows together lets it read each file once.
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
  std::unique_lock<std::mutex> name_lock;
  if (named) name_lock = std::unique_lock(named->mu);
  for (std::size_t j = 0; j < unread.size(); ++j) {
    const std::size_t place = at[unread_rows[j]];
    // Copied before the move below, which may empty `unread[j]`. If another thread stored this
    // place meanwhile, `try_emplace` leaves its entry as it is.
    rows[unread_rows[j]].snippet = unread[j].snippet;
    if (with_name(place))
      named->at.try_emplace(static_cast<std::uint32_t>(place - refs_.size()), std::move(unread[j].snippet));
    else
      snippets_.try_emplace(place, std::move(unread[j].snippet));
  }
}

// The caller must hold `mu_`. The argument names the symbol, not the snapshot, so it is zeroed
// before comparing: keys that differ only there share what is kept.
void RefListCache::enter(const SnapshotKey& key) {
  SnapshotKey snapshot = key;
  snapshot.argument = 0;
  if (snapshot_ == snapshot) return;
  entries_.clear();
  uses_.clear();
  rows_ = 0;
  charged_ = 0;
  components_.reset();
  unresolved_.clear();
  unresolved_uses_.clear();
  unresolved_rows_ = 0;
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const NameRefs> RefListCache::unresolved_name(indexer::db::Connection& conn, const SnapshotKey& key,
                                                              const std::string& name, const std::string& lang) {
  auto at = std::make_pair(name, lang);
  {
    std::lock_guard lock(mu_);
    enter(key);
    if (auto it = unresolved_.find(at); it != unresolved_.end()) {
      unresolved_uses_.splice(unresolved_uses_.begin(), unresolved_uses_, it->second.use);
      return it->second.refs;
    }
  }
  // Read outside the lock; two first lists of one name may both read it.
  std::shared_ptr<const NameRefs> refs = read_unresolved_name(conn, name, lang, limits_.max_rows_per_symbol);
  const std::size_t rows = refs ? refs->refs.size() : 0;
  // A name larger than the whole budget is still returned, just not kept; storing it would first
  // evict every other name.
  if (!refs || rows > limits_.unresolved_name_rows) return refs;
  std::lock_guard lock(mu_);
  // Another call may have switched snapshots during the read, so the key is entered again and the
  // name looked up again; if another thread stored it first, that copy is shared.
  enter(key);
  if (auto it = unresolved_.find(at); it != unresolved_.end()) return it->second.refs;
  // With a budget of 2,000,000, 1,990,000 rows kept and 30,000 new ones, names go from the back
  // until at most 1,970,000 remain. Lists that still hold a dropped name keep it alive.
  while (unresolved_rows_ + rows > limits_.unresolved_name_rows && !unresolved_uses_.empty()) {
    auto last = unresolved_.find(unresolved_uses_.back());
    unresolved_rows_ -= last->second.refs->refs.size();
    unresolved_.erase(last);
    unresolved_uses_.pop_back();
  }
  unresolved_uses_.push_front(at);
  unresolved_.emplace(std::move(at), UnresolvedName{refs, unresolved_uses_.begin()});
  unresolved_rows_ += rows;
  return refs;
}

std::shared_ptr<const RefList> RefListCache::find(const SnapshotKey& key) {
  std::lock_guard lock(mu_);
  enter(key);
  auto it = entries_.find(key.argument);
  // Null covers both an unknown symbol and one marked too long; `too_long` tells them apart.
  if (it == entries_.end() || !it->second.list) return nullptr;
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
  const std::size_t rows = list->own_rows();
  // A list of 5 rows is charged as 16 under the default limits, one of 100 as 100. Eviction below
  // must subtract by the same formula, or `charged_` drifts.
  const std::size_t charged = std::max(rows, limits_.list_rows);
  if (list->size() < limits_.min_rows || rows > limits_.max_rows_per_symbol || charged > limits_.max_rows) return;
  std::lock_guard lock(mu_);
  enter(key);
  // The first entry stays, including a too-long mark, which a later list does not replace.
  if (entries_.contains(key.argument)) return;
  while (charged_ + charged > limits_.max_rows && !uses_.empty()) {
    auto last = entries_.find(uses_.back());
    // Too-long marks have no list and were never charged, so evicting one frees no budget and the
    // loop goes on.
    if (last->second.list) {
      rows_ -= last->second.list->own_rows();
      charged_ -= std::max(last->second.list->own_rows(), limits_.list_rows);
    }
    entries_.erase(last);
    uses_.pop_back();
  }
  uses_.push_front(key.argument);
  entries_.emplace(key.argument, Entry{std::move(list), uses_.begin()});
  rows_ += rows;
  charged_ += charged;
}

std::shared_ptr<const ComponentNames> RefListCache::components(indexer::db::Connection& conn, const SnapshotKey& key) {
  {
    std::lock_guard lock(mu_);
    enter(key);
    if (components_) return components_;
  }
  // Read outside the lock: the other connections' calls go on meanwhile.
  auto read = load_extraction_component_names(conn);
  // A failed read is not remembered, so the next call tries again.
  if (!read.ok()) return nullptr;
  auto names = std::make_shared<const ComponentNames>(std::move(read).value());
  std::lock_guard lock(mu_);
  enter(key);
  if (!components_) components_ = names;
  return components_;
}

void RefListCache::mark_too_long(const SnapshotKey& key) {
  std::lock_guard lock(mu_);
  enter(key);
  // A list already kept is not turned into a mark, which would leave its rows counted.
  if (entries_.contains(key.argument)) return;
  uses_.push_front(key.argument);
  entries_.emplace(key.argument, Entry{nullptr, uses_.begin()});
}

std::uint64_t RefListCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

// Does not enter a snapshot, so it reports the rows of whichever one was entered last.
std::size_t RefListCache::kept_rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

// The count runs over the cache's whole life; a change of snapshot does not reset it.
void RefListCache::count_build() {
  std::lock_guard lock(mu_);
  ++builds_;
}

}  // namespace vossik::daemon
