/*
 * Turns plain values into text: an SQL condition that matches a column against language names, and
 * the lines of a diagnostics summary. Both functions work from their arguments alone and share no
 * state.
 */
#include <fmt/format.h>

#include "vossik/package/lent_routines.hpp"

namespace vossik::package {

std::string lang_in_condition(std::string_view column, const std::vector<std::string_view>& names) {
  // Without this an empty list would give `()`, which is not a condition; `0` selects no rows.
  if (names.empty()) return "0";
  std::string out = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " OR ";
    out += fmt::format("({0} = '{1}' OR {0} GLOB '*/{1}')", column, names[i]);
  }
  return out + ")";
}

std::vector<std::string> render_diagnostics_summary(const DiagnosticsSummary& summary) {
  std::vector<std::string> lines;
  // The label is padded to 20 columns.
  lines.push_back(fmt::format("{:<20}{} of {} extracted file(s) reported an extraction diagnostic", "diagnostics",
                              summary.files_with_diagnostics, summary.extracted_files));
  for (const DiagnosticEntry& entry : summary.entries)
    lines.push_back(fmt::format("  {} \xC3\x97 {} \xE2\x80\x94 first at {}", entry.count, entry.code, entry.first_path));
  return lines;
}

}  // namespace vossik::package
