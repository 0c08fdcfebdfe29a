// Versions 1 to 14 and the two later SQL batches (42, 66). Every column added
// after version 1 is appended by its own migration, so a fresh index and one
// migrated from any version end with the same column order.
#include "migrations/bodies_internal.hpp"

namespace vossik::indexer::migrations {

// Deleting a file removes its symbols, references and imports through the cascades. A reference in
// another file that pointed at a deleted symbol survives with a NULL target and can be bound
// again. The full-text table is virtual and no foreign key reaches it, so its rows have to be
// maintained by whoever changes files.
const std::string_view SQL_V01_INITIAL = R"sql(
CREATE TABLE files (
    id          INTEGER PRIMARY KEY,
    path        TEXT NOT NULL UNIQUE,
    lang        TEXT NOT NULL,
    size        INTEGER NOT NULL,
    mtime_ns    INTEGER NOT NULL,
    hash        BLOB NOT NULL,
    indexed_at  INTEGER NOT NULL,
    parse_error TEXT
);
CREATE INDEX idx_files_lang ON files(lang);

CREATE TABLE symbols (
    id         INTEGER PRIMARY KEY,
    file_id    INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    kind       TEXT NOT NULL,
    lang       TEXT NOT NULL,
    parent_id  INTEGER REFERENCES symbols(id) ON DELETE CASCADE,
    signature  TEXT,
    doc        TEXT,
    start_line INTEGER NOT NULL,
    start_col  INTEGER NOT NULL,
    end_line   INTEGER NOT NULL,
    end_col    INTEGER NOT NULL
);
CREATE INDEX idx_symbols_name ON symbols(name);
CREATE INDEX idx_symbols_file ON symbols(file_id);
CREATE INDEX idx_symbols_kind_lang ON symbols(kind, lang);

CREATE TABLE refs (
    id         INTEGER PRIMARY KEY,
    file_id    INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    target_id  INTEGER REFERENCES symbols(id) ON DELETE SET NULL,
    kind       TEXT NOT NULL,
    start_line INTEGER NOT NULL,
    start_col  INTEGER NOT NULL,
    end_line   INTEGER NOT NULL,
    end_col    INTEGER NOT NULL
);
CREATE INDEX idx_refs_name ON refs(name);
CREATE INDEX idx_refs_target ON refs(target_id);
CREATE INDEX idx_refs_file ON refs(file_id);

CREATE TABLE imports (
    id         INTEGER PRIMARY KEY,
    file_id    INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    module     TEXT NOT NULL,
    alias      TEXT,
    start_line INTEGER NOT NULL
);
CREATE INDEX idx_imports_file ON imports(file_id);
CREATE INDEX idx_imports_module ON imports(module);

-- Stores its own copy of the text; rowid = files.id.
CREATE VIRTUAL TABLE files_fts USING fts5(path, content, tokenize = 'trigram');
)sql";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default. The default
// also classifies the rows already present, which all become 'code'.
const std::string_view SQL_V02_FILES_KIND = R"sql(
ALTER TABLE files ADD COLUMN kind TEXT NOT NULL DEFAULT 'code';
CREATE INDEX idx_files_kind ON files(kind);
)sql";

// Rows from before this version hold 0, which is a filler and not a measured time.
const std::string_view SQL_V03_FILES_CTIME = R"sql(
ALTER TABLE files ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0;
)sql";

// The column stays nullable on purpose: NULL means that no name has been worked out, and the
// backfills in versions 5 and 42 touch only such rows.
const std::string_view SQL_V04_QUALIFIED_NAME = R"sql(
ALTER TABLE symbols ADD COLUMN qualified_name TEXT;
CREATE INDEX idx_symbols_qualified_name ON symbols(qualified_name);
)sql";

// Walks down from named roots through named children of the listed languages.
const std::string_view SQL_V05_QUALIFIED_NAME_BACKFILL = R"sql(
WITH RECURSIVE chain(id, qn) AS (
    SELECT id, name FROM symbols
     WHERE parent_id IS NULL AND name <> ''
       AND lang IN ('rust', 'php', 'python', 'typescript', 'csharp')
    UNION ALL
    SELECT s.id,
           chain.qn || CASE s.lang WHEN 'rust' THEN '::' WHEN 'php' THEN '\' ELSE '.' END || s.name
      FROM symbols s JOIN chain ON s.parent_id = chain.id
     WHERE s.name <> '' AND s.lang IN ('rust', 'php', 'python', 'typescript', 'csharp')
)
UPDATE symbols
   SET qualified_name = (SELECT chain.qn FROM chain WHERE chain.id = symbols.id)
 WHERE qualified_name IS NULL AND id IN (SELECT id FROM chain);
)sql";

// Existing symbols start as 'unknown' and existing references with no role bits set. outline_hash
// has no default, so NULL shows that no hash was taken.
const std::string_view SQL_V06_PRECISION = R"sql(
ALTER TABLE symbols ADD COLUMN visibility TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE refs ADD COLUMN roles INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN outline_hash BLOB;
)sql";

// Both tables are queues keyed by their content, so queueing the same file or name twice leaves
// one row. A deleted file leaves its queue through the cascade. All existing symbol names are
// queued at once, which treats each outline built before this version as stale.
const std::string_view SQL_V07_RESOLVE_PENDING = R"sql(
CREATE TABLE resolve_scope_files (
    file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE
);
CREATE TABLE stale_outline_names (
    name TEXT PRIMARY KEY
) WITHOUT ROWID;
INSERT OR IGNORE INTO stale_outline_names (name) SELECT DISTINCT name FROM symbols;
)sql";

// References already stored count as unqualified until they are written again.
const std::string_view SQL_V08_REFS_QUALIFIED = R"sql(
ALTER TABLE refs ADD COLUMN qualified INTEGER NOT NULL DEFAULT 0;
)sql";

// SQLite uses an index for a comparison only when the collations agree, so the plain name index
// from version 1 cannot serve a NOCASE lookup. The span index narrows a search for the symbols
// around a line to one file first.
const std::string_view SQL_V09_SEARCH_INDEXES = R"sql(
CREATE INDEX idx_symbols_name_nocase ON symbols(name COLLATE NOCASE);
CREATE INDEX idx_symbols_file_span ON symbols(file_id, start_line, end_line);
)sql";

const std::string_view SQL_V10_FILES_INDEXED_AT = R"sql(
CREATE INDEX idx_files_indexed_at ON files(indexed_at);
)sql";

const std::string_view SQL_V11_RETAG_TEST_MODULES = R"sql(
UPDATE refs SET roles = roles | 32
 WHERE (roles & 32) = 0
   AND EXISTS (SELECT 1 FROM symbols s
                WHERE s.file_id = refs.file_id
                  AND s.kind = 'module'
                  AND (s.name IN ('tests', 'test') OR s.name GLOB '*_test' OR s.name GLOB '*_tests')
                  AND s.start_line <= refs.start_line
                  AND s.end_line >= refs.end_line);
)sql";

// COUNT over no rows gives 0, so unreferenced symbols never receive a NULL that the column would
// reject. The target index from version 1 keeps the subquery from scanning refs for each symbol.
const std::string_view SQL_V12_SYMBOL_REF_COUNT = R"sql(
ALTER TABLE symbols ADD COLUMN ref_count INTEGER NOT NULL DEFAULT 0;
UPDATE symbols SET ref_count = (SELECT COUNT(*) FROM refs WHERE refs.target_id = symbols.id);
)sql";

// The source of an edge is the innermost symbol of the reference's file whose
// line span holds the reference's start line.
const std::string_view SQL_V13_SYMBOL_EDGES = R"sql(
CREATE TABLE symbol_edges (
    from_id INTEGER NOT NULL,
    to_id   INTEGER NOT NULL,
    weight  INTEGER NOT NULL,
    PRIMARY KEY (from_id, to_id)
) WITHOUT ROWID;
INSERT INTO symbol_edges (from_id, to_id, weight)
SELECT src, target_id, COUNT(*)
  FROM (SELECT r.target_id AS target_id,
               (SELECT s.id FROM symbols s
                 WHERE s.file_id = r.file_id
                   AND s.start_line <= r.start_line
                   AND s.end_line >= r.start_line
                 ORDER BY (s.end_line - s.start_line) ASC, s.start_line DESC, s.id ASC
                 LIMIT 1) AS src
          FROM refs r
         WHERE r.target_id IS NOT NULL)
 WHERE src IS NOT NULL AND src <> target_id
 GROUP BY src, target_id;
)sql";

// Module and alias are searched separately without regard to case, and each needs an index with
// the matching collation.
const std::string_view SQL_V14_IMPORTS_NOCASE = R"sql(
CREATE INDEX idx_imports_module_nocase ON imports(module COLLATE NOCASE);
CREATE INDEX idx_imports_alias_nocase ON imports(alias COLLATE NOCASE);
)sql";

// Starts at named symbols without a parent and joins each child's name to its parent's: a Ruby
// class B in module A becomes "A::B", a JavaScript method bar in Foo becomes "Foo.bar". A nameless
// symbol or one in another language ends the walk, so what lies below it keeps NULL. Names that
// are already set are not overwritten.
const std::string_view SQL_V42_JAVASCRIPT_QUALIFIED_NAME = R"sql(
WITH RECURSIVE chain(id, qn) AS (
    SELECT id, name FROM symbols
     WHERE parent_id IS NULL AND name <> '' AND lang IN ('javascript', 'ruby')
    UNION ALL
    SELECT s.id,
           chain.qn || CASE s.lang WHEN 'ruby' THEN '::' ELSE '.' END || s.name
      FROM symbols s JOIN chain ON s.parent_id = chain.id
     WHERE s.name <> '' AND s.lang IN ('javascript', 'ruby')
)
UPDATE symbols
   SET qualified_name = (SELECT chain.qn FROM chain WHERE chain.id = symbols.id)
 WHERE qualified_name IS NULL AND id IN (SELECT id FROM chain);
)sql";

// The CHECK on singleton limits the table to one row. The typeof check is needed because SQLite
// would otherwise store text in an INTEGER column. Each randomblob(16) becomes 32 hex digits, and
// the two identifiers are drawn independently. Running the batch again keeps the existing row, and
// with it the incarnation, because of IF NOT EXISTS and OR IGNORE.
const std::string_view SQL_V66_CONTENT_REVISION = R"sql(
CREATE TABLE IF NOT EXISTS index_content_revision (
    singleton    INTEGER PRIMARY KEY CHECK(singleton=1),
    -- Fixed for the life of this index file: a re-created index gets a new one.
    incarnation  TEXT NOT NULL,
    -- Renewed at every bump.
    commit_nonce TEXT NOT NULL,
    revision     INTEGER NOT NULL CHECK(typeof(revision)='integer' AND revision>=0)
);
INSERT OR IGNORE INTO index_content_revision (singleton, incarnation, commit_nonce, revision)
VALUES (1, lower(hex(randomblob(16))), lower(hex(randomblob(16))), 0);
)sql";

}  // namespace vossik::indexer::migrations
