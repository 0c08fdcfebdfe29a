#include "analyses/resolution/gap_grouping_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>

#include "analyses/resolution/gap_reasons_internal.hpp"
#include "analyses/snapshot/snapshot_helpers_internal.hpp"
#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

namespace {

// Where an unresolved reference occurs: its file's place in path order
// and its line.
struct FirstOccurrence {
  std::uint32_t rank = 0;
  std::int64_t line = 0;
};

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
  std::optional<std::uint32_t> rank_of(std::int64_t id) const {
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
      std::uint32_t r = dense_[static_cast<std::size_t>(id)];
      if (r == kNone) return std::nullopt;
      return r;
    }
    auto it = sparse_.find(id);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
  }

  // True when `a`'s text sorts before `b`'s.
  bool earlier(const FirstOccurrence& a, const FirstOccurrence& b) const {
    if (separator_in_path_) return example_text(a) < example_text(b);
    if (a.rank != b.rank) return a.rank < b.rank;
    constexpr std::int64_t kNineDigits = 1000000000;
    if (a.line >= 0 && a.line < kNineDigits && b.line >= 0 && b.line < kNineDigits) return a.line < b.line;
    return padded_line(a.line) < padded_line(b.line);
  }

  std::string example_text(const FirstOccurrence& o) const { return paths_[o.rank] + '\x1f' + padded_line(o.line); }

  static Result<FilePaths> load(Connection& conn, const std::optional<std::string>& path_glob) {
    std::vector<sql::Value> values;
    if (path_glob) values.emplace_back(*path_glob);
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::prepare_bound(conn,
                                                       std::string("SELECT id, path FROM files") +
                                                           (path_glob ? " WHERE path GLOB ?" : ""),
                                                       values));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    std::int64_t top = -1;
    VOSSIK_TRY(sql::each_row(st, [&](const sql::Stmt& row) -> Status {
      VOSSIK_TRY_ASSIGN(std::int64_t id, row.i64(0));
      rows.emplace_back(id, row.raw_text(1) + '\x1f');
      top = std::max(top, id);
      return {};
    }));
    FilePaths out;
    std::vector<std::size_t> order(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a].second < rows[b].second; });
    std::vector<std::uint32_t> rank(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      std::string& text = rows[order[k]].second;
      if (out.paths_.empty() || out.paths_.back() + '\x1f' != text) {
        if (text.find('\x1f') + 1 != text.size()) out.separator_in_path_ = true;
        text.pop_back();
        out.paths_.push_back(std::move(text));
      }
      rank[order[k]] = static_cast<std::uint32_t>(out.paths_.size() - 1);
    }
    // File ids are dense in practice; a table of them is the cheapest
    // lookup, a map the fallback for scattered ones.
    const bool dense = top >= 0 && static_cast<std::uint64_t>(top) < 4 * rows.size() + 65536;
    if (dense) out.dense_.assign(static_cast<std::size_t>(top) + 1, kNone);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (dense && rows[k].first >= 0) {
        out.dense_[static_cast<std::size_t>(rows[k].first)] = rank[k];
      } else {
        out.sparse_.emplace(rows[k].first, rank[k]);
      }
    }
    return out;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::string> paths_;  // distinct, in order
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
  bool separator_in_path_ = false;  // then ranks alone do not order the texts
};

constexpr std::int64_t kUnresolved = 1, kAsserted = 2, kQualifierCaptured = 4, kQualified = 8, kLangNull = 16,
                       kTestRole = 128;

// The pass over the references in scope: the flags its reading needs packed
// into one column, so one sequential scan feeds everything.
constexpr std::string_view kReferencePass =
    "SELECT r.lang, r.kind, (r.target_id IS NULL) | (COALESCE((r.roles & 524288) != 0, 0) << 1) | "
    "((r.qualifier IS NOT NULL) << 2) | (COALESCE(r.qualified = 1, 0) << 3) | ((r.lang IS NULL) << 4) | "
    "(CASE r.influence WHEN 0 THEN 0 WHEN 1 THEN 1 WHEN 2 THEN 2 ELSE 3 END << 5) | (((r.roles & 32) != 0) << 7), "
    "r.name, r.file_id, r.start_line FROM refs r NOT INDEXED WHERE r.kind != 'binding' AND r.reclassified = 0 ";

// The candidate pool's statement (`candidate_pool_cte`) without its join
// and grouping, which cost several times the scan on a large index: the
// symbols it reads, each with its contribution; `Grants` admits them.
std::string symbol_pass(const GenerationScope& scope) {
  return "SELECT s.name, s.lang, s.kind = 'method', s.contribution_id FROM symbols s NOT INDEXED WHERE s.kind != "
         "'impl' " +
         active_generation_clause(scope, "s.generation_id") +
         " AND NOT (s.kind IN ('type_alias','const','constant') AND EXISTS (SELECT 1 FROM symbols par WHERE par.id = "
         "s.parent_id AND par.kind = 'impl' " +
         active_generation_clause(scope, "par.generation_id") + "))";
}

// The contributions the candidate pool admits, each with the number of
// grant rows that admit it: the pool's join counts a symbol once per row.
using Grants = std::unordered_map<std::int64_t, std::int64_t>;

Result<Grants> load_grants(Connection& conn, const GenerationScope& scope) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::prepare_bound(conn,
                                                     "WITH " + candidate_admission_cte(scope) +
                                                         " SELECT contribution_id, COUNT(*) FROM pool_admit WHERE "
                                                         "capability = 'exported_candidate' GROUP BY contribution_id",
                                                     {}));
  Grants grants;
  VOSSIK_TRY(sql::each_row(st, [&](const sql::Stmt& row) -> Status {
    if (row.column_class(0) != sql::ColumnClass::Null) grants.emplace(row.raw_i64(0), row.raw_i64(1));
    return {};
  }));
  return grants;
}

// Unresolved references of one name, language, kind and the two qualifier
// flags.
struct RefGroup {
  std::string name;
  std::optional<std::string> lang;
  std::string kind;
  bool qualified_with_qualifier = false;
  bool qualifier_captured = false;
  std::uint64_t count = 0;
  FirstOccurrence first;
};

struct PoolCounts {
  std::int64_t n = 0, n_method = 0;
};

// The part a name belongs to: every group of a name, at both levels, and
// its pool counts land in one part.
std::size_t part_of(std::string_view name, std::size_t parts) { return std::hash<std::string_view>{}(name) % parts; }

void append_key(std::string& key, std::string_view name, std::string_view lang) {
  key.assign(name);
  key += '\0';
  key += lang;
}

// What one connection gathered over the shares it took.
class Tally {
 public:
  Tally(std::size_t parts, bool exclude_tests) : groups_(parts), pool_(parts), exclude_tests_(exclude_tests) {}

  Status add_reference(const sql::Stmt& row, const FilePaths& files) {
    const std::int64_t flags = row.raw_i64(2);
    const bool lang_null = (flags & kLangNull) != 0;
    const std::string_view lang_text = lang_null ? std::string_view() : row.raw_view(0);
    const std::string_view kind = row.raw_view(1);
    const bool captured = (flags & kQualifierCaptured) != 0;
    // A reference of a file outside the filter (or without a file row) is
    // not in scope.
    VOSSIK_TRY_ASSIGN(std::int64_t file_id, row.i64(4));
    const auto rank = files.rank_of(file_id);
    if (!rank) return {};
    if (flags & kTestRole) {
      ++tests_;
      if (flags & kUnresolved) ++tests_unresolved_;
      if (exclude_tests_) return {};
    }
    if (flags & kAsserted) ++name_asserted_;
    if (!(flags & kUnresolved)) {
      GapCensusCounts& c = census_of(lang_text, lang_null, kind, captured);
      ++c.total;
      ++c.resolved;
      return {};
    }
    VOSSIK_TRY_ASSIGN(std::int64_t line, row.i64(5));
    ++census_of(lang_text, lang_null, kind, captured).total;
    switch ((flags >> 5) & 3) {
      case 0: ++influence_[0]; break;
      case 1: ++influence_[1]; break;
      case 2: ++influence_[2]; break;
      default: ++influence_[3]; break;
    }
    const bool qualified = captured && (flags & kQualified) != 0;
    const std::string_view name = row.raw_view(3);
    key_.assign(name);
    key_ += '\0';
    key_ += lang_null ? "N" : "L";
    key_ += lang_text;
    key_ += '\0';
    key_ += kind;
    key_ += '\0';
    key_ += static_cast<char>('0' + (qualified ? 2 : 0) + (captured ? 1 : 0));
    auto& groups = groups_[part_of(name, groups_.size())];
    auto it = groups.find(key_);
    if (it == groups.end()) {
      RefGroup g;
      g.name = std::string(name);
      if (!lang_null) g.lang = std::string(lang_text);
      g.kind = std::string(kind);
      g.qualified_with_qualifier = qualified;
      g.qualifier_captured = captured;
      g.first = FirstOccurrence{*rank, line};
      it = groups.emplace(key_, std::move(g)).first;
    } else if (files.earlier(FirstOccurrence{*rank, line}, it->second.first)) {
      it->second.first = FirstOccurrence{*rank, line};
    }
    ++it->second.count;
    return {};
  }

  Status add_symbol(const sql::Stmt& row, const Grants& grants) {
    // A row without a name or language matches no reference.
    if (row.column_class(0) == sql::ColumnClass::Null || row.column_class(1) == sql::ColumnClass::Null ||
        row.column_class(3) == sql::ColumnClass::Null) {
      return {};
    }
    auto grant = grants.find(row.raw_i64(3));
    if (grant == grants.end()) return {};
    const std::string_view name = row.raw_view(0);
    append_key(key_, name, row.raw_view(1));
    PoolCounts& counts = pool_[part_of(name, pool_.size())][key_];
    counts.n += grant->second;
    if (row.raw_i64(2) != 0) counts.n_method += grant->second;
    return {};
  }

  // Everything but the parts, which `finish_part` merges.
  void add_totals_to(GapGrouping& out) const {
    for (const auto& [key, counts] : census_) {
      GapCensusCounts& c = out.census[key];
      c.total += counts.total;
      c.resolved += counts.resolved;
    }
    out.name_asserted += name_asserted_;
    out.tests += tests_;
    out.tests_unresolved += tests_unresolved_;
    out.builtin_only += influence_[0];
    out.dynamic_endpoint += influence_[1];
    out.dynamic_influenced += influence_[2];
    out.not_reported += influence_[3];
  }

  std::unordered_map<std::string, RefGroup>& groups(std::size_t part) { return groups_[part]; }
  std::unordered_map<std::string, PoolCounts>& pool(std::size_t part) { return pool_[part]; }

 private:
  // Few distinct census keys: a list searched from the last hit.
  GapCensusCounts& census_of(std::string_view lang_text, bool lang_null, std::string_view kind, bool captured) {
    auto same = [&](const GapCensusKey& k) {
      return k.qualifier_captured == captured && k.kind == kind && k.lang.has_value() != lang_null &&
             (lang_null || *k.lang == lang_text);
    };
    if (last_census_ < census_.size() && same(census_[last_census_].first)) return census_[last_census_].second;
    for (std::size_t k = 0; k < census_.size(); ++k) {
      if (same(census_[k].first)) {
        last_census_ = k;
        return census_[k].second;
      }
    }
    GapCensusKey key;
    if (!lang_null) key.lang = std::string(lang_text);
    key.kind = std::string(kind);
    key.qualifier_captured = captured;
    census_.emplace_back(std::move(key), GapCensusCounts{});
    last_census_ = census_.size() - 1;
    return census_.back().second;
  }

  std::vector<std::unordered_map<std::string, RefGroup>> groups_;
  std::vector<std::unordered_map<std::string, PoolCounts>> pool_;
  std::vector<std::pair<GapCensusKey, GapCensusCounts>> census_;
  std::size_t last_census_ = 0;
  std::string key_;
  bool exclude_tests_;
  std::uint64_t name_asserted_ = 0, tests_ = 0, tests_unresolved_ = 0;
  std::uint64_t influence_[4] = {0, 0, 0, 0};
};

// One statement's worth of a pass: a range of ids of the references or of
// the symbols, or the whole table.
struct Share {
  bool symbols = false;
  IdRange ids;
};

// Appends the shares of one table.
Status add_shares(Connection& conn, std::string_view table, bool symbols, std::size_t connections,
                  std::uint64_t min_ids, std::vector<Share>& out) {
  std::pair<std::int64_t, std::int64_t> bounds{0, -1};
  if (connections > 1) {
    VOSSIK_TRY_ASSIGN(bounds, key_bounds(conn, table, "id"));
  }
  for (IdRange& ids : split_id_range(bounds.first, bounds.second, connections, min_ids)) {
    out.push_back(Share{symbols, std::move(ids)});
  }
  return {};
}

// Runs `body(k)` for k in [0, n) on up to n threads, the calling one
// included.
void for_each_part(std::size_t n, const std::function<void(std::size_t)>& body) {
  std::vector<std::jthread> threads;
  for (std::size_t k = 1; k < n; ++k) threads.emplace_back([&body, k] { body(k); });
  if (n > 0) body(0);
}

// What one part gives: its totals per reason and its best groups.
struct PartOutcome {
  std::map<std::string_view, std::uint64_t> by_reason;
  std::vector<GapGroup> top;
};

// What the report's order of groups reads: by count, then name, language
// (none first), kind and reason.
struct RankFields {
  std::uint64_t count;
  const std::string& name;
  const std::optional<std::string>& lang;
  const std::string& kind;
  std::string_view reason;
};

bool ranks_before(const RankFields& a, const RankFields& b) {
  if (a.count != b.count) return a.count > b.count;
  return std::tie(a.name, a.lang, a.kind, a.reason) < std::tie(b.name, b.lang, b.kind, b.reason);
}

RankFields rank_fields(const GapGroup& g) { return {g.count, g.name, g.lang, g.kind, g.reason}; }

// Merges part `part` of every tally: the groups of each (name, language,
// kind, qualifier flags), then, with each one's reason read from the
// pool, the groups of each (name, language, kind, reason).
PartOutcome finish_part(std::vector<Tally>& tallies, std::size_t part, const FilePaths& files, std::uint64_t limit) {
  std::unordered_map<std::string, PoolCounts> pool = std::move(tallies[0].pool(part));
  std::unordered_map<std::string, RefGroup> groups = std::move(tallies[0].groups(part));
  for (std::size_t t = 1; t < tallies.size(); ++t) {
    for (auto& [key, counts] : tallies[t].pool(part)) {
      PoolCounts& mine = pool[key];
      mine.n += counts.n;
      mine.n_method += counts.n_method;
    }
    for (auto& [key, group] : tallies[t].groups(part)) {
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) {
        it->second = std::move(group);
        continue;
      }
      it->second.count += group.count;
      if (files.earlier(group.first, it->second.first)) it->second.first = group.first;
    }
  }

  struct Merged {
    const RefGroup* group = nullptr;  // the one whose name, language and kind it shows
    std::string_view reason;
    std::uint64_t count = 0;
    FirstOccurrence first;
  };
  std::unordered_map<std::string, Merged> merged;
  merged.reserve(groups.size());
  std::string pool_key;
  for (auto& [key, g] : groups) {
    PoolCounts counts;
    if (g.lang) {
      append_key(pool_key, g.name, *g.lang);
      if (auto it = pool.find(pool_key); it != pool.end()) counts = it->second;
    }
    const std::string_view why =
        gap_reason(g.kind, g.qualified_with_qualifier, g.qualifier_captured, counts.n, counts.n_method);
    std::string merged_key = key.substr(0, key.size() - 1);
    merged_key += why;
    auto [it, fresh] = merged.try_emplace(std::move(merged_key));
    Merged& out = it->second;
    if (fresh) {
      out.group = &g;
      out.reason = why;
      out.first = g.first;
    } else if (files.earlier(g.first, out.first)) {
      out.first = g.first;
    }
    out.count += g.count;
  }

  PartOutcome outcome;
  std::vector<const Merged*> ranked;
  ranked.reserve(merged.size());
  for (const auto& [key, m] : merged) {
    outcome.by_reason[m.reason] += m.count;
    ranked.push_back(&m);
  }
  auto fields = [](const Merged* m) {
    return RankFields{m->count, m->group->name, m->group->lang, m->group->kind, m->reason};
  };
  auto before = [&](const Merged* a, const Merged* b) { return ranks_before(fields(a), fields(b)); };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
  std::vector<GapGroup> all;
  all.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) {
    const Merged& m = *ranked[k];
    all.push_back(GapGroup{m.group->name, m.group->lang, m.group->kind, m.reason, m.count, files.example_text(m.first)});
  }
  outcome.top = std::move(all);
  return outcome;
}

}  // namespace

Result<GapGrouping> group_resolution_gaps(Connection& conn, const GenerationScope& scope,
                                          const std::optional<SnapshotKey>& snapshot, const std::string& generation,
                                          const std::optional<std::string>& lang,
                                          const std::optional<std::string>& path_glob, bool exclude_tests,
                                          std::uint64_t limit, const ScanShares& shares) {
  // The files (for the path filter and the first occurrence) and the
  // pool's grants are read once beside the passes; joining them per row
  // costs several times the passes themselves.
  VOSSIK_TRY_ASSIGN(FilePaths files, FilePaths::load(conn, path_glob));
  VOSSIK_TRY_ASSIGN(Grants grants, load_grants(conn, scope));
  std::string reference_pass = std::string(kReferencePass) + generation;
  std::vector<sql::Value> reference_values;
  if (lang) {
    reference_pass += " AND r.lang = ?";
    reference_values.emplace_back(*lang);
  }
  const std::string symbols_pass = symbol_pass(scope);

  const std::size_t most = shares.connections();
  std::vector<Share> work;
  VOSSIK_TRY(add_shares(conn, "refs", false, most, shares.min_ids_per_share, work));
  VOSSIK_TRY(add_shares(conn, "symbols", true, most, shares.min_ids_per_share, work));
  const std::size_t parts = work.size() > 2 ? most : 1;

  std::vector<Tally> tallies;
  tallies.reserve(most);
  for (std::size_t k = 0; k < most; ++k) tallies.emplace_back(parts, exclude_tests);
  std::vector<std::optional<Error>> failures(most);
  std::atomic<std::size_t> next_share{0};
  std::atomic<std::size_t> next_tally{0};
  auto take_shares = [&](Connection& c) {
    const std::size_t mine = next_tally++;
    for (std::size_t i = next_share++; i < work.size(); i = next_share++) {
      const Share& share = work[i];
      std::string text = share.symbols ? symbols_pass : reference_pass;
      std::vector<sql::Value> values = share.symbols ? std::vector<sql::Value>{} : reference_values;
      if (share.ids) {
        text += share.symbols ? " AND s.id BETWEEN ? AND ?" : " AND r.id BETWEEN ? AND ?";
        values.emplace_back(share.ids->first);
        values.emplace_back(share.ids->second);
      }
      Result<sql::Stmt> st = sql::prepare_bound(c, text, values);
      Status done = !st.ok() ? Status(std::move(st).error())
                             : sql::each_row(*st, [&](const sql::Stmt& row) {
                                 return share.symbols ? tallies[mine].add_symbol(row, grants)
                                                      : tallies[mine].add_reference(row, files);
                               });
      if (!done.ok()) {
        failures[mine] = std::move(done).error();
        return;
      }
    }
  };
  {
    // The further connections read the snapshot `conn` reads, or none is used.
    SnapshotHelpers helpers(shares.pool, most > 1 ? snapshot : std::nullopt);
    if (!helpers.run_alongside(std::min(most, work.size()) - 1, conn, take_shares)) {
      return Error("a helper connection of the resolution gaps report failed");
    }
  }
  // Without a failure every share was taken: the calling connection takes
  // shares until none is left.
  for (auto& failure : failures) {
    if (failure) return std::move(*failure);
  }

  GapGrouping out;
  for (const Tally& t : tallies) t.add_totals_to(out);
  std::vector<PartOutcome> outcomes(parts);
  for_each_part(parts, [&](std::size_t part) { outcomes[part] = finish_part(tallies, part, files, limit); });
  for (auto& outcome : outcomes) {
    for (const auto& [why, n] : outcome.by_reason) out.by_reason[why] += n;
    for (auto& g : outcome.top) out.top.push_back(std::move(g));
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.top.size()));
  std::partial_sort(out.top.begin(), out.top.begin() + static_cast<std::ptrdiff_t>(keep), out.top.end(),
                    [](const GapGroup& a, const GapGroup& b) { return ranks_before(rank_fields(a), rank_fields(b)); });
  out.top.resize(keep);
  return out;
}

}  // namespace vossik::daemon
