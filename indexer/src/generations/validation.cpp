// The validation gates a built pending generation passes before it may be
// promoted.
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/file_times_internal.hpp"
#include "vossik/indexer/generations/build.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::generations {

namespace {

// Writes the failure to the generation through fail_generation, then hands back an ordinary result
// whose kind is Failed. A closed gate is therefore not a database error; errors stay for calls
// that could not run. The detail text goes to fail_generation alone, while the outcome carries the
// short reason and no filled report.
db::IndexResult<BuildOutcome> gate(db::Connection& conn, std::int64_t g, std::string_view reason,
                                   const std::string& detail) {
  VOSSIK_TRY(fail_generation(conn, g, reason, detail));
  BuildOutcome out;
  out.kind = BuildOutcome::Kind::Failed;
  out.reason = std::string(reason);
  out.generation = g;
  return out;
}

// Loads the admission pools as they would look for generation g in Pending mode, counts the
// distinct contributions in them, and rolls back. The caller must not hold an open transaction,
// since SQLite refuses a nested BEGIN.
db::IndexResult<std::int64_t> admitted_count(db::Connection& conn, std::int64_t g) {
  // One transaction around the load and the count lets both read the same snapshot of the
  // database.
  VOSSIK_TRY(conn.execute_batch("BEGIN DEFERRED"));
  // The lambda catches the early returns of the TRY macros, so a failed load still reaches the
  // rollback below.
  auto count = [&]() -> db::IndexResult<std::int64_t> {
    VOSSIK_TRY_ASSIGN(resolve::AdmissionContext ctx, resolve::load_admission_context(conn, AdmissionMode::Pending, g));
    // Without gating the count is zero and temp.pool_admit is not read.
    if (!ctx.gating) return std::int64_t{0};
    return conn.query_int64("SELECT COUNT(DISTINCT contribution_id) FROM temp.pool_admit");
  }();
  // SQLite ends a transaction by itself on some errors, and a ROLLBACK would then fail. Its result
  // is dropped so that the caller sees the count or the first error.
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
  return count;
}

}  // namespace

// Counts the contributions that would be in service after promoting g and whose package is built
// in, unclassified, or granted a capability in g. Validation uses it to tell a lost grant from a
// package that was granted nothing.
db::IndexResult<std::int64_t> count_capable_pending_contributions(db::Connection& conn, std::int64_t g) {
  // The projected set is g's own contributions plus the active ones whose file g does not reparse.
  // With g = 7, an active contribution of file 12 drops out once file 12 is queued as 'reparse',
  // and generation 7's own row takes its place. The outer parentheses keep the OR inside the join
  // condition it is pasted into.
  const std::string projection = fmt::format(
      "({0}.id = {1} OR ({0}.state = 'active' AND NOT EXISTS (SELECT 1 FROM generation_build_files b WHERE "
      "b.generation_id = {1} AND b.work = 'reparse' AND b.file_id = {2})))",
      "g", g, "fc.file_id");
  // EXISTS rather than a join on generation_packages keeps one row per contribution: a package may
  // have several rows there under different digests, and a join would count its contributions once
  // for each.
  return conn.query_int64(fmt::format("SELECT COUNT(*) FROM file_contributions fc\n"
                                      "               JOIN plugin_generations g ON g.id = fc.generation_id AND {}\n"
                                      "               JOIN extraction_components ec ON ec.id = fc.component_id\n"
                                      "               JOIN plugin_packages pp ON pp.id = ec.package_id\n"
                                      "              WHERE pp.package_key IN (?2, ?3)\n"
                                      "                 OR EXISTS (SELECT 1 FROM generation_packages gp\n"
                                      "                             WHERE gp.generation_id = ?1 AND gp.package_id = "
                                      "pp.id\n"
                                      "                               AND gp.capability_grants <> '')",
                                      projection),
                          g, BUILTIN_PACKAGE_KEY, UNCLASSIFIED_PACKAGE_KEY);
}

// Runs the gates in order and returns at the first that fails. When all pass, the generation
// becomes 'ready' and the filled report travels in the outcome. It must be called outside a
// transaction because admitted_count opens its own.
db::IndexResult<BuildOutcome> validate_pending_generation(db::Connection& conn, const std::filesystem::path& root,
                                                          std::int64_t g, const ActiveFingerprint& started,
                                                          std::uint32_t moved, std::int64_t batches,
                                                          const BuildTally& tally) {
  VOSSIK_TRY_ASSIGN(std::optional<std::string> state, generation_state(conn, g));
  // Only a 'building' generation is moved on; a generation in another state, or with none, goes
  // through the gates with its state untouched.
  if (state && *state == "building") VOSSIK_TRY(set_generation_state(conn, g, "validating"));

  ValidationReport r;
  r.generation = g;
  r.tally = tally;
  r.moved = moved;
  r.batches = batches;
  // Measured here but judged further down, where zero needs the contribution counts to be
  // explained.
  VOSSIK_TRY_ASSIGN(r.admitted, admitted_count(conn, g));

  // This gate comes first because the later checks look at rows in state 'done' and would say
  // little about a half-finished queue.
  VOSSIK_TRY_ASSIGN(std::int64_t owed, count_owed_build_files(conn, g));
  if (owed > 0) return gate(conn, g, "gate_failed", fmt::format("{} file(s) still owed when the gates ran", owed));

  // Each accepted file is compared with the size and times stored for it, to catch edits made
  // between its extraction and this point.
  std::vector<std::string> moved_paths;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT path, size, mtime_ns, ctime_ns FROM generation_build_files\n"
      "              WHERE generation_id = ?1 AND state = ?2 ORDER BY path",
      [&](const db::Statement& row) {
        // After eight hits the remaining rows return at once without a stat, so the message names
        // the first eight in path order and gives no total.
        if (moved_paths.size() >= 8) return;
        const std::string path(row.column_text(0));
        struct stat st {};
        // A path that cannot be read by stat is passed over and does not count as moved.
        if (::stat((root / path).c_str(), &st) != 0) return;
        const std::int64_t size = st.st_size;
        // One difference is enough. The ctime comparison catches a rewrite that kept the size and
        // put the old mtime back.
        if (size != row.column_int64(1) || files::mtime_ns_from_stat(st) != row.column_int64(2) ||
            files::ctime_ns_from_stat(st) != row.column_int64(3))
          moved_paths.push_back(path);
      },
      g, "done"));
  // A reason of its own separates a tree that keeps changing from a build that produced bad
  // results.
  if (!moved_paths.empty())
    return gate(conn, g, "source_churn_deadline",
                fmt::format("source moved after acceptance and before the gates: {}", fmt::join(moved_paths, ", ")));

  // Done reparse rows without a file id are counted as deferred. They are left out of the silent
  // check below and keep an otherwise empty build from failing.
  VOSSIK_TRY_ASSIGN(r.deferred, conn.query_int64("SELECT COUNT(*) FROM generation_build_files\n"
                                                 " WHERE generation_id = ?1 AND state = 'done' AND work = 'reparse'\n"
                                                 "   AND file_id IS NULL",
                                                 g));
  VOSSIK_TRY_ASSIGN(r.contributions, conn.query_int64("SELECT COUNT(*) FROM file_contributions WHERE generation_id = ?1", g));
  VOSSIK_TRY_ASSIGN(r.symbols, conn.query_int64("SELECT COUNT(*) FROM symbols WHERE generation_id = ?1", g));
  VOSSIK_TRY_ASSIGN(r.refs, conn.query_int64("SELECT COUNT(*) FROM refs WHERE generation_id = ?1", g));
  VOSSIK_TRY_ASSIGN(r.imports, conn.query_int64("SELECT COUNT(*) FROM imports WHERE generation_id = ?1", g));

  // Finds files that were reparsed and have a file id, yet own no contribution in g. Promoting
  // them would drop the file from the projection, because its active contribution is not carried
  // once it is queued for reparse.
  VOSSIK_TRY_ASSIGN(std::int64_t silent,
                    conn.query_int64("SELECT COUNT(*) FROM generation_build_files b\n"
                                     " WHERE b.generation_id = ?1 AND b.state = 'done' AND b.work = 'reparse'\n"
                                     "   AND b.file_id IS NOT NULL\n"
                                     "   AND NOT EXISTS (SELECT 1 FROM file_contributions fc\n"
                                     "                    WHERE fc.generation_id = ?1 AND fc.file_id = b.file_id)",
                                     g));
  if (silent > 0)
    return gate(conn, g, "gate_failed", fmt::format("{} re-extracted file(s) produced no contribution", silent));

  // The first list holds all refusals, the second the paths among them for which the active
  // generation has something to lose.
  std::vector<std::pair<std::string, std::string>> refused;
  std::vector<std::string> losing;
  // The third column is 1 when the active generation has at least one symbol, reference or import
  // for the same file. A refusal of a new file, or of one that yielded no facts before, gives 0
  // and does not block promotion.
  VOSSIK_TRY(conn.for_each_row(
      "SELECT f.path, fc.refusal,\n"
      "                    EXISTS (\n"
      "                      SELECT 1 FROM file_contributions afc\n"
      "                        JOIN plugin_generations g\n"
      "                          ON g.id = afc.generation_id AND g.state = 'active'\n"
      "                       WHERE afc.file_id = fc.file_id\n"
      "                         AND (EXISTS (SELECT 1 FROM symbols s\n"
      "                                       WHERE s.contribution_id = afc.id)\n"
      "                           OR EXISTS (SELECT 1 FROM refs r\n"
      "                                       WHERE r.contribution_id = afc.id)\n"
      "                           OR EXISTS (SELECT 1 FROM imports i\n"
      "                                       WHERE i.contribution_id = afc.id)))\n"
      "               FROM file_contributions fc\n"
      "               JOIN files f ON f.id = fc.file_id\n"
      "              WHERE fc.generation_id = ?1\n"
      "                AND fc.refusal IS NOT NULL AND fc.refusal <> ''\n"
      "              ORDER BY f.path",
      [&](const db::Statement& row) {
        refused.emplace_back(std::string(row.column_text(0)), std::string(row.column_text(1)));
        if (row.column_int64(2) != 0) losing.push_back(std::string(row.column_text(0)));
      },
      g));
  if (!losing.empty()) {
    // The min keeps the end iterator in range. Ten losing paths give eight names and a trailing
    // mark; three give three names and no mark.
    std::vector<std::string> named(losing.begin(), losing.begin() + std::min<std::size_t>(8, losing.size()));
    return gate(conn, g, "gate_failed",
                fmt::format("{} of {} refused file(s) would have LOST facts the active generation is serving: {}{}",
                            losing.size(), refused.size(), fmt::join(named, ", "),
                            losing.size() > 8 ? ", \xE2\x80\xA6" : ""));
  }
  // Refusals that lose nothing are reported rather than fatal: the full number here, and at most
  // eight samples.
  r.refused_files = static_cast<std::int64_t>(refused.size());
  r.refusal_samples.assign(refused.begin(), refused.begin() + std::min<std::size_t>(8, refused.size()));
  // Carried rows follow the same rule as the projection in count_capable_pending_contributions. A
  // deferred row has a NULL file_id, which equals nothing in SQL, so it takes no active
  // contribution out of the count.
  VOSSIK_TRY_ASSIGN(r.carried,
                    conn.query_int64("SELECT COUNT(*) FROM file_contributions fc\n"
                                     "  JOIN plugin_generations g ON g.id = fc.generation_id AND g.state = 'active'\n"
                                     " WHERE NOT EXISTS (SELECT 1 FROM generation_build_files b\n"
                                     "                    WHERE b.generation_id = ?1 AND b.work = 'reparse'\n"
                                     "                      AND b.file_id = fc.file_id)",
                                     g));

  // Any one of the three is enough to pass, so a build that reparsed nothing is accepted as long
  // as it carries active rows.
  if (r.contributions == 0 && r.deferred == 0 && r.carried == 0)
    return gate(conn, g, "gate_failed", "the build produced no contributions and carries none");

  // Empty pools have two explanations. If a projected contribution belongs to a capable producer,
  // the pools should not be empty and the gate closes; if none does, the emptiness is expected.
  if (r.admitted == 0) {
    VOSSIK_TRY_ASSIGN(std::int64_t capable, count_capable_pending_contributions(conn, g));
    if (capable > 0)
      return gate(conn, g, "gate_failed",
                  fmt::format("the pending generation's pools admit nothing, and {} of its contributions belong to a "
                              "producer this activation granted a capability to - the grant did not reach the pools",
                              capable));
    // The note is information for the report, and the generation still goes on to 'ready'.
    r.inert_note = fmt::format(
        "searchable but inert (the default of a package granted no capability): nothing this generation projects belongs to a producer holding a capability, so "
        "its pools admit nothing BY CONSTRUCTION rather than by a grant that failed - {} pending contribution(s), {} "
        "carried, {} deferred path(s). The rows are indexed and searchable; no reference resolves through them until "
        "a capability is granted",
        r.contributions, r.carried, r.deferred);
  }

  // The losing and carried checks were made against the active generation, so they hold only if it
  // is still the one the build started from. Comparing after them covers the time they took as
  // well.
  VOSSIK_TRY_ASSIGN(ActiveFingerprint now, active_fingerprint(conn));
  if (now != started)
    return gate(conn, g, "gate_failed",
                fmt::format("the active projection moved during the build: {} -> {}", debug_text(started),
                            debug_text(now)));

  // From here on the counts serve the report, and no gate depends on them.
  VOSSIK_TRY_ASSIGN(r.reparse,
                    conn.query_int64("SELECT COUNT(*) FROM generation_build_files WHERE generation_id = ?1 AND work = "
                                     "'reparse'",
                                     g));
  VOSSIK_TRY_ASSIGN(r.reresolve, conn.query_int64("SELECT COUNT(*) FROM generation_build_files\n"
                                                  "          WHERE generation_id = ?1 AND work = 'reresolve'",
                                                  g));
  VOSSIK_TRY_ASSIGN(r.unclaimed, conn.query_int64("SELECT COUNT(*) FROM generation_build_files\n"
                                                  "          WHERE generation_id = ?1 AND state = 'unclaimed'",
                                                  g));
  // Unclaimed paths that the tally does not explain. Ten unclaimed with six declined and three
  // sampled leave 1; four with three and two would give -1, which is raised to 0.
  r.cause_unobserved = std::max<std::int64_t>(0, r.unclaimed - tally.declined_total - tally.sampled_total);
  // The state is written before the outcome is built, so a failed write returns an error and not a
  // Ready outcome.
  VOSSIK_TRY(set_generation_state(conn, g, "ready"));
  BuildOutcome out;
  out.kind = BuildOutcome::Kind::Ready;
  out.generation = g;
  out.report = std::move(r);
  return out;
}

}  // namespace vossik::indexer::generations
