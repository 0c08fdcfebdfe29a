// Versions 15 to 49, and the shared reheal / re-extract bodies that later
// versions reuse.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "migrations/bodies_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::migrations {

using db::column_exists;

namespace {

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the check stands in for it and lets a body run on
// a table that already has the column. Table and column names cannot be bound as parameters and
// are pasted into the SQL; the callers in this file pass literals.
IndexStatus add_column_if_missing(Connection& tx, const char* table, const char* column,
                                  const char* declaration) {
  VOSSIK_TRY_ASSIGN(bool present, column_exists(tx, table, column));
  // A column of that name is accepted as it is; its declaration is not compared.
  if (present) return {};
  return tx.execute_batch(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration);
}

}  // namespace

// --- shared bodies -----------------------------------------------------------------

// Every reference is resolved again under the current rules, inside this
// transaction; the content revision and the resolve queues are left alone.
IndexStatus reheal(Connection& tx) {
  // With all targets cleared first, a binding made under older rules cannot outlast the pass. The
  // filter avoids rewriting rows that are already NULL.
  VOSSIK_TRY(tx.execute("UPDATE refs SET target_id = NULL WHERE target_id IS NOT NULL"));
  db::ResolverHooks hooks = db::resolver_hooks();
  VOSSIK_TRY(hooks.resolve_all_refs(tx));
  // Counts and edges are both computed from the targets, so they come after resolution; done
  // earlier they would describe the cleared state.
  VOSSIK_TRY(hooks.recount_symbol_refs(tx));
  VOSSIK_TRY(hooks.rebuild_symbol_edges(tx));
  return {};
}

// The marker no real file matches: the next index pass extracts the file again.
IndexStatus reextract_code_files(Connection& tx) {
  // The symbols and references already stored stay in place until that pass. The zero blob
  // satisfies the NOT NULL rule on hash.
  VOSSIK_TRY(tx.execute("UPDATE files SET mtime_ns = -1, hash = zeroblob(16) WHERE kind = 'code'"));
  return {};
}

// Resolving first keeps the index consistent with the current rules in the time before the marked
// files are read again. Marking changes nothing that resolution has produced.
IndexStatus reheal_and_reextract_code(Connection& tx) {
  VOSSIK_TRY(reheal(tx));
  return reextract_code_files(tx);
}

IndexStatus reheal_and_reextract_all(Connection& tx) {
  VOSSIK_TRY(reheal(tx));
  // There is no filter on kind, so text files are read again along with code.
  VOSSIK_TRY(tx.execute("UPDATE files SET mtime_ns = -1, hash = zeroblob(16)"));
  return {};
}

// --- 15 to 41 -----------------------------------------------------------------------

IndexStatus v15_recompute_ref_roles(Connection& tx) {
  // Clears bit 32 alone, so roles 37 becomes 5. Without this step, references that version 11
  // marked but the rules below do not cover would keep the bit.
  VOSSIK_TRY(tx.execute("UPDATE refs SET roles = roles & ~32 WHERE (roles & 32) != 0"));
  // The path rule is a C++ function, so the ids are gathered in one read and the updates start
  // when it has finished.
  std::vector<std::int64_t> test_files;
  VOSSIK_TRY(tx.for_each_row("SELECT id, path FROM files", [&](const db::Statement& row) {
    if (db::is_test_path(row.column_text(1))) test_files.push_back(row.column_int64(0));
  }));
  for (std::int64_t id : test_files) {
    VOSSIK_TRY(tx.execute("UPDATE refs SET roles = roles | 32 WHERE file_id = ?1", id));
  }
  // The second rule covers test modules inside ordinary files. References already marked through
  // their path are skipped, and one enclosed by several nested test modules is still updated only
  // once.
  VOSSIK_TRY(tx.execute(
      "UPDATE refs SET roles = roles | 32\n"
      "  FROM symbols s\n"
      " WHERE (refs.roles & 32) = 0\n"
      "   AND s.file_id = refs.file_id\n"
      "   AND s.kind = 'module'\n"
      "   AND (s.name IN ('tests', 'test') OR s.name GLOB '*_test' OR s.name GLOB '*_tests')\n"
      "   AND s.start_line <= refs.start_line\n"
      "   AND s.end_line >= refs.end_line"));
  return {};
}

// The column is added before reheal runs the resolver. It stays NULL on stored references, and the
// files are marked because the value can come only from reading the source again.
IndexStatus v18_qualifier_capture(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "refs", "qualifier", "TEXT"));
  VOSSIK_TRY(reheal(tx));
  return reextract_code_files(tx);
}

// Serves the search for a child by name under a known parent.
IndexStatus v23_symbols_parent_name_index(Connection& tx) {
  return tx.execute_batch("CREATE INDEX IF NOT EXISTS idx_symbols_parent_name ON symbols(parent_id, name);");
}

// The table starts empty, and its key makes repeated entries collapse into one. Reheal alone is
// enough here because no new data has to be extracted.
IndexStatus v24_anchor_path_evidence(Connection& tx) {
  VOSSIK_TRY(tx.execute_batch(
      "CREATE TABLE IF NOT EXISTS stale_path_evidence (key TEXT PRIMARY KEY) WITHOUT ROWID;"));
  return reheal(tx);
}

// Stored symbols start at 0, and marking the code files gives them a fresh extraction.
IndexStatus v26_extension_methods(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "symbols", "is_extension", "INTEGER NOT NULL DEFAULT 0"));
  VOSSIK_TRY(reheal(tx));
  return reextract_code_files(tx);
}

// The flag is 0 for all stored references. Reheal then binds them under the current rules, and the
// next index pass replaces the rows of code files.
IndexStatus v30_csharp_type_ref_reclassify(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "refs", "reclassified", "INTEGER NOT NULL DEFAULT 0"));
  VOSSIK_TRY(reheal(tx));
  return reextract_code_files(tx);
}

IndexStatus v32_resolver_health(Connection& tx) {
  return tx.execute_batch(
      "CREATE TABLE IF NOT EXISTS resolver_health (\n"
      "    key   TEXT PRIMARY KEY,\n"
      "    value TEXT NOT NULL\n"
      ");");
}

// NULL means that no attribute line is known. References are not resolved again, since no binding
// is touched by this column.
IndexStatus v33_attr_start_line(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "symbols", "attr_start_line", "INTEGER"));
  return reextract_code_files(tx);
}

IndexStatus v34_refs_file_line_index(Connection& tx) {
  return tx.execute_batch("CREATE INDEX IF NOT EXISTS idx_refs_file_line ON refs(file_id, start_line);");
}

// The column must exist before reheal, which binds all references afresh; old bindings would have
// no record of how they came about.
IndexStatus v35_resolution_provenance(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "refs", "resolved_by", "INTEGER"));
  return reheal(tx);
}

// The empty default is needed only to add the column; the loop below then computes the name for
// each import.
IndexStatus v39_imports_bound_name(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "imports", "bound_name", "TEXT NOT NULL DEFAULT ''"));
  VOSSIK_TRY(tx.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_imports_bound_name_nocase ON imports(bound_name COLLATE NOCASE);"));
  // Holds owned copies, since the rows are used after the statement that read them has finished.
  struct Row {
    std::int64_t id;
    std::string module;
    std::optional<std::string> alias;
  };
  std::vector<Row> rows;
  // The whole table is read before the first update, so no row or index entry changes under the
  // open cursor.
  VOSSIK_TRY(tx.for_each_row("SELECT id, module, alias FROM imports", [&](const db::Statement& row) {
    rows.push_back(Row{row.column_int64(0), row.column_text(1), row.column_optional_text(2)});
  }));
  for (const Row& row : rows) {
    // An optional keeps a NULL alias apart from an empty one. The view points into row, which
    // outlives the call below.
    std::optional<std::string_view> alias;
    if (row.alias) alias = *row.alias;
    // The name comes from a C++ helper and not from SQL, which is why imports are updated one by
    // one.
    VOSSIK_TRY(tx.execute("UPDATE imports SET bound_name = ?2 WHERE id = ?1", row.id,
                          db::import_bound_name(row.module, alias)));
  }
  return {};
}

// --- provenance (43 to 49) ------------------------------------------------------------

IndexStatus v43_producer_identity(Connection& tx) {
  // Parents are created ahead of the tables that refer to them. A contribution ties a file region
  // to the component that produced it and the generation it belongs to; deleting any of the three
  // removes it.
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS plugin_packages (
    id          INTEGER PRIMARY KEY,
    -- 'builtin', 'unclassified' or a package id (which always holds a dot).
    package_key TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS plugin_generations (
    id         INTEGER PRIMARY KEY,
    created_at INTEGER NOT NULL,
    state      TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS extraction_components (
    id         INTEGER PRIMARY KEY,
    package_id INTEGER NOT NULL REFERENCES plugin_packages(id) ON DELETE CASCADE,
    component  TEXT NOT NULL,
    lang       TEXT NOT NULL,
    UNIQUE (package_id, component)
);
CREATE INDEX IF NOT EXISTS idx_extraction_components_lang ON extraction_components(lang);
CREATE TABLE IF NOT EXISTS file_contributions (
    id            INTEGER PRIMARY KEY,
    file_id       INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    component_id  INTEGER NOT NULL REFERENCES extraction_components(id) ON DELETE CASCADE,
    generation_id INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    region_start  INTEGER NOT NULL,
    region_end    INTEGER NOT NULL,
    UNIQUE (file_id, component_id, region_start)
);
CREATE INDEX IF NOT EXISTS idx_file_contributions_component ON file_contributions(component_id);
CREATE INDEX IF NOT EXISTS idx_file_contributions_generation ON file_contributions(generation_id);
)sql"));
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 would give a negative time, which is stored as 0.
  if (now_ns < 0) now_ns = 0;
  // Generation 1 is the one that existing data will belong to. An existing row with that id is
  // kept.
  VOSSIK_TRY(tx.execute(
      "INSERT OR IGNORE INTO plugin_generations (id, created_at, state) VALUES (1, ?1, 'active')", now_ns));
  // The seed order of the built-in components (their ids in a new index).
  static constexpr std::string_view kBuiltinLanguages[] = {"csharp", "javascript", "php", "python",
                                                           "ruby",   "rust",       "typescript"};
  // For the language components, the component name and the language are the same string.
  for (std::string_view lang : kBuiltinLanguages) {
    VOSSIK_TRY(db::ensure_extraction_component(tx, db::BUILTIN_PACKAGE_KEY, lang, lang));
  }
  // The text component carries an empty language, as it stands for files that are not code.
  VOSSIK_TRY(db::ensure_extraction_component(tx, db::BUILTIN_PACKAGE_KEY, "text", ""));
  return {};
}

IndexStatus v44_row_language(Connection& tx) {
  // symbols is not in the list because it has had a lang column since version 1.
  for (const char* table : {"refs", "imports"}) {
    VOSSIK_TRY(add_column_if_missing(tx, table, "lang", "TEXT NOT NULL DEFAULT ''"));
    // Each row takes the language of its file. The column is NOT NULL, so a row without a file
    // would make the update fail rather than leave a gap.
    VOSSIK_TRY(tx.execute(std::string("UPDATE ") + table +
                          " SET lang = (SELECT files.lang FROM files WHERE files.id = " + table +
                          ".file_id)"));
  }
  return tx.execute_batch("CREATE INDEX IF NOT EXISTS idx_refs_name_lang ON refs(name, lang);");
}

// Gives each file one contribution and points its symbols, references and imports at it. The order
// matters: columns first, then components and contributions, then the links.
IndexStatus v45_row_provenance(Connection& tx) {
  static const char* const kTables[] = {"symbols", "refs", "imports"};
  for (const char* table : kTables) {
    // The column has to be nullable, because SQLite refuses to add a REFERENCES column with a
    // non-null default while foreign keys are enforced.
    VOSSIK_TRY(add_column_if_missing(tx, table, "contribution_id",
                                     "INTEGER REFERENCES file_contributions(id) ON DELETE CASCADE"));
    VOSSIK_TRY(tx.execute_batch(std::string("CREATE INDEX IF NOT EXISTS idx_") + table +
                                "_contribution ON " + table + "(contribution_id);"));
  }
  VOSSIK_TRY_ASSIGN(std::int64_t generation, db::active_generation_id(tx));
  // Work goes by distinct pairs and not by file: 500 Rust files and 20 text files sharing one lang
  // need two passes of the loop.
  std::vector<std::pair<std::string, std::string>> kinds;
  VOSSIK_TRY(tx.for_each_row("SELECT DISTINCT kind, lang FROM files", [&](const db::Statement& row) {
    kinds.emplace_back(row.column_text(0), row.column_text(1));
  }));
  // A language is passed on for code files only; other kinds go in without one, whatever their
  // lang column says.
  for (const auto& [kind, lang] : kinds) {
    db::ComponentKey key =
        generations::split_component_key(kind == "code" ? std::optional<std::string_view>(lang) : std::nullopt);
    VOSSIK_TRY_ASSIGN(std::int64_t component,
                      db::ensure_extraction_component(tx, key.package_key, key.component, key.lang));
    // The region runs from 0 to the file size, so a file of 1200 bytes gets 0 to 1200. OR IGNORE
    // leaves an equal contribution from an earlier run in place.
    VOSSIK_TRY(tx.execute(
        "INSERT OR IGNORE INTO file_contributions\n"
        "    (file_id, component_id, generation_id, region_start, region_end)\n"
        "SELECT id, ?1, ?2, 0, size FROM files WHERE kind = ?3 AND lang = ?4",
        component, generation, kind, lang));
  }
  // A file has one kind and one lang, so the loop above matched it once. Rows that already have a
  // contribution are left alone.
  for (const char* table : kTables) {
    VOSSIK_TRY(tx.execute(std::string("UPDATE ") + table +
                          " SET contribution_id = (SELECT fc.id FROM file_contributions fc WHERE fc.file_id = " +
                          table + ".file_id LIMIT 1) WHERE contribution_id IS NULL"));
  }
  return {};
}

IndexStatus v46_capability_grants(Connection& tx) {
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS component_capabilities (
    component_id INTEGER NOT NULL REFERENCES extraction_components(id) ON DELETE CASCADE,
    capability   TEXT NOT NULL,
    PRIMARY KEY (component_id, capability)
) WITHOUT ROWID;
)sql"));
  // Built-in and unclassified components get all grants. Components of other packages receive none
  // here. The ids are collected first so that granting starts after the read is over.
  std::vector<std::int64_t> ids;
  VOSSIK_TRY(tx.for_each_row(
      "SELECT c.id FROM extraction_components c\n"
      "  JOIN plugin_packages p ON p.id = c.package_id\n"
      " WHERE p.package_key IN (?1, ?2)",
      [&](const db::Statement& row) { ids.push_back(row.column_int64(0)); }, db::BUILTIN_PACKAGE_KEY,
      db::UNCLASSIFIED_PACKAGE_KEY));
  for (std::int64_t id : ids) VOSSIK_TRY(generations::grant_all(tx, id));
  return {};
}

IndexStatus v47_resolution_influence(Connection& tx) {
  VOSSIK_TRY(add_column_if_missing(tx, "refs", "influence", "INTEGER"));
  VOSSIK_TRY(add_column_if_missing(tx, "refs", "influence_component_id",
                                   "INTEGER REFERENCES extraction_components(id) ON DELETE SET NULL"));
  // If a plugin already holds a grant, the influence cannot be ruled out afterwards, and the rows
  // stay NULL as undecided.
  VOSSIK_TRY_ASSIGN(bool plugin_grants, generations::granted_contribution_exists(tx));
  if (!plugin_grants) {
    // Only built-in producers: no reference can have been influenced by a plug-in.
    VOSSIK_TRY(tx.execute("UPDATE refs SET influence = 0 WHERE influence IS NULL"));
  }
  return {};
}

IndexStatus v48_language_bridges(Connection& tx) {
  // The unique key leaves out ambiguity and evidence, so two bridges that differ only in those two
  // columns collide.
  return tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS language_bridges (
    id                  INTEGER PRIMARY KEY,
    -- Only the active generation's bridges bind anything.
    generation_id       INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    -- Keyed on the component, never on a language string.
    source_component_id INTEGER NOT NULL REFERENCES extraction_components(id) ON DELETE CASCADE,
    source_lang         TEXT NOT NULL,
    dest_lang           TEXT NOT NULL,
    source_ref_kind     TEXT NOT NULL,
    dest_symbol_kind    TEXT NOT NULL,
    scope               TEXT NOT NULL,
    name_map            TEXT NOT NULL,
    ambiguity           TEXT NOT NULL,
    evidence            TEXT NOT NULL,
    UNIQUE (generation_id, source_component_id, source_lang, source_ref_kind,
            dest_lang, dest_symbol_kind, scope, name_map)
);
CREATE INDEX IF NOT EXISTS idx_language_bridges_generation ON language_bridges(generation_id);
)sql");
}

IndexStatus v49_activation_identity(Connection& tx) {
  // The digest is part of the key, so one package may take part in a generation with more than one
  // container.
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS generation_packages (
    generation_id       INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    package_id          INTEGER NOT NULL REFERENCES plugin_packages(id) ON DELETE CASCADE,
    -- The exact container that took part.
    package_digest      TEXT NOT NULL,
    extraction_identity TEXT NOT NULL,
    -- Granted capability names, sorted, unique, one per line; '' grants nothing.
    capability_grants   TEXT NOT NULL,
    PRIMARY KEY (generation_id, package_id, package_digest)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_generation_packages_package ON generation_packages(package_id);
)sql"));
  // One check covers both columns because they are added in the same batch: if the digest is
  // there, the identity is taken to be there too.
  VOSSIK_TRY_ASSIGN(bool has_digest, column_exists(tx, "plugin_packages", "package_digest"));
  if (!has_digest) {
    VOSSIK_TRY(tx.execute_batch(
        "ALTER TABLE plugin_packages ADD COLUMN package_digest TEXT;"
        "ALTER TABLE plugin_packages ADD COLUMN extraction_identity TEXT;"));
  }
  VOSSIK_TRY(add_column_if_missing(tx, "plugin_generations", "activation_digest", "TEXT"));
  VOSSIK_TRY_ASSIGN(bool has_created_at, column_exists(tx, "plugin_generations", "created_at"));
  if (has_created_at) {
    // No wall-clock time is kept: two indexes of one tree stay reproducible.
    VOSSIK_TRY(tx.execute("UPDATE plugin_generations SET created_at = 0 WHERE created_at <> 0"));
  }
  // Generations recorded before this version take the built-in identity; one that already has a
  // digest keeps it.
  VOSSIK_TRY(tx.execute("UPDATE plugin_generations SET activation_digest = ?1 WHERE activation_digest IS NULL",
                        db::builtin_activation_identity()));
  return {};
}

}  // namespace vossik::indexer::migrations
