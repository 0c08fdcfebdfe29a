// Symbol rows as tool replies write them: the detailed row (object,
// flattened and pretty forms), the concise row, the fan-out row, path hops,
// resolution-by-kind rows and use handles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/reply/compact_writer_internal.hpp"
#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

using daemon::KindResolution;
using daemon::PathHop;
using daemon::SymbolRow;
using daemon::UseHandle;

inline constexpr std::size_t kConciseSignatureChars = 100;

struct ConciseSymbolRow {
  std::optional<std::string> project;
  std::optional<std::int64_t> id;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> signature;  // at most 100 characters plus "…"
  std::optional<std::int64_t> ref_count;
  std::optional<std::uint64_t> name_fallback_count;
  std::optional<std::string> name_fallback_unmeasured;
  std::optional<std::uint64_t> name_fallback_shape_excluded;
};

struct FanOutSymbolRow {
  std::string project;
  SymbolRow row;
};

ConciseSymbolRow concise_symbol_row(SymbolRow row, std::optional<std::string> project);

// The detailed row: as an object; as members of the caller's open object.
void write_symbol_row_object(CompactWriter& w, const SymbolRow& row);
void serialize_symbol_row(CompactWriter& w, const SymbolRow& row);
// The pretty form (two-space indentation, no line break after "}"); an error
// when the row holds text that is not UTF-8.
Result<std::string> symbol_row_to_json(const SymbolRow& row);

void write_concise_symbol_row(CompactWriter& w, const ConciseSymbolRow& row);
void write_fan_out_symbol_row(CompactWriter& w, const FanOutSymbolRow& row);
// The member `results`.
void write_concise_symbol_results(CompactWriter& w, const std::vector<ConciseSymbolRow>& rows);
void write_outline_results(CompactWriter& w, const std::vector<SymbolRow>& rows);

std::vector<ConciseSymbolRow> symbol_rows_to_concise(std::vector<SymbolRow> rows, const std::string& project);
std::vector<FanOutSymbolRow> symbol_rows_to_fan_out_rows(std::vector<SymbolRow> rows, const std::string& project);
std::vector<ConciseSymbolRow> fan_out_rows_to_concise(std::vector<FanOutSymbolRow> rows);

}  // namespace vossik::mcp_server
