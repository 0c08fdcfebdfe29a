// The `evidence_gaps` record: which extraction gaps, unmeasured projects,
// unmeasurable symbols and unfollowed same-name references an answer rests
// on. Sparse: a key is written only when it has something to say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

struct ProjectPartialSource {
  std::string path;
  std::string project;
  std::vector<std::string> diagnostics;
};

struct UnmeasuredSymbol {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string kind;
  std::string reason;
};

struct NameFallbackSymbol {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string kind;
  std::uint64_t count = 0;
};

struct PartialSourceCensus {
  std::optional<std::vector<ProjectPartialSource>> sources;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> cap;
  std::optional<bool> truncated;
  std::vector<std::string> unmeasured;
  std::string semantics;
};

struct ReasonDowngrade {
  std::string tool;
  std::vector<std::string> removed_reasons;
  std::string added_reason;
};

struct EvidenceGaps {
  std::optional<std::vector<ProjectPartialSource>> partial_sources;
  std::optional<std::uint64_t> partial_sources_in_index;
  bool partial_sources_truncated = false;
  std::vector<std::string> partial_sources_unmeasured;
  std::vector<UnmeasuredSymbol> unmeasured_population;
  bool unmeasured_population_probe_capped = false;
  std::vector<NameFallbackSymbol> unfollowed_name_fallback;
  std::optional<PartialSourceCensus> partial_source_census;
  std::optional<ReasonDowngrade> downgraded;
  std::string semantics;
};

// The record's object (the caller puts it under `evidence_gaps`).
Result<Json> partial_sources_to_json(const EvidenceGaps& record);

// The shared row encoder: `key` with an array of partial-source rows.
void insert_partial_source_rows(Json& object, const char* key, const std::vector<ProjectPartialSource>& rows);

}  // namespace vossik::mcp_server
