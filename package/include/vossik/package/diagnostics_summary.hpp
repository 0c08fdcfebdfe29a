// The lines of `vossik plugin check` that sum up the extraction diagnostics
// a package reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vossik::package {

struct DiagnosticEntry {
  std::string code;
  std::string first_path;
  std::uint64_t count = 0;
};
struct DiagnosticsSummary {
  std::uint64_t extracted_files = 0;
  std::uint64_t files_with_diagnostics = 0;
  std::vector<DiagnosticEntry> entries;
};
std::vector<std::string> render_diagnostics_summary(const DiagnosticsSummary& summary);

}  // namespace vossik::package
