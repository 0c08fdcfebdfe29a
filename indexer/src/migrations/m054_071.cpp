// Versions 54 to 76: build classification, generation-scoped grants, bridge
// grants, diagnostics and refusals, the reference rollups, the content
// revision, the re-resolving migrations, the indexes the overview reads, the
// census rollups and the symbols by name and language.
#include <string>
#include <initializer_list>
#include <utility>
#include <vector>

#include "migrations/bodies_internal.hpp"
#include "migrations/support_internal.hpp"
#include "db/content_revision_internal.hpp"
#include "db/migrations_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::migrations {

// Extends the build queue, rebuilds the capability grants per generation, and then adds counting
// tables and indexes that spare readers a scan of refs, symbols and imports. The counting tables
// follow one scheme: create the table, install triggers (the doors) on the source table, empty it,
// refill it with a GROUP BY, compare totals, and check that the doors exist. The doors then keep
// the counts current as part of each write. Since their keys cannot be NULL, a row without a
// generation is counted under -1, and refill and doors must agree on that. Versions 67 and 69
// instead clear some bindings and resolve again.
IndexStatus v54_promotion_classification(Connection& tx) {
  static const std::pair<const char*, const char*> kColumns[] = {
      {"new_lang", "TEXT"},   {"new_kind", "TEXT"},   {"new_outline_hash", "BLOB"},
      {"prior_lang", "TEXT"}, {"prior_kind", "TEXT"}, {"prior_outline_hash", "BLOB"}};
  for (const auto& [column, type] : kColumns) {
    VOSSIK_TRY_ASSIGN(bool present, tx.exists("SELECT 1 FROM pragma_table_info('generation_build_files') WHERE name = ?1",
                                              column));
    if (!present) {
      VOSSIK_TRY(tx.execute_batch(std::string("ALTER TABLE generation_build_files ADD COLUMN ") + column + " " + type));
    }
  }
  // A second pass reads the schema again, so success rests on the columns being there and not on
  // the ALTER statements having returned without error.
  for (const auto& [column, type] : kColumns) {
    VOSSIK_TRY_ASSIGN(bool present, tx.exists("SELECT 1 FROM pragma_table_info('generation_build_files') WHERE name = ?1",
                                              column));
    if (!present) {
      return refusal(54, "promotion classification",
                     std::string("`generation_build_files.") + column + "` was not added");
    }
  }
  return {};
}

// Puts the generation in front of the grant key by copying the rows into a new table and stamping
// them with the active generation. It drops the old table with foreign keys on, so it first makes
// sure that no table would be hit by a cascade.
IndexStatus v55_generation_capability_grants(Connection& tx) {
  constexpr int V = 55;
  constexpr std::string_view W = "capability grant rebuild";
  const std::vector<std::string> old_key = {"component_id", "capability"};
  const std::vector<std::string> new_key = {"generation_id", "component_id", "capability"};
  const std::string table = "component_capabilities";
  const std::string fresh = "component_capabilities_v55";

  VOSSIK_TRY_ASSIGN(bool present, db::table_exists(tx, table));
  // Without the table there are no grants to carry over, so the version counts as done.
  if (!present) return {};
  VOSSIK_TRY_ASSIGN(auto key, primary_key_columns(tx, table));
  // The new key marks a finished rebuild. Running on would stamp the rows of all generations with
  // the active one, so the return has to come before the copy.
  if (key == new_key) return {};
  if (key != old_key) {
    return refusal(V, W, "expected m0046's key " + name_list(old_key) + " or this version's " + name_list(new_key) +
                             ", found " + name_list(key));
  }
  // Dropping a table with foreign keys on deletes its rows and cascades into
  // any child: refuse if some table has become one.
  std::vector<std::string> tables;
  VOSSIK_TRY(tx.for_each_row("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                             [&](const db::Statement& row) { tables.push_back(row.column_text(0)); }));
  // The foreign keys are read from the child's side, table by table, because SQLite lists them for
  // the table that declares them and not for the parent.
  for (const auto& t : tables) {
    bool child = false;
    VOSSIK_TRY(tx.for_each_row("SELECT \"table\" FROM pragma_foreign_key_list(?1)",
                               [&](const db::Statement& row) {
                                 if (row.column_text(0) == table) child = true;
                               },
                               t));
    if (child) {
      return refusal(V, W,
                     "a table now names `" + table +
                         "` as a foreign-key parent. This rebuild drops the table with foreign keys ON, which "
                         "performs an implicit DELETE FROM and cascades into children — see this module's doc and "
                         "`Up::Rebuild`");
    }
  }
  VOSSIK_TRY_ASSIGN(std::int64_t before, db::count_table_rows(tx, "SELECT COUNT(*) FROM {}", table));
  VOSSIK_TRY_ASSIGN(auto active, tx.query_optional_int64("SELECT id FROM plugin_generations WHERE state = 'active'"));
  // No active generation is acceptable as long as there are no grants: the table is then rebuilt
  // empty. With 4 grants and no active generation there is no id to stamp them with, and the
  // version refuses.
  if (!active && before != 0) {
    return refusal(V, W,
                   std::to_string(before) +
                       " grant row(s) and no active generation — this program produces grants only into the active "
                       "generation, so there is no generation these rows can honestly be stamped with");
  }
  // A table left under the temporary name would make the CREATE below fail.
  VOSSIK_TRY(tx.execute_batch("DROP TABLE IF EXISTS " + fresh + ";"));
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE component_capabilities_v55 (
    -- A pending build runs under its own grant without changing the active one.
    generation_id INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    component_id  INTEGER NOT NULL REFERENCES extraction_components(id) ON DELETE CASCADE,
    capability    TEXT NOT NULL,
    PRIMARY KEY (generation_id, component_id, capability)
) WITHOUT ROWID;
)sql"));
  if (active) {
    // The one id is stamped on all copied rows. As the generation leads the key and is constant
    // here, ordering by component and capability inserts the rows in key order.
    VOSSIK_TRY(tx.execute("INSERT INTO " + fresh + " (generation_id, component_id, capability) SELECT ?1, component_id, "
                          "capability FROM " + table + " ORDER BY component_id, capability",
                          *active));
    // Old and new rows differ by the generation column, so they are matched on the two columns
    // they share. The two counts are kept apart because they can cancel out: one row lost and one
    // invented leave the total unchanged.
    VOSSIK_TRY_ASSIGN(std::int64_t lost,
                      tx.query_int64("SELECT COUNT(*) FROM " + table + " o WHERE NOT EXISTS (SELECT 1 FROM " + fresh +
                                     " n WHERE n.component_id = o.component_id AND n.capability = o.capability)"));
    VOSSIK_TRY_ASSIGN(std::int64_t invented,
                      tx.query_int64("SELECT COUNT(*) FROM " + fresh + " n WHERE NOT EXISTS (SELECT 1 FROM " + table +
                                     " o WHERE o.component_id = n.component_id AND o.capability = n.capability)"));
    if (lost != 0 || invented != 0) {
      return refusal(V, W, "the copy is not the original: " + std::to_string(lost) + " row(s) lost, " +
                               std::to_string(invented) + " invented");
    }
  }
  VOSSIK_TRY(tx.execute_batch("DROP TABLE " + table + ";\nALTER TABLE " + fresh + " RENAME TO " + table + ";"));
  // This count also covers the path without an active generation, where the comparison above did
  // not run: `before` is 0 there, and so must `after` be.
  VOSSIK_TRY_ASSIGN(std::int64_t after, db::count_table_rows(tx, "SELECT COUNT(*) FROM {}", table));
  if (after != before) {
    return refusal(V, W, "the copy holds " + std::to_string(after) + " row(s) and the original held " +
                             std::to_string(before));
  }
  VOSSIK_TRY_ASSIGN(auto rebuilt, primary_key_columns(tx, table));
  if (rebuilt != new_key) {
    return refusal(V, W, "the rebuilt table's key is " + name_list(rebuilt) + ", not " + name_list(new_key));
  }
  // With the table in place under its final name, no row may carry a generation other than the one
  // read at the start.
  if (active) {
    VOSSIK_TRY_ASSIGN(std::int64_t off,
                      tx.query_int64("SELECT COUNT(*) FROM " + table + " WHERE generation_id <> ?1", *active));
    if (off != 0) {
      return refusal(V, W, std::to_string(off) + " row(s) were stamped with a generation other than the active one");
    }
  }
  // Finds grants whose generation or component does not exist in the parent tables.
  VOSSIK_TRY_ASSIGN(std::int64_t violations,
                    tx.query_int64("SELECT COUNT(*) FROM pragma_foreign_key_check('" + table + "')"));
  if (violations != 0) {
    return refusal(V, W, "the rebuilt table has " + std::to_string(violations) + " foreign-key violation(s)");
  }
  return {};
}

// Bridges that already exist start with `granted` at 0. SQLite accepts a new NOT NULL column only
// with a default that is not NULL, so the default is also what makes the change possible on a
// filled table.
IndexStatus v56_bridge_grant(Connection& tx) {
  return add_column_checked(tx, 56, "bridge grant", "language_bridges", "granted", "INTEGER NOT NULL DEFAULT 0");
}

// `diagnostics` has three meanings to keep apart: NULL for not measured, an empty string for
// measured with nothing reported, and text for a report. Code that treats NULL and the empty
// string alike loses the first distinction.
IndexStatus v57_extraction_diagnostics(Connection& tx) {
  VOSSIK_TRY(add_column_checked(tx, 57, "extraction diagnostics", "file_contributions", "diagnostics", "TEXT"));
  // Built-in producers count as measured with nothing reported; plug-in
  // contributions stay NULL (not measured).
  VOSSIK_TRY(tx.execute(
      "UPDATE file_contributions SET diagnostics = '' WHERE diagnostics IS NULL AND component_id IN "
      "(SELECT ec.id FROM extraction_components ec JOIN plugin_packages pp ON pp.id = ec.package_id "
      "WHERE pp.package_key IN ('builtin', 'unclassified'))"));
  return {};
}

// Indexes the files that have something to report; contributions with NULL or empty diagnostics
// take no space in it. SQLite uses a partial index only if the query's own conditions imply the
// index's WHERE, so a reader has to repeat both tests.
IndexStatus v58_partial_source_index(Connection& tx) {
  const std::string name = "idx_file_contributions_diagnostics";
  VOSSIK_TRY(tx.execute_batch("CREATE INDEX IF NOT EXISTS " + name +
                              " ON file_contributions(file_id) WHERE diagnostics IS NOT NULL AND diagnostics <> '';"));
  VOSSIK_TRY_ASSIGN(bool present, db::index_exists(tx, name));
  if (!present) return IndexError::migration(58, name + " was not created");
  return {};
}

// The column has no default and no backfill, so contributions from before this version hold NULL.
IndexStatus v59_extraction_refusal(Connection& tx) {
  return add_column_checked(tx, 59, "extraction refusal", "file_contributions", "refusal", "TEXT");
}

namespace {

// These are the values for `kRollupColumns`, in the same order; changing one list means changing
// the other. The qualifier enters as 0 or 1, not as its text.
constexpr const char* kNewBucket =
    "COALESCE(NEW.generation_id, -1), NEW.lang, NEW.kind, NEW.qualifier IS NOT NULL, NEW.reclassified";
// The same five-part key as a condition on the rollup row. It must fold a missing generation to -1
// just as the insert does, or a debit would miss the row that was credited.
constexpr const char* kOldBucketMatch =
    "generation_id = COALESCE(OLD.generation_id, -1) AND lang = OLD.lang AND ref_kind = OLD.kind "
    "AND qualifier_captured = (OLD.qualifier IS NOT NULL) AND reclassified = OLD.reclassified";
// Tells whether an update leaves a reference in its bucket. Only the presence of a qualifier
// counts, so changing it from `a` to `b` stays in the bucket, while changing it from `a` to NULL
// does not.
constexpr const char* kSameBucket =
    "NEW.kind = OLD.kind AND NEW.lang = OLD.lang AND NEW.reclassified = OLD.reclassified AND "
    "(NEW.qualifier IS NOT NULL) = (OLD.qualifier IS NOT NULL) AND "
    "COALESCE(NEW.generation_id, -1) = COALESCE(OLD.generation_id, -1)";
constexpr const char* kRollupColumns = "generation_id, lang, ref_kind, qualifier_captured, reclassified";

std::string credit_new_bucket() {
  return std::string("INSERT INTO refs_rollup (") + kRollupColumns + ", refs, resolved)\n" +
         "    VALUES (" + kNewBucket + ", 1, NEW.target_id IS NOT NULL)\n" +
         "    ON CONFLICT (" + kRollupColumns + ") DO UPDATE\n" +
         "    SET refs = refs + 1, resolved = resolved + excluded.resolved;\n";
}

// Takes the old row out of its bucket, and out of `resolved` only if it was bound. The bucket
// stays when it reaches 0, so readers can meet buckets with no references.
std::string debit_old_bucket() {
  return std::string("UPDATE refs_rollup SET refs = refs - 1, resolved = resolved - (OLD.target_id IS NOT NULL)\n") +
         "     WHERE " + kOldBucketMatch + ";\n";
}

// Builds the four triggers on `refs`. The bind and move doors have opposite conditions on the
// bucket, so one update of a row is never counted by both. A bind from NULL to a target adds 1 to
// `resolved`, an unbind takes 1 off, and a change from one target to another fires neither. A move
// debits with the old target and credits with the new one, so an update that also binds the
// reference comes out right.
std::string refs_rollup_doors() {
  const std::string cols = "target_id, kind, qualifier, reclassified, lang, generation_id";
  return std::string(
             "DROP TRIGGER IF EXISTS refs_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS refs_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS refs_rollup_on_bind;\n"
             "DROP TRIGGER IF EXISTS refs_rollup_on_move;\n"
             // The insert door counts the row as inserted; a generation the
             // derivation trigger corrects afterwards arrives as a move.
             "CREATE TRIGGER refs_rollup_on_insert AFTER INSERT ON refs\nBEGIN\n    ") +
         credit_new_bucket() + "END;\n" +
         "CREATE TRIGGER refs_rollup_on_delete AFTER DELETE ON refs\nBEGIN\n    " + debit_old_bucket() + "END;\n" +
         "CREATE TRIGGER refs_rollup_on_bind AFTER UPDATE OF " + cols + " ON refs\n" +
         "WHEN " + kSameBucket + " AND (NEW.target_id IS NOT NULL) <> (OLD.target_id IS NOT NULL)\nBEGIN\n" +
         "    UPDATE refs_rollup SET resolved = resolved + (NEW.target_id IS NOT NULL) - (OLD.target_id IS NOT NULL)\n" +
         "     WHERE " + kOldBucketMatch + ";\nEND;\n" +
         "CREATE TRIGGER refs_rollup_on_move AFTER UPDATE OF " + cols + " ON refs\n" +
         "WHEN NOT (" + kSameBucket + ")\nBEGIN\n    " + debit_old_bucket() + "    " + credit_new_bucket() + "END;\n";
}

// A graph edge here is a reference that is neither a `binding` nor an `import` and is not
// reclassified. The outer parentheses are needed because the doors also compare the old and the
// new result with `=`.
constexpr const char* kEdgeNew = "(NEW.kind NOT IN ('binding','import') AND NEW.reclassified = 0)";
constexpr const char* kEdgeOld = "(OLD.kind NOT IN ('binding','import') AND OLD.reclassified = 0)";

std::string file_refs_rollup_doors() {
  // The test on the old row is part of the debit, so the move door can run it without knowing
  // whether the reference was counted before.
  const std::string debit = std::string("UPDATE file_refs_rollup SET refs = refs - 1\n") +
                            "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND file_id = OLD.file_id AND " +
                            kEdgeOld + ";\n";
  // INSERT with SELECT and WHERE adds nothing when the new row is no edge. A reference changing
  // from `import` to `call` thus matches no debit and gets one credit; the opposite change gets
  // the debit alone.
  const std::string credit = std::string("INSERT INTO file_refs_rollup (generation_id, file_id, refs)\n") +
                             "    SELECT COALESCE(NEW.generation_id, -1), NEW.file_id, 1 WHERE " + kEdgeNew + "\n" +
                             "    ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + 1;\n";
  // The move door fires on a new file, a new generation or a change in edge status. A change of
  // kind between two edge kinds leaves the count as it is and does not fire.
  return std::string(
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_move;\n"
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_bind;\n"
             "CREATE TRIGGER file_refs_rollup_on_insert AFTER INSERT ON refs\nWHEN ") +
         kEdgeNew + "\nBEGIN\n" +
         "    INSERT INTO file_refs_rollup (generation_id, file_id, refs)\n" +
         "    VALUES (COALESCE(NEW.generation_id, -1), NEW.file_id, 1)\n" +
         "    ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + 1;\nEND;\n" +
         "CREATE TRIGGER file_refs_rollup_on_delete AFTER DELETE ON refs\nWHEN " + kEdgeOld + "\nBEGIN\n    " + debit +
         "END;\n" +
         // No target_id here: binds never reach this table.
         "CREATE TRIGGER file_refs_rollup_on_move AFTER UPDATE OF kind, reclassified, file_id, generation_id ON refs\n" +
         "WHEN NOT (OLD.file_id = NEW.file_id AND COALESCE(OLD.generation_id, -1) = COALESCE(NEW.generation_id, -1) "
         "AND " + kEdgeOld + " = " + kEdgeNew + ")\nBEGIN\n    " + debit + "    " + credit + "END;\n";
}

// The doors of `file_refs_rollup` once it counts its changes: every insert,
// delete, move and edit of a file's graph-edge references moves its
// `changes`, which never goes back, so a reader that kept what it read of
// a file's references knows by one number whether they are still what it
// read. The edit door (a bind or unbind, or a change of what the index
// health reads of a reference: name, language, kind, qualified flag,
// whether a qualifier was captured) fires on every bind of a pass, so a
// first index leaves it out until after its first pass.
std::string file_refs_changes_doors() {
  // A debit lowers `refs` but raises `changes`. The row stays at 0 references, which matters here:
  // if it were deleted, the next credit would start `changes` at 1 again, and a reader could take
  // that for a number it had already seen.
  const std::string debit = std::string("UPDATE file_refs_rollup SET refs = refs - 1, changes = changes + 1\n") +
                            "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND file_id = OLD.file_id AND " +
                            kEdgeOld + ";\n";
  // A move from file A to file B runs the debit on A and the credit on B, so both files show a
  // change although the sum of `refs` is the same.
  const std::string credit = std::string("INSERT INTO file_refs_rollup (generation_id, file_id, refs, changes)\n") +
                             "    SELECT COALESCE(NEW.generation_id, -1), NEW.file_id, 1, 1 WHERE " + kEdgeNew + "\n" +
                             "    ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + 1, changes = changes + 1;\n";
  // The move and edit doors exclude each other: edit asks for the same file, the same generation
  // and an edge before and after, while move needs one of these to differ. Edit compares targets
  // only for being NULL, so replacing one target by another does not count. `IS NOT` also notices
  // changes from or to NULL.
  return std::string(
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_move;\n"
             "DROP TRIGGER IF EXISTS file_refs_rollup_on_edit;\n"
             "CREATE TRIGGER file_refs_rollup_on_insert AFTER INSERT ON refs\nWHEN ") +
         kEdgeNew + "\nBEGIN\n" +
         "    INSERT INTO file_refs_rollup (generation_id, file_id, refs, changes)\n" +
         "    VALUES (COALESCE(NEW.generation_id, -1), NEW.file_id, 1, 1)\n" +
         "    ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + 1, changes = changes + 1;\nEND;\n" +
         "CREATE TRIGGER file_refs_rollup_on_delete AFTER DELETE ON refs\nWHEN " + kEdgeOld + "\nBEGIN\n    " + debit +
         "END;\n" +
         "CREATE TRIGGER file_refs_rollup_on_move AFTER UPDATE OF kind, reclassified, file_id, generation_id ON refs\n" +
         "WHEN NOT (OLD.file_id = NEW.file_id AND COALESCE(OLD.generation_id, -1) = COALESCE(NEW.generation_id, -1) "
         "AND " + kEdgeOld + " = " + kEdgeNew + ")\nBEGIN\n    " + debit + "    " + credit + "END;\n" +
         "CREATE TRIGGER file_refs_rollup_on_edit AFTER UPDATE OF target_id, name, lang, kind, qualified, qualifier ON "
         "refs\n" +
         "WHEN OLD.file_id = NEW.file_id AND COALESCE(OLD.generation_id, -1) = COALESCE(NEW.generation_id, -1) AND " +
         kEdgeOld + " AND " + kEdgeNew +
         " AND ((NEW.target_id IS NULL) <> (OLD.target_id IS NULL) OR NEW.name IS NOT OLD.name OR NEW.lang IS NOT "
         "OLD.lang OR NEW.kind IS NOT OLD.kind OR NEW.qualified IS NOT OLD.qualified OR (NEW.qualifier IS NULL) <> "
         "(OLD.qualifier IS NULL))\nBEGIN\n" +
         "    UPDATE file_refs_rollup SET changes = changes + 1\n" +
         "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND file_id = OLD.file_id;\nEND;\n";
}

// Refuses the version when a trigger of its rollup is missing.
IndexStatus require_doors(Connection& tx, int version, std::string_view words, std::string_view how_many,
                          std::initializer_list<const char*> doors) {
  // Stops at the first missing trigger and names it. `how_many` is used only in the message, so a
  // caller that changes its list has to change the word too.
  for (const char* door : doors) {
    VOSSIK_TRY_ASSIGN(bool present, db::trigger_exists(tx, door));
    if (!present) {
      return refusal(version, words,
                     std::string("`") + door + "` was not created — without all " + std::string(how_many) +
                         " doors the rollup is a cache that goes stale, which is the design this version refuses");
    }
  }
  return {};
}

// The references per captured qualifier: the census of references
// qualified by an import alias reads this instead of every reference (3.9 s
// on the 35,000-file corpus, 6.7 million references of which 2.5 million
// carry one of 96,000 qualifiers).
std::string ref_qualifiers_rollup_doors() {
  // Comparing with a NULL qualifier is never true, so the debit does nothing for a reference that
  // had none and needs no test of its own.
  const std::string debit = "UPDATE ref_qualifiers_rollup SET refs = refs - 1\n"
                            "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND qualifier = OLD.qualifier;\n";
  // The WHERE lets the move door use this text as well: when a qualifier is cleared, the old one
  // is debited and nothing is credited, where a plain VALUES would run into the NOT NULL column.
  const std::string credit = "INSERT INTO ref_qualifiers_rollup (generation_id, qualifier, refs)\n"
                             "    SELECT COALESCE(NEW.generation_id, -1), NEW.qualifier, 1 WHERE NEW.qualifier IS NOT NULL\n"
                             "    ON CONFLICT (generation_id, qualifier) DO UPDATE SET refs = refs + 1;\n";
  // The qualifiers are compared with `IS NOT` so that a change between NULL and a text fires the
  // move door; with `<>` the condition would be NULL and the count would stay behind.
  return std::string(
             "DROP TRIGGER IF EXISTS ref_qualifiers_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS ref_qualifiers_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS ref_qualifiers_rollup_on_move;\n"
             "CREATE TRIGGER ref_qualifiers_rollup_on_insert AFTER INSERT ON refs\nWHEN NEW.qualifier IS NOT NULL\n"
             "BEGIN\n    ") +
         credit + "END;\n" +
         "CREATE TRIGGER ref_qualifiers_rollup_on_delete AFTER DELETE ON refs\nWHEN OLD.qualifier IS NOT NULL\nBEGIN\n    " +
         debit + "END;\n" +
         "CREATE TRIGGER ref_qualifiers_rollup_on_move AFTER UPDATE OF qualifier, generation_id ON refs\n"
         "WHEN OLD.qualifier IS NOT NEW.qualifier OR COALESCE(OLD.generation_id, -1) <> COALESCE(NEW.generation_id, -1)\n"
         "BEGIN\n    " +
         debit + "    " + credit + "END;\n";
}

}  // namespace

// Counts references by generation, language, kind, captured qualifier and reclassification, with
// the bound ones beside the total. The counts are rebuilt from `refs` on each run, so what an
// earlier run left does not matter.
IndexStatus v60_refs_rollup(Connection& tx) {
  constexpr int V = 60;
  constexpr std::string_view W = "refs rollup";
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS refs_rollup (
    generation_id      INTEGER NOT NULL,
    lang               TEXT NOT NULL,
    ref_kind           TEXT NOT NULL,
    qualifier_captured INTEGER NOT NULL,
    reclassified       INTEGER NOT NULL,
    refs               INTEGER NOT NULL,
    resolved           INTEGER NOT NULL,
    PRIMARY KEY (generation_id, lang, ref_kind, qualifier_captured, reclassified)
) WITHOUT ROWID;
)sql"));
  // The doors react to writes on `refs` only, so emptying and filling the rollup below does not
  // set them off.
  VOSSIK_TRY(tx.execute_batch(refs_rollup_doors()));
  // The table may have existed with counts in it. Without this the refill would collide with the
  // buckets already there.
  VOSSIK_TRY(tx.execute("DELETE FROM refs_rollup"));
  // The five expressions have to produce the same keys as `kNewBucket`. If they differed, later
  // debits would look for buckets this statement did not create.
  VOSSIK_TRY(tx.execute(
      "INSERT INTO refs_rollup (generation_id, lang, ref_kind, qualifier_captured, reclassified, refs, resolved)\n"
      "SELECT COALESCE(refs.generation_id, -1), refs.lang, refs.kind, refs.qualifier IS NOT NULL, refs.reclassified,\n"
      "       COUNT(*), COALESCE(SUM(refs.target_id IS NOT NULL), 0)\n"
      "  FROM refs GROUP BY 1, 2, 3, 4, 5"));
  // SUM over an empty table is NULL, so COALESCE makes an index without references compare as 0
  // and 0 on both sides.
  VOSSIK_TRY_ASSIGN(db::Statement a, tx.prepare("SELECT COUNT(*), COALESCE(SUM(target_id IS NOT NULL), 0) FROM refs"));
  VOSSIK_TRY(a.step());
  VOSSIK_TRY_ASSIGN(db::Statement b,
                    tx.prepare("SELECT COALESCE(SUM(refs), 0), COALESCE(SUM(resolved), 0) FROM refs_rollup"));
  VOSSIK_TRY(b.step());
  // Both totals are compared, because the number of rows can agree while the number of bound ones
  // does not.
  if (a.column_int64(0) != b.column_int64(0) || a.column_int64(1) != b.column_int64(1)) {
    return refusal(V, W,
                   "the rebuild did not converge — `refs` holds " + std::to_string(a.column_int64(0)) +
                       " rows of which " + std::to_string(a.column_int64(1)) + " are bound, `refs_rollup` totals " +
                       std::to_string(b.column_int64(0)) + " and " + std::to_string(b.column_int64(1)));
  }
  return require_doors(tx, V, W, "four",
                       {"refs_rollup_on_insert", "refs_rollup_on_delete", "refs_rollup_on_bind", "refs_rollup_on_move"});
}

// Counts the graph-edge references of each file per generation. A file without any gets no row
// from the refill, so readers must take a missing row as 0.
IndexStatus v61_file_refs_rollup(Connection& tx) {
  constexpr int V = 61;
  constexpr std::string_view W = "file refs rollup";
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS file_refs_rollup (
    generation_id INTEGER NOT NULL,
    file_id       INTEGER NOT NULL,
    refs          INTEGER NOT NULL,
    PRIMARY KEY (generation_id, file_id)
) WITHOUT ROWID;
)sql"));
  VOSSIK_TRY(tx.execute_batch(file_refs_rollup_doors()));
  VOSSIK_TRY(tx.execute("DELETE FROM file_refs_rollup"));
  // The filter spells out the rule of `kEdgeNew` for a plain query, and the check below spells it
  // out again. A new kind to leave out has to be added in all these places, or the counts part
  // from the doors.
  VOSSIK_TRY(tx.execute(
      "INSERT INTO file_refs_rollup (generation_id, file_id, refs)\n"
      "SELECT COALESCE(refs.generation_id, -1), refs.file_id, COUNT(*)\n"
      "  FROM refs WHERE refs.kind NOT IN ('binding','import') AND refs.reclassified = 0\n"
      " GROUP BY 1, 2"));
  VOSSIK_TRY_ASSIGN(std::int64_t edges, tx.query_int64("SELECT COUNT(*) FROM refs WHERE refs.kind NOT IN "
                                                       "('binding','import') AND refs.reclassified = 0"));
  // The sum over no rows is NULL and becomes 0, so an index without edges passes the check.
  VOSSIK_TRY_ASSIGN(std::int64_t total, tx.query_int64("SELECT COALESCE(SUM(refs), 0) FROM file_refs_rollup"));
  if (edges != total) {
    return refusal(V, W, "the rebuild did not converge — `refs` holds " + std::to_string(edges) +
                             " graph-edge rows and `file_refs_rollup` totals " + std::to_string(total));
  }
  return require_doors(tx, V, W, "three",
                       {"file_refs_rollup_on_insert", "file_refs_rollup_on_delete", "file_refs_rollup_on_move"});
}

namespace {

// Drops the bindings that `clear` selects and has the resolver hooks run over the whole database.
// Clearing fires the bind door of `refs_rollup` where it is installed, so `resolved` falls with
// each binding dropped and rises as references are bound again. The content revision moves last,
// after the hooks have succeeded.
IndexStatus reresolve(Connection& tx, const char* clear) {
  VOSSIK_TRY(tx.execute(clear));
  db::ResolverHooks hooks = db::resolver_hooks();
  VOSSIK_TRY(hooks.resolve_all_refs(tx));
  VOSSIK_TRY(hooks.recount_symbol_refs(tx));
  VOSSIK_TRY(hooks.rebuild_symbol_edges(tx));
  return db::bump_content_revision(tx);
}

}  // namespace

// Only Python references lose their bindings, but the hooks receive just the connection and no
// language, so their work is not limited to Python here.
IndexStatus v67_python_reresolve(Connection& tx) {
  return reresolve(tx, "UPDATE refs SET target_id=NULL, resolved_by=NULL WHERE lang='python'");
}

// Narrower than the Python version: only Rust references of kind `read` and `write` are cleared,
// and `resolved_by` goes with the target so that no unbound reference still names how it was
// bound.
IndexStatus v69_local_receiver_anchor(Connection& tx) {
  return reresolve(tx, "UPDATE refs SET target_id=NULL, resolved_by=NULL WHERE lang='rust' AND kind IN ('read','write')");
}

IndexStatus v72_unresolved_refs_by_name(Connection& tx) {
  // The name-fallback counts of a symbol row read the unresolved references
  // of its name here (a covering index of those alone), never every
  // reference of the name: sympy's `S` has 310,000.
  const std::string name = "idx_refs_unresolved_name";
  // Language and name come first because lookups fix both; kind and qualifier follow so that they
  // can be read from the index without fetching the row. A reference leaves the index when it is
  // bound and returns when it is unbound.
  VOSSIK_TRY(tx.execute_batch("CREATE INDEX IF NOT EXISTS " + name +
                              " ON refs(lang, name, kind, qualifier) WHERE target_id IS NULL;"));
  VOSSIK_TRY_ASSIGN(bool present, db::index_exists(tx, name));
  if (!present) return IndexError::migration(72, name + " was not created");
  return {};
}

// Counts references per generation and qualifier text, where `refs_rollup` records only whether
// there is a qualifier. References without one are left out.
IndexStatus v73_ref_qualifiers_rollup(Connection& tx) {
  constexpr int V = 73;
  constexpr std::string_view W = "ref qualifiers rollup";
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS ref_qualifiers_rollup (
    generation_id INTEGER NOT NULL,
    qualifier     TEXT NOT NULL,
    refs          INTEGER NOT NULL,
    PRIMARY KEY (generation_id, qualifier)
) WITHOUT ROWID;
)sql"));
  VOSSIK_TRY(tx.execute_batch(ref_qualifiers_rollup_doors()));
  VOSSIK_TRY(tx.execute("DELETE FROM ref_qualifiers_rollup"));
  // The WHERE keeps out references without a qualifier, which would form a NULL group that the NOT
  // NULL column rejects.
  VOSSIK_TRY(tx.execute("INSERT INTO ref_qualifiers_rollup (generation_id, qualifier, refs)\n"
                        "SELECT COALESCE(refs.generation_id, -1), refs.qualifier, COUNT(*)\n"
                        "  FROM refs WHERE refs.qualifier IS NOT NULL GROUP BY 1, 2"));
  // Only references with a qualifier are counted on this side. The total of `refs` would differ as
  // soon as one reference had none.
  VOSSIK_TRY_ASSIGN(std::int64_t qualified, tx.query_int64("SELECT COUNT(*) FROM refs WHERE qualifier IS NOT NULL"));
  VOSSIK_TRY_ASSIGN(std::int64_t total, tx.query_int64("SELECT COALESCE(SUM(refs), 0) FROM ref_qualifiers_rollup"));
  if (qualified != total) {
    return refusal(V, W, "the rebuild did not converge — `refs` holds " + std::to_string(qualified) +
                             " rows with a qualifier and `ref_qualifiers_rollup` totals " + std::to_string(total));
  }
  return require_doors(tx, V, W, "three",
                       {"ref_qualifiers_rollup_on_insert", "ref_qualifiers_rollup_on_delete",
                        "ref_qualifiers_rollup_on_move"});
}

IndexStatus v74_overview_indexes(Connection& tx) {
  // The overview's most referenced symbols read the first rows of the
  // first index (200 ms on the 35,000-file corpus when they sorted every
  // symbol), its parse-error counts and sample the rows of the second.
  const std::pair<const char*, const char*> indexes[] = {
      {"idx_symbols_ref_count", "symbols(ref_count DESC, id) WHERE ref_count > 0"},
      {"idx_files_parse_error", "files(path) WHERE parse_error IS NOT NULL"}};
  // Symbols with a `ref_count` of 0 and files without a parse error are not in these indexes, so a
  // query has to state the same condition to be served by them. Equal counts are ordered by id,
  // which gives the first rows a fixed order.
  for (const auto& [name, on] : indexes) {
    VOSSIK_TRY(tx.execute_batch(std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON " + on + ";"));
    VOSSIK_TRY_ASSIGN(bool present, db::index_exists(tx, name));
    if (!present) return IndexError::migration(74, std::string(name) + " was not created");
  }
  return {};
}

// Adds the change counter to `file_refs_rollup` and replaces its doors. The `refs` counts are kept
// and not rebuilt, since the new doors count edges by the same rule as the old ones.
IndexStatus v75_file_refs_changes(Connection& tx) {
  constexpr int V = 75;
  constexpr std::string_view W = "file refs changes";
  VOSSIK_TRY_ASSIGN(bool has, db::column_exists(tx, "file_refs_rollup", "changes"));
  // Files already counted start with `changes` at 0. The column has to be there before the new
  // doors, which write to it.
  if (!has) VOSSIK_TRY(tx.execute_batch("ALTER TABLE file_refs_rollup ADD COLUMN changes INTEGER NOT NULL DEFAULT 0;"));
  // Insert, delete and move doors keep their names from version 61, so the DROP statements in this
  // text are what puts the new bodies in place.
  VOSSIK_TRY(tx.execute_batch(file_refs_changes_doors()));
  return require_doors(tx, V, W, "four",
                       {"file_refs_rollup_on_insert", "file_refs_rollup_on_delete", "file_refs_rollup_on_move",
                        "file_refs_rollup_on_edit"});
}


namespace {

// The symbols per generation, language and kind, and the imports per
// generation: `stats` counted both tables and grouped every symbol by
// language and kind (887,000 symbols and 233,000 imports on the 35,000-file
// corpus: 0.10 s for the grouping, 0.03 s for the counts, and four times
// that on four copies of it). Doors on the columns the census reads only: a
// resolve pass rewrites `ref_count`, which fires none of them.
std::string symbols_rollup_doors() {
  // Language and kind need no NULL handling because the rollup declares both NOT NULL; only the
  // generation is folded to -1.
  const std::string debit = "UPDATE symbols_rollup SET symbols = symbols - 1\n"
                            "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND lang = OLD.lang AND kind = "
                            "OLD.kind;\n";
  // All symbols count, so this is a plain VALUES without a condition, unlike the credits that
  // filter.
  const std::string credit = "INSERT INTO symbols_rollup (generation_id, lang, kind, symbols)\n"
                             "    VALUES (COALESCE(NEW.generation_id, -1), NEW.lang, NEW.kind, 1)\n"
                             "    ON CONFLICT (generation_id, lang, kind) DO UPDATE SET symbols = symbols + 1;\n";
  // The move door repeats the comparison in its WHEN because `UPDATE OF` fires when a column is
  // named in the statement, even if its value stays the same. A symbol changing its kind takes 1
  // from the old group and adds 1 to the new one.
  return std::string(
             "DROP TRIGGER IF EXISTS symbols_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS symbols_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS symbols_rollup_on_move;\n"
             // As for the reference rollups: a generation the derivation
             // trigger corrects after the insert arrives as a move.
             "CREATE TRIGGER symbols_rollup_on_insert AFTER INSERT ON symbols\nBEGIN\n    ") +
         credit + "END;\n" + "CREATE TRIGGER symbols_rollup_on_delete AFTER DELETE ON symbols\nBEGIN\n    " + debit +
         "END;\n" +
         "CREATE TRIGGER symbols_rollup_on_move AFTER UPDATE OF generation_id, lang, kind ON symbols\n"
         "WHEN COALESCE(OLD.generation_id, -1) <> COALESCE(NEW.generation_id, -1) OR OLD.lang <> NEW.lang OR "
         "OLD.kind <> NEW.kind\nBEGIN\n    " +
         debit + "    " + credit + "END;\n";
}

// One row per generation holds the number of imports, so only a change of generation can move an
// import. Edits to its alias or module do not fire these doors.
std::string imports_rollup_doors() {
  const std::string debit = "UPDATE imports_rollup SET imports = imports - 1\n"
                            "     WHERE generation_id = COALESCE(OLD.generation_id, -1);\n";
  const std::string credit = "INSERT INTO imports_rollup (generation_id, imports)\n"
                             "    VALUES (COALESCE(NEW.generation_id, -1), 1)\n"
                             "    ON CONFLICT (generation_id) DO UPDATE SET imports = imports + 1;\n";
  return std::string(
             "DROP TRIGGER IF EXISTS imports_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS imports_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS imports_rollup_on_move;\n"
             "CREATE TRIGGER imports_rollup_on_insert AFTER INSERT ON imports\nBEGIN\n    ") +
         credit + "END;\n" + "CREATE TRIGGER imports_rollup_on_delete AFTER DELETE ON imports\nBEGIN\n    " + debit +
         "END;\n" +
         "CREATE TRIGGER imports_rollup_on_move AFTER UPDATE OF generation_id ON imports\n"
         "WHEN COALESCE(OLD.generation_id, -1) <> COALESCE(NEW.generation_id, -1)\nBEGIN\n    " +
         debit + "    " + credit + "END;\n";
}

// An import whose alias qualifies references as the census counts them: a
// non-empty alias the module does not end with.
std::string census_alias(const char* row) {
  // `row` is `OLD`, `NEW` or `imports`. Alias `np` for module `numpy` counts, while alias `path`
  // for `os.path` does not, as the module ends with it. A NULL module makes the test NULL, which
  // WHERE and WHEN do not accept. The result is a bare chain of ANDs, so combining it with OR or
  // NOT needs parentheses around it.
  const std::string r(row);
  return r + ".alias IS NOT NULL AND " + r + ".alias <> '' AND " + r + ".module NOT LIKE '%' || " + r + ".alias";
}

// The imports per generation and census alias: the census of alias-qualified
// references took the set of aliases from every import (0.05 s of its 0.09 s
// at 35,000 files, 52,000 imports with an alias among 233,000) and tested
// every kept qualifier against it; with the set kept it probes the
// per-qualifier rollup once per alias (9,500).
std::string import_aliases_rollup_doors() {
  // The alias test on the old row keeps an import that was never counted from lowering the count
  // of another import with the same alias.
  const std::string debit = "UPDATE import_aliases_rollup SET imports = imports - 1\n"
                            "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND alias = OLD.alias AND " +
                            census_alias("OLD") + ";\n";
  // The move door runs this even if the new row does not qualify, so the test sits inside the
  // statement and then inserts nothing.
  const std::string credit = "INSERT INTO import_aliases_rollup (generation_id, alias, imports)\n"
                             "    SELECT COALESCE(NEW.generation_id, -1), NEW.alias, 1 WHERE " +
                             census_alias("NEW") +
                             "\n    ON CONFLICT (generation_id, alias) DO UPDATE SET imports = imports + 1;\n";
  // `module` is among the watched columns because the alias test reads it. If an import with alias
  // `np` changes its module from `numpy` to `np`, the alias is the same but the import no longer
  // counts: the debit applies and the credit does not.
  return std::string(
             "DROP TRIGGER IF EXISTS import_aliases_rollup_on_insert;\n"
             "DROP TRIGGER IF EXISTS import_aliases_rollup_on_delete;\n"
             "DROP TRIGGER IF EXISTS import_aliases_rollup_on_move;\n"
             "CREATE TRIGGER import_aliases_rollup_on_insert AFTER INSERT ON imports\nWHEN ") +
         census_alias("NEW") + "\nBEGIN\n    " + credit + "END;\n" +
         "CREATE TRIGGER import_aliases_rollup_on_delete AFTER DELETE ON imports\nWHEN " + census_alias("OLD") +
         "\nBEGIN\n    " + debit + "END;\n" +
         "CREATE TRIGGER import_aliases_rollup_on_move AFTER UPDATE OF alias, module, generation_id ON imports\n"
         "WHEN OLD.alias IS NOT NEW.alias OR OLD.module IS NOT NEW.module OR COALESCE(OLD.generation_id, -1) <> "
         "COALESCE(NEW.generation_id, -1)\nBEGIN\n    " +
         debit + "    " + credit + "END;\n";
}

}  // namespace

// Builds three counting tables in one version, so that the checks at the end cover them together:
// symbols by language and kind, imports per generation, and imports per alias that passes the
// census test.
IndexStatus v76_census_rollups(Connection& tx) {
  constexpr int V = 76;
  constexpr std::string_view W = "census rollups";
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS symbols_rollup (
    generation_id INTEGER NOT NULL,
    lang          TEXT NOT NULL,
    kind          TEXT NOT NULL,
    symbols       INTEGER NOT NULL,
    PRIMARY KEY (generation_id, lang, kind)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS imports_rollup (
    generation_id INTEGER NOT NULL,
    imports       INTEGER NOT NULL,
    PRIMARY KEY (generation_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS import_aliases_rollup (
    generation_id INTEGER NOT NULL,
    alias         TEXT NOT NULL,
    imports       INTEGER NOT NULL,
    PRIMARY KEY (generation_id, alias)
) WITHOUT ROWID;
)sql"));
  VOSSIK_TRY(tx.execute_batch(symbols_rollup_doors()));
  VOSSIK_TRY(tx.execute_batch(imports_rollup_doors()));
  VOSSIK_TRY(tx.execute_batch(import_aliases_rollup_doors()));
  // All three tables are emptied before the first refill, because the refills are plain inserts
  // and would collide with rows from an earlier run.
  VOSSIK_TRY(tx.execute("DELETE FROM symbols_rollup"));
  VOSSIK_TRY(tx.execute("DELETE FROM imports_rollup"));
  VOSSIK_TRY(tx.execute("DELETE FROM import_aliases_rollup"));
  // The refill takes its filter from the same function as the doors, so both agree on which
  // aliases count.
  VOSSIK_TRY(tx.execute("INSERT INTO import_aliases_rollup (generation_id, alias, imports)\n"
                        "SELECT COALESCE(imports.generation_id, -1), imports.alias, COUNT(*)\n"
                        "  FROM imports WHERE " + census_alias("imports") + " GROUP BY 1, 2"));
  VOSSIK_TRY(tx.execute("INSERT INTO symbols_rollup (generation_id, lang, kind, symbols)\n"
                        "SELECT COALESCE(symbols.generation_id, -1), symbols.lang, symbols.kind, COUNT(*)\n"
                        "  FROM symbols GROUP BY 1, 2, 3"));
  VOSSIK_TRY(tx.execute("INSERT INTO imports_rollup (generation_id, imports)\n"
                        "SELECT COALESCE(imports.generation_id, -1), COUNT(*) FROM imports GROUP BY 1"));
  // This text goes in where a table name is expected: `SELECT COUNT(*) FROM ` followed by it gives
  // a full query with its WHERE, so the loop can treat the filtered count like the two plain ones.
  const std::string aliased = "imports WHERE " + census_alias("imports");
  // Each pair joins a source with the query for its rollup's total. Imports appear twice, once in
  // full and once filtered, since two rollups are built from them.
  for (const auto& [table, rollup] :
       {std::pair<std::string, const char*>("symbols", "SELECT COALESCE(SUM(symbols), 0) FROM symbols_rollup"),
        std::pair<std::string, const char*>("imports", "SELECT COALESCE(SUM(imports), 0) FROM imports_rollup"),
        std::pair<std::string, const char*>(aliased, "SELECT COALESCE(SUM(imports), 0) FROM import_aliases_rollup")}) {
    VOSSIK_TRY_ASSIGN(std::int64_t rows, tx.query_int64("SELECT COUNT(*) FROM " + table));
    VOSSIK_TRY_ASSIGN(std::int64_t total, tx.query_int64(rollup));
    if (rows != total) {
      return refusal(V, W, std::string("the rebuild did not converge — `") + table + "` holds " + std::to_string(rows) +
                               " rows and its rollup totals " + std::to_string(total));
    }
  }
  // Three doors for each of the three tables. The list has to grow with any door added to the
  // functions above, or its absence would go unnoticed.
  return require_doors(tx, V, W, "nine",
                       {"symbols_rollup_on_insert", "symbols_rollup_on_delete", "symbols_rollup_on_move",
                        "imports_rollup_on_insert", "imports_rollup_on_delete", "imports_rollup_on_move",
                        "import_aliases_rollup_on_insert", "import_aliases_rollup_on_delete",
                        "import_aliases_rollup_on_move"});
}

IndexStatus v77_symbols_name_lang_index(Connection& tx) {
  // A scoped pass reads the symbols of its groups' names in the groups'
  // languages; by name alone it fetched every symbol of the name in every
  // language and dropped the others row by row: the names of twisted's
  // `conch` (3,451) found 15,931 symbols in 140 ms through the name index on
  // the mixed corpus, 8 ms through this one, whose build costs 0.4 s of a
  // 112 s cold index.
  const std::string name = "idx_symbols_name_lang";
  // With the name first, the index also serves lookups by name alone; the language then narrows
  // the range within that name.
  VOSSIK_TRY(tx.execute_batch("CREATE INDEX IF NOT EXISTS " + name + " ON symbols(name, lang);"));
  VOSSIK_TRY_ASSIGN(bool present, db::index_exists(tx, name));
  if (!present) return IndexError::migration(77, name + " was not created");
  return {};
}

}  // namespace vossik::indexer::migrations
