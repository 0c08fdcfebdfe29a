#include "doctor/doctor_internal.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ostream>
#include <vector>

#include "commands_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::doctor {

namespace {

constexpr std::size_t kLabelWidth = 28;
constexpr int kBusyTimeoutMs = 5000;

std::optional<std::string> home_value() {
  const char* home = std::getenv("HOME");
  if (!home || !platform::is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

}  // namespace

std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok: return "  OK  ";
    case CheckStatus::Warn: return " WARN ";
    case CheckStatus::Fail: return " FAIL ";
  }
  return "  OK  ";
}

std::string render_line(const DoctorCheck& check) {
  std::string line = "[";
  line += status_word(check.status);
  line += "] ";
  line += check.label;
  if (check.label.size() < kLabelWidth) line.append(kLabelWidth - check.label.size(), ' ');
  line += ' ';
  line += check.detail;
  line += '\n';
  return line;
}

std::pair<std::string, bool> run(const std::filesystem::path& root, const std::filesystem::path& db) {
  std::vector<DoctorCheck> lines;
  lines.push_back(project_root_line(root));
  lines.push_back(database_line(db));
  lines.push_back(schema_line(db));
  lines.push_back(integrity_line(db));
  lines.push_back(population_line(db));
  lines.push_back(parse_error_rate_line(db));
  lines.push_back(extraction_diagnostics_line(db));
  lines.push_back(daemon_line(root));
  lines.push_back(mcp_registration_line(root, home_value()));
  lines.push_back(index_freshness_line(root, db));
  lines.push_back(resolver_health_line(db));
  lines.push_back(watcher_config_line(root));
  lines.push_back(disk_space_line(root));
  lines.push_back(language_plugins_line());
  lines.push_back(plugin_generations_line(root, db));

  std::string report = "vossik doctor (version " + version_text() + "):\n\n";
  bool passed = true;
  for (const auto& line : lines) {
    report += render_line(line);
    if (line.status == CheckStatus::Fail) passed = false;
  }
  return {std::move(report), passed};
}

bool doctor_command(const std::filesystem::path& root, const std::filesystem::path& db, std::ostream& out) {
  auto [report, passed] = run(root, db);
  out << report << std::flush;
  return passed;
}

std::pair<Connection, std::string> Connection::open(const std::filesystem::path& db, Mode mode) {
  const std::string& text = db.native();
  if (!platform::is_valid_utf8(text) || text.find('\0') != std::string::npos)
    return {Connection(nullptr), "the database path is not valid text"};
  const int flags = mode == Mode::read_only ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)
                                            : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                               SQLITE_OPEN_NOMUTEX);
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle) sqlite3_close(handle);
    return {Connection(nullptr), message};
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  return {Connection(handle), std::string()};
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

Count query_count(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  Count out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    return out;
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    out.value = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(stmt, 0);
  } else {
    out.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vossik::cli::doctor
