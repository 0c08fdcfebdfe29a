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
#include <map>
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

// One (qualifier, language, name) whose candidate files may hold twins.
struct TwinList {
  std::string qualifier;
  std::string lang;
  std::string name;
  std::vector<std::int64_t> files;  // ascending
  std::vector<std::pair<std::int64_t, std::int64_t>> candidates;  // (file, sid)
  std::unordered_set<std::string> named;
};

// The lists of `temp.<scands>` whose candidate files may hold twins: files
// with the same name at the same depth.
db::IndexResult<std::vector<TwinList>> twin_lists(Pass& pass, const CopyPreference& copies, std::string_view scands) {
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
      "SELECT qualifier, lang, name, file_id, sid FROM temp." + std::string(scands), [&](const db::Statement& row) {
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
        current.candidates.emplace_back(row.column_int64(3), row.column_int64(4));
      }));
  close();
  return out;
}

}  // namespace

db::IndexResult<bool> qual_copy_keeps(Pass& pass, std::string_view scands, std::string_view keeps) {
  const std::string table(keeps);
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp." + table + "; DROP TABLE IF EXISTS temp.qual_twin_lists;\n"
      "CREATE TEMP TABLE " + table + " (file_id INTEGER NOT NULL, qualifier TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  name TEXT NOT NULL, sid INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, qualifier, lang, name, sid)) WITHOUT ROWID;"));
  CopyPreference read_here;
  VOSSIK_TRY_ASSIGN(const CopyPreference* copies_of, code_file_copies(pass, read_here));
  const CopyPreference& copies = *copies_of;
  VOSSIK_TRY_ASSIGN(const std::vector<TwinList> lists, twin_lists(pass, copies, scands));
  if (lists.empty()) return false;

  // The referring files of the groups each list decides.
  VOSSIK_TRY(pass.conn.execute_batch(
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
  // out once per (list, directory).
  std::map<std::pair<std::int64_t, std::string>, std::vector<std::int64_t>> importers;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT t.list, g.file_id FROM temp.qual_groups g\n"
      "  CROSS JOIN temp.qual_twin_lists t ON t.qualifier = g.qualifier AND t.lang = g.lang AND t.name = g.name",
      [&](const db::Statement& row) {
        const std::int64_t file = row.column_int64(1);
        importers[{row.column_int64(0), std::string(copies.directory_of(file))}].push_back(file);
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.qual_twin_lists;"));

  // A file whose list loses a candidate keeps the rest, each of its rows.
  struct Keep {
    std::int64_t file;
    std::size_t list;
    std::int64_t sid;
  };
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
    for (const auto& [f, sid] : list.candidates) {
      if (f != file) continue;
      for (const auto& [g, other] : list.candidates) {
        if (g != twin) continue;
        VOSSIK_TRY_ASSIGN(const bool same, shapes.alike(sid, other));
        if (same) return true;
      }
    }
    return false;
  };
  // The importers come by list: each list is read once for its directories.
  std::optional<std::int64_t> read_list;
  CopyPreference::Candidates candidates;
  for (const auto& [at, files] : importers) {
    VOSSIK_TRY(stop_point(pass));
    const TwinList& list = lists[static_cast<std::size_t>(at.first)];
    if (read_list != at.first) {
      candidates = copies.candidates_of(list.files);
      read_list = at.first;
    }
    const CopyPreference::DirectoryDrops dir_drops =
        copies.directory_drops(at.second, list.named, candidates, CopyPreference::ListOf::kDefiners);
    if (dir_drops.drops.empty()) continue;
    for (std::int64_t file : files) {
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
      // No candidate left: a row no candidate joins (symbol ids start at 1).
      if (kept.empty()) rows.push_back(Keep{file, static_cast<std::size_t>(at.first), 0});
      for (const auto& [candidate_file, sid] : list.candidates)
        if (std::binary_search(kept.begin(), kept.end(), candidate_file))
          rows.push_back(Keep{file, static_cast<std::size_t>(at.first), sid});
    }
  }
  if (rows.empty()) return false;
  const db::ChunkedInsert keep_insert(
      "INSERT OR IGNORE INTO temp." + table + " (file_id, qualifier, lang, name, sid) VALUES ", 5, {64, 1});
  VOSSIK_TRY(keep_insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    const TwinList& list = lists[rows[i].list];
    VOSSIK_TRY(st.bind(p, rows[i].file));
    VOSSIK_TRY(st.bind(p + 1, list.qualifier));
    VOSSIK_TRY(st.bind(p + 2, list.lang));
    VOSSIK_TRY(st.bind(p + 3, list.name));
    return st.bind(p + 4, rows[i].sid);
  }));
  return true;
}

}  // namespace vossik::indexer::resolve
