// Stages 2 to 5: the names under which a file can be imported (file_keys),
// its package by path and by manifest (file_pkg, file_anch), relative imports
// resolved to files (import_rel) and other imports matched to file keys
// (import_key_rel).
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "db/schema_helpers_internal.hpp"
#include "db/chunked_insert_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/imports/script_reexports_internal.hpp"
#include "resolve/groups/file_runs_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::size_t kMaxRun = 8;
constexpr std::array<std::string_view, 8> kAnchorWords = {"self",  "Self",   "this",   "crate",
                                                          "super", "$this", "static", "parent"};

bool is_anchor_segment(std::string_view seg, const files::TextPairSet& keys, const files::TextPairSet& names,
                       std::string_view lang) {
  if (seg.empty()) return true;
  if (seg == "#" || seg == "~" || seg == "@") return true;
  if (std::find(kAnchorWords.begin(), kAnchorWords.end(), seg) != kAnchorWords.end()) return true;
  if (keys.count({std::string(lang), std::string(seg)}) > 0) return true;
  const std::string folded = files::dashes_to_underscores(seg);
  for (std::size_t k = 0; k < folded.size(); ++k)
    if (files::is_name_boundary_at(folded, names, lang, k)) return true;
  return false;
}

struct CodeFile {
  std::int64_t id;
  std::string path;
};

// The admitted code files; with `ids` only those listed there.
db::IndexResult<std::vector<CodeFile>> list_code_files(Pass& pass, std::string_view ids = {}) {
  const std::string from = ids.empty() ? std::string("files f")
                                       : "temp." + std::string(ids) + " l CROSS JOIN files f ON f.id = l.file_id";
  const std::string sql = "SELECT DISTINCT f.id, f.path FROM " + from +
                          std::string(pass.adm.gating ? " JOIN file_contributions fc ON fc.file_id = f.id" : "") +
                          pass.admit("pa_fs", "fc.id", "reachability_anchor") + " WHERE f.kind = 'code'";
  std::vector<CodeFile> out;
  VOSSIK_TRY(pass.conn.for_each_row(
      sql, [&](const db::Statement& row) { out.push_back(CodeFile{row.column_int64(0), row.column_text(1)}); }));
  return out;
}

}  // namespace

std::vector<std::string> qualified_name_keys(std::string_view module, std::size_t max_run,
                                             const files::TextPairSet& known_keys,
                                             const files::TextPairSet& known_names, std::string_view lang) {
  const std::size_t n = std::min(max_run, kMaxRun);
  // Dashes stay: only the separators become dots.
  const std::string norm = normalise_qualifier(module);
  const auto segs = split_keep_empty(norm, '.');
  std::vector<bool> anchor(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) anchor[i] = is_anchor_segment(segs[i], known_keys, known_names, lang);
  std::vector<std::string> out{std::string(module)};
  for (std::size_t j = 0; j < segs.size(); ++j) {
    if (j > 0 && !anchor[j - 1]) continue;
    std::string run;
    for (std::size_t len = 1; len <= n && j + len <= segs.size(); ++len) {
      if (len > 1) run.push_back('.');
      run.append(segs[j + len - 1]);
      out.push_back(run);
    }
  }
  return out;
}

namespace {

// The rows of one file: its stem key and its packages by path and by marker
// (a code file's), and its module symbols' keys (`id_list` "" for every file).
db::IndexStatus insert_file_rows(Pass& pass, const std::string& id_list, const std::vector<CodeFile>& code_files,
                                 const std::vector<std::string>& manifest_dirs,
                                 const std::unordered_set<std::string>& anchor_names) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT INTO temp.file_keys (file_id, key)\n"
      "SELECT s.file_id, s.name FROM " + (id_list.empty() ? std::string("symbols s")
                                                           : "temp." + id_list + " l CROSS JOIN symbols s ON s.file_id = l.file_id") +
      pass.admit("pa_fk", "s.contribution_id", "reachability_anchor") +
      "\n WHERE s.kind = 'module' AND instr(s.name, '*') = 0 AND instr(s.name, '?') = 0 AND instr(s.name, '[') = 0"));
  VOSSIK_TRY_ASSIGN(db::Statement key, pass.conn.prepare("INSERT INTO temp.file_keys (file_id, key) VALUES (?1, ?2)"));
  VOSSIK_TRY_ASSIGN(db::Statement pkg, pass.conn.prepare("INSERT INTO temp.file_pkg (file_id, pkg_tail, pkg_root, pkg_dir)"
                                                         " VALUES (?1, ?2, ?3, ?4)"));
  VOSSIK_TRY_ASSIGN(db::Statement anch,
                    pass.conn.prepare("INSERT INTO temp.file_anch (file_id, pkg_tail, pkg_root) VALUES (?1, ?2, ?3)"));
  for (const CodeFile& f : code_files) {
    VOSSIK_TRY(stop_point(pass));
    const std::string_view stem = path_file_stem(f.path);
    if (!stem.empty() && platform::is_valid_utf8(stem) && !has_glob_chars(stem)) {
      VOSSIK_TRY(key.bind_all(f.id, stem));
      VOSSIK_TRY(key.run());
      key.reset();
    }
    const std::string root = files::package_dir_key(f.path);
    const std::string tail = package_tail(root);
    if (!has_glob_chars(tail)) {
      VOSSIK_TRY(pkg.bind_all(f.id, tail, root, files::matching_root_prefix(manifest_dirs, f.path)));
      VOSSIK_TRY(pkg.run());
      pkg.reset();
    }
    const std::string anch_root = files::package_dir_key(f.path, anchor_names);
    const std::string anch_tail = package_tail(anch_root);
    if (!has_glob_chars(anch_tail)) {
      VOSSIK_TRY(anch.bind_all(f.id, anch_tail, anch_root));
      VOSSIK_TRY(anch.run());
      anch.reset();
    }
  }
  return {};
}

// What the rows of every file also depend on: the manifest directories and
// the anchor marker names of the whole index.
std::string file_rows_basis(const std::vector<std::string>& manifest_dirs,
                            const std::unordered_set<std::string>& anchor_names) {
  std::string out;
  for (const auto& d : manifest_dirs) out += d + '\n';
  std::vector<std::string> names(anchor_names.begin(), anchor_names.end());
  std::sort(names.begin(), names.end());
  out += '\x01';
  for (const auto& n : names) out += n + '\n';
  return out;
}

// What a file's rows follow from besides its module symbols: its path (a
// new row may take the id of a removed one, SQLite reusing the largest), its
// kind and which of its contributions the pass admits; and its language,
// which the import relation's kept inputs follow (see KeyRelInputs).
std::string file_rows_state_sql(const Pass& pass) {
  if (!pass.adm.gating) return "SELECT f.id, f.kind = 'code', '', f.path, f.lang FROM files f";
  return "SELECT f.id, f.kind = 'code', COALESCE((SELECT group_concat(c, ',') FROM (SELECT fc.id AS c\n"
         "    FROM file_contributions fc CROSS JOIN pool_admit pa ON pa.contribution_id = fc.id\n"
         "     AND pa.capability = 'reachability_anchor' WHERE fc.file_id = f.id ORDER BY fc.id)), ''), f.path, f.lang\n"
         "  FROM files f";
}

// The rows stay on the connection from one pass to the next, with the
// state of the files they were built for and their basis. A file keeps its
// id only while its facts stay (a rewrite is a new row), so a scoped pass
// with the same basis rebuilds only the rows of files that came, went or
// changed state since: those it finds by comparing the files with the kept
// list, whoever wrote them.
// Whether the admission may have moved for every file since the rows were
// last brought up to date (the pairs were built anew); else the files it
// may have moved for are in temp.admission_moved_files. Without gating no
// file has admitted contributions to move.
db::IndexResult<bool> admission_moved_everywhere(Pass& pass) {
  if (!pass.adm.gating) return false;
  return pass.conn.exists("SELECT 1 FROM temp.admission_moved_files WHERE file_id = -1");
}

// The rows now reflect the admission as it stands.
db::IndexStatus admission_moves_taken(Pass& pass) {
  if (!pass.adm.gating) return {};
  return pass.conn.execute_batch("DELETE FROM temp.admission_moved_files;");
}

// The files whose rows were built again since the qualified tier last
// brought its stems up to date from them (it empties the list; without
// the list every file's rows were built anew), and the same for the
// import relation's kept inputs (temp.key_rel_moved).
const std::string kNoteMovedFiles =
    std::string(table::kFileRowsMoved.create) + "\n"
    "INSERT OR IGNORE INTO temp.file_rows_moved (file_id) SELECT file_id FROM temp.file_rows_changed;\n" +
    std::string(table::kKeyRelMoved.create) + "\n"
    "INSERT OR IGNORE INTO temp.key_rel_moved (file_id) SELECT file_id FROM temp.file_rows_changed;\n";

db::IndexResult<bool> file_rows_kept(Pass& pass, const std::string& basis) {
  if (pass.full()) return false;
  VOSSIK_TRY_ASSIGN(const bool tables,
                    db::temp_tables_exist(pass.conn, {"file_keys", "file_pkg", "file_anch", "file_rows_files",
                                                       "file_rows_basis"}));
  if (!tables) return false;
  return pass.conn.exists("SELECT 1 FROM temp.file_rows_basis WHERE basis = ?1", basis);
}

}  // namespace

db::IndexStatus build_file_keys_file_pkg(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      std::string(table::kFileKeys.create) + "\n" +
      std::string(table::kFilePkg.create) + "\n" +
      std::string(table::kFileAnch.create)));
  VOSSIK_TRY_ASSIGN(const std::vector<std::string> paths, all_paths(pass.conn));
  const std::vector<std::string> manifest_dirs = manifest_package_dirs(paths);
  const auto anchor_names = anchor_marker_names(paths);
  const std::string basis = file_rows_basis(manifest_dirs, anchor_names);
  VOSSIK_TRY_ASSIGN(const bool kept, file_rows_kept(pass, basis));
  if (!kept) {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DELETE FROM temp.file_keys; DELETE FROM temp.file_pkg; DELETE FROM temp.file_anch;\n"
        "DROP TABLE IF EXISTS temp.file_rows_files; DROP TABLE IF EXISTS temp.file_rows_basis;\n"
        "DROP TABLE IF EXISTS temp.file_rows_moved; DROP TABLE IF EXISTS temp.key_rel_moved;"));
    VOSSIK_TRY_ASSIGN(std::vector<CodeFile> code_files, list_code_files(pass));
    VOSSIK_TRY(insert_file_rows(pass, "", code_files, manifest_dirs, anchor_names));
    VOSSIK_TRY(admission_moves_taken(pass));
    if (pass.full()) return {};
    VOSSIK_TRY(pass.conn.execute_batch(
        // scratch: private to this stage
        "CREATE TEMP TABLE file_rows_files (file_id INTEGER PRIMARY KEY, is_code INTEGER NOT NULL,\n"
        "  admitted TEXT NOT NULL, path TEXT NOT NULL, lang TEXT NOT NULL) WITHOUT ROWID;\n"
        "INSERT INTO temp.file_rows_files (file_id, is_code, admitted, path, lang) " + file_rows_state_sql(pass) + ";\n"
        "CREATE TEMP TABLE file_rows_basis (basis TEXT NOT NULL);"));
    VOSSIK_TRY(pass.conn.execute("INSERT INTO temp.file_rows_basis (basis) VALUES (?1)", basis));
    return {};
  }
  const std::string state = file_rows_state_sql(pass);
  VOSSIK_TRY_ASSIGN(const bool moved_everywhere, admission_moved_everywhere(pass));
  if (!moved_everywhere) {
    // The files that came, went, or changed kind or path, by id, and those
    // whose admitted contributions may have moved: their state is built
    // again. Building every file's state with its admitted contributions
    // and comparing both lists whole cost every pass 0.25 s on the mixed
    // corpus.
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.file_rows_changed;\n"
        // scratch: private to this stage
        "CREATE TEMP TABLE file_rows_changed (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
        "INSERT OR IGNORE INTO temp.file_rows_changed (file_id)\n"
        "  SELECT f.id FROM files f LEFT JOIN temp.file_rows_files k ON k.file_id = f.id\n"
        "   WHERE k.file_id IS NULL OR k.is_code IS NOT (f.kind = 'code') OR k.path IS NOT f.path\n"
        "      OR k.lang IS NOT f.lang;\n"
        "INSERT OR IGNORE INTO temp.file_rows_changed (file_id)\n"
        "  SELECT k.file_id FROM temp.file_rows_files k WHERE NOT EXISTS (SELECT 1 FROM files f WHERE f.id = k.file_id);\n" +
        std::string(pass.adm.gating ? "INSERT OR IGNORE INTO temp.file_rows_changed (file_id)\n"
                                      "  SELECT file_id FROM temp.admission_moved_files;\n"
                                    : "") +
        "DELETE FROM temp.file_keys WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "DELETE FROM temp.file_pkg WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "DELETE FROM temp.file_anch WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "DELETE FROM temp.file_rows_files WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "INSERT INTO temp.file_rows_files (file_id, is_code, admitted, path, lang) " + state +
        "\n WHERE f.id IN (SELECT file_id FROM temp.file_rows_changed);\n" +
        std::string(kNoteMovedFiles) +
        // Only the files still there get rows again.
        "DELETE FROM temp.file_rows_changed WHERE file_id NOT IN (SELECT file_id FROM temp.file_rows_files);"));
  } else {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.file_rows_state;\n"
        // scratch: private to this stage
        "CREATE TEMP TABLE file_rows_state (file_id INTEGER PRIMARY KEY, is_code INTEGER NOT NULL,\n"
        "  admitted TEXT NOT NULL, path TEXT NOT NULL, lang TEXT NOT NULL) WITHOUT ROWID;\n"
        "INSERT INTO temp.file_rows_state (file_id, is_code, admitted, path, lang) " + state + ";\n"
        "DROP TABLE IF EXISTS temp.file_rows_changed;\n"
        "CREATE TEMP TABLE file_rows_changed (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
        "INSERT OR IGNORE INTO temp.file_rows_changed (file_id)\n"
        "  SELECT file_id FROM (SELECT * FROM temp.file_rows_files EXCEPT SELECT * FROM temp.file_rows_state);\n"
        "INSERT OR IGNORE INTO temp.file_rows_changed (file_id)\n"
        "  SELECT file_id FROM (SELECT * FROM temp.file_rows_state EXCEPT SELECT * FROM temp.file_rows_files);\n"
        "DELETE FROM temp.file_keys WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "DELETE FROM temp.file_pkg WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "DELETE FROM temp.file_anch WHERE file_id IN (SELECT file_id FROM temp.file_rows_changed);\n"
        "DROP TABLE temp.file_rows_files;\n"
        "ALTER TABLE temp.file_rows_state RENAME TO file_rows_files;\n" +
        std::string(kNoteMovedFiles) +
        // Only the files still there get rows again.
        "DELETE FROM temp.file_rows_changed WHERE file_id NOT IN (SELECT file_id FROM temp.file_rows_files);"));
  }
  VOSSIK_TRY(admission_moves_taken(pass));
  VOSSIK_TRY_ASSIGN(std::vector<CodeFile> came, list_code_files(pass, "file_rows_changed"));
  VOSSIK_TRY(insert_file_rows(pass, "file_rows_changed", came, manifest_dirs, anchor_names));
  return pass.conn.execute_batch("DROP TABLE temp.file_rows_changed;");
}

db::IndexStatus create_temp_evidence_indexes(Pass& pass) {
  return pass.conn.execute_batch(
      "CREATE INDEX IF NOT EXISTS temp.ix_file_keys_file ON file_keys (file_id);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_keys_key ON file_keys (key);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_pkg_file ON file_pkg (file_id);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_pkg_root ON file_pkg (pkg_root);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_anch_file ON file_anch (file_id);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_file_anch_root ON file_anch (pkg_root);");
}

db::IndexStatus build_import_rel(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.import_rel;\n" +
      std::string(table::kImportRel.create) + "\n"
      "DROP TABLE IF EXISTS temp.reexport_reach;\n" +
      std::string(table::kReexportReach.create)));
  struct RelImport {
    std::int64_t file_id;
    std::string path;
    std::string module;
    bool script;
  };
  std::vector<RelImport> rows;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT i.file_id, f.path, i.module, f.lang IN ('typescript', 'tsx', 'javascript')\n"
      "  FROM imports i JOIN files f ON f.id = i.file_id\n"
      " WHERE i.module GLOB '.*' " + pass.import_generation_filter("i.generation_id", "i.file_id") +
          pass.referring_files("i.file_id"),
      [&](const db::Statement& row) {
        rows.push_back(RelImport{row.column_int64(0), row.column_text(1), row.column_text(2), row.column_int64(3) != 0});
      }));
  // The admitted files by path: read whole for many imports; for the few
  // of a one-file edit each candidate path is looked up (reading every
  // file's path cost such a pass 0.1 s on the mixed corpus).
  const std::string admitted_files =
      "SELECT f.id, f.path FROM files f" +
      std::string(pass.adm.gating ? " JOIN file_contributions fc ON fc.file_id = f.id" : "") +
      pass.admit("pa_ir", "fc.id", "reachability_anchor");
  constexpr std::size_t kLookUpEachBelow = 512;
  const bool whole = rows.size() >= kLookUpEachBelow;
  std::unordered_map<std::string, std::optional<std::int64_t>> by_path;
  if (whole) {
    VOSSIK_TRY(pass.conn.for_each_row(admitted_files, [&](const db::Statement& row) {
      by_path.emplace(row.column_text(1), row.column_int64(0));
    }));
  }
  auto file_at = [&](const std::string& path) -> db::IndexResult<std::optional<std::int64_t>> {
    if (auto it = by_path.find(path); it != by_path.end() || whole)
      return it == by_path.end() ? std::nullopt : it->second;
    std::optional<std::int64_t> id;
    VOSSIK_TRY(pass.conn.for_each_row(
        admitted_files + " WHERE f.path = ?1 LIMIT 1", [&](const db::Statement& row) { id = row.column_int64(0); },
        path));
    by_path.emplace(path, id);
    return id;
  };
  const SpecifierFile specifier_file = [&](const std::string& path,
                                           const std::string& module) -> db::IndexResult<std::optional<std::int64_t>> {
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    for (const std::string& base : relative_import_bases(path, module)) {
      for (const std::string& candidate : module_file_candidates(base, ext)) {
        VOSSIK_TRY_ASSIGN(const std::optional<std::int64_t> target, file_at(candidate));
        if (target) return target;
      }
    }
    return std::optional<std::int64_t>();
  };
  std::uint64_t resolved = 0;
  std::vector<ScriptImport> script_imports;
  for (const RelImport& r : rows) {
    VOSSIK_TRY(stop_point(pass));
    VOSSIK_TRY_ASSIGN(const std::optional<std::int64_t> target, specifier_file(r.path, r.module));
    if (!target) continue;
    VOSSIK_TRY(pass.conn.execute("INSERT OR IGNORE INTO temp.import_rel (file_id, target_file_id) VALUES (?1, ?2)",
                                 r.file_id, *target));
    ++resolved;
    if (r.script) script_imports.push_back(ScriptImport{r.file_id, r.module, *target});
  }
  VOSSIK_DEBUG(kTarget, "relative import specifiers resolved to a file",
               log::field("relative_imports", static_cast<std::uint64_t>(rows.size())), log::field("resolved", resolved));
  return follow_script_reexports(pass, script_imports, specifier_file);
}

namespace {

template <class Uses>
void count_in(Uses& uses, files::TextPairSet& set, std::pair<std::string, std::string> member) {
  auto [it, fresh] = uses.try_emplace(std::move(member), 0);
  if (fresh) set.insert(it->first);
  ++it->second;
}

template <class Uses>
void count_out(Uses& uses, files::TextPairSet& set, const std::pair<std::string, std::string>& member) {
  auto it = uses.find(member);
  if (it == uses.end()) return;
  if (--it->second == 0) {
    set.erase(member);
    uses.erase(it);
  }
}

// The segments of a code file's directory ("" at the root) and its key in
// `dir_files`.
std::optional<std::string_view> directory_of_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::string_view(path).substr(0, slash);
}

std::string dir_files_key(const std::string& lang, std::string_view dir) {
  std::string key = lang;
  key.push_back('\0');
  key.append(dir);
  return key;
}

}  // namespace

void KeyRelInputs::add(std::int64_t id, File file) {
  remove(id);
  for (const std::string& key : file.keys) {
    key_files[key].push_back(id);
    if (file.present) count_in(key_uses, known_keys, {file.lang, key});
  }
  if (file.tail) {
    tails.emplace(id, *file.tail);
    if (file.present && !file.tail->empty()) count_in(name_uses, known_names, {file.lang, *file.tail});
  }
  if (file.code_path) {
    copies.add_file(id, *file.code_path);
    // A directory's segments are taken once per language: the files of one
    // directory name the same ones (splitting every code file's path cost
    // each build 0.05 s on the mixed corpus, where 35,000 files lie in a
    // tenth as many directories).
    if (const auto dir = directory_of_path(*file.code_path)) {
      if (dir_files[dir_files_key(file.lang, *dir)]++ == 0) {
        for (auto seg : split_keep_empty(*dir, '/'))
          if (!seg.empty()) count_in(name_uses, known_names, {file.lang, files::dashes_to_underscores(seg)});
      }
    }
  }
  files.emplace(id, std::move(file));
}

void KeyRelInputs::remove(std::int64_t id) {
  auto it = files.find(id);
  if (it == files.end()) return;
  const File& file = it->second;
  for (const std::string& key : file.keys) {
    if (auto k = key_files.find(key); k != key_files.end()) {
      if (auto at = std::find(k->second.begin(), k->second.end(), id); at != k->second.end()) k->second.erase(at);
      if (k->second.empty()) key_files.erase(k);
    }
    if (file.present) count_out(key_uses, known_keys, {file.lang, key});
  }
  if (file.tail) {
    tails.erase(id);
    if (file.present && !file.tail->empty()) count_out(name_uses, known_names, {file.lang, *file.tail});
  }
  if (file.code_path) {
    copies.remove_file(id);
    if (const auto dir = directory_of_path(*file.code_path)) {
      auto d = dir_files.find(dir_files_key(file.lang, *dir));
      if (d != dir_files.end() && --d->second == 0) {
        dir_files.erase(d);
        for (auto seg : split_keep_empty(*dir, '/'))
          if (!seg.empty()) count_out(name_uses, known_names, {file.lang, files::dashes_to_underscores(seg)});
      }
    }
  }
  files.erase(it);
}

db::IndexStatus KeyRelInputs::read(db::Connection& conn, std::string_view ids) {
  // With `ids`, the rows of the listed files only; each file's rows come in the scans' order.
  const std::string listed = ids.empty() ? std::string() : " IN (SELECT file_id FROM temp." + std::string(ids) + ")";
  std::unordered_map<std::int64_t, File> came;
  std::vector<std::int64_t> order;
  auto file_of = [&](std::int64_t id) -> File& {
    auto [it, fresh] = came.try_emplace(id);
    if (fresh) order.push_back(id);
    return it->second;
  };
  auto join_file = [](File& f, const db::Statement& row, int at) {
    f.present = row.column_int64(at) != 0;
    if (f.present) f.lang = row.column_text(at + 1);
  };
  VOSSIK_TRY(conn.for_each_row(
      "SELECT k.file_id, k.key, f.id IS NOT NULL, f.lang FROM temp.file_keys k LEFT JOIN files f ON f.id = k.file_id" +
          (listed.empty() ? std::string() : " WHERE k.file_id" + listed),
      [&](const db::Statement& row) {
        File& f = file_of(row.column_int64(0));
        f.keys.push_back(row.column_text(1));
        join_file(f, row, 2);
      }));
  VOSSIK_TRY(conn.for_each_row(
      "SELECT p.file_id, p.pkg_tail, f.id IS NOT NULL, f.lang FROM temp.file_pkg p LEFT JOIN files f ON f.id = p.file_id" +
          (listed.empty() ? std::string() : " WHERE p.file_id" + listed),
      [&](const db::Statement& row) {
        File& f = file_of(row.column_int64(0));
        if (!f.tail) f.tail = row.column_text(1);
        join_file(f, row, 2);
      }));
  VOSSIK_TRY(conn.for_each_row(
      "SELECT id, lang, path FROM files WHERE kind = 'code'" + (listed.empty() ? std::string() : " AND id" + listed),
      [&](const db::Statement& row) {
        File& f = file_of(row.column_int64(0));
        f.present = true;
        f.lang = row.column_text(1);
        f.code_path = row.column_text(2);
      }));
  if (!ids.empty()) {
    VOSSIK_TRY(conn.for_each_row("SELECT file_id FROM temp." + std::string(ids),
                                 [&](const db::Statement& row) { remove(row.column_int64(0)); }));
  }
  for (std::int64_t id : order) add(id, std::move(came.at(id)));
  return {};
}

std::string KeyRelInputs::describe() const {
  std::vector<std::string> lines;
  for (const auto& [key, ids] : key_files) {
    std::vector<std::int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::string line = "key " + key + ":";
    for (std::int64_t id : sorted) line += " " + std::to_string(id);
    lines.push_back(std::move(line));
  }
  for (const auto& [lang, key] : known_keys) lines.push_back("known key " + lang + " " + key);
  for (const auto& [lang, name] : known_names) lines.push_back("known name " + lang + " " + name);
  for (const auto& [id, tail] : tails) lines.push_back("tail " + std::to_string(id) + " " + tail);
  for (const auto& [id, path] : copies.paths_) lines.push_back("code " + std::to_string(id) + " " + path);
  for (const auto& [path, id] : copies.ids_) lines.push_back("path " + std::string(path) + " " + std::to_string(id));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + '\n';
  return out;
}

namespace {

// Whether `kept` is what the connection's tables were built with: the mark
// written with it is the one temp.key_rel_kept holds.
db::IndexResult<bool> kept_mark_holds(db::Connection& conn, const KeyRelInputs* kept) {
  if (kept == nullptr) return false;
  VOSSIK_TRY_ASSIGN(const bool tables, db::temp_tables_exist(conn, {"key_rel_moved", "key_rel_kept"}));
  if (!tables) return false;
  VOSSIK_TRY_ASSIGN(const std::optional<std::int64_t> mark, conn.query_optional_int64("SELECT mark FROM temp.key_rel_kept"));
  return mark && static_cast<std::uint64_t>(*mark) == kept->mark;
}

}  // namespace

std::string package_tail(const std::string& root) {
  const auto slash = root.rfind('/');
  return files::dashes_to_underscores(slash == std::string::npos ? root : root.substr(slash + 1));
}

db::IndexResult<std::shared_ptr<const KeyRelInputs>> kept_key_rel_inputs(db::Connection& conn) {
  auto kept = std::static_pointer_cast<const KeyRelInputs>(conn.kept_state(kKeyRelInputsState));
  VOSSIK_TRY_ASSIGN(const bool holds, kept_mark_holds(conn, kept.get()));
  if (!holds) return std::shared_ptr<const KeyRelInputs>();
  return kept;
}

namespace {

// The inputs of this pass: those kept on the connection brought up to date
// from the files moved since, when the mark they were kept with is the one
// the connection's tables hold (a rolled back pass leaves an older mark and
// the list as it was before that pass; anything else reads them whole). A
// full pass reads them whole and leaves the kept ones as they are: its
// tables go with it when it commits, and come back as they were when it
// rolls back.
db::IndexResult<std::shared_ptr<KeyRelInputs>> key_rel_inputs(Pass& pass) {
  if (pass.full()) {
    auto whole = std::make_shared<KeyRelInputs>();
    VOSSIK_TRY(whole->read(pass.conn));
    VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE IF EXISTS temp.key_rel_moved; DROP TABLE IF EXISTS temp.key_rel_kept;"));
    return whole;
  }
  auto kept = std::static_pointer_cast<KeyRelInputs>(pass.conn.kept_state(kKeyRelInputsState));
  VOSSIK_TRY_ASSIGN(const bool up_to_date, kept_mark_holds(pass.conn, kept.get()));
  // Taken off the connection while it changes: a failed update leaves nothing kept.
  pass.conn.keep_state(kKeyRelInputsState, nullptr);
  if (up_to_date) {
    VOSSIK_TRY(kept->read(pass.conn, "key_rel_moved"));
  } else {
    kept = std::make_shared<KeyRelInputs>();
    VOSSIK_TRY(kept->read(pass.conn));
  }
  static std::atomic<std::uint64_t> marks{0};
  kept->mark = ++marks;
  VOSSIK_TRY(pass.conn.execute_batch(
      std::string(table::kKeyRelMoved.create) + "\n"
      "DELETE FROM temp.key_rel_moved;\n" +
      std::string(table::kKeyRelKept.create) + "\n"
      "DELETE FROM temp.key_rel_kept;"));
  VOSSIK_TRY(pass.conn.execute("INSERT INTO temp.key_rel_kept (mark) VALUES (?1)", static_cast<std::int64_t>(kept->mark)));
  pass.conn.keep_state(kKeyRelInputsState, kept);
  return kept;
}

}  // namespace

db::IndexResult<const CopyPreference*> code_file_copies(Pass& pass, CopyPreference& read_here) {
  if (pass.key_rel_inputs) return &pass.key_rel_inputs->copies;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT id, path FROM files WHERE kind = 'code'", [&](const db::Statement& row) {
    read_here.add_file(row.column_int64(0), row.column_text(1));
  }));
  return &read_here;
}

db::IndexStatus build_import_key_rel(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.import_key_rel; DROP TABLE IF EXISTS temp.import_key_spans;\n" +
      std::string(table::kImportKeyRel.create) + "\n" +
      std::string(table::kImportKeySpans.create)));
  VOSSIK_TRY_ASSIGN(const std::shared_ptr<KeyRelInputs> inputs, key_rel_inputs(pass));
  pass.key_rel_inputs = inputs;
  // Every reader of a file's rows takes them for references of a language
  // other than Python (a Python file reaches the files its import walks
  // lead to, temp.python_import_reach): a Python file's rows are left out,
  // and only how many files it imports by key and the lowest and highest of
  // them are kept (temp.import_key_spans), which tier 3's estimate and its
  // choice of side read for every group. On the mixed corpus, Python files
  // hold nearly all rows a deletion in twisted writes (198,729): the stage
  // takes 0.21 s with them and 0.14 s without.
  const bool plugins = pass.plugin_components;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> span_targets;
  const auto spans_only = [&](std::int64_t file_id) {
    if (plugins) return false;
    auto f = inputs->files.find(file_id);
    return f != inputs->files.end() && f->second.present && f->second.lang == "python";
  };
  // Tier 3 reads a file's span only for the groups it may decide
  // (`kTier3StatsGroup`: its estimate and its choice of side). The groups
  // are counted before this stage and no later one adds a group, so a
  // Python file without such a group needs no span, and its imports are not
  // worked out: of the 1,166 Python files a deletion of twisted's `cftp.py`
  // spanned, 328 have one, and the stage of the heavy deletions' passes in
  // the daemon took 42 to 85 ms against 93 to 136 ms (its debug log on).
  std::optional<std::unordered_set<std::int64_t>> span_files;
  if (!plugins) {
    VOSSIK_TRY_ASSIGN(const bool stats, db::temp_tables_exist(pass.conn, {"resolve_stats"}));
    if (stats) {
      span_files.emplace();
      VOSSIK_TRY(pass.conn.for_each_row(
          "SELECT DISTINCT st.file_id FROM temp.resolve_stats st WHERE " + std::string(kTier3StatsGroup),
          [&](const db::Statement& row) { span_files->insert(row.column_int64(0)); }));
    }
  }
  const auto& key_files = inputs->key_files;
  const files::TextPairSet& known_keys = inputs->known_keys;
  const files::TextPairSet& known_names = inputs->known_names;
  const auto& tails = inputs->tails;
  const CopyPreference& copies = inputs->copies;
  const std::size_t max_run = max_key_segments(key_files);
  // The targets of one (language, module) with their pkg_tail_ok, worked
  // out once: most modules are imported by many files. Where two of them may
  // be twins in copies of one tree, each importer keeps its own copy's.
  struct Target {
    std::int64_t file_id;
    int ok;
  };
  struct ModuleTargets {
    std::vector<Target> targets;
    std::vector<std::int64_t> ids;  // of `targets`, ascending, when they may hold twins
    std::unordered_set<std::string> named;
    std::uint32_t order = 0;  // its place among the modules, as first met
  };
  // The imports of modules whose targets may hold twins, taken after the
  // scan module by module and, within a module, by the importer's
  // directory: the files of one directory import alike, so the drops are
  // worked out once per module and directory, and a module's candidates are
  // read once for all its directories (`CopyPreference::candidates_of`). Each
  // import's drops are marked, and its rows are written after, in the order
  // of the importing files, so that they land together in the relation's
  // key. On four copies of the mixed corpus (12.6 M rows) the stage takes
  // about 15 s of a cold index, against 24 s with the rows written in the
  // order the drops were worked out.
  struct TwinImport {
    std::string_view dir;  // a view into the paths `copies` holds
    std::int64_t file_id;
    ModuleTargets* module;  // the map's nodes stay where they are
    std::size_t dropped_at = 0;  // its module's targets' marks in `dropped_marks`
    bool span = false;  // its file keeps only its span (`spans_only`)
  };
  std::vector<TwinImport> twin_imports;
  std::unordered_map<std::string, ModuleTargets> module_targets;
  std::vector<char> dropped;
  // (importing file, target) -> pkg_tail_ok, the largest value over the
  // imports, written as each file's imports end.
  struct Rel {
    std::int64_t file_id;
    std::int64_t target;
    int ok;
  };
  static const db::ChunkedInsert insert(
      "INSERT INTO temp.import_key_rel (file_id, target_file_id, pkg_tail_ok) VALUES ", 3, {64, 1},
      "\nON CONFLICT (file_id, target_file_id) DO UPDATE SET pkg_tail_ok = MAX(pkg_tail_ok, excluded.pkg_tail_ok)");
  db::IndexStatus written;
  auto relation = file_run_stream<Rel>(
      [](const Rel& a, const Rel& b) { return a.file_id != b.file_id ? a.file_id < b.file_id : a.target < b.target; },
      [](Rel& into, const Rel& from) {
        into.ok = std::max(into.ok, from.ok);
        return true;
      },
      [&](const std::vector<Rel>& rows) {
        if (!written.ok()) return;
        written = insert.run(pass.conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
          VOSSIK_TRY(st.bind(p, rows[i].file_id));
          VOSSIK_TRY(st.bind(p + 1, rows[i].target));
          return st.bind(p + 2, rows[i].ok);
        });
      },
      std::size_t{16384});
  std::string memo_key;
  std::size_t drops_worked_out = 0;
  // For the debug event, counted as the rows are read: a count of the
  // table's rows costs each pass 18 ms on the mixed corpus.
  std::size_t nonrel_worked = 0;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT i.file_id, i.module, " + pass.import_lang_expr + " FROM imports i WHERE 1 = 1 " +
          pass.import_generation_filter("i.generation_id", "i.file_id") + pass.referring_files("i.file_id"),
      [&](const db::Statement& row) {
        const std::int64_t file_id = row.column_int64(0);
        const bool span = spans_only(file_id);
        if (span && span_files && !span_files->contains(file_id)) return;
        const std::string module = row.column_text(1);
        if (!module.empty() && module.front() == '.') return;
        ++nonrel_worked;
        const std::string lang = row.column_text(2);
        memo_key.assign(lang).push_back('\0');
        memo_key.append(module);
        auto [entry, fresh] = module_targets.try_emplace(memo_key);
        if (fresh) {
          entry->second.order = static_cast<std::uint32_t>(module_targets.size());
          std::vector<std::int64_t> targets;
          for (const std::string& key : qualified_name_keys(module, max_run, known_keys, known_names, lang)) {
            auto it = key_files.find(key);
            if (it != key_files.end()) targets.insert(targets.end(), it->second.begin(), it->second.end());
          }
          std::sort(targets.begin(), targets.end());
          targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
          const std::string segments = targets.empty() ? std::string() : files::normalize_dotted_name(module);
          for (std::int64_t target : targets) {
            int ok = 0;
            if (auto t = tails.find(target); t != tails.end())
              ok = t->second.empty() || segments.find(t->second + ".") != std::string::npos ? 1 : 0;
            entry->second.targets.push_back(Target{target, ok});
          }
          if (copies.may_hold_twin_pair(targets)) {
            entry->second.ids = std::move(targets);
            entry->second.named = CopyPreference::named_segments(module);
          }
        }
        ModuleTargets& m = entry->second;
        if (m.ids.empty()) {
          if (span) {
            auto& into = span_targets[file_id];
            for (const Target& t : m.targets) into.push_back(t.file_id);
          } else {
            for (const Target& t : m.targets) relation.add(Rel{file_id, t.file_id, t.ok});
          }
          return;
        }
        twin_imports.push_back(TwinImport{copies.directory_of(file_id), file_id, &m, 0, span});
      }));
  std::sort(twin_imports.begin(), twin_imports.end(), [](const TwinImport& a, const TwinImport& b) {
    if (a.module->order != b.module->order) return a.module->order < b.module->order;
    if (const int c = a.dir.compare(b.dir); c != 0) return c < 0;
    return a.file_id < b.file_id;
  });
  std::vector<bool> dropped_marks;
  const ModuleTargets* read_module = nullptr;
  CopyPreference::Candidates candidates;
  std::optional<std::string_view> drops_dir;
  CopyPreference::DirectoryDrops drops;
  for (TwinImport& imp : twin_imports) {
    VOSSIK_TRY(stop_point(pass));
    const ModuleTargets& m = *imp.module;
    if (read_module != &m) {
      candidates = copies.candidates_of(m.ids);
      read_module = &m;
      drops_dir.reset();
    }
    if (drops_dir != imp.dir) {
      drops = copies.directory_drops(imp.dir, m.named, candidates, CopyPreference::ListOf::kModuleFiles);
      drops_dir = imp.dir;
      ++drops_worked_out;
    }
    // `targets` and `ids` are the same files in the same order: the drops
    // that hold for this importer mark places in both.
    const auto twins = drops.drops.empty() ? std::nullopt : copies.twins_of(imp.file_id, drops);
    if (twins)
      CopyPreference::mark_drops(imp.file_id, drops, *twins, m.targets.size(), dropped);
    else
      dropped.assign(m.targets.size(), 0);
    imp.dropped_at = dropped_marks.size();
    for (char d : dropped) dropped_marks.push_back(d != 0);
  }
  candidates = {};
  // A file met here again after its other imports adds rows the relation
  // merges with those it was given before (its conflict clause), so the
  // order changes no row.
  std::sort(twin_imports.begin(), twin_imports.end(),
            [](const TwinImport& a, const TwinImport& b) { return a.file_id < b.file_id; });
  for (const TwinImport& imp : twin_imports) {
    VOSSIK_TRY(stop_point(pass));
    const ModuleTargets& m = *imp.module;
    for (std::size_t i = 0; i < m.targets.size(); ++i) {
      if (dropped_marks[imp.dropped_at + i]) continue;
      if (imp.span)
        span_targets[imp.file_id].push_back(m.targets[i].file_id);
      else
        relation.add(Rel{imp.file_id, m.targets[i].file_id, m.targets[i].ok});
    }
  }
  std::vector<TwinImport>().swap(twin_imports);
  (void)relation.finish();
  VOSSIK_TRY(written);
  struct Span {
    std::int64_t file_id;
    std::int64_t n;
    std::int64_t lo;
    std::int64_t hi;
  };
  std::vector<Span> spans;
  spans.reserve(span_targets.size());
  for (auto& [file_id, targets] : span_targets) {
    if (targets.empty()) continue;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    spans.push_back(Span{file_id, static_cast<std::int64_t>(targets.size()), targets.front(), targets.back()});
  }
  std::unordered_map<std::int64_t, std::vector<std::int64_t>>().swap(span_targets);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.file_id < b.file_id; });
  static const db::ChunkedInsert span_insert("INSERT INTO temp.import_key_spans (file_id, n, lo, hi) VALUES ", 4,
                                             {64, 1});
  VOSSIK_TRY(span_insert.run(pass.conn, spans.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, spans[i].file_id));
    VOSSIK_TRY(st.bind(p + 1, spans[i].n));
    VOSSIK_TRY(st.bind(p + 2, spans[i].lo));
    return st.bind(p + 3, spans[i].hi);
  }));
  if (!log::enabled(log::Level::Debug, kTarget)) return {};
  auto rel_rows = count_import_key_rel(pass.conn);
  auto keys = count_file_keys(pass.conn);
  VOSSIK_DEBUG(kTarget, "import_key_rel row counts", log::field("import_key_rel_rows", rel_rows.ok() ? *rel_rows : -1),
               log::field("imports_nonrel_worked", nonrel_worked),
               log::field("file_keys_rows", keys.ok() ? *keys : -1), log::field("copy_drops", drops_worked_out),
               log::field("python_spans", spans.size()));
  return {};
}

}  // namespace vossik::indexer::resolve
