// What a reference page or a refactoring answer can be trusted for: the
// `confidence` block of every reference page, the test references a filter
// hid, and the member census of a type target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/reply/compact_writer_internal.hpp"
#include "vossik/daemon/records/ref_records.hpp"

namespace vossik::mcp_server {

struct CallGraphConfidence {
  std::string graph_semantics;
  std::string counts_scope;
  std::uint64_t page_rows = 0;
  std::uint64_t page_resolved = 0;
  std::optional<std::uint64_t> page_name_fallback;
  std::optional<std::uint64_t> symbol_unresolved_calls;
  std::optional<std::uint64_t> symbol_shape_excluded_refs;
  std::optional<std::string> symbol_shape_excluded_semantics;
  std::optional<std::string> symbol_shape_excluded_unavailable;
  bool authoritative_for_refactor = false;
  std::string verification;
};

struct ExcludedTestRefs {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> resolved;
  std::optional<std::uint64_t> name_fallback;
  std::optional<std::string> breakdown;
};

struct MemberCallers {
  std::optional<std::int64_t> id;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::uint64_t direct_callers = 0;
};

struct MemberCensus {
  std::string kind;
  std::uint64_t declarations_counted = 0;
  std::uint64_t member_count = 0;
  std::uint64_t members_with_callers_total = 0;
  std::vector<MemberCallers> members_with_callers;
  bool members_complete = true;
  std::optional<std::string> members_unmeasured;
  std::string semantics;
};

// Each writes its member; given none it writes the member with null.
void write_call_graph_confidence(CompactWriter& w, const CallGraphConfidence& block);
void write_excluded_test_refs(CompactWriter& w, const ExcludedTestRefs* block);
void write_member_census(CompactWriter& w, const MemberCensus* census);

}  // namespace vossik::mcp_server
