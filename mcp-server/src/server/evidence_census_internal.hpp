// The evidence-gaps census of one reply: which symbols the call was about
// (its arguments and the reply's `resolved_symbol`), what each fan-out
// project reports as partially extracted sources, and what the routed
// project says about those symbols' name-fallback counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/evidence_gaps/evidence_gaps_builder_internal.hpp"
#include "encoding/reply/reply_text_scan_internal.hpp"
#include "main/index_server_internal.hpp"

namespace vossik::mcp_server {

// At most this many symbols are looked up per census.
inline constexpr std::size_t kCensusSymbolLimit = 25;

// The ids of `symbol_id`, `symbol_ids`, `id`, `from` and `to` (integers in
// the signed 64-bit range, decimal texts, lists of either), ascending,
// without repeats.
std::vector<std::int64_t> census_argument_ids(const Json* arguments);

// Asks every fan-out target for its partial sources, then the routed project
// (none: "primary") for the first 25 `ids`. Cannot fail: a failing project
// is listed as unmeasured, a failing lookup skipped.
EvidenceCensusInput collect_partial_source_census(const IndexServer& server, const std::vector<std::int64_t>& ids,
                                                  const std::optional<std::string>& project);

// The `evidence_gaps` value for a reply, or none. May rewrite the reply's
// `reasons` (a verdict resting on incomplete evidence is downgraded).
std::optional<EvidenceGaps> evidence_gaps_census(const IndexServer& server, std::string_view tool, Json& reply,
                                                 const Json* arguments);

// The same for a reply still in its text, which `scan` read; for a text
// without top-level `reasons` (it is never rewritten).
std::optional<EvidenceGaps> evidence_gaps_census_of_text(const IndexServer& server, std::string_view tool,
                                                         std::string_view text, const ReplyTextScan& scan,
                                                         const Json* arguments);

// The `evidence_gaps` value of a reply that is not a tool call's (a JSON
// resource): the census of `object` written as JSON; none when there is
// nothing to disclose or it cannot be written.
std::optional<Json> evidence_gaps_for_reply(const IndexServer& server, std::string_view origin, const Json& object);

}  // namespace vossik::mcp_server
