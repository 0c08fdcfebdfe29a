// The build queue and its worker passes, and the driver that births a
// pending generation, runs the passes and hands the result to the gates.
#include "vossik/indexer/generations/build.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <oneapi/tbb/parallel_for.h>

#include "db/content_revision_internal.hpp"
#include "generations/generation_job_internal.hpp"
#include "pipeline/pool_internal.hpp"
#include "pipeline/rows_internal.hpp"
#include "vossik/indexer/db/test_path.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

// The totals count everything, while the list of samples stops growing at `BUILD_SAMPLE_LIMIT`.
// `sampled_total` can therefore exceed `samples.size()`, which shows that some were left out.
void BuildTally::add(const BuildPassReport& pass) {
  declined_total += pass.declined;
  sampled_total += static_cast<std::int64_t>(pass.samples.size());
  for (const auto& s : pass.samples) {
    if (samples.size() >= BUILD_SAMPLE_LIMIT) break;
    samples.push_back(s);
  }
}

db::IndexResult<std::int64_t> count_owed_build_files(db::Connection& conn, std::int64_t generation) {
  return conn.query_int64("SELECT COUNT(*) FROM generation_build_files WHERE generation_id = ?1 AND state = ?2",
                          generation, "owed");
}

// Returns at most eight paths in path order, which keeps the failure text built from them short.
db::IndexResult<std::vector<std::string>> first_owed_build_paths(db::Connection& conn, std::int64_t generation) {
  std::vector<std::string> out;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT path FROM generation_build_files\n          WHERE generation_id = ?1 AND state = ?2 ORDER BY path LIMIT 8",
      [&](const db::Statement& row) { out.push_back(std::string(row.column_text(0))); }, generation, "owed"));
  return out;
}

std::map<std::string, BuildStat> stat_planned_files(const fs::path& root, const std::vector<PlannedFile>& planned) {
  std::vector<std::string> paths;
  paths.reserve(planned.size());
  for (const auto& f : planned) paths.push_back(f.path);
  std::map<std::string, BuildStat> out;
  for (auto& s : pipeline::par_stat_helper(root, paths)) out[s.path] = BuildStat{s.size, s.mtime_ns, s.ctime_ns};
  return out;
}

// Queues the planned files for a generation. Files to extract start as `owed`; those that only
// need resolving again go in as `done`, so the extraction passes do not claim them. The `prior_`
// columns keep what `files` says at this moment, next to the new values that extraction fills in
// later.
db::IndexStatus enqueue_build_files(db::Connection& conn, std::int64_t generation, const std::vector<PlannedFile>& planned,
                                    const std::map<std::string, BuildStat>& stats) {
  for (const auto& f : planned) {
    // A planned file without a stat entry is still queued, with a default `BuildStat`, and is not
    // dropped from the plan.
    BuildStat s;
    if (auto it = stats.find(f.path); it != stats.end()) s = it->second;
    // `OR IGNORE` leaves a row that is already queued as it is. Resuming relies on this: planning
    // the same files again must not turn finished rows back to `owed`.
    VOSSIK_TRY(conn.execute(
        "INSERT OR IGNORE INTO generation_build_files\n"
        "             (generation_id, path, work, file_id, size, mtime_ns, ctime_ns, hash, state, attempts,\n"
        "              prior_lang, prior_kind, prior_outline_hash)\n"
        "         VALUES (?1, ?2, ?3,\n"
        "                 (SELECT id FROM files WHERE path = ?2),\n"
        "                 ?4, ?5, ?6, NULL, ?7, 0,\n"
        "                 (SELECT lang FROM files WHERE path = ?2),\n"
        "                 (SELECT kind FROM files WHERE path = ?2),\n"
        "                 (SELECT outline_hash FROM files WHERE path = ?2))",
        generation, f.path, f.extract ? "reparse" : "reresolve", static_cast<std::int64_t>(s.size), s.mtime_ns,
        s.ctime_ns, f.extract ? "owed" : "done"));
  }
  return {};
}

namespace {

struct QueueRow {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

db::BlobView blob_of(const std::array<std::uint8_t, 16>& h) { return db::BlobView{h.data(), h.size()}; }

// Stores one file's extraction under the pending generation and marks its queue row `done`. A path
// that `files` does not hold gets no contribution, symbols or references here, but its hash,
// language and kind are still kept in the queue row.
db::IndexStatus apply_extracted(db::Connection& conn, std::int64_t generation, const QueueRow& row,
                                const pipeline::FileFacts& f) {
  auto file_id = conn.query_optional_int64("SELECT id FROM files WHERE path = ?1", row.path);
  if (file_id.ok() && file_id->has_value()) {
    const std::int64_t id = **file_id;
    // A text-only file passes no language, so its contribution is filed under the component that
    // `split_component_key` gives for none.
    std::optional<std::string_view> lang;
    if (!f.text_only) lang = f.lang;
    const ComponentKey key = split_component_key(lang);
    VOSSIK_TRY_ASSIGN(std::int64_t component, ensure_extraction_component(conn, key.package_key, key.component, key.lang));
    const std::string refusal = f.failure() ? *f.failure() : std::string();
    VOSSIK_TRY_ASSIGN(std::int64_t contribution,
                      insert_file_contribution(conn, id, component, generation, 0, static_cast<std::int64_t>(f.size),
                                               f.diagnostic_codes, refusal));
    // A file can have a contribution without output; the refusal text stored above then stands
    // without symbols, references or imports.
    if (const auto* out = f.output()) {
      VOSSIK_TRY_ASSIGN(db::RollupsToCount rollups, db::rollups_to_count(conn));
      VOSSIK_TRY(pipeline::insert_symbols(conn, id, f.lang, contribution, generation, out->symbols, rollups));
      VOSSIK_TRY(pipeline::insert_refs(conn, id, f.lang, contribution, generation, out->refs,
                                       db::is_test_path(row.path) ? pipeline::kTestRole : 0, rollups));
      VOSSIK_TRY(pipeline::insert_imports(conn, id, f.lang, contribution, generation, out->imports, rollups));
      if (pipeline::has_test_module(out->symbols)) {
        VOSSIK_TRY(conn.execute(
            "UPDATE refs SET roles = roles | 32\n         FROM symbols s\n         WHERE s.kind = 'module'\n"
            "                         AND (s.name IN ('tests', 'test')\n"
            "                              OR s.name GLOB '*_test'\n"
            "                              OR s.name GLOB '*_tests')\n"
            "                         AND s.start_line <= refs.start_line\n"
            "                         AND s.end_line >= refs.end_line\n"
            "           AND refs.file_id = ?1 AND refs.contribution_id = ?2\n"
            "           AND s.file_id = ?1 AND s.contribution_id = ?2",
            id, contribution));
      }
    }
  }
  std::optional<db::BlobView> outline;
  if (f.outline_hash) outline = blob_of(*f.outline_hash);
  // A text file's `files.lang` is its extension; the restamp writes it back.
  const std::string& new_lang = f.lang;
  // The new language, kind and outline hash go to the queue row and not to `files`, so the
  // description of the file in use stays as it was while the build is pending.
  VOSSIK_TRY(conn.execute(
      "UPDATE generation_build_files\n"
      "                        SET state = ?3, hash = ?4,\n"
      "                            file_id = (SELECT id FROM files WHERE path = ?2),\n"
      "                            new_lang = ?5, new_kind = ?6, new_outline_hash = ?7\n"
      "                      WHERE generation_id = ?1 AND path = ?2",
      generation, row.path, "done", blob_of(f.content_hash), new_lang, f.text_only ? "text" : "code", outline));
  return {};
}

// Applies the outcomes of one batch in row order, inside the transaction that the caller opened.
// `outcomes[i]` belongs to `rows[i]`, so both must have the same length and order.
db::IndexStatus apply_batch(db::Connection& conn, const BuildContext& context, std::int64_t generation,
                            const std::vector<QueueRow>& rows, std::vector<pipeline::BuildFileOutcome>& outcomes,
                            BuildPassReport& report) {
  using K = pipeline::BuildFileOutcome::Kind;
  (void)context;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const QueueRow& row = rows[i];
    pipeline::BuildFileOutcome& o = outcomes[i];
    switch (o.kind) {
      case K::Upsert:
        VOSSIK_TRY(apply_extracted(conn, generation, row, *o.facts));
        break;
      case K::Changed:
        // The file changed while it was being read. The row stays `owed` with the new size and
        // times, so the next pass works from those, and the raised attempt count limits how often
        // that can happen.
        VOSSIK_TRY(conn.execute(
            "UPDATE generation_build_files\n"
            "                        SET size = ?3, mtime_ns = ?4, ctime_ns = ?5, attempts = attempts + 1\n"
            "                      WHERE generation_id = ?1 AND path = ?2",
            generation, row.path, static_cast<std::int64_t>(o.size), o.mtime_ns, o.ctime_ns));
        report.moved += 1;
        break;
      // These four outcomes all leave the row `unclaimed`. It is then no longer owed, so one
      // unreadable or vanished file does not keep the build from finishing.
      case K::NotIndexed:
      case K::Vanished:
      case K::NoFacts:
      case K::Failed: {
        // Only a failure also leaves a contribution, with size 0 and the error text as its
        // refusal, so that the file carries the reason in the index. A path without a `files` row
        // has nothing to attach it to.
        if (o.kind == K::Failed) {
          auto file_id = conn.query_optional_int64("SELECT id FROM files WHERE path = ?1", row.path);
          if (file_id.ok() && file_id->has_value()) {
            const ComponentKey key = split_component_key(std::nullopt);
            VOSSIK_TRY_ASSIGN(std::int64_t component,
                              ensure_extraction_component(conn, key.package_key, key.component, key.lang));
            VOSSIK_TRY(insert_file_contribution(conn, **file_id, component, generation, 0, 0, std::nullopt,
                                                "extract_failed: " + o.text));
          }
        }
        if (o.kind == K::NotIndexed) {
          report.declined += 1;
        } else if (o.kind == K::Vanished) {
          report.samples.emplace_back(row.path, fmt::format("Vanished {{ at: \"{}\" }}", o.text));
        } else if (o.kind == K::NoFacts) {
          report.samples.emplace_back(row.path, "ProducedNothing");
        } else {
          report.samples.emplace_back(row.path, fmt::format("Failed {{ lang: None, detail: \"{}\" }}", o.text));
        }
        VOSSIK_TRY(conn.execute("UPDATE generation_build_files SET state = ?3\n"
                                "                      WHERE generation_id = ?1 AND path = ?2",
                                generation, row.path, "unclaimed"));
        break;
      }
    }
  }
  return {};
}

}  // namespace

// Runs one pass over the owed files: claims them, splits them into batches by size, extracts each
// batch in parallel and writes it in a single transaction. The rows are read once at the start, so
// a file that changes during this pass is tried again only in the next.
db::IndexResult<BuildPassReport> build_worker(db::Connection& conn, const BuildContext& context, std::int64_t generation,
                                              std::uint64_t batch_bytes) {
  BuildPassReport report;
  std::vector<QueueRow> rows;
  // Rows above the attempt limit stay `owed` but are not claimed. Attempts start at 0 and the test
  // is `<=`, so a file that keeps changing is claimed `CHURN_REDISPATCH_LIMIT` + 1 times at most.
  VOSSIK_TRY(conn.for_each_row(
      "SELECT path, size, mtime_ns, ctime_ns, attempts\n"
      "               FROM generation_build_files\n"
      "              WHERE generation_id = ?1 AND state = ?2 AND attempts <= ?3\n"
      "              ORDER BY path",
      [&](const db::Statement& row) {
        rows.push_back(QueueRow{std::string(row.column_text(0)), row.column_int64(1), row.column_int64(2),
                                row.column_int64(3)});
      },
      generation, "owed", CHURN_REDISPATCH_LIMIT));
  report.claimed = static_cast<std::int64_t>(rows.size());
  std::vector<std::vector<QueueRow>> batches;
  std::uint64_t weight = 0;
  for (auto& row : rows) {
    const std::uint64_t w = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
    // The sum is capped at the largest value instead of wrapping round, since a wrapped sum would
    // look small and let an oversized batch through.
    const std::uint64_t sum = weight > std::numeric_limits<std::uint64_t>::max() - w ? std::numeric_limits<std::uint64_t>::max()
                                                                                      : weight + w;
    // With a limit of 100, sizes 60, 50, 200 and 10 give four batches: 110, 250 and 210 would each
    // pass the limit. The test for a weight above 0 lets a file larger than the limit into a batch
    // that weighs nothing yet, so no empty batch arises.
    if (batches.empty() || (weight > 0 && sum > batch_bytes)) {
      batches.emplace_back();
      weight = 0;
    }
    weight = weight > std::numeric_limits<std::uint64_t>::max() - w ? std::numeric_limits<std::uint64_t>::max() : weight + w;
    batches.back().push_back(std::move(row));
  }
  pipeline::ensure_pool_configured();
  for (const auto& batch : batches) {
    std::vector<pipeline::BuildFileOutcome> outcomes(batch.size());
    // The workers write only to their own slot in `outcomes` and are not given the connection.
    // Database writes follow on the calling thread once the loop has finished.
    tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) {
      pipeline::BuildItem item{batch[i].path, static_cast<std::uint64_t>(batch[i].size < 0 ? 0 : batch[i].size),
                               batch[i].mtime_ns, batch[i].ctime_ns};
      outcomes[i] = pipeline::process_walked_file(item, context.root, context.extractors, context.host,
                                                  context.after_extract);
    });
    VOSSIK_TRY(conn.execute_batch("BEGIN DEFERRED"));
    db::IndexStatus applied = apply_batch(conn, context, generation, batch, outcomes, report);
    // The revision is raised in the same transaction as the rows, so the two are committed or
    // rolled back together.
    if (applied.ok()) applied = db::bump_content_revision(conn);
    if (applied.ok()) applied = conn.execute_batch("COMMIT");
    if (!applied.ok()) {
      // SQLite ends the transaction itself on some errors, such as a full disk, and a `ROLLBACK`
      // would then fail in turn. Batches committed earlier in the pass stay in place.
      if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
      return std::move(applied).error();
    }
    report.batches += 1;
  }
  VOSSIK_TRY_ASSIGN(report.owed_remaining, count_owed_build_files(conn, generation));
  return report;
}

// --- the driver ---------------------------------------------------------------------

std::int64_t parse_generation_row_ceiling(std::optional<std::string_view> text) {
  // Parses a signed decimal number. Missing, empty, malformed or out-of-range text gives the
  // default, so `12k` does not become 12. Negative numbers are accepted, and a ceiling of -5
  // refuses a build even when no rows are held.
  if (!text || text->empty()) return DEFAULT_GENERATION_ROW_CEILING;
  std::string_view t = *text;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return DEFAULT_GENERATION_ROW_CEILING;
  // Accumulated negatively so that the smallest value parses.
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return DEFAULT_GENERATION_ROW_CEILING;
    const int d = c - '0';
    // Tests for overflow before it can happen, as signed overflow is undefined. The text `12` goes
    // from 0 to -1 to -12 and is negated at the end.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return DEFAULT_GENERATION_ROW_CEILING;
    value = value * 10 - d;
  }
  if (!negative) {
    // The smallest value has no positive counterpart, so 9223372036854775808 without a minus sign
    // falls back to the default, while the same digits with one are accepted.
    if (value == std::numeric_limits<std::int64_t>::min()) return DEFAULT_GENERATION_ROW_CEILING;
    return -value;
  }
  return value;
}

std::int64_t read_generation_row_ceiling() {
  const char* v = std::getenv("VOSSIK_GENERATION_ROW_CEILING");
  if (!v) return DEFAULT_GENERATION_ROW_CEILING;
  return parse_generation_row_ceiling(std::string_view(v));
}

// Turns an error into the short reason stored with a failed generation. The SQLite codes listed
// here, from a locked database to a full disk, share one reason; others, such as a constraint
// violation, are `unclassified`.
std::string_view classify_build_error(const db::IndexError& error) {
  if (error.kind() == db::IndexErrorKind::PluginContract) return "invalid_fact";
  if (error.kind() == db::IndexErrorKind::Sqlite) {
    switch (error.primary_code()) {
      case SQLITE_PERM:
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_NOMEM:
      case SQLITE_READONLY:
      case SQLITE_IOERR:
      case SQLITE_FULL:
      case SQLITE_CANTOPEN:
      case SQLITE_PROTOCOL:
      case SQLITE_NOLFS:
        return "storage_exhausted";
      default:
        break;
    }
  }
  return "unclassified";
}

namespace {

// A build failure is recorded on the generation and returned as a normal outcome. Callers must
// look at `kind`, because an error result from here means that the failure itself could not be
// recorded.
db::IndexResult<BuildOutcome> failed(db::Connection& conn, std::int64_t generation, std::string_view reason,
                                     std::string_view detail) {
  VOSSIK_TRY(fail_generation(conn, generation, reason, detail));
  BuildOutcome out;
  out.kind = BuildOutcome::Kind::Failed;
  out.reason = std::string(reason);
  out.generation = generation;
  return out;
}

// Repeats passes until no file is owed, then hands the generation to validation. It gives up when
// a pass can claim nothing although files are still owed, or when `MAX_BUILD_PASSES` is used up;
// both count as sources that keep changing.
db::IndexResult<BuildOutcome> run_passes(db::Connection& conn, const BuildContext& context, std::int64_t generation,
                                         std::uint64_t batch_bytes, const ActiveFingerprint& started, bool resume) {
  BuildTally tally;
  std::uint32_t moved = 0;
  std::int64_t batches = 0;
  for (int pass = 0; pass < MAX_BUILD_PASSES; ++pass) {
    auto report = build_worker(conn, context, generation, batch_bytes);
    if (!report.ok()) {
      const std::string detail = report.error().display();
      return failed(conn, generation, classify_build_error(report.error()), detail);
    }
    tally.add(*report);
    moved += report->moved;
    batches += report->batches;
    // Tested before `claimed`, because a plan with only `reresolve` rows claims nothing and owes
    // nothing, and must go on to validation.
    if (report->owed_remaining == 0)
      return validate_pending_generation(conn, context.root, generation, started, moved, batches, tally);
    if (report->claimed == 0) break;
  }
  VOSSIK_TRY_ASSIGN(std::vector<std::string> owed, first_owed_build_paths(conn, generation));
  const std::string detail =
      resume ? fmt::format("{} file(s) still changing on resume: {}", owed.size(), fmt::join(owed, ", "))
             : fmt::format("{} file(s) still changing after {} redispatches: {}", owed.size(), CHURN_REDISPATCH_LIMIT,
                           fmt::join(owed, ", "));
  return failed(conn, generation, "source_churn_deadline", detail);
}

BuildOutcome refused(std::string reason, std::string detail = {}) {
  BuildOutcome out;
  out.kind = BuildOutcome::Kind::Refused;
  out.reason = std::move(reason);
  out.detail = std::move(detail);
  return out;
}

}  // namespace

// Starts a new build. The checks for a generation in flight, an empty plan, the file budget and
// the row ceiling come before the new generation is created, so being turned away leaves none
// behind. Creation and queueing then share one transaction, and the passes run after it commits.
db::IndexResult<BuildOutcome> build_pending_generation(db::Connection& conn, const BuildContext& context,
                                                       std::uint64_t batch_bytes) {
  // Another generation in flight would trip the schema's one-in-flight index
  // with a bare constraint error; say what is owed instead, writing nothing.
  VOSSIK_TRY_ASSIGN(std::optional<NextAction> next, next_action(conn));
  // A generation that is being deleted does not block a new build; the other states that
  // `next_action` reports do.
  if (next && next->state != GenerationState::Deleting)
    return db::IndexError::refusal(fmt::format(
        "generation {} is {}; `vossik plugin retry` finishes it before another build can start", next->generation_id,
        state_word(next->state)));

  const ReextractionPlan plan = plan_reextraction(context.before, context.after, context.walked);
  if (plan.files.empty()) return BuildOutcome{};
  // A plan of exactly `REEXTRACTION_FILE_BUDGET` files is still accepted.
  if (static_cast<std::int64_t>(plan.files.size()) > REEXTRACTION_FILE_BUDGET) return refused("budget_exceeded");

  // A failed build's rows are reclaimable: retire failed generations first,
  // so collection takes them and they stop counting against the ceiling.
  VOSSIK_TRY(conn.execute("UPDATE plugin_generations SET state = ?1 WHERE state = ?2", "deleting", "failed"));

  VOSSIK_TRY_ASSIGN(GenerationRowCensus census, generation_row_census(conn));
  if (census.other_rows > context.row_ceiling)
    return refused("disk_admission_refused",
                   fmt::format("{} rows are held by generations other than the active one, above the ceiling of {} "
                               "(VOSSIK_GENERATION_ROW_CEILING); `vossik plugin gc` collects retired generations",
                               census.other_rows, context.row_ceiling));
  VOSSIK_TRY_ASSIGN(ActiveFingerprint started, active_fingerprint(conn));
  // The files are examined before the transaction opens, so that it is not held open during a walk
  // over the disk.
  const auto stats = stat_planned_files(context.root, plan.files);

  VOSSIK_TRY(conn.execute_batch("BEGIN DEFERRED"));
  // The lambda catches the early returns of `VOSSIK_TRY`. Used directly in the function, they
  // would leave with the transaction still open and skip the rollback below.
  auto setup = [&]() -> db::IndexResult<std::int64_t> {
    VOSSIK_TRY_ASSIGN(std::int64_t g, create_generation(conn, package::compute_activation_identity(context.pinned)));
    VOSSIK_TRY(pin_generation_packages(conn, g, context.pinned));
    VOSSIK_TRY(rebuild_generation_capabilities(conn, g));
    VOSSIK_TRY(sync_pending_capabilities(conn, g, context.pinned, context.after.packages));
    VOSSIK_TRY(enqueue_build_files(conn, g, plan.files, stats));
    VOSSIK_TRY(set_generation_state(conn, g, "building"));
    VOSSIK_TRY(db::bump_content_revision(conn));
    VOSSIK_TRY(conn.execute_batch("COMMIT"));
    return g;
  }();
  if (!setup.ok()) {
    if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
    return std::move(setup).error();
  }
  return run_passes(conn, context, *setup, batch_bytes, started, false);
}

// Takes up the generation that `next_action` reports. One in validation goes straight to the gates
// with empty tallies; one requested or building has its plan worked out again from the current
// walk, which adds newly planned files to the queue. Other states are left alone and give a
// default outcome.
db::IndexResult<BuildOutcome> resume_pending_generation(db::Connection& conn, const BuildContext& context,
                                                        std::uint64_t batch_bytes) {
  VOSSIK_TRY_ASSIGN(std::optional<NextAction> next, next_action(conn));
  if (!next) return BuildOutcome{};
  const std::int64_t g = next->generation_id;
  if (next->state == GenerationState::Validating) {
    VOSSIK_TRY_ASSIGN(ActiveFingerprint started, active_fingerprint(conn));
    return validate_pending_generation(conn, context.root, g, started, 0, 0, BuildTally{});
  }
  if (next->state == GenerationState::Requested) {
    // This takes effect before the budget check below, so a resume that is refused there leaves
    // the generation `building`, a state that a later resume accepts.
    VOSSIK_TRY(set_generation_state(conn, g, "building"));
  } else if (next->state != GenerationState::Building) {
    return BuildOutcome{};
  }
  const ReextractionPlan plan = plan_reextraction(context.before, context.after, context.walked);
  if (static_cast<std::int64_t>(plan.files.size()) > REEXTRACTION_FILE_BUDGET) return refused("budget_exceeded");
  const auto stats = stat_planned_files(context.root, plan.files);
  VOSSIK_TRY(conn.execute_batch("BEGIN DEFERRED"));
  db::IndexStatus queued = enqueue_build_files(conn, g, plan.files, stats);
  if (queued.ok()) queued = db::bump_content_revision(conn);
  if (queued.ok()) queued = conn.execute_batch("COMMIT");
  if (!queued.ok()) {
    if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
    return std::move(queued).error();
  }
  // The fingerprint is that of the active generation at the time of the resume, not of when the
  // build first began.
  VOSSIK_TRY_ASSIGN(ActiveFingerprint started, active_fingerprint(conn));
  return run_passes(conn, context, g, batch_bytes, started, true);
}

}  // namespace vossik::indexer::generations
