// Copies of one tree side by side in the qualified-name tier: the candidates
// a qualifier names in copies other than the referring file's own are
// dropped where its own copy defines the name too, so that the decision
// passes count the own copy's alone and each copy decides as it would alone.
// What is written is what stays: with n copies a group has one kept
// candidate where n - 1 are dropped, so the decision passes join each group
// with what it keeps rather than with every copy's candidate.
//
// `from sympy.core.singleton import S` in two copies of sympy named two
// `singleton.py` files, one per copy, and stayed undecided in both; the
// import reference bound nothing, so the own-import rule of tier 3 had no
// target for the uses of `S`: 301,757 resolved references to it with one
// copy, 824 with two.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "db/chunked_insert_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/imports/definition_shapes_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/qualified/qualified_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// A candidate row of temp.<scands>, with the columns the decision passes
// test: the kept ones are written with them, so that a kept group is
// decided from its keeps alone (see `qual_copy_keeps`).
struct ListCandidate {
  std::int64_t file;
  std::int64_t sid;
  std::int8_t is_method;
  std::int8_t is_field;
  std::int8_t vis_local;
  std::int8_t member_only;
};

// One (qualifier, language, name) whose candidate files may hold twins.
struct TwinList {
  std::string qualifier;
  std::string lang;
  std::string name;
  std::vector<std::int64_t> files;  // ascending
  std::vector<ListCandidate> candidates;
  std::unordered_set<std::string> named;
};

// The lists of `temp.<scands>` whose candidate files may hold twins: files
// with the same name at the same depth.
db::IndexResult<std::vector<TwinList>> twin_lists(Pass& pass, const CopyPreference& copies, std::string_view scands,
                                                   std::string_view member_only) {
  std::vector<TwinList> out;
  TwinList current;
  bool open = false;
  const auto close = [&]() {
    if (!open) return;
    std::sort(current.files.begin(), current.files.end());
    current.files.erase(std::unique(current.files.begin(), current.files.end()), current.files.end());
    if (copies.may_hold_twins(current.files)) {
      current.named = CopyPreference::named_segments(current.qualifier);
      out.push_back(std::move(current));
    }
    current = TwinList{};
    open = false;
  };
  // In key order: the rows of one list come together.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT qualifier, lang, name, file_id, sid, is_method, is_field, vis_local, " + std::string(member_only) +
          " FROM temp." + std::string(scands),
      [&](const db::Statement& row) {
        std::string qualifier = row.column_text(0);
        std::string lang = row.column_text(1);
        std::string name = row.column_text(2);
        if (!open || qualifier != current.qualifier || lang != current.lang || name != current.name) {
          close();
          current.qualifier = std::move(qualifier);
          current.lang = std::move(lang);
          current.name = std::move(name);
          open = true;
        }
        current.files.push_back(row.column_int64(3));
        const auto flag = [&](int col) { return static_cast<std::int8_t>(row.column_int64(col) != 0); };
        current.candidates.push_back(ListCandidate{row.column_int64(3), row.column_int64(4), flag(5), flag(6), flag(7), flag(8)});
      }));
  close();
  return out;
}

}  // namespace

db::IndexResult<bool> qual_copy_keeps(Pass& pass, std::string_view scands, std::string_view member_only,
                                      std::string_view keeps) {
  const std::string table(keeps);
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp." + table + "; DROP TABLE IF EXISTS temp.qual_twin_lists;\n"
      "CREATE TEMP TABLE " + table + " (ref_file_id INTEGER NOT NULL, qualifier TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  name TEXT NOT NULL, sid INTEGER NOT NULL, is_method INTEGER NOT NULL, is_field INTEGER NOT NULL,\n"
      "  file_id INTEGER NOT NULL, vis_local INTEGER NOT NULL, member_only INTEGER NOT NULL,\n"
      "  PRIMARY KEY (ref_file_id, qualifier, lang, name, sid)) WITHOUT ROWID;"));
  CopyPreference read_here;
  VOSSIK_TRY_ASSIGN(const CopyPreference* copies_of, code_file_copies(pass, read_here));
  const CopyPreference& copies = *copies_of;
  VOSSIK_TRY_ASSIGN(const std::vector<TwinList> lists, twin_lists(pass, copies, scands, member_only));
  if (lists.empty()) return false;

  // The referring files of the groups each list decides.
  VOSSIK_TRY(pass.conn.execute_batch(
      // scratch: private to this stage
      "CREATE TEMP TABLE qual_twin_lists (qualifier TEXT NOT NULL, lang TEXT NOT NULL, name TEXT NOT NULL,\n"
      "  list INTEGER NOT NULL, PRIMARY KEY (qualifier, lang, name)) WITHOUT ROWID;"));
  static const db::ChunkedInsert list_insert("INSERT INTO temp.qual_twin_lists (qualifier, lang, name, list) VALUES ", 4,
                                             {64, 1});
  VOSSIK_TRY(list_insert.run(pass.conn, lists.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, lists[i].qualifier));
    VOSSIK_TRY(st.bind(p + 1, lists[i].lang));
    VOSSIK_TRY(st.bind(p + 2, lists[i].name));
    return st.bind(p + 3, static_cast<std::int64_t>(i));
  }));
  // By list, then by the referring file's directory: the drops are worked
  // out once per (list, directory). One row per group, sorted and made
  // unique here: on four copies of the mixed corpus the statement takes 2.8 s
  // with a DISTINCT and a map keyed by a copy of each directory, the scan
  // alone about 1 s.
  struct Importer {
    std::uint32_t list;
    std::string_view dir;  // a view into the paths `copies` holds
    std::int64_t file;
    bool operator==(const Importer& o) const { return list == o.list && file == o.file; }
  };
  std::vector<Importer> importers;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT t.list, g.file_id FROM temp.qual_groups g\n"
      "  CROSS JOIN temp.qual_twin_lists t ON t.qualifier = g.qualifier AND t.lang = g.lang AND t.name = g.name",
      [&](const db::Statement& row) {
        const std::int64_t file = row.column_int64(1);
        importers.push_back(Importer{static_cast<std::uint32_t>(row.column_int64(0)), copies.directory_of(file), file});
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.qual_twin_lists;"));
  std::sort(importers.begin(), importers.end(), [](const Importer& a, const Importer& b) {
    if (a.list != b.list) return a.list < b.list;
    if (const int c = a.dir.compare(b.dir); c != 0) return c < 0;
    return a.file < b.file;
  });
  importers.erase(std::unique(importers.begin(), importers.end()), importers.end());

  // A file whose list loses a candidate keeps the rest, each of its rows.
  struct Keep {
    std::int64_t file;
    std::uint32_t list;
    std::uint32_t candidate;  // its place in the list's candidates; kNoCandidate for none
  };
  constexpr std::uint32_t kNoCandidate = ~std::uint32_t{0};
  std::vector<Keep> rows;
  std::vector<std::int64_t> kept;
  VOSSIK_TRY_ASSIGN(DefinitionShapes shapes, DefinitionShapes::open(pass.conn));
  // Whether `file` and `twin` define the list's name alike: the same kind in
  // containers of the same names. The copy rule drops the definition of an
  // importer's own twin in another copy for the importer's own; a class
  // deriving from a same-named class of a sibling directory
  // (`class AlterTable < ActiveRecord::ConnectionAdapters::AlterTable` in
  // `postgresql/schema_definitions.rb`, beside `abstract/`, whose class lies
  // in `PostgreSQL`) defines no twin of it, and keeps it, as does a class
  // naming another module's class of its own name (`Css::Generators::
  // ScaffoldGenerator` reading `Rails::Generators::ScaffoldGenerator`).
  const auto define_alike = [&](const TwinList& list, std::int64_t file, std::int64_t twin) -> db::IndexResult<bool> {
    for (const ListCandidate& own : list.candidates) {
      if (own.file != file) continue;
      for (const ListCandidate& other : list.candidates) {
        if (other.file != twin) continue;
        VOSSIK_TRY_ASSIGN(const bool same, shapes.alike(own.sid, other.sid));
        if (same) return true;
      }
    }
    return false;
  };
  // The importers come by list: each list is read once for its directories.
  std::optional<std::uint32_t> read_list;
  CopyPreference::Candidates candidates;
  for (std::size_t run = 0; run < importers.size();) {
    VOSSIK_TRY(stop_point(pass));
    std::size_t end = run + 1;
    while (end < importers.size() && importers[end].list == importers[run].list && importers[end].dir == importers[run].dir)
      ++end;
    const std::uint32_t at_list = importers[run].list;
    const std::string_view dir = importers[run].dir;
    const std::size_t first = run;
    run = end;
    const TwinList& list = lists[at_list];
    if (read_list != at_list) {
      candidates = copies.candidates_of(list.files);
      read_list = at_list;
    }
    const CopyPreference::DirectoryDrops dir_drops =
        copies.directory_drops(dir, list.named, candidates, CopyPreference::ListOf::kDefiners);
    if (dir_drops.drops.empty()) continue;
    for (std::size_t i = first; i < end; ++i) {
      const std::int64_t file = importers[i].file;
      kept = list.files;
      // The drops' indexes are places in `list.files`, whose order
      // `candidates` keeps.
      db::IndexStatus read;
      copies.keep_own_copies(file, dir_drops, kept, [&](std::size_t at_candidate) {
        auto alike = define_alike(list, file, list.files[at_candidate]);
        if (alike.ok()) return *alike;
        read = std::move(alike).error();
        return false;
      });
      VOSSIK_TRY(read);
      if (kept.size() == list.files.size()) continue;
      // No candidate left: a row of sid 0 marks the group as one that keeps a
      // part, and the decision passes count no candidate in it (symbol ids
      // start at 1).
      if (kept.empty()) rows.push_back(Keep{file, at_list, kNoCandidate});
      for (std::uint32_t c = 0; c < list.candidates.size(); ++c)
        if (std::binary_search(kept.begin(), kept.end(), list.candidates[c].file)) rows.push_back(Keep{file, at_list, c});
    }
  }
  if (rows.empty()) return false;
  const db::ChunkedInsert keep_insert("INSERT OR IGNORE INTO temp." + table +
                                          " (ref_file_id, qualifier, lang, name, sid, is_method, is_field, file_id,"
                                          " vis_local, member_only) VALUES ",
                                      10, {64, 1});
  static const ListCandidate kNone{0, 0, 0, 0, 0, 0};
  VOSSIK_TRY(keep_insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    const TwinList& list = lists[rows[i].list];
    const ListCandidate& c = rows[i].candidate == kNoCandidate ? kNone : list.candidates[rows[i].candidate];
    VOSSIK_TRY(st.bind(p, rows[i].file));
    VOSSIK_TRY(st.bind(p + 1, list.qualifier));
    VOSSIK_TRY(st.bind(p + 2, list.lang));
    VOSSIK_TRY(st.bind(p + 3, list.name));
    VOSSIK_TRY(st.bind(p + 4, c.sid));
    VOSSIK_TRY(st.bind(p + 5, std::int64_t{c.is_method}));
    VOSSIK_TRY(st.bind(p + 6, std::int64_t{c.is_field}));
    VOSSIK_TRY(st.bind(p + 7, c.file));
    VOSSIK_TRY(st.bind(p + 8, std::int64_t{c.vis_local}));
    return st.bind(p + 9, std::int64_t{c.member_only});
  }));
  return true;
}

}  // namespace vossik::indexer::resolve
