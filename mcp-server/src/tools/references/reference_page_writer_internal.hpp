// One reference page as the three reference tools write it; each tool
// fills the members it has, in its own order of the shared table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "encoding/disclosures/trust_blocks_internal.hpp"
#include "encoding/rows/ref_rows_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/references/reference_pages_internal.hpp"

namespace vossik::mcp_server {

struct ReferencePage {
  ReferenceTool tool = ReferenceTool::find_references;
  ResponseFormat format = ResponseFormat::detailed;
  std::vector<RefRow> rows;
  std::optional<RefRow> definition;
  std::uint64_t total = 0;
  std::optional<MemberCensus> census;
  std::optional<std::uint64_t> total_resolved;
  std::optional<std::string> total_resolved_unavailable;
  ProvenanceDisclosures provenance;
  bool provenance_omitted = false;
  std::optional<std::string> zero_unmeasured;
  std::optional<std::string> next_cursor;
  std::optional<std::uint64_t> unresolved_count;
  std::optional<ExcludedTestRefs> excluded_test_refs;
  std::optional<std::uint64_t> excluded_by_resolution;
  CallGraphConfidence confidence;
  // The resolution the page's snapshot waits for, and the project it is of:
  // written as that project's `index_freshness` entry.
  std::optional<daemon::ResolutionPending> pending;
  std::string project;
};

// The reply text, members in the tool's order; concise pages convert their
// rows first.
std::string write_reference_page(ReferencePage page);

}  // namespace vossik::mcp_server
