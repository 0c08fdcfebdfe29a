#include "queries/symbols/kept_names_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <string_view>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// SQLite's length() of a text: the characters before its first NUL, each
// byte that does not continue a UTF-8 sequence counted as one.
std::uint32_t sqlite_chars(std::string_view text) {
  std::uint32_t n = 0;
  for (char c : text) {
    if (c == '\0') break;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct View {
  const NameList& list;
  std::string_view name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : list.ends[i - 1];
    return std::string_view(list.bytes).substr(begin, list.ends[i] - begin);
  }
  std::string_view folded_name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : list.ends[i - 1];
    return std::string_view(list.folded).substr(begin, list.ends[i] - begin);
  }
};

}  // namespace

bool list_answers(const std::string& query) {
  return query.find('\0') == std::string::npos && platform::is_valid_utf8(query);
}

std::vector<std::string> similar_names_in(const NameList& list, const std::string& query, std::uint64_t n) {
  // The statement's three patterns: the query as a prefix, the query inside,
  // the query's first three characters as a prefix.
  std::size_t cut = 0;
  for (int k = 0; k < 3 && cut < query.size(); ++k) core::unicode::next_code_point(query, cut);
  const std::string whole = folded(query);
  const std::string head = folded(std::string_view(query).substr(0, cut));
  struct Hit {
    int rank;
    std::uint32_t chars;
    std::size_t index;
  };
  std::vector<Hit> hits;
  const View view{list};
  for (std::size_t i = 0; i < list.ends.size(); ++i) {
    const std::string_view name = view.folded_name(i);
    int rank = 2;
    if (name.starts_with(whole)) {
      rank = 0;
    } else if (name.find(whole) != std::string_view::npos) {
      rank = 1;
    } else if (!name.starts_with(head)) {
      continue;
    }
    hits.push_back(Hit{rank, list.chars[i], i});
  }
  // The list is in BINARY order, so the index orders equal ranks and lengths
  // by name as the statement's last key does.
  const auto less = [](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.chars != b.chars) return a.chars < b.chars;
    return a.index < b.index;
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), less);
  std::vector<std::string> out;
  out.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) out.emplace_back(view.name(hits[k].index));
  return out;
}

std::vector<std::string> names_holding_words(const NameList& list, const std::vector<std::string>& words) {
  std::vector<std::string> needles;
  for (const auto& w : words) needles.push_back(folded(w));
  std::vector<std::string> out;
  const View view{list};
  for (std::size_t i = 0; i < list.ends.size(); ++i) {
    const std::string_view name = view.folded_name(i);
    if (std::all_of(needles.begin(), needles.end(),
                    [&](const std::string& w) { return name.find(w) != std::string_view::npos; }))
      out.emplace_back(view.name(i));
  }
  return out;
}

std::shared_ptr<const NameList> KeptNames::of(const SnapshotKey& key) const {
  std::lock_guard lock(mu_);
  if (list_ && outline_holds(list_->key, key)) return list_;
  return nullptr;
}

bool KeptNames::stale(const SnapshotKey& key) const {
  std::lock_guard lock(mu_);
  return !list_ || !outline_holds(list_->key, key);
}

namespace {

// Carried over only while few files changed: a branch switch rewrites
// thousands, and reading the list whole is then no slower.
constexpr std::size_t kCarriedFiles = 2000;

// Every file's indexing time, from the index on it (35,000 files: a few
// milliseconds, where their whole rows took tens).
Result<std::unordered_map<std::int64_t, std::int64_t>> file_times(indexer::db::Connection& conn) {
  std::unordered_map<std::int64_t, std::int64_t> times;
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT id, indexed_at FROM files INDEXED BY idx_files_indexed_at"));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    times.emplace(st.raw_i64(0), st.raw_i64(1));
  }
  return times;
}

void append_name(NameList& list, std::string_view name) {
  list.bytes += name;
  list.ends.push_back(static_cast<std::uint32_t>(list.bytes.size()));
  list.chars.push_back(sqlite_chars(name));
}

// The list of the snapshot, read whole: the names in order from the name
// index with their symbols' row ids, then which file holds each row. A
// name's id is its place.
Result<std::shared_ptr<NameList>> read_whole(indexer::db::Connection& conn, const SnapshotKey& key,
                                             const std::atomic<bool>& stop) {
  auto list = std::make_shared<NameList>();
  list->key = key;
  std::vector<std::pair<std::int64_t, std::uint32_t>> place_of_row;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(
                                        conn, "SELECT name, id FROM symbols INDEXED BY idx_symbols_name ORDER BY name"));
    std::string last;
    bool any = false;
    for (std::uint64_t row = 0;; ++row) {
      if ((row & 0xFFFF) == 0 && stop.load()) return std::shared_ptr<NameList>();
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::string name, st.text(0));
      if (!any || name != last) {
        // A name that is not UTF-8 is matched by LIKE character by character
        // in ways a byte search does not follow: such an index keeps no list.
        if (!platform::is_valid_utf8(name)) return std::shared_ptr<NameList>();
        append_name(*list, name);
        list->uses.push_back(0);
        last = std::move(name);
        any = true;
      }
      ++list->uses.back();
      place_of_row.emplace_back(st.raw_i64(1), static_cast<std::uint32_t>(list->ends.size() - 1));
    }
  }
  if (list->bytes.size() > UINT32_MAX / 2) return std::shared_ptr<NameList>();
  list->id_at.resize(list->ends.size());
  for (std::uint32_t p = 0; p < list->id_at.size(); ++p) list->id_at[p] = p;
  list->place_of_id = list->id_at;
  std::sort(place_of_row.begin(), place_of_row.end());
  VOSSIK_TRY_ASSIGN(auto times, file_times(conn));
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> names;
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT file_id, id FROM symbols INDEXED BY idx_symbols_file"));
  for (std::uint64_t row = 0;; ++row) {
    if ((row & 0xFFFF) == 0 && stop.load()) return std::shared_ptr<NameList>();
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    const std::int64_t file = st.raw_i64(0), id = st.raw_i64(1);
    auto at = std::lower_bound(place_of_row.begin(), place_of_row.end(), std::make_pair(id, std::uint32_t{0}));
    // Both scans read one snapshot: a row of one is in the other.
    if (at == place_of_row.end() || at->first != id || !times.count(file)) return std::shared_ptr<NameList>();
    names[file].push_back(at->second);
  }
  list->files.reserve(times.size());
  for (const auto& [id, at] : times) {
    NameList::FileNames& f = list->files[id];
    f.indexed_at = at;
    auto n = names.find(id);
    f.names = std::make_shared<const std::vector<std::uint32_t>>(n == names.end() ? std::vector<std::uint32_t>()
                                                                                  : std::move(n->second));
  }
  list->folded = folded(list->bytes);
  return list;
}

// The place of `name` in `list`, or where it would go.
std::size_t lower_place(const NameList& list, std::string_view name) {
  const View view{list};
  std::size_t lo = 0, hi = list.ends.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (view.name(mid) < name) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The list of the snapshot from `old` and the files written since; none
// when too many were. The names that come and go are few, so the new list
// is the old one copied in runs between them.
Result<std::shared_ptr<NameList>> carry_over(indexer::db::Connection& conn, const NameList& old,
                                             const SnapshotKey& key) {
  VOSSIK_TRY_ASSIGN(auto times, file_times(conn));
  const auto same = [&](std::int64_t id, const NameList::FileNames& was) {
    auto now = times.find(id);
    return now != times.end() && now->second == was.indexed_at;
  };
  std::vector<std::int64_t> written;  // files new or written again
  for (const auto& [id, at] : times) {
    auto was = old.files.find(id);
    if (was == old.files.end() || was->second.indexed_at != at) written.push_back(id);
  }
  // The files deleted or written again, their names' counts taken down.
  std::size_t gone = 0;
  std::vector<std::uint32_t> uses = old.uses;
  std::vector<std::uint32_t> dropped;  // ids whose count went down
  for (const auto& [id, was] : old.files) {
    if (same(id, was)) continue;
    ++gone;
    for (std::uint32_t name : *was.names) {
      --uses[name];
      dropped.push_back(name);
    }
  }
  if (written.size() + gone > kCarriedFiles) return std::shared_ptr<NameList>();

  const View before{old};
  const std::size_t old_n = old.ends.size();
  // The names of the files written, as ids; a name the old list lacks gets
  // the next id, and a place before which it goes.
  std::map<std::string, std::uint32_t, std::less<>> added;
  std::vector<std::pair<std::int64_t, std::vector<std::uint32_t>>> written_names;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(
                                        conn, "SELECT name FROM symbols INDEXED BY idx_symbols_file WHERE file_id = ?1"));
    for (std::int64_t id : written) {
      VOSSIK_TRY(st.bind_values(id));
      std::vector<std::uint32_t> names;
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        VOSSIK_TRY_ASSIGN(std::string name, st.text(0));
        const std::size_t at = lower_place(old, name);
        if (at < old_n && before.name(at) == name) {
          const std::uint32_t known = old.id_at[at];
          ++uses[known];
          names.push_back(known);
          continue;
        }
        if (!platform::is_valid_utf8(name)) return std::shared_ptr<NameList>();
        auto it = added.find(name);
        if (it == added.end()) {
          it = added.emplace(std::move(name), static_cast<std::uint32_t>(uses.size())).first;
          uses.push_back(0);
        }
        ++uses[it->second];
        names.push_back(it->second);
      }
      written_names.emplace_back(id, std::move(names));
    }
  }

  // The names that go (no symbol holds them now), by place, and those that
  // come, each before the old place it precedes.
  std::vector<std::uint32_t> going;
  for (std::uint32_t id : dropped)
    if (uses[id] == 0) going.push_back(old.place_of_id[id]);
  std::sort(going.begin(), going.end());
  going.erase(std::unique(going.begin(), going.end()), going.end());
  if (old.bytes.size() + [&] {
        std::size_t n = 0;
        for (const auto& [name, id] : added) n += name.size();
        return n;
      }() > UINT32_MAX / 2)
    return std::shared_ptr<NameList>();

  auto list = std::make_shared<NameList>();
  list->key = key;
  list->uses = std::move(uses);
  list->place_of_id = old.place_of_id;
  list->place_of_id.resize(list->uses.size(), UINT32_MAX);
  if (going.empty() && added.empty()) {
    list->bytes = old.bytes;
    list->folded = old.folded;
    list->ends = old.ends;
    list->chars = old.chars;
    list->id_at = old.id_at;
  } else {
    const std::size_t n = old_n - going.size() + added.size();
    list->bytes.reserve(old.bytes.size() + 64 * added.size());
    list->folded.reserve(list->bytes.capacity());
    list->ends.reserve(n);
    list->chars.reserve(n);
    list->id_at.reserve(n);
    // Old places [from, to) copied, their ends moved by what came and went before them.
    const auto copy_run = [&](std::size_t from, std::size_t to) {
      if (from >= to) return;
      const std::size_t begin = from == 0 ? 0 : old.ends[from - 1];
      const std::size_t end = old.ends[to - 1];
      const std::int64_t shift = static_cast<std::int64_t>(list->bytes.size()) - static_cast<std::int64_t>(begin);
      list->bytes.append(old.bytes, begin, end - begin);
      list->folded.append(old.folded, begin, end - begin);
      for (std::size_t q = from; q < to; ++q) {
        list->ends.push_back(static_cast<std::uint32_t>(old.ends[q] + shift));
        list->chars.push_back(old.chars[q]);
        list->place_of_id[old.id_at[q]] = static_cast<std::uint32_t>(list->id_at.size());
        list->id_at.push_back(old.id_at[q]);
      }
    };
    std::size_t cursor = 0;
    auto next_going = going.begin();
    auto next_added = added.begin();
    const auto place_of_next_added = [&] {
      return next_added == added.end() ? SIZE_MAX : lower_place(old, next_added->first);
    };
    std::size_t add_at = place_of_next_added();
    while (next_going != going.end() || next_added != added.end()) {
      const std::size_t go_at = next_going == going.end() ? SIZE_MAX : *next_going;
      if (add_at <= go_at) {
        // A name that comes goes before the old name at its place.
        copy_run(cursor, add_at);
        cursor = std::max(cursor, add_at);
        const std::uint32_t id = next_added->second;
        list->place_of_id[id] = static_cast<std::uint32_t>(list->id_at.size());
        list->id_at.push_back(id);
        append_name(*list, next_added->first);
        list->folded += folded(next_added->first);
        ++next_added;
        add_at = place_of_next_added();
      } else {
        copy_run(cursor, go_at);
        list->place_of_id[old.id_at[go_at]] = UINT32_MAX;
        cursor = go_at + 1;
        ++next_going;
      }
    }
    copy_run(cursor, old_n);
  }
  list->files.reserve(times.size());
  for (const auto& [id, was] : old.files)
    if (same(id, was)) list->files.emplace(id, was);
  for (auto& [id, names] : written_names)
    list->files[id] = NameList::FileNames{times.at(id),
                                          std::make_shared<const std::vector<std::uint32_t>>(std::move(names))};
  return list;
}

}  // namespace

Result<std::shared_ptr<const NameList>> KeptNames::carry(indexer::db::Connection& conn) {
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);
  if (!key || scope.scoped) return std::shared_ptr<const NameList>();
  std::shared_ptr<const NameList> old;
  const auto kept = [&] {
    std::lock_guard lock(mu_);
    old = list_;
    return list_ && outline_holds(list_->key, *key);
  };
  // Symbols change only with their file's row, but a generation made
  // active changes which rows count without touching a file: read whole.
  const auto carriable = [&] { return old && old->key.active == key->active; };
  if (kept()) return old;
  if (!carriable()) return std::shared_ptr<const NameList>();
  // A call waits for another's carry-over (milliseconds), never for a
  // whole read (a third of a second): it asks the index meanwhile.
  std::unique_lock work(work_mu_, std::defer_lock);
  while (!work.try_lock()) {
    if (reading_whole_.load()) return std::shared_ptr<const NameList>();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (kept()) return old;
  if (!carriable() || refused_ == key) return std::shared_ptr<const NameList>();
  const auto t0 = std::chrono::steady_clock::now();
  VOSSIK_TRY_ASSIGN(std::shared_ptr<NameList> list, carry_over(conn, *old, *key));
  VOSSIK_DEBUG("vossik_daemon::local_index", "the symbol names carried over to a new state",
               log::field("carried", list != nullptr),
               log::field("names", static_cast<std::uint64_t>(list ? list->ends.size() : 0)),
               log::field("elapsed_us", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                       std::chrono::steady_clock::now() - t0)
                                                                       .count())));
  if (!list) {
    refused_ = key;
    return std::shared_ptr<const NameList>();
  }
  std::lock_guard lock(mu_);
  list_ = list;
  return std::shared_ptr<const NameList>(std::move(list));
}

Status KeptNames::read(indexer::db::Connection& conn, const std::atomic<bool>& stop) {
  VOSSIK_TRY_ASSIGN(std::shared_ptr<const NameList> carried, carry(conn));
  if (carried) return {};
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);
  if (!key || scope.scoped) return {};
  std::lock_guard work(work_mu_);
  reading_whole_ = true;
  auto read = read_whole(conn, *key, stop);
  reading_whole_ = false;
  VOSSIK_TRY_ASSIGN(std::shared_ptr<NameList> list, std::move(read));
  if (!list) return {};
  std::lock_guard lock(mu_);
  list_ = std::move(list);
  return {};
}

}  // namespace vossik::daemon
