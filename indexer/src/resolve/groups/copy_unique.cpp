// Tier 1's uniqueness within the referring file's own copy of a tree.
//
// The unique-candidate rules ask for one definition of the name in its pool,
// counted over the whole project. With copies of one tree side by side
// (vendored copies, services with the same package layout) each copy's own
// definition makes the count n, and nothing is unique any more: on two
// copies of the mixed corpus 48,474 references that one copy binds by these
// rules stayed unbound in copy a. Here a pool of a few definitions whose
// files may be twins is read as the copy rule reads a list of definers
// (`CopyPreference::ListOf::kDefiners`): the definitions in other copies go
// where the referring file's copy holds one of its own, and a group left
// with one definition gets it as `resolve_stats.copy_id`, which tier 1
// decides as it decides a unique candidate. The count itself stays: the
// tiers after tier 1 decide what tier 1 leaves as they did.
#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "db/chunked_insert_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/imports/definition_shapes_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// One pool (name, language, class) whose definers may be twins.
struct PoolList {
  std::string name;
  std::string lang;
  std::int64_t pool_class = 0;
  std::int64_t n = 0;  // the pool's definitions
  DefinerFiles definers;
};

db::IndexResult<std::vector<PoolList>> twin_pools(Pass& pass, const CopyPreference& copies) {
  VOSSIK_TRY_ASSIGN(const AdmittedContributions exported, admitted_contributions(pass, "exported_candidate"));
  std::vector<PoolList> out;
  PoolList current;
  bool open = false;
  const auto close = [&]() {
    if (!open) return;
    open = false;
    std::int64_t sum = 0;
    for (std::int64_t d : current.definers.defs) sum += d;
    // Files of the pool come in file order from the buckets; a bucket of
    // another contribution is not among the pool's definitions.
    if (sum == current.n && copies.may_hold_twins(current.definers.files)) out.push_back(std::move(current));
    current = PoolList{};
  };
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT p.name, p.lang, p.pool_class, p.candidate_n, b.file_id, b.exported_n, b.exported_id, b.contribution_id\n"
      "  FROM temp.exported_pools p\n"
      "  CROSS JOIN temp.symbol_buckets b ON b.name = p.name AND b.lang = p.lang AND b.pool_class = p.pool_class\n"
      " WHERE p.candidate_n BETWEEN 2 AND " + std::to_string(kCopyUniqueMax) + " AND b.exported_n > 0\n"
      " ORDER BY p.name, p.lang, p.pool_class, b.file_id",
      [&](const db::Statement& row) {
        if (!admits(exported, row.column_optional_int64(7))) return;
        std::string name = row.column_text(0);
        std::string lang = row.column_text(1);
        const std::int64_t pool_class = row.column_int64(2);
        if (!open || name != current.name || lang != current.lang || pool_class != current.pool_class) {
          close();
          current.name = std::move(name);
          current.lang = std::move(lang);
          current.pool_class = pool_class;
          current.n = row.column_int64(3);
          open = true;
        }
        current.definers.add(row.column_int64(4), row.column_int64(5), row.column_int64(6));
      }));
  close();
  return out;
}

}  // namespace

db::IndexStatus narrow_unique_by_copy(Pass& pass) {
  PartTimes parts;
  CopyPreference read_here;
  VOSSIK_TRY_ASSIGN(const CopyPreference* copies, code_file_copies(pass, read_here));
  VOSSIK_TRY_ASSIGN(const std::vector<PoolList> lists, twin_pools(pass, *copies));
  parts.done("pools");
  if (lists.empty()) return {};

  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.copy_twin_pools;\n"
      "CREATE TEMP TABLE copy_twin_pools (name TEXT NOT NULL, lang TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  n INTEGER NOT NULL, list INTEGER NOT NULL, PRIMARY KEY (name, lang, pool_class)) WITHOUT ROWID;"));
  static const db::ChunkedInsert list_insert(
      "INSERT INTO temp.copy_twin_pools (name, lang, pool_class, n, list) VALUES ", 5, {64, 1});
  VOSSIK_TRY(list_insert.run(pass.conn, lists.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, lists[i].name));
    VOSSIK_TRY(st.bind(p + 1, lists[i].lang));
    VOSSIK_TRY(st.bind(p + 2, lists[i].pool_class));
    VOSSIK_TRY(st.bind(p + 3, lists[i].n));
    return st.bind(p + 4, static_cast<std::int64_t>(i));
  }));

  // The groups each list decides, by list and then by the referring file's
  // directory: the drops are worked out once per (list, directory). Only a
  // group whose file adds no private definition of its own counts the pool
  // alone.
  struct Group {
    std::int64_t file;
    std::int64_t qualified;
    std::int64_t recv_unproven;
  };
  // The directories are views into the paths `copies` holds.
  std::map<std::pair<std::int64_t, std::string_view>, std::vector<Group>> groups;
  VOSSIK_TRY(pass.conn.for_each_row(
      // One scan of the statistics, each row looking its pool up by key (the
      // other way round scanned them once per pool).
      "SELECT t.list, st.file_id, st.qualified, st.recv_unproven FROM temp.resolve_stats st\n"
      "  CROSS JOIN temp.copy_twin_pools t ON t.name = st.name AND t.lang = st.lang AND t.pool_class = st.pool_class\n"
      " WHERE st.candidate_n BETWEEN 2 AND " + std::to_string(kCopyUniqueMax) + " AND st.candidate_n = t.n",
      [&](const db::Statement& row) {
        const std::int64_t file = row.column_int64(1);
        groups[{row.column_int64(0), copies->directory_of(file)}].push_back(
            Group{file, row.column_int64(2), row.column_int64(3)});
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.copy_twin_pools;"));
  parts.done("groups");

  struct Unique {
    std::size_t list;
    Group group;
    std::int64_t sid;
  };
  std::vector<Unique> rows;
  VOSSIK_TRY_ASSIGN(DefinitionShapes shapes, DefinitionShapes::open(pass.conn));
  std::vector<std::int64_t> kept;
  // Most pools are asked from one directory or none (two copies of the
  // mixed corpus: 575,830 pools, 374,186 of their directories), so each
  // candidate's path is looked up per directory rather than read once per
  // pool (`CopyPreference::candidates_of`).
  for (auto& [at, members] : groups) {
    VOSSIK_TRY(stop_point(pass));
    const auto index = static_cast<std::size_t>(at.first);
    const PoolList& list = lists[index];
    const CopyPreference::DirectoryDrops drops =
        copies->directory_drops(at.second, {}, list.definers.files, CopyPreference::ListOf::kDefiners);
    if (drops.drops.empty()) continue;
    // A file's groups (proven and unproven receivers, qualified or not) keep
    // the same definitions.
    std::sort(members.begin(), members.end(), [](const Group& a, const Group& b) { return a.file < b.file; });
    std::optional<std::int64_t> decided_file;
    std::optional<std::int64_t> decided;
    for (const Group& g : members) {
      if (decided_file != g.file) {
        decided_file = g.file;
        kept = list.definers.files;
        VOSSIK_TRY(keep_own_definers(*copies, drops, g.file, list.definers, shapes, kept));
        decided = list.definers.only(kept);
      }
      if (decided) rows.push_back(Unique{index, g, *decided});
    }
  }
  parts.done("decide");
  std::size_t asked = 0;
  for (const auto& [at, members] : groups) asked += members.size();
  const auto report = [&] {
    VOSSIK_DEBUG(kTarget, "tier 1 uniqueness within a copy", log::field("pools", lists.size()),
                 log::field("directories", groups.size()), log::field("groups", asked),
                 log::field("decided", rows.size()), log::field("parts_ms", parts.text()));
  };
  if (rows.empty()) {
    report();
    return {};
  }
  // In the statistics' key order, each row found by its key: joining a
  // table of them took 2.4 s on two copies of the mixed corpus.
  std::sort(rows.begin(), rows.end(), [&](const Unique& a, const Unique& b) {
    if (a.group.file != b.group.file) return a.group.file < b.group.file;
    if (const int c = lists[a.list].name.compare(lists[b.list].name); c != 0) return c < 0;
    return std::tie(lists[a.list].pool_class, a.group.qualified, a.group.recv_unproven) <
           std::tie(lists[b.list].pool_class, b.group.qualified, b.group.recv_unproven);
  });
  VOSSIK_TRY_ASSIGN(db::Statement put,
                    pass.conn.prepare("UPDATE temp.resolve_stats SET copy_id = ?6 WHERE file_id = ?1 AND name = ?2\n"
                                      "   AND pool_class = ?3 AND qualified = ?4 AND recv_unproven = ?5"));
  for (const Unique& u : rows) {
    VOSSIK_TRY(put.bind_all(u.group.file, lists[u.list].name, lists[u.list].pool_class, u.group.qualified,
                            u.group.recv_unproven, u.sid));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  parts.done("write");
  report();
  return {};
}

}  // namespace vossik::indexer::resolve
