// Steps 1 to 4 of the qualified-name tier: which qualified references form
// groups (literal and alias-expanded), the analysis of every distinct
// qualifier, the suffix and stem relations that later steps join on, the
// qualifiers known in a language and the package roots a qualifier names.
#include <algorithm>
#include <array>
#include <set>

#include "db/schema_helpers_internal.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/qualified/qualified_internal.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::array<std::string_view, 8> kRelativeMarkers = {"self", "Self", "this", "$this",
                                                              "static", "parent", "crate", "super"};
constexpr std::array<std::string_view, 6> kSameFileMarkers = {"self", "Self", "this", "$this", "static", "parent"};

template <std::size_t N>
bool one_of(std::string_view piece, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), piece) != words.end();
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::string_view first_non_empty(const std::vector<std::string_view>& pieces) {
  for (auto p : pieces)
    if (!p.empty()) return p;
  return {};
}

const std::string kCreateTables =
    "DROP TABLE IF EXISTS temp.qual_groups; DROP TABLE IF EXISTS temp.qual_info; DROP TABLE IF EXISTS temp.qual_langs;\n"
    "DROP TABLE IF EXISTS temp.qual_known; DROP TABLE IF EXISTS temp.qual_anchor_files;\n"
    "DROP TABLE IF EXISTS temp.qual_tail_files; DROP TABLE IF EXISTS temp.qual_stem_files;\n"
    "DROP TABLE IF EXISTS temp.qual_root; DROP TABLE IF EXISTS temp.file_root_anc; DROP TABLE IF EXISTS temp.root_pkg_reach;\n"
    "DROP TABLE IF EXISTS temp.qual_names; DROP TABLE IF EXISTS temp.qual_scands; DROP TABLE IF EXISTS temp.qual_decisions;\n"
    "DROP TABLE IF EXISTS temp.value_head_refs; DROP TABLE IF EXISTS temp.qual_group_names;\n" +
    std::string(table::kQualGroups.create) + "\n" +
    std::string(table::kQualInfo.create) + "\n" +
    std::string(table::kQualLangs.create) + "\n" +
    std::string(table::kQualKnown.create) + "\n" +
    std::string(table::kQualAnchorFiles.create) + "\n" +
    std::string(table::kQualTailFiles.create) + "\n" +
    std::string(table::kQualStemFiles.create) + "\n" +
    std::string(table::kQualRoot.create) + "\n" +
    std::string(table::kFileRootAnc.create) + "\n" +
    std::string(table::kRootPkgReach.create) + "\n" +
    std::string(table::kQualNames.create) + "\n" +
    // The names each qualifier needs: the candidate scans look only for these.
    std::string(table::kQualGroupNames.create) + "\n" +
    std::string(table::kQualScands.create) + "\n" +
    std::string(table::kQualDecisions.create) + "\n" +
    // scratch: private to this stage
    "CREATE TEMP TABLE value_head_refs (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    "INSERT INTO temp.value_head_refs (ref_id) SELECT ref_id FROM temp.local_head;";

// The distinct non-empty package tails of the anchor table.
db::IndexResult<std::set<std::string>> anchor_tails(Pass& pass) {
  std::set<std::string> tails;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT pkg_tail FROM temp.file_anch WHERE pkg_tail <> ''",
                                    [&](const db::Statement& row) { tails.insert(row.column_text(0)); }));
  return tails;
}

}  // namespace

std::optional<QualifierInfo> analyse_qualifier(std::string_view qualifier) {
  if (qualifier.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  std::string norm(qualifier);
  norm.erase(0, norm.find_first_not_of('\\') == std::string::npos ? norm.size() : norm.find_first_not_of('\\'));
  platform::replace_all(norm, "::", ".");
  std::replace(norm.begin(), norm.end(), '/', '.');
  std::replace(norm.begin(), norm.end(), '\\', '.');
  const std::vector<std::string_view> pieces = split_dots(norm);
  const std::string_view first_piece = first_non_empty(pieces);
  bool relative = false;
  if (!qualifier.starts_with('\\') && !norm.empty())
    relative = norm[0] == '.' || one_of(first_piece, kRelativeMarkers);
  std::vector<std::string_view> segments;
  for (std::string_view p : pieces) {
    p = p.substr(0, p.find('<'));
    if (!p.empty() && !one_of(p, kRelativeMarkers)) segments.push_back(p);
  }
  QualifierInfo info;
  info.is_relative = relative;
  if (!segments.empty()) {
    info.q_first = std::string(segments.front());
    info.q_last = std::string(segments.back());
    return info;
  }
  if (!relative) return std::nullopt;
  info.same_file_only = one_of(first_piece, kSameFileMarkers);
  return info;
}

db::IndexStatus t1q_groups_info(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(kCreateTables));
  // A module-level Python static is a value by construction: a member read
  // through it is a member of something, never a free symbol.
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.value_head_refs (ref_id)\n"
      "SELECT refs.id FROM refs WHERE refs.file_id IN (SELECT v.file_id FROM symbols v\n"
      "    WHERE v.kind = 'static' AND v.lang = 'python' AND v.parent_id IS NULL)\n"
      "   AND " + pass.unresolved() + " " + pass.scope_filter +
      "\n   AND refs.qualified = 1 AND refs.qualifier IS NOT NULL AND refs.kind IN ('read', 'write')\n"
      "   AND " + pass.lang_expr + " = 'python'\n"
      "   AND EXISTS (SELECT 1 FROM symbols v WHERE v.file_id = refs.file_id AND v.kind = 'static' AND v.lang = 'python'\n"
      "                 AND v.parent_id IS NULL AND (refs.qualifier = v.name OR substr(refs.qualifier, 1, length(v.name) + 1) = v.name || '.'))"));
  VOSSIK_TRY_ASSIGN(bool any_value_head, exists_value_head_refs(pass.conn));
  pass.head_value_expr = any_value_head ? "(refs.id IN (SELECT ref_id FROM temp.value_head_refs))" : "0";

  // Every unresolved qualified reference in scope with the columns of its
  // group, read off refs once: the groups, the receiver veto, the write-back
  // and the qualified type names read these rows instead of refs (no stage
  // between them binds a reference but the write-back, which the type names
  // check). NOT INDEXED: SQLite would walk refs through idx_refs_file and
  // look every row up again (a scoped pass still reads its references by id).
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_refs;\n" +
      std::string(table::kQualRefs.create) + "\n"
      "INSERT INTO temp.qual_refs (id, file_id, name, kind, pool_class, qualifier, lang, head_value, contribution_id)\n"
      "SELECT refs.id, refs.file_id, refs.name, refs.kind, " + pass.pool_class_expr + ", refs.qualifier, " +
      pass.lang_expr + ", " + pass.head_value_expr + ", " +
      std::string(pass.adm.gating ? "refs.contribution_id" : "NULL") + "\n  FROM refs NOT INDEXED WHERE " +
      pass.unresolved() + " " + pass.scope_filter + " AND refs.qualified = 1 AND refs.qualifier IS NOT NULL"));
  // Each key is written once: a key met again keeps its row, unless its
  // language differs, when the NOT NULL of the language fails the pass. A
  // DISTINCT over the sites would hold a second b-tree of them beside the
  // table's (1.5 M sites on the mixed corpus: 1.4 s against 1.1 s).
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT INTO temp.qual_groups (file_id, name, pool_class, qualifier, ref_qualifier, lang, head_value)\n"
      "SELECT r.file_id, r.name, r.pool_class, r.qualifier, r.qualifier, r.lang, r.head_value\n"
      "  FROM temp.qual_refs r" + pass.admit("pa_qg", "r.contribution_id", "qualified_candidate") +
      "\n WHERE r.id NOT IN (SELECT ref_id FROM temp.python_import_refs)"
      // PHP's `parent::` names the class the enclosing one extends, which the
      // receiver tier follows; no same-file reading of it is sound.
      "\n   AND NOT (lower(r.qualifier) = 'parent' AND " + language_list_predicate("r.lang", {"php"}) + ")"
      // Nor of `super`, the classes the enclosing one descends from.
      "\n   AND NOT (r.qualifier = 'super' AND " + language_list_predicate("r.lang", {"python", "typescript", "tsx", "javascript"}) + ")"
      "\nON CONFLICT (file_id, name, pool_class, qualifier, ref_qualifier, head_value)"
      " DO UPDATE SET lang = NULL WHERE lang <> excluded.lang"));
  const std::string gen = pass.import_generation_filter("i.generation_id", "i.file_id");
  const std::string gen2 = pass.import_generation_filter("i2.generation_id", "i2.file_id");
  // An alias standing for an in-project module offers a second reading of
  // the site; an alias declared for two modules in one file is ambiguous.
  // The sites are the literal groups just written (same references, same
  // columns): joining refs with imports read every reference of a file
  // once per alias of the file.
  // A JavaScript/TypeScript specifier may name its file with the extension
  // (`import * as Core from "./internal/core.ts"`): the module is the path
  // without it, as the file keys hold it; read with it, its last segment
  // was `ts` and no member bound.
  // The file's language: imports of an index built before they held one
  // are read here too.
  const std::string js = language_list_predicate("(SELECT f.lang FROM files f WHERE f.id = i.file_id)",
                                                 {"typescript", "tsx", "javascript"});
  const std::string module =
      "(CASE WHEN (i.module GLOB '*.[cm][jt]s' OR i.module GLOB '*.[jt]sx') AND " + js +
      " THEN substr(i.module, 1, length(i.module) - 4)\n"
      "        WHEN i.module GLOB '*.[jt]s' AND " + js + " THEN substr(i.module, 1, length(i.module) - 3)"
      " ELSE i.module END)";
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_alias_module;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE qual_alias_module (file_id INTEGER NOT NULL, alias TEXT NOT NULL, module TEXT NOT NULL,\n"
      "  PRIMARY KEY (file_id, alias, module)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.qual_alias_module (file_id, alias, module)\n"
      "SELECT i.file_id, i.alias, " + module + " FROM imports i\n"
      " WHERE i.alias <> '' AND i.alias <> i.module " + gen + pass.referring_files("i.file_id") +
      "\n   AND (i.module LIKE '.%' OR i.module LIKE 'crate::%' OR i.module LIKE 'self::%' OR i.module LIKE 'super::%')\n"
      "   AND i.module GLOB '*[A-Za-z0-9_]*'\n"
      "   AND NOT EXISTS (SELECT 1 FROM imports i2 WHERE i2.file_id = i.file_id AND i2.alias = i.alias\n"
      "                      AND i2.module <> i.module " + gen2 + ");\n"
      "INSERT OR IGNORE INTO temp.qual_groups (file_id, name, pool_class, qualifier, ref_qualifier, lang, head_value)\n"
      "SELECT g.file_id, g.name, g.pool_class, a.module, g.ref_qualifier, g.lang, g.head_value\n"
      "  FROM temp.qual_groups g CROSS JOIN temp.qual_alias_module a ON a.file_id = g.file_id AND a.alias = g.ref_qualifier\n"
      " WHERE g.qualifier = g.ref_qualifier;\n"
      "DROP TABLE temp.qual_alias_module;"));
  // Each later table from the smallest one that holds its rows. Where every
  // column is the key, OR IGNORE keeps the same set in one b-tree instead of
  // a DISTINCT one and the table's.
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.qual_group_names SELECT qualifier, lang, name FROM temp.qual_groups;\n"
      "INSERT INTO temp.qual_langs SELECT DISTINCT qualifier, lang FROM temp.qual_group_names;\n"
      "INSERT OR IGNORE INTO temp.qual_names SELECT name FROM temp.qual_group_names;"));

  std::vector<std::string> qualifiers;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT qualifier FROM temp.qual_langs",
                                    [&](const db::Statement& row) { qualifiers.push_back(row.column_text(0)); }));
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.qual_info (qualifier, q_last, q_first, is_relative,"
                                      " same_file_only) VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const auto& q : qualifiers) {
    VOSSIK_TRY(stop_point(pass));
    auto info = analyse_qualifier(q);
    if (!info) continue;
    VOSSIK_TRY(insert.bind_all(q, info->q_last, info->q_first, info->is_relative ? 1 : 0, info->same_file_only ? 1 : 0));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// The stems, the anchor files by tail and language and the tails' languages
// follow from each file's rows (file_keys.cpp) and stay on the connection
// with them: a scoped pass whose file rows were brought up to date from the
// files listed in temp.file_rows_moved updates the three for those files
// alone. Building them from every file cost every pass 0.2 s on the mixed
// corpus.
db::IndexResult<bool> stems_kept(Pass& pass) {
  if (pass.full()) return false;
  VOSSIK_TRY_ASSIGN(const bool tables,
                    db::temp_tables_exist(pass.conn, {"file_rows_moved", "first_stem", "pkg_lang", "anch_lang_files"}));
  return tables;
}

db::IndexStatus t1q_precompute_glob_tables(Pass& pass) {
  VOSSIK_TRY_ASSIGN(const bool kept, stems_kept(pass));
  const std::string moved = kept ? " WHERE fa.file_id IN (SELECT file_id FROM temp.file_rows_moved)" : std::string();
  if (kept) {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.moved_pkg_lang;\n"
        // scratch: private to this stage
        "CREATE TEMP TABLE moved_pkg_lang (pkg_tail TEXT NOT NULL, lang TEXT NOT NULL, PRIMARY KEY (pkg_tail, lang))\n"
        "  WITHOUT ROWID;\n"
        "INSERT OR IGNORE INTO temp.moved_pkg_lang (pkg_tail, lang)\n"
        "  SELECT pkg_tail, lang FROM temp.anch_lang_files WHERE file_id IN (SELECT file_id FROM temp.file_rows_moved);\n"
        "DELETE FROM temp.anch_lang_files WHERE file_id IN (SELECT file_id FROM temp.file_rows_moved);\n"
        "DELETE FROM temp.first_stem WHERE file_id IN (SELECT file_id FROM temp.file_rows_moved);"));
  } else {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.pkg_lang; DROP TABLE IF EXISTS temp.first_stem;\n" +
        std::string(table::kPkgLang.create) + "\n" +
        std::string(table::kFirstStem.create) + "\n"
        // The anchor files by package tail and language, for the joins of a
        // qualifier's segments with its languages.
        "DROP TABLE IF EXISTS temp.anch_lang_files;\n" +
        std::string(table::kAnchLangFiles.create)));
  }
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qseg_pkg; DROP TABLE IF EXISTS temp.qual_stem_scands;\n" +
      std::string(table::kQsegPkg.create) + "\n" +
      std::string(table::kQualStemScands.create) + "\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_pkg_tail ON file_pkg (pkg_tail);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_anch_tail ON file_anch (pkg_tail);\n"
      "INSERT OR IGNORE INTO temp.anch_lang_files (pkg_tail, lang, file_id, pkg_root)\n"
      "SELECT fa.pkg_tail, f.lang, fa.file_id, fa.pkg_root FROM temp.file_anch fa JOIN files f ON f.id = fa.file_id" +
      (kept ? moved + " AND" : std::string(" WHERE")) + " fa.pkg_tail <> '';\n" +
      (kept ? std::string("DELETE FROM temp.pkg_lang WHERE (pkg_tail, lang) IN (SELECT pkg_tail, lang FROM temp.moved_pkg_lang)\n"
                          "   AND NOT EXISTS (SELECT 1 FROM temp.anch_lang_files a\n"
                          "                    WHERE a.pkg_tail = pkg_lang.pkg_tail AND a.lang = pkg_lang.lang);\n"
                          "DROP TABLE temp.moved_pkg_lang;\n")
            : std::string()) +
      "INSERT OR IGNORE INTO temp.pkg_lang (pkg_tail, lang)\n"
      "SELECT fa.pkg_tail, f.lang FROM temp.file_anch fa JOIN files f ON f.id = fa.file_id" +
      (kept ? moved + " AND" : std::string(" WHERE")) + " fa.pkg_tail <> '';"));
  VOSSIK_TRY_ASSIGN(std::set<std::string> tails, anchor_tails(pass));
  std::vector<std::string> segments;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT q_first FROM temp.qual_info WHERE q_first <> '' UNION SELECT q_last FROM temp.qual_info WHERE q_last <> ''",
      [&](const db::Statement& row) { segments.push_back(row.column_text(0)); }));
  VOSSIK_TRY_ASSIGN(db::Statement seg_insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.qseg_pkg (seg, pkg_tail) VALUES (?1, ?2)"));
  for (const auto& s : segments) {
    const std::string folded = files::fold_pkg_sep(s);
    for (std::size_t p = 0; p < folded.size(); ++p) {
      const std::string suffix = folded.substr(p);
      if (!tails.contains(suffix)) continue;
      VOSSIK_TRY(seg_insert.bind_all(s, suffix));
      VOSSIK_TRY(seg_insert.run());
      seg_insert.reset();
    }
  }

  struct File {
    std::int64_t id;
    std::string path;
    std::string lang;
  };
  std::vector<File> files;
  const std::string admitted =
      pass.adm.gating ? " JOIN file_contributions fc ON fc.file_id = f.id" +
                            pass.admit("pa_fs", "fc.id", "reachability_anchor")
                      : std::string();
  const std::string from = kept ? "temp.file_rows_moved m CROSS JOIN files f ON f.id = m.file_id" : "files f";
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT f.id, f.path, f.lang FROM " + from + admitted +
                                        " WHERE f.kind = 'code'",
                                    [&](const db::Statement& row) {
                                      files.push_back(File{row.column_int64(0), row.column_text(1), row.column_text(2)});
                                    }));
  VOSSIK_TRY_ASSIGN(db::Statement stem_insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.first_stem (stem, lang, file_id) VALUES (?1, ?2, ?3)"));
  auto add_stem = [&](std::string_view stem, const File& f) -> db::IndexStatus {
    VOSSIK_TRY(stem_insert.bind_all(stem, f.lang, f.id));
    VOSSIK_TRY(stem_insert.run());
    stem_insert.reset();
    return {};
  };
  for (const File& f : files) {
    VOSSIK_TRY(stop_point(pass));
    for (const std::string_view stem : first_stems(f.path)) VOSSIK_TRY(add_stem(stem, f));
  }
  return pass.conn.execute_batch("DROP TABLE IF EXISTS temp.file_rows_moved;");
}

db::IndexStatus t1q_qual_known(Pass& pass) {
  return pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.qual_known (qualifier, lang)\n"
      "SELECT ql.qualifier, ql.lang FROM temp.qual_langs ql JOIN temp.qual_info qi ON qi.qualifier = ql.qualifier\n"
      " WHERE qi.is_relative = 1 OR qi.q_first = qi.q_last\n"
      "    OR EXISTS (SELECT 1 FROM temp.file_keys k JOIN files f ON f.id = k.file_id\n"
      "                WHERE k.key = qi.q_first AND f.lang = ql.lang)\n"
      "    OR EXISTS (SELECT 1 FROM temp.qseg_pkg sp JOIN temp.pkg_lang pl ON pl.pkg_tail = sp.pkg_tail\n"
      "                WHERE sp.seg = qi.q_first AND pl.lang = ql.lang)");
}

db::IndexStatus t1q_qual_root(Pass& pass) {
  // A root is read off a segment that is a whole package tail, never off a
  // mere suffix of it.
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.qual_root (qualifier, lang, root)\n"
      "SELECT qi.qualifier, fa.lang, fa.pkg_root FROM temp.qual_info qi\n"
      "  CROSS JOIN temp.qseg_pkg sp ON sp.seg = qi.q_first AND LENGTH(sp.pkg_tail) = LENGTH(sp.seg)\n"
      "  CROSS JOIN temp.qual_langs ql ON ql.qualifier = qi.qualifier\n"
      "  CROSS JOIN temp.anch_lang_files fa ON fa.pkg_tail = sp.pkg_tail AND fa.lang = ql.lang AND fa.pkg_root <> ''\n"
      " WHERE qi.is_relative = 0"));
  // Both tables below are read only joined with qual_root on its root, so
  // they hold rows for those roots alone: the imports of the files under
  // them, not every import of the index.
  std::set<std::string> roots;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT root FROM temp.qual_root",
                                    [&](const db::Statement& row) { roots.insert(row.column_text(0)); }));
  if (roots.empty()) return {};
  VOSSIK_TRY_ASSIGN(std::set<std::string> tails, anchor_tails(pass));
  std::set<std::pair<std::string, std::string>> reach;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT fa.pkg_root, i.module FROM (SELECT DISTINCT root FROM temp.qual_root) qr\n"
      "  CROSS JOIN temp.file_anch fa ON fa.pkg_root = qr.root CROSS JOIN imports i ON i.file_id = fa.file_id\n"
      " WHERE fa.pkg_root <> '' " + pass.import_generation_filter("i.generation_id", "i.file_id"),
      [&](const db::Statement& row) {
        std::string piece = import_reach_piece(row.column_text(1));
        if (piece.empty() || !tails.contains(piece)) return;
        reach.emplace(row.column_text(0), std::move(piece));
      }));
  VOSSIK_TRY_ASSIGN(db::Statement reach_insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.root_pkg_reach (root, pkg_tail) VALUES (?1, ?2)"));
  for (const auto& [root, tail] : reach) {
    VOSSIK_TRY(reach_insert.bind_all(root, tail));
    VOSSIK_TRY(reach_insert.run());
    reach_insert.reset();
  }
  std::vector<std::pair<std::int64_t, std::string>> file_roots;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT file_id, pkg_root FROM temp.file_anch WHERE pkg_root <> ''",
                                    [&](const db::Statement& row) {
                                      file_roots.emplace_back(row.column_int64(0), row.column_text(1));
                                    }));
  VOSSIK_TRY_ASSIGN(db::Statement anc_insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.file_root_anc (file_id, anc) VALUES (?1, ?2)"));
  for (const auto& [file, root] : file_roots) {
    VOSSIK_TRY(stop_point(pass));
    for (std::size_t at = root.find('/');; at = root.find('/', at + 1)) {
      const std::string anc = at == std::string::npos ? root : root.substr(0, at);
      if (roots.contains(anc)) {
        VOSSIK_TRY(anc_insert.bind_all(file, anc));
        VOSSIK_TRY(anc_insert.run());
        anc_insert.reset();
      }
      if (at == std::string::npos) break;
    }
  }
  return {};
}

std::string import_reach_piece(std::string_view import_module) {
  if (import_module.starts_with('.')) return {};
  std::string module(import_module);
  platform::replace_all(module, "::", ".");
  std::replace(module.begin(), module.end(), '/', '.');
  std::replace(module.begin(), module.end(), '\\', '.');
  module = files::fold_pkg_sep(module);
  const std::string_view piece = first_non_empty(split_dots(module));
  if (piece.empty() || one_of(piece, kRelativeMarkers)) return {};
  return std::string(piece);
}

std::string qual_root_scope_sql(std::string_view file_column) {
  const std::string f(file_column);
  return "(NOT EXISTS (SELECT 1 FROM temp.qual_root qr WHERE qr.qualifier = qi.qualifier AND qr.lang = qk.lang)\n"
         "  OR NOT EXISTS (SELECT 1 FROM temp.file_anch fa0 WHERE fa0.file_id = " + f + " AND fa0.pkg_root <> '')\n"
         "  OR EXISTS (SELECT 1 FROM temp.file_root_anc fra JOIN temp.qual_root qr ON qr.root = fra.anc\n"
         "              WHERE fra.file_id = " + f + " AND qr.qualifier = qi.qualifier AND qr.lang = qk.lang)\n"
         "  OR EXISTS (SELECT 1 FROM temp.file_anch fa1 JOIN temp.root_pkg_reach rr ON rr.pkg_tail = fa1.pkg_tail\n"
         "              JOIN temp.qual_root qr ON qr.root = rr.root\n"
         "              WHERE fa1.file_id = " + f + " AND qr.qualifier = qi.qualifier AND qr.lang = qk.lang))";
}

}  // namespace vossik::indexer::resolve
