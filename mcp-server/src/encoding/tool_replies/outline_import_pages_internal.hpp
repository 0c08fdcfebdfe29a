// The two paged replies with a record of their own: a page of a file's
// outline (`file_outline`) and a page of imports or importers
// (`get_dependencies`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/disclosures/empty_results_internal.hpp"
#include "encoding/reply/compact_writer_internal.hpp"
#include "encoding/rows/symbol_rows_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

template <class Row>
struct OutlinePageOf {
  std::vector<Row> results;
  std::uint64_t total = 0;
  std::optional<std::string> next_cursor;  // null when there is no next page
  std::optional<DegradedOutput> degraded;  // omitted when absent
};
using OutlinePage = OutlinePageOf<SymbolRow>;
using ConciseOutlinePage = OutlinePageOf<ConciseSymbolRow>;

// {"results":[...],"total":..,"next_cursor":..,"degraded":{...}?} in a new
// text; concise rows carry no `project` (a row given one is written without).
std::string serialize_outline_page(const OutlinePage& page);
std::string serialize_outline_page_concise(const ConciseOutlinePage& page);

// The daemon's four members; the tool adds the fixed explanation.
struct ScopeAmbiguityBlock {
  daemon::ScopeAmbiguity census;
  std::string semantics;
};

struct ImportPageRecord {
  std::vector<daemon::ImportRow> results;
  std::uint64_t total = 0;
  std::optional<std::string> next_cursor;
  std::optional<ScopeAmbiguityBlock> scope_ambiguity;     // omitted when absent
  std::optional<std::string> scope_ambiguity_unavailable;  // omitted when absent
};

// `key` ("imports" or "importers") and the page into the caller's open
// object; null given no page.
void write_import_rows(CompactWriter& w, std::string_view key, const ImportPageRecord* page);

}  // namespace vossik::mcp_server
