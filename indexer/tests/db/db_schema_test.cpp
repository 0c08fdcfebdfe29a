// The schema a fresh index ends with, checked against the inventory of
// tables, columns, indexes, triggers and seed rows that the schema defines,
// and the same schema reached from a version-1 index.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "db/db_test_support.hpp"
#include "db/migrations_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "db/schema_helpers_internal.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;

namespace {

// Takes its argument by copy, so the shared inventory lists keep their written order. std::string
// compares byte by byte, which agrees with the default collation behind the ORDER BY name queries
// it is compared with.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The keys serve as the table inventory and the values as the column lists. Columns stand in table
// order, the order columns_of reads them in, so a column that a migration appends with ALTER TABLE
// belongs at the end of its list, not beside related ones.
const std::map<std::string, std::vector<std::string>>& expected_columns() {
  // Built on the first call and returned by reference afterwards, so the loops in
  // expect_final_schema walk one and the same map.
  static const std::map<std::string, std::vector<std::string>> cols = {
      {"files", {"id", "path", "lang", "size", "mtime_ns", "hash", "indexed_at", "parse_error", "kind", "ctime_ns",
                 "outline_hash"}},
      {"symbols", {"id", "file_id", "name", "kind", "lang", "parent_id", "signature", "doc", "start_line",
                   "start_col", "end_line", "end_col", "qualified_name", "visibility", "ref_count", "is_extension",
                   "attr_start_line", "contribution_id", "generation_id"}},
      {"refs", {"id", "file_id", "name", "target_id", "kind", "start_line", "start_col", "end_line", "end_col",
                "roles", "qualified", "qualifier", "reclassified", "resolved_by", "lang", "contribution_id",
                "influence", "influence_component_id", "generation_id"}},
      {"imports", {"id", "file_id", "module", "alias", "start_line", "bound_name", "lang", "contribution_id",
                   "generation_id"}},
      {"files_fts", {"path", "content"}},
      {"symbol_edges", {"from_id", "to_id", "weight"}},
      {"schema_version", {"version"}},
      {"resolve_scope_files", {"file_id"}},
      {"stale_outline_names", {"name"}},
      {"stale_path_evidence", {"key"}},
      {"resolver_health", {"key", "value"}},
      {"plugin_packages", {"id", "package_key", "package_digest", "extraction_identity"}},
      {"extraction_components", {"id", "package_id", "component", "lang"}},
      {"file_contributions", {"id", "file_id", "component_id", "generation_id", "region_start", "region_end",
                              "diagnostics", "refusal"}},
      {"component_capabilities", {"generation_id", "component_id", "capability"}},
      {"language_bridges", {"id", "generation_id", "source_component_id", "source_lang", "dest_lang",
                            "source_ref_kind", "dest_symbol_kind", "scope", "name_map", "ambiguity", "evidence",
                            "granted"}},
      {"generation_packages", {"generation_id", "package_id", "package_digest", "extraction_identity",
                               "capability_grants"}},
      {"plugin_generations", {"id", "created_at", "state", "activation_digest"}},
      {"generation_states", {"state"}},
      {"generation_state_edges", {"from_state", "to_state"}},
      {"generation_failure_reasons", {"reason"}},
      {"generation_transitions", {"seq", "generation_id", "from_state", "to_state"}},
      {"generation_failures", {"generation_id", "reason", "detail"}},
      {"generation_build_files", {"generation_id", "path", "work", "file_id", "size", "mtime_ns", "ctime_ns", "hash",
                                  "state", "attempts", "new_lang", "new_kind", "new_outline_hash", "prior_lang",
                                  "prior_kind", "prior_outline_hash"}},
      {"refs_rollup", {"generation_id", "lang", "ref_kind", "qualifier_captured", "reclassified", "refs",
                       "resolved"}},
      {"file_refs_rollup", {"generation_id", "file_id", "refs", "changes"}},
      {"ref_qualifiers_rollup", {"generation_id", "qualifier", "refs"}},
      {"symbols_rollup", {"generation_id", "lang", "kind", "symbols"}},
      {"imports_rollup", {"generation_id", "imports"}},
      {"import_aliases_rollup", {"generation_id", "alias", "imports"}},
      {"index_content_revision", {"singleton", "incarnation", "commit_nonce", "revision"}},
  };
  return cols;
}

// Names may stand in any order here because they are sorted before the comparison. A name listed
// twice would fail, since the catalogue returns one row for each index.
const std::vector<std::string> kIndexes = {
    "idx_files_lang", "idx_files_kind", "idx_files_indexed_at", "idx_files_parse_error",
    "idx_symbols_name", "idx_symbols_file", "idx_symbols_kind_lang", "idx_symbols_qualified_name",
    "idx_symbols_name_nocase", "idx_symbols_file_span", "idx_symbols_parent_name", "idx_symbols_contribution",
    "idx_symbols_generation", "idx_symbols_ref_count", "idx_symbols_name_lang",
    "idx_refs_name", "idx_refs_target", "idx_refs_file", "idx_refs_file_line", "idx_refs_name_lang", "idx_refs_unresolved_name",
    "idx_refs_contribution", "idx_refs_generation",
    "idx_imports_file", "idx_imports_module", "idx_imports_module_nocase", "idx_imports_alias_nocase",
    "idx_imports_bound_name_nocase", "idx_imports_contribution", "idx_imports_generation",
    "idx_extraction_components_lang", "idx_file_contributions_component", "idx_file_contributions_generation",
    "idx_file_contributions_diagnostics", "idx_language_bridges_generation", "idx_generation_packages_package",
    "idx_plugin_generations_one_active", "idx_plugin_generations_one_in_flight",
    "idx_generation_transitions_generation", "idx_generation_build_files_file"};

// Only the names are compared, again in any order. A trigger whose body changed under the same
// name passes here; the DbTriggers tests exercise the behaviour.
const std::vector<std::string> kTriggers = {
    "plugin_generations_birth_is_legal", "plugin_generations_transition_is_legal",
    "plugin_generations_failed_has_a_reason", "generation_failures_reason_is_known",
    "plugin_generations_log_birth", "plugin_generations_log_transition",
    "symbols_generation_on_insert", "symbols_generation_on_reattribution", "symbols_generation_is_not_writable",
    "file_contributions_generation_to_symbols",
    "refs_generation_on_insert", "refs_generation_on_reattribution", "refs_generation_is_not_writable",
    "file_contributions_generation_to_refs",
    "imports_generation_on_insert", "imports_generation_on_reattribution", "imports_generation_is_not_writable",
    "file_contributions_generation_to_imports",
    "refs_rollup_on_insert", "refs_rollup_on_delete", "refs_rollup_on_bind", "refs_rollup_on_move",
    "file_refs_rollup_on_insert", "file_refs_rollup_on_delete", "file_refs_rollup_on_move", "file_refs_rollup_on_edit",
    "ref_qualifiers_rollup_on_insert", "ref_qualifiers_rollup_on_delete", "ref_qualifiers_rollup_on_move",
    "symbols_rollup_on_insert", "symbols_rollup_on_delete", "symbols_rollup_on_move",
    "imports_rollup_on_insert", "imports_rollup_on_delete", "imports_rollup_on_move",
    "import_aliases_rollup_on_insert", "import_aliases_rollup_on_delete", "import_aliases_rollup_on_move"};

// The table name is spliced into a quoted SQL literal, so it must not hold a single quote; the
// callers pass keys of the expected map. A table that does not exist gives an empty list instead
// of an error and so shows up as a mismatch. Ordering by cid keeps the columns in table order.
std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  return texts_of(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Compares complete lists for equality, so an unexpected object fails just as a missing one does.
// A new table, column, index or trigger therefore needs its entry in the inventories above. The
// fresh and the upgraded index both go through this function, which is what holds them to the same
// schema.
void expect_final_schema(Connection& conn) {
  std::vector<std::string> tables;
  for (const auto& [name, cols] : expected_columns()) tables.push_back(name);
  // SQLite makes these itself: FTS5 keeps its data for files_fts in the five shadow tables, and
  // AUTOINCREMENT needs sqlite_sequence. The catalogue lists them as ordinary tables, so they have
  // to be expected, but their columns are SQLite's own and are not checked.
  std::vector<std::string> shadow = {"files_fts_config", "files_fts_content", "files_fts_data", "files_fts_docsize",
                                     "files_fts_idx", "sqlite_sequence"};
  tables.insert(tables.end(), shadow.begin(), shadow.end());
  // Appending the shadow tables breaks the map's alphabetical order, hence the sort.
  EXPECT_EQ(texts_of(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), sorted(tables));
  for (const auto& [name, cols] : expected_columns()) EXPECT_EQ(columns_of(conn, name), cols) << name;
  // Indexes that SQLite creates for PRIMARY KEY and UNIQUE constraints get generated
  // sqlite_autoindex_ names. They are filtered out so that kIndexes holds just the explicitly
  // named ones.
  EXPECT_EQ(texts_of(conn,
                     "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' "
                     "ORDER BY name"),
            sorted(kIndexes));
  EXPECT_EQ(texts_of(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), sorted(kTriggers));
}

}  // namespace

// ScratchDir creates only its own directory, so the .vossik level of the path does not exist yet
// and opening the index has to create it too.
TEST(DbSchema, FreshIndexHasExactlyTheInventoryAndSeedRows) {
  ScratchDir dir;
  auto opened = open_index_db(dir.path() / ".vossik" / "index.db");
  // Fatal on purpose: the next line dereferences the result, which holds no connection after a
  // failure.
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Connection& conn = *opened;
  expect_final_schema(conn);

  // The version column is a primary key, so its values are distinct. A count of
  // LATEST_SCHEMA_VERSION with minimum 1 and maximum LATEST_SCHEMA_VERSION then leaves no room for
  // a gap: if one version in the middle were not recorded, both ends would still match but the
  // count would be one short.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM schema_version"), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(int_of(conn, "SELECT MIN(version) FROM schema_version"), 1);
  EXPECT_EQ(int_of(conn, "SELECT MAX(version) FROM schema_version"), LATEST_SCHEMA_VERSION);

  // Generation 1, born active, no wall-clock time, the built-ins-only identity.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM plugin_generations"), 1);
  // Read as id 1, created_at 0, state active. The fixed 0 keeps the seed row the same whenever the
  // index is created.
  EXPECT_EQ(text_of(conn, "SELECT id || ' ' || created_at || ' ' || state FROM plugin_generations"), "1 0 active");
  std::string digest = text_of(conn, "SELECT activation_digest FROM plugin_generations");
  EXPECT_EQ(digest, builtin_activation_identity());
  // The prefix "sha256:" has 7 characters and a SHA-256 digest in hexadecimal has 64, which makes
  // 71.
  EXPECT_EQ(digest.size(), 71u);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test; without the prefix the result is npos.
  EXPECT_EQ(digest.rfind("sha256:", 0), 0u);
  // The birth of generation 1 is logged as a transition that has no from_state. COALESCE is needed
  // because joining NULL with || would turn the whole text into NULL.
  EXPECT_EQ(texts_of(conn, "SELECT seq || ' ' || generation_id || ' ' || COALESCE(from_state, 'NULL') || ' ' || "
                           "to_state FROM generation_transitions"),
            std::vector<std::string>{"1 1 NULL active"});

  // These counts are exact, so adding or removing a seeded state, edge or failure reason has to be
  // matched here.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM generation_states"), 8);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM generation_state_edges"), 16);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM generation_failure_reasons"), 15);

  EXPECT_EQ(texts_of(conn, "SELECT package_key FROM plugin_packages"), std::vector<std::string>{"builtin"});
  // The text component has no language of its own, so its entry ends right after the bar. Sorting
  // by id also fixes the order in which the components were seeded.
  EXPECT_EQ(texts_of(conn, "SELECT c.component || '|' || c.lang FROM extraction_components c "
                           "JOIN plugin_packages p ON p.id = c.package_id WHERE p.package_key = 'builtin' ORDER BY c.id"),
            (std::vector<std::string>{"csharp|csharp", "javascript|javascript", "php|php", "python|python",
                                      "ruby|ruby", "rust|rust", "typescript|typescript", "text|"}));
  // Each of 8 components has each of 8 capabilities, 8 * 8 = 64. The two DISTINCT counts below
  // rule out another split with the same total, such as 4 components with 16 capabilities.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM component_capabilities WHERE generation_id = 1"), 64);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(DISTINCT component_id) FROM component_capabilities"), 8);
  EXPECT_EQ(int_of(conn, "SELECT COUNT(DISTINCT capability) FROM component_capabilities"), 8);

  // One bump each from the three re-resolving migrations.
  EXPECT_EQ(int_of(conn, "SELECT revision FROM index_content_revision WHERE singleton = 1"), 3);
  // Only the form of these two values is checked, 32 lowercase hexadecimal digits, and not their
  // content. A column name cannot be a bound parameter, so it is joined into the statement.
  for (const char* col : {"incarnation", "commit_nonce"}) {
    std::string hex = text_of(conn, std::string("SELECT ") + col + " FROM index_content_revision");
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  // A fresh index has no rows at all in these tables. For the rollups that is stricter than a sum
  // of 0, because a bucket that was filled and emptied again keeps its row.
  for (const char* empty : {"files", "symbols", "refs", "imports", "file_contributions", "language_bridges",
                            "generation_packages", "generation_failures", "generation_build_files", "refs_rollup",
                            "file_refs_rollup", "ref_qualifiers_rollup", "symbols_rollup", "imports_rollup", "import_aliases_rollup", "symbol_edges", "resolve_scope_files", "stale_outline_names",
                            "stale_path_evidence", "resolver_health"}) {
    EXPECT_EQ(int_of(conn, std::string("SELECT COUNT(*) FROM ") + empty), 0) << empty;
  }
}

// Builds versions 1 and 2 by hand, with rows in place before the later migrations run, so that
// those have something to backfill. The file sizes 120, 40 and 30 come back below as the
// region_end of each file's contribution.
TEST(DbSchema, IndexFromVersionOneReachesTheSameSchemaAndCarriesItsRows) {
  ScratchDir dir;
  const auto path = dir.path() / "index.db";
  {
    // The inner block ends this connection before open_index_db opens the same path, so the
    // upgrade starts from what is stored in the file.
    auto conn = Connection::open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    // No migration creates this table; whoever applies migrations has to make it first, as
    // index_at does too.
    exec(*conn, "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);");
    // Relies on the list being in version order: front() must be version 1 and, further down,
    // element 1 must be version 2.
    exec(*conn, std::string(migrations().front().sql));
    // Records the step as done, so that the upgrade continues after it and does not try to create
    // the same tables again.
    exec(*conn, "INSERT INTO schema_version (version) VALUES (1);");
    // A code file with a nested Rust symbol, a text file, and two imports; no
    // references, so the reheal migrations have nothing to resolve.
    exec(*conn, R"sql(
INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES
  (1, 'src/lib.rs', 'rust', 120, 5, zeroblob(16), 7),
  (2, 'README.md', 'md', 40, 5, zeroblob(16), 7),
  (3, 'app/main.py', 'python', 30, 5, zeroblob(16), 7);
INSERT INTO symbols (id, file_id, name, kind, lang, parent_id, start_line, start_col, end_line, end_col) VALUES
  (1, 1, 'outer', 'module', 'rust', NULL, 1, 1, 20, 2),
  (2, 1, 'Inner', 'struct', 'rust', 1, 2, 5, 8, 6),
  (3, 1, 'field', 'field', 'rust', 2, 3, 9, 3, 20),
  (4, 1, '', 'impl', 'rust', 1, 10, 5, 19, 6),
  (5, 1, 'hidden', 'function', 'rust', 4, 11, 9, 12, 10);
INSERT INTO imports (id, file_id, module, alias, start_line) VALUES
  (1, 3, 'numpy', 'np', 1),
  (2, 3, 'a.b.c', NULL, 2);
)sql");
    // Version 2 gives files their kind; the README is a text-only file.
    exec(*conn, std::string(migrations()[1].sql));
    // The kind column does not exist before version 2, so the value is set here and not in the
    // INSERT above. It decides the outcome for README.md: although its lang is 'md', the file ends
    // with the builtin text component, as the contribution list below expects.
    exec(*conn, "INSERT INTO schema_version (version) VALUES (2); UPDATE files SET kind = 'text' WHERE id = 2;");
  }
  // Runs the migrations from version 3 on over the rows stored above.
  auto opened = open_index_db(path);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Connection& conn = *opened;
  expect_final_schema(conn);
  // Two version rows were written by hand and the upgrade must add exactly the others.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM schema_version"), LATEST_SCHEMA_VERSION);

  // Qualified names from the parent chain; an unnamed symbol stops the walk.
  EXPECT_EQ(texts_of(conn, "SELECT COALESCE(qualified_name, 'NULL') FROM symbols ORDER BY id"),
            (std::vector<std::string>{"outer", "outer::Inner", "outer::Inner::field", "NULL", "NULL"}));
  // An alias wins as the bound name, so numpy gives np. Without one the last dotted segment is
  // taken, so a.b.c gives c.
  EXPECT_EQ(texts_of(conn, "SELECT bound_name FROM imports ORDER BY id"), (std::vector<std::string>{"np", "c"}));
  // The language was not part of the inserted rows. Both imports belong to file 3 and take python
  // from it.
  EXPECT_EQ(texts_of(conn, "SELECT lang FROM imports ORDER BY id"), (std::vector<std::string>{"python", "python"}));

  // One contribution per file, by its component; every row carries it.
  EXPECT_EQ(texts_of(conn, "SELECT f.path || '|' || p.package_key || '/' || c.component || '|' || fc.region_end || "
                           "'|' || fc.generation_id || '|' || fc.diagnostics FROM file_contributions fc "
                           "JOIN files f ON f.id = fc.file_id JOIN extraction_components c ON c.id = fc.component_id "
                           "JOIN plugin_packages p ON p.id = c.package_id ORDER BY f.id"),
            (std::vector<std::string>{"src/lib.rs|builtin/rust|120|1|", "README.md|builtin/text|40|1|",
                                      "app/main.py|builtin/python|30|1|"}));
  // Joining on file_id as well means that a symbol attached to another file's contribution is not
  // counted. All 5 inserted symbols must pass, including the unnamed one.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM symbols s JOIN file_contributions fc ON fc.id = s.contribution_id "
                         "AND fc.file_id = s.file_id AND s.generation_id = 1"),
            5);
  // The same check for the 2 inserted imports.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM imports i JOIN file_contributions fc ON fc.id = i.contribution_id "
                         "AND fc.file_id = i.file_id AND i.generation_id = 1"),
            2);
  // Re-extract markers: every file (versions 20-22, 25 mark text files too).
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM files WHERE mtime_ns = -1 AND hash = zeroblob(16)"), 3);
  // Every distinct symbol name was queued at version 7.
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM stale_outline_names"), 5);
}
