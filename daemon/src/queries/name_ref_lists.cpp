#include "queries/name_ref_lists_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <unordered_map>

#include "queries/generation_scope_internal.hpp"
#include "queries/name_fallback_internal.hpp"
#include "queries/ref_list_cache_internal.hpp"
#include "queries/ref_rows_internal.hpp"
#include "queries/shared_queries_internal.hpp"
#include "queries/sql_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/ascii.hpp"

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

}  // namespace

Status NameRefLists::read(indexer::db::Connection& conn, const std::atomic<bool>& stop) {
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);
  if (!key) return {};
  const std::optional<SnapshotTicket> ticket = pooled_snapshot_watch().observe(conn, scope);
  // Read for this state already (the daemon asks again once its reconcile
  // is done, which may have committed nothing).
  {
    std::lock_guard lock(mu_);
    if (snapshot_ == key && ticket_ == ticket) return {};
  }
  // No heavy name (or none read) is known for this snapshot from here on.
  const auto keep_none = [&] {
    std::lock_guard lock(mu_);
    snapshot_ = key;
    ticket_ = ticket;
    lists_.clear();
  };
  if (scope.scoped) {
    keep_none();
    return {};
  }

  // The heaviest names, from the index of unresolved references alone. A
  // first index builds that index last, after its first resolve pass: until
  // then the names stay unread (and the next call asks again).
  if (auto deferred = indexer::db::indexes_deferred(conn); !deferred.ok() || *deferred) return {};
  // With them the names of the symbols with as many resolved references
  // (their stored count, off its partial index): sympy's `S` has 305,737
  // references on the mixed corpus, 3,932 of them unresolved. Heaviest
  // first, by either count.
  std::vector<std::pair<std::string, std::string>> names;
  {
    std::vector<std::tuple<std::int64_t, std::string, std::string>> weighed;
    VOSSIK_TRY_ASSIGN(sql::Stmt st,
                      sql::Stmt::prepare(conn, "SELECT lang, name, COUNT(*) FROM refs INDEXED BY idx_refs_unresolved_name "
                                               "WHERE target_id IS NULL GROUP BY lang, name HAVING COUNT(*) >= ?1 "
                                               "ORDER BY 3 DESC, 1, 2"));
    VOSSIK_TRY(st.bind(std::vector<sql::Value>{static_cast<std::int64_t>(min_unresolved_)}));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::string lang, st.text(0));
      VOSSIK_TRY_ASSIGN(std::string name, st.text(1));
      VOSSIK_TRY_ASSIGN(std::int64_t count, st.i64(2));
      weighed.emplace_back(-count, std::move(lang), std::move(name));
    }
    VOSSIK_TRY_ASSIGN(sql::Stmt referenced,
                      sql::Stmt::prepare(conn, "SELECT lang, name, ref_count FROM symbols "
                                               "WHERE ref_count > 0 AND ref_count >= ?1"));
    VOSSIK_TRY(referenced.bind(std::vector<sql::Value>{static_cast<std::int64_t>(min_unresolved_)}));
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
    std::set<std::pair<std::string, std::string>> seen;
    for (auto& [count, lang, name] : weighed) {
      if (seen.emplace(lang, name).second) names.emplace_back(std::move(lang), std::move(name));
    }
  }
  if (stop.load()) return {};
  if (names.empty()) {
    keep_none();
    return {};
  }

  // Each file's place in path order (paths compare bytewise, as the page
  // statement's ORDER BY does).
  auto places = std::make_shared<std::unordered_map<std::int64_t, std::uint32_t>>();
  auto& place = *places;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT id FROM files ORDER BY path"));
    VOSSIK_TRY(st.bind({}));
    for (std::uint32_t n = 0;; ++n) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
      place.emplace(id, n);
    }
  }

  std::map<std::pair<std::string, std::string>, std::shared_ptr<const NameRefs>> read;
  NameFallbackGroups groups;
  std::size_t rows = 0;
  for (const auto& [lang, name] : names) {
    if (stop.load()) return {};
    auto refs = std::make_shared<NameRefs>();
    refs->name = name;
    refs->lang = lang;
    refs->places = places;
    std::unordered_map<std::string, std::uint32_t> qualifiers;
    // The unresolved references grouped as the name-fallback counts group
    // them (kind, and a plain call's qualifier), each kind text by its place
    // in `kinds`; those counts fail by name on a null kind, so such a name's
    // groups are left to them.
    std::vector<std::string> kinds;
    std::unordered_map<std::uint64_t, std::uint64_t> grouped;
    bool groups_known = true;
    std::vector<std::array<std::uint64_t, 2>> qualified;  // by qualifier
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT r.id, r.file_id, r.start_line, r.start_col, "
                                                              "r.target_id, r.roles, r.kind, r.qualifier\n"
                                                              "FROM refs r INDEXED BY idx_refs_name_lang\n"
                                                              "WHERE r.name = ?1 AND r.lang = ?2"));
    VOSSIK_TRY(st.bind(std::vector<sql::Value>{name, lang}));
    bool fits = true;
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      if (rows + refs->refs.size() >= max_rows_) {
        fits = false;
        break;
      }
      NameRefs::Ref r;
      VOSSIK_TRY_ASSIGN(r.id, st.i64(0));
      VOSSIK_TRY_ASSIGN(std::int64_t file, st.i64(1));
      VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(2));
      VOSSIK_TRY_ASSIGN(std::int64_t col, st.i64(3));
      VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> target, st.opt_i64(4));
      VOSSIK_TRY_ASSIGN(std::int64_t roles, st.i64(5));
      VOSSIK_TRY_ASSIGN(std::optional<std::string> kind, st.opt_text(6));
      VOSSIK_TRY_ASSIGN(std::optional<std::string> qualifier, st.opt_text(7));
      auto at = place.find(file);
      // A target id of 0 could not be told from no target; no such symbol
      // is written, and a name holding one is not kept.
      if (at == place.end() || (target && *target == 0)) {
        fits = false;
        break;
      }
      r.file = at->second;
      r.line = static_cast<std::uint32_t>(line);
      r.col = static_cast<std::uint32_t>(col);
      r.target = target.value_or(0);
      r.test = (roles & kRoleTest) != 0;
      r.kind = kind_of(kind);
      if (qualifier) {
        auto [q, fresh] = qualifiers.try_emplace(*qualifier, static_cast<std::uint32_t>(refs->qualifiers.size()));
        if (fresh) refs->qualifiers.push_back(*qualifier);
        r.qualifier = q->second;
      }
      if (r.target == 0) {
        ++refs->unresolved[r.kind][r.test ? 1 : 0];
        const bool qualified_call = r.kind == NameRefs::kCall && r.qualifier != NameRefs::kNoQualifier;
        if (qualified_call) {
          if (qualified.size() <= r.qualifier) qualified.resize(r.qualifier + 1, {0, 0});
          ++qualified[r.qualifier][r.test ? 1 : 0];
        }
        if (!kind) {
          groups_known = false;
        } else if (groups_known) {
          std::size_t k = 0;
          while (k < kinds.size() && kinds[k] != *kind) ++k;
          if (k == kinds.size()) kinds.push_back(*kind);
          const std::uint64_t group = (static_cast<std::uint64_t>(k) << 32) |
                                      (qualified_call ? r.qualifier : NameRefs::kNoQualifier);
          ++grouped[group];
        }
      }
      refs->refs.push_back(r);
    }
    // A name past the budget ends the reading: the lighter ones are
    // answered fast enough from the index.
    if (!fits) break;
    std::sort(refs->refs.begin(), refs->refs.end(), in_page_order);
    refs->refs.shrink_to_fit();
    for (std::size_t at = 0; at < refs->refs.size(); ++at) {
      const NameRefs::Ref& r = refs->refs[at];
      if (r.target == 0) continue;
      NameRefs::Resolved& resolved = refs->resolved[r.target];
      resolved.at.push_back(static_cast<std::uint32_t>(at));
      const bool call = r.kind == NameRefs::kCall || r.kind == NameRefs::kMethodCall;
      ++resolved.count[call ? 1 : 0][r.test ? 1 : 0];
    }
    // How many references each target has in the whole index, on this
    // snapshot: when they are all the name's, its population is listed
    // without a statement.
    for (auto& [target, resolved] : refs->resolved) {
      if (stop.load()) return {};
      VOSSIK_TRY_ASSIGN(std::int64_t in_index,
                        sql::query_row(conn, "SELECT COUNT(*) FROM refs WHERE target_id = ?1",
                                       std::vector<sql::Value>{target}, [](const sql::Stmt& c) { return c.i64(0); }));
      resolved.in_index = static_cast<std::uint64_t>(in_index);
    }
    for (std::uint32_t q = 0; q < qualified.size(); ++q) {
      if (qualified[q][0] + qualified[q][1] == 0) continue;
      refs->qualified_calls.push_back(NameRefs::QualifiedCalls{q, {qualified[q][0], qualified[q][1]}});
    }
    if (groups_known) {
      std::vector<NameFallbackGroup>& out = groups[std::make_pair(name, lang)];
      for (const auto& [group, count] : grouped) {
        NameFallbackGroup g;
        g.kind = kinds[group >> 32];
        const auto qualifier = static_cast<std::uint32_t>(group & 0xffffffffu);
        if (qualifier != NameRefs::kNoQualifier) g.qualifier = refs->qualifiers[qualifier];
        g.count = count;
        out.push_back(std::move(g));
      }
    }
    rows += refs->refs.size();
    read.emplace(std::make_pair(name, lang), std::move(refs));
  }
  // The names' groups are kept for the name-fallback counts too.
  if (ticket) keep_name_fallback_groups(*ticket, std::move(groups));
  std::lock_guard lock(mu_);
  snapshot_ = key;
  ticket_ = ticket;
  lists_ = std::move(read);
  return {};
}

std::shared_ptr<const NameRefs> NameRefLists::find(const SnapshotKey& key, const std::string& name,
                                                   const std::string& lang) const {
  SnapshotKey snapshot = key;
  snapshot.argument = 0;
  std::lock_guard lock(mu_);
  if (snapshot_ != snapshot) return nullptr;
  auto it = lists_.find(std::make_pair(name, lang));
  return it == lists_.end() ? nullptr : it->second;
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

std::shared_ptr<RefList> population_from_name_refs(indexer::db::Connection& conn,
                                                   std::shared_ptr<const NameRefs> kept_refs, std::int64_t id,
                                                   const std::optional<std::string>& parent_kind,
                                                   const std::optional<std::string>& parent_name) {
  const NameRefs& refs = *kept_refs;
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
      auto at = refs.places->find(*file);
      if (at == refs.places->end()) return nullptr;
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
  auto components = load_extraction_component_names(conn);
  if (!components.ok()) return nullptr;

  auto list = std::make_shared<RefList>();
  list->components = std::move(components).value();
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

  // The name fallbacks, as `ref_kind_filter_for` words the kind filter,
  // counted from the name's tallies: a qualifier is tested once.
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
  fallbacks->refs = kept_refs;
  list->add_name_rows(std::move(kept_refs), own, std::move(fallbacks));
  return list;
}

}  // namespace vossik::daemon
