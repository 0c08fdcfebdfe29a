#include "analyses/resolution/index_health_internal.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "analyses/resolution/gap_reasons_internal.hpp"
#include "analyses/resolution/resolution_gaps_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/sql/sql_internal.hpp"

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

// The unresolved references of a read, by name, language and whether a
// method call, counted without a string made per row: a row's key is built
// from its bytes in one buffer and looked up; the name and language are
// read as text (and checked, as `read_file` checks them) once per key. On
// the 51 busiest files of four copies of the 35,000-file corpus that is
// 660,000 rows and about 2,700 keys.
class NameTally {
 public:
  // Counts the row's name (column `name`) and language (`name` + 1).
  Status add(const sql::Stmt& row, int name, bool method) {
    key_.clear();
    key_.push_back(method ? 'm' : '-');
    for (int col = name; col <= name + 1; ++col) {
      const sql::ColumnClass cls = row.column_class(col);
      key_.push_back(static_cast<char>('0' + static_cast<int>(cls)));
      const std::string_view bytes = cls == sql::ColumnClass::Null ? std::string_view() : row.raw_view(col);
      const auto size = static_cast<std::uint32_t>(bytes.size());
      key_.append(reinterpret_cast<const char*>(&size), sizeof size);
      key_.append(bytes);
    }
    auto [it, fresh] = at_.try_emplace(key_, names_.size());
    if (fresh) {
      FileHealthRead::Names n;
      auto text = row.opt_text(name);
      auto lang = row.opt_text(name + 1);
      if (!text.ok() || !lang.ok()) {
        at_.erase(it);
        return text.ok() ? lang.error() : text.error();
      }
      n.name = std::move(text).value();
      n.lang = std::move(lang).value();
      n.method = method;
      names_.push_back(std::move(n));
    }
    ++names_[it->second].refs;
    return {};
  }
  std::vector<FileHealthRead::Names> take() { return std::move(names_); }

 private:
  std::string key_;
  std::unordered_map<std::string, std::size_t> at_;
  std::vector<FileHealthRead::Names> names_;
};

// The same read as `read_file`, of a file whose counted references number
// `refs` (its rollup's count, which the writer and the rollup's doors keep
// exact; read only where no generation scopes the read), from its
// unresolved references alone, found by the target index's null entries
// between the file's first and last reference id (two seeks of the file's
// index; a row of another file between them is passed over). On the
// 35,000-file corpus the 51 busiest files hold 956,236 references, of which
// 476,040 are unresolved, each file's ids one run: `read_file` visits every
// row twice (1.9 M rows, 714 ms), and finding each file's runs by walking
// its ids off its index would read another 956,236 entries. None when the
// rows of other files between the two ids outnumber the file's own
// (`read_file_runs` answers then), when the target index is not there (a
// pass that rebuilds it), or when the rollup's count cannot be the file's
// (more resolved counted references than the ids between the two hold
// resolved rows): `read_file` answers then.
Result<std::optional<std::shared_ptr<const FileHealthRead>>> read_file_unresolved(Connection& conn,
                                                                                 const std::string& counted,
                                                                                 std::int64_t file_id,
                                                                                 std::int64_t refs);

// As `read_file_unresolved`, for a file whose rows lie among other files':
// its ids come off its index without a row, and each run of consecutive
// ids holds only its rows, so the unresolved ones of a run are a range of
// the target index's null entries. None when the ids fall apart into more
// runs than are worth a statement each, or as `read_file_unresolved`.
Result<std::optional<std::shared_ptr<const FileHealthRead>>> read_file_runs(Connection& conn,
                                                                           const std::string& counted,
                                                                           std::int64_t file_id, std::int64_t refs) {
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
  NameTally names;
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
      VOSSIK_TRY(names.add(*open, 0, method));
    }
  }
  read->refs = refs;
  read->resolved = refs - counted_unresolved;
  if (read->resolved < 0 || read->resolved > ids - unresolved) return Answer();
  read->unresolved = names.take();
  return Answer(std::shared_ptr<const FileHealthRead>(std::move(read)));
}

Result<std::optional<std::shared_ptr<const FileHealthRead>>> read_file_unresolved(Connection& conn,
                                                                                 const std::string& counted,
                                                                                 std::int64_t file_id,
                                                                                 std::int64_t refs) {
  using Answer = std::optional<std::shared_ptr<const FileHealthRead>>;
  constexpr std::int64_t kOthersPassedOver = 1024;
  std::int64_t first = 0, last = 0;
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt ends,
                      sql::Stmt::prepare(conn, "SELECT (SELECT MIN(id) FROM refs INDEXED BY idx_refs_file WHERE "
                                               "file_id = ?1), (SELECT MAX(id) FROM refs INDEXED BY idx_refs_file "
                                               "WHERE file_id = ?1)"));
    VOSSIK_TRY(ends.bind_values(file_id));
    VOSSIK_TRY(ends.step());
    const bool none = ends.column_class(0) == sql::ColumnClass::Null || ends.column_class(1) == sql::ColumnClass::Null;
    first = ends.raw_i64(0);
    last = ends.raw_i64(1);
    VOSSIK_TRY(ends.step());
    if (none) return Answer();
  }
  NameTally names;
  std::int64_t unresolved = 0, others = 0, counted_unresolved = 0;
  auto read = std::make_shared<FileHealthRead>();
  {
    auto open = sql::Stmt::prepare(conn, "SELECT r.file_id = ?3, r.name, r.lang, r.kind = 'method_call', r.qualified "
                                         "= 1 AND r.qualifier IS NOT NULL, r.qualifier IS NOT NULL, (" +
                                             counted +
                                             ") FROM refs r INDEXED BY idx_refs_target WHERE r.target_id IS NULL AND "
                                             "r.id BETWEEN ?1 AND ?2");
    if (!open.ok()) return Answer();
    VOSSIK_TRY(open->bind_values(first, last, file_id));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, open->step());
      if (!row) break;
      if (open->raw_i64(0) == 0) {
        // Interleaved with other files' rows: past as many of theirs as
        // the file's own (and a margin), its runs are read instead.
        if (++others > unresolved + kOthersPassedOver) break;
        continue;
      }
      ++unresolved;
      if (open->raw_i64(6) == 0) continue;
      ++counted_unresolved;
      const bool method = open->raw_i64(3) != 0;
      const bool qualified = open->raw_i64(4) != 0;
      if (qualified) ++read->qualified;
      // As `read_file`: the reason reads the pool unless qualified with a
      // qualifier, or a method call with a receiver.
      if (qualified || (method && open->raw_i64(5) != 0)) continue;
      VOSSIK_TRY(names.add(*open, 1, method));
    }
  }
  if (others > unresolved + kOthersPassedOver) return read_file_runs(conn, counted, file_id, refs);
  read->refs = refs;
  read->resolved = refs - counted_unresolved;
  if (read->resolved < 0 || read->resolved > (last - first + 1) - unresolved - others) return Answer();
  read->unresolved = names.take();
  return Answer(std::shared_ptr<const FileHealthRead>(std::move(read)));
}

// A file the rollup counts, with its totals over the rows the filter keeps.
struct BusyFile {
  std::int64_t file_id = 0;
  std::int64_t refs = 0;
  std::int64_t changes = 0;
  std::string path;
};

// The `limit` files with the largest rollup totals (positive ones, of files
// the index lists), by total then path: what "SELECT ... FROM
// file_refs_rollup fr JOIN files f ... GROUP BY fr.file_id HAVING SUM(refs)
// > 0 ORDER BY SUM(refs) DESC, f.path LIMIT n" answers, without joining
// every file's row and sorting every path for the ties of a few: the
// rollup's rows are summed here, and only the files that can be among the
// first `limit` have their path read (the statement takes 52 ms at 35,000
// files). The rows come in file order within each generation, so the rows
// of one file are summed by sorting them by file only when there are
// several generations: summing them in a hash map by file takes 10 to 14 ms
// of a 15 to 22 ms read at 35,000 files.
Result<std::optional<std::vector<BusyFile>>> busiest_files(Connection& conn, const std::string& rollup_filter,
                                                          std::uint64_t limit) {
  using Answer = std::optional<std::vector<BusyFile>>;
  auto rows = sql::Stmt::prepare(conn, "SELECT file_id, refs, changes FROM file_refs_rollup" + rollup_filter);
  if (!rows.ok()) return Answer();
  struct Sum {
    std::int64_t file_id = 0;
    std::int64_t refs = 0;
    std::int64_t changes = 0;
  };
  std::vector<Sum> sums;
  bool in_file_order = true;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, rows->step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::int64_t file_id, rows->i64(0));
    VOSSIK_TRY_ASSIGN(std::int64_t refs, rows->i64(1));
    VOSSIK_TRY_ASSIGN(std::int64_t changes, rows->i64(2));
    if (!sums.empty() && file_id <= sums.back().file_id) in_file_order = false;
    sums.push_back({file_id, refs, changes});
  }
  if (!in_file_order) {
    std::sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.file_id < b.file_id; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (kept > 0 && sums[kept - 1].file_id == sums[i].file_id) {
        sums[kept - 1].refs += sums[i].refs;
        sums[kept - 1].changes += sums[i].changes;
      } else {
        sums[kept++] = sums[i];
      }
    }
    sums.resize(kept);
  }
  std::erase_if(sums, [](const Sum& f) { return f.refs <= 0; });
  std::sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.refs > b.refs; });
  // By total, a whole run of equal totals at a time, until `limit` files
  // are listed: the last run's paths decide which of it come first.
  VOSSIK_TRY_ASSIGN(sql::Stmt path, sql::Stmt::prepare(conn, "SELECT path FROM files WHERE id = ?1"));
  std::vector<BusyFile> listed;
  std::vector<bool> checked;  // the path is text, as a reader of it requires
  for (std::size_t i = 0; i < sums.size() && listed.size() < limit;) {
    const std::int64_t total = sums[i].refs;
    for (; i < sums.size() && sums[i].refs == total; ++i) {
      VOSSIK_TRY(path.bind_values(sums[i].file_id));
      VOSSIK_TRY_ASSIGN(bool found, path.step());
      if (!found) continue;
      listed.push_back({sums[i].file_id, sums[i].refs, sums[i].changes, path.raw_text(0)});
      checked.push_back(path.text(0).ok());
      VOSSIK_TRY(path.step());
    }
  }
  std::vector<std::size_t> order(listed.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (listed[a].refs != listed[b].refs) return listed[a].refs > listed[b].refs;
    return listed[a].path < listed[b].path;
  });
  if (order.size() > limit) order.resize(limit);
  std::vector<BusyFile> out;
  out.reserve(order.size());
  for (std::size_t k : order) {
    if (!checked[k]) return Error("a busy file's path is not text");
    out.push_back(std::move(listed[k]));
  }
  return Answer(std::move(out));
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
  auto top = busiest_files(conn, rollup_filter, limit);
  if (!top.ok() || !*top) return Answer();
  struct File {
    std::int64_t file_id;
    std::string path;
  };
  std::vector<File> files;
  std::unordered_map<std::int64_t, std::int64_t> counted_refs;  // by file, from the rollup
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::shared_ptr<const FileHealthRead>>> reads;
  for (BusyFile& f : **top) {
    counted_refs[f.file_id] = f.refs;
    reads[f.file_id] = {f.changes, kept.find(revision->incarnation, scope, f.file_id, f.changes)};
    files.push_back({f.file_id, std::move(f.path)});
  }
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
