// The replies of `list_files` and `index_coverage`, written member by member
// by the compact writer in their fixed order: `next_cursor` and
// `extraction_diagnostics` are written as null when absent, every other
// optional member is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"

namespace vossik::mcp_server {

// One listed file. A row carries `symbols` or `symbols_unmeasured`, and
// `lines` with `bytes` or `disk_unmeasured`; the writer writes what is set.
struct ListedFile {
  std::string path;
  std::string lang;
  std::string indexed_as;  // "code" or "text"
  std::optional<std::int64_t> symbols;
  std::optional<std::string> symbols_unmeasured;
  std::optional<std::uint32_t> lines;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> disk_unmeasured;
};

struct NotIndexedFile {
  std::string path;
  std::string reason;
};

struct NotIndexedScan {
  std::string directory;
  bool entries_capped = false;
  bool truncated = false;
};

struct ListFilesReply {
  std::vector<ListedFile> results;
  std::uint64_t total = 0;
  std::optional<std::string> next_cursor;
  std::optional<std::vector<NotIndexedFile>> not_indexed;
  std::optional<NotIndexedScan> not_indexed_scan;
  std::optional<std::string> not_indexed_unmeasured;
};

struct CoverageProof {
  std::optional<std::string> at;
  std::optional<std::string> detail;
};

struct CoverageVerdict {
  std::string path;
  std::string project;
  std::string verdict;
  std::string reason;
  std::string stage;
  std::optional<CoverageProof> proof;
  std::optional<std::string> indexed_as;
  std::optional<bool> stale;
  std::optional<std::string> freshness_evidence;
  std::optional<std::string> claimed_by;
  std::vector<std::string> coverage_reasons;
  std::optional<std::string> eligibility_source;
  std::string coverage_semantics;
  std::optional<std::vector<std::string>> extraction_diagnostics;
  std::string extraction_semantics;
  std::string hint;
};

std::string write_list_files_reply(const ListFilesReply& reply);
std::string write_index_coverage_reply(const CoverageVerdict& reply);

// The written text as the tool result (-32603 "serialize: ..." when it
// cannot be sent).
ToolReply list_files_reply(const ListFilesReply& reply);
ToolReply index_coverage_reply(const CoverageVerdict& reply);

}  // namespace vossik::mcp_server
