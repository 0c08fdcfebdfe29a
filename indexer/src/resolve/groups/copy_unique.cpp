// Tier 1's uniqueness within the referring file's own copy of a tree.
//
// The unique-candidate rules ask for one definition of the name in its pool,
// counted over the whole project. With copies of one tree side by side
// (vendored copies, services with the same package layout) each copy's own
// definition makes the count n, and nothing is unique any more: on two
// copies of the mixed corpus 48,474 references that one copy binds by these
// rules would stay unbound in copy a. Here a pool of a few definitions whose
// files may be twins is read as the copy rule reads a list of definers
// (`CopyPreference::ListOf::kDefiners`): the definitions in other copies go
// where the referring file's copy holds one of its own, and a group left
// with one definition gets it as `resolve_stats.copy_id`, which tier 1
// decides as it decides a unique candidate. The count itself stays: the
// tiers after tier 1 decide what tier 1 leaves as they did.
#include <algorithm>
#include <cstdint>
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

// The pools (name, language, class) whose definers may be twins, in one flat
// store: at four copies of the mixed corpus there are 545,410 of them, and
// this stage is the highest point of the whole index's memory: flat, it tops
// at 898 MiB against 1,035 MiB with two strings and three vectors a pool.
class TwinPools {
 public:
  std::size_t size() const { return pools_.size(); }
  std::string_view name(std::size_t i) const { return std::string_view(names_).substr(pools_[i].name_at, pools_[i].name_size); }
  std::string_view lang(std::size_t i) const { return langs_[pools_[i].lang]; }
  std::int64_t pool_class(std::size_t i) const { return pools_[i].pool_class; }
  std::int64_t n(std::size_t i) const { return pools_[i].n; }
  // Pool `i`'s definers into `out`.
  void definers(std::size_t i, DefinerFiles& out) const {
    const std::size_t from = pools_[i].first;
    const std::size_t to = i + 1 < pools_.size() ? pools_[i + 1].first : files_.size();
    out.files.assign(files_.begin() + static_cast<std::ptrdiff_t>(from), files_.begin() + static_cast<std::ptrdiff_t>(to));
    out.defs.assign(defs_.begin() + static_cast<std::ptrdiff_t>(from), defs_.begin() + static_cast<std::ptrdiff_t>(to));
    out.sids.assign(sids_.begin() + static_cast<std::ptrdiff_t>(from), sids_.begin() + static_cast<std::ptrdiff_t>(to));
  }
  void add(std::string_view name, std::string_view lang, std::int64_t pool_class, std::int64_t n,
           const DefinerFiles& definers) {
    std::uint16_t l = 0;
    while (l < langs_.size() && langs_[l] != lang) ++l;
    if (l == langs_.size()) langs_.emplace_back(lang);
    pools_.push_back(Pool{names_.size(), static_cast<std::uint32_t>(name.size()), l, static_cast<std::int32_t>(pool_class),
                          static_cast<std::int32_t>(n), files_.size()});
    names_.append(name);
    files_.insert(files_.end(), definers.files.begin(), definers.files.end());
    defs_.insert(defs_.end(), definers.defs.begin(), definers.defs.end());
    sids_.insert(sids_.end(), definers.sids.begin(), definers.sids.end());
  }

 private:
  struct Pool {
    std::size_t name_at;
    std::uint32_t name_size;
    std::uint16_t lang;
    std::int32_t pool_class;
    std::int32_t n;       // the pool's definitions, at most kCopyUniqueMax
    std::size_t first;    // its first definer in the columns below
  };
  std::string names_;
  std::vector<std::string> langs_;
  std::vector<Pool> pools_;
  // The definers of every pool, pool after pool (as `DefinerFiles` holds one's).
  std::vector<std::int64_t> files_;
  std::vector<std::int64_t> defs_;
  std::vector<std::int64_t> sids_;
};

db::IndexResult<TwinPools> twin_pools(Pass& pass, const CopyPreference& copies) {
  VOSSIK_TRY_ASSIGN(const AdmittedContributions exported, admitted_contributions(pass, "exported_candidate"));
  TwinPools out;
  std::string name, lang;
  std::int64_t pool_class = 0, n = 0;
  DefinerFiles definers;
  bool open = false;
  const auto close = [&]() {
    if (!open) return;
    open = false;
    std::int64_t sum = 0;
    for (std::int64_t d : definers.defs) sum += d;
    // Files of the pool come in file order from the buckets; a bucket of
    // another contribution is not among the pool's definitions.
    if (sum == n && copies.may_hold_twins(definers.files)) out.add(name, lang, pool_class, n, definers);
    definers.files.clear();
    definers.defs.clear();
    definers.sids.clear();
  };
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT p.name, p.lang, p.pool_class, p.candidate_n, b.file_id, b.exported_n, b.exported_id, b.contribution_id\n"
      "  FROM temp.exported_pools p\n"
      "  CROSS JOIN temp.symbol_buckets b ON b.name = p.name AND b.lang = p.lang AND b.pool_class = p.pool_class\n"
      " WHERE p.candidate_n BETWEEN 2 AND " + std::to_string(kCopyUniqueMax) + " AND b.exported_n > 0\n"
      " ORDER BY p.name, p.lang, p.pool_class, b.file_id",
      [&](const db::Statement& row) {
        if (!admits(exported, row.column_optional_int64(7))) return;
        std::string row_name = row.column_text(0);
        std::string row_lang = row.column_text(1);
        const std::int64_t row_class = row.column_int64(2);
        if (!open || row_name != name || row_lang != lang || row_class != pool_class) {
          close();
          name = std::move(row_name);
          lang = std::move(row_lang);
          pool_class = row_class;
          n = row.column_int64(3);
          open = true;
        }
        definers.add(row.column_int64(4), row.column_int64(5), row.column_int64(6));
      }));
  close();
  return out;
}

}  // namespace

db::IndexStatus narrow_unique_by_copy(Pass& pass) {
  PartTimes parts;
  CopyPreference read_here;
  VOSSIK_TRY_ASSIGN(const CopyPreference* copies, code_file_copies(pass, read_here));
  VOSSIK_TRY_ASSIGN(const TwinPools pools, twin_pools(pass, *copies));
  parts.done("pools");
  if (pools.size() == 0) return {};

  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.copy_twin_pools;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE copy_twin_pools (name TEXT NOT NULL, lang TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  n INTEGER NOT NULL, list INTEGER NOT NULL, PRIMARY KEY (name, lang, pool_class)) WITHOUT ROWID;"));
  static const db::ChunkedInsert list_insert(
      "INSERT INTO temp.copy_twin_pools (name, lang, pool_class, n, list) VALUES ", 5, {64, 1});
  VOSSIK_TRY(list_insert.run(pass.conn, pools.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, pools.name(i)));
    VOSSIK_TRY(st.bind(p + 1, pools.lang(i)));
    VOSSIK_TRY(st.bind(p + 2, pools.pool_class(i)));
    VOSSIK_TRY(st.bind(p + 3, pools.n(i)));
    return st.bind(p + 4, static_cast<std::int64_t>(i));
  }));

  // The groups each list decides, sorted by list, by the referring file's
  // directory and by file: the drops are worked out once per (list,
  // directory). Only a group whose file adds no private definition of its
  // own counts the pool alone. One row each (a map of directories with a
  // vector of groups each took about three times the room).
  struct Asked {
    std::uint32_t list;
    std::int8_t qualified;
    std::int8_t recv_unproven;
    std::string_view dir;  // a view into the paths `copies` holds
    std::int64_t file;
  };
  std::vector<Asked> asked;
  VOSSIK_TRY(pass.conn.for_each_row(
      // One scan of the statistics, each row looking its pool up by key (the
      // other way round scanned them once per pool).
      "SELECT t.list, st.file_id, st.qualified, st.recv_unproven FROM temp.resolve_stats st\n"
      "  CROSS JOIN temp.copy_twin_pools t ON t.name = st.name AND t.lang = st.lang AND t.pool_class = st.pool_class\n"
      " WHERE st.candidate_n BETWEEN 2 AND " + std::to_string(kCopyUniqueMax) + " AND st.candidate_n = t.n",
      [&](const db::Statement& row) {
        const std::int64_t file = row.column_int64(1);
        asked.push_back(Asked{static_cast<std::uint32_t>(row.column_int64(0)), static_cast<std::int8_t>(row.column_int64(2)),
                              static_cast<std::int8_t>(row.column_int64(3)), copies->directory_of(file), file});
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.copy_twin_pools;"));
  std::sort(asked.begin(), asked.end(), [](const Asked& a, const Asked& b) {
    if (a.list != b.list) return a.list < b.list;
    if (const int c = a.dir.compare(b.dir); c != 0) return c < 0;
    return a.file < b.file;
  });
  parts.done("groups");

  struct Unique {
    std::uint32_t list;
    std::int8_t qualified;
    std::int8_t recv_unproven;
    std::int64_t file;
    std::int64_t sid;
  };
  std::vector<Unique> rows;
  VOSSIK_TRY_ASSIGN(DefinitionShapes shapes, DefinitionShapes::open(pass.conn));
  std::vector<std::int64_t> kept;
  DefinerFiles definers;
  std::size_t directories = 0;
  // Most pools are asked from one directory or none (two copies of the
  // mixed corpus: 575,830 pools, 374,186 of their directories), so each
  // candidate's path is looked up per directory rather than read once per
  // pool (`CopyPreference::candidates_of`).
  for (std::size_t run = 0; run < asked.size();) {
    VOSSIK_TRY(stop_point(pass));
    std::size_t end = run + 1;
    while (end < asked.size() && asked[end].list == asked[run].list && asked[end].dir == asked[run].dir) ++end;
    ++directories;
    const std::uint32_t list = asked[run].list;
    if (run == 0 || asked[run - 1].list != list) pools.definers(list, definers);
    const CopyPreference::DirectoryDrops drops =
        copies->directory_drops(asked[run].dir, {}, definers.files, CopyPreference::ListOf::kDefiners);
    if (!drops.drops.empty()) {
      // A file's groups (proven and unproven receivers, qualified or not)
      // keep the same definitions.
      std::optional<std::int64_t> decided_file;
      std::optional<std::int64_t> decided;
      for (std::size_t i = run; i < end; ++i) {
        const Asked& g = asked[i];
        if (decided_file != g.file) {
          decided_file = g.file;
          kept = definers.files;
          VOSSIK_TRY(keep_own_definers(*copies, drops, g.file, definers, shapes, kept));
          decided = definers.only(kept);
        }
        if (decided) rows.push_back(Unique{list, g.qualified, g.recv_unproven, g.file, *decided});
      }
    }
    run = end;
  }
  parts.done("decide");
  const std::size_t groups = asked.size();
  std::vector<Asked>().swap(asked);
  const auto report = [&] {
    VOSSIK_DEBUG(kTarget, "tier 1 uniqueness within a copy", log::field("pools", pools.size()),
                 log::field("directories", directories), log::field("groups", groups),
                 log::field("decided", rows.size()), log::field("parts_ms", parts.text()));
  };
  if (rows.empty()) {
    report();
    return {};
  }
  // In the statistics' key order, each row found by its key: joining a
  // table of them takes 2.4 s on two copies of the mixed corpus.
  std::sort(rows.begin(), rows.end(), [&](const Unique& a, const Unique& b) {
    if (a.file != b.file) return a.file < b.file;
    if (const int c = pools.name(a.list).compare(pools.name(b.list)); c != 0) return c < 0;
    return std::make_tuple(pools.pool_class(a.list), a.qualified, a.recv_unproven) <
           std::make_tuple(pools.pool_class(b.list), b.qualified, b.recv_unproven);
  });
  VOSSIK_TRY_ASSIGN(db::Statement put,
                    pass.conn.prepare("UPDATE temp.resolve_stats SET copy_id = ?6 WHERE file_id = ?1 AND name = ?2\n"
                                      "   AND pool_class = ?3 AND qualified = ?4 AND recv_unproven = ?5"));
  for (const Unique& u : rows) {
    VOSSIK_TRY(put.bind_all(u.file, pools.name(u.list), pools.pool_class(u.list), std::int64_t{u.qualified},
                            std::int64_t{u.recv_unproven}, u.sid));
    VOSSIK_TRY(put.run());
    put.reset();
  }
  parts.done("write");
  report();
  return {};
}

}  // namespace vossik::indexer::resolve
