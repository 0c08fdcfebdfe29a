#include "queries/name_ref_lists_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "queries/generation_scope_internal.hpp"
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
  // No heavy name (or none read) is known for this snapshot from here on.
  const auto keep_none = [&] {
    std::lock_guard lock(mu_);
    snapshot_ = key;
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
  std::vector<std::pair<std::string, std::string>> names;
  {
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
      names.emplace_back(std::move(lang), std::move(name));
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
  std::size_t rows = 0;
  for (const auto& [lang, name] : names) {
    if (stop.load()) return {};
    auto refs = std::make_shared<NameRefs>();
    refs->name = name;
    refs->lang = lang;
    refs->places = places;
    std::unordered_map<std::string, std::uint32_t> qualifiers;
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
      if (r.target != 0) ++refs->resolved[r.target];
      refs->refs.push_back(r);
    }
    // A name past the budget ends the reading: the lighter ones are
    // answered fast enough from the index.
    if (!fits) break;
    std::sort(refs->refs.begin(), refs->refs.end(), in_page_order);
    refs->refs.shrink_to_fit();
    rows += refs->refs.size();
    read.emplace(std::make_pair(name, lang), std::move(refs));
  }
  std::lock_guard lock(mu_);
  snapshot_ = key;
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

std::shared_ptr<RefList> population_from_name_refs(indexer::db::Connection& conn, const NameRefs& refs,
                                                   std::int64_t id, const std::optional<std::string>& parent_kind,
                                                   const std::optional<std::string>& parent_name) {
  // The references resolved to the symbol under another name or language:
  // the target index counts them all without reading a row, and only when
  // the name's are not all of them are the rows read.
  auto total = sql::query_row(conn, "SELECT COUNT(*) FROM refs WHERE target_id = ?1", std::vector<sql::Value>{id},
                              [](const sql::Stmt& st) { return st.i64(0); });
  if (!total.ok()) return nullptr;
  auto kept = refs.resolved.find(id);
  const std::uint64_t resolved = kept == refs.resolved.end() ? 0 : kept->second;
  std::vector<NameRefs::Ref> other;
  if (static_cast<std::uint64_t>(*total) != resolved) {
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
    if (resolved + other.size() != static_cast<std::uint64_t>(*total)) return nullptr;
    std::sort(other.begin(), other.end(), in_page_order);
  }
  auto components = load_extraction_component_names(conn);
  if (!components.ok()) return nullptr;

  // The name fallback's kind filter, as `ref_kind_filter_for` words it; a
  // qualifier is tested once.
  const bool member = is_type_kind(parent_kind ? std::optional<std::string_view>(*parent_kind) : std::nullopt);
  const std::string container = parent_name.value_or("");
  std::vector<std::int8_t> names_container(member ? refs.qualifiers.size() : 0, -1);
  const auto falls_back = [&](const NameRefs::Ref& r) {
    switch (r.kind) {
      case NameRefs::kOther: return true;
      case NameRefs::kCall:
        if (!member) return true;
        if (r.qualifier == NameRefs::kNoQualifier) return false;
        if (names_container[r.qualifier] < 0)
          names_container[r.qualifier] = qualifier_names(refs.qualifiers[r.qualifier], container) ? 1 : 0;
        return names_container[r.qualifier] == 1;
      case NameRefs::kMethodCall: return member;
      default: return false;
    }
  };
  auto list = std::make_shared<RefList>();
  list->components = std::move(components).value();
  const auto add = [&](const NameRefs::Ref& r) {
    list->add(r.id, r.file, r.line, r.col, r.target != 0, r.test,
              r.kind == NameRefs::kCall || r.kind == NameRefs::kMethodCall);
  };
  // The resolved ones of both kinds, merged in page order.
  auto next_other = other.begin();
  if (resolved > 0)
    for (const auto& r : refs.refs) {
      if (r.target != id) continue;
      for (; next_other != other.end() && in_page_order(*next_other, r); ++next_other) add(*next_other);
      add(r);
    }
  for (; next_other != other.end(); ++next_other) add(*next_other);
  for (const auto& r : refs.refs)
    if (r.target == 0 && falls_back(r)) add(r);
  list->finish_in_order();
  return list;
}

}  // namespace vossik::daemon
