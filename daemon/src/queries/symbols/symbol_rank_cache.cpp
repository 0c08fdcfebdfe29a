/*
 * Ranks prefix searches in memory and keeps the results for one committed state of the index. A
 * search takes a ticket for its snapshot, gets the `Keys` that belong to it, and either slices a
 * kept order or has `rank_all` build one; import rows are kept in the same `Keys`. `mu_` guards
 * only the choice of `Keys`, and each `Keys` has its own lock for its contents. Without a ticket,
 * `rank` gives none and `imports` just calls `load()`.
 */
#include "queries/symbols/symbol_rank_cache_internal.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

namespace {

// Past this many symbols the keys are not kept (a few dozen bytes each).
constexpr std::size_t kMaxKeptSymbols = 4'000'000;
// The searches whose whole order or import rows are kept per state, and the
// ids and rows each kind may hold together.
constexpr std::size_t kMaxKeptAnswers = 64;
constexpr std::size_t kMaxKeptRankedIds = 2'000'000;
constexpr std::size_t kMaxKeptImportRows = 200'000;

struct Match {
  std::int64_t id;
  std::string name;
};

// Borrows from two places: `keys` points into `by_id` and `name` into `matches`. It is valid only
// while the lock on `Keys` is held and `matches` does not grow.
struct Candidate {
  std::int64_t id;
  const SymbolRankKeys* keys;
  bool exact;
  bool import;
  const std::string* name;
};

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// LOWER(a) compared to LOWER(b) byte by byte, as SQLite's BINARY collation
// compares the lower-cased texts.
int compare_folded(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, as memcmp does: 0xC3 must sort after "z", and as a signed char
    // it would sort before.
    const auto x = static_cast<unsigned char>(fold(a[i])), y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Gives equal texts one index, in order of first sight: "class", "method", "class" give 0, 1, 0.
// `texts` and `index` must grow together, and the caller keeps `texts` small enough for the cast
// to lose nothing.
std::uint16_t intern(std::vector<std::string>& texts, std::unordered_map<std::string, std::uint16_t>& index,
                     const std::string& text) {
  auto [it, fresh] = index.try_emplace(text, static_cast<std::uint16_t>(texts.size()));
  if (fresh) texts.push_back(text);
  return it->second;
}

}  // namespace

// A different ticket replaces the keys as a whole, so nothing from one state is read in another. A
// search still at work on the old `Keys` keeps them alive through its own pointer.
std::shared_ptr<SymbolRankCache::Keys> SymbolRankCache::keys_for(const SnapshotTicket& ticket) {
  std::lock_guard lock(mu_);
  if (!keys_ || ticket_ != ticket) {
    keys_ = std::make_shared<Keys>();
    ticket_ = ticket;
  }
  return keys_;
}

template <class Key, class Value>
std::shared_ptr<const Value> SymbolRankCache::KeptAnswers<Key, Value>::find(const Key& key) const {
  auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

template <class Key, class Value>
void SymbolRankCache::KeptAnswers<Key, Value>::keep(Key key, std::shared_ptr<const Value> value, std::size_t size,
                                                    std::size_t max_items) {
  // After the drop the new answer goes in whatever its size, so one larger than `max_items` is
  // still kept, alone, until the next one arrives.
  if (by_key.size() >= kMaxKeptAnswers || items + size > max_items) {
    by_key.clear();
    items = 0;
  }
  // Two searches can miss the same key at once and both bring an answer; the first stays, and
  // `items` counts it once. Callers hold the lock exclusively.
  if (by_key.emplace(std::move(key), std::move(value)).second) items += size;
}

std::optional<RankedSymbolIds> SymbolRankCache::rank(indexer::db::Connection& conn, const GenerationScope& scope,
                                                     const std::string& pattern, const std::string& query,
                                                     const std::optional<std::string>& kind,
                                                     const std::optional<std::string>& lang, std::uint64_t sql_limit,
                                                     std::uint64_t sql_offset) {
  // Outside a read transaction the scans below could see two states.
  if (sqlite3_get_autocommit(conn.raw()) != 0) return std::nullopt;
  std::optional<SnapshotTicket> ticket = watch_.observe(conn, scope);
  if (!ticket) return std::nullopt;
  std::shared_ptr<Keys> keys = keys_for(*ticket);
  RankingKey ranking_key{pattern, query, kind, lang};
  std::shared_ptr<const Ranking> ranking;
  {
    // Released before `rank_all`, which locks the same mutex itself; one thread must not lock a
    // shared_mutex twice.
    std::shared_lock lock(keys->mu);
    ranking = keys->rankings.find(ranking_key);
  }
  if (!ranking) {
    std::optional<Ranking> fresh = rank_all(conn, scope, *keys, pattern, query, kind, lang);
    if (!fresh) return std::nullopt;
    ranking = std::make_shared<const Ranking>(std::move(*fresh));
    std::unique_lock lock(keys->mu);
    keys->rankings.keep(std::move(ranking_key), ranking, ranking->ids.size(), kMaxKeptRankedIds);
  }

  // LIMIT as bound: negative is no limit; an offset past the ranking keeps
  // nothing, as the statement's bound offset does.
  const std::vector<std::int64_t>& ids = ranking->ids;
  const auto limit_bits = static_cast<std::int64_t>(sql_limit);
  // With 120 ids, offset 100 and limit 50, `skip` is 100 and `keep` is 20. Offset 500 gives 120
  // and 0, so the iterators below stay in range.
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(sql_offset, ids.size()));
  const std::size_t keep = limit_bits < 0 ? ids.size() - skip
                                          : static_cast<std::size_t>(std::min<std::uint64_t>(sql_limit, ids.size() - skip));
  RankedSymbolIds out;
  out.total = ranking->total;
  out.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(skip), ids.begin() + static_cast<std::ptrdiff_t>(skip + keep));
  return out;
}

Result<std::shared_ptr<const SymbolRankCache::ImportRows>> SymbolRankCache::imports(
    indexer::db::Connection& conn, const GenerationScope& scope, const std::string& pattern,
    const std::optional<std::string>& lang, const std::optional<std::string>& glob,
    const std::function<Result<ImportRows>()>& load) {
  std::optional<SnapshotTicket> ticket;
  if (sqlite3_get_autocommit(conn.raw()) == 0) ticket = watch_.observe(conn, scope);
  if (!ticket) {
    VOSSIK_TRY_ASSIGN(ImportRows rows, load());
    return std::make_shared<const ImportRows>(std::move(rows));
  }
  std::shared_ptr<Keys> keys = keys_for(*ticket);
  ImportsKey key{pattern, lang, glob};
  {
    std::shared_lock lock(keys->mu);
    if (auto kept = keys->imports.find(key)) return kept;
  }
  // Loaded without the lock, so other searches go on meanwhile; a failed load returns its error
  // and keeps nothing.
  VOSSIK_TRY_ASSIGN(ImportRows rows, load());
  auto kept = std::make_shared<const ImportRows>(std::move(rows));
  std::unique_lock lock(keys->mu);
  keys->imports.keep(std::move(key), kept, kept->size(), kMaxKeptImportRows);
  return kept;
}

// Collects the matching ids and names, reads the ranking keys if one of them is missing, then
// filters and sorts in memory. The keys are read without the kind and language filters, so they
// also serve a later search with other filters.
std::optional<SymbolRankCache::Ranking> SymbolRankCache::rank_all(indexer::db::Connection& conn,
                                                                  const GenerationScope& scope, Keys& keys,
                                                                  const std::string& pattern, const std::string& query,
                                                                  const std::optional<std::string>& kind,
                                                                  const std::optional<std::string>& lang) {
  // The matching names from the case-folding name index alone.
  std::vector<Match> matches;
  {
    auto st = sql::Stmt::prepare(conn, "SELECT s.id, s.name FROM symbols s WHERE s.name LIKE ?1 ESCAPE '\\'");
    if (!st.ok() || !st->bind_values(pattern).ok()) return std::nullopt;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      auto id = st->i64(0);
      if (!id.ok() || st->column_class(1) != sql::ColumnClass::Text) return std::nullopt;
      matches.push_back({*id, st->raw_text(1)});
    }
  }

  // Entries are never removed from `by_id`, so a yes here still holds after the lock is released.
  // If two searches both find a gap, both read the keys and write equal values.
  bool all_known = true;
  {
    std::shared_lock lock(keys.mu);
    for (const Match& m : matches) {
      if (!keys.by_id.contains(m.id)) {
        all_known = false;
        break;
      }
    }
  }
  if (!all_known) {
    // The LEFT JOIN keeps a symbol whose file row is missing, since the total counts it. The cast
    // to BLOB makes length() count bytes, not characters.
    auto st = sql::Stmt::prepare(
        conn, "SELECT s.id, s.start_col, s.kind, s.lang, s.ref_count, length(CAST(f.path AS BLOB)), f.id IS NOT NULL, " +
                  active_generation_predicate(scope, "s.generation_id") +
                  " FROM symbols s LEFT JOIN files f ON s.file_id = f.id WHERE s.name LIKE ?1 ESCAPE '\\'");
    if (!st.ok() || !st->bind_values(pattern).ok()) return std::nullopt;
    std::unique_lock lock(keys.mu);
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      // SQLite columns can hold values of another type, which SQL sorts by its own type order;
      // such a row hands the search back to the statements.
      if (st->column_class(1) != sql::ColumnClass::Integer || st->column_class(2) != sql::ColumnClass::Text ||
          st->column_class(3) != sql::ColumnClass::Text || st->column_class(4) != sql::ColumnClass::Integer) {
        return std::nullopt;
      }
      auto id = st->i64(0);
      auto col = st->i64(1);
      auto refs = st->i64(4);
      auto has_file = st->boolean(6);
      auto admitted = st->boolean(7);
      if (!id.ok() || !col.ok() || !refs.ok() || !has_file.ok() || !admitted.ok()) return std::nullopt;
      SymbolRankKeys k;
      if (*has_file) {
        auto bytes = st->i64(5);
        if (!bytes.ok() || *bytes < 0 || *bytes > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        k.path_bytes = static_cast<std::uint32_t>(*bytes);
      }
      // Tested before a text is added, so the highest index given is 0xfffe. Returning here leaves
      // only whole entries behind, which later searches can use.
      if (keys.kinds.size() >= 0xffff || keys.langs.size() >= 0xffff) return std::nullopt;
      if (keys.by_id.size() >= kMaxKeptSymbols) return std::nullopt;
      k.ref_count = *refs;
      k.kind = intern(keys.kinds, keys.kind_index, st->raw_text(2));
      k.lang = intern(keys.langs, keys.lang_index, st->raw_text(3));
      k.deep = *col > 200;
      k.admitted = *admitted;
      k.has_file = *has_file;
      keys.by_id.insert_or_assign(*id, k);
    }
  }

  Ranking out;
  std::vector<Candidate> candidates;
  {
    std::shared_lock lock(keys.mu);
    std::optional<std::uint16_t> kind_id, lang_id, import_id;
    if (kind) {
      auto it = keys.kind_index.find(*kind);
      // The keys of the matches are read by now, so a kind that was never interned fits none of
      // them. The empty ranking is a true answer, not a reason to give up.
      if (it == keys.kind_index.end()) return out;
      kind_id = it->second;
    }
    if (lang) {
      auto it = keys.lang_index.find(*lang);
      if (it == keys.lang_index.end()) return out;
      lang_id = it->second;
    }
    if (auto it = keys.kind_index.find("import"); it != keys.kind_index.end()) import_id = it->second;
    for (Match& m : matches) {
      auto it = keys.by_id.find(m.id);
      if (it == keys.by_id.end()) return std::nullopt;
      const SymbolRankKeys& k = it->second;
      if (!k.admitted || (kind_id && k.kind != *kind_id) || (lang_id && k.lang != *lang_id)) continue;
      ++out.total;  // the count has no files join
      // With ten admitted matches, one of them without a file row, `total` is 10 and `ids` holds
      // nine.
      if (!k.has_file) continue;
      const bool exact = compare_folded(m.name, query) == 0;
      candidates.push_back({m.id, &k, exact, import_id && k.kind == *import_id, &m.name});
    }

    const std::vector<std::string>& kinds = keys.kinds;
    // Each rule decides only when the ones before it tie. The id comes last and differs between
    // symbols, so no two candidates compare equal and the order does not depend on how the sort
    // treats ties.
    auto before = [&](const Candidate& a, const Candidate& b) {
      if (a.exact != b.exact) return a.exact;
      if (a.keys->deep != b.keys->deep) return !a.keys->deep;
      if (a.import != b.import) return !a.import;
      if (a.keys->ref_count != b.keys->ref_count) return a.keys->ref_count > b.keys->ref_count;
      if (a.keys->path_bytes != b.keys->path_bytes) return a.keys->path_bytes < b.keys->path_bytes;
      if (int c = compare_folded(*a.name, *b.name); c != 0) return c < 0;
      if (a.keys->kind != b.keys->kind) {
        // Compared by text, since an index shows only which kind was met first.
        if (int c = kinds[a.keys->kind].compare(kinds[b.keys->kind]); c != 0) return c < 0;
      }
      return a.id < b.id;
    };
    std::sort(candidates.begin(), candidates.end(), before);
    out.ids.reserve(candidates.size());
    for (const Candidate& c : candidates) out.ids.push_back(c.id);
  }
  return out;
}

}  // namespace vossik::daemon
