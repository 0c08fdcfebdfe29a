// The lines that grade the index database itself: schema, integrity,
// population, parse errors, packaged-extractor diagnostics and the resolver's
// own health record. Each opens its own connection, reads through the
// indexer and writes nothing.
#include <fmt/format.h>
#include <sqlite3.h>

#include "doctor/doctor_internal.hpp"
#include "vossik/daemon/index_census.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/files/index_summary.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::cli::doctor {

namespace fs = std::filesystem;
namespace db = indexer::db;
namespace summary = indexer::files;

namespace {

// Unsigned to match the stored version after its range check, so the comparisons below do not mix
// signed and unsigned values.
constexpr auto kSupportedSchemaVersion = static_cast<std::uint32_t>(db::SUPPORTED_SCHEMA_VERSION);
constexpr std::string_view kNoDb = "(no DB)";

DoctorCheck line(std::string_view label, CheckStatus status, std::string detail) {
  return DoctorCheck{label, std::move(detail), status};
}

// Turns a failed count into 0, which the caller cannot tell apart from an empty table.
std::int64_t or_zero(const db::IndexResult<std::int64_t>& count) { return count.ok() ? count.value() : 0; }

// Warn rather than Fail: a check that did not run is evidence neither of damage nor of health, and
// the text has to say so.
DoctorCheck not_verified(std::string inner) {
  return line("integrity", CheckStatus::Warn,
              "NOT VERIFIED \u2014 the integrity check did not run, so this line says NOTHING about whether the "
              "database is sound: " +
                  inner +
                  ". The usual cause is a concurrent writer (the daemon mid-reconcile); retry when it is idle, e.g. "
                  "after `vossik daemon stop`.");
}

// A database error graded by its kind: damage fails, anything else (busy,
// locked) leaves the database unverified.
DoctorCheck integrity_error(const db::IndexError& error, std::string inner) {
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_CORRUPT_INDEX is 779,
  // whose low byte is 11, SQLITE_CORRUPT. Grading by the primary code covers such variants without
  // listing them.
  const int primary = error.primary_code();
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return line("integrity", CheckStatus::Fail, std::move(inner));
  return not_verified(std::move(inner));
}

}  // namespace

// Grades by what the user can still do. A missing or older database is Warn, because indexing
// creates or migrates it; an unreadable or newer one is Fail, because this binary cannot work with
// it.
DoctorCheck schema_line(const fs::path& path) {
  constexpr std::string_view kLabel = "schema";
  if (!path_exists(path)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto conn = open_index(path);
  if (!conn.ok()) return line(kLabel, CheckStatus::Fail, "cannot open DB");
  auto stored = summary::read_stored_schema_version(conn.value());
  if (!stored.ok()) return line(kLabel, CheckStatus::Fail, "schema_version unreadable: " + stored.error().detail());
  // Must come before the cast. Cut to 32 bits, 4294967296 would turn into version 0 and look
  // merely old, and -1 would turn into 4294967295 and look newer than this binary.
  if (stored.value() < 0 || stored.value() > 0xffffffffLL)
    return line(kLabel, CheckStatus::Fail,
                fmt::format("schema_version unreadable: {} does not fit an unsigned 32-bit number", stored.value()));
  const auto version = static_cast<std::uint32_t>(stored.value());
  if (version > kSupportedSchemaVersion)
    return line(kLabel, CheckStatus::Fail,
                fmt::format("version {} is NEWER than this binary supports (v{}) \u2014 every tool will refuse this "
                            "database. Upgrade the vossik binary, or point --db at a different index.",
                            version, kSupportedSchemaVersion));
  if (version < kSupportedSchemaVersion)
    return line(kLabel, CheckStatus::Warn,
                fmt::format("version {}; this binary is v{} and will migrate on next index", version,
                            kSupportedSchemaVersion));
  return line(kLabel, CheckStatus::Ok, fmt::format("version {}", version));
}

// Keeps damage apart from a check that could not run: only damage is Fail. That is why a failed
// open is Warn here, although schema_line calls the same event Fail.
DoctorCheck integrity_line(const fs::path& path) {
  constexpr std::string_view kLabel = "integrity";
  if (!path_exists(path)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto conn = open_index(path);
  if (!conn.ok()) return not_verified("the database could not be opened: " + conn.error().detail());
  const summary::IntegrityCheck check = summary::run_integrity_check(conn.value());
  // Tested first, since a check that broke off has no verdict to read. The started flag changes
  // only the wording; the grade comes from the kind of error.
  if (check.failure)
    return integrity_error(*check.failure, std::string(check.started
                                                           ? "PRAGMA integrity_check stopped part-way through: "
                                                           : "PRAGMA integrity_check could not start: ") +
                                               check.failure->detail());
  // Here the check ran and SQLite described a fault in the file, so the finding is Fail whatever
  // else was reported.
  if (check.damage) return line(kLabel, CheckStatus::Fail, "PRAGMA integrity_check: " + *check.damage);
  // SQLite answered, but only to say it could not do the check, so this is graded like a check
  // that never ran.
  if (check.unable) return not_verified("SQLite reported that it could not run the check: " + *check.unable);
  return line(kLabel, CheckStatus::Ok, "PRAGMA integrity_check ok");
}

DoctorCheck population_line(const fs::path& path) {
  if (!path_exists(path)) return line("index population", CheckStatus::Warn, std::string(kNoDb));
  auto conn = open_index(path);
  if (!conn.ok())
    return line("population", CheckStatus::Fail, "cannot open " + path.string() + ": " + conn.error().detail());
  const auto files = or_zero(summary::count_indexed_files(conn.value()));
  const auto symbols = or_zero(summary::count_indexed_symbols(conn.value()));
  // A database that opens but holds no files is Warn, since queries against it would find nothing
  // until the project is indexed.
  if (files == 0) return line("index population", CheckStatus::Warn, "0 files (run `vossik index`)");
  return line("index population", CheckStatus::Ok, fmt::format("{} files, {} symbols", files, symbols));
}

DoctorCheck parse_error_rate_line(const fs::path& path) {
  constexpr std::string_view kLabel = "parse error rate";
  if (!path_exists(path)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto conn = open_index(path);
  // The database line already reports a file that does not open.
  if (!conn.ok()) return line(kLabel, CheckStatus::Warn, "not measured: " + conn.error().detail());
  const auto files = or_zero(summary::count_indexed_files(conn.value()));
  const auto errors = or_zero(summary::count_parse_error_files(conn.value()));
  // Returns before the division below, which would otherwise have a zero divisor.
  if (files == 0) return line(kLabel, CheckStatus::Ok, "0 files");
  // 3 of 40 files is 7.5% and gives Warn; 2 of 40 is exactly 5% and stays Ok. The test uses the
  // unrounded value, so 63 of 1250, or 5.04%, is printed as 5.0% and still gives Warn.
  const double pct = static_cast<double>(errors) / static_cast<double>(files) * 100.0;
  std::string finding = fmt::format("{}/{} ({:.1f}%) files.parse_error", errors, files, pct);
  if (pct > 5.0) return line(kLabel, CheckStatus::Warn, finding + " \u2014 > 5%");
  return line(kLabel, CheckStatus::Ok, std::move(finding));
}

// Has three answers that must not be merged: no census possible, a census that found nothing, and
// a census with findings. Only the second is Ok.
DoctorCheck extraction_diagnostics_line(const fs::path& path) {
  constexpr std::string_view kLabel = "extraction diagnostics";
  if (!path_exists(path)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto conn = open_index(path);
  if (!conn.ok()) return line(kLabel, CheckStatus::Warn, "not measured: this database could not be opened");
  const std::int64_t files = or_zero(summary::count_indexed_files(conn.value()));
  auto census = daemon::partial_sources_census(conn.value());
  // An empty result means there was no active generation to count against. Reading it as zero
  // would report a clean measurement that was never made.
  if (!census)
    return line(kLabel, CheckStatus::Warn,
                "NOT MEASURED \u2014 this index reports no active plugin generation, so the packaged-extractor "
                "diagnostic census has no predicate to stand on. This is not a measurement that none exist; "
                "`vossik-mcp`'s index_coverage(path) still answers per file");
  // Here the census did run, so zero is a real result and the text says "measured".
  if (census->total == 0)
    return line(kLabel, CheckStatus::Ok,
                fmt::format("0/{} files.file_contributions.diagnostics \u2014 measured, none reported", files));
  std::string examples;
  // Shows at most three paths. The bound is taken from sources itself, because total is a separate
  // figure and need not match its length.
  for (std::size_t i = 0; i < census->sources.size() && i < 3; ++i) {
    if (i) examples += ", ";
    examples += census->sources[i].path;
  }
  return line(kLabel, CheckStatus::Warn,
              fmt::format("{}/{} files.file_contributions.diagnostics \u2014 a PACKAGED extractor ran on these and "
                          "reported an incomplete extraction, so their symbol and reference counts are FLOORS. NOT "
                          "counted by `parse error rate` above, which reads a different column. e.g. {}",
                          census->total, files, examples));
}

// The first condition that holds decides the line: unreadable record, empty record, degraded
// resolve, owed work, then Ok. The recorded pairs are part of the text in the last three.
DoctorCheck resolver_health_line(const fs::path& path) {
  constexpr std::string_view kLabel = "resolver health";
  auto conn = open_index(path);
  if (!conn.ok()) return line(kLabel, CheckStatus::Warn, "not measured: " + conn.error().detail());
  auto rows = summary::read_resolver_health(conn.value());
  if (!rows.ok())
    return line(kLabel, CheckStatus::Warn, "not reported by this index (" + rows.error().detail() + ")");
  // An empty table is kept apart from a table full of zeros: the first means no pass has reported,
  // the second that a pass reported no trouble.
  if (rows.value().empty())
    return line(kLabel, CheckStatus::Warn,
                "table present but empty \u2014 no resolve pass has recorded anything, so this is NOT a report of "
                "zero degradations");
  std::string finding;
  bool degraded = false;
  // Builds one "key=value, key=value" text from all rows while looking for degradation, so the Ok
  // line shows the same figures as the warnings.
  for (const auto& [key, value] : rows.value()) {
    if (!finding.empty()) finding += ", ";
    finding += key + "=" + value;
    // Values are compared as text: for a key ending in "_degraded", anything but exactly "0"
    // counts, even an empty value. Other keys are shown but do not affect the grade.
    if (std::string_view(key).ends_with("_degraded") && value != "0") degraded = true;
  }
  // Comes before the owed-work count, so an index with both problems reports only the degradation.
  if (degraded)
    return line(kLabel, CheckStatus::Warn,
                finding +
                    " \u2014 a degraded resolve leaves refs unresolved, so every resolution figure this index "
                    "publishes is a FLOOR");
  // Owed work that cannot be counted is not reported.
  auto pending = indexer::resolve::count_pending_resolve_work(conn.value());
  // The three kinds of pending work are added into one figure: 4 outline names, 2 scope files and
  // 1 path key are reported as 7 rows.
  const std::uint64_t owed =
      pending.ok() ? pending.value().outline_names + pending.value().scope_files + pending.value().path_keys : 0;
  if (owed > 0)
    return line(kLabel, CheckStatus::Warn,
                fmt::format("{} row(s) of resolve work are still owed: a resolve pass stopped before its end (an "
                            "interrupted `vossik index`, a daemon stopped mid-pass) or a plug-in switch left them. The "
                            "next `vossik index`, or the daemon's next pass, decides them from durable state; until "
                            "then the references they cover keep their earlier decisions, or none. {}",
                            owed, finding));
  // Reached only when a record exists, no degradation was recorded and no owed work was counted.
  return line(kLabel, CheckStatus::Ok, std::move(finding));
}

}  // namespace vossik::cli::doctor
