// Versions 50 to 53: the generation state machine, the contribution key that
// names the generation, the derived generation of every row, and the queue
// of files a pending generation builds.
#include <string>
#include <vector>

#include "migrations/bodies.hpp"
#include "migrations/support.hpp"
#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::migrations {

// Turns plugin generation states into a machine the database enforces, then ties the rows a
// contribution produced to that contribution's generation. Version 50 settles the old states
// before it installs the triggers that would judge them, 51 copies `file_contributions` into a
// table whose key includes the generation, 52 copies that generation onto symbols, refs and
// imports and keeps it right with triggers, and 53 adds the queue a build works from. The steps
// share no memory, only the schema: 51 and 52 inspect it to see what is already done. A check that
// fails returns a refusal instead of leaving a half-proven rebuild to pass.
IndexStatus v50_generation_state_machine(Connection& tx) {
  // The failure table takes one row per generation, since the generation is its whole key. Its
  // `detail` limit is in bytes, not characters: the cast to BLOB makes `length` count bytes, so
  // 4096 two-byte characters are too long.
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS generation_states (
    state TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS generation_state_edges (
    from_state TEXT NOT NULL REFERENCES generation_states(state),
    to_state   TEXT NOT NULL REFERENCES generation_states(state),
    CHECK (from_state <> to_state),
    PRIMARY KEY (from_state, to_state)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS generation_failure_reasons (
    reason TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS generation_transitions (
    -- Never reused, also after old rows are deleted.
    seq           INTEGER PRIMARY KEY AUTOINCREMENT,
    generation_id INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    from_state    TEXT,
    to_state      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_generation_transitions_generation
    ON generation_transitions(generation_id, seq);
CREATE TABLE IF NOT EXISTS generation_failures (
    generation_id INTEGER PRIMARY KEY REFERENCES plugin_generations(id) ON DELETE CASCADE,
    reason        TEXT NOT NULL CHECK (reason <> ''),
    detail        TEXT NOT NULL CHECK (length(CAST(detail AS BLOB)) <= 4096)
);
)sql"));

  // States go in before the edges, whose two columns reference them. The clean-up below needs them
  // as well: with this table empty, `state NOT IN (...)` would hold for all generations and send
  // them to `deleting`.
  for (std::string_view state : db::GENERATION_STATES) {
    VOSSIK_TRY(tx.execute("INSERT OR IGNORE INTO generation_states (state) VALUES (?1)", state));
  }
  // The transition trigger looks up the pair of old and new state in this table, so a legal move
  // is a row here. OR IGNORE lets a second run pass over pairs already stored, and it removes
  // none: a pair taken out of the list stays legal in a database that has it.
  for (const auto& [from, to] : db::LEGAL_TRANSITIONS) {
    VOSSIK_TRY(tx.execute("INSERT OR IGNORE INTO generation_state_edges (from_state, to_state) VALUES (?1, ?2)",
                          from, to));
  }
  for (std::string_view reason : db::GENERATION_FAILURE_REASONS) {
    VOSSIK_TRY(tx.execute("INSERT OR IGNORE INTO generation_failure_reasons (reason) VALUES (?1)", reason));
  }

  // Earlier states were active, pending and retired; no trigger exists yet,
  // so these moves are neither refused nor logged.
  const std::string in_flight = db::in_flight_state_predicate();
  // Both renames come before the sweep below, which sends to `deleting` whatever state the new
  // table does not list.
  VOSSIK_TRY(tx.execute("UPDATE plugin_generations SET state = 'building' WHERE state = 'pending'"));
  VOSSIK_TRY(tx.execute("UPDATE plugin_generations SET state = 'superseded' WHERE state = 'retired'"));
  VOSSIK_TRY(tx.execute(
      "UPDATE plugin_generations SET state = 'deleting' "
      "WHERE state NOT IN (SELECT state FROM generation_states)"));
  // The newest active generation wins. With active ids 3, 5 and 8, MAX gives 8, so 3 and 5 become
  // `superseded`. The unique index created below could not be built over several active rows.
  VOSSIK_TRY(tx.execute(
      "UPDATE plugin_generations SET state = 'superseded' WHERE state = 'active' "
      "AND id <> (SELECT MAX(id) FROM plugin_generations WHERE state = 'active')"));
  // Generations the in-flight predicate selects are thinned the same way, but the older ones go to
  // `deleting`. MAX sees the states as the updates above left them.
  VOSSIK_TRY(tx.execute("UPDATE plugin_generations SET state = 'deleting' WHERE " + in_flight +
                        " AND id <> (SELECT MAX(id) FROM plugin_generations WHERE " + in_flight + ")"));

  // The rows each partial index admits share one key value, so a second one collides with the
  // first. A promotion therefore has to move the old generation out of `active` before it makes
  // another one active; the other order fails on the index.
  VOSSIK_TRY(tx.execute_batch(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_generations_one_active\n"
      "    ON plugin_generations(state) WHERE state = 'active';\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_generations_one_in_flight\n"
      "    ON plugin_generations(" + in_flight + ") WHERE " + in_flight + ";\n"));

  // The birth trigger runs after the insert, so a count of 1 means the table was empty before. For
  // a failure the order of writes matters: the row in `generation_failures` has to exist before
  // the state becomes `failed`, or the update is aborted. Its reason must be one of the seeded
  // ones.
  VOSSIK_TRY(tx.execute_batch(R"sql(
-- AFTER, not BEFORE: the bootstrap seed is an insert that ignores an existing
-- row, and an AFTER trigger does not fire when nothing was inserted.
CREATE TRIGGER IF NOT EXISTS plugin_generations_birth_is_legal
AFTER INSERT ON plugin_generations
WHEN NEW.state <> 'requested'
 AND NOT (NEW.state = 'active' AND (SELECT COUNT(*) FROM plugin_generations) = 1)
BEGIN
    SELECT RAISE(ABORT, 'a plugin generation is born requested; only the bootstrap generation of an empty table is born active');
END;

CREATE TRIGGER IF NOT EXISTS plugin_generations_transition_is_legal
AFTER UPDATE OF state ON plugin_generations
WHEN NEW.state <> OLD.state
 AND NOT EXISTS (SELECT 1 FROM generation_state_edges e
                  WHERE e.from_state = OLD.state AND e.to_state = NEW.state)
BEGIN
    SELECT RAISE(ABORT, 'illegal plugin generation state transition');
END;

CREATE TRIGGER IF NOT EXISTS plugin_generations_failed_has_a_reason
AFTER UPDATE OF state ON plugin_generations
WHEN NEW.state = 'failed' AND OLD.state <> 'failed'
 AND NOT EXISTS (SELECT 1 FROM generation_failures f WHERE f.generation_id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'a failed generation must carry a stable reason');
END;

CREATE TRIGGER IF NOT EXISTS generation_failures_reason_is_known
AFTER INSERT ON generation_failures
WHEN NEW.reason NOT IN (SELECT reason FROM generation_failure_reasons)
BEGIN
    SELECT RAISE(ABORT, 'unknown generation failure reason');
END;

CREATE TRIGGER IF NOT EXISTS plugin_generations_log_birth
AFTER INSERT ON plugin_generations
BEGIN
    INSERT INTO generation_transitions (generation_id, from_state, to_state)
    VALUES (NEW.id, NULL, NEW.state);
END;

-- A self-transition is allowed and not logged, so a retried promotion succeeds.
CREATE TRIGGER IF NOT EXISTS plugin_generations_log_transition
AFTER UPDATE OF state ON plugin_generations
WHEN NEW.state <> OLD.state
BEGIN
    INSERT INTO generation_transitions (generation_id, from_state, to_state)
    VALUES (NEW.id, OLD.state, NEW.state);
END;
)sql"));

  // Generations older than the log get a birth entry that shows their state after the clean-up,
  // not the one they had before it. NOT EXISTS keeps a second run from logging a second birth, and
  // ORDER BY hands out `seq` in the order of the ids.
  VOSSIK_TRY(tx.execute(
      "INSERT INTO generation_transitions (generation_id, from_state, to_state)\n"
      "SELECT g.id, NULL, g.state FROM plugin_generations g\n"
      " WHERE NOT EXISTS (SELECT 1 FROM generation_transitions t WHERE t.generation_id = g.id)\n"
      " ORDER BY g.id"));
  return {};
}

// Runs with foreign keys off (the runner sees to it): dropping the old table
// must not cascade into symbols, refs and imports.
IndexStatus v51_contribution_generation_key(Connection& tx) {
  constexpr int V = 51;
  constexpr std::string_view W = "contribution key rebuild";
  // Keys are compared as ordered lists, so the same columns in another order count as a key this
  // version does not recognise.
  const std::vector<std::string> old_key = {"file_id", "component_id", "region_start"};
  const std::vector<std::string> new_key = {"file_id", "component_id", "generation_id", "region_start"};
  // One list drives both the copy and the comparison after it. A column left out here would be
  // dropped with the old table, and the comparison would not report it.
  const std::string copied = "id, file_id, component_id, generation_id, region_start, region_end";
  const std::vector<std::string> counted = {"file_contributions", "symbols", "refs", "imports"};

  VOSSIK_TRY_ASSIGN(std::int64_t fk, tx.query_int64("PRAGMA foreign_keys"));
  if (fk != 0) {
    return refusal(V, W,
                   "foreign keys are ON — the rebuild would cascade `DROP TABLE file_contributions` through "
                   "every symbol, ref and import in the database. This version must run under `Up::Rebuild`.");
  }
  VOSSIK_TRY_ASSIGN(auto key, unique_key_columns(tx, V, W, "file_contributions"));
  // The new key is the sign that the rebuild already happened, so a repeated run ends here without
  // touching a row.
  if (key == new_key) return {};
  if (key != old_key) {
    return refusal(V, W,
                   "`file_contributions` is keyed on " + name_list(key) + ", which is neither the key m0043 "
                   "shipped (" + name_list(old_key) + ") nor the one this version installs (" +
                   name_list(new_key) + ") — refusing to rebuild a table this version does not recognise");
  }
  // Counts are taken before any change and matched by position with `counted` at the end, so the
  // two vectors must keep the same order.
  std::vector<std::int64_t> before;
  for (const auto& t : counted) {
    VOSSIK_TRY_ASSIGN(std::int64_t n, db::count_table_rows(tx, "SELECT COUNT(*) FROM {}", t));
    before.push_back(n);
  }
  VOSSIK_TRY(tx.execute_batch(R"sql(
CREATE TABLE file_contributions_v51 (
    id            INTEGER PRIMARY KEY,
    file_id       INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    component_id  INTEGER NOT NULL REFERENCES extraction_components(id) ON DELETE CASCADE,
    generation_id INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    region_start  INTEGER NOT NULL,
    region_end    INTEGER NOT NULL,
    -- An old and a pending contribution for one file coexist, told apart by generation.
    UNIQUE (file_id, component_id, generation_id, region_start)
);
)sql"));
  // The ids are written explicitly. Left to SQLite they would be assigned afresh, and
  // `contribution_id` in the three child tables would then point at other rows.
  VOSSIK_TRY(tx.execute_batch("INSERT INTO file_contributions_v51 (" + copied + ") SELECT " + copied +
                              " FROM file_contributions;"));
  // EXCEPT works in one direction only, so it runs both ways: the first pass finds rows the copy
  // lacks, the second finds rows it has in excess. If id 7 had become 8, both tables would have
  // the same count, yet each pass would report one row.
  const std::pair<const char*, const char*> pairs[] = {{"file_contributions", "file_contributions_v51"},
                                                      {"file_contributions_v51", "file_contributions"}};
  for (const auto& [first, second] : pairs) {
    VOSSIK_TRY_ASSIGN(std::int64_t missing,
                      tx.query_int64("SELECT COUNT(*) FROM (SELECT " + copied + " FROM " + first +
                                     " EXCEPT SELECT " + copied + " FROM " + second + ")"));
    if (missing != 0) {
      return refusal(V, W,
                     "the copy is not the original: " + std::to_string(missing) + " rows of `" + first +
                         "` are not in `" + second +
                         "`. Ids are part of the comparison — three tables reference them, and a renumbering "
                         "that preserved every count would re-point every one of those rows at another file's "
                         "producer.");
    }
  }
  // The new table takes over the old name, and the children, which refer to their parent by name,
  // find it again. Renaming the old table out of the way first could make SQLite rewrite their
  // references to follow it.
  VOSSIK_TRY(tx.execute_batch(
      "DROP TABLE file_contributions;\n"
      "ALTER TABLE file_contributions_v51 RENAME TO file_contributions;\n"));
  // Dropping a table drops its indexes, so they are made again here. Done before the drop, IF NOT
  // EXISTS could find the old table's index under the same name, skip the work, and lose it a
  // moment later.
  VOSSIK_TRY(tx.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_file_contributions_component ON file_contributions(component_id);\n"
      "CREATE INDEX IF NOT EXISTS idx_file_contributions_generation ON file_contributions(generation_id);\n"));
  for (std::size_t i = 0; i < counted.size(); ++i) {
    VOSSIK_TRY_ASSIGN(std::int64_t n, db::count_table_rows(tx, "SELECT COUNT(*) FROM {}", counted[i]));
    if (n != before[i]) {
      return refusal(V, W,
                     "the rebuild changed the row count of `" + counted[i] + "`: " + std::to_string(before[i]) +
                         " -> " + std::to_string(n) + ". Every row of every one of " + name_list(counted) +
                         " must survive; a cascade through `contribution_id` is the way they do not.");
    }
  }
  // The key is read back from the schema itself, so the version succeeds only when the table now
  // in place has the key a later run will look for.
  VOSSIK_TRY_ASSIGN(auto rebuilt, unique_key_columns(tx, V, W, "file_contributions"));
  if (rebuilt != new_key) {
    return refusal(V, W, "the rebuilt table is keyed on " + name_list(rebuilt) + ", not " + name_list(new_key));
  }
  // This looks upward, from contributions to the files, components and generations they reference.
  // With enforcement off nothing tested those references during the copy.
  VOSSIK_TRY_ASSIGN(std::int64_t violations,
                    tx.query_int64("SELECT COUNT(*) FROM pragma_foreign_key_check('file_contributions')"));
  if (violations != 0) {
    return refusal(V, W, "the rebuilt `file_contributions` has " + std::to_string(violations) +
                             " foreign key violations against its own parents");
  }
  // This looks downward, from the three child tables to the contributions. The filter on `parent`
  // leaves out violations of their other foreign keys, which this rebuild did not cause.
  for (const char* table : {"symbols", "refs", "imports"}) {
    VOSSIK_TRY_ASSIGN(std::int64_t dangling,
                      tx.query_int64(std::string("SELECT COUNT(*) FROM pragma_foreign_key_check('") + table +
                                     "') WHERE parent = 'file_contributions'"));
    if (dangling != 0) {
      return refusal(V, W, std::to_string(dangling) + " `" + table +
                               "` rows point at a contribution the rebuild did not carry over");
    }
  }
  return {};
}

namespace {

// `row` is `NEW` inside a trigger or a table name in a plain statement. The subquery gives NULL
// when the row has no contribution, which is why callers compare with `IS NOT`: it treats two
// NULLs as equal, where `<>` would yield NULL.
std::string derived_generation(const std::string& row) {
  return "(SELECT fc.generation_id FROM file_contributions fc WHERE fc.id = " + row + ".contribution_id)";
}

// The four triggers rely on each other. Say a symbol is inserted with generation 3 and its
// contribution belongs to 5: the insert trigger updates the row to 5, that update passes the write
// guard because 5 is the derived value, and the row stays at 5. A direct update to 3 is aborted.
// When a contribution moves, its own row has already changed, so the guard accepts the new value
// on the rows that follow.
std::string derivation_triggers(const std::string& t) {
  const std::string d = derived_generation("NEW");
  return "DROP TRIGGER IF EXISTS " + t + "_generation_on_insert;\n"
         "DROP TRIGGER IF EXISTS " + t + "_generation_on_reattribution;\n"
         "DROP TRIGGER IF EXISTS " + t + "_generation_is_not_writable;\n"
         "DROP TRIGGER IF EXISTS file_contributions_generation_to_" + t + ";\n"
         // A writer may stamp any generation: the row ends with its contribution's.
         "CREATE TRIGGER " + t + "_generation_on_insert\n"
         "AFTER INSERT ON " + t + "\n"
         "WHEN NEW.generation_id IS NOT " + d + "\n"
         "BEGIN\n"
         "    UPDATE " + t + " SET generation_id = " + d + " WHERE id = NEW.id;\n"
         "END;\n"
         "CREATE TRIGGER " + t + "_generation_on_reattribution\n"
         "AFTER UPDATE OF contribution_id ON " + t + "\n"
         "WHEN NEW.generation_id IS NOT " + d + "\n"
         "BEGIN\n"
         "    UPDATE " + t + " SET generation_id = " + d + " WHERE id = NEW.id;\n"
         "END;\n"
         // A direct write of a wrong value is refused rather than corrected.
         "CREATE TRIGGER " + t + "_generation_is_not_writable\n"
         "BEFORE UPDATE OF generation_id ON " + t + "\n"
         "WHEN NEW.generation_id IS NOT " + d + "\n"
         "BEGIN\n"
         "    SELECT RAISE(ABORT, '" + t + ".generation_id is derived from its contribution and may not be "
         "written directly — move the contribution instead');\n"
         "END;\n"
         // Moving a contribution moves every row it produced, in the same statement.
         "CREATE TRIGGER file_contributions_generation_to_" + t + "\n"
         "AFTER UPDATE OF generation_id ON file_contributions\n"
         "BEGIN\n"
         "    UPDATE " + t + " SET generation_id = NEW.generation_id WHERE contribution_id = NEW.id;\n"
         "END;\n";
}

}  // namespace

// Adds the column, fills it, installs the triggers and then proves the result. The column must
// come first because backfill and triggers both use it. It is nullable, so a row without a
// contribution can keep NULL.
IndexStatus v52_row_generation(Connection& tx) {
  constexpr int V = 52;
  constexpr std::string_view W = "row generation";
  const std::vector<std::string> tables = {"symbols", "refs", "imports"};
  for (const auto& t : tables) {
    VOSSIK_TRY_ASSIGN(bool present, db::column_exists(tx, t, "generation_id"));
    // ADD COLUMN has no IF NOT EXISTS form in SQLite and fails on a column that is there, hence
    // the test before it.
    if (!present) VOSSIK_TRY(tx.execute_batch("ALTER TABLE " + t + " ADD COLUMN generation_id INTEGER"));
    VOSSIK_TRY(tx.execute_batch("CREATE INDEX IF NOT EXISTS idx_" + t + "_generation ON " + t + "(generation_id);"));
    const std::string d = derived_generation(t);
    // Only rows whose value differs are written, so a repeated run over correct data changes
    // nothing.
    VOSSIK_TRY(tx.execute("UPDATE " + t + " SET generation_id = " + d + " WHERE generation_id IS NOT " + d));
  }
  for (const auto& t : tables) VOSSIK_TRY(tx.execute_batch(derivation_triggers(t)));
  // Data and triggers are both checked: correct rows without the triggers would drift with the
  // next write, and triggers alone say nothing about rows that were there before them.
  for (const auto& t : tables) {
    VOSSIK_TRY_ASSIGN(std::int64_t off, tx.query_int64("SELECT COUNT(*) FROM " + t + " WHERE generation_id IS NOT " +
                                                       derived_generation(t)));
    if (off != 0) {
      return refusal(V, W, std::to_string(off) + " `" + t +
                               "` rows carry a generation their contribution does not name — the backfill did not "
                               "converge");
    }
    for (const std::string& trig : {t + "_generation_on_insert", t + "_generation_on_reattribution",
                                    t + "_generation_is_not_writable", "file_contributions_generation_to_" + t}) {
      VOSSIK_TRY_ASSIGN(bool present, db::trigger_exists(tx, trig));
      if (!present) {
        return refusal(V, W, "trigger `" + trig + "` is missing — without it the denormalised `" + t +
                                 ".generation_id` is a copy nothing keeps honest");
      }
    }
  }
  return {};
}

// Each generation has its own entry for a path, so two builds can queue the same file without
// sharing state or attempts. `file_id` may be NULL and has no foreign key, while deleting a
// generation deletes its queue. The second index serves lookups by file, which the primary key,
// ordered by path, cannot.
IndexStatus v53_generation_build_queue(Connection& tx) {
  return tx.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS generation_build_files (
    generation_id INTEGER NOT NULL REFERENCES plugin_generations(id) ON DELETE CASCADE,
    -- The key: a build may claim files that have no `files` row.
    path          TEXT NOT NULL,
    work          TEXT NOT NULL CHECK (work IN ('reparse', 'reresolve')),
    file_id       INTEGER,
    size          INTEGER NOT NULL,
    mtime_ns      INTEGER NOT NULL,
    ctime_ns      INTEGER NOT NULL,
    hash          BLOB,
    state         TEXT NOT NULL CHECK (state IN ('owed', 'done', 'unclaimed')),
    attempts      INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (generation_id, path)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_generation_build_files_file
    ON generation_build_files(generation_id, file_id, work);
)sql");
}

}  // namespace vossik::indexer::migrations
