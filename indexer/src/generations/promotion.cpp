// Promotion, activation and rollback of plug-in generations.
#include "vossik/indexer/generations/promotion.hpp"

#include <fmt/format.h>

#include "db/content_revision_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::generations {

namespace {

// A resolved reference that lives outside the incoming generation or points
// at a symbol outside it.
constexpr std::string_view kCrossing =
    "r.target_id IS NOT NULL\n"
    "                    AND (r.generation_id IS NOT ?1\n"
    "                         OR r.target_id IN (SELECT id FROM symbols\n"
    "                                             WHERE generation_id IS NOT ?1))";

// ?1 incoming, ?2 outgoing, ?3 the build generation, ?4 'reparse', ?5 and
// ?6 the two package keys of no package.
constexpr std::string_view kCarry =
    "UPDATE file_contributions SET generation_id = ?1\n"
    " WHERE generation_id = ?2\n"
    "   AND file_id NOT IN (SELECT file_id FROM generation_build_files\n"
    "                        WHERE generation_id = ?3 AND work = ?4 AND file_id IS NOT NULL)\n"
    "   AND component_id IN (\n"
    "       SELECT ec.id FROM extraction_components ec JOIN plugin_packages p ON p.id = ec.package_id\n"
    "        WHERE p.package_key IN (?5, ?6)\n"
    "           OR EXISTS (SELECT 1 FROM generation_packages gi\n"
    "                       WHERE gi.generation_id = ?1 AND gi.package_id = p.id\n"
    "                         AND NOT EXISTS (SELECT 1 FROM generation_packages go\n"
    "                                          WHERE go.generation_id = ?2 AND go.package_id = p.id\n"
    "                                            AND go.extraction_identity IS NOT gi.extraction_identity)))";

// One side of a build list row: what a file's row should say once the switch is done. Either the
// new or the prior columns fill it, depending on the direction of the switch.
struct BuildRow {
  std::string path;
  std::optional<std::string> lang;
  std::optional<std::string> kind;
  std::optional<std::string> outline_hash;
};

std::optional<std::string> optional_text(const db::Statement& row, int column) {
  return row.column_optional_text(column);
}

// Does the whole switch as a run of statements without opening a transaction. It must run inside
// one, because an error halfway leaves the earlier writes for the caller to roll back.
// promote_in_transaction supplies that transaction when none is open.
db::IndexResult<PromotionSummary> promote_steps(db::Connection& conn, std::int64_t incoming) {
  PromotionSummary s;
  s.activated = incoming;
  VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> previous,
                    conn.query_optional_int64("SELECT id FROM plugin_generations WHERE state = ?1", "active"));
  // This refusal comes before the first write, so a repeated activation changes nothing.
  if (previous && *previous == incoming)
    return db::IndexError::refusal(
        fmt::format("generation {} is already active, so there is nothing to switch to", incoming));
  // The outgoing generation steps down before the incoming one steps up, so no statement sees two
  // active rows. If the incoming id does not exist, the next call refuses and the caller's
  // rollback restores the outgoing one.
  VOSSIK_TRY(conn.execute("UPDATE plugin_generations SET state = ?1 WHERE state = ?2 AND id <> ?3", "superseded",
                          "active", incoming));
  VOSSIK_TRY(set_generation_state(conn, incoming, "active"));
  // With no generation active before, there are no rows to carry, restamp or unbind. The switch is
  // then just the state change and the revision bump, and the summary's other fields keep their
  // defaults.
  if (previous) {
    const std::int64_t p = *previous;
    // The build list that separates two generations is filed under the newer one, whichever way
    // the switch goes. Going from 4 to 5, p is 4, h is 5 and forward is true. Rolling back from 5
    // to 4, p is 5, h is still 5 and forward is false, so the same list is read for its prior
    // values.
    const std::int64_t h = std::max(p, incoming);
    const bool forward = p < incoming;
    s.superseded = p;
    s.build_generation = h;
    // A row goes across only when the incoming generation would have
    // produced it too: the built-ins' rows, and a package's while the
    // incoming generation pins that package at the extraction identity the
    // outgoing one ran. Rows an index run wrote after the build (a file the
    // build deferred, a file created since) are on no build list, and a
    // rollback carrying them would hand a withdrawn package's facts to a
    // generation without it.
    VOSSIK_TRY_ASSIGN(s.carried, conn.execute(kCarry, incoming, p, h, "reparse", BUILTIN_PACKAGE_KEY,
                                              UNCLASSIFIED_PACKAGE_KEY));

    // The rows are gathered first so the loop below can update tables after the read has finished.
    std::vector<BuildRow> rows;
    VOSSIK_TRY(conn.for_each_row(
        "SELECT path,\n"
        "                    new_lang, new_kind, new_outline_hash,\n"
        "                    prior_lang, prior_kind, prior_outline_hash\n"
        "               FROM generation_build_files\n"
        "              WHERE generation_id = ?1 ORDER BY path",
        [&](const db::Statement& row) {
          // Columns 1 to 3 hold the new language, kind and outline hash, and 4 to 6 the prior
          // ones. Changing the SELECT's column order breaks this offset.
          const int base = forward ? 1 : 4;
          rows.push_back(BuildRow{std::string(row.column_text(0)), optional_text(row, base),
                                  optional_text(row, base + 1), optional_text(row, base + 2)});
        },
        h));
    for (const BuildRow& row : rows) {
      // A row with no language or kind on this side has nothing to stamp, so the file's row stays
      // as it is. A missing outline hash does not skip the row.
      if (!row.lang || !row.kind) continue;
      // The old kind has to be read before the UPDATE below overwrites it; read afterwards, it
      // would equal the new kind and no reclassification would be noticed.
      VOSSIK_TRY_ASSIGN(std::optional<std::string> old_kind,
                        [&]() -> db::IndexResult<std::optional<std::string>> {
                          std::optional<std::string> out;
                          VOSSIK_TRY(conn.for_each_row(
                              "SELECT kind FROM files WHERE path = ?1",
                              [&](const db::Statement& r) { out = optional_text(r, 0); }, row.path));
                          return out;
                        }());
      VOSSIK_TRY_ASSIGN(std::int64_t changed,
                        conn.execute("UPDATE files SET lang = ?2, kind = ?3, outline_hash = ?4 WHERE path = ?1",
                                     row.path, *row.lang, *row.kind, row.outline_hash));
      // A path on the build list that has no row in files changes 0 rows, and so counts neither
      // here nor as reclassified.
      s.restamped += changed;
      // Only a move across the line between code and everything else counts. From "code" to
      // another kind, or back, it does; between two kinds that are both not "code" it does not.
      if (old_kind && changed > 0 && ((*old_kind == "code") != (*row.kind == "code"))) {
        s.reclassified += 1;
        for (const std::string& key : resolve::path_evidence_names(row.path)) {
          // Its importers are decided again (resolve/keys/path_evidence_internal.hpp).
          const auto [stems_from, stems_to] = resolve::beside_stem_mark_range(key);
          // Clears the tail mark and the marks strictly between the two range ends before the
          // plain key goes in. The insert ignores a key that is already queued, so path_evidence
          // counts only keys newly added.
          VOSSIK_TRY(conn.execute("DELETE FROM stale_path_evidence WHERE key = ?1 OR (key > ?2 AND key < ?3)",
                                  std::string(resolve::kBesideTailKey) + key, stems_from, stems_to));
          VOSSIK_TRY_ASSIGN(std::int64_t n, conn.execute("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)", key));
          s.path_evidence += n;
        }
      }
    }

    VOSSIK_TRY_ASSIGN(s.grants, rebuild_generation_capabilities(conn, incoming));

    // These tables remember which symbols and files the unbinding touches. They have to be filled
    // before it runs: it sets target_id to NULL, and the crossing condition requires a target, so
    // the same query afterwards would find nothing. The leading drops clear tables left on this
    // connection.
    VOSSIK_TRY(conn.execute_batch(
        "DROP TABLE IF EXISTS temp.promotion_recount;\n"
        "         CREATE TEMP TABLE promotion_recount (id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
        "         DROP TABLE IF EXISTS temp.promotion_scope;\n"
        "         CREATE TEMP TABLE promotion_scope (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;"));
    const std::string crossing(kCrossing);
    // Keeps each symbol about to lose a reference. IS NOT treats NULL as a value, so references
    // and symbols with no generation count as outside the incoming one.
    VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.promotion_recount (id)\n"
                            "         SELECT DISTINCT r.target_id FROM refs r WHERE " +
                                crossing,
                            incoming));
    // Keeps the files holding those references, so they can be queued for resolving further down.
    VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO temp.promotion_scope (file_id)\n"
                            "         SELECT DISTINCT r.file_id FROM refs r WHERE " +
                                crossing,
                            incoming));
    // Clears the binding but keeps the reference row, so that it can be resolved again.
    VOSSIK_TRY_ASSIGN(s.unbound, conn.execute("UPDATE refs SET target_id = NULL, resolved_by = NULL\n"
                                              "              WHERE id IN (SELECT r.id FROM refs r WHERE " +
                                                  crossing + ")",
                                              incoming));
    // An edge is dropped when either end lies outside the incoming generation.
    VOSSIK_TRY_ASSIGN(s.edges_dropped,
                      conn.execute("DELETE FROM symbol_edges\n"
                                   "              WHERE from_id IN (SELECT id FROM symbols WHERE generation_id IS "
                                   "NOT ?1)\n"
                                   "                 OR to_id IN (SELECT id FROM symbols WHERE generation_id IS NOT "
                                   "?1)",
                                   incoming));
    // Symbols outside the incoming generation have no bound references after the unbinding, so
    // their counts go to zero without counting.
    VOSSIK_TRY(conn.execute("UPDATE symbols SET ref_count = 0 WHERE ref_count != 0 AND generation_id IS NOT ?1",
                            incoming));
    // Counts afresh from refs instead of subtracting. An incoming symbol with five references, two
    // of them from outside the generation, ends at three. This has to follow the unbinding, or the
    // two would still be counted.
    VOSSIK_TRY_ASSIGN(s.recounted,
                      conn.execute("UPDATE symbols\n"
                                   "                SET ref_count = (SELECT COUNT(*) FROM refs r WHERE r.target_id = "
                                   "symbols.id)\n"
                                   "              WHERE id IN (SELECT id FROM temp.promotion_recount)"));
    // The build list's file ids are not foreign keys: a file re-extracted or
    // deleted since the build has another id or none, and queueing its old
    // one would abort the switch on the queue's foreign key.
    VOSSIK_TRY_ASSIGN(std::int64_t built, conn.execute("INSERT OR IGNORE INTO resolve_scope_files (file_id)\n"
                                                       "             SELECT file_id FROM generation_build_files\n"
                                                       "              WHERE generation_id = ?1 AND file_id IS NOT NULL\n"
                                                       "                AND file_id IN (SELECT id FROM files)",
                                                       h));
    VOSSIK_TRY_ASSIGN(std::int64_t crossed, conn.execute("INSERT OR IGNORE INTO resolve_scope_files (file_id)\n"
                                                         "             SELECT file_id FROM temp.promotion_scope"));
    // Both inserts ignore files that are already queued, so a file on the build list that also
    // held a crossing reference counts once, and one queued before the switch not at all.
    s.scope_files = built + crossed;
    // Queues the names of symbols in the files on the build list. Stale file ids need no filter
    // here, since an id without symbols selects no names.
    VOSSIK_TRY_ASSIGN(s.outline_names,
                      conn.execute("INSERT OR IGNORE INTO stale_outline_names\n"
                                   "             SELECT name FROM symbols\n"
                                   "              WHERE file_id IN (SELECT file_id FROM generation_build_files\n"
                                   "                                 WHERE generation_id = ?1 AND file_id IS NOT "
                                   "NULL)",
                                   h));
    VOSSIK_TRY(conn.execute_batch(
        "DROP TABLE IF EXISTS temp.promotion_recount;\n"
        "         DROP TABLE IF EXISTS temp.promotion_scope;"));
    VOSSIK_TRY(conn.execute("DELETE FROM resolver_health"));
    // Keeps the superseded generations with the highest ids, up to the limit, and marks the rest
    // for deletion. With superseded 3, 5 and 7 and a limit of two, 3 would move to deleting. The
    // generation just switched out is already superseded, so it is counted too. next_action later
    // hands out the deleting ones.
    VOSSIK_TRY_ASSIGN(s.retired, conn.execute("UPDATE plugin_generations SET state = ?1\n"
                                              "              WHERE state = ?2\n"
                                              "                AND id NOT IN (SELECT id FROM plugin_generations\n"
                                              "                                WHERE state = ?2 ORDER BY id DESC "
                                              "LIMIT ?3)",
                                              "deleting", "superseded", SUPERSEDED_RETENTION_LIMIT));
  }
  // Runs on a first activation as well, since the content served changes there too.
  VOSSIK_TRY(db::bump_content_revision(conn));
  return s;
}

}  // namespace

// Lists files that still have contributions under a superseded generation, which after a switch
// are those the carry left behind. DISTINCT is needed because one file can have several
// contributions.
db::IndexResult<std::unordered_set<std::string>> retained_generation_paths(db::Connection& conn) {
  std::unordered_set<std::string> out;
  VOSSIK_TRY(conn.for_each_row("SELECT DISTINCT f.path FROM plugin_generations g\n"
                               "  JOIN file_contributions fc ON fc.generation_id = g.id\n"
                               "  JOIN files f ON f.id = fc.file_id\n"
                               " WHERE g.state = 'superseded'",
                               [&](const db::Statement& row) { out.insert(std::string(row.column_text(0))); }));
  return out;
}

// The single-path form of retained_generation_paths; both must keep the same joins and state.
db::IndexResult<bool> is_retained_generation_path(db::Connection& conn, std::string_view path) {
  return conn.exists("SELECT 1 FROM plugin_generations g\n"
                     "  JOIN file_contributions fc ON fc.generation_id = g.id\n"
                     "  JOIN files f ON f.id = fc.file_id\n"
                     " WHERE g.state = 'superseded' AND f.path = ?1",
                     path);
}

// Joins a transaction the caller has open and leaves its commit or rollback to the caller.
// Otherwise it opens its own with BEGIN IMMEDIATE, which takes the write lock before the active
// generation is read, so no other connection can switch generations between that read and the
// writes.
db::IndexResult<PromotionSummary> promote_in_transaction(db::Connection& conn, std::int64_t incoming) {
  if (!conn.is_autocommit()) return promote_steps(conn, incoming);
  VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  auto summary = promote_steps(conn, incoming);
  // The rollback's own result is ignored so that the caller sees the error that stopped the
  // switch.
  if (!summary.ok()) {
    (void)conn.execute_batch("ROLLBACK");
    return summary;
  }
  VOSSIK_TRY(conn.execute_batch("COMMIT"));
  return summary;
}

// Switches generations, then resolves the references the switch queued. Outside a caller's
// transaction the switch is committed before resolving starts, so a resolve error is returned with
// the new generation already active.
db::IndexResult<SwitchOutcome> activate_ready_generation(db::Connection& conn, std::int64_t id) {
  VOSSIK_TRY_ASSIGN(bool has_active, conn.exists("SELECT 1 FROM plugin_generations WHERE state = ?1", "active"));
  // Stays empty when nothing is active, so on a first activation any grants found afterwards count
  // as moved.
  GrantSet before;
  if (has_active) {
    VOSSIK_TRY_ASSIGN(before, read_grant_set(conn));
  }
  // Has to be asked before the switch, which sets counts to zero. It records whether any symbol
  // had bound references that were decided under the old grants.
  VOSSIK_TRY_ASSIGN(std::int64_t bound, conn.query_int64("SELECT EXISTS(SELECT 1 FROM symbols WHERE ref_count > 0)"));
  SwitchOutcome out;
  VOSSIK_TRY_ASSIGN(out.summary, promote_in_transaction(conn, id));
  auto control = pipeline::default_resolve_control();
  VOSSIK_TRY_ASSIGN(pipeline::ResolveOutcome resolved, pipeline::run_resolve(conn, *control));
  out.refs_decided = resolved.resolved;
  out.refs_invalidated = resolved.invalidated;
  out.scope = resolved.scope;
  VOSSIK_TRY_ASSIGN(GrantSet after, read_grant_set(conn));
  out.grants_moved = before != after;
  // Changed grants can alter how any reference resolves, not just the queued ones, so everything
  // is reset and resolved again. With no bindings before the switch there is nothing old to
  // forget, and the first pass is enough.
  if (bound == 1 && out.grants_moved) {
    VOSSIK_TRY_ASSIGN(pipeline::ResetResolveOutcome reset, pipeline::reset_and_resolve_all(conn, *control));
    out.bindings_forgotten = reset.forgotten;
    // Replaces the first pass's count, since the full pass decided the references anew;
    // refs_invalidated still comes from the first pass.
    out.refs_decided = reset.resolved;
    out.scope = pipeline::ResolveScope::Full;
  }
  return out;
}

// Looks only at the one generation next_action returns. If 6 is in another in-flight state and 7
// is ready, 6 comes first and nothing is activated.
db::IndexResult<std::optional<SwitchOutcome>> activate_ready_if_any(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(std::optional<NextAction> next, next_action(conn));
  if (!next || next->state != GenerationState::Ready) return std::optional<SwitchOutcome>();
  VOSSIK_TRY_ASSIGN(SwitchOutcome out, activate_ready_generation(conn, next->generation_id));
  return std::optional<SwitchOutcome>(std::move(out));
}

// Picks the superseded generation with the highest id, not the one most recently switched out, and
// returns empty when there is none. With 5 active and 4 superseded, one call activates 4 and
// leaves 5 superseded, so a second call goes back to 5.
db::IndexResult<std::optional<SwitchOutcome>> rollback(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> newest,
                    conn.query_optional_int64("SELECT id FROM plugin_generations WHERE state = ?1 ORDER BY id DESC "
                                              "LIMIT 1",
                                              "superseded"));
  if (!newest) return std::optional<SwitchOutcome>();
  VOSSIK_TRY_ASSIGN(SwitchOutcome out, activate_ready_generation(conn, *newest));
  return std::optional<SwitchOutcome>(std::move(out));
}

}  // namespace vossik::indexer::generations
