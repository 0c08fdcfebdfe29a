// Small routines the store side lends to the resolver and the package check
// report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::package {

// "((C = 'a' OR C GLOB '*/a') OR ...)", or "0" for no names. The names are
// fixed built-in language names, never outside input.
std::string lang_in_condition(std::string_view column, const std::vector<std::string_view>& names);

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
