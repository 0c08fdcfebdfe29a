// The lines that grade the index database itself: schema, integrity,
// population, parse errors, packaged-extractor diagnostics and the resolver's
// own health record. Each opens its own connection and writes nothing.
#include <fmt/format.h>

#include "doctor/doctor_internal.hpp"
#include "vossik/daemon/index_census.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::cli::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSupportedSchemaVersion = 71;
constexpr std::string_view kNoDb = "(no DB)";

DoctorCheck line(std::string_view label, CheckStatus status, std::string detail) {
  return DoctorCheck{label, std::move(detail), status};
}

std::int64_t count_or_zero(sqlite3* db, const char* sql) { return query_count(db, sql).value.value_or(0); }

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
DoctorCheck integrity_error(int code, std::string inner) {
  const int primary = code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return line("integrity", CheckStatus::Fail, std::move(inner));
  return not_verified(std::move(inner));
}

}  // namespace

DoctorCheck schema_line(const fs::path& db) {
  constexpr std::string_view kLabel = "schema";
  if (!path_exists(db)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto [connection, error] = Connection::open(db, Connection::Mode::read_write_create);
  if (!connection) return line(kLabel, CheckStatus::Fail, "cannot open DB");
  Count stored = query_count(connection.get(), "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stored.value) return line(kLabel, CheckStatus::Fail, "schema_version unreadable: " + stored.error);
  if (*stored.value < 0 || *stored.value > 0xffffffffLL)
    return line(kLabel, CheckStatus::Fail,
                fmt::format("schema_version unreadable: {} does not fit an unsigned 32-bit number", *stored.value));
  const auto version = static_cast<std::uint32_t>(*stored.value);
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

DoctorCheck integrity_line(const fs::path& db) {
  constexpr std::string_view kLabel = "integrity";
  if (!path_exists(db)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto [connection, error] = Connection::open(db, Connection::Mode::read_write_create);
  if (!connection) return not_verified("the database could not be opened: " + error);
  sqlite3* handle = connection.get();
  sqlite3_stmt* stmt = nullptr;
  if (int rc = sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr); rc != SQLITE_OK)
    return integrity_error(sqlite3_extended_errcode(handle),
                           std::string("PRAGMA integrity_check could not start: ") + sqlite3_errmsg(handle));
  std::optional<std::string> unable;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      const int code = sqlite3_extended_errcode(handle);
      std::string inner = std::string("PRAGMA integrity_check stopped part-way through: ") + sqlite3_errmsg(handle);
      sqlite3_finalize(stmt);
      return integrity_error(code, std::move(inner));
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string row = text ? text : "";
    if (row == "ok") continue;
    if (row.find("unable to validate") != std::string::npos) {
      if (!unable) unable = row;
      continue;
    }
    sqlite3_finalize(stmt);
    return line(kLabel, CheckStatus::Fail, "PRAGMA integrity_check: " + row);
  }
  sqlite3_finalize(stmt);
  if (unable) return not_verified("SQLite reported that it could not run the check: " + *unable);
  return line(kLabel, CheckStatus::Ok, "PRAGMA integrity_check ok");
}

DoctorCheck population_line(const fs::path& db) {
  if (!path_exists(db)) return line("index population", CheckStatus::Warn, std::string(kNoDb));
  auto [connection, error] = Connection::open(db, Connection::Mode::read_write_create);
  if (!connection) return line("population", CheckStatus::Fail, "cannot open " + db.string() + ": " + error);
  const auto files = count_or_zero(connection.get(), "SELECT COUNT(*) FROM files");
  const auto symbols = count_or_zero(connection.get(), "SELECT COUNT(*) FROM symbols");
  if (files == 0) return line("index population", CheckStatus::Warn, "0 files (run `vossik index`)");
  return line("index population", CheckStatus::Ok, fmt::format("{} files, {} symbols", files, symbols));
}

DoctorCheck parse_error_rate_line(const fs::path& db) {
  constexpr std::string_view kLabel = "parse error rate";
  if (!path_exists(db)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  auto [connection, error] = Connection::open(db, Connection::Mode::read_write_create);
  // The database line already reports a file that does not open.
  if (!connection) return line(kLabel, CheckStatus::Warn, "not measured: " + error);
  const auto files = count_or_zero(connection.get(), "SELECT COUNT(*) FROM files");
  const auto errors = count_or_zero(connection.get(), "SELECT COUNT(*) FROM files WHERE parse_error IS NOT NULL");
  if (files == 0) return line(kLabel, CheckStatus::Ok, "0 files");
  const double pct = static_cast<double>(errors) / static_cast<double>(files) * 100.0;
  std::string finding = fmt::format("{}/{} ({:.1f}%) files.parse_error", errors, files, pct);
  if (pct > 5.0) return line(kLabel, CheckStatus::Warn, finding + " \u2014 > 5%");
  return line(kLabel, CheckStatus::Ok, std::move(finding));
}

DoctorCheck extraction_diagnostics_line(const fs::path& db) {
  constexpr std::string_view kLabel = "extraction diagnostics";
  if (!path_exists(db)) return line(kLabel, CheckStatus::Warn, std::string(kNoDb));
  std::int64_t files = 0;
  {
    auto [raw, error] = Connection::open(db, Connection::Mode::read_write_create);
    if (!raw) return line(kLabel, CheckStatus::Warn, "not measured: this database could not be opened");
    files = count_or_zero(raw.get(), "SELECT COUNT(*) FROM files");
  }
  auto conn = indexer::db::Connection::open(db, indexer::db::OpenMode::ReadWriteCreate);
  if (!conn.ok()) return line(kLabel, CheckStatus::Warn, "not measured: this database could not be opened");
  auto census = daemon::partial_sources_census(conn.value());
  if (!census)
    return line(kLabel, CheckStatus::Warn,
                "NOT MEASURED \u2014 this index reports no active plugin generation, so the packaged-extractor "
                "diagnostic census has no predicate to stand on. This is not a measurement that none exist; "
                "`vossik-mcp`'s index_coverage(path) still answers per file");
  if (census->total == 0)
    return line(kLabel, CheckStatus::Ok,
                fmt::format("0/{} files.file_contributions.diagnostics \u2014 measured, none reported", files));
  std::string examples;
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

DoctorCheck resolver_health_line(const fs::path& db) {
  constexpr std::string_view kLabel = "resolver health";
  auto [connection, error] = Connection::open(db, Connection::Mode::read_only);
  if (!connection) return line(kLabel, CheckStatus::Warn, "not measured: " + error);
  sqlite3* handle = connection.get();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT key, value FROM resolver_health ORDER BY key", -1, &stmt, nullptr) !=
      SQLITE_OK)
    return line(kLabel, CheckStatus::Warn, std::string("not reported by this index (") + sqlite3_errmsg(handle) + ")");
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string message = sqlite3_errmsg(handle);
      sqlite3_finalize(stmt);
      return line(kLabel, CheckStatus::Warn, "not reported by this index (" + message + ")");
    }
    auto text = [&](int col) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return std::string(t ? t : "");
    };
    rows.emplace_back(text(0), text(1));
  }
  sqlite3_finalize(stmt);
  if (rows.empty())
    return line(kLabel, CheckStatus::Warn,
                "table present but empty \u2014 no resolve pass has recorded anything, so this is NOT a report of "
                "zero degradations");
  std::string finding;
  bool degraded = false;
  for (const auto& [key, value] : rows) {
    if (!finding.empty()) finding += ", ";
    finding += key + "=" + value;
    if (std::string_view(key).ends_with("_degraded") && value != "0") degraded = true;
  }
  if (degraded)
    return line(kLabel, CheckStatus::Warn,
                finding +
                    " \u2014 a degraded resolve leaves refs unresolved, so every resolution figure this index "
                    "publishes is a FLOOR");
  return line(kLabel, CheckStatus::Ok, std::move(finding));
}

}  // namespace vossik::cli::doctor
