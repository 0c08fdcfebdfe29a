// Two blocks that say a reply is not what it looks like: why a search came
// back empty (`empty_population`), and how an outline page was shrunk to its
// token budget (`degraded`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/reply/compact_writer_internal.hpp"
#include "encoding/reply/tool_reply_internal.hpp"

namespace vossik::mcp_server {

struct FilterImpact {
  std::string arg;
  std::string value;
  std::optional<std::uint64_t> total_without;  // omitted when not measured
  bool alone_emptied_the_result = false;
};

struct SearchedRoot {
  std::string project;
  std::string root;
  std::optional<std::uint64_t> other_checkouts;
  std::optional<std::string> other_checkouts_unmeasured;
};

struct UnsearchedRoots {
  std::vector<SearchedRoot> searched_roots;
  std::string note;
};

struct EmptyPopulation {
  std::string basis;  // "filtered" or "measured"
  std::uint64_t unfiltered_total = 0;
  std::vector<FilterImpact> filters;  // omitted when empty
  std::optional<UnsearchedRoots> unsearched;
  std::string note;
};

struct DegradedOutput {
  std::string from;
  std::string to;
  std::uint64_t would_have_been_tokens = 0;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t budget_tokens = 0;
  std::vector<std::string> dropped_fields;
  std::uint64_t dropped_rows = 0;
  std::string recover;
};

// The member `empty_population` (null when given none, a case no caller uses).
void write_empty_population(CompactWriter& w, const EmptyPopulation* block);
// The same object as a value, for the `ToolError` form.
Json empty_population_to_json(const EmptyPopulation& block);
// The member `degraded`.
void write_degraded_output(CompactWriter& w, const DegradedOutput* block);

}  // namespace vossik::mcp_server
