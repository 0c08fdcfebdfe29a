// Stage "setup_groups_buckets_stats": the groups of unresolved references,
// the candidate buckets per file, the project-wide exported pools and the
// per-group candidate statistics that tiers 1 to 3 decide from.
//
// The groups and buckets are counted in C++ from one scan of `refs` and one
// of `symbols`: grouping millions of rows through SQLite's sorter, with a
// dozen aggregates per bucket, took most of the stage. The rows written are
// those of the grouping statements they replace. Each file's rows are
// aggregated when the scan leaves the file and written out at once (a file
// met again later merges into what it wrote), and the statistics are made
// from the written tables read back in key order: what the stage holds in
// memory is one file's rows and the project-wide pools, not every group and
// bucket of the project (2.5 million groups of the mixed corpus held about
// 400 MB).
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/chunked_insert_internal.hpp"
#include "resolve/groups/file_runs_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/pass_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

const std::string kCreateTables =
    "DROP TABLE IF EXISTS temp.resolve_stats;\n"
    "DROP TABLE IF EXISTS temp.resolve_decisions; DROP TABLE IF EXISTS temp.symbol_buckets;\n"
    "DROP TABLE IF EXISTS temp.exported_pools; DROP TABLE IF EXISTS temp.own_import_refused;\n" +
    std::string(table::kSymbolBuckets.create) + "\n" +
    std::string(table::kExportedPools.create) + "\n" +
    std::string(table::kResolveStats.create) + "\n" +
    std::string(table::kResolveDecisions.create) + "\n" +
    std::string(table::kOwnImportRefused.create) + "\n"
    // The groups, each with its language (the decisions are made per group;
    // a scoped pass's buckets read the groups' names).
    "DROP TABLE IF EXISTS temp.group_sizes;\n" +
    std::string(table::kGroupSizes.create);

// A file's rows come from exactly one producer, so its references speak one
// language and its symbols one language and one contribution. A file that
// breaks this would merge two producers' groups; the pass fails instead,
// naming the file.
db::IndexError split_file_error(db::Connection& conn, std::int64_t file_id) {
  auto path = conn.query_text("SELECT path FROM files WHERE id = ?1", file_id);
  const std::string name = path.ok() ? *path : "file id " + std::to_string(file_id);
  return db::IndexError::integrity("the rows of " + name +
                                   " come from more than one producer or language; a file is resolved only when "
                                   "one producer extracted all of it");
}

// The few language texts of the rows, each held once.
class Langs {
 public:
  std::uint32_t id(std::string_view text) {
    if (last_ < texts_.size() && texts_[last_] == text) return last_;
    for (std::uint32_t i = 0; i < texts_.size(); ++i) {
      if (texts_[i] == text) return last_ = i;
    }
    texts_.emplace_back(text);
    return last_ = static_cast<std::uint32_t>(texts_.size() - 1);
  }
  const std::string& text(std::uint32_t id) const { return texts_[id]; }
  // The order of SQLite's BINARY collation.
  int compare(std::uint32_t a, std::uint32_t b) const { return a == b ? 0 : texts_[a].compare(texts_[b]); }

 private:
  std::vector<std::string> texts_;
  std::uint32_t last_ = 0;
};

// --- groups ------------------------------------------------------------------------

// One group of unresolved references: (file, name, pool class, qualified,
// unproven receiver), its language and how many references it holds.
struct Group {
  std::int64_t file_id = 0;
  std::string name;
  std::int64_t pool_class = 0;
  std::int64_t qualified = 0;
  std::int64_t recv_unproven = 0;
  std::uint32_t lang = 0;
  std::int64_t n = 0;
};

bool group_less(const Group& a, const Group& b) {
  if (a.file_id != b.file_id) return a.file_id < b.file_id;
  if (const int c = a.name.compare(b.name); c != 0) return c < 0;
  if (a.pool_class != b.pool_class) return a.pool_class < b.pool_class;
  if (a.qualified != b.qualified) return a.qualified < b.qualified;
  return a.recv_unproven < b.recv_unproven;
}

db::IndexError group_key_error() {
  return db::IndexError::sqlite(SQLITE_CONSTRAINT_PRIMARYKEY,
                                "UNIQUE constraint failed: group_sizes.file_id, group_sizes.name, group_sizes.pool_class,"
                                " group_sizes.qualified, group_sizes.recv_unproven");
}

// A group key met with a second language fails the pass: one producer per
// file means one language per file.
db::IndexError two_languages_error(Pass& pass) {
  auto file = pass.conn.query_int64(
      "SELECT refs.file_id FROM refs WHERE " + pass.unresolved() + " " + pass.scope_filter +
      " GROUP BY refs.file_id HAVING COUNT(DISTINCT " + pass.lang_expr + ") > 1 LIMIT 1");
  if (!file.ok()) return group_key_error();
  return split_file_error(pass.conn, *file);
}

// Rows written in chunks of this many, whatever the files they come from.
constexpr std::size_t kFlushRows = 16384;

// The names of the groups, each with the languages it is met in (a bit per
// language id; a language past the bits opens every name to all of them).
// Every reader of the buckets and pools joins them to a group, or to what
// was counted from the groups, by name and language: a full pass builds
// buckets only for these, as a scoped pass does from temp.group_sizes.
class GroupNames {
 public:
  void add(std::string_view name, std::uint32_t lang) {
    if (lang >= 64) {
      all_ = true;
      return;
    }
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(std::string(name), 0).first;
    it->second |= std::uint64_t{1} << lang;
  }
  bool holds(std::string_view name, std::uint32_t lang) const {
    if (all_) return true;
    const auto it = names_.find(name);
    return it != names_.end() && (lang >= 64 || (it->second & (std::uint64_t{1} << lang)) != 0);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> names_;
  bool all_ = false;
};

// The groups of the scan, written to temp.group_sizes as each file's rows
// end. A key written again (a file met twice) adds its count; a second
// language for it makes the write fail.
// `admit`: the contributions admitted as same-file candidates.
// `names`, when given, gathers the names of the groups written.
db::IndexStatus write_groups(Pass& pass, const AdmittedContributions& admit, Langs& langs, GroupNames* names) {
  // NOT INDEXED: a sequential scan beats reading most of `refs` row by row
  // through the file index (a scoped pass still reaches its references by rowid).
  const std::string sql =
      "SELECT refs.file_id, refs.name, " + pass.pool_class_expr + ", refs.qualified, " + pass.recv_proof_expr + ", " +
      pass.lang_expr + ", " + (admit ? "refs.contribution_id" : "NULL") + "\n  FROM refs NOT INDEXED\n WHERE " +
      pass.unresolved() + " " + pass.scope_filter +
      "\n   AND refs.kind != 'binding' AND (refs.qualified = 0 OR " + pass.qualifier_expr + " IS NULL)";
  static const db::ChunkedInsert insert(
      "INSERT INTO temp.group_sizes (file_id, name, pool_class, qualified, recv_unproven, lang, n) VALUES ", 7, {64, 1},
      "\nON CONFLICT (file_id, name, pool_class, qualified, recv_unproven)"
      " DO UPDATE SET n = n + excluded.n, lang = CASE WHEN lang = excluded.lang THEN lang END");
  bool lang_missing = false;
  db::IndexStatus failure;
  auto groups = file_run_stream<Group>(
      group_less,
      [](Group& into, const Group& from) {
        into.n += from.n;
        return into.lang == from.lang;
      },
      [&](const std::vector<Group>& ready) {
        if (!failure.ok()) return;
        if (names != nullptr) {
          // A file's groups come sorted by name: each name once per file.
          const Group* last = nullptr;
          for (const Group& g : ready) {
            if (last == nullptr || last->file_id != g.file_id || last->name != g.name || last->lang != g.lang)
              names->add(g.name, g.lang);
            last = &g;
          }
        }
        failure = insert.run(pass.conn, ready.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
          const Group& g = ready[i];
          VOSSIK_TRY(st.bind(p, g.file_id));
          VOSSIK_TRY(st.bind_static(p + 1, g.name));
          VOSSIK_TRY(st.bind(p + 2, g.pool_class));
          VOSSIK_TRY(st.bind(p + 3, g.qualified));
          VOSSIK_TRY(st.bind(p + 4, g.recv_unproven));
          VOSSIK_TRY(st.bind_static(p + 5, langs.text(g.lang)));
          return st.bind(p + 6, g.n);
        });
      },
      kFlushRows);
  VOSSIK_TRY(pass.conn.for_each_row(sql, [&](const db::Statement& row) {
    if (!admits(admit, row.column_optional_int64(6))) return;
    if (row.is_null(5)) lang_missing = true;
    groups.add(Group{row.column_int64(0), std::string(row.column_text_view(1)), row.column_int64(2), row.column_int64(3),
                     row.column_int64(4), langs.id(row.column_text_view(5)), 1});
  }));
  const bool merged = groups.finish();
  if (lang_missing) return db::IndexError::sqlite(SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: group_sizes.lang");
  if (!merged) return two_languages_error(pass);
  // A key met again in another language fails the NOT NULL of its language.
  if (!failure.ok() && failure.error().primary_code() == SQLITE_CONSTRAINT) return two_languages_error(pass);
  return failure;
}

// --- buckets -----------------------------------------------------------------------

constexpr int kPoolClasses = 3;

// The definitions of one class in a bucket, exported and private; an id is
// meaningful only beside a non-zero count.
struct ClassCounts {
  std::int64_t exported_n = 0;
  std::int64_t exported_id = 0;
  std::int64_t private_n = 0;
  std::int64_t private_id = 0;

  std::int64_t all_n() const { return exported_n + private_n; }
  std::int64_t any_id() const {
    if (exported_n == 0) return private_id;
    return private_n == 0 ? exported_id : std::min(exported_id, private_id);
  }
  void add(const ClassCounts& o) {
    if (o.exported_n > 0) exported_id = exported_n == 0 ? o.exported_id : std::min(exported_id, o.exported_id);
    if (o.private_n > 0) private_id = private_n == 0 ? o.private_id : std::min(private_id, o.private_id);
    exported_n += o.exported_n;
    private_n += o.private_n;
  }
};

// The candidate definitions of one name in one file, by language and
// contribution, for each pool class: class 0 admits every kind, class 1 only
// methods, class 2 everything but fields.
struct Bucket {
  std::int64_t file_id = 0;
  std::string name;
  std::uint32_t lang = 0;
  std::int64_t contribution_id = 0;
  std::array<ClassCounts, kPoolClasses> classes{};
};

bool bucket_less(const Langs& langs, const Bucket& a, const Bucket& b) {
  if (a.file_id != b.file_id) return a.file_id < b.file_id;
  if (const int c = a.name.compare(b.name); c != 0) return c < 0;
  if (const int c = langs.compare(a.lang, b.lang); c != 0) return c < 0;
  return a.contribution_id < b.contribution_id;
}

// --- pools ---------------------------------------------------------------------------

// The exported definitions of one (name, language, class) across the
// project, summed over the buckets as they are written.
struct PoolKey {
  std::string name;
  std::uint32_t lang;
  int pool_class;
  bool operator==(const PoolKey&) const = default;
};
struct PoolKeyHash {
  std::size_t operator()(const PoolKey& k) const {
    return std::hash<std::string>{}(k.name) ^ (std::hash<std::uint64_t>{}((std::uint64_t{k.lang} << 2) | k.pool_class) *
                                               0x9e3779b97f4a7c15ULL);
  }
};
struct PoolCount {
  std::int64_t candidate_n = 0;
  std::int64_t candidate_id = 0;
};
using Pools = std::unordered_map<PoolKey, PoolCount, PoolKeyHash>;

db::IndexStatus insert_pools(Pass& pass, const Pools& pools, const Langs& langs) {
  // In key order: inserted at random the table's b-tree took seconds.
  std::vector<const Pools::value_type*> rows;
  rows.reserve(pools.size());
  for (const auto& entry : pools) rows.push_back(&entry);
  std::sort(rows.begin(), rows.end(), [&langs](const Pools::value_type* a, const Pools::value_type* b) {
    if (const int c = a->first.name.compare(b->first.name); c != 0) return c < 0;
    if (const int c = langs.compare(a->first.lang, b->first.lang); c != 0) return c < 0;
    return a->first.pool_class < b->first.pool_class;
  });
  static const db::ChunkedInsert insert(
      "INSERT INTO temp.exported_pools (name, lang, pool_class, candidate_n, candidate_id) VALUES ", 5, {64, 1});
  return insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    const auto& [key, count] = *rows[i];
    VOSSIK_TRY(st.bind_static(p, key.name));
    VOSSIK_TRY(st.bind_static(p + 1, langs.text(key.lang)));
    VOSSIK_TRY(st.bind(p + 2, key.pool_class));
    VOSSIK_TRY(st.bind(p + 3, count.candidate_n));
    return st.bind(p + 4, count.candidate_id);
  });
}

// --- buckets, written --------------------------------------------------------------

// The buckets of the scan, written to temp.symbol_buckets as each file's rows
// end (a bucket written again merges its counts), the exported pools summed
// meanwhile. A file whose buckets hold two contributions or two languages
// fails the pass, naming the first such file by id.
// `names`, when given, are the only names whose buckets are built; every
// symbol still counts towards its file's producer.
db::IndexResult<Pools> write_buckets(Pass& pass, const AdmittedContributions& admit, Langs& langs,
                                     const GroupNames* names) {
  // A scoped pass reads buckets only for the names of its groups in their
  // languages, so it builds no others: every reader joins the buckets to a
  // group (or to what was counted from the groups) by name and language, and
  // a file's symbols speak its one language. Read by name alone, the names
  // of the unresolved references of twisted's `conch` found 85,666 symbols
  // on the mixed corpus, 14,599 of them in the references' language; the
  // stage of a deletion's pass over 122,050 references took 0.81 to 0.83 s
  // against 1.03 to 1.12 s. They are looked up by name and language
  // together (idx_symbols_name_lang): read by name, a small move's pass on
  // the same corpus fetched every symbol of its names to keep a few.
  const std::string sql =
      "SELECT s.id, s.file_id, s.name, s.lang, " + std::string(pass.adm.gating ? "s.contribution_id" : "0") +
      ", s.kind = 'method', s.kind <> 'field' AND NOT " + std::string(kCsharpConstructor) +
      ", s.visibility NOT IN ('file','local')\n"
      "  FROM symbols s\n"
      " WHERE s.kind <> 'impl'" +
      std::string(pass.full() ? "" : " AND (s.name, s.lang) IN (SELECT name, lang FROM temp.group_sizes)") +
      "\n   AND NOT (s.kind IN ('type_alias','const','constant') AND s.parent_id IS NOT NULL\n"
      "            AND EXISTS (SELECT 1 FROM symbols p WHERE p.id = s.parent_id AND p.kind = 'impl'))";
  VOSSIK_TRY_ASSIGN(const auto exported, admitted_contributions(pass, "exported_candidate"));
  static const db::ChunkedInsert insert(
      "INSERT INTO temp.symbol_buckets (file_id, name, lang, pool_class, contribution_id, exported_n, exported_id,\n"
      "  private_n, private_id, all_n, any_id) VALUES ",
      11, {64, 1},
      "\nON CONFLICT (file_id, name, lang, pool_class, contribution_id) DO UPDATE SET\n"
      "  exported_id = CASE WHEN exported_n = 0 THEN excluded.exported_id WHEN excluded.exported_n = 0 THEN exported_id\n"
      "                     ELSE MIN(exported_id, excluded.exported_id) END,\n"
      "  private_id = CASE WHEN private_n = 0 THEN excluded.private_id WHEN excluded.private_n = 0 THEN private_id\n"
      "                    ELSE MIN(private_id, excluded.private_id) END,\n"
      "  exported_n = exported_n + excluded.exported_n, private_n = private_n + excluded.private_n,\n"
      "  all_n = all_n + excluded.all_n, any_id = MIN(any_id, excluded.any_id)");
  Pools pools;
  // Each file's producer (language, contribution) as first met, and the
  // first file by id found with two of them.
  using Producers = std::unordered_map<std::int64_t, std::pair<std::uint32_t, std::int64_t>>;
  Producers producers;
  Producers::iterator producer = producers.end();
  std::optional<std::int64_t> split;
  db::IndexStatus failure;
  const auto write = [&](const std::vector<Bucket>& ready) {
    if (!failure.ok()) return;
    struct Row {
      const Bucket* bucket;
      int pool_class;
    };
    std::vector<Row> rows;
    rows.reserve(ready.size() * 2);
    for (const Bucket& b : ready) {
      const bool admitted = admits(exported, b.contribution_id);
      for (int c = 0; c < kPoolClasses; ++c) {
        const ClassCounts& cc = b.classes[c];
        if (cc.all_n() == 0) continue;
        rows.push_back(Row{&b, c});
        if (!admitted || cc.exported_n == 0) continue;
        PoolCount& pool = pools[PoolKey{b.name, b.lang, c}];
        pool.candidate_id = pool.candidate_n == 0 ? cc.exported_id : std::min(pool.candidate_id, cc.exported_id);
        pool.candidate_n += cc.exported_n;
      }
    }
    failure = insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      const Bucket& b = *rows[i].bucket;
      const ClassCounts& cc = b.classes[rows[i].pool_class];
      VOSSIK_TRY(st.bind(p, b.file_id));
      VOSSIK_TRY(st.bind_static(p + 1, b.name));
      VOSSIK_TRY(st.bind_static(p + 2, langs.text(b.lang)));
      VOSSIK_TRY(st.bind(p + 3, rows[i].pool_class));
      VOSSIK_TRY(st.bind(p + 4, b.contribution_id));
      VOSSIK_TRY(st.bind(p + 5, cc.exported_n));
      VOSSIK_TRY(cc.exported_n > 0 ? st.bind(p + 6, cc.exported_id) : st.bind(p + 6, nullptr));
      VOSSIK_TRY(st.bind(p + 7, cc.private_n));
      VOSSIK_TRY(cc.private_n > 0 ? st.bind(p + 8, cc.private_id) : st.bind(p + 8, nullptr));
      VOSSIK_TRY(st.bind(p + 9, cc.all_n()));
      return st.bind(p + 10, cc.any_id());
    });
  };
  auto buckets = file_run_stream<Bucket>(
      [&langs](const Bucket& a, const Bucket& b) { return bucket_less(langs, a, b); },
      [](Bucket& into, const Bucket& from) {
        for (int c = 0; c < kPoolClasses; ++c) into.classes[c].add(from.classes[c]);
        return true;
      },
      write, kFlushRows);
  VOSSIK_TRY(pass.conn.for_each_row(sql, [&](const db::Statement& row) {
    if (!admits(admit, row.column_optional_int64(4))) return;
    const std::int64_t file_id = row.column_int64(1);
    const std::uint32_t lang = langs.id(row.column_text_view(3));
    const std::int64_t contribution_id = row.column_int64(4);
    // A file's rows come together in the scan: its producer is looked up
    // once per run of them.
    if (producer == producers.end() || producer->first != file_id) {
      bool fresh = false;
      std::tie(producer, fresh) = producers.try_emplace(file_id, lang, contribution_id);
    }
    if (producer->second != std::pair{lang, contribution_id} && (!split || file_id < *split)) split = file_id;
    const std::string_view name = row.column_text_view(2);
    if (names != nullptr && !names->holds(name, lang)) return;
    Bucket b{file_id, std::string(name), lang, contribution_id, {}};
    const std::int64_t id = row.column_int64(0);
    const bool exported = row.column_int64(7) != 0;
    const std::array<bool, kPoolClasses> in_class = {true, row.column_int64(5) != 0, row.column_int64(6) != 0};
    for (int c = 0; c < kPoolClasses; ++c) {
      if (!in_class[c]) continue;
      ClassCounts& cc = b.classes[c];
      (exported ? cc.exported_n : cc.private_n) = 1;
      (exported ? cc.exported_id : cc.private_id) = id;
    }
    buckets.add(std::move(b));
  }));
  (void)buckets.finish();
  if (split) return split_file_error(pass.conn, *split);
  VOSSIK_TRY(failure);
  return pools;
}

// --- statistics ----------------------------------------------------------------------

// A name defined exported in the reference's own file counts once, through
// the exported pool; the own file adds only its private definitions. The
// groups and buckets are read back in key order together: a group's own
// file bucket is among the buckets of its (file, name).
db::IndexStatus insert_stats(Pass& pass, const Pools& pools, Langs& langs) {
  struct OwnBucket {
    std::uint32_t lang;
    std::int64_t pool_class, private_n, private_id, all_n, any_id;
  };
  struct Row {
    std::int64_t file_id;
    std::string name;
    std::int64_t pool_class, qualified, recv_unproven;
    std::uint32_t lang;
    std::int64_t candidate_n;
    std::optional<std::int64_t> candidate_id;
    std::int64_t same_file_n;
    std::optional<std::int64_t> same_file_id;
  };
  static const db::ChunkedInsert insert(
      "INSERT INTO temp.resolve_stats (file_id, name, pool_class, qualified, recv_unproven, candidate_n, candidate_id,\n"
      "  same_file_n, same_file_id, lang) VALUES ", 10, {64, 1});
  std::vector<Row> rows;
  const auto flush = [&]() -> db::IndexStatus {
    VOSSIK_TRY(insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      const Row& r = rows[i];
      VOSSIK_TRY(st.bind(p, r.file_id));
      VOSSIK_TRY(st.bind_static(p + 1, r.name));
      VOSSIK_TRY(st.bind(p + 2, r.pool_class));
      VOSSIK_TRY(st.bind(p + 3, r.qualified));
      VOSSIK_TRY(st.bind(p + 4, r.recv_unproven));
      VOSSIK_TRY(st.bind(p + 5, r.candidate_n));
      VOSSIK_TRY(st.bind(p + 6, r.candidate_id));
      VOSSIK_TRY(st.bind(p + 7, r.same_file_n));
      VOSSIK_TRY(st.bind(p + 8, r.same_file_id));
      return st.bind_static(p + 9, langs.text(r.lang));
    }));
    rows.clear();
    return {};
  };
  VOSSIK_TRY_ASSIGN(db::Statement buckets,
                    pass.conn.prepare("SELECT file_id, name, lang, pool_class, private_n, private_id, all_n, any_id\n"
                                      "  FROM temp.symbol_buckets ORDER BY file_id, name, lang, pool_class, contribution_id"));
  VOSSIK_TRY_ASSIGN(bool bucket_row, buckets.step());
  // The buckets of the (file, name) at hand.
  std::int64_t own_file = -1;
  std::string own_name;
  std::vector<OwnBucket> own;
  const auto own_buckets = [&](std::int64_t file_id, std::string_view name) -> db::IndexStatus {
    if (file_id == own_file && name == own_name) return {};
    own.clear();
    own_file = file_id;
    own_name.assign(name);
    while (bucket_row) {
      const std::int64_t f = buckets.column_int64(0);
      const std::string_view n = buckets.column_text_view(1);
      if (f > file_id || (f == file_id && n > name)) break;
      if (f == file_id && n == name)
        own.push_back(OwnBucket{langs.id(buckets.column_text_view(2)), buckets.column_int64(3), buckets.column_int64(4),
                                buckets.column_optional_int64(5).value_or(0), buckets.column_int64(6),
                                buckets.column_optional_int64(7).value_or(0)});
      VOSSIK_TRY_ASSIGN(bucket_row, buckets.step());
    }
    return {};
  };
  PoolKey probe{{}, 0, 0};
  VOSSIK_TRY_ASSIGN(db::Statement groups,
                    pass.conn.prepare("SELECT file_id, name, pool_class, qualified, recv_unproven, lang\n"
                                      "  FROM temp.group_sizes ORDER BY file_id, name, pool_class, qualified, recv_unproven"));
  for (;;) {
    VOSSIK_TRY(stop_point(pass));
    VOSSIK_TRY_ASSIGN(bool more, groups.step());
    if (!more) break;
    const std::int64_t pool_class = groups.column_int64(2);
    if (pool_class < 0 || pool_class >= kPoolClasses) continue;
    const std::int64_t file_id = groups.column_int64(0);
    const std::string_view name = groups.column_text_view(1);
    const std::uint32_t lang = langs.id(groups.column_text_view(5));
    VOSSIK_TRY(own_buckets(file_id, name));
    const OwnBucket* local = nullptr;
    for (const OwnBucket& b : own)
      if (b.lang == lang && b.pool_class == pool_class) local = &b;
    probe.name.assign(name);
    probe.lang = lang;
    probe.pool_class = static_cast<int>(pool_class);
    const auto pool = pools.find(probe);
    const std::int64_t pool_n = pool != pools.end() ? pool->second.candidate_n : 0;
    const std::int64_t private_n = local != nullptr ? local->private_n : 0;
    if (pool_n + private_n == 0) continue;
    std::optional<std::int64_t> candidate;
    if (pool_n == 1 && private_n == 0) candidate = pool->second.candidate_id;
    else if (pool_n == 0 && private_n == 1) candidate = local->private_id;
    rows.push_back(Row{file_id, std::string(name), pool_class, groups.column_int64(3), groups.column_int64(4), lang,
                       pool_n + private_n, candidate, local != nullptr ? local->all_n : 0,
                       local != nullptr ? std::optional<std::int64_t>(local->any_id) : std::nullopt});
    if (rows.size() >= kFlushRows) VOSSIK_TRY(flush());
  }
  return flush();
}

}  // namespace

db::IndexStatus setup_groups_buckets_stats(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(kCreateTables));
  Langs langs;
  VOSSIK_TRY_ASSIGN(const AdmittedContributions same_file, admitted_contributions(pass, "same_file_candidate"));
  // A scoped pass reads its symbols by the groups' names already.
  std::optional<GroupNames> names;
  if (pass.full()) names.emplace();
  VOSSIK_TRY(write_groups(pass, same_file, langs, names ? &*names : nullptr));
  VOSSIK_TRY_ASSIGN(const Pools pools, write_buckets(pass, same_file, langs, names ? &*names : nullptr));
  names.reset();
  VOSSIK_TRY(insert_pools(pass, pools, langs));
  return insert_stats(pass, pools, langs);
}

// By name, in file order within a name as the key orders them, with the
// exported count and definition: the pools of tier 1's uniqueness within a
// copy read those of every bucket of a pool of two to eight definitions
// (four copies of the mixed corpus: 2.37 M buckets, 4.4 s through the table,
// 2.2 s from the index alone; the index takes 0.3 s longer to build).
db::IndexStatus create_symbol_buckets_index(Pass& pass) {
  return pass.conn.execute_batch(
      "CREATE INDEX IF NOT EXISTS temp.ix_symbol_buckets_name\n"
      "  ON symbol_buckets (name, lang, pool_class, file_id, contribution_id, exported_n, exported_id)");
}

}  // namespace vossik::indexer::resolve
