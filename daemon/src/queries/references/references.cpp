#include "queries/references/references_internal.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "queries/references/name_fallback_internal.hpp"
#include "queries/references/ref_rows_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/resolution_pending_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"

namespace vossik::daemon {

namespace {

// The longest a page waits for its heavy name to be carried over to its
// state; past it the page lists its population itself.
constexpr std::chrono::milliseconds kNameCarryWait{2000};

constexpr std::string_view kPageColumns =
    "SELECT f.path, r.start_line, r.start_col, r.end_line, r.end_col,\n"
    "r.kind, r.name, r.target_id, r.roles, r.qualifier, r.resolved_by,\n"
    "r.influence, r.influence_component_id\n";
constexpr std::string_view kPageFrom = "FROM refs r\nJOIN files f ON r.file_id = f.id\nWHERE ";

struct Target {
  std::string name;
  std::string lang;
  std::optional<std::string> parent_kind;
  std::optional<std::string> parent_name;
};

struct Population {
  std::string condition;  // the target condition
  std::vector<sql::Value> values;
};

Result<Target> target_facts(indexer::db::Connection& conn, const GenerationScope& scope, std::int64_t id) {
  return sql::query_row(conn,
                        "SELECT s.name, s.lang, p.kind, p.name\nFROM symbols s\nLEFT JOIN symbols p ON s.parent_id = p.id "
                        "AND " +
                            active_generation_predicate(scope, "p.generation_id") + "\nWHERE s.id = ?1 " +
                            active_generation_clause(scope, "s.generation_id"),
                        std::vector<sql::Value>{id}, [](const sql::Stmt& st) -> Result<Target> {
                          Target t;
                          VOSSIK_TRY_ASSIGN(t.name, st.text(0));
                          VOSSIK_TRY_ASSIGN(t.lang, st.text(1));
                          VOSSIK_TRY_ASSIGN(t.parent_kind, st.opt_text(2));
                          VOSSIK_TRY_ASSIGN(t.parent_name, st.opt_text(3));
                          return t;
                        });
}

// The target condition and its values; `calls_only` keeps call kinds.
// A reference's language is matched on its own row (the writer stores the
// file's language there): the (name, lang) index then passes over the uses
// of a common name in other languages without reading their rows.
Population population_of(const GenerationScope& scope, std::int64_t id, const Target& t, bool calls_only) {
  const bool member = is_type_kind(t.parent_kind ? std::optional<std::string_view>(*t.parent_kind) : std::nullopt);
  std::string match = "(r.target_id = ?1 OR (r.target_id IS NULL AND r.name = ?2 AND r.lang = ?3 AND " +
                      ref_kind_filter_for(t.parent_kind) + "))";
  if (calls_only) match = "(" + match + " AND r.kind IN ('call','method_call'))";
  Population p{match + " " + active_generation_clause(scope, "r.generation_id"), {id, t.name, t.lang}};
  if (member) p.values.emplace_back(t.parent_name.value_or(""));
  return p;
}

std::string resolution_text(std::optional<ResolutionFilter> resolution) {
  if (!resolution) return "";
  return *resolution == ResolutionFilter::Resolved ? " AND r.target_id IS NOT NULL" : " AND r.target_id IS NULL";
}

struct Page {
  std::vector<RefRow> rows;
  RefCounts counts;
};

// The page statement of `condition` up to its LIMIT, numbered `limit_number`.
std::string page_statement(const std::string& condition, std::size_t limit_number) {
  return std::string(kPageColumns) + std::string(kPageFrom) + condition +
         "\nORDER BY (r.target_id IS NULL), f.path, r.start_line, r.start_col, r.id\nLIMIT ?" +
         std::to_string(limit_number);
}

std::uint64_t name_asserted_rows(const std::vector<RefRow>& rows) {
  std::uint64_t asserted = 0;
  for (const auto& r : rows) asserted += r.name_asserted.value_or(false) ? 1 : 0;
  return asserted;
}

// Counts, component names, the page and its snippets, for one population.
Result<Page> reference_page(indexer::db::Connection& conn, const Population& pop, bool exclude_tests,
                            std::optional<ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) {
  const std::string row_condition =
      pop.condition + (exclude_tests ? " AND (r.roles & 32) = 0" : "") + resolution_text(resolution);
  Page page;
  VOSSIK_TRY_ASSIGN(page.counts, count_ref_totals(conn, pop.condition, pop.values, exclude_tests));
  VOSSIK_TRY_ASSIGN(ComponentNames components, load_extraction_component_names(conn));
  const std::size_t window = pop.values.size() + 1;
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, page_statement(row_condition, window) + " OFFSET ?" +
                                                            std::to_string(window + 1)));
  std::vector<sql::Value> values = pop.values;
  values.emplace_back(count_bits(limit));
  values.emplace_back(offset_bits(offset));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY_ASSIGN(page.rows, collect_ref_rows(st, components, "name_fallback"));
  attach_ref_snippets(conn, page.rows);
  page.counts.page_name_asserted = name_asserted_rows(page.rows);
  return page;
}

// Every reference of the target (the population of `find_references`) in
// page order: the columns a list keeps, read with one statement, sorted here
// (a population past the limit is given up after reading one row more than
// the limit), and the paths of its files. None when it is longer than a list
// is kept for, or when reading it or the `components` failed (the paged
// statements then answer, with their own error).
std::shared_ptr<RefList> list_population(indexer::db::Connection& conn, const Population& pop, std::size_t max_rows,
                                         std::shared_ptr<const ComponentNames> components) {
  if (!components) return nullptr;
  auto st = sql::prepare_bound(conn,
                               "SELECT r.id, r.file_id, r.start_line, r.start_col, r.target_id IS NOT NULL,\n"
                               "(r.roles & " + std::to_string(kRoleTest) + ") != 0, r.kind IN ('call','method_call')\n"
                               "FROM refs r\nWHERE " + pop.condition,
                               pop.values);
  if (!st.ok()) return nullptr;
  auto list = std::make_shared<RefList>();
  list->components = std::move(components);
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return nullptr;
    if (!*more) break;
    if (list->size() == max_rows) return nullptr;
    std::int64_t c[7];
    for (int k = 0; k < 7; ++k) {
      auto v = st->i64(k);
      if (!v.ok()) return nullptr;
      c[k] = *v;
    }
    list->add(c[0], c[1], static_cast<std::uint32_t>(c[2]), static_cast<std::uint32_t>(c[3]), c[4] != 0, c[5] != 0,
              c[6] != 0);
  }
  // The rows name their files by id: each file's path is read once.
  const auto paths = file_paths(conn, list->file_ids());
  if (!paths) return nullptr;
  list->finish(*paths);
  return list;
}

// The rows of a page of a kept list, read by id, in the list's order; none
// when a row is missing (the list then does not answer).
std::optional<std::vector<RefRow>> list_rows(indexer::db::Connection& conn, const RefList& list,
                                             const std::vector<std::size_t>& at) {
  std::vector<RefRow> rows;
  rows.reserve(at.size());
  constexpr std::size_t kChunk = 200;
  for (std::size_t from = 0; from < at.size(); from += kChunk) {
    const std::size_t to = std::min(at.size(), from + kChunk);
    std::vector<sql::Value> ids;
    for (std::size_t k = from; k < to; ++k) ids.emplace_back(list.id(at[k]));
    const std::string marks = padded_marks(ids, kChunk);
    auto st = sql::prepare_bound(conn, std::string(kPageColumns) + ", r.id\n" + std::string(kPageFrom) + "r.id IN (" +
                                           marks + ")",
                                 ids);
    if (!st.ok()) return std::nullopt;
    std::unordered_map<std::int64_t, RefColumns> read;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      auto columns = read_ref_columns(*st);
      auto id = st->i64(13);
      if (!columns.ok() || !id.ok()) return std::nullopt;
      read.emplace(*id, std::move(columns).value());
    }
    for (std::size_t k = from; k < to; ++k) {
      auto it = read.find(list.id(at[k]));
      if (it == read.end()) return std::nullopt;
      rows.push_back(ref_row_from_columns(std::move(it->second), *list.components, "name_fallback"));
    }
  }
  return rows;
}

// One page of a listed population: its rows filtered as the row condition
// would, then windowed as the paged statement windows (a negative LIMIT has
// no bound, an offset past the population gives no rows). None when the list
// cannot answer.
std::optional<Page> page_of_list(indexer::db::Connection& conn, const RefList& list, bool calls_only,
                                 bool exclude_tests, std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                 std::uint64_t offset) {
  Page page;
  page.counts = list.counts(calls_only, exclude_tests);
  std::optional<bool> resolved;
  if (resolution) resolved = *resolution == ResolutionFilter::Resolved;
  const std::vector<std::size_t> at = list.select(calls_only, exclude_tests, resolved, count_bits(limit), offset);
  auto rows = list_rows(conn, list, at);
  if (!rows) return std::nullopt;
  page.rows = std::move(*rows);
  list.attach_snippets(conn, page.rows, at);
  page.counts.page_name_asserted = name_asserted_rows(page.rows);
  return page;
}

// A page of a heavy name's symbol while its name's references are not read
// yet (after the daemon's start the names are weighed and read first, 3-4.5 s
// on the 35,000-file corpus, and such a page would list its population of
// 113,000 references itself, 190-370 ms). Its resolved references come first in page
// order, so a window that ends inside them needs only those (by the target
// index) and how many name fallbacks follow (counted off the index of
// unresolved references, without reading a row). None when the window
// reaches the name fallbacks, the page leaves out test references or keeps
// calls alone (neither is in that index), the target is a member (its kind
// filter reads each qualifier), the index is read in generations, the
// resolved ones are too many to list here, or the name has fewer than
// `min_fallbacks` (its population is listed and kept as for any symbol).
// `kept_fallbacks` is their count when the file beside the index holds it
// for this state: the count walks the name's entries of that index (18-27 ms
// for C# `Assert` on the 35,000-file corpus).
std::optional<Page> resolved_window(indexer::db::Connection& conn, const GenerationScope& scope, std::int64_t symbol_id,
                                    const Target& target, bool calls_only, bool exclude_tests,
                                    std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                    std::uint64_t offset, std::uint64_t min_fallbacks, std::size_t max_resolved,
                                    std::optional<std::uint64_t> kept_fallbacks,
                                    std::shared_ptr<const ComponentNames> components) {
  if (scope.scoped || calls_only || exclude_tests || resolution == ResolutionFilter::NameFallback) return std::nullopt;
  if (is_type_kind(target.parent_kind ? std::optional<std::string_view>(*target.parent_kind) : std::nullopt))
    return std::nullopt;
  // The name fallbacks of a target outside a type: the unresolved
  // references of its name and language its kind filter admits, as the file
  // beside the index holds them for this state, else from the name's groups
  // (which the symbol row asked with the page reads too: right after a
  // commit, counting the fallbacks and then grouping them for the row walked
  // C# `Assert`'s 113,000 entries twice, 45 and 60 ms).
  std::optional<std::uint64_t> fallbacks = kept_fallbacks;
  if (!fallbacks) {
    auto counted = unresolved_outside_type(conn, scope, target.name, target.lang);
    if (!counted.ok()) return std::nullopt;
    fallbacks = *counted;
  }
  if (*fallbacks < min_fallbacks) return std::nullopt;
  std::shared_ptr<RefList> resolved =
      list_population(conn, Population{"r.target_id = ?1", {symbol_id}}, max_resolved, std::move(components));
  if (!resolved) return std::nullopt;
  const std::uint64_t rows = resolved->size();
  if (!resolution && (count_bits(limit) < 0 || offset > rows || limit > rows - offset)) return std::nullopt;
  auto page = page_of_list(conn, *resolved, false, false, resolution, limit, offset);
  if (!page) return std::nullopt;
  page->counts.visible_total = page->counts.visible_total + *fallbacks;
  return page;
}

// A page of a heavy name's symbol from its first references kept beside the
// index for this state, before its name is read: its rows read by id and
// its counts as kept. None when the window (under its filters) does not lie
// within them.
std::optional<Page> page_of_first(indexer::db::Connection& conn, const FirstReferences& first, bool calls_only,
                                  bool exclude_tests, std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                  std::uint64_t offset, std::shared_ptr<const ComponentNames> components) {
  if (!components) return std::nullopt;
  RefList list;
  list.components = std::move(components);
  for (const auto& [id, flags] : first.refs)
    list.add(id, 0, 0, 0, (flags & FirstReferences::kResolved) != 0, (flags & FirstReferences::kTest) != 0,
             (flags & FirstReferences::kCall) != 0);
  list.finish_in_order();
  if (!first.whole) {
    std::optional<bool> resolved;
    if (resolution) resolved = *resolution == ResolutionFilter::Resolved;
    const std::int64_t bits = count_bits(limit);
    if (bits < 0 || list.select(calls_only, exclude_tests, resolved, bits, offset).size() < static_cast<std::uint64_t>(bits))
      return std::nullopt;
  }
  auto page = page_of_list(conn, list, calls_only, exclude_tests, resolution, limit, offset);
  if (!page) return std::nullopt;
  const auto& kept = calls_only ? first.calls : first.all;
  const std::uint64_t tallies[4] = {kept[0], kept[1], kept[2], kept[3]};
  const std::optional<std::uint64_t> asserted = page->counts.page_name_asserted;
  page->counts = ref_counts_from_tallies(tallies, exclude_tests);
  page->counts.page_name_asserted = asserted;
  return page;
}

// The page from the list kept for the symbol, listing its population when
// none is kept; the paged statements answer a population too long to list
// and an index without a revision row.
Result<Page> kept_page(indexer::db::Connection& conn, RefListCache& cache, const GenerationScope& scope,
                       std::int64_t symbol_id, bool calls_only, bool exclude_tests,
                       std::optional<ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) {
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, static_cast<std::uint64_t>(symbol_id));
  std::shared_ptr<const RefList> list = key ? cache.find(*key) : nullptr;
  if (!list) {
    VOSSIK_TRY_ASSIGN(Target target, target_facts(conn, scope, symbol_id));
    if (key && !cache.too_long(*key)) {
      // A symbol with more resolved references than are listed before its
      // name is read is answered from its first references kept beside the
      // index, when the window lies within them, whether its name is read
      // yet or not: right after a start on four copies of the mixed corpus,
      // sympy's `S` waited 1.1-1.9 s for its name, and listing it from its
      // name once read took 13-19 ms of its first page on the 35,000-file
      // corpus (the next page 1.1-1.4 ms). No list is kept then: a later
      // window outside them lists it.
      if (auto first = cache.names().kept_first(conn.main_filename(), *key, symbol_id))
        if (auto page = page_of_first(conn, *first, calls_only, exclude_tests, resolution, limit, offset,
                                      cache.components(conn, *key)))
          return *page;
      cache.count_build();
      // From the heaviest names' references when its name is one of them,
      // else read from the index.
      std::shared_ptr<RefList> read;
      bool named = false;
      // A name being carried over to this state after a commit is waited for:
      // listing sympy's `S` here right after a commit takes 310-436 ms on the
      // 35,000-file corpus, its first page from the carried name 11-19 ms.
      // A window among the resolved references of a heavy name not kept
      // yet is answered before waiting for the name: 22-34 ms once its pages
      // are in the cache on the 35,000-file corpus, where the wait for the
      // name takes 130-200 ms after the start and after a commit.
      std::shared_ptr<const NameRefs> refs = cache.names().find(*key, target.name, target.lang);
      if (!refs) {
        if (auto page = resolved_window(
                conn, scope, symbol_id, target, calls_only, exclude_tests, resolution, limit, offset,
                cache.limits().name_min_unresolved, cache.limits().resolved_ahead,
                cache.names().kept_fallbacks(conn.main_filename(), *key, target.name, target.lang),
                cache.components(conn, *key)))
          return *page;
        refs = cache.names().find(*key, target.name, target.lang, kNameCarryWait);
      }
      if (refs) {
        read = population_from_name_refs(conn, refs, symbol_id, target.parent_kind, target.parent_name,
                                         cache.components(conn, *key));
        named = read != nullptr;
        if (named && read->own_rows() > cache.limits().max_rows_per_symbol) read = nullptr;
      }
      // Else its resolved references by the target index and its name
      // fallbacks among the unresolved references of its name, which the
      // other symbols of that name share.
      if (!named && !scope.scoped) {
        if (auto unresolved = cache.unresolved_name(conn, *key, target.name, target.lang)) {
          read = list_population(conn, Population{"r.target_id = ?1", {symbol_id}},
                                 cache.limits().max_rows_per_symbol, cache.components(conn, *key));
          named = read != nullptr;
          if (named) {
            auto fallbacks = name_fallbacks(unresolved, target.parent_kind, target.parent_name);
            read->add_name_rows(std::move(unresolved), nullptr, std::move(fallbacks));
            if (read->size() > cache.limits().max_rows_per_symbol) read = nullptr;
          }
        }
      }
      if (!named)
        read = list_population(conn, population_of(scope, symbol_id, target, false), cache.limits().max_rows_per_symbol,
                               cache.components(conn, *key));
      if (read) cache.keep(*key, read);
      else cache.mark_too_long(*key);
      list = std::move(read);
    }
    if (!list)
      return reference_page(conn, population_of(scope, symbol_id, target, calls_only), exclude_tests, resolution,
                            limit, offset);
  }
  if (auto page = page_of_list(conn, *list, calls_only, exclude_tests, resolution, limit, offset)) return *page;
  VOSSIK_TRY_ASSIGN(Target target, target_facts(conn, scope, symbol_id));
  return reference_page(conn, population_of(scope, symbol_id, target, calls_only), exclude_tests, resolution, limit,
                        offset);
}

std::optional<RefRow> definition_row(indexer::db::Connection& conn, const GenerationScope& scope, std::int64_t id) {
  auto row = sql::query_row(
      conn,
      "SELECT f.path, s.start_line, s.start_col, s.end_line, s.end_col, s.name\nFROM symbols s JOIN files f ON s.file_id "
      "= f.id WHERE s.id = ?1 " +
          active_generation_clause(scope, "s.generation_id"),
      std::vector<sql::Value>{id}, [&](const sql::Stmt& st) -> Result<RefRow> {
        RefRow def;
        VOSSIK_TRY_ASSIGN(def.file, st.text(0));
        std::uint32_t* positions[] = {&def.line, &def.col, &def.end_line, &def.end_col};
        for (int k = 0; k < 4; ++k) {
          VOSSIK_TRY_ASSIGN(std::int64_t v, st.i64(1 + k));
          *positions[k] = static_cast<std::uint32_t>(v);
        }
        VOSSIK_TRY_ASSIGN(def.name, st.text(5));
        def.kind = "definition";
        def.target_id = id;
        def.resolution = "resolved";
        return def;
      });
  if (!row.ok()) return std::nullopt;
  return std::move(row).value();
}

// The page of the symbol's references (its calls with `calls_only`): from
// the list kept for it when there is a `cache`, else from the paged
// statements alone.
Result<Page> symbol_page(indexer::db::Connection& conn, RefListCache* cache, const GenerationScope& scope,
                         std::int64_t symbol_id, bool calls_only, bool exclude_tests,
                         std::optional<ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) {
  if (cache) return kept_page(conn, *cache, scope, symbol_id, calls_only, exclude_tests, resolution, limit, offset);
  VOSSIK_TRY_ASSIGN(Target target, target_facts(conn, scope, symbol_id));
  return reference_page(conn, population_of(scope, symbol_id, target, calls_only), exclude_tests, resolution, limit,
                        offset);
}

Result<RefsReply> references_reply(indexer::db::Connection& conn, RefListCache* cache, std::int64_t symbol_id,
                                   bool include_definition, bool exclude_tests,
                                   std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                   std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(Page page,
                    symbol_page(conn, cache, scope, symbol_id, false, exclude_tests, resolution, limit, offset));
  RefsReply reply{std::move(page.rows), std::nullopt, page.counts, std::nullopt, std::nullopt, std::nullopt};
  if (include_definition) reply.definition = definition_row(conn, scope, symbol_id);
  VOSSIK_TRY_ASSIGN(reply.pending, read_resolution_pending(conn));
  return reply;
}

Result<CallersReply> callers_reply(indexer::db::Connection& conn, RefListCache* cache, std::int64_t symbol_id,
                                   bool exclude_tests, std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                   std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(Page page,
                    symbol_page(conn, cache, scope, symbol_id, true, exclude_tests, resolution, limit, offset));
  CallersReply reply{std::move(page.rows), page.counts, std::nullopt, std::nullopt, std::nullopt};
  VOSSIK_TRY_ASSIGN(reply.pending, read_resolution_pending(conn));
  return reply;
}

}  // namespace

Result<RefsReply> query_find_references(indexer::db::Connection& conn, std::int64_t symbol_id, bool include_definition,
                                        bool exclude_tests, std::optional<ResolutionFilter> resolution,
                                        std::uint64_t limit, std::uint64_t offset) {
  return references_reply(conn, nullptr, symbol_id, include_definition, exclude_tests, resolution, limit, offset);
}

Result<CallersReply> query_find_callers(indexer::db::Connection& conn, std::int64_t symbol_id, bool exclude_tests,
                                        std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                        std::uint64_t offset) {
  return callers_reply(conn, nullptr, symbol_id, exclude_tests, resolution, limit, offset);
}

Result<RefsReply> query_find_references(indexer::db::Connection& conn, RefListCache& cache, std::int64_t symbol_id,
                                        bool include_definition, bool exclude_tests,
                                        std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                        std::uint64_t offset) {
  return references_reply(conn, &cache, symbol_id, include_definition, exclude_tests, resolution, limit, offset);
}

Result<CallersReply> query_find_callers(indexer::db::Connection& conn, RefListCache& cache, std::int64_t symbol_id,
                                        bool exclude_tests, std::optional<ResolutionFilter> resolution,
                                        std::uint64_t limit, std::uint64_t offset) {
  return callers_reply(conn, &cache, symbol_id, exclude_tests, resolution, limit, offset);
}

std::size_t read_first_pages_ahead(indexer::db::Connection& conn, RefListCache& cache, const std::atomic<bool>& stop) {
  std::size_t pages = 0;
  const GenerationScope scope = read_generation_scope(conn);
  if (scope.scoped) return pages;
  const std::optional<SnapshotKey> state = snapshot_key(conn, scope, 0);
  if (!state) return pages;
  const std::string db = conn.main_filename();
  for (const std::int64_t id : cache.names().kept_first_symbols(db, *state)) {
    if (stop.load()) return pages;
    // Only a page its kept references answer: any other lists and keeps
    // the symbol's population.
    const std::optional<SnapshotKey> key = snapshot_key(conn, scope, static_cast<std::uint64_t>(id));
    const std::optional<FirstReferences> first = key ? cache.names().kept_first(db, *key, id) : std::nullopt;
    if (!first || (!first->whole && first->refs.size() < kDefaultPageRows)) continue;
    if (references_reply(conn, &cache, id, false, false, std::nullopt, kDefaultPageRows, 0).ok()) ++pages;
  }
  return pages;
}

Result<FirstReferences> read_first_references(indexer::db::Connection& conn, std::int64_t symbol_id, std::size_t most) {
  const GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(Target target, target_facts(conn, scope, symbol_id));
  FirstReferences first;
  first.symbol = symbol_id;
  for (const bool calls_only : {false, true}) {
    const Population pop = population_of(scope, symbol_id, target, calls_only);
    VOSSIK_TRY_ASSIGN(RefCounts counts, count_ref_totals(conn, pop.condition, pop.values, true));
    auto& into = calls_only ? first.calls : first.all;
    into = {counts.visible_total, counts.visible_resolved.value_or(0), counts.excluded_total,
            counts.excluded_resolved.value_or(0)};
  }
  const Population pop = population_of(scope, symbol_id, target, false);
  const std::size_t window = pop.values.size() + 1;
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT r.id, r.target_id IS NOT NULL, (r.roles & " +
                                                 std::to_string(kRoleTest) +
                                                 ") != 0, r.kind IN ('call','method_call')\n" +
                                                 std::string(kPageFrom) + pop.condition +
                                                 "\nORDER BY (r.target_id IS NULL), f.path, r.start_line, "
                                                 "r.start_col, r.id\nLIMIT ?" +
                                                 std::to_string(window)));
  std::vector<sql::Value> values = pop.values;
  values.emplace_back(static_cast<std::int64_t>(most));
  VOSSIK_TRY(st.bind(values));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    std::int64_t c[4];
    for (int k = 0; k < 4; ++k) {
      VOSSIK_TRY_ASSIGN(c[k], st.i64(k));
    }
    first.refs.emplace_back(c[0], static_cast<std::uint8_t>((c[1] != 0 ? FirstReferences::kResolved : 0) |
                                                            (c[2] != 0 ? FirstReferences::kTest : 0) |
                                                            (c[3] != 0 ? FirstReferences::kCall : 0)));
  }
  first.whole = first.refs.size() == first.all[0] + first.all[2];
  return first;
}

Result<CalleesPage> query_find_callees(indexer::db::Connection& conn, std::int64_t symbol_id, bool include_unresolved,
                                       std::uint64_t limit, std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  struct Span {
    std::int64_t file_id, first, last;
  };
  VOSSIK_TRY_ASSIGN(Span span,
                    sql::query_row(conn,
                                   "SELECT s.file_id, s.start_line, s.end_line FROM symbols s WHERE s.id = ?1 " +
                                       active_generation_clause(scope, "s.generation_id"),
                                   std::vector<sql::Value>{symbol_id}, [](const sql::Stmt& st) -> Result<Span> {
                                     Span sp{};
                                     VOSSIK_TRY_ASSIGN(sp.file_id, st.i64(0));
                                     VOSSIK_TRY_ASSIGN(sp.first, st.i64(1));
                                     VOSSIK_TRY_ASSIGN(sp.last, st.i64(2));
                                     return sp;
                                   }));
  const std::string resolved = include_unresolved ? "" : " AND r.target_id IS NOT NULL";
  const std::string clause = active_generation_clause(scope, "r.generation_id");
  std::vector<sql::Value> values{span.file_id, span.first, span.last};
  CalleesPage page;
  VOSSIK_TRY(sql::query_row(conn,
                            "SELECT SUM(CASE WHEN 1" + resolved +
                                " THEN 1 ELSE 0 END), SUM(CASE WHEN r.target_id IS NULL THEN 1 ELSE 0 END) FROM refs r "
                                "WHERE r.file_id = ?1 AND r.start_line >= ?2 AND r.start_line <= ?3 AND r.kind IN "
                                "('call','method_call') " +
                                clause,
                            values, [&](const sql::Stmt& st) -> Status {
                              VOSSIK_TRY_ASSIGN(auto total, st.opt_i64(0));
                              VOSSIK_TRY_ASSIGN(auto unresolved, st.opt_i64(1));
                              page.total = static_cast<std::uint64_t>(total.value_or(0));
                              page.unresolved = static_cast<std::uint64_t>(unresolved.value_or(0));
                              return {};
                            }));
  VOSSIK_TRY_ASSIGN(ComponentNames components, load_extraction_component_names(conn));
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, std::string(kPageColumns) +
                                                            "FROM refs r JOIN files f ON r.file_id = f.id\nWHERE "
                                                            "r.file_id = ?1 AND r.start_line >= ?2 AND r.start_line <= "
                                                            "?3\nAND r.kind IN ('call','method_call')" +
                                                            resolved + " " + clause +
                                                            "\nORDER BY r.start_line LIMIT ?4 OFFSET ?5"));
  values.emplace_back(count_bits(limit));
  values.emplace_back(offset_bits(offset));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY_ASSIGN(page.rows, collect_ref_rows(st, components, "unresolved"));
  attach_ref_snippets(conn, page.rows);
  return page;
}

}  // namespace vossik::daemon
