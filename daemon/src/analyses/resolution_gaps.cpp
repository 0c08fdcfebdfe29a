/*
 * Computes the resolution gaps report with one scan of the references and lookups in memory. File
 * paths and candidate counts are loaded first, because the scan needs the paths to decide whether
 * a reference is in scope and the reasons need the counts. The scan fills a census, an influence
 * split and groups of unresolved references; these groups are then given a reason, merged and
 * ranked. Scope counts and component names come from separate queries at the end, which must apply
 * the same filter as the scan. A cached entry point wraps the whole computation.
 */
#include "analyses/resolution_gaps_internal.hpp"

#include <algorithm>
#include <limits>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "analyses/gap_reasons_internal.hpp"
#include "queries/generation_scope_internal.hpp"
#include "queries/sql_internal.hpp"
#include "queries/status_parts_internal.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

namespace {

constexpr std::string_view kQualifierSemantics =
    "`qualifier_captured` means a qualifier/receiver STRING was captured for the ref. It is NOT the `qualified` flag "
    "and NOT a claim that the ref was written unqualified: no plugin marks a `method_call` container-qualified, so "
    "for that kind BOTH buckets are receiver-capture buckets and `false` means the receiver text was not captured, "
    "never that the call had no receiver.";

constexpr std::string_view kInfluenceSemantics =
    "Counts every ref this call's filters selected that is UNRESOLVED (`target_id IS NULL`), is not a `binding` row, "
    "and was not reclassified \u2014 the same population the reason codes beside them describe, and NOT the "
    "`refs`/`refs_resolved` totals a project_overview reports. The four sum to that population exactly. "
    "`not_reported` is refs the index left unclassified (`influence` NULL), held apart from `builtin_only` because "
    "folding them in would claim the index looked when it did not.";

struct Filter {
  // Clauses that each begin with " AND" and use the aliases `r` and `f`, so they suit only
  // statements that join both tables.
  std::string text;     // the whole filter
  // Needed to count the test references that `text` leaves out.
  std::string no_test;  // the filter without the test clause
  // Serves both texts, since the test clause has no placeholder.
  std::vector<sql::Value> values;
};

// Ends with success when the rows run out and with the first error from either the step or the
// callback. The callback sees the statement on its current row, so text it wants to keep must be
// copied before the next step.
template <class F>
Status each_row(sql::Stmt& st, F&& on_row) {
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    VOSSIK_TRY(on_row(st));
  }
}

// Values are bound by position, so their order must follow the `?` marks in the text; an empty
// list suits a text without any.
Result<sql::Stmt> prepared(Connection& conn, const std::string& text, const std::vector<sql::Value>& values) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, text));
  VOSSIK_TRY(st.bind(values));
  return st;
}

// Runs its two counting queries only when tests are excluded; otherwise the counts keep their
// defaults and the text says that no filter applied.
Result<GapScope> gap_scope_report(Connection& conn, const std::string& gen, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& path_glob, bool exclude_tests, const Filter& f) {
  GapScope scope;
  scope.lang = lang;
  scope.path_glob = path_glob;
  scope.exclude_tests = exclude_tests;
  if (exclude_tests) {
    // Selects just the test-role references, so it has to be combined with `no_test`. Joined to
    // the full filter it would ask for the role bit to be both set and clear and would count
    // nothing.
    const std::string base =
        "SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE r.kind != 'binding' AND r.reclassified = "
        "0 AND (r.roles & 32) != 0";
    auto count = [](const sql::Stmt& st) { return st.u64(0); };
    // The unresolved count is the same query with one more condition, so it cannot exceed the
    // count of all excluded references read next.
    VOSSIK_TRY_ASSIGN(scope.test_refs_excluded_unresolved,
                      sql::query_row(conn, base + " AND r.target_id IS NULL " + gen + " " + f.no_test, f.values, count));
    // The values of the filter without the test clause are the same values.
    VOSSIK_TRY_ASSIGN(scope.test_refs_excluded, sql::query_row(conn, base + " " + gen + " " + f.no_test, f.values, count));
  }
  scope.semantics = "counts describe refs";
  if (lang) scope.semantics += " in " + *lang;
  if (path_glob) scope.semantics += " under " + *path_glob;
  if (exclude_tests) {
    scope.semantics += ", EXCLUDING " + std::to_string(scope.test_refs_excluded) +
                       " test-role refs \u2014 do not compare these figures with a table taken without the filter";
  } else {
    scope.semantics += "; no test-role filter applied";
  }
  return scope;
}

// `d` holds the split the census counted; the component names are read
// only when a dynamic reference is in scope.
Result<DynamicInfluence> dynamic_influence_report(Connection& conn, const std::string& gen, const Filter& f,
                                                 DynamicInfluence d) {
  // The scan has already counted the split, so this extra pass over the references is spent only
  // if there is a component to name.
  if (d.dynamic_endpoint + d.dynamic_influenced > 0) {
    // Uses the full filter, test clause included, so a component seen only in excluded test
    // references is not listed.
    VOSSIK_TRY_ASSIGN(
        sql::Stmt names,
        prepared(conn,
                 "SELECT DISTINCT p.package_key || '/' || ec.component FROM refs r JOIN files f ON f.id = r.file_id "
                 "JOIN extraction_components ec ON ec.id = r.influence_component_id JOIN plugin_packages p ON p.id = "
                 "ec.package_id WHERE r.target_id IS NULL AND r.kind != 'binding' AND r.reclassified = 0 " +
                     gen + " " + f.text + " ORDER BY 1",
                 f.values));
    VOSSIK_TRY(each_row(names, [&](const sql::Stmt& row) -> Status {
      VOSSIK_TRY_ASSIGN(std::string name, row.text(0));
      d.components.push_back(std::move(name));
      return {};
    }));
  }
  d.semantics = std::string(kInfluenceSemantics);
  return d;
}

// Where an unresolved reference occurs: its file's place in path order
// and its line.
struct FirstOccurrence {
  // Index into FilePaths::paths_; it has meaning only together with the FilePaths object that
  // issued it.
  std::uint32_t rank = 0;
  std::int64_t line = 0;
};

// Zero padding makes text order agree with number order from 0 to 999999999: 42 becomes
// "000000042" and sorts before "000000100". Wider numbers keep all their digits and -5 becomes
// "-00000005". The buffer holds any 64-bit value.
std::string padded_line(std::int64_t line) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(line));
  return digits;
}

// The files in scope with their place in the order of the texts
// "path<US>line" that name a first occurrence, so that most comparisons
// of two occurrences compare two numbers.
class FilePaths {
 public:
  // An empty result means the file was not loaded, either because its path misses the glob or
  // because no such row exists. The scan relies on this as its path filter.
  std::optional<std::uint32_t> rank_of(std::int64_t id) const {
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
      std::uint32_t r = dense_[static_cast<std::size_t>(id)];
      // An id inside the table but without a file ends here; with a table in use, the map holds
      // negative ids alone.
      if (r == kNone) return std::nullopt;
      return r;
    }
    auto it = sparse_.find(id);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
  }

  // True when `a`'s text sorts before `b`'s.
  bool earlier(const FirstOccurrence& a, const FirstOccurrence& b) const {
    // Ranks fail when a path contains the separator. Path "a" ranks before "a<US>0", yet
    // "a<US>500000000" sorts after "a<US>0<US>000000001", so the full texts are compared.
    if (separator_in_path_) return example_text(a) < example_text(b);
    if (a.rank != b.rank) return a.rank < b.rank;
    constexpr std::int64_t kNineDigits = 1000000000;
    // Beyond nine digits text and number order part: "1000000000" sorts before "999999999". Such
    // lines, and negative ones, are compared as padded text on the next line.
    if (a.line >= 0 && a.line < kNineDigits && b.line >= 0 && b.line < kNineDigits) return a.line < b.line;
    return padded_line(a.line) < padded_line(b.line);
  }

  // Builds the form that split_gap_example takes apart again. The rank is not checked, so it must
  // come from this object.
  std::string example_text(const FirstOccurrence& o) const { return paths_[o.rank] + '\x1f' + padded_line(o.line); }

  // Reads the files, sorts their texts, gives equal paths one rank and then fills the id lookup.
  static Result<FilePaths> load(Connection& conn, const std::optional<std::string>& path_glob) {
    std::vector<sql::Value> values;
    if (path_glob) values.emplace_back(*path_glob);
    VOSSIK_TRY_ASSIGN(sql::Stmt st,
                      prepared(conn, std::string("SELECT id, path FROM files") + (path_glob ? " WHERE path GLOB ?" : ""),
                               values));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // Stays -1 when no file is loaded or all ids are negative, which rules the table out below.
    std::int64_t top = -1;
    VOSSIK_TRY(each_row(st, [&](const sql::Stmt& row) -> Status {
      VOSSIK_TRY_ASSIGN(std::int64_t id, row.i64(0));
      // The separator is added before sorting because a path may hold characters below it: "a"
      // sorts before "a<0x01>", but "a<US>" sorts after "a<0x01><US>", and the order of the
      // finished texts is the one that counts.
      rows.emplace_back(id, row.raw_text(1) + '\x1f');
      top = std::max(top, id);
      return {};
    }));
    FilePaths out;
    // Positions are sorted instead of rows, so `rank[k]` can still be matched with the id in
    // `rows[k]`.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a].second < rows[b].second; });
    std::vector<std::uint32_t> rank(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      std::string& text = rows[order[k]].second;
      // Equal texts are neighbours after the sort, so comparing with the last stored path is
      // enough. Files with the same path share a rank, and their occurrences are then ordered by
      // line alone.
      if (out.paths_.empty() || out.paths_.back() + '\x1f' != text) {
        // The first separator should be the one appended above. For "a<US>" it is at 1 and 1 + 1
        // equals the size 2; for "a<US>b<US>" it is also at 1 but the size is 4, so the flag is
        // set.
        if (text.find('\x1f') + 1 != text.size()) out.separator_in_path_ = true;
        text.pop_back();
        out.paths_.push_back(std::move(text));
      }
      // After the push, or for a repeated path, the last stored entry is the one this file belongs
      // to.
      rank[order[k]] = static_cast<std::uint32_t>(out.paths_.size() - 1);
    }
    // File ids are dense in practice; a table of them is the cheapest
    // lookup, a map the fallback for scattered ones.
    const bool dense = top >= 0 && static_cast<std::uint64_t>(top) < 4 * rows.size() + 65536;
    // Each slot starts as "no file", so gaps between ids are not mistaken for rank 0.
    if (dense) out.dense_.assign(static_cast<std::size_t>(top) + 1, kNone);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (dense && rows[k].first >= 0) {
        out.dense_[static_cast<std::size_t>(rows[k].first)] = rank[k];
      } else {
        // Takes negative ids when there is a table and all ids when there is none.
        out.sparse_.emplace(rows[k].first, rank[k]);
      }
    }
    return out;
  }

 private:
  // Marks an empty slot. A real rank would reach this value only with 2^32 distinct paths.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::string> paths_;  // distinct, in order
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
  bool separator_in_path_ = false;  // then ranks alone do not order the texts
};

Result<FilePaths> load_file_paths(Connection& conn, const std::optional<std::string>& path_glob) {
  return FilePaths::load(conn, path_glob);
}

// The candidate pool `p` as a map from (name, language) to (n, n_method).
class CandidateCounts {
 public:
  // Returns null when the pool has no entry. The pointer leads into the map and holds as long as
  // this object does.
  const std::pair<std::int64_t, std::int64_t>* find(const std::string& name, const std::string& lang) const {
    // The buffer is reused to spare an allocation per lookup. It makes this const method change
    // state, so one object must not be searched from two threads at once.
    key_.assign(name);
    // The zero byte keeps name and language apart; without it "ab" with "c" and "a" with "bc"
    // would give one key. The loader must build its keys the same way.
    key_ += '\0';
    key_ += lang;
    auto it = counts_.find(key_);
    return it == counts_.end() ? nullptr : &it->second;
  }

  static Result<CandidateCounts> load(Connection& conn, const GenerationScope& scope) {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, prepared(conn, candidate_pool_cte(scope) + " SELECT name, lang, n, n_method FROM p", {}));
    CandidateCounts out;
    VOSSIK_TRY(each_row(st, [&](const sql::Stmt& row) -> Status {
      // A row without a name or language matches no reference.
      if (row.column_class(0) == sql::ColumnClass::Null || row.column_class(1) == sql::ColumnClass::Null) return {};
      VOSSIK_TRY_ASSIGN(std::int64_t n, row.i64(2));
      VOSSIK_TRY_ASSIGN(std::int64_t n_method, row.i64(3));
      std::string key = row.raw_text(0);
      key += '\0';
      key += row.raw_view(1);
      // If a key came twice, the first row would stay.
      out.counts_.emplace(std::move(key), std::make_pair(n, n_method));
      return {};
    }));
    return out;
  }

 private:
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> counts_;
  mutable std::string key_;
};

Result<CandidateCounts> load_candidate_counts(Connection& conn, const GenerationScope& scope) {
  return CandidateCounts::load(conn, scope);
}

}  // namespace

// Compares as unsigned 64-bit numbers before any conversion, so 2^63 is written as
// "9223372036854775807" and not as a negative number.
std::string limit_text(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::to_string(std::min(limit, kMax));
}

std::pair<std::string, std::uint32_t> split_gap_example(std::string_view text) {
  auto sep = text.find('\x1f');
  if (sep == std::string_view::npos) return {std::string(text), 0};
  std::string_view digits = text.substr(sep + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t line = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    line = line * 10 + static_cast<std::uint64_t>(c - '0');
    if (line > std::numeric_limits<std::uint32_t>::max()) {
      ok = false;
      break;
    }
  }
  return {std::string(text.substr(0, sep)), ok ? static_cast<std::uint32_t>(line) : 0u};
}

// `limit` shortens only the list of top names; the census and the totals per reason cover all
// groups in scope.
Result<ResolutionGapsResp> compute_resolution_gaps(Connection& conn, const std::optional<std::string>& lang,
                                                   const std::optional<std::string>& path_glob, std::uint64_t limit,
                                                   bool exclude_tests) {
  GenerationScope scope = read_generation_scope(conn);
  const std::string gen = active_generation_clause(scope, "r.generation_id");
  Filter f;
  if (lang) {
    f.text += " AND r.lang = ?";
    f.values.emplace_back(*lang);
  }
  if (path_glob) {
    f.text += " AND f.path GLOB ?";
    f.values.emplace_back(*path_glob);
  }
  // Has to be copied before the test clause is appended on the next line.
  f.no_test = f.text;
  if (exclude_tests) f.text += " AND (r.roles & 32) = 0";

  ResolutionGapsResp resp;

  // One sequential pass over the references in scope, without joins, feeds
  // the census, the name-asserted count, the influence split and the
  // unresolved references grouped by everything their reason reads. The
  // files (for the path filter and the first occurrence) and the candidate
  // pool are read once each beside it; joining them per reference costs
  // several times the scan itself.
  VOSSIK_TRY_ASSIGN(FilePaths files, load_file_paths(conn, path_glob));
  VOSSIK_TRY_ASSIGN(CandidateCounts pool, load_candidate_counts(conn, scope));
  // A second filter for the scan, which has no `files` table to match a path against. The glob is
  // left out of the values too, or their number would not fit the placeholders; the path test is
  // made through `files.rank_of`.
  std::string ref_filter;
  std::vector<sql::Value> ref_values;
  if (lang) {
    ref_filter += " AND r.lang = ?";
    ref_values.emplace_back(*lang);
  }
  if (exclude_tests) ref_filter += " AND (r.roles & 32) = 0";
  // Packs the tests on a row into one integer. COALESCE is needed because a single NULL would turn
  // the whole expression into NULL. An unresolved reference with a captured qualifier, a language,
  // no other flag and a NULL influence gives 1 + 4 + (3 << 5) = 101. NOT INDEXED keeps SQLite from
  // choosing an index, so the table is read in its own order.
  VOSSIK_TRY_ASSIGN(
      sql::Stmt pass,
      prepared(conn,
               "SELECT r.lang, r.kind, (r.target_id IS NULL) | (COALESCE((r.roles & 524288) != 0, 0) << 1) | "
               "((r.qualifier IS NOT NULL) << 2) | (COALESCE(r.qualified = 1, 0) << 3) | ((r.lang IS NULL) << 4) | "
               "(CASE r.influence WHEN 0 THEN 0 WHEN 1 THEN 1 WHEN 2 THEN 2 ELSE 3 END << 5), r.name, r.file_id, "
               "r.start_line FROM refs r NOT INDEXED WHERE r.kind != 'binding' AND r.reclassified = 0 " +
                   gen + " " + ref_filter,
               ref_values));
  // These mirror the shifts in the statement above, with the influence code in the two bits after
  // them; both places must change together.
  constexpr std::int64_t kUnresolved = 1, kAsserted = 2, kQualifierCaptured = 4, kQualified = 8, kLangNull = 16;
  // The default comparison goes by language with none first, then kind, then false before true.
  // The final row order rests on this field order.
  struct CensusKey {
    std::optional<std::string> lang;
    std::string kind;
    // Filled from the captured-qualifier bit, not from the `qualified` column.
    bool qualified = false;
    auto operator<=>(const CensusKey&) const = default;
  };
  struct CensusCounts {
    std::uint64_t total = 0, resolved = 0;
  };
  // Few distinct census keys: a list searched from the last hit.
  std::vector<std::pair<CensusKey, CensusCounts>> census_list;
  std::size_t last_census = 0;
  // Returns the counters of a key and adds the key if it is new. A later new key can move the list
  // in memory, so the reference must be used at once and not kept.
  auto census_of = [&](std::string_view lang_text, bool lang_null, std::string_view kind,
                       bool qualified) -> CensusCounts& {
    // Requires both languages to be present or both absent before comparing their text, so an
    // absent one is never read and does not match an empty string.
    auto same = [&](const CensusKey& k) {
      return k.qualified == qualified && k.kind == kind && k.lang.has_value() != lang_null &&
             (lang_null || *k.lang == lang_text);
    };
    // The size check also covers the first call, when the list is empty.
    if (last_census < census_list.size() && same(census_list[last_census].first)) {
      return census_list[last_census].second;
    }
    for (std::size_t k = 0; k < census_list.size(); ++k) {
      if (same(census_list[k].first)) {
        last_census = k;
        return census_list[k].second;
      }
    }
    CensusKey key;
    if (!lang_null) key.lang = std::string(lang_text);
    key.kind = std::string(kind);
    key.qualified = qualified;
    census_list.emplace_back(std::move(key), CensusCounts{});
    last_census = census_list.size() - 1;
    return census_list.back().second;
  };
  // Unresolved references by (name, language, kind, the two qualifier
  // flags): their count and first occurrence.
  struct RefGroup {
    std::string name;
    std::optional<std::string> lang;
    std::string kind;
    bool qualified_with_qualifier = false;
    bool qualifier_captured = false;
    std::uint64_t count = 0;
    FirstOccurrence first;
  };
  std::unordered_map<std::string, RefGroup> ref_groups;
  std::string group_key;
  std::uint64_t asserted = 0;
  DynamicInfluence influence;
  // Handles one reference: scope test, asserted count, then either the resolved counters or the
  // unresolved census, influence and group.
  VOSSIK_TRY(each_row(pass, [&](const sql::Stmt& row) -> Status {
    const std::int64_t flags = row.raw_i64(2);
    const bool lang_null = (flags & kLangNull) != 0;
    const std::string_view lang_text = lang_null ? std::string_view() : row.raw_view(0);
    const std::string_view kind = row.raw_view(1);
    const bool captured = (flags & kQualifierCaptured) != 0;
    // A reference of a file outside the filter (or without a file row) is
    // not in scope.
    VOSSIK_TRY_ASSIGN(std::int64_t file_id, row.i64(4));
    // Must come before any counter is touched, or references outside the path filter would enter
    // the figures.
    const auto rank = files.rank_of(file_id);
    if (!rank) return {};
    // Counted ahead of the split, so it includes resolved and unresolved references.
    if (flags & kAsserted) ++asserted;
    if (!(flags & kUnresolved)) {
      CensusCounts& c = census_of(lang_text, lang_null, kind, captured);
      ++c.total;
      ++c.resolved;
      return {};
    }
    VOSSIK_TRY_ASSIGN(std::int64_t line, row.i64(5));
    ++census_of(lang_text, lang_null, kind, captured).total;
    // Reads back the two influence bits: 101 >> 5 is 3, which counts as not reported. Each
    // unresolved reference takes exactly one branch, so the four counts add up to the unresolved
    // total.
    switch ((flags >> 5) & 3) {
      case 0: ++influence.builtin_only; break;
      case 1: ++influence.dynamic_endpoint; break;
      case 2: ++influence.dynamic_influenced; break;
      default: ++influence.not_reported; break;
    }
    // Implies `captured`, so the pair of flags has three possible values, not four.
    const bool qualified = captured && (flags & kQualified) != 0;
    const std::string_view name = row.raw_view(3);
    // Zero bytes part the fields, and the letter before the language tells a missing one from an
    // empty one.
    group_key.assign(name);
    group_key += '\0';
    group_key += lang_null ? "N" : "L";
    group_key += lang_text;
    group_key += '\0';
    group_key += kind;
    group_key += '\0';
    // Must stay a single last character, since the merge below cuts exactly one off. It is 0 with
    // no qualifier, 1 with a captured one and 3 if the reference is qualified as well.
    group_key += static_cast<char>('0' + (qualified ? 2 : 0) + (captured ? 1 : 0));
    auto it = ref_groups.find(group_key);
    if (it == ref_groups.end()) {
      RefGroup g;
      g.name = std::string(name);
      if (!lang_null) g.lang = std::string(lang_text);
      g.kind = std::string(kind);
      g.qualified_with_qualifier = qualified;
      g.qualifier_captured = captured;
      g.first = FirstOccurrence{*rank, line};
      // The new group starts with count 0; the increment after the branches serves new and known
      // groups alike.
      it = ref_groups.emplace(group_key, std::move(g)).first;
    } else if (files.earlier(FirstOccurrence{*rank, line}, it->second.first)) {
      it->second.first = FirstOccurrence{*rank, line};
    }
    ++it->second.count;
    return {};
  }));

  // Each group's reason, then the groups of one (name, language, kind,
  // reason) merged.
  struct NameGroup {
    std::string name;
    std::optional<std::string> lang;
    std::string kind;
    std::string reason;
    std::uint64_t count = 0;
    FirstOccurrence first;
  };
  std::unordered_map<std::string, NameGroup> groups;
  // Merging cannot raise the number of groups, so this reserve is enough.
  groups.reserve(ref_groups.size());
  for (auto& [key, g] : ref_groups) {
    // Both stay 0 when the group has no language or the pool has no entry, and the reason is then
    // chosen from zero candidates.
    std::int64_t n = 0, n_method = 0;
    if (g.lang) {
      if (const auto* counts = pool.find(g.name, *g.lang)) std::tie(n, n_method) = *counts;
    }
    const std::string_view why = gap_reason(g.kind, g.qualified_with_qualifier, g.qualifier_captured, n, n_method);
    // Swaps the flag digit for the reason. Groups that differed only in their flags fall together
    // if they got the same reason and stay apart if not.
    std::string merged = key.substr(0, key.size() - 1);
    merged += why;
    auto [it, fresh] = groups.try_emplace(std::move(merged));
    NameGroup& out = it->second;
    // Moves the strings out of the first group to arrive; `ref_groups` must not be read after this
    // loop.
    if (fresh) {
      out.name = std::move(g.name);
      out.lang = std::move(g.lang);
      out.kind = std::move(g.kind);
      out.reason = std::string(why);
      out.first = g.first;
    } else if (files.earlier(g.first, out.first)) {
      out.first = g.first;
    }
    out.count += g.count;
  }

  // Census rows: most references first, then language (none first), kind,
  // qualifier not captured before captured.
  std::map<CensusKey, CensusCounts> census(census_list.begin(), census_list.end());
  // Census rows: most references first, then language (none first), kind,
  // qualifier not captured before captured.
  std::vector<std::pair<CensusKey, CensusCounts>> rows(census.begin(), census.end());
  // Stable, so that rows with equal totals keep the key order they had in the map.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  // Adds languages together per kind and flag, as (total, resolved); a new entry starts at (0, 0).
  std::map<std::pair<std::string, bool>, std::pair<std::uint64_t, std::uint64_t>> kinds;
  for (const auto& [key, counts] : rows) {
    resp.summary.push_back(GapSummaryRow{key.lang.value_or(""), key.kind, key.qualified, counts.total, counts.resolved,
                                         pct_one_decimal(counts.resolved, counts.total)});
    auto& k = kinds[{key.kind, key.qualified}];
    k.first += counts.total;
    k.second += counts.resolved;
  }
  resp.name_asserted_refs = asserted;
  for (const auto& [key, v] : kinds) {
    resp.by_kind.push_back(KindResolution{key.first, key.second, v.first, v.second, pct_one_decimal(v.second, v.first)});
  }
  std::stable_sort(resp.by_kind.begin(), resp.by_kind.end(), [](const KindResolution& a, const KindResolution& b) {
    if (a.refs != b.refs) return a.refs > b.refs;
    if (a.ref_kind != b.ref_kind) return a.ref_kind < b.ref_kind;
    return !a.qualifier_captured && b.qualifier_captured;
  });

  // Totals per reason over every group; the top rows are the most frequent
  // groups, then by name, language (none first), kind and reason.
  std::uint64_t imports = 0;
  // Pointers into `groups`, which must not lose entries while they are in use.
  std::vector<const NameGroup*> ordered;
  ordered.reserve(groups.size());
  for (const auto& [key, g] : groups) {
    ordered.push_back(&g);
    const std::string& why = g.reason;
    const std::uint64_t n = g.count;
    if (why == "unresolved_import") {
      imports += n;
    } else if (why == "unresolved_qualified") {
      resp.qualified_unresolved_refs += n;
    } else if (why == "receiver_unbound") {
      resp.receiver_unbound_refs += n;
    } else if (why == "missing_receiver_single_candidate") {
      // A single-candidate reference raises two totals, so the reason fields overlap and must not
      // be summed.
      resp.missing_receiver_refs += n;
      resp.single_candidate_method_calls += n;
    } else if (why == "missing_receiver_ambiguous") {
      resp.missing_receiver_refs += n;
    } else if (why == "no_candidate") {
      resp.no_candidate_refs += n;
    } else if (why == "unreachable_unique") {
      resp.unreachable_unique_refs += n;
    } else {
      resp.ambiguous_refs += n;
    }
  }
  // Name, language, kind and reason identify a group, so no two compare equal. That makes the
  // result repeatable although the hash map has no fixed order and the partial sort is not stable.
  auto before = [](const NameGroup* a, const NameGroup* b) {
    if (a->count != b->count) return a->count > b->count;
    return std::tie(a->name, a->lang, a->kind, a->reason) < std::tie(b->name, b->lang, b->kind, b->reason);
  };
  // The minimum is taken in 64 bits before narrowing. A limit of 0 leaves the list empty, and one
  // above the number of groups lists them all.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ordered.size()));
  // Orders just the rows that are shown; the rest stay unsorted.
  std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(keep), ordered.end(), before);
  for (std::size_t k = 0; k < keep; ++k) {
    const NameGroup& g = *ordered[k];
    GapName out;
    out.name = g.name;
    out.lang = g.lang.value_or("");
    out.ref_kind = g.kind;
    out.reason = g.reason;
    out.count = g.count;
    // The occurrence becomes text only here, once per row shown, not once per reference.
    std::tie(out.example_path, out.example_line) = split_gap_example(files.example_text(g.first));
    resp.top_unresolved.push_back(std::move(out));
  }
  resp.unresolved_import_refs = imports;
  resp.qualifier_semantics = std::string(kQualifierSemantics);
  resp.resolver_degradation = stage_budget_report(conn);
  // Takes the complete filter object, because the excluded test references are counted with its
  // `no_test` text.
  VOSSIK_TRY_ASSIGN(resp.scope, gap_scope_report(conn, gen, lang, path_glob, exclude_tests, f));
  VOSSIK_TRY_ASSIGN(resp.dynamic_influence, dynamic_influence_report(conn, gen, f, std::move(influence)));
  return resp;
}

Result<ResolutionGapsResp> resolution_gaps_of_snapshot(Connection& conn, ResolutionGapsCache& cache,
                                                       const std::optional<std::string>& lang,
                                                       const std::optional<std::string>& path_glob,
                                                       std::uint64_t limit, bool exclude_tests) {
  // Stays empty if no snapshot key is available. It carries the request arguments, so reports for
  // different filters or limits are kept apart.
  std::optional<GapsRequestKey> key;
  if (auto snapshot = snapshot_key(conn, 0)) key = GapsRequestKey{std::move(*snapshot), lang, path_glob, limit, exclude_tests};
  return cache.get(key, [&] { return compute_resolution_gaps(conn, lang, path_glob, limit, exclude_tests); });
}

}  // namespace vossik::daemon
