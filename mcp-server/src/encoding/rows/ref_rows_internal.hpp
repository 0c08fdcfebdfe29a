// Reference rows as tool replies write them: the detailed row with every
// member of the daemon's record, and the concise row, which drops columns,
// snippet, roles, qualifier, the name assertion, and the resolver
// provenance of rows whose influence is absent or "builtin_only".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "encoding/reply/compact_writer_internal.hpp"
#include "vossik/daemon/records/ref_records.hpp"

namespace vossik::mcp_server {

using daemon::RefInfluence;
using daemon::RefRow;

struct ConciseRefRow {
  std::string file;
  std::uint32_t line = 0;
  std::string kind;
  std::string name;
  std::optional<std::int64_t> target_id;
  std::string resolution;
  std::optional<bool> in_test;
  std::optional<std::string> resolved_by;
  std::optional<RefInfluence> influence;
};

ConciseRefRow ref_reply_row(RefRow row);
std::vector<ConciseRefRow> ref_rows_to_reply_rows(std::vector<RefRow> rows);

void serialize_ref_row(CompactWriter& w, const RefRow& row);
void serialize_ref_row_concise(CompactWriter& w, const ConciseRefRow& row);
// The member `results`.
void write_ref_results(CompactWriter& w, const std::vector<RefRow>& rows);
void write_ref_results_concise(CompactWriter& w, const std::vector<ConciseRefRow>& rows);

}  // namespace vossik::mcp_server
