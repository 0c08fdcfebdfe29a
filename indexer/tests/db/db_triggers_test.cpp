// What the database itself enforces on every connection: the generation state
// machine and its log, the derived generation of source rows, the reference
// rollups and the census rollups of symbols and imports.
#include "db/db_test_support.hpp"
#include "vossik/indexer/db/open.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;

namespace {

// Each test gets its own index in its own directory, with real migrations applied and a small
// fixed set of rows. File 1 goes with contribution 1 and symbol 1, file 2 with contribution 2 and
// symbol 2, and the tests use these ids directly.
class DbTriggers : public ::testing::Test {
 protected:
  // The symbols are inserted without a generation_id, so the triggers have already derived
  // generation 1 for them by the time a test starts. If this function fails fatally, GoogleTest
  // does not run the test body.
  void SetUp() override {
    auto opened = open_index_db(dir_.path() / "index.db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    conn_.emplace(std::move(opened).value());
    // Two files, each with one built-in contribution in generation 1.
    exec(db(), R"sql(
INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at, kind) VALUES
  (1, 'a.py', 'python', 10, 1, zeroblob(16), 1, 'code'),
  (2, 'b.py', 'python', 20, 1, zeroblob(16), 1, 'code');
INSERT INTO file_contributions (id, file_id, component_id, generation_id, region_start, region_end, diagnostics)
  SELECT 1, 1, c.id, 1, 0, 10, '' FROM extraction_components c WHERE c.component = 'python';
INSERT INTO file_contributions (id, file_id, component_id, generation_id, region_start, region_end, diagnostics)
  SELECT 2, 2, c.id, 1, 0, 20, '' FROM extraction_components c WHERE c.component = 'python';
INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col, contribution_id)
  VALUES (1, 1, 'f', 'function', 'python', 1, 1, 3, 1, 1), (2, 2, 'g', 'function', 'python', 1, 1, 3, 1, 2);
)sql");
  }

  // Needs a filled conn_: valid after SetUp, and in the reopening test again once the new
  // connection has been put in place.
  Connection& db() { return *conn_; }

  // The statement's failure text (SQLite's message), or "" when it succeeded.
  std::string failure_of(const std::string& sql) {
    auto st = db().execute_batch(sql);
    return st.ok() ? std::string() : st.error().detail();
  }

  // qualifier and generation are spliced in as raw SQL, so callers write "NULL", "7" or, with its
  // own quotes, "'obj'"; kind is quoted here. A contribution of 0 stands for NULL. The row starts
  // without a target, and the generation given may be wrong on purpose, to see the triggers
  // correct it.
  void insert_ref(int id, int file, const char* kind, const char* qualifier, const char* generation,
                  int contribution) {
    exec(db(), "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col, lang, "
               "qualifier, contribution_id, generation_id) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(file) + ", 'n', '" + kind + "', 1, 1, 1, 2, 'python', " +
                   qualifier + ", " + (contribution ? std::to_string(contribution) : "NULL") + ", " + generation + ")");
  }

  // Every non-empty rollup row must equal a grouped count of `refs`.
  void expect_rollups_exact() {
    // Rows without a generation are kept under -1, which COALESCE reproduces on the counting side.
    // A single unbound Python call of generation 1 with no qualifier reads "1|python|call|0|0|1|0"
    // from both queries: one reference, none resolved. Buckets at 0 are skipped because an emptied
    // bucket keeps its row, while GROUP BY gives no row for it. Both sides sort by the joined
    // text, so equal content means equal lists.
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || '|' || lang || '|' || ref_kind || '|' || qualifier_captured || "
                             "'|' || reclassified || '|' || refs || '|' || resolved FROM refs_rollup "
                             "WHERE refs <> 0 OR resolved <> 0 ORDER BY 1"),
              texts_of(db(), "SELECT COALESCE(generation_id, -1) || '|' || lang || '|' || kind || '|' || "
                             "(qualifier IS NOT NULL) || '|' || reclassified || '|' || COUNT(*) || '|' || "
                             "SUM(target_id IS NOT NULL) FROM refs GROUP BY COALESCE(generation_id, -1), lang, kind, "
                             "qualifier IS NOT NULL, reclassified ORDER BY 1"));
    // The per-file count leaves out bindings, imports and reclassified references, all of which
    // refs_rollup does count. A write that changes kind or reclassified can therefore move a row
    // in or out of this table.
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || '|' || file_id || '|' || refs FROM file_refs_rollup "
                             "WHERE refs <> 0 ORDER BY 1"),
              texts_of(db(), "SELECT COALESCE(generation_id, -1) || '|' || file_id || '|' || COUNT(*) FROM refs "
                             "WHERE kind NOT IN ('binding','import') AND reclassified = 0 "
                             "GROUP BY COALESCE(generation_id, -1), file_id ORDER BY 1"));
    // Rows with a captured qualifier count here whatever their kind, bindings included.
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || '|' || qualifier || '|' || refs FROM ref_qualifiers_rollup "
                             "WHERE refs <> 0 ORDER BY 1"),
              texts_of(db(), "SELECT COALESCE(generation_id, -1) || '|' || qualifier || '|' || COUNT(*) FROM refs "
                             "WHERE qualifier IS NOT NULL GROUP BY COALESCE(generation_id, -1), qualifier ORDER BY 1"));
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || '|' || lang || '|' || kind || '|' || symbols FROM symbols_rollup "
                             "WHERE symbols <> 0 ORDER BY 1"),
              texts_of(db(), "SELECT COALESCE(generation_id, -1) || '|' || lang || '|' || kind || '|' || COUNT(*) FROM "
                             "symbols GROUP BY COALESCE(generation_id, -1), lang, kind ORDER BY 1"));
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || '|' || imports FROM imports_rollup WHERE imports <> 0 ORDER BY 1"),
              texts_of(db(), "SELECT COALESCE(generation_id, -1) || '|' || COUNT(*) FROM imports "
                             "GROUP BY COALESCE(generation_id, -1) ORDER BY 1"));
    // An alias counts only when it is neither NULL nor empty and the module does not end with it.
    // LIKE ignores case for ASCII letters, so alias x of module lib.X is left out as well.
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || '|' || alias || '|' || imports FROM import_aliases_rollup "
                             "WHERE imports <> 0 ORDER BY 1"),
              texts_of(db(), "SELECT COALESCE(generation_id, -1) || '|' || alias || '|' || COUNT(*) FROM imports WHERE "
                             "alias IS NOT NULL AND alias <> '' AND module NOT LIKE '%' || alias "
                             "GROUP BY COALESCE(generation_id, -1), alias ORDER BY 1"));
    // A negative count is not 0 and would already break the list comparisons; these checks say
    // directly which rule failed. In refs_rollup, resolved is a part of refs and so may not exceed
    // it.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM refs_rollup WHERE refs < 0 OR resolved < 0 OR resolved > refs"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM ref_qualifiers_rollup WHERE refs < 0"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM symbols_rollup WHERE symbols < 0"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM imports_rollup WHERE imports < 0"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM import_aliases_rollup WHERE imports < 0"), 0);
  }

  // Declared before conn_ because members are destroyed in reverse order: the connection goes
  // first, then the directory with the database file.
  ScratchDir dir_;
  std::optional<Connection> conn_;
};

// Compared in full with the message a trigger raises, so rewording the trigger means changing this
// text too.
constexpr const char* kBirth =
    "a plugin generation is born requested; only the bootstrap generation of an empty table is born active";
constexpr const char* kIllegal = "illegal plugin generation state transition";

}  // namespace

// Each case prepares a state with statements that must succeed and then runs one statement that
// must be refused with exactly the expected message.
TEST_F(DbTriggers, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* name;
    const char* setup;
    const char* statement;
    // A std::string and not a C string, because some of the expected messages are put together at
    // run time.
    std::string expected;
  };
  // The three tables of source rows share this wording after the table name, so the entry for refs
  // expects "refs" followed by this text.
  const std::string derived = ".generation_id is derived from its contribution and may not be written directly — "
                              "move the contribution instead";
  // When generation 1 is still active, a second active birth is answered by the unique constraint,
  // not by the birth rule. To reach the birth rule, the case before it first makes generation 1
  // superseded. A unique index over an expression is reported by its index name and one over plain
  // columns by table and column, which is why the two uniqueness messages differ in form. For the
  // length limit, hex() writes two characters per byte: 2049 * 2 = 4098, just above 4096.
  const Case cases[] = {
      {"born ready", "", "INSERT INTO plugin_generations (created_at, state) VALUES (0, 'ready')", kBirth},
      {"born active into a non-empty table", "UPDATE plugin_generations SET state = 'superseded' WHERE id = 1;",
       "INSERT INTO plugin_generations (created_at, state) VALUES (0, 'active')", kBirth},
      {"born active beside the active one", "",
       "INSERT INTO plugin_generations (created_at, state) VALUES (0, 'active')",
       "UNIQUE constraint failed: plugin_generations.state"},
      {"active to building", "", "UPDATE plugin_generations SET state = 'building' WHERE id = 1", kIllegal},
      {"deleting is final",
       "INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');"
       "UPDATE plugin_generations SET state = 'deleting' WHERE id = 2;",
       "UPDATE plugin_generations SET state = 'requested' WHERE id = 2", kIllegal},
      {"failed without a reason", "INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');",
       "UPDATE plugin_generations SET state = 'failed' WHERE id = 2",
       "a failed generation must carry a stable reason"},
      {"unregistered reason", "", "INSERT INTO generation_failures (generation_id, reason, detail) VALUES (1, 'oops', '')",
       "unknown generation failure reason"},
      {"refs generation written",
       "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col, contribution_id) "
       "VALUES (1, 1, 'n', 'call', 1, 1, 1, 2, 1);",
       "UPDATE refs SET generation_id = 2 WHERE id = 1", "refs" + derived},
      {"symbols generation written", "", "UPDATE symbols SET generation_id = 7 WHERE id = 1", "symbols" + derived},
      {"imports generation written",
       "INSERT INTO imports (id, file_id, module, start_line, contribution_id) VALUES (1, 1, 'm', 1, 1);",
       "UPDATE imports SET generation_id = NULL WHERE id = 1", "imports" + derived},
      {"second in flight", "INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');",
       "INSERT INTO plugin_generations (id, created_at, state) VALUES (3, 0, 'requested')",
       "UNIQUE constraint failed: index 'idx_plugin_generations_one_in_flight'"},
      {"second active",
       "INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');"
       "UPDATE plugin_generations SET state = 'building' WHERE id = 2;"
       "UPDATE plugin_generations SET state = 'validating' WHERE id = 2;"
       "UPDATE plugin_generations SET state = 'ready' WHERE id = 2;",
       "UPDATE plugin_generations SET state = 'active' WHERE id = 2",
       "UNIQUE constraint failed: plugin_generations.state"},
      {"detail over 4096 bytes", "",
       "INSERT INTO generation_failures (generation_id, reason, detail) VALUES (1, 'gate_failed', "
       "hex(zeroblob(2049)))",
       "CHECK constraint failed: length(CAST(detail AS BLOB)) <= 4096"},
      {"empty reason", "", "INSERT INTO generation_failures (generation_id, reason, detail) VALUES (1, '', '')",
       "CHECK constraint failed: reason <> ''"},
      {"unknown build work", "",
       "INSERT INTO generation_build_files (generation_id, path, work, size, mtime_ns, ctime_ns, state) "
       "VALUES (1, 'a', 'rebuild', 0, 0, 0, 'owed')",
       "CHECK constraint failed: work IN ('reparse', 'reresolve')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps setup and statement together so that nothing of a case remains. Several cases insert
    // generation 2 and would collide with each other otherwise.
    exec(db(), "SAVEPOINT c;");
    exec(db(), c.setup);
    EXPECT_EQ(failure_of(c.statement), c.expected);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow. This
    // also shows that a refusal undoes its own statement only: if it had ended the whole
    // transaction, the savepoint would be gone and this line would fail.
    exec(db(), "ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(DbTriggers, LegalLifeIsLoggedOnceAndSelfTransitionsAreQuiet) {
  // Writing the state a generation already has is accepted although it is no real transition. The
  // log below must show nothing for it.
  exec(db(), "UPDATE plugin_generations SET state = 'active' WHERE id = 1;");
  // The failure row has to be written before the state changes to failed, since that transition is
  // refused for a generation without a reason.
  exec(db(), R"sql(
INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');
UPDATE plugin_generations SET state = 'building' WHERE id = 2;
INSERT OR REPLACE INTO generation_failures (generation_id, reason, detail) VALUES (2, 'worker_crash', 'boom');
UPDATE plugin_generations SET state = 'failed' WHERE id = 2;
)sql");
  // A missing from_state is shown as '-', so "1:->active" means generation 1 born active and not a
  // separate arrow sign. Generation 1 appears once, although its state was written again above.
  EXPECT_EQ(texts_of(db(), "SELECT generation_id || ':' || COALESCE(from_state, '-') || '>' || to_state "
                           "FROM generation_transitions ORDER BY seq"),
            (std::vector<std::string>{"1:->active", "2:->requested", "2:requested>building", "2:building>failed"}));
  // Sequence numbers are never issued twice, even after the log is emptied.
  std::int64_t last = int_of(db(), "SELECT MAX(seq) FROM generation_transitions");
  // With the log empty, the next transition leaves exactly one row, which the query below can read
  // without a filter.
  exec(db(), "DELETE FROM generation_transitions;");
  exec(db(), "UPDATE plugin_generations SET state = 'deleting' WHERE id = 2;");
  // Four transitions were logged, so the new one must be numbered above the fourth. A plain rowid
  // would start again at 1 in an emptied table; AUTOINCREMENT remembers the highest number issued.
  EXPECT_GT(int_of(db(), "SELECT seq FROM generation_transitions"), last);
  // The bootstrap seed run again inserts nothing and raises nothing.
  exec(db(), "INSERT OR IGNORE INTO plugin_generations (id, created_at, state) VALUES (1, 5, 'active');");
}

// Follows single rows through the derivation: what a writer puts into generation_id does not
// matter, the contribution decides.
TEST_F(DbTriggers, RowGenerationFollowsItsContribution) {
  // Generation 2 is needed as the place contribution 1 moves to further down.
  exec(db(), "INSERT INTO plugin_generations (id, created_at, state) VALUES (2, 0, 'requested');");
  // Stamped wrongly or not at all: the row ends with its contribution's generation.
  insert_ref(1, 1, "call", "NULL", "2", 1);
  // The row before was stamped with generation 2 and this one has no stamp; both belong to
  // contribution 1, which is in generation 1 at this point.
  insert_ref(2, 1, "call", "NULL", "NULL", 1);
  // The stamp 9 names no generation in the table; the row still has to end with generation 1.
  exec(db(), "INSERT INTO imports (id, file_id, module, start_line, contribution_id, generation_id) "
             "VALUES (1, 1, 'm', 1, 1, 9);");
  EXPECT_EQ(texts_of(db(), "SELECT generation_id FROM refs ORDER BY id"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(int_of(db(), "SELECT generation_id FROM imports"), 1);
  // A row without a contribution has no generation.
  insert_ref(3, 2, "call", "NULL", "1", 0);
  // The row was inserted with stamp 1, so the stamp was cleared and not merely left empty.
  EXPECT_EQ(int_of(db(), "SELECT generation_id IS NULL FROM refs WHERE id = 3"), 1);
  // Moving the contribution moves every row it produced.
  exec(db(), "UPDATE file_contributions SET generation_id = 2 WHERE id = 1;");
  // References 1 and 2 belong to contribution 1. Reference 3 has no contribution and stays where
  // it is.
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM refs WHERE contribution_id = 1 AND generation_id = 2"), 2);
  // Symbol 1 comes from SetUp and moves with the same contribution, as does the import checked
  // next.
  EXPECT_EQ(int_of(db(), "SELECT generation_id FROM symbols WHERE id = 1"), 2);
  EXPECT_EQ(int_of(db(), "SELECT generation_id FROM imports WHERE id = 1"), 2);
  // Re-attributing a row to another contribution re-derives it.
  exec(db(), "UPDATE refs SET contribution_id = 2 WHERE id = 1;");
  // Contribution 2 was not moved and is still in generation 1, so reference 1 goes back from 2 to
  // 1.
  EXPECT_EQ(int_of(db(), "SELECT generation_id FROM refs WHERE id = 1"), 1);
  // All these moves also had to carry the counts from the old buckets to the new ones.
  expect_rollups_exact();
}

// Drives one small set of references through each kind of write and recounts after almost every
// step, so that a trigger that misses a case fails close to the statement that caused it. The
// steps build on each other, so their order matters.
TEST_F(DbTriggers, RollupsEqualGroupedCountsThroughInsertsBindsMovesAndDeletes) {
  // A second generation that contribution 2 is carried into later.
  exec(db(), "INSERT INTO plugin_generations (id, created_at, state) VALUES (3, 0, 'requested');");
  insert_ref(1, 1, "call", "NULL", "NULL", 1);
  insert_ref(2, 1, "read", "'obj'", "7", 1);  // wrong generation, corrected by the derivation
  // Bindings and imports are counted in refs_rollup but not in file_refs_rollup, so the two tables
  // have to differ for these two rows.
  insert_ref(3, 2, "binding", "NULL", "1", 2);
  insert_ref(4, 2, "import", "NULL", "1", 2);
  insert_ref(5, 2, "type", "NULL", "NULL", 0);  // no contribution: generation -1
  expect_rollups_exact();
  // Reference 2 was inserted with stamp 7 and has to be counted under the generation of its
  // contribution.
  EXPECT_EQ(int_of(db(), "SELECT refs FROM refs_rollup WHERE generation_id = 1 AND ref_kind = 'read'"), 1);
  // Whatever was counted under the wrong stamp must have been taken back. COALESCE covers the case
  // of no such bucket, where SUM gives NULL.
  EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(refs), 0) FROM refs_rollup WHERE generation_id = 7"), 0);
  // File 2 has three references, but only number 5 is both without a generation and of a counted
  // kind.
  EXPECT_EQ(int_of(db(), "SELECT refs FROM file_refs_rollup WHERE generation_id = -1 AND file_id = 2"), 1);

  // A bind moves only `resolved`; file_refs_rollup is untouched.
  std::string files_before = text_of(db(), "SELECT group_concat(generation_id || ':' || file_id || ':' || refs) "
                                           "FROM file_refs_rollup");
  // Symbol 2 belongs to the other file; a bind across files counts in the bucket of the reference,
  // not of its target.
  exec(db(), "UPDATE refs SET target_id = 2 WHERE id = 1;");
  EXPECT_EQ(int_of(db(), "SELECT resolved FROM refs_rollup WHERE generation_id = 1 AND ref_kind = 'call'"), 1);
  // Only the key and refs are compared. The changes column does move on a bind, as a later test
  // checks, and is left out of this text.
  EXPECT_EQ(text_of(db(), "SELECT group_concat(generation_id || ':' || file_id || ':' || refs) FROM file_refs_rollup"),
            files_before);
  expect_rollups_exact();
  // Unbinding has to take back exactly what the bind added to resolved.
  exec(db(), "UPDATE refs SET target_id = NULL WHERE id = 1;");
  expect_rollups_exact();
  // One statement binds three rows, so the triggers must work for each row. Reference 3 is a
  // binding: it counts as resolved in refs_rollup while the per-file count still ignores it.
  exec(db(), "UPDATE refs SET target_id = 1 WHERE id IN (1, 2, 3);");
  expect_rollups_exact();

  // Re-kinding and reclassifying are moves; `binding` leaves the graph count.
  exec(db(), "UPDATE refs SET kind = 'member_access' WHERE id = 2;");
  expect_rollups_exact();
  // From a counted kind to an uncounted one: the reference stays in refs_rollup under its new kind
  // but has to leave file_refs_rollup.
  exec(db(), "UPDATE refs SET kind = 'binding' WHERE id = 2;");
  expect_rollups_exact();
  // Two parts of the bucket key change in one update. This must come out as a single move from the
  // old bucket to the new one.
  exec(db(), "UPDATE refs SET reclassified = 1, kind = 'type' WHERE id = 1;");
  expect_rollups_exact();
  // From no qualifier to one: the row changes its qualifier_captured bucket and enters
  // ref_qualifiers_rollup for the first time.
  exec(db(), "UPDATE refs SET qualifier = 'q' WHERE id = 5;");
  expect_rollups_exact();
  // A qualifier changed, dropped, or met again by another row.
  exec(db(), "UPDATE refs SET qualifier = 'obj' WHERE id = 5;");
  expect_rollups_exact();
  // Reference 2 in generation 1 and reference 5 in -1 both carry obj now. They sit in separate
  // buckets, so the count is summed.
  EXPECT_EQ(int_of(db(), "SELECT SUM(refs) FROM ref_qualifiers_rollup WHERE qualifier = 'obj'"), 2);
  // The opposite way: the row leaves the qualifier table and returns to the bucket without a
  // captured qualifier.
  exec(db(), "UPDATE refs SET qualifier = NULL WHERE id = 2;");
  expect_rollups_exact();

  // Carrying a contribution into another generation moves its rows.
  exec(db(), "UPDATE file_contributions SET generation_id = 3 WHERE id = 2;");
  expect_rollups_exact();
  // References 3 and 4 come from contribution 2. Reference 5 lies in the same file but has no
  // contribution and stays under -1.
  EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(refs), 0) FROM refs_rollup WHERE generation_id = 3"), 2);

  // Deleting a target symbol unbinds through ON DELETE SET NULL.
  exec(db(), "DELETE FROM symbols WHERE id = 1;");
  // References 1, 2 and 3 all pointed at symbol 1. SQLite runs the update triggers for foreign key
  // actions too, so resolved has to fall in the buckets of both generations involved.
  expect_rollups_exact();
  // Deleting a file takes its references out through the cascade; emptied
  // buckets keep their rows at 0.
  std::int64_t rows_before = int_of(db(), "SELECT COUNT(*) FROM refs_rollup");
  // File 1 holds references 1 and 2, which are deleted by the foreign key and not by a statement
  // on refs.
  exec(db(), "DELETE FROM files WHERE id = 1;");
  expect_rollups_exact();
  // Deleting lowers the counts but removes no bucket, so readers of the rollups must expect rows
  // at 0.
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM refs_rollup"), rows_before);
  EXPECT_GT(int_of(db(), "SELECT COUNT(*) FROM refs_rollup WHERE refs = 0"), 0);
  exec(db(), "DELETE FROM files;");
  expect_rollups_exact();
  // With no file left, the kept buckets must add up to nothing in both columns.
  EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(refs), 0) + COALESCE(SUM(resolved), 0) FROM refs_rollup"), 0);
  EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(refs), 0) FROM file_refs_rollup"), 0);
}

// Sets up references in both directions across the file boundary: one that must go with its file
// and one that must survive without its target.
TEST_F(DbTriggers, DeletingAFileCascadesAndUnbindsReferencesElsewhere) {
  // Reference 1 lies in file 2 and is bound to symbol 1 of file 1 on the next line.
  insert_ref(1, 2, "call", "NULL", "1", 2);
  exec(db(), "UPDATE refs SET target_id = 1 WHERE id = 1;");
  // Reference 2 lies in the file that is deleted.
  insert_ref(2, 1, "call", "NULL", "1", 1);
  // Gives the remaining tables a row for file 1, so that the zero counts below prove a deletion.
  // The symbol and the contribution of file 1 come from SetUp.
  exec(db(), "INSERT INTO imports (file_id, module, start_line, contribution_id) VALUES (1, 'm', 1, 1);"
             "INSERT INTO resolve_scope_files (file_id) VALUES (1);");
  exec(db(), "DELETE FROM files WHERE id = 1;");
  for (const char* table : {"symbols", "refs", "imports", "resolve_scope_files", "file_contributions"}) {
    EXPECT_EQ(int_of(db(), std::string("SELECT COUNT(*) FROM ") + table + " WHERE " +
                               (std::string(table) == "file_contributions" || std::string(table) == "resolve_scope_files"
                                    ? "file_id"
                                    : "file_id") +
                               " = 1"),
              0)
        << table;
  }
  // Reference 1 is still there, now without a target.
  EXPECT_EQ(int_of(db(), "SELECT target_id IS NULL FROM refs WHERE id = 1"), 1);
  // Symbol 999 does not exist. SQLite enforces foreign keys only on connections that turn them on,
  // so the refusal shows that open_index_db did, on which the cascades above depend as well.
  EXPECT_EQ(failure_of("INSERT INTO symbols (file_id, name, kind, lang, parent_id, start_line, start_col, end_line, "
                       "end_col) VALUES (2, 'x', 'function', 'python', 999, 1, 1, 1, 1)"),
            "FOREIGN KEY constraint failed");
}

// The rollup doors must run before the derivation trigger on insert; that
// order has to hold on a freshly opened connection as well.
TEST_F(DbTriggers, RollupsStayExactAfterReopening) {
  // Ends the first connection before the second is opened on the same file.
  conn_.reset();
  auto reopened = open_index_db(dir_.path() / "index.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  // Puts the new connection where db() looks for it, so the helpers work on it unchanged. The rows
  // from SetUp are still in the file and are used below.
  conn_.emplace(std::move(reopened).value());
  // A wrong stamp here and no stamp in the next row, the two inputs the derivation has to correct
  // after the row was counted.
  insert_ref(1, 1, "call", "NULL", "42", 1);
  insert_ref(2, 2, "read", "'q'", "NULL", 2);
  expect_rollups_exact();
  // Both rows must be counted under the generation of their contributions. A missed correction
  // would leave one of them under 42 or -1.
  EXPECT_EQ(int_of(db(), "SELECT SUM(refs) FROM refs_rollup WHERE generation_id = 1"), 2);
}

// Every change of what a file's counted references are moves that file's
// `changes` (and only that file's), and nothing else does: a reader that
// kept what it read of a file knows by that number whether it still holds.
TEST_F(DbTriggers, TheFileRollupCountsEveryChangeOfAFilesCountedReferences) {
  // File 1 starts with one counted call and one uncounted binding, file 2 with one counted call.
  insert_ref(1, 1, "call", "NULL", "1", 1);
  insert_ref(2, 1, "binding", "NULL", "1", 1);
  insert_ref(3, 2, "call", "NULL", "1", 2);
  // Used only in failure messages: the total of each file as "file:changes" pairs, summed over its
  // generations.
  const std::string changes = "SELECT group_concat(file_id || ':' || changes, ' ') FROM (SELECT file_id, "
                              "SUM(changes) AS changes FROM file_refs_rollup GROUP BY file_id ORDER BY file_id)";
  // moves_a is the expectation for file 1 and moves_b for file 2.
  struct Step {
    const char* what;
    const char* sql;
    bool moves_a;
    bool moves_b;
  };
  // The steps run in this order on the same rows, each from the state the last one left. Deleting
  // symbol 2 unbinds reference 1 through the foreign key and so moves file 1, although the symbol
  // lay in file 2. A qualifier matters by being present: NULL to 'o' moves the number, 'o' to 'p'
  // does not. Reference 2 counts only between becoming a read and being reclassified, so binding
  // it before and deleting it after move nothing. Reference 1 changing its file touches both
  // files.
  const Step steps[] = {
      {"a bind", "UPDATE refs SET target_id = 2 WHERE id = 1", true, false},
      {"its target deleted with the other file's symbols", "DELETE FROM symbols WHERE id = 2", true, false},
      {"bound again", "UPDATE refs SET target_id = 1 WHERE id = 1", true, false},
      {"another target of a bound reference", "UPDATE refs SET target_id = 1 WHERE id = 1", false, false},
      {"an unbind", "UPDATE refs SET target_id = NULL WHERE id = 1", true, false},
      {"a captured qualifier", "UPDATE refs SET qualifier = 'o' WHERE id = 1", true, false},
      {"another qualifier", "UPDATE refs SET qualifier = 'p' WHERE id = 1", false, false},
      {"the qualified flag", "UPDATE refs SET qualified = 1 WHERE id = 1", true, false},
      {"a name", "UPDATE refs SET name = 'm' WHERE id = 1", true, false},
      {"a kind", "UPDATE refs SET kind = 'method_call' WHERE id = 1", true, false},
      {"a binding bound", "UPDATE refs SET target_id = 1 WHERE id = 2", false, false},
      {"a binding that becomes counted", "UPDATE refs SET kind = 'read' WHERE id = 2", true, false},
      {"reclassified", "UPDATE refs SET reclassified = 1 WHERE id = 2", true, false},
      {"a move to another file", "UPDATE refs SET file_id = 2 WHERE id = 1", true, true},
      {"an insert", "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, lang, "
                    "contribution_id, generation_id) VALUES (2, 'x', 'call', 5, 1, 5, 2, 'python', 2, 1)",
       false, true},
      {"a delete", "DELETE FROM refs WHERE id = 3", false, true},
      {"the uncounted row deleted", "DELETE FROM refs WHERE id = 2", false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Read again before each step, so that a step is judged by its own effect. The sum covers all
    // generations of the file, and COALESCE gives 0 for a file without a bucket.
    const std::int64_t a = int_of(db(), "SELECT COALESCE(SUM(changes), 0) FROM file_refs_rollup WHERE file_id = 1");
    const std::int64_t b = int_of(db(), "SELECT COALESCE(SUM(changes), 0) FROM file_refs_rollup WHERE file_id = 2");
    exec(db(), s.sql);
    // Only growth is checked, not by how much, so a write that raises the number more than once
    // passes too.
    EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(changes), 0) FROM file_refs_rollup WHERE file_id = 1") > a, s.moves_a)
        << text_of(db(), changes);
    EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(changes), 0) FROM file_refs_rollup WHERE file_id = 2") > b, s.moves_b)
        << text_of(db(), changes);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM file_refs_rollup WHERE changes < 0"), 0);
    // The counts themselves have to stay right as well, also for steps that leave changes alone.
    expect_rollups_exact();
  }
}

// The symbols per generation, language and kind, the imports per generation
// and the census aliases follow every write that changes what they count,
// and nothing a resolve pass writes moves them.
TEST_F(DbTriggers, TheCensusRollupsFollowEveryWriteOfSymbolsAndImports) {
  // Contribution 2 is carried into this generation by one of the later steps.
  exec(db(), "INSERT INTO plugin_generations (id, created_at, state) VALUES (3, 0, 'requested');");
  // Puts the three census tables into one text, separated by slashes, so that one comparison sees
  // a change in any of them. The part for symbols holds "1:python:function:2" after SetUp. Buckets
  // at 0 are included, unlike in expect_rollups_exact. Each COALESCE is needed because
  // group_concat over an empty table gives NULL, which would make the whole text NULL; the inner
  // ORDER BY keeps the text stable between two reads.
  const std::string rollups =
      "SELECT COALESCE((SELECT group_concat(generation_id || ':' || lang || ':' || kind || ':' || symbols, ' ') FROM "
      "(SELECT * FROM symbols_rollup ORDER BY 1, 2, 3)), '') || ' / ' || COALESCE((SELECT group_concat(generation_id "
      "|| ':' || imports, ' ') FROM (SELECT * FROM imports_rollup ORDER BY 1)), '') || ' / ' || COALESCE((SELECT "
      "group_concat(generation_id || ':' || alias || ':' || imports, ' ') FROM (SELECT * FROM import_aliases_rollup "
      "ORDER BY 1, 2)), '')";
  struct Step {
    const char* what;
    const char* sql;
    bool moves;  // the rollups' rows change
  };
  // The steps build on each other. Imports 4, 5 and 6 still change the rollups, because
  // imports_rollup counts them although their aliases are left out: one is empty, path ends
  // os.path, and x ends lib.X when case is ignored. Import 5 then gets alias pp, which os.path
  // does not end with, so it enters the alias table, and it leaves again once its module is
  // lib.pp. Reference counts, symbol names and bound names are part of no bucket, so writing them
  // must change nothing.
  const Step steps[] = {
      {"a symbol stamped with a wrong generation",
       "INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col, contribution_id, "
       "generation_id) VALUES (3, 1, 'C', 'class', 'python', 5, 1, 9, 1, 1, 7)",
       true},
      {"a symbol without a contribution",
       "INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES "
       "(4, 2, 'm', 'method', 'python', 5, 1, 6, 1)",
       true},
      {"its contribution given", "UPDATE symbols SET contribution_id = 2 WHERE id = 4", true},
      {"a kind", "UPDATE symbols SET kind = 'function' WHERE id = 4", true},
      {"a language", "UPDATE symbols SET lang = 'ruby' WHERE id = 4", true},
      {"the reference counts a pass writes", "UPDATE symbols SET ref_count = 5", false},
      {"another name", "UPDATE symbols SET name = 'renamed' WHERE id = 3", false},
      {"imports", "INSERT INTO imports (id, file_id, module, alias, start_line, contribution_id, generation_id) VALUES "
                  "(1, 1, 'numpy', 'np', 1, 1, 9), (2, 2, 'n', NULL, 1, 2, 1), (3, 2, 'o', 'np', 2, NULL, NULL)",
       true},
      {"an import's bound name", "UPDATE imports SET bound_name = 'x' WHERE id = 1", false},
      {"aliases the census leaves out: empty, or the module's own end",
       "INSERT INTO imports (id, file_id, module, alias, start_line, contribution_id) VALUES "
       "(4, 1, 'pandas', '', 2, 1), (5, 1, 'os.path', 'path', 3, 1), (6, 1, 'lib.X', 'x', 4, 1)",
       true},
      {"an alias given", "UPDATE imports SET alias = 'nn' WHERE id = 2", true},
      {"an alias changed", "UPDATE imports SET alias = 'pp' WHERE id = 5", true},
      {"a module that ends with its alias now", "UPDATE imports SET module = 'lib.pp' WHERE id = 5", true},
      {"an alias dropped", "UPDATE imports SET alias = NULL WHERE id = 2", true},
      {"a contribution carried into another generation",
       "UPDATE file_contributions SET generation_id = 3 WHERE id = 2", true},
      {"a symbol deleted", "DELETE FROM symbols WHERE id = 3", true},
      {"an import deleted", "DELETE FROM imports WHERE id = 3", true},
      {"a file deleted", "DELETE FROM files WHERE id = 1", true},
      {"every file deleted", "DELETE FROM files", true},
  };
  // Checks the rows from SetUp first, so that a wrong start is not blamed on the first step.
  expect_rollups_exact();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string before = text_of(db(), rollups);
    exec(db(), s.sql);
    const std::string after = text_of(db(), rollups);
    // Any difference in the text counts as a change, even a new bucket at 0, so the steps marked
    // false may not add a row either.
    EXPECT_EQ(after != before, s.moves) << after;
    expect_rollups_exact();
  }
  // The last step removed every file, and the symbols and imports with them, so the buckets that
  // remain must sum to 0.
  EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(symbols), 0) FROM symbols_rollup"), 0);
  EXPECT_EQ(int_of(db(), "SELECT COALESCE(SUM(imports), 0) FROM imports_rollup"), 0);
}
