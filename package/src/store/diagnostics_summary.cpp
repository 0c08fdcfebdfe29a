/*
 * Turns a diagnostics summary into display lines: a header with its label padded to 20 columns,
 * then one indented line per entry in the given order, so an empty summary still yields the
 * header.
 */
#include "vossik/package/diagnostics_summary.hpp"

#include <fmt/format.h>

namespace vossik::package {

std::vector<std::string> render_diagnostics_summary(const DiagnosticsSummary& summary) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{:<20}{} of {} extracted file(s) reported an extraction diagnostic", "diagnostics",
                              summary.files_with_diagnostics, summary.extracted_files));
  for (const DiagnosticEntry& entry : summary.entries)
    lines.push_back(fmt::format("  {} \xC3\x97 {} \xE2\x80\x94 first at {}", entry.count, entry.code, entry.first_path));
  return lines;
}

}  // namespace vossik::package
