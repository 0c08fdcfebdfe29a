// The census reports behind `stats`: symbol kinds without a use channel,
// files with extraction diagnostics, file kinds under the active generation,
// and files whose facts were withheld for want of a grant. Each degrades to
// absent; none fails its caller.
#include <algorithm>
#include <map>
#include <mutex>

#include <sqlite3.h>

#include "queries/content_revision_internal.hpp"
#include "queries/name_fallback_internal.hpp"
#include "queries/sql_internal.hpp"
#include "queries/status_parts_internal.hpp"
#include "queries/text_rules_internal.hpp"

namespace vossik::daemon {

namespace {

// The package of a language key: built-in languages belong to "builtin",
// any other key is split at its last "/".
std::string package_of(const std::string& lang) {
  // These names carry no slash, so without this list each would come out as a package of its own,
  // as any other slashless key does below.
  for (std::string_view builtin : {"csharp", "javascript", "php", "python", "ruby", "rust", "typescript"}) {
    if (lang == builtin) return "builtin";
  }
  std::size_t slash = lang.rfind('/');
  // Keeps everything before the last slash: "a/b/c" gives "a/b", and "c" alone gives "c".
  return slash == std::string::npos ? lang : lang.substr(0, slash);
}

// The alias census reads every reference (no index covers the qualifier), so
// its count is kept per committed state of the index: equal revisions of one
// index file name the same rows.
std::optional<std::uint64_t> alias_qualified_ref_count(Connection& conn, const GenerationScope& scope) {
  // Everything the count depends on: the rows (file and revision) and the generation filter built
  // from `active` and `scoped`.
  struct Key {
    std::string file;
    ContentRevision revision;
    std::optional<std::int64_t> active;
    bool scoped = false;
    bool operator==(const Key&) const = default;
  };
  // One entry shared by all callers in the process, guarded by `mu`. A count for another index or
  // revision replaces it, so two indexes asked in turn recount every time.
  static std::mutex mu;
  static std::optional<std::pair<Key, std::uint64_t>> last;
  // Stays empty when the revision cannot be read or the database has no file name, as for an
  // in-memory one. Such a state cannot be told from another, so its count is neither looked up nor
  // kept.
  std::optional<Key> key;
  if (auto revision = load_content_revision(conn)) {
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    if (file != nullptr && *file != '\0') key = Key{file, *revision, scope.active, scope.scoped};
  }
  // The lock is dropped before the slow count runs. Two threads may then both count, which costs
  // time but not correctness, since each stores its result under its own key.
  if (key) {
    std::lock_guard lock(mu);
    if (last && last->first == *key) return last->second;
  }
  const std::string r_clause = active_generation_clause(scope, "r.generation_id");
  // Counts references whose qualifier is an import alias that does not simply end the module's
  // name. Module "numpy" with alias "np" qualifies; "os.path" with alias "path" does not. A null
  // module makes the test null and drops that import.
  auto aliased = sql::query_row(
      conn,
      "SELECT COUNT(*) FROM refs r WHERE r.qualifier IS NOT NULL " + r_clause +
          " AND r.qualifier IN (SELECT i.alias FROM imports i WHERE i.alias IS NOT NULL AND i.alias <> '' AND i.module "
          "NOT LIKE '%' || i.alias " +
          active_generation_clause(scope, "i.generation_id") + ")",
      {}, [](const sql::Stmt& s) { return s.i64(0); });
  // A failure is not kept, so the next call tries again.
  if (!aliased.ok()) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(*aliased);
  if (key) {
    std::lock_guard lock(mu);
    last = {*key, n};
  }
  return n;
}

}  // namespace

// Groups symbols by language and kind, then asks for each group whether a reference that counts as
// a use resolves to one of its symbols. A failure while grouping loses the whole census; a failed
// probe only leaves its group off the blind list.
std::optional<CountBasis> symbol_kind_census(Connection& conn, const GenerationScope& scope) {
  struct Row {
    std::string lang, kind;
    std::int64_t count;
  };
  std::vector<Row> rows;
  {
    // `WHERE 1` gives the clause something to follow, as it is either empty or starts with AND.
    auto st = sql::Stmt::prepare(conn, "SELECT s.lang, s.kind, COUNT(*) FROM symbols s WHERE 1 " +
                                           active_generation_clause(scope, "s.generation_id") +
                                           " GROUP BY s.lang, s.kind ORDER BY 3 DESC, 1 ASC, 2 ASC");
    if (!st.ok()) return std::nullopt;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      auto lang = st->text(0);
      auto kind = st->text(1);
      auto count = st->i64(2);
      if (!lang.ok() || !kind.ok() || !count.ok()) return std::nullopt;
      rows.push_back({*lang, *kind, *count});
    }
  }
  CountBasis basis;
  // Counts pairs of language and kind: "function" in two languages counts twice.
  basis.symbol_kinds_measured = rows.size();
  const std::string s_clause = active_generation_clause(scope, "s.generation_id");
  const std::string r_clause = active_generation_clause(scope, "r.generation_id");
  for (const auto& row : rows) {
    auto uses = use_reference_kinds(row.kind);
    // A kind with no use reference kinds is blind without asking the index.
    bool blind = uses.empty();
    if (!blind) {
      // Kind and language take ?1 and ?2, so the list starts at ?3: two use kinds give "?3,?4".
      std::string list;
      std::vector<sql::Value> values{row.kind, row.lang};
      for (auto u : uses) {
        values.emplace_back(std::string(u));
        list += (list.empty() ? "?" : ",?") + std::to_string(values.size());
      }
      auto exists = sql::query_row(conn,
                                   "SELECT EXISTS( SELECT 1 FROM refs r JOIN symbols s ON r.target_id = s.id WHERE s.kind "
                                   "= ?1 AND s.lang = ?2 AND r.kind IN (" +
                                       list + ") " + s_clause + " " + r_clause + ")",
                                   values, [](const sql::Stmt& s) { return s.i64(0); });
      blind = exists.ok() && *exists == 0;
    }
    if (blind) basis.kinds_without_use_channel.push_back({row.lang, row.kind, static_cast<std::uint64_t>(row.count)});
  }
  std::optional<std::uint64_t> aliased = alias_qualified_ref_count(conn, scope);
  if (aliased) basis.alias_qualified_refs = *aliased;
  return basis;
}

// `total` counts every file with diagnostics, while `sources` stops at 500 paths and at the first
// read failure, so the list can be shorter than the total.
std::optional<PartialSources> load_partial_sources(Connection& conn, const GenerationScope& scope) {
  if (!scope.active) return std::nullopt;
  const std::string source =
      "FROM file_contributions fc JOIN files f ON f.id = fc.file_id JOIN plugin_generations g ON g.id = "
      "fc.generation_id AND g.state = 'active' WHERE fc.diagnostics IS NOT NULL AND fc.diagnostics <> ''";
  auto total = sql::query_row(conn, "SELECT COUNT(DISTINCT f.path) " + source, {},
                              [](const sql::Stmt& s) { return s.i64(0); });
  if (!total.ok()) return std::nullopt;
  PartialSources out;
  out.total = static_cast<std::uint64_t>(*total);
  // An empty result says that nothing was found; absent says that it could not be told.
  if (*total == 0) return out;
  auto st = sql::Stmt::prepare(conn, "SELECT f.path, group_concat(fc.diagnostics, ' ') " + source +
                                         " GROUP BY f.path ORDER BY f.path LIMIT 500");
  if (!st.ok()) return std::nullopt;
  for (;;) {
    auto more = st->step();
    if (!more.ok() || !*more) break;
    auto path = st->text(0);
    auto codes = st->text(1);
    if (!path.ok() || !codes.ok()) continue;
    // A file may have several contributions, joined here by spaces. "b a" and "a" become "b a a",
    // then "a", "b"; the sort must come first because `unique` drops only neighbouring repeats.
    std::vector<std::string> pieces = split_white_space(*codes);
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    if (pieces.empty()) continue;
    out.sources.push_back({*path, std::move(pieces)});
  }
  return out;
}

// EXISTS rather than a join keeps a file with several active contributions counted once.
std::optional<std::vector<FileKindRow>> load_file_kind_census(Connection& conn) {
  auto st = sql::Stmt::prepare(conn,
                               "SELECT f.lang, f.kind, EXISTS (SELECT 1 FROM file_contributions fc JOIN plugin_generations "
                               "g ON g.id = fc.generation_id AND g.state = 'active' WHERE fc.file_id = f.id) AS claimed, "
                               "COUNT(*) FROM files f GROUP BY f.lang, f.kind, claimed ORDER BY 4 DESC, 1 ASC");
  if (!st.ok()) return std::nullopt;
  std::vector<FileKindRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) return rows;
    auto lang = st->text(0);
    auto kind = st->text(1);
    auto claimed = st->boolean(2);
    auto count = st->i64(3);
    if (!lang.ok() || !kind.ok() || !claimed.ok() || !count.ok()) return std::nullopt;
    // The claim is tested before the kind, so a "code" file without an active contribution is
    // still unclaimed. Rows are grouped by kind but report only this state, so one language can
    // have two rows with the same state.
    std::string state = !*claimed            ? "permanently_unclaimed"
                        : *kind == "code" ? "claimed_and_structurally_indexed"
                                             : "text_only_under_active_generation";
    rows.push_back({*lang, std::move(state), static_cast<std::uint64_t>(*count)});
  }
}

std::optional<WithheldGrantCensus> parse_error_census(Connection& conn) {
  static constexpr std::string_view kPrefix = "package refused: fact.span_name_mismatch (";
  auto st = sql::Stmt::prepare(
      conn, "SELECT lang, parse_error FROM files WHERE parse_error IS NOT NULL AND parse_error LIKE ?1 || '%'");
  if (!st.ok() || !st->bind_values(std::string(kPrefix)).ok()) return std::nullopt;
  // The ordered map fixes the output order: by package, then by language.
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
  WithheldGrantCensus out;
  for (;;) {
    auto more = st->step();
    if (!more.ok() || !*more) break;
    auto lang = st->text(0);
    auto error = st->text(1);
    if (!lang.ok() || !error.ok()) continue;
    // LIKE ignores ASCII case and reads the prefix's underscores as any one character, so it may
    // let through near matches. This exact comparison decides.
    if (error->compare(0, kPrefix.size(), kPrefix) != 0 || error->size() < kPrefix.size()) continue;
    ++counts[{package_of(*lang), *lang}];
    ++out.files;
  }
  for (const auto& [key, n] : counts) out.packages.push_back({key.first, key.second, n});
  return out;
}

}  // namespace vossik::daemon
