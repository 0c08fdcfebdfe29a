/*
 * Remembers, for one snapshot key, the test role of symbols, the reference totals of files and a
 * file count per package. Each lookup first goes through `enter`, which empties the maps when the
 * key has changed, then takes what is kept and queries only the rest. The mutex is released while
 * a query runs, so another call may change the key meanwhile; results are stored only if the key
 * still matches. Without a key every lookup queries and nothing is stored.
 */
#include "analyses/graph/impact_memo_internal.hpp"

namespace vossik::daemon {

namespace {

// Past this many kept facts the memo starts again rather than grow with
// every symbol of a large index.
constexpr std::size_t kMaxKept = 1'000'000;
constexpr std::size_t kPathsPerStatement = 500;

Status totals_of_chunk(Connection& conn, const GenerationScope& scope, const std::vector<std::string>& paths,
                       std::unordered_map<std::string, RefTotals>& out) {
  std::vector<sql::Value> bound(paths.begin(), paths.end());
  // `total` counts a file's rows and `unresolved` those with a null target: 10 references, 3 of
  // them without a target, give 10 and 3.
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT f.path, COUNT(*), COALESCE(SUM(r.target_id IS NULL), 0) FROM refs "
                                             "r JOIN files f ON f.id = r.file_id WHERE f.path IN (" +
                                                 id_marks(bound.size()) +
                                                 ") AND r.kind NOT IN ('binding','import') AND r.reclassified = 0 " +
                                                 active_generation_clause(scope, "r.generation_id") + " GROUP BY f.path"));
  VOSSIK_TRY(st.bind(bound));
  // GROUP BY yields no row for such a file; the zero entry lets the caller keep it too and not ask
  // again.
  for (const std::string& path : paths) out.try_emplace(path);  // a file without counted references
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::string path, st.text(0));
    RefTotals totals;
    VOSSIK_TRY_ASSIGN(totals.total, st.u64(1));
    VOSSIK_TRY_ASSIGN(totals.unresolved, st.u64(2));
    out[path] = totals;
  }
  return {};
}

}  // namespace

std::optional<ImpactMemo::Key> ImpactMemo::enter(Connection& conn, const GenerationScope& scope) {
  const std::optional<Key> key = snapshot_key(conn, scope, 0);
  std::lock_guard lock(mu_);
  // Checked on entry only, so one call may grow the maps past the limit and the next one clears
  // them.
  if (key_ != key || roles_.size() + totals_.size() > kMaxKept) {
    roles_.clear();
    totals_.clear();
    packages_.clear();
    key_ = key;
  }
  return key;
}

Result<std::unordered_map<std::int64_t, bool>> ImpactMemo::test_roles(Connection& conn, const GenerationScope& scope,
                                                                      const std::vector<std::int64_t>& ids) {
  const std::optional<Key> key = enter(conn, scope);
  std::unordered_map<std::int64_t, bool> out;
  std::vector<std::int64_t> missing;
  {
    std::lock_guard lock(mu_);
    for (std::int64_t id : ids) {
      // The key is compared again because the lock was free since `enter`; on a mismatch every id
      // counts as missing.
      auto kept = key && key_ == key ? roles_.find(id) : roles_.end();
      if (kept == roles_.end()) {
        missing.push_back(id);
      } else if (kept->second) {
        // A kept entry without a value means the id was queried before and had no row: it is left
        // out of the result, as a fresh query would do, and not queried again.
        out.emplace(id, *kept->second);
      }
    }
  }
  if (missing.empty()) return out;
  VOSSIK_TRY_ASSIGN(auto fresh, classify_test_role(conn, scope, missing));
  std::lock_guard lock(mu_);
  symbols_asked_ += missing.size();
  if (key && key_ == key) {
    for (std::int64_t id : missing) {
      auto found = fresh.find(id);
      roles_.insert_or_assign(id, found == fresh.end() ? std::nullopt : std::optional<bool>(found->second));
    }
  }
  // Comes after the storing loop, since `merge` moves entries out of `fresh`.
  out.merge(fresh);
  return out;
}

Result<RefTotals> ImpactMemo::ref_totals(Connection& conn, const GenerationScope& scope,
                                         const std::set<std::string>& paths) {
  const std::optional<Key> key = enter(conn, scope);
  RefTotals sum;
  std::vector<std::string> missing;
  {
    std::lock_guard lock(mu_);
    for (const std::string& path : paths) {
      auto kept = key && key_ == key ? totals_.find(path) : totals_.end();
      if (kept == totals_.end()) {
        missing.push_back(path);
      } else {
        sum.total += kept->second.total;
        sum.unresolved += kept->second.unresolved;
      }
    }
  }
  std::unordered_map<std::string, RefTotals> fresh;
  for (std::size_t at = 0; at < missing.size(); at += kPathsPerStatement) {
    std::vector<std::string> chunk(missing.begin() + static_cast<std::ptrdiff_t>(at),
                                   missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), at + kPathsPerStatement)));
    // A failing chunk returns before anything is stored, so totals from earlier chunks are dropped
    // as well.
    VOSSIK_TRY(totals_of_chunk(conn, scope, chunk, fresh));
  }
  std::lock_guard lock(mu_);
  files_asked_ += missing.size();
  // `fresh` has an entry for every missing path, so each path is added once, here or from the kept
  // totals: a kept 10/3 and a fresh 4/1 sum to 14/4.
  for (auto& [path, totals] : fresh) {
    sum.total += totals.total;
    sum.unresolved += totals.unresolved;
    if (key && key_ == key) totals_.insert_or_assign(path, totals);
  }
  return sum;
}

Result<std::uint64_t> ImpactMemo::package_test_role_files(Connection& conn, const GenerationScope& scope,
                                                         const std::string& package,
                                                         const std::function<Result<std::uint64_t>()>& count) {
  const std::optional<Key> key = enter(conn, scope);
  {
    std::lock_guard lock(mu_);
    if (key && key_ == key) {
      auto kept = packages_.find(package);
      if (kept != packages_.end()) return kept->second;
    }
  }
  // Runs without the lock, so two first askers may both count; a failure returns here and is not
  // kept.
  VOSSIK_TRY_ASSIGN(std::uint64_t files, count());
  std::lock_guard lock(mu_);
  if (key && key_ == key) packages_.insert_or_assign(package, files);
  return files;
}

std::uint64_t ImpactMemo::symbols_asked() const {
  std::lock_guard lock(mu_);
  return symbols_asked_;
}

std::uint64_t ImpactMemo::files_asked() const {
  std::lock_guard lock(mu_);
  return files_asked_;
}

}  // namespace vossik::daemon
