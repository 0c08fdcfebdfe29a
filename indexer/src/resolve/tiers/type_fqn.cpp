// Stage "tier_type_fqn": qualified type references bound by their fully
// qualified name (rule 50), matched against the qualified names of types,
// and PHP class names by the full name their file's namespace and imports
// give them (`bind_php_full_names`, tiers/php_names.cpp).
//
// A name qualified alike in copies of one tree side by side (vendored
// copies, services with the same layout) has a type per copy, and no
// candidate was unique any more: on two copies of the mixed corpus 1,567 of
// the references one copy binds by this rule stayed unbound in copy a
// (`Newtonsoft.Json.JsonSerializerSettings` in Newtonsoft.Json's tests). A
// group of a few candidates whose files may be twins is read as tier 1 reads
// a pool's definers, so that each copy decides as it would alone.
#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/imports/definition_shapes_internal.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::resolve {

namespace {

// The key written with the separator the index stores in qualified names of
// the language: a PHP class is stored as App\Models\User, a Rust item as
// model::Item, so a dotted key alone would never meet them.
std::string stored_form(const std::string& key, std::string_view lang) {
  const auto slash = lang.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? lang : lang.substr(slash + 1);
  const std::string_view sep = base == "php" ? "\\" : (base == "rust" || base == "ruby") ? "::" : ".";
  if (sep == ".") return key;
  std::string out;
  for (char c : key) {
    if (c == '.') out += sep;
    else out += c;
  }
  return out;
}

// The candidates of each group: the types whose qualified name is one of the
// group's two forms, in its language, visible from its file. They are read
// once per (form, stored form, name, language) into temp.tqt_cands, and each
// group then takes its key's visible ones: the files of every copy of a tree
// name a type alike, and each probe of the qualified names reads a few pages
// of `symbols` and their counterparts in the write-ahead log: on four copies
// of the mixed corpus the 5,368 groups were decided in 4.8 s probed one by
// one, in 1.1 s by key (the same 3,440 decided).
std::string key_candidates_sql(Pass& pass) {
  // +s.name: the two qualified names find a key's few candidates; its
  // name alone finds every symbol of that name. CROSS JOIN keeps the keys
  // outside: joined freely, SQLite walks every type symbol through the kind
  // index for a handful of keys (50 to 60 ms of each scoped pass on the mixed
  // corpus, against under 1 ms by key).
  return "DROP TABLE IF EXISTS temp.tqt_cands;\n"
         // scratch: private to this stage
         "CREATE TEMP TABLE tqt_cands (fqn TEXT NOT NULL, stored_fqn TEXT NOT NULL, name TEXT NOT NULL,\n"
         "  lang TEXT NOT NULL, file_id INTEGER NOT NULL, sid INTEGER NOT NULL, visibility TEXT);\n"
         "INSERT INTO temp.tqt_cands (fqn, stored_fqn, name, lang, file_id, sid, visibility)\n"
         "SELECT k.fqn, k.stored_fqn, k.name, k.lang, s.file_id, s.id, s.visibility\n"
         "  FROM (SELECT DISTINCT fqn, stored_fqn, name, lang FROM temp.tqt_groups) k\n"
         "  CROSS JOIN symbols s ON s.qualified_name IN (k.fqn, k.stored_fqn) AND +s.name = k.name" +
         pass.admit("pa_tqs", "s.contribution_id", "type_position_candidate") +
         "\n WHERE s.kind IN (" + std::string(files::type_kinds_sql_list()) + ") AND s.lang = k.lang;\n"
         "CREATE INDEX temp.ix_tqt_cands ON tqt_cands (fqn, stored_fqn, name, lang);";
}

constexpr std::string_view kGroupCandidates =
    " FROM temp.tqt_groups g\n"
    "  CROSS JOIN temp.tqt_cands c ON c.fqn = g.fqn AND c.stored_fqn = g.stored_fqn AND c.name = g.name\n"
    "    AND c.lang = g.lang\n"
    " WHERE (c.visibility NOT IN ('file', 'local') OR c.file_id = g.file_id)\n";

// Decides each group with one candidate, and each group with two to
// `kCopyUniqueMax` candidates whose files may be twins within the referring
// file's copy: the candidates in other copies go where its copy holds one
// of its own (the qualifier's segments keep a copy it names), and a group
// left with one type is decided as a unique one. One join lists both: with
// a second statement for the copies' groups the stage takes 4.9 s on two
// copies of the mixed corpus, with one 3.7 s.
db::IndexResult<std::size_t> decide_groups(Pass& pass) {
  const auto started = std::chrono::steady_clock::now();
  struct Group {
    std::int64_t file = 0;
    std::string name;
    std::string qualifier;
    DefinerFiles list;
  };
  std::vector<Group> groups;
  VOSSIK_TRY(pass.conn.execute_batch(key_candidates_sql(pass)));
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT g.file_id, g.name, g.qualifier, group_concat(c.file_id || ' ' || c.sid, ' ')" + std::string(kGroupCandidates) +
          " GROUP BY g.file_id, g.name, g.qualifier HAVING COUNT(*) <= " + std::to_string(kCopyUniqueMax),
      [&](const db::Statement& row) {
        groups.push_back(Group{row.column_int64(0), row.column_text(1), row.column_text(2),
                               DefinerFiles::from_pairs(row.column_text(3))});
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.tqt_cands;"));
  if (groups.empty()) return std::size_t{0};
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.tqt_decisions (file_id, name, qualifier, target_id, rule)"
                                      " VALUES (?1, ?2, ?3, ?4, " + rule_sql(rule::kTypeFqn) + ")"));
  DefinerCopies copies(pass);
  std::size_t unique = 0, asked = 0, decided = 0;
  std::vector<std::int64_t> kept;
  for (const Group& g : groups) {
    VOSSIK_TRY(stop_point(pass));
    // Only a list of two files or more is narrowed by the qualifier's
    // segments; a group of one type is decided as it stands.
    const bool several = g.list.files.size() > 1;
    VOSSIK_TRY_ASSIGN(const bool copy_asked,
                      copies.keep_own(g.file, several ? CopyPreference::named_segments(g.qualifier)
                                                      : std::unordered_set<std::string>{},
                                      g.list, kept));
    asked += copy_asked ? 1 : 0;
    const std::optional<std::int64_t> sid = g.list.only(kept);
    if (!sid) continue;
    VOSSIK_TRY(insert.bind_all(g.file, g.name, g.qualifier, *sid));
    VOSSIK_TRY(insert.run());
    insert.reset();
    ++(g.list.files.size() == 1 ? unique : decided);
  }
  VOSSIK_DEBUG(kTarget, "type names within a copy", log::field("groups", groups.size()), log::field("unique", unique),
               log::field("asked", asked), log::field("decided", decided),
               log::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count()));
  return unique + decided;
}

db::IndexStatus bind_qualified_type_names(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.tqt_groups; DROP TABLE IF EXISTS temp.tqt_decisions;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE tqt_groups (file_id INTEGER NOT NULL, name TEXT NOT NULL, qualifier TEXT NOT NULL,\n"
      "  fqn TEXT NOT NULL, stored_fqn TEXT NOT NULL, lang TEXT NOT NULL, PRIMARY KEY (file_id, name, qualifier)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE tqt_decisions (file_id INTEGER NOT NULL, name TEXT NOT NULL, qualifier TEXT NOT NULL,\n"
      "  target_id INTEGER NOT NULL, rule INTEGER NOT NULL, PRIMARY KEY (file_id, name, qualifier)) WITHOUT ROWID;"));
  const std::string sites = pass.unresolved() + " " + pass.scope_filter +
                            " AND refs.kind = 'type' AND refs.qualified = 1 AND refs.qualifier IS NOT NULL";
  struct Row {
    std::int64_t file;
    std::string name;
    std::string qualifier;
    std::string lang;
  };
  std::vector<Row> rows;
  // The key is computed once per distinct site, in the program. The sites
  // are the qualified tier's references of kind type (temp.qual_refs, in
  // scope, unresolved before its write-back) that are still unresolved.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT r.file_id, r.name, r.qualifier, r.lang FROM temp.qual_refs r" +
          pass.admit("pa_tq", "r.contribution_id", "type_position_candidate") +
          " CROSS JOIN refs ON refs.id = r.id WHERE r.kind = 'type' AND " + pass.unresolved(),
      [&](const db::Statement& row) {
        rows.push_back(Row{row.column_int64(0), row.column_text(1), row.column_text(2), row.column_text(3)});
      }));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.qual_refs;"));
  if (rows.empty()) return {};
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.tqt_groups (file_id, name, qualifier, fqn, stored_fqn, lang)"
                                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  for (const Row& r : rows) {
    VOSSIK_TRY(stop_point(pass));
    auto key = qualified_fqn_key(r.qualifier, r.name);
    if (!key) continue;
    VOSSIK_TRY(insert.bind_all(r.file, r.name, r.qualifier, *key, stored_form(*key, r.lang), r.lang));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  VOSSIK_TRY(decide_groups(pass));
  VOSSIK_TRY_ASSIGN(pass.counts.tier_type_fqn,
                    execute_single(pass.conn, "UPDATE refs SET " + pass.write_back("d.target_id", "d.rule") +
                                                  "\n  FROM temp.tqt_decisions d\n WHERE " + sites +
                                                  // Only the files with a decision are read.
                                                  "\n   AND refs.file_id IN (SELECT file_id FROM temp.tqt_decisions)"
                                                  "\n   AND d.file_id = refs.file_id AND d.name = refs.name"
                                                  " AND d.qualifier = refs.qualifier"));
  return {};
}

}  // namespace

db::IndexStatus tier_type_fqn(Pass& pass) {
  VOSSIK_TRY(bind_qualified_type_names(pass));
  VOSSIK_TRY_ASSIGN(const std::uint64_t php, bind_php_full_names(pass));
  pass.counts.tier_type_fqn += php;
  return {};
}

}  // namespace vossik::indexer::resolve
