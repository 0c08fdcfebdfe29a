#include "queries/references/name_ref_lists_internal.hpp"

#include "vossik/daemon/heavy_names.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string_view>
#include <set>
#include <tuple>
#include <unordered_map>

#include "queries/references/heavy_names_file_internal.hpp"
#include "queries/references/name_fallback_internal.hpp"
#include "queries/references/ref_list_cache_internal.hpp"
#include "queries/references/ref_rows_internal.hpp"
#include "queries/references/references_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

namespace {

NameRefs::Kind kind_of(const std::optional<std::string>& kind) {
  if (!kind) return NameRefs::kNoKind;
  if (*kind == "call") return NameRefs::kCall;
  if (*kind == "method_call") return NameRefs::kMethodCall;
  if (*kind == "binding") return NameRefs::kBinding;
  return NameRefs::kOther;
}

// Whether a plain call qualified by `qualifier` names the container
// `container` as one whole dotted segment: the member kind filter's
// qualifier test (`ref_kind_filter_for`), done here as SQLite does it.
bool qualifier_names(std::string qualifier, const std::string& container) {
  for (std::string_view from : {"::", "/", "\\", "{", "}", ",", " "}) platform::replace_all(qualifier, from, ".");
  const std::string text = "." + qualifier + ".";
  const std::string pattern = "%." + container + ".%";
  return sqlite3_strlike(pattern.c_str(), text.c_str(), 0) == 0;
}

// The page order of references of one resolution: by path, line, column
// and id.
bool in_page_order(const NameRefs::Ref& x, const NameRefs::Ref& y) {
  if (x.file != y.file) return x.file < y.file;
  if (x.line != y.line) return x.line < y.line;
  if (x.col != y.col) return x.col < y.col;
  return x.id < y.id;
}

using Name = std::pair<std::string, std::string>;  // (name, language)

// A file's place in `files`, for `read_ref`.
auto places_in(const FileOrder& files) {
  return [&files](std::int64_t file) -> std::optional<std::uint32_t> {
    auto at = files.place.find(file);
    if (at == files.place.end()) return std::nullopt;
    return at->second;
  };
}

// The columns of a kept reference, as `read_ref` reads them.
constexpr std::string_view kRefColumns =
    "r.id, r.file_id, r.start_line, r.start_col, r.target_id, r.roles, r.kind, r.qualifier";

// Every file of the snapshot `conn` reads, in path order, with its row.
Result<std::shared_ptr<FileOrder>> read_file_order(indexer::db::Connection& conn) {
  auto files = std::make_shared<FileOrder>();
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT id, path, hash, size, mtime_ns, indexed_at "
                                                            "FROM files ORDER BY path"));
  VOSSIK_TRY(st.bind({}));
  for (std::uint32_t n = 0;; ++n) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
    std::string row;
    for (int c = 1; c <= 5; ++c) {
      const std::string_view v = st.raw_view(c);
      const auto size = static_cast<std::uint32_t>(v.size());
      row.push_back(static_cast<char>(st.column_class(c)));
      row.append(reinterpret_cast<const char*>(&size), sizeof size);
      row.append(v);
    }
    files->place.emplace(id, n);
    files->id_at.push_back(id);
    files->row_at.push_back(std::move(row));
  }
  return files;
}

// The reference at the statement's row (columns as `kRefColumns`), its
// qualifier and kind text named by their places in `refs` (`qualifiers`
// holds the places of the qualifier texts) and its file by `place_of(file
// id)`. False when its name cannot be kept: `place_of` has no place for its
// file, or its target id is 0, which could not be told from no target (no
// such symbol is written).
template <class PlaceOf>
Result<bool> read_ref(const sql::Stmt& st, PlaceOf&& place_of, NameRefs& refs,
                      std::unordered_map<std::string, std::uint32_t>& qualifiers, NameRefs::Ref& r) {
  VOSSIK_TRY_ASSIGN(r.id, st.i64(0));
  VOSSIK_TRY_ASSIGN(std::int64_t file, st.i64(1));
  VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(2));
  VOSSIK_TRY_ASSIGN(std::int64_t col, st.i64(3));
  VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> target, st.opt_i64(4));
  VOSSIK_TRY_ASSIGN(std::int64_t roles, st.i64(5));
  VOSSIK_TRY_ASSIGN(std::optional<std::string> kind, st.opt_text(6));
  VOSSIK_TRY_ASSIGN(std::optional<std::string> qualifier, st.opt_text(7));
  const std::optional<std::uint32_t> place = place_of(file);
  if (!place || (target && *target == 0)) return false;
  r.file = *place;
  r.line = static_cast<std::uint32_t>(line);
  r.col = static_cast<std::uint32_t>(col);
  r.target = target.value_or(0);
  r.test = (roles & kRoleTest) != 0;
  r.kind = kind_of(kind);
  r.kind_text = NameRefs::kNoKindText;
  if (kind) {
    std::size_t k = 0;
    while (k < refs.kinds.size() && refs.kinds[k] != *kind) ++k;
    if (k == refs.kinds.size()) {
      if (k >= NameRefs::kNoKindText) return false;
      refs.kinds.push_back(*kind);
    }
    r.kind_text = static_cast<std::uint16_t>(k);
  }
  r.qualifier = NameRefs::kNoQualifier;
  if (qualifier) {
    auto [q, fresh] = qualifiers.try_emplace(*qualifier, static_cast<std::uint32_t>(refs.qualifiers.size()));
    if (fresh) refs.qualifiers.push_back(*qualifier);
    r.qualifier = q->second;
  }
  return true;
}

// The counts a name's pages and name-fallback counts read, from its rows in
// page order: the rows resolved to each target with how many references the
// whole index has (from `in_index` when counted there already, else counted
// now), the unresolved ones by kind and test role and by plain-call
// qualifier, and its name-fallback groups (none when one of them has no
// kind: those counts fail by name on it, so its groups are left to them).
Result<std::optional<std::vector<NameFallbackGroup>>> finish_name(
    indexer::db::Connection& conn, NameRefs& refs, const std::unordered_map<std::int64_t, std::uint64_t>& in_index,
    const std::atomic<bool>& stop) {
  std::map<std::uint64_t, std::uint64_t> grouped;
  bool groups_known = true;
  std::vector<std::array<std::uint64_t, 2>> qualified;  // by qualifier
  for (std::size_t at = 0; at < refs.refs.size(); ++at) {
    const NameRefs::Ref& r = refs.refs[at];
    const int test = r.test ? 1 : 0;
    if (r.target != 0) {
      NameRefs::Resolved& resolved = refs.resolved[r.target];
      resolved.at.push_back(static_cast<std::uint32_t>(at));
      const bool call = r.kind == NameRefs::kCall || r.kind == NameRefs::kMethodCall;
      ++resolved.count[call ? 1 : 0][test];
      continue;
    }
    ++refs.unresolved[r.kind][test];
    const bool qualified_call = r.kind == NameRefs::kCall && r.qualifier != NameRefs::kNoQualifier;
    if (qualified_call) {
      if (qualified.size() <= r.qualifier) qualified.resize(r.qualifier + 1, {0, 0});
      ++qualified[r.qualifier][test];
    }
    if (r.kind_text == NameRefs::kNoKindText) {
      groups_known = false;
    } else if (groups_known) {
      ++grouped[(static_cast<std::uint64_t>(r.kind_text) << 32) | (qualified_call ? r.qualifier : NameRefs::kNoQualifier)];
    }
  }
  // How many references each target has in the whole index, on this
  // snapshot: when they are all the name's, its population is listed
  // without a statement.
  for (auto& [target, resolved] : refs.resolved) {
    if (stop.load()) break;
    if (auto counted = in_index.find(target); counted != in_index.end()) {
      resolved.in_index = counted->second;
      continue;
    }
    VOSSIK_TRY_ASSIGN(std::int64_t n,
                      sql::query_row(conn, "SELECT COUNT(*) FROM refs WHERE target_id = ?1",
                                     std::vector<sql::Value>{target}, [](const sql::Stmt& c) { return c.i64(0); }));
    resolved.in_index = static_cast<std::uint64_t>(n);
  }
  for (std::uint32_t q = 0; q < qualified.size(); ++q) {
    if (qualified[q][0] + qualified[q][1] == 0) continue;
    refs.qualified_calls.push_back(NameRefs::QualifiedCalls{q, {qualified[q][0], qualified[q][1]}});
  }
  if (!groups_known) return std::optional<std::vector<NameFallbackGroup>>();
  std::vector<NameFallbackGroup> out;
  for (const auto& [group, count] : grouped) {
    NameFallbackGroup g;
    g.kind = refs.kinds[group >> 32];
    const auto qualifier = static_cast<std::uint32_t>(group & 0xffffffffu);
    if (qualifier != NameRefs::kNoQualifier) g.qualifier = refs.qualifiers[qualifier];
    g.count = count;
    out.push_back(std::move(g));
  }
  return std::optional<std::vector<NameFallbackGroup>>(std::move(out));
}

// A name read or carried over, with its groups (see `finish_name`); no
// name when it cannot be kept.
struct KeptName {
  std::shared_ptr<NameRefs> refs;
  std::optional<std::vector<NameFallbackGroup>> groups;
};

// Reads every reference of `name` in `lang`; no name when it cannot be kept
// or its rows pass `max_rows` (then the lighter names are not read either).
Result<KeptName> read_name(indexer::db::Connection& conn, const std::string& name, const std::string& lang,
                           std::shared_ptr<const FileOrder> files, std::size_t max_rows,
                           const std::atomic<bool>& stop) {
  auto refs = std::make_shared<NameRefs>();
  refs->name = name;
  refs->lang = lang;
  refs->files = files;
  std::unordered_map<std::string, std::uint32_t> qualifiers;
  // In id order, the order of the name index.
  std::vector<NameRefs::Ref> read;
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT " + std::string(kRefColumns) +
                                                              "\nFROM refs r INDEXED BY idx_refs_name_lang\n"
                                                              "WHERE r.name = ?1 AND r.lang = ?2 ORDER BY r.id"));
  VOSSIK_TRY(st.bind(std::vector<sql::Value>{name, lang}));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    if (read.size() >= max_rows) return KeptName{};
    NameRefs::Ref r;
    VOSSIK_TRY_ASSIGN(bool keepable, read_ref(st, places_in(*files), *refs, qualifiers, r));
    if (!keepable) return KeptName{};
    read.push_back(r);
  }
  // Into page order, keeping each row's place by id.
  std::vector<std::uint32_t> order(read.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return in_page_order(read[x], read[y]); });
  refs->refs.resize(read.size());
  refs->by_id.resize(read.size());
  for (std::uint32_t at = 0; at < order.size(); ++at) {
    refs->refs[at] = read[order[at]];
    refs->by_id[order[at]] = at;
  }
  VOSSIK_TRY_ASSIGN(auto groups, finish_name(conn, *refs, {}, stop));
  return KeptName{std::move(refs), std::move(groups)};
}

// The files of the earlier snapshot whose rows are the same in this one,
// and their places now, by their earlier places.
struct MovedFiles {
  std::vector<bool> same;
  std::vector<std::uint32_t> place;
};

MovedFiles moved_files(const FileOrder& before, const FileOrder& now) {
  MovedFiles moved;
  moved.same.assign(before.id_at.size(), false);
  moved.place.assign(before.id_at.size(), 0);
  for (std::uint32_t q = 0; q < before.id_at.size(); ++q) {
    auto at = now.place.find(before.id_at[q]);
    if (at == now.place.end() || now.row_at[at->second] != before.row_at[q]) continue;
    moved.same[q] = true;
    moved.place[q] = at->second;
  }
  return moved;
}

// The references of `old`'s name on the snapshot `conn` reads, from `old`
// (read on an earlier one) and what changed since. A reference is the same
// row when its id is still the name's and its file's row is the same (a
// file written again gets new rows, and rows are only deleted with their
// file); of such a row only its target, kind and qualifier change in place
// (its file, position and test role never do, and its kind only among the
// kinds that are not calls while it is bound). So the ids of the name, its
// unresolved references with their kinds and qualifiers and the ids bound to
// each of its targets are read from covering indexes, and only the rows that
// differ from `old` there (or are new) are read by id. No name when too
// many rows changed: the caller reads it whole.
Result<KeptName> carry_name(indexer::db::Connection& conn, const NameRefs& old, std::shared_ptr<const FileOrder> files,
                            const MovedFiles& moved, const std::atomic<bool>& stop) {
  constexpr std::uint32_t kChanged = 0xffffffff;
  std::vector<std::int64_t> ids;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT r.id FROM refs r INDEXED BY idx_refs_name_lang "
                                                              "WHERE r.name = ?1 AND r.lang = ?2 ORDER BY r.id"));
    VOSSIK_TRY(st.bind(std::vector<sql::Value>{old.name, old.lang}));
    ids.reserve(old.refs.size());
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      ids.push_back(st.raw_i64(0));
    }
  }
  // The earlier place of each id's row, or kChanged.
  std::vector<std::uint32_t> from(ids.size(), kChanged);
  {
    std::size_t k = 0;
    for (const std::uint32_t p : old.by_id) {
      const NameRefs::Ref& r = old.refs[p];
      while (k < ids.size() && ids[k] < r.id) ++k;
      if (k == ids.size()) break;
      if (ids[k] == r.id && moved.same[r.file]) from[k] = p;
    }
  }
  const auto place_of = [&](std::int64_t id) -> std::optional<std::size_t> {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - ids.begin());
  };
  // The unresolved ones, with their kinds and qualifiers.
  {
    std::vector<bool> unresolved(ids.size(), false);
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT r.id, r.kind, r.qualifier FROM refs r INDEXED BY "
                                                              "idx_refs_unresolved_name\nWHERE r.target_id IS NULL "
                                                              "AND r.lang = ?1 AND r.name = ?2"));
    VOSSIK_TRY(st.bind(std::vector<sql::Value>{old.lang, old.name}));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      const std::optional<std::size_t> k = place_of(st.raw_i64(0));
      if (!k) return KeptName{};  // not read on one snapshot
      unresolved[*k] = true;
      if (from[*k] == kChanged) continue;
      const NameRefs::Ref& r = old.refs[from[*k]];
      const bool no_kind = st.column_class(1) == sql::ColumnClass::Null;
      const bool no_qualifier = st.column_class(2) == sql::ColumnClass::Null;
      const bool same = r.target == 0 &&
                        (no_kind ? r.kind_text == NameRefs::kNoKindText
                                 : r.kind_text != NameRefs::kNoKindText && old.kinds[r.kind_text] == st.raw_view(1)) &&
                        (no_qualifier ? r.qualifier == NameRefs::kNoQualifier
                                      : r.qualifier != NameRefs::kNoQualifier &&
                                            old.qualifiers[r.qualifier] == st.raw_view(2));
      if (!same) from[*k] = kChanged;
    }
    for (std::size_t k = 0; k < ids.size(); ++k)
      if (from[k] != kChanged && old.refs[from[k]].target == 0 && !unresolved[k]) from[k] = kChanged;
  }
  if (stop.load()) return KeptName{};
  // The bound ones, among the ids bound to each target (which counts them
  // all for the list too).
  std::unordered_map<std::int64_t, std::uint64_t> in_index;
  {
    std::map<std::int64_t, std::vector<std::size_t>> bound;  // places in `ids`, in id order
    for (std::size_t k = 0; k < ids.size(); ++k)
      if (from[k] != kChanged && old.refs[from[k]].target != 0) bound[old.refs[from[k]].target].push_back(k);
    for (const auto& [target, places] : bound) {
      if (stop.load()) return KeptName{};
      VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT r.id FROM refs r INDEXED BY idx_refs_target "
                                                                "WHERE r.target_id = ?1 ORDER BY r.id"));
      VOSSIK_TRY(st.bind(std::vector<sql::Value>{target}));
      std::uint64_t n = 0;
      std::size_t j = 0;
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        ++n;
        const std::int64_t id = st.raw_i64(0);
        for (; j < places.size() && ids[places[j]] < id; ++j) from[places[j]] = kChanged;
        if (j < places.size() && ids[places[j]] == id) ++j;
      }
      for (; j < places.size(); ++j) from[places[j]] = kChanged;
      in_index.emplace(target, n);
    }
  }

  // The rows that changed, read by id.
  std::vector<std::int64_t> changed;
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (from[k] == kChanged) changed.push_back(ids[k]);
  constexpr std::size_t kFewChanged = 1000;
  if (changed.size() > kFewChanged && changed.size() * 2 > ids.size()) return KeptName{};
  auto refs = std::make_shared<NameRefs>();
  refs->name = old.name;
  refs->lang = old.lang;
  refs->files = files;
  refs->qualifiers = old.qualifiers;
  refs->kinds = old.kinds;
  std::vector<NameRefs::Ref> fresh;
  if (!changed.empty()) {
    std::unordered_map<std::string, std::uint32_t> qualifiers;
    for (std::uint32_t q = 0; q < refs->qualifiers.size(); ++q) qualifiers.emplace(refs->qualifiers[q], q);
    constexpr std::size_t kChunk = 500;
    fresh.reserve(changed.size());
    for (std::size_t at = 0; at < changed.size(); at += kChunk) {
      const std::size_t to = std::min(changed.size(), at + kChunk);
      std::vector<sql::Value> chunk(changed.begin() + static_cast<std::ptrdiff_t>(at),
                                    changed.begin() + static_cast<std::ptrdiff_t>(to));
      VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT " + std::string(kRefColumns) +
                                                                "\nFROM refs r WHERE r.id IN (" +
                                                                sql::numbered_marks(to - at) + ")"));
      VOSSIK_TRY(st.bind(chunk));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        NameRefs::Ref r;
        VOSSIK_TRY_ASSIGN(bool keepable, read_ref(st, places_in(*files), *refs, qualifiers, r));
        if (!keepable) return KeptName{};
        fresh.push_back(r);
      }
    }
    if (fresh.size() != changed.size()) return KeptName{};
    std::sort(fresh.begin(), fresh.end(), in_page_order);
  }
  // The same rows in their earlier order (the files keep theirs among
  // themselves), merged with the changed ones.
  std::vector<bool> same(old.refs.size(), false);
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (from[k] != kChanged) same[from[k]] = true;
  std::vector<std::uint32_t> now_at(old.refs.size(), 0);
  std::vector<std::pair<std::int64_t, std::uint32_t>> fresh_at;  // (id, place)
  fresh_at.reserve(fresh.size());
  refs->refs.reserve(ids.size());
  std::size_t f = 0;
  const auto add_fresh = [&] {
    fresh_at.emplace_back(fresh[f].id, static_cast<std::uint32_t>(refs->refs.size()));
    refs->refs.push_back(fresh[f++]);
  };
  for (std::size_t p = 0; p < old.refs.size(); ++p) {
    if (!same[p]) continue;
    NameRefs::Ref r = old.refs[p];
    r.file = moved.place[r.file];
    while (f < fresh.size() && in_page_order(fresh[f], r)) add_fresh();
    now_at[p] = static_cast<std::uint32_t>(refs->refs.size());
    refs->refs.push_back(r);
  }
  while (f < fresh.size()) add_fresh();
  std::sort(fresh_at.begin(), fresh_at.end());
  refs->by_id.resize(ids.size());
  for (std::size_t k = 0, j = 0; k < ids.size(); ++k) refs->by_id[k] = from[k] != kChanged ? now_at[from[k]] : fresh_at[j++].second;
  VOSSIK_TRY_ASSIGN(auto groups, finish_name(conn, *refs, in_index, stop));
  return KeptName{std::move(refs), std::move(groups)};
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// The heaviest names of the snapshot `conn` reads, heaviest first: those
// with at least `min_unresolved` unresolved references, with them the names
// of the symbols with as many resolved ones (their stored count, off its
// partial index), by either count. None once `stop` is set.
Result<std::optional<std::vector<Name>>> weigh_names(indexer::db::Connection& conn, std::size_t min_unresolved,
                                                     const std::atomic<bool>& stop) {
  std::vector<std::tuple<std::int64_t, std::string, std::string>> weighed;
  // The index entries come grouped by language and name: each run is
  // counted here as it passes (on the 35,000-file corpus the grouping
  // statement takes 1.31 s in the sqlite3 shell, the bare walk 0.23-0.30 s).
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT lang, name FROM refs INDEXED BY "
                                                            "idx_refs_unresolved_name WHERE target_id IS NULL"));
  VOSSIK_TRY(st.bind({}));
  std::string run_lang, run_name;
  bool run_text = false;
  std::int64_t run = 0;
  const auto end_run = [&] {
    if (run_text && run >= static_cast<std::int64_t>(min_unresolved)) weighed.emplace_back(-run, run_lang, run_name);
  };
  for (std::uint64_t n = 0;; ++n) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    if ((n & 0xffff) == 0 && stop.load()) return std::optional<std::vector<Name>>();
    const std::string_view lang = st.raw_view(0), name = st.raw_view(1);
    // A language or name that is not text names no reference list (and
    // is its own group even where its bytes match a text's).
    const bool text = st.column_class(0) == sql::ColumnClass::Text && st.column_class(1) == sql::ColumnClass::Text;
    if (run > 0 && text == run_text && lang == run_lang && name == run_name) {
      ++run;
      continue;
    }
    end_run();
    run_text = text;
    run_lang.assign(lang);
    run_name.assign(name);
    run = 1;
  }
  end_run();
  VOSSIK_TRY_ASSIGN(sql::Stmt referenced,
                    sql::Stmt::prepare(conn, "SELECT lang, name, ref_count FROM symbols "
                                             "WHERE ref_count > 0 AND ref_count >= ?1"));
  VOSSIK_TRY(referenced.bind(std::vector<sql::Value>{static_cast<std::int64_t>(min_unresolved)}));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, referenced.step());
    if (!more) break;
    // A symbol whose name or language is not text names no reference list.
    if (referenced.column_class(0) != sql::ColumnClass::Text || referenced.column_class(1) != sql::ColumnClass::Text ||
        referenced.column_class(2) != sql::ColumnClass::Integer)
      continue;
    weighed.emplace_back(-referenced.raw_i64(2), referenced.raw_text(0), referenced.raw_text(1));
  }
  std::sort(weighed.begin(), weighed.end());
  std::vector<Name> names;
  std::set<Name> seen;
  for (auto& [count, lang, name] : weighed) {
    if (seen.emplace(name, lang).second) names.emplace_back(std::move(name), std::move(lang));
  }
  return std::optional<std::vector<Name>>(std::move(names));
}

}  // namespace

void NameRefLists::publish(const SnapshotKey& key, const std::optional<SnapshotTicket>& ticket,
                           std::map<Name, std::shared_ptr<const NameRefs>> lists, std::vector<Name> order) {
  std::lock_guard lock(mu_);
  snapshot_ = key;
  ticket_ = ticket;
  lists_ = std::move(lists);
  order_ = std::move(order);
  read_cv_.notify_all();
}

namespace {

struct SymbolFacts {
  std::string name, lang;
  std::optional<std::string> parent_kind, parent_name;
};

std::optional<SymbolFacts> symbol_facts(indexer::db::Connection& conn, std::int64_t id) {
  auto facts = sql::query_row(conn,
                              "SELECT s.name, s.lang, p.kind, p.name FROM symbols s LEFT JOIN symbols p ON s.parent_id = "
                              "p.id WHERE s.id = ?1",
                              std::vector<sql::Value>{id}, [](const sql::Stmt& st) -> Result<SymbolFacts> {
                                SymbolFacts f;
                                VOSSIK_TRY_ASSIGN(f.name, st.text(0));
                                VOSSIK_TRY_ASSIGN(f.lang, st.text(1));
                                VOSSIK_TRY_ASSIGN(f.parent_kind, st.opt_text(2));
                                VOSSIK_TRY_ASSIGN(f.parent_name, st.opt_text(3));
                                return f;
                              });
  if (!facts.ok()) return std::nullopt;
  return std::move(facts).value();
}

// The first references of the symbols of `refs`'s name with more than
// `resolved_ahead` resolved references (the heaviest first, at most
// `HeavyNamesFile::kMostFirstSymbols`), listed from the name's references as
// a page of theirs is; `components` is read once for all.
void add_first_references(indexer::db::Connection& conn, const std::shared_ptr<const NameRefs>& refs,
                          std::size_t resolved_ahead, std::shared_ptr<const ComponentNames>& components,
                          std::vector<FirstReferences>& out) {
  if (!refs->resolved_kept) return;
  std::vector<std::pair<std::uint64_t, std::int64_t>> heaviest;  // (resolved in the index, id)
  for (const auto& [target, resolved] : refs->resolved)
    if (resolved.in_index > resolved_ahead) heaviest.emplace_back(resolved.in_index, target);
  std::sort(heaviest.begin(), heaviest.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::size_t taken = 0;
  for (const auto& [count, id] : heaviest) {
    if (taken == HeavyNamesFile::kMostFirstSymbols) break;
    // A symbol of another name resolved under this one is kept with its own.
    auto facts = symbol_facts(conn, id);
    if (!facts || facts->name != refs->name || facts->lang != refs->lang) continue;
    ++taken;
    // One with references resolved to it under another name would have
    // them read by the target index after every commit (sympy's `S`
    // walks 302,000 entries): left to the run that writes the index.
    if (const NameRefs::Resolved& own = refs->resolved.at(id); own.in_index != own.at.size()) continue;
    auto list = population_from_name_refs(conn, refs, id, facts->parent_kind, facts->parent_name, components);
    if (!list) continue;
    components = list->components;
    FirstReferences first;
    first.symbol = id;
    for (const bool calls_only : {false, true}) {
      const RefCounts counts = list->counts(calls_only, true);
      // Not `value_or(0)`: GCC 12's Release build reports the literal's
      // temporary as read uninitialised once the call is inlined.
      (calls_only ? first.calls : first.all) = {
          counts.visible_total, counts.visible_resolved ? *counts.visible_resolved : 0, counts.excluded_total,
          counts.excluded_resolved ? *counts.excluded_resolved : 0};
    }
    for (const std::size_t place :
         list->select(false, false, std::nullopt, static_cast<std::int64_t>(HeavyNamesFile::kFirstReferences), 0))
      first.refs.emplace_back(list->id(place), list->flags(place));
    first.whole = first.refs.size() == list->size();
    out.push_back(std::move(first));
  }
}

}  // namespace

void NameRefLists::keep_in_file(indexer::db::Connection& conn, const std::string& db, const SnapshotKey& key,
                               const std::vector<Name>& order,
                               const std::map<Name, std::shared_ptr<const NameRefs>>& lists,
                               const NameFallbackGroups& groups) const {
  const std::optional<std::filesystem::path> path = heavy_names_path(db);
  if (!path) return;
  HeavyNamesFile kept{key.revision, max_rows_, min_unresolved_, order, {}, {}, {}};
  for (const Name& name : order) {
    auto it = groups.find(name);
    kept.groups.push_back(it == groups.end() ? std::nullopt : std::optional(it->second));
  }
  // Each name's fallbacks outside a type, from its unresolved references:
  // those of every kind but the three call kinds, and the plain calls.
  for (const Name& name : order) {
    auto it = lists.find(name);
    if (it == lists.end()) {
      kept.fallbacks.clear();
      break;
    }
    const auto& unresolved = it->second->unresolved;
    kept.fallbacks.push_back(unresolved[NameRefs::kOther][0] + unresolved[NameRefs::kOther][1] +
                             unresolved[NameRefs::kCall][0] + unresolved[NameRefs::kCall][1]);
  }
  const auto firsts_at = std::chrono::steady_clock::now();
  std::shared_ptr<const ComponentNames> components;
  for (const Name& name : order)
    if (auto it = lists.find(name); it != lists.end())
      add_first_references(conn, it->second, resolved_ahead_, components, kept.first_references);
  VOSSIK_DEBUG("vossik_daemon::local_index", "the first references of the heaviest symbols listed",
               log::field("symbols", static_cast<std::uint64_t>(kept.first_references.size())),
               log::field("elapsed_ms", ms_since(firsts_at)));
  if (Status written = write_heavy_names(*path, kept); !written.ok())
    VOSSIK_DEBUG("vossik_daemon::local_index", "the heaviest names could not be kept beside the index",
                 log::field("error", written.error()));
  // Read again when next asked.
  std::lock_guard lock(file_mu_);
  file_state_.reset();
}

const HeavyNamesFile* NameRefLists::kept_file(const std::string& db, const SnapshotKey& key) const {
  if (!across_restarts_.load() || key.scoped) return nullptr;
  const std::optional<std::filesystem::path> path = heavy_names_path(db);
  if (!path) return nullptr;
  // Read once per state (the daemon rewrites it after its reads, for the
  // state they were for).
  if (file_state_ != key.revision) {
    file_ = read_heavy_names_file(*path, key.revision, max_rows_, min_unresolved_);
    file_state_ = key.revision;
  }
  return file_ ? &*file_ : nullptr;
}

std::optional<std::uint64_t> NameRefLists::kept_fallbacks(const std::string& db, const SnapshotKey& key,
                                                          const std::string& name, const std::string& lang) const {
  std::lock_guard lock(file_mu_);
  const HeavyNamesFile* file = kept_file(db, key);
  if (!file || file->fallbacks.size() != file->names.size()) return std::nullopt;
  for (std::size_t k = 0; k < file->names.size(); ++k)
    if (file->names[k].first == name && file->names[k].second == lang) return file->fallbacks[k];
  return std::nullopt;
}

std::optional<FirstReferences> NameRefLists::kept_first(const std::string& db, const SnapshotKey& key,
                                                        std::int64_t id) const {
  std::lock_guard lock(file_mu_);
  const HeavyNamesFile* file = kept_file(db, key);
  if (!file) return std::nullopt;
  for (const FirstReferences& first : file->first_references)
    if (first.symbol == id) return first;
  return std::nullopt;
}

std::vector<std::int64_t> NameRefLists::kept_first_symbols(const std::string& db, const SnapshotKey& key) const {
  std::lock_guard lock(file_mu_);
  std::vector<std::int64_t> ids;
  if (const HeavyNamesFile* file = kept_file(db, key))
    for (const FirstReferences& first : file->first_references) ids.push_back(first.symbol);
  return ids;
}

Status NameRefLists::read(indexer::db::Connection& conn, const std::atomic<bool>& stop,
                          const std::function<void()>& before_name) {
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);
  if (!key) return {};
  const std::optional<SnapshotTicket> ticket = pooled_snapshot_watch().observe(conn, scope);
  // The names a daemon kept for this very state before it stopped (read
  // when nothing is kept yet, below).
  const std::string db = across_restarts_.load() && !scope.scoped ? conn.main_filename() : std::string();
  std::optional<std::vector<Name>> from_file;
  // Their name-fallback groups, kept for the counts of this state at once:
  // a symbol row of a heavy name asked before its name is read then reads
  // nothing (the names of four copies of the mixed corpus take 6-7 s).
  NameFallbackGroups published;
  if (auto path = heavy_names_path(db)) {
    if (auto file = read_heavy_names_file(*path, key->revision, max_rows_, min_unresolved_)) {
      for (std::size_t k = 0; k < file->groups.size(); ++k)
        if (file->groups[k]) published[file->names[k]] = std::move(*file->groups[k]);
      from_file = std::move(file->names);
    }
  }
  std::map<Name, std::shared_ptr<const NameRefs>> before;
  std::vector<Name> before_order;
  {
    std::lock_guard lock(mu_);
    // Read for this state already (the daemon asks again once its reconcile
    // is done, which may have committed nothing).
    if (snapshot_ == key && ticket_ == ticket) {
      reading_.reset();
      started_ = false;
      pending_.clear();
      upcoming_.clear();
      read_cv_.notify_all();
      return {};
    }
    before = lists_;
    before_order = order_;
    reading_ = key;
    started_ = true;
    pending_.clear();
    upcoming_.clear();
    if (!before.empty()) from_file.reset();
    if (!scope.scoped) {
      // Read in this order below (the names kept for the state before are
      // carried over; those kept across the restart are read, none before).
      upcoming_ = !before_order.empty() ? before_order : from_file.value_or(std::vector<Name>{});
      pending_.insert(upcoming_.begin(), upcoming_.end());
    }
  }
  NameFallbackGroups groups_of_read;
  if (ticket && !published.empty()) keep_name_fallback_groups(*ticket, published);
  // Each name's groups are kept as soon as it is read, beside those above.
  const auto publish_groups = [&](const Name& name) {
    if (!ticket) return;
    if (auto g = groups_of_read.find(name); g != groups_of_read.end()) published[name] = g->second;
    else published.erase(name);
    keep_name_fallback_groups(*ticket, published);
  };
  // Whatever happens below, calls waiting for a name go on.
  struct Done {
    NameRefLists& lists;
    ~Done() {
      std::lock_guard lock(lists.mu_);
      lists.reading_.reset();
      lists.started_ = false;
      lists.pending_.clear();
      lists.upcoming_.clear();
      lists.read_cv_.notify_all();
    }
  } done{*this};
  // No heavy name (or none read) is known for this snapshot from here on.
  const auto keep_none = [&] { publish(*key, ticket, {}, {}); };
  if (scope.scoped) {
    keep_none();
    return {};
  }

  // The heaviest names, from the index of unresolved references alone. A
  // first index builds that index last, after its first resolve pass: until
  // then the names stay unread (and the next call asks again).
  if (auto deferred = indexer::db::indexes_deferred(conn); !deferred.ok() || *deferred) return {};
  VOSSIK_TRY_ASSIGN(std::shared_ptr<const FileOrder> files, read_file_order(conn));

  std::map<Name, std::shared_ptr<const NameRefs>> kept;
  std::vector<Name> order;
  NameFallbackGroups& groups = groups_of_read;
  std::size_t rows = 0;
  // Keeps `name` while the rows fit; false once they do not (the lighter
  // names are answered fast enough from the index).
  const auto keep = [&](const Name& name, KeptName got) {
    if (!got.refs || rows + got.refs->refs.size() > max_rows_) return false;
    if (got.groups) groups[std::make_pair(name.first, name.second)] = std::move(*got.groups);
    rows += got.refs->refs.size();
    kept.emplace(name, std::move(got.refs));
    order.push_back(name);
    return true;
  };
  // Publishes `name` once it is kept (or, when it did not fit, that no more
  // names are coming).
  const auto publish_name = [&](const Name& name, bool fits) {
    std::lock_guard lock(mu_);
    if (!fits) {
      pending_.clear();
    } else {
      pending_.erase(name);
      if (snapshot_ != key) {
        snapshot_ = key;
        ticket_.reset();  // the groups are kept for the ticket below
        lists_.clear();
        order_.clear();
      }
      lists_[name] = kept.at(name);
      order_.push_back(name);
    }
    read_cv_.notify_all();
  };
  // The names kept for the state before, heaviest first, each carried over
  // with what changed since (or read again whole), and kept for this state
  // at once: the names weighed again below take a scan of every unresolved
  // reference (a call asked meanwhile waits for its name only).
  if (!before.empty()) {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t whole = 0;
    const FileOrder& earlier = *before.begin()->second->files;
    const MovedFiles moved = moved_files(earlier, *files);
    for (const Name& name : before_order) {
      if (stop.load()) return {};
      const NameRefs& old = *before.at(name);
      if (before_name) before_name();
      VOSSIK_TRY_ASSIGN(KeptName got, carry_name(conn, old, files, moved, stop));
      if (stop.load()) return {};
      if (got.refs && name == before_order.front())
        VOSSIK_INFO("vossik_daemon::local_index", "the heaviest name carried over to a new state",
                     log::field("name", name.first), log::field("rows", static_cast<std::uint64_t>(got.refs->refs.size())),
                     log::field("elapsed_ms", static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - t0)
                                                      .count())));
      if (!got.refs) {
        ++whole;
        VOSSIK_TRY_ASSIGN(got, read_name(conn, name.first, name.second, files, max_rows_ - rows, stop));
        if (stop.load()) return {};
      }
      const bool fits = keep(name, std::move(got));
      publish_name(name, fits);
      if (!fits) break;
      publish_groups(name);
    }
    if (ticket) keep_name_fallback_groups(*ticket, published);
    publish(*key, ticket, kept, order);
    VOSSIK_INFO("vossik_daemon::local_index", "the heaviest names carried over to a new state",
                 log::field("names", static_cast<std::uint64_t>(order.size())), log::field("read_whole", whole),
                 log::field("rows", static_cast<std::uint64_t>(rows)),
                 log::field("elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                          std::chrono::steady_clock::now() - t0)
                                                                          .count())));
  }

  // The weighing below scans every unresolved reference (4.7 million on
  // the 35,000-file corpus, 1.6 s), which held back the carry-over of the
  // next commit's state (a page of `S` then listed its population itself,
  // 499 ms): the names kept are weighed once, when nothing was kept before.
  if (!before.empty()) {
    keep_in_file(conn, db, *key, order, kept, groups);
    return {};
  }

  // The names kept beside the index for this state (by a daemon before it
  // stopped, or by the run that wrote the index), else weighed again: sympy's
  // `S` is among them by its resolved references (305,737 on the mixed
  // corpus, 3,932 of them unresolved).
  std::vector<Name> names;
  const auto weighed_at = std::chrono::steady_clock::now();
  const bool named_in_file = from_file.has_value();
  if (from_file) {
    names = std::move(*from_file);
  } else {
    VOSSIK_TRY_ASSIGN(std::optional<std::vector<Name>> weighed, weigh_names(conn, min_unresolved_, stop));
    if (!weighed) return {};
    names = std::move(*weighed);
  }
  if (stop.load()) return {};
  VOSSIK_INFO("vossik_daemon::local_index", "the heaviest names weighed", log::field("names", static_cast<std::uint64_t>(names.size())),
              log::field("kept_across_restart", named_in_file),
              log::field("elapsed_ms", ms_since(weighed_at)));
  if (names.empty()) {
    keep_none();
    keep_in_file(conn, db, *key, {}, {}, {});
    return {};
  }
  // The names as weighed now: those carried over kept, the others read.
  if (names == order) return {};
  std::map<Name, std::shared_ptr<const NameRefs>> carried = std::move(kept);
  NameFallbackGroups carried_groups = std::move(groups);
  kept.clear();
  order.clear();
  groups.clear();
  rows = 0;
  for (const Name& name : names) {
    if (stop.load()) return {};
    KeptName got;
    if (auto it = carried.find(name); it != carried.end()) {
      got.refs = std::const_pointer_cast<NameRefs>(it->second);
      if (auto g = carried_groups.find(name); g != carried_groups.end()) got.groups = std::move(g->second);
    } else {
      if (before_name) before_name();
      VOSSIK_TRY_ASSIGN(got, read_name(conn, name.first, name.second, files, max_rows_ - rows, stop));
      if (stop.load()) return {};
    }
    // Each name answers its pages as soon as it is read: the heaviest of the
    // 35,000-file corpus (sympy's `S`, 305,737 rows) takes 0.5-0.7 s alone,
    // all eight 1.5 s.
    const bool fits = keep(name, std::move(got));
    publish_name(name, fits);
    if (fits) publish_groups(name);
    if (fits && order.size() == 1)
      VOSSIK_INFO("vossik_daemon::local_index", "the heaviest name read", log::field("name", name.first),
                  log::field("rows", static_cast<std::uint64_t>(rows)),
                  log::field("elapsed_ms", ms_since(weighed_at)));
    if (!fits) break;
  }
  // The names' groups are kept for the name-fallback counts too.
  if (ticket) keep_name_fallback_groups(*ticket, published);
  publish(*key, ticket, kept, order);
  keep_in_file(conn, db, *key, order, kept, groups);
  return {};
}

std::shared_ptr<const NameRefs> NameRefLists::find(const SnapshotKey& key, const std::string& name,
                                                   const std::string& lang, std::chrono::milliseconds wait) const {
  SnapshotKey snapshot = key;
  snapshot.argument = 0;
  const Name wanted(name, lang);
  std::unique_lock lock(mu_);
  // Read for this state by the reader now (or first): wait for it, its rows
  // come sooner than the caller would list the population (sympy's `S` is
  // carried over a commit in 48-53 ms on the 35,000-file corpus, listed in
  // 310-436 ms). A name behind another is not waited for: the caller
  // answers from the index meanwhile. A reader still waiting for a
  // connection (the calls may hold them all) is waited for a moment only.
  const auto own_turn = [&] { return reading_ == snapshot && awaited() == wanted; };
  if (wait.count() > 0 && own_turn()) {
    VOSSIK_DEBUG("vossik_daemon::local_index", "a reference page waits for its heavy name being read",
                 log::field("name", name));
    const auto asked = std::chrono::steady_clock::now();
    (void)read_cv_.wait_until(lock, asked + std::min(wait, std::chrono::milliseconds(50)),
                              [&] { return !own_turn() || started_; });
    if (started_) (void)read_cv_.wait_until(lock, asked + wait, [&] { return !own_turn(); });
  }
  if (snapshot_ != snapshot) return nullptr;
  auto it = lists_.find(wanted);
  return it == lists_.end() ? nullptr : it->second;
}

std::optional<NameRefLists::Name> NameRefLists::awaited() const {
  // Those read already are no longer pending: the reader goes from one
  // name to the next at once.
  for (const Name& name : upcoming_)
    if (pending_.contains(name)) return name;
  return std::nullopt;
}

void NameRefLists::expect(const SnapshotKey& key) {
  SnapshotKey snapshot = key;
  snapshot.argument = 0;
  std::lock_guard lock(mu_);
  if (reading_ || snapshot_ == snapshot) return;
  reading_ = snapshot;
  started_ = false;
  upcoming_ = order_;
  pending_ = std::set<Name>(order_.begin(), order_.end());
}

void NameRefLists::forget_expected() {
  std::lock_guard lock(mu_);
  reading_.reset();
  started_ = false;
  pending_.clear();
  upcoming_.clear();
  read_cv_.notify_all();
}

bool NameRefLists::stale(const SnapshotKey& key) const {
  SnapshotKey snapshot = key;
  snapshot.argument = 0;
  std::lock_guard lock(mu_);
  return snapshot_ && *snapshot_ != snapshot;
}

std::size_t NameRefLists::kept_names() const {
  std::lock_guard lock(mu_);
  return lists_.size();
}

std::shared_ptr<const NameRefs> read_unresolved_name(indexer::db::Connection& conn, const std::string& name,
                                                     const std::string& lang, std::size_t max_rows) {
  auto refs = std::make_shared<NameRefs>();
  refs->name = name;
  refs->lang = lang;
  refs->resolved_kept = false;
  std::unordered_map<std::string, std::uint32_t> qualifiers;
  // The files by id while reading (in the order first met), then placed in
  // path order.
  std::unordered_map<std::int64_t, std::uint32_t> file_at;
  std::vector<std::int64_t> file_ids;
  const auto place_of = [&](std::int64_t file) -> std::optional<std::uint32_t> {
    auto [it, fresh] = file_at.try_emplace(file, static_cast<std::uint32_t>(file_ids.size()));
    if (fresh) file_ids.push_back(file);
    return it->second;
  };
  std::vector<NameRefs::Ref> read;
  // No symbol's kind filter takes a binding in (`ref_kind_filter_for`), so
  // none is read: a quarter of the unresolved references of the names the
  // 64 clients look up are bindings, each a seek into the table, and the
  // test reads the index entry alone.
  auto st = sql::prepare_bound(conn,
                               "SELECT " + std::string(kRefColumns) +
                                   "\nFROM refs r INDEXED BY idx_refs_unresolved_name\n"
                                   "WHERE r.lang = ?1 AND r.name = ?2 AND r.target_id IS NULL AND r.kind <> 'binding'",
                               std::vector<sql::Value>{lang, name});
  if (!st.ok()) return nullptr;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return nullptr;
    if (!*more) break;
    if (read.size() >= max_rows) return nullptr;
    NameRefs::Ref r;
    auto keepable = read_ref(*st, place_of, *refs, qualifiers, r);
    if (!keepable.ok() || !*keepable) return nullptr;
    read.push_back(r);
  }
  const auto paths = file_paths(conn, file_ids);
  if (!paths) return nullptr;
  std::vector<const std::string*> path_of(file_ids.size());
  for (std::size_t k = 0; k < file_ids.size(); ++k) path_of[k] = &paths->at(file_ids[k]);
  std::vector<std::uint32_t> by_path(file_ids.size());
  for (std::uint32_t k = 0; k < by_path.size(); ++k) by_path[k] = k;
  std::sort(by_path.begin(), by_path.end(), [&](std::uint32_t x, std::uint32_t y) { return *path_of[x] < *path_of[y]; });
  std::vector<std::uint32_t> place(file_ids.size());
  for (std::uint32_t k = 0; k < by_path.size(); ++k) place[by_path[k]] = k;
  for (NameRefs::Ref& r : read) r.file = place[r.file];
  std::sort(read.begin(), read.end(), in_page_order);
  refs->refs = std::move(read);
  // Every row is unresolved: no target is counted here.
  const std::atomic<bool> stop{false};
  if (!finish_name(conn, *refs, {}, stop).ok()) return nullptr;
  return refs;
}

std::shared_ptr<const NameFallbacks> name_fallbacks(std::shared_ptr<const NameRefs> kept_refs,
                                                    const std::optional<std::string>& parent_kind,
                                                    const std::optional<std::string>& parent_name) {
  const NameRefs& refs = *kept_refs;
  auto fallbacks = std::make_shared<NameFallbacks>();
  fallbacks->member = is_type_kind(parent_kind ? std::optional<std::string_view>(*parent_kind) : std::nullopt);
  for (int test = 0; test < 2; ++test) {
    fallbacks->rows[test] = refs.unresolved[NameRefs::kOther][test];
    fallbacks->calls[test] = refs.unresolved[fallbacks->member ? NameRefs::kMethodCall : NameRefs::kCall][test];
  }
  if (fallbacks->member) {
    const std::string container = parent_name.value_or("");
    fallbacks->names_container.assign(refs.qualifiers.size(), false);
    for (const NameRefs::QualifiedCalls& q : refs.qualified_calls) {
      if (!qualifier_names(refs.qualifiers[q.qualifier], container)) continue;
      fallbacks->names_container[q.qualifier] = true;
      for (int test = 0; test < 2; ++test) fallbacks->calls[test] += q.count[test];
    }
  }
  for (int test = 0; test < 2; ++test) fallbacks->rows[test] += fallbacks->calls[test];
  fallbacks->refs = std::move(kept_refs);
  return fallbacks;
}

std::shared_ptr<RefList> population_from_name_refs(indexer::db::Connection& conn,
                                                   std::shared_ptr<const NameRefs> kept_refs, std::int64_t id,
                                                   const std::optional<std::string>& parent_kind,
                                                   const std::optional<std::string>& parent_name,
                                                   std::shared_ptr<const ComponentNames> components) {
  const NameRefs& refs = *kept_refs;
  // Its resolved rows below are those not among the name's.
  if (!refs.resolved_kept) return nullptr;
  if (!components) {
    auto read = load_extraction_component_names(conn);
    if (!read.ok()) return nullptr;
    components = std::make_shared<const ComponentNames>(std::move(read).value());
  }
  // The references resolved to the symbol under another name or language:
  // the target index counts them all without reading a row, and only when
  // the name's are not all of them are the rows read.
  // The count of a target among the name's was taken when they were read.
  auto kept = refs.resolved.find(id);
  const NameRefs::Resolved* own = kept == refs.resolved.end() ? nullptr : &kept->second;
  std::uint64_t total = 0;
  if (own) {
    total = own->in_index;
  } else {
    auto counted = sql::query_row(conn, "SELECT COUNT(*) FROM refs WHERE target_id = ?1", std::vector<sql::Value>{id},
                                  [](const sql::Stmt& st) { return st.i64(0); });
    if (!counted.ok()) return nullptr;
    total = static_cast<std::uint64_t>(*counted);
  }
  const std::uint64_t resolved = own ? own->at.size() : 0;
  std::vector<NameRefs::Ref> other;
  if (total != resolved) {
    auto st = sql::prepare_bound(conn,
                                 "SELECT r.id, r.file_id, r.start_line, r.start_col, r.roles, r.kind FROM refs r "
                                 "WHERE r.target_id = ?1 AND (r.name IS NOT ?2 OR r.lang IS NOT ?3)",
                                 std::vector<sql::Value>{id, refs.name, refs.lang});
    if (!st.ok()) return nullptr;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return nullptr;
      if (!*more) break;
      auto rid = st->i64(0);
      auto file = st->i64(1);
      auto line = st->i64(2);
      auto col = st->i64(3);
      auto roles = st->i64(4);
      auto kind = st->opt_text(5);
      if (!rid.ok() || !file.ok() || !line.ok() || !col.ok() || !roles.ok() || !kind.ok()) return nullptr;
      auto at = refs.files->place.find(*file);
      if (at == refs.files->place.end()) return nullptr;
      NameRefs::Ref r;
      r.id = *rid;
      r.target = id;
      r.file = at->second;
      r.line = static_cast<std::uint32_t>(*line);
      r.col = static_cast<std::uint32_t>(*col);
      r.test = (*roles & kRoleTest) != 0;
      r.kind = kind_of(*kind);
      other.push_back(r);
    }
    if (resolved + other.size() != total) return nullptr;
    std::sort(other.begin(), other.end(), in_page_order);
  }
  auto list = std::make_shared<RefList>();
  list->components = std::move(components);
  const auto add = [&](const NameRefs::Ref& r) {
    list->add(r.id, r.file, r.line, r.col, r.target != 0, r.test,
              r.kind == NameRefs::kCall || r.kind == NameRefs::kMethodCall);
  };
  // The resolved ones of both kinds, merged in page order; when all are the
  // name's, the list refers to them where they are kept.
  if (!other.empty()) {
    auto next_other = other.begin();
    if (own)
      for (const std::uint32_t at : own->at) {
        const NameRefs::Ref& r = refs.refs[at];
        for (; next_other != other.end() && in_page_order(*next_other, r); ++next_other) add(*next_other);
        add(r);
      }
    for (; next_other != other.end(); ++next_other) add(*next_other);
    own = nullptr;
  }
  list->finish_in_order();
  auto fallbacks = name_fallbacks(kept_refs, parent_kind, parent_name);
  list->add_name_rows(std::move(kept_refs), own, std::move(fallbacks));
  return list;
}

Result<std::uint64_t> count_fallbacks_outside_type(indexer::db::Connection& conn, const std::string& name,
                                                   const std::string& lang) {
  VOSSIK_TRY_ASSIGN(std::int64_t n, sql::query_row(conn,
                                                   "SELECT COUNT(*) FROM refs r INDEXED BY idx_refs_unresolved_name\n"
                                                   "WHERE r.target_id IS NULL AND r.lang = ?1 AND r.name = ?2 AND " +
                                                       ref_kind_filter_for(std::nullopt),
                                                   std::vector<sql::Value>{lang, name},
                                                   [](const sql::Stmt& st) { return st.i64(0); }));
  return static_cast<std::uint64_t>(n);
}

namespace {

// The unresolved references of `name` in `lang` grouped as a symbol row's
// name-fallback counts group them (`count_name_fallbacks`'s statement, for
// one name); none when a group's texts cannot be read as that statement
// reads them (it then reads them, and fails, as before) or there are more
// than the file keeps (`HeavyNamesFile::kMostGroups`).
Result<std::optional<std::vector<NameFallbackGroup>>> unresolved_groups(indexer::db::Connection& conn,
                                                                        const std::string& name,
                                                                        const std::string& lang) {
  // In the index's order, the qualifiers of the kinds other than plain calls
  // summed here (grouped by the qualifier of plain calls alone, SQLite sorted
  // every row first).
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::prepare_bound(conn,
                                                     "SELECT r.kind, r.qualifier, COUNT(*) FROM refs r "
                                                     "INDEXED BY idx_refs_unresolved_name\n"
                                                     "WHERE r.lang = ?1 AND r.name = ?2 AND r.target_id IS NULL "
                                                     "GROUP BY r.kind, r.qualifier",
                                                     std::vector<sql::Value>{lang, name}));
  std::vector<NameFallbackGroup> groups;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    auto kind = st.text(0);
    auto count = st.u64(2);
    if (!kind.ok() || !count.ok()) return std::optional<std::vector<NameFallbackGroup>>();
    if (*kind != "call" && !groups.empty() && groups.back().kind == *kind) {
      groups.back().count += *count;
      continue;
    }
    Result<std::optional<std::string>> qualifier = std::optional<std::string>();
    if (*kind == "call") qualifier = st.opt_text(1);
    if (!qualifier.ok() || groups.size() == HeavyNamesFile::kMostGroups)
      return std::optional<std::vector<NameFallbackGroup>>();
    groups.push_back(NameFallbackGroup{std::move(kind).value(), std::move(qualifier).value(), *count});
  }
  return std::optional<std::vector<NameFallbackGroup>>(std::move(groups));
}

}  // namespace

Status keep_heaviest_names(indexer::db::Connection& conn, std::size_t max_rows, std::size_t min_unresolved,
                           std::size_t resolved_ahead) {
  const std::optional<std::filesystem::path> path = heavy_names_path(conn.main_filename());
  if (!path) return {};
  // One read transaction: the names are weighed on the state they are kept
  // for.
  VOSSIK_TRY(conn.execute_batch("BEGIN"));
  struct End {
    indexer::db::Connection& conn;
    ~End() { (void)conn.execute_batch("ROLLBACK"); }
  } end{conn};
  const GenerationScope scope = read_generation_scope(conn);
  // An index read in generations keeps no names (`NameRefLists::read`).
  if (scope.scoped) return {};
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);
  if (!key) return {};
  if (auto deferred = indexer::db::indexes_deferred(conn); !deferred.ok() || *deferred) return {};
  // A run that committed nothing leaves the names kept for its state.
  if (read_heavy_names(*path, key->revision, max_rows, min_unresolved)) return {};
  const std::atomic<bool> stop{false};
  VOSSIK_TRY_ASSIGN(std::optional<std::vector<Name>> names, weigh_names(conn, min_unresolved, stop));
  // Every name weighed: the daemon reads them heaviest first while their rows
  // fit, as it does those it weighs itself.
  HeavyNamesFile kept{key->revision, max_rows, min_unresolved, std::move(names).value_or(std::vector<Name>{}), {}, {}, {}};
  for (const auto& [name, lang] : kept.names) {
    VOSSIK_TRY_ASSIGN(auto groups, unresolved_groups(conn, name, lang));
    // The fallbacks outside a type are the groups of every kind but method
    // calls and bindings (`ref_kind_filter_for`): no second walk of the name.
    std::uint64_t fallbacks = 0;
    if (groups) {
      for (const NameFallbackGroup& g : *groups)
        if (g.kind != "method_call" && g.kind != "binding") fallbacks += g.count;
    } else {
      VOSSIK_TRY_ASSIGN(fallbacks, count_fallbacks_outside_type(conn, name, lang));
    }
    kept.fallbacks.push_back(fallbacks);
    kept.groups.push_back(std::move(groups));
  }
  // The first references of each name's heaviest symbols, as the daemon
  // keeps them from the rows it read (`add_first_references`).
  for (const auto& [name, lang] : kept.names) {
    VOSSIK_TRY_ASSIGN(sql::Stmt heaviest,
                      sql::prepare_bound(conn,
                                         "SELECT id FROM symbols WHERE name = ?1 AND lang = ?2 AND ref_count > ?3\n"
                                         "ORDER BY ref_count DESC, id LIMIT ?4",
                                         std::vector<sql::Value>{name, lang, static_cast<std::int64_t>(resolved_ahead),
                                                                 static_cast<std::int64_t>(HeavyNamesFile::kMostFirstSymbols)}));
    std::vector<std::int64_t> ids;
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, heaviest.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::int64_t id, heaviest.i64(0));
      ids.push_back(id);
    }
    for (const std::int64_t id : ids) {
      VOSSIK_TRY_ASSIGN(FirstReferences first, read_first_references(conn, id, HeavyNamesFile::kFirstReferences));
      kept.first_references.push_back(std::move(first));
    }
  }
  return write_heavy_names(*path, kept);
}

Status keep_heaviest_names(indexer::db::Connection& conn) {
  const RefListCache::Limits limits;
  return keep_heaviest_names(conn, limits.name_max_rows, limits.name_min_unresolved, limits.resolved_ahead);
}

}  // namespace vossik::daemon
