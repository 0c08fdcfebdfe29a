#include "analyses/index_health_internal.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "analyses/gap_reasons_internal.hpp"
#include "analyses/resolution_gaps_internal.hpp"
#include "queries/content_revision_internal.hpp"
#include "queries/sql_internal.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

namespace {

Result<std::vector<FileResolution>> read_rows(sql::Stmt& st) {
  std::vector<FileResolution> out;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return out;
    VOSSIK_TRY_ASSIGN(std::string path, st.text(0));
    std::int64_t c[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      if (st.column_class(k + 1) == sql::ColumnClass::Null) continue;
      VOSSIK_TRY_ASSIGN(c[k], st.i64(k + 1));
    }
    out.push_back(file_resolution(std::move(path), c[0], c[1], c[2], c[3]));
  }
}

// The counted references of one file (`counted` begins with " r.kind").
Result<std::shared_ptr<const FileHealthRead>> read_file(Connection& conn, const std::string& counted,
                                                        std::int64_t file_id) {
  auto read = std::make_shared<FileHealthRead>();
  VOSSIK_TRY_ASSIGN(sql::Stmt counts,
                    sql::Stmt::prepare(conn, "SELECT COUNT(*), COALESCE(SUM(r.target_id IS NOT NULL), 0), "
                                             "COALESCE(SUM(r.target_id IS NULL AND r.qualified = 1 AND r.qualifier IS "
                                             "NOT NULL), 0) FROM refs r INDEXED BY idx_refs_file WHERE r.file_id = ?1 "
                                             "AND" +
                                                 counted));
  VOSSIK_TRY(counts.bind_values(file_id));
  VOSSIK_TRY(sql::each_row(counts, [&](const sql::Stmt& row) -> Status {
    VOSSIK_TRY_ASSIGN(read->refs, row.i64(0));
    VOSSIK_TRY_ASSIGN(read->resolved, row.i64(1));
    VOSSIK_TRY_ASSIGN(read->qualified, row.i64(2));
    return {};
  }));
  // The unresolved references whose reason reads the pool: not qualified
  // with a qualifier, not a method call with a receiver.
  VOSSIK_TRY_ASSIGN(sql::Stmt names,
                    sql::Stmt::prepare(conn, "SELECT r.name, r.lang, r.kind = 'method_call', COUNT(*) FROM refs r "
                                             "INDEXED BY idx_refs_file WHERE r.file_id = ?1 AND r.target_id IS NULL "
                                             "AND" +
                                                 counted +
                                                 " AND NOT (r.qualified = 1 AND r.qualifier IS NOT NULL) AND NOT "
                                                 "(r.kind = 'method_call' AND r.qualifier IS NOT NULL) GROUP BY 1, 2, 3"));
  VOSSIK_TRY(names.bind_values(file_id));
  VOSSIK_TRY(sql::each_row(names, [&](const sql::Stmt& row) -> Status {
    FileHealthRead::Names n;
    VOSSIK_TRY_ASSIGN(n.name, row.opt_text(0));
    VOSSIK_TRY_ASSIGN(n.lang, row.opt_text(1));
    VOSSIK_TRY_ASSIGN(n.method, row.boolean(2));
    VOSSIK_TRY_ASSIGN(n.refs, row.i64(3));
    read->unresolved.push_back(std::move(n));
    return {};
  }));
  return std::shared_ptr<const FileHealthRead>(std::move(read));
}

// The same read as `read_file`, of a file whose counted references number
// `refs` (its rollup's count, which the writer and the rollup's doors keep
// exact; read only where no generation scopes the read), from its
// unresolved references alone: the file's reference ids come from its index
// without a row, and each run of consecutive ids holds only its rows, so the
// unresolved ones of a run are a range of the target index's null entries.
// On the 35,000-file corpus the 51 busiest files hold 956,236 references,
// of which 476,040 are unresolved: `read_file` visits every row twice
// (1.9 M rows, 714 ms), this reads the unresolved rows once and the 956,236
// ids off the index (46 ms of it in the sqlite3 shell). None when a file's
// ids fall apart into more runs than are worth a statement each, when the
// target index is not there (a pass that rebuilds it), or when the rollup's
// count cannot be the file's (more resolved counted references than the
// file has resolved ones): `read_file` answers then.
Result<std::optional<std::shared_ptr<const FileHealthRead>>> read_file_unresolved(Connection& conn,
                                                                                 const std::string& counted,
                                                                                 std::int64_t file_id,
                                                                                 std::int64_t refs) {
  using Answer = std::optional<std::shared_ptr<const FileHealthRead>>;
  constexpr std::size_t kMostRuns = 64;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt ids, sql::Stmt::prepare(conn, "SELECT id FROM refs INDEXED BY idx_refs_file WHERE "
                                                               "file_id = ?1 ORDER BY id"));
    VOSSIK_TRY(ids.bind_values(file_id));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, ids.step());
      if (!row) break;
      const std::int64_t id = ids.raw_i64(0);
      if (!runs.empty() && runs.back().second + 1 == id) {
        runs.back().second = id;
        continue;
      }
      if (runs.size() == kMostRuns) return Answer();
      runs.emplace_back(id, id);
    }
  }
  auto open = sql::Stmt::prepare(conn, "SELECT r.name, r.lang, r.kind = 'method_call', r.qualified = 1 AND r.qualifier "
                                       "IS NOT NULL, r.qualifier IS NOT NULL, (" +
                                           counted +
                                           ") FROM refs r INDEXED BY idx_refs_target WHERE r.target_id IS NULL AND "
                                           "r.id BETWEEN ?1 AND ?2");
  if (!open.ok()) return Answer();
  using NameKey = std::tuple<std::optional<std::string>, std::optional<std::string>, bool>;
  std::map<NameKey, std::int64_t> names;
  std::int64_t ids = 0, unresolved = 0, counted_unresolved = 0;
  auto read = std::make_shared<FileHealthRead>();
  for (const auto& [first, last] : runs) {
    ids += last - first + 1;
    VOSSIK_TRY(open->bind_values(first, last));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, open->step());
      if (!row) break;
      ++unresolved;
      if (open->raw_i64(5) == 0) continue;
      ++counted_unresolved;
      const bool method = open->raw_i64(2) != 0;
      const bool qualified = open->raw_i64(3) != 0;
      if (qualified) ++read->qualified;
      // As `read_file`: the reason reads the pool unless qualified with a
      // qualifier, or a method call with a receiver.
      if (qualified || (method && open->raw_i64(4) != 0)) continue;
      VOSSIK_TRY_ASSIGN(std::optional<std::string> name, open->opt_text(0));
      VOSSIK_TRY_ASSIGN(std::optional<std::string> lang, open->opt_text(1));
      ++names[NameKey{std::move(name), std::move(lang), method}];
    }
  }
  read->refs = refs;
  read->resolved = refs - counted_unresolved;
  if (read->resolved < 0 || read->resolved > ids - unresolved) return Answer();
  for (auto& [key, n] : names) {
    read->unresolved.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
  }
  return Answer(std::shared_ptr<const FileHealthRead>(std::move(read)));
}

sql::Value value_of(const std::optional<std::string>& text) {
  return text ? sql::Value(*text) : sql::Value(nullptr);
}

// The fast path's answer from the kept reads, or nothing when the index
// does not keep `changes` with every door (an older schema, or a first
// index before its first pass, whose binds are not counted yet).
Result<std::optional<std::vector<FileResolution>>> kept_index_health(Connection& conn, const GenerationScope& scope,
                                                                     const std::string& rollup_filter,
                                                                     const std::string& counted, std::uint64_t limit,
                                                                     FileHealthKept& kept) {
  using Answer = std::optional<std::vector<FileResolution>>;
  {
    auto door = sql::Stmt::prepare(conn,
                                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
                                   "'file_refs_rollup_on_edit'");
    if (!door.ok()) return Answer();
    VOSSIK_TRY(door->step());
    VOSSIK_TRY_ASSIGN(std::int64_t doors, door->i64(0));
    VOSSIK_TRY(door->step());
    if (doors != 1) return Answer();
  }
  const std::optional<ContentRevision> revision = load_content_revision(conn);
  if (!revision) return Answer();
  auto top = sql::Stmt::prepare(conn, "SELECT fr.file_id, f.path, SUM(fr.changes), SUM(fr.refs) FROM file_refs_rollup "
                                      "fr JOIN files "
                                      "f ON f.id = fr.file_id" +
                                          rollup_filter +
                                          " GROUP BY fr.file_id, f.path HAVING SUM(fr.refs) > 0 ORDER BY SUM(fr.refs) "
                                          "DESC, f.path LIMIT " +
                                          limit_text(limit));
  if (!top.ok()) return Answer();
  struct File {
    std::int64_t file_id;
    std::string path;
  };
  std::vector<File> files;
  std::unordered_map<std::int64_t, std::int64_t> counted_refs;  // by file, from the rollup
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::shared_ptr<const FileHealthRead>>> reads;
  VOSSIK_TRY(sql::each_row(*top, [&](const sql::Stmt& row) -> Status {
    VOSSIK_TRY_ASSIGN(std::int64_t file_id, row.i64(0));
    VOSSIK_TRY_ASSIGN(std::string path, row.text(1));
    VOSSIK_TRY_ASSIGN(std::int64_t changes, row.i64(2));
    VOSSIK_TRY_ASSIGN(counted_refs[file_id], row.i64(3));
    files.push_back({file_id, std::move(path)});
    reads[file_id] = {changes, kept.find(revision->incarnation, scope, file_id, changes)};
    return {};
  }));
  for (auto& [file_id, entry] : reads) {
    if (entry.second) continue;
    kept.count_read();
    if (!scope.scoped) {
      VOSSIK_TRY_ASSIGN(auto open, read_file_unresolved(conn, counted, file_id, counted_refs.at(file_id)));
      if (open) {
        entry.second = std::move(*open);
        continue;
      }
    }
    VOSSIK_TRY_ASSIGN(entry.second, read_file(conn, counted, file_id));
  }
  // Every name's verdict once, in the snapshot of the counts.
  using NameKey = std::tuple<std::optional<std::string>, std::optional<std::string>, bool>;
  std::map<NameKey, bool> no_candidate;
  for (const auto& [file_id, entry] : reads) {
    for (const auto& n : entry.second->unresolved) no_candidate.emplace(NameKey{n.name, n.lang, n.method}, false);
  }
  if (!no_candidate.empty()) {
    VOSSIK_TRY_ASSIGN(sql::Stmt probe, sql::Stmt::prepare(conn, no_candidate_probe(scope)));
    for (auto& [key, none] : no_candidate) {
      VOSSIK_TRY(probe.bind_values(value_of(std::get<0>(key)), value_of(std::get<1>(key)),
                                   static_cast<std::int64_t>(std::get<2>(key))));
      VOSSIK_TRY(sql::each_row(probe, [&](const sql::Stmt& row) -> Status {
        VOSSIK_TRY_ASSIGN(none, row.boolean(0));
        return {};
      }));
    }
  }
  // The fast path's rows: files with counted references, by their count,
  // then path (paths are unique, so no tie is left to the sort).
  std::vector<FileResolution> out;
  std::vector<std::int64_t> counts;
  for (const File& f : files) {
    const FileHealthRead& read = *reads.at(f.file_id).second;
    if (read.refs <= 0) continue;
    std::int64_t none = 0;
    for (const auto& n : read.unresolved) {
      if (no_candidate.at(NameKey{n.name, n.lang, n.method})) none += n.refs;
    }
    out.push_back(file_resolution(f.path, read.refs, read.resolved, none, read.qualified));
    counts.push_back(read.refs);
  }
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return out[a].path < out[b].path;
  });
  std::vector<FileResolution> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  kept.keep(revision->incarnation, scope, std::move(reads));
  return Answer(std::move(sorted));
}

}  // namespace

FileResolution file_resolution(std::string path, std::int64_t refs, std::int64_t resolved, std::int64_t no_candidate,
                               std::int64_t qualified) {
  auto u = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  FileResolution r;
  r.path = std::move(path);
  r.refs = u(refs);
  r.resolved = u(resolved);
  r.no_candidate = u(no_candidate);
  r.internal_missed = minus(minus(r.refs, r.resolved), r.no_candidate);
  r.unresolved_qualified = std::min(r.internal_missed, u(qualified));
  r.unresolved_bare = r.internal_missed - r.unresolved_qualified;
  return r;
}

Result<std::vector<FileResolution>> index_health_full_scan(Connection& conn, const GenerationScope& scope,
                                                           std::uint64_t limit) {
  const std::string reason(kGapReasonCase);
  VOSSIK_TRY_ASSIGN(
      sql::Stmt st,
      sql::Stmt::prepare(conn, candidate_pool_cte(scope) +
                                   " SELECT f.path, COUNT(*) AS refs, COALESCE(SUM(r.target_id IS NOT NULL), 0) AS "
                                   "resolved, COALESCE(SUM(r.target_id IS NULL AND (" +
                                   reason +
                                   ") = 'no_candidate'), 0) AS external, COALESCE(SUM(r.target_id IS NULL AND (" +
                                   reason +
                                   ") = 'unresolved_qualified'), 0) AS qualified FROM refs r JOIN files f ON f.id = "
                                   "r.file_id LEFT JOIN p ON p.name = r.name AND p.lang = r.lang WHERE r.kind NOT IN "
                                   "('binding','import') AND r.reclassified = 0 " +
                                   active_generation_clause(scope, "r.generation_id") +
                                   " GROUP BY f.path ORDER BY refs DESC, f.path LIMIT " + limit_text(limit)));
  return read_rows(st);
}

Result<std::vector<FileResolution>> compute_index_health(Connection& conn, std::uint64_t limit, FileHealthKept* kept) {
  GenerationScope scope = read_generation_scope(conn);
  const std::string rollup_filter =
      scope.scoped && scope.active ? " WHERE generation_id = " + std::to_string(*scope.active) : "";
  const std::string counted = " r.kind NOT IN ('binding','import') AND r.reclassified = 0 " +
                              active_generation_clause(scope, "r.generation_id");
  if (kept && limit <= FileHealthKept::kFilesKept) {
    // A failure here is a failure of the fast path: the statement below
    // answers, or the full scan. (A longer list is read by the statement:
    // keeping it would drop the busiest files' reads.)
    auto answer = kept_index_health(conn, scope, rollup_filter, counted, limit, *kept);
    if (answer.ok() && *answer) return std::move(**answer);
  }
  // The top files' unresolved references are grouped by everything their
  // reason reads before the candidate pool is joined, and the pool holds
  // only the names of those whose reason reads it (a qualified reference
  // with its qualifier, or a method call with a receiver, has its reason
  // without it): the whole pool of a large index costs more than the
  // references of fifty files, and the names left out cut the pool's part
  // by 10 to 20 % on the 35,000-file corpus.
  const std::string text =
      "WITH top AS (SELECT fr.file_id AS file_id, f.path AS path FROM file_refs_rollup fr JOIN files f ON f.id = "
      "fr.file_id" +
      rollup_filter + " GROUP BY fr.file_id, f.path HAVING SUM(fr.refs) > 0 ORDER BY SUM(fr.refs) DESC, f.path LIMIT " +
      limit_text(limit) +
      "), u AS (SELECT r.file_id AS file_id, r.name AS name, r.lang AS lang, r.kind AS kind, r.qualified AS qualified, "
      "MIN(r.qualifier) AS qualifier, COUNT(*) AS c FROM refs r INDEXED BY idx_refs_file WHERE r.file_id IN (SELECT "
      "file_id FROM top) AND r.target_id IS NULL AND" +
      counted +
      " GROUP BY r.file_id, r.name, r.lang, r.kind, r.qualified, r.qualifier IS NOT NULL), " +
      candidate_pool_ctes(scope,
                          "SELECT name FROM u WHERE NOT (qualified = 1 AND qualifier IS NOT NULL) AND NOT (kind = "
                          "'method_call' AND qualifier IS NOT NULL)") +
      ", m AS (SELECT r.file_id AS file_id, COUNT(*) AS refs, SUM(r.target_id IS NOT NULL) AS resolved FROM refs r "
      "INDEXED BY idx_refs_file WHERE r.file_id IN (SELECT file_id FROM top) AND" +
      counted +
      " GROUP BY r.file_id), gaps AS (SELECT file_id, SUM(CASE WHEN reason = 'no_candidate' THEN c ELSE 0 END) AS "
      "no_candidate, SUM(CASE WHEN reason = 'unresolved_qualified' THEN c ELSE 0 END) AS qualified FROM (SELECT "
      "r.file_id AS file_id, r.c AS c, " +
      std::string(kGapReasonCase) +
      " AS reason FROM u r LEFT JOIN p ON p.name = r.name AND p.lang = r.lang) GROUP BY file_id) SELECT top.path, "
      "m.refs, m.resolved, COALESCE(gaps.no_candidate, 0), COALESCE(gaps.qualified, 0) FROM top JOIN m ON m.file_id "
      "= top.file_id LEFT JOIN gaps ON gaps.file_id = top.file_id ORDER BY m.refs DESC, top.path";
  // Any failure of the fast path (no rollup table, no index) falls back to
  // the full scan, which answers the same fields.
  auto fast = sql::Stmt::prepare(conn, text);
  if (fast.ok() && fast->parameter_count() == 0) {
    auto rows = read_rows(*fast);
    if (rows.ok()) return rows;
  }
  return index_health_full_scan(conn, scope, limit);
}

Result<std::vector<FileResolution>> index_health_of_snapshot(Connection& conn, IndexHealthCache& cache,
                                                             std::uint64_t limit, FileHealthKept* kept) {
  return cache.get(snapshot_key(conn, limit), [&] { return compute_index_health(conn, limit, kept); });
}

std::shared_ptr<const FileHealthRead> FileHealthKept::find(const std::string& incarnation, const GenerationScope& scope,
                                                           std::int64_t file_id, std::int64_t changes) {
  std::lock_guard lock(mu_);
  if (incarnation != incarnation_ || scope.active != active_ || scope.scoped != scoped_) return nullptr;
  auto it = reads_.find(file_id);
  if (it == reads_.end() || it->second.first != changes) return nullptr;
  return it->second.second;
}

void FileHealthKept::keep(
    const std::string& incarnation, const GenerationScope& scope,
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::shared_ptr<const FileHealthRead>>> reads) {
  // Calls with different limits share their files; past the bound only the
  // last call's files stay.
  std::lock_guard lock(mu_);
  if (incarnation != incarnation_ || scope.active != active_ || scope.scoped != scoped_ ||
      reads_.size() + reads.size() > kFilesKept)
    reads_.clear();
  incarnation_ = incarnation;
  active_ = scope.active;
  scoped_ = scope.scoped;
  for (auto& [file_id, entry] : reads) reads_[file_id] = std::move(entry);
}

std::uint64_t FileHealthKept::files_read() const {
  std::lock_guard lock(mu_);
  return files_read_;
}

void FileHealthKept::count_read() {
  std::lock_guard lock(mu_);
  ++files_read_;
}

}  // namespace vossik::daemon
