// The receiver origins of the receiver tier: for each bound receiver type of
// a calling file, the files where that type may be defined as seen from
// there (the file itself, what its imports lead to, the packages its imports
// and qualified references name), narrowed by the Python import origins.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "resolve/budget_internal.hpp"
#include "resolve/name_keys_internal.hpp"
#include "resolve/pass_internal.hpp"
#include "resolve/path_helpers_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// Sums, per file, its distinct bound types times its import rows: 3 types and 10 imports count 30.
// A file without imports drops out in the join, and COALESCE turns an empty sum into 0.
constexpr std::string_view kOriginEstimateSql =
    "SELECT COALESCE(SUM(s.s_n * i.i_n), 0) FROM\n"
    "  (SELECT file_id, COUNT(DISTINCT ty) AS s_n FROM temp.recv_bound WHERE ty IS NOT NULL GROUP BY file_id) s\n"
    "  JOIN (SELECT file_id, COUNT(*) AS i_n FROM imports GROUP BY file_id) i ON i.file_id = s.file_id";

using FileList = std::vector<std::int64_t>;

// The files of every package tail t (the empty one included when asked)
// such that t + "." occurs in the dotted form.
void package_files_in(const std::string& dotted, const std::unordered_map<std::string, FileList>& by_tail,
                      std::set<std::int64_t>& out) {
  // A plain substring test: tail "core" is found in "app.core.util" and also in "score.x", but not
  // where no dot follows it. An empty tail searches for "." alone, so it matches every text with a
  // dot.
  for (const auto& [tail, files] : by_tail)
    if (dotted.find(tail + ".") != std::string::npos) out.insert(files.begin(), files.end());
}

// Loads the lookup tables into maps first, then adds rows from three sources in turn: the file
// itself, its imports, its qualified references. Needs temp.recv_origin to exist already.
db::IndexResult<std::uint64_t> fill_origins(Pass& pass) {
  std::unordered_map<std::int64_t, std::vector<std::string>> bound;
  std::unordered_set<std::string> all_types;
  // Types holding a pattern character (*, ? or [) are left out, so they get no origin rows at all.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT file_id, ty FROM temp.recv_bound WHERE ty IS NOT NULL AND ty NOT GLOB '*[*?[]*'",
      [&](const db::Statement& row) {
        bound[row.column_int64(0)].push_back(row.column_text(1));
        all_types.insert(row.column_text(1));
      }));
  if (bound.empty()) return std::uint64_t{0};
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.recv_origin (src_file_id, ty, tgt_file_id) VALUES (?1, ?2, ?3)"));
  std::uint64_t rows = 0;
  // The same triple often comes from several sources. OR IGNORE drops the repeat, and `rows` grows
  // only by what the run reports as changed.
  auto add = [&](std::int64_t src, const std::string& ty, std::int64_t tgt) -> db::IndexStatus {
    VOSSIK_TRY(insert.bind_all(src, ty, tgt));
    VOSSIK_TRY_ASSIGN(std::int64_t changed, insert.run());
    insert.reset();
    rows += static_cast<std::uint64_t>(changed);
    return {};
  };
  for (const auto& [file, types] : bound)
    for (const auto& ty : types) VOSSIK_TRY(add(file, ty, file));

  std::unordered_map<std::string, FileList> keys;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT key, file_id FROM temp.file_keys", [&](const db::Statement& row) {
    keys[row.column_text(0)].push_back(row.column_int64(1));
  }));
  std::unordered_map<std::int64_t, FileList> relative;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT file_id, target_file_id FROM temp.import_rel", [&](const db::Statement& row) {
    relative[row.column_int64(0)].push_back(row.column_int64(1));
  }));
  // Two maps because the empty tail would match every dotted module: imports are looked up in
  // `tails`, without it, and qualifiers in `all_tails`, with it.
  std::unordered_map<std::string, FileList> all_tails;
  std::unordered_map<std::string, FileList> tails;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT pkg_tail, file_id FROM temp.file_pkg", [&](const db::Statement& row) {
    const std::string tail = row.column_text(0);
    all_tails[tail].push_back(row.column_int64(1));
    if (!tail.empty()) tails[tail].push_back(row.column_int64(1));
  }));
  const std::size_t k = max_key_segments(keys);
  std::size_t t = 0;
  // Finds the most dotted segments of any bound type: "pkg.mod.Type" has two dots, so n is 3. The
  // cap below keeps a type of 10 segments from raising the limit past 8.
  for (const auto& ty : all_types) {
    std::size_t n = 1;
    for (char c : ty) n += c == '.';
    t = std::max(t, n);
  }
  t = std::min<std::size_t>(t, 8);

  struct Import {
    std::int64_t file;
    std::string module;
    std::string alias;
  };
  std::vector<Import> imports;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT i.file_id, i.module, COALESCE(i.alias, '') FROM imports i\n"
      " WHERE i.file_id IN (SELECT file_id FROM temp.recv_bound) " +
          pass.import_generation_filter("i.generation_id", "i.file_id"),
      [&](const db::Statement& row) { imports.push_back(Import{row.column_int64(0), row.column_text(1), row.column_text(2)}); }));
  for (const Import& imp : imports) {
    auto types = bound.find(imp.file);
    // The query admits every file in recv_bound, also one whose types are all NULL or patterns;
    // such a file has no entry in `bound`.
    if (types == bound.end()) continue;
    std::set<std::int64_t> targets;
    if (imp.module.starts_with('.')) {
      // The relation is read by file alone, so each relative import of a file gets the targets of
      // all its relative imports.
      if (auto it = relative.find(imp.file); it != relative.end()) targets.insert(it->second.begin(), it->second.end());
    } else {
      for (const auto& key : qualifier_key_variants(imp.module, k))
        if (auto it = keys.find(key); it != keys.end()) targets.insert(it->second.begin(), it->second.end());
    }
    std::unordered_set<std::string> matched;
    const auto variants = qualifier_key_variants(imp.module, t);
    // Starts at 1: a type equal only to the first variant does not count as matched.
    for (std::size_t i = 1; i < variants.size(); ++i)
      if (all_types.contains(variants[i])) matched.insert(variants[i]);
    std::set<std::int64_t> packages;
    // The package lookup walks every tail, so it runs only when a variant or the alias is a type
    // bound in some file.
    if (!matched.empty() || all_types.contains(imp.alias))
      package_files_in(files::normalize_dotted_name(imp.module), tails, packages);
    for (const auto& ty : types->second) {
      // Files found by key or relative path need a matched variant; a type that only equals the
      // alias gets package files alone.
      if (matched.contains(ty))
        for (std::int64_t f : targets) VOSSIK_TRY(add(imp.file, ty, f));
      if (ty == imp.alias || ty == imp.module || matched.contains(ty))
        for (std::int64_t f : packages) VOSSIK_TRY(add(imp.file, ty, f));
    }
  }
  std::vector<std::tuple<std::int64_t, std::string, std::string>> qualified;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT file_id, name, qualifier FROM refs WHERE file_id IN (SELECT file_id FROM temp.recv_bound)\n"
      "   AND kind <> 'import' AND qualified = 1 AND qualifier IS NOT NULL",
      [&](const db::Statement& row) {
        // Tested against the types of all files, so a row may be added for a name this file itself
        // does not bind.
        if (all_types.contains(row.column_text(1)))
          qualified.emplace_back(row.column_int64(0), row.column_text(1), row.column_text(2));
      }));
  for (const auto& [file, name, qualifier] : qualified) {
    std::set<std::int64_t> packages;
    package_files_in(files::normalize_dotted_name(qualifier), all_tails, packages);
    for (std::int64_t f : packages) VOSSIK_TRY(add(file, name, f));
  }
  return rows;
}

}  // namespace

// Rebuilds the table from nothing on each call, fills it, then narrows it and adds the index. If
// file 1 has targets 1, 7 and 9 for a type and an unshadowed origin names 7, only 7 stays: even
// the file's own row goes. If the origin names none of them, all three go.
db::IndexStatus build_receiver_origins(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_origin;\n"
      "CREATE TEMP TABLE recv_origin (src_file_id INTEGER NOT NULL, ty TEXT NOT NULL, tgt_file_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (src_file_id, ty, tgt_file_id)) WITHOUT ROWID;"));
  // An error here returns before the narrowing. The row count is not used, since the DELETE works
  // on whatever the table holds.
  VOSSIK_TRY_ASSIGN(auto filled, check_stage_budget(pass.budgets, pass.conn, ResolverStage::Tier1rOrigin, kOriginEstimateSql,
                                                    [&]() { return fill_origins(pass); }));
  (void)filled;
  // Where the import pass established a name's origin, only that origin stays.
  return pass.conn.execute_batch(
      "DELETE FROM temp.recv_origin WHERE EXISTS (SELECT 1 FROM temp.python_import_origin o\n"
      "    WHERE o.file_id = recv_origin.src_file_id AND o.binding = recv_origin.ty AND o.shadowed = 0)\n"
      "  AND NOT EXISTS (SELECT 1 FROM temp.python_import_origin o WHERE o.file_id = recv_origin.src_file_id\n"
      "    AND o.binding = recv_origin.ty AND o.shadowed = 0 AND o.target_file = recv_origin.tgt_file_id);\n"
      "CREATE INDEX IF NOT EXISTS temp.ix_recv_origin_src_ty ON recv_origin (src_file_id, ty, tgt_file_id);");
}

}  // namespace vossik::indexer::resolve
