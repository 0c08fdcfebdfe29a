// The name-token tier of symbol search: a symbol qualifies when every query
// word begins a different word of its name, in any order (getUser finds
// UserGetter and get_current_user).
#include <algorithm>
#include <map>

#include "queries/references/name_fallback_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/symbols/kept_names_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/symbols/symbol_search_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

namespace {

// Kuhn's augmenting path for query word `k`.
bool assign_query_word(std::size_t k, const std::vector<std::string>& query, const std::vector<std::string>& name,
                       std::vector<bool>& visited, std::vector<std::optional<std::size_t>>& holder) {
  // Each `holder[w]` is the query word that now occupies name word w. When a wanted name word is
  // taken, its holder is asked to move elsewhere. With query words "u" and "user" against "user"
  // and "ups", "u" first takes "user"; "user" then makes it move to "ups", and both fit.
  for (std::size_t w = 0; w < name.size(); ++w) {
    // A name word shorter than the query word compares unequal here, so it is never a match.
    if (visited[w] || name[w].compare(0, query[k].size(), query[k]) != 0) continue;
    // Marked before the recursion, so a displaced word cannot try the same name word again and the
    // search ends.
    visited[w] = true;
    if (!holder[w] || assign_query_word(*holder[w], query, name, visited, holder)) {
      // Written only once the former holder has found another place, so a failed attempt leaves
      // every assignment as it was.
      holder[w] = k;
      return true;
    }
  }
  return false;
}

}  // namespace

// The result is the number of name words no query word took, which later ranks the names; zero is
// the closest match, while nullopt means no match.
std::optional<std::size_t> name_token_match(const std::vector<std::string>& query, const std::vector<std::string>& name) {
  if (name.size() < query.size()) return std::nullopt;
  std::vector<std::optional<std::size_t>> holder(name.size());
  for (std::size_t k = 0; k < query.size(); ++k) {
    // Marks last for one query word only; kept longer, they would hide places that an earlier word
    // could still give up.
    std::vector<bool> visited(name.size(), false);
    if (!assign_query_word(k, query, name, visited, holder)) return std::nullopt;
  }
  return name.size() - query.size();
}

// Works in three steps: gather candidate names cheaply, test them word by word in memory, then
// read the rows of the names that passed. A `kept` list must belong to the state `conn` reads, or
// the names and the rows would disagree.
Result<NameTokenOutcome> search_symbols_core(indexer::db::Connection& conn, const GenerationScope& scope,
                                             const std::string& query, const std::optional<std::string>& kind,
                                             const std::optional<std::string>& lang,
                                             const std::optional<std::string>& path_glob, std::uint64_t limit,
                                             std::uint64_t offset, const NameList* kept) {
  NameTokenOutcome out;
  const std::vector<std::string> words = split_name_words(query);
  if (words.size() < 2) return out;
  const std::string join = path_glob ? " JOIN files f ON s.file_id = f.id" : "";
  const std::string clause = active_generation_clause(scope, "s.generation_id");

  // Candidate names carry every word somewhere.
  std::vector<sql::Value> values;
  std::string predicates;
  for (const auto& w : words) {
    // After this push `values.size()` is the word's own parameter number, so the second word adds
    // " AND s.name LIKE ?2".
    values.emplace_back("%" + escape_like_pattern(w) + "%");
    predicates += (values.size() > 1 ? " AND " : "") + std::string("s.name LIKE ?") + std::to_string(values.size()) +
                  " ESCAPE '\\'";
  }
  // Filter parameters are numbered after the words: with two words they begin at ?3.
  FilterClause filters = symbol_filter_clause(kind, lang, path_glob, static_cast<int>(words.size()) + 1);
  values.insert(values.end(), filters.values.begin(), filters.values.end());
  std::map<std::string, std::size_t> extra_words;  // matched name -> words beyond the query's
  const auto consider = [&](std::string name) {
    // The candidates are only a superset: "target_user" contains both "get" and "user", yet no
    // word of it begins with "get", so it is dropped here.
    if (auto extra = name_token_match(words, split_name_words(name))) extra_words.emplace(std::move(name), *extra);
  };
  // Without a filter the candidates are the kept names' (the same test as
  // the statement's LIKEs, without a scan of every symbol).
  if (kept && !kind && !lang && !path_glob && std::all_of(words.begin(), words.end(), list_answers)) {
    for (std::string& name : names_holding_words(*kept, words)) consider(std::move(name));
  } else {
    VOSSIK_TRY_ASSIGN(sql::Stmt candidates, sql::Stmt::prepare(conn, "SELECT DISTINCT s.name FROM symbols s" + join +
                                                                          " WHERE " + predicates + filters.sql + " " +
                                                                          clause));
    VOSSIK_TRY(candidates.bind(values));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, candidates.step());
      if (!more) break;
      VOSSIK_TRY_ASSIGN(std::string name, candidates.text(0));
      consider(std::move(name));
    }
  }
  // Leaving here also keeps the IN list below from being empty.
  if (extra_words.empty()) return out;
  if (extra_words.size() > NAME_TOKEN_NAME_CAP) {
    out.refused = name_token_refusal("names", extra_words.size(), NAME_TOKEN_NAME_CAP);
    return out;
  }

  // The map's order is byte order: equal searches bind equal lists.
  std::vector<sql::Value> names;
  for (const auto& [name, _] : extra_words) names.emplace_back(name);
  // The filter clause is built again because its parameters now follow the names: five names move
  // its start to ?6.
  FilterClause name_filters = symbol_filter_clause(kind, lang, path_glob, static_cast<int>(names.size()) + 1);
  std::vector<sql::Value> bound = names;
  bound.insert(bound.end(), name_filters.values.begin(), name_filters.values.end());
  const std::string where =
      " WHERE s.name IN (" + sql::numbered_marks(names.size()) + ")" + name_filters.sql + " " + clause;
  // Counting first lets a too broad search be refused before any row is read or sorted.
  VOSSIK_TRY_ASSIGN(std::int64_t count, sql::query_row(conn, "SELECT COUNT(*) FROM symbols s" + join + where, bound,
                                                       [](const sql::Stmt& s) { return s.i64(0); }));
  if (count > static_cast<std::int64_t>(NAME_TOKEN_ROW_CAP)) {
    out.refused = name_token_refusal("rows", static_cast<std::uint64_t>(count), NAME_TOKEN_ROW_CAP);
    return out;
  }
  // The parent's generation test belongs to the LEFT JOIN condition; in WHERE it would drop
  // symbols that have no parent in the scope.
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT " + std::string(kSymbolColumns) +
                                                 " FROM symbols s JOIN files f ON s.file_id = f.id LEFT JOIN symbols p ON "
                                                 "s.parent_id = p.id AND " +
                                                 active_generation_predicate(scope, "p.generation_id") + where));
  VOSSIK_TRY(st.bind(bound));
  VOSSIK_TRY_ASSIGN(std::vector<SymbolRow> rows, collect_symbol_rows(st));
  std::stable_sort(rows.begin(), rows.end(), [&](const SymbolRow& a, const SymbolRow& b) {
    // `at` relies on every row's name being a key of the map, which the IN list built from that
    // map ensures.
    std::size_t ea = extra_words.at(a.name), eb = extra_words.at(b.name);
    if (ea != eb) return ea < eb;
    return symbol_rank_tail_less(a, b);
  });
  NameTokenServed served;
  // Taken before the rows are moved into the paging call, so it counts all matches and not just
  // the page.
  served.rows_before_page = rows.size();
  served.names = extra_words.size();
  served.page = page_symbol_rows(std::move(rows), offset, limit);
  // Runs after paging, so counts are worked out only for the rows returned.
  fill_name_fallback_counts(conn, scope, served.page);
  out.served = std::move(served);
  return out;
}

}  // namespace vossik::daemon
