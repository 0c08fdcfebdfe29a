/*
 * Runs the doctor's checks in a fixed order, collects one graded line from each, and renders them
 * into a single report string. A check hands its trouble back as a DoctorCheck, so a bad line does
 * not stop the later ones. The pass flag travels beside the text and turns false on a Fail;
 * doctor_command prints the text and returns the flag.
 */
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

std::optional<std::string> home_value() {
  const char* home = std::getenv("HOME");
  if (!home || !platform::is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

}  // namespace

// Each word is six characters wide, which keeps the closing bracket in the same column for all
// grades.
std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok: return "  OK  ";
    case CheckStatus::Warn: return " WARN ";
    case CheckStatus::Fail: return " FAIL ";
  }
  return "  OK  ";
}

// Details line up at offset 38: 9 characters of bracketed status, 28 of label, 1 space. The label
// "daemon" has 6 characters and gets 22 spaces of padding; a label of 28 or more gets none and
// pushes its detail right.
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
  // Stays ahead of disk_space_line, whose ensure_state_dir call creates a missing root; run later,
  // this line could no longer report the root as absent.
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
  lines.push_back(watch_set_line(root));
  lines.push_back(watcher_config_line(root));
  lines.push_back(disk_space_line(root));
  lines.push_back(language_plugins_line());
  lines.push_back(plugin_generations_line(root, db));
  lines.push_back(linked_projects_line(root));

  std::string report = "vossik doctor (version " + version_text() + "):\n\n";
  bool passed = true;
  for (const auto& line : lines) {
    report += render_line(line);
    // A Warn leaves the result as passed.
    if (line.status == CheckStatus::Fail) passed = false;
  }
  return {std::move(report), passed};
}

bool doctor_command(const std::filesystem::path& root, const std::filesystem::path& db, std::ostream& out) {
  auto [report, passed] = run(root, db);
  out << report << std::flush;
  return passed;
}

indexer::db::IndexResult<indexer::db::Connection> open_index(const std::filesystem::path& db) {
  return indexer::db::Connection::open(db, indexer::db::OpenMode::ReadOnly);
}

// stat follows links, so a dangling link counts as missing, and so does a path whose parent
// directory may not be searched.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vossik::cli::doctor
