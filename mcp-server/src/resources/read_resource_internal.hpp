// `resources/read` for one URI: route the primary project, recognise the
// URI, build the text, attach the reply blocks to a JSON document, apply the
// size cap. Returns the read result or the MCP error.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/index_server_internal.hpp"
#include "server/session_internal.hpp"

namespace vossik::mcp_server {

Answer read_resource_uri(const IndexServer& server, std::string_view uri);

// The two blocks every JSON resource ends with, computed by the same
// operations as a tool reply's: `evidence_gaps` (only when the census yields
// one) and `answer_provenance`.
struct ResourceReplyBlocks {
  std::optional<nlohmann::ordered_json> evidence_gaps;
  std::optional<nlohmann::ordered_json> answer_provenance;
};
ResourceReplyBlocks resource_reply_blocks(const IndexServer& server, std::string_view uri,
                                          const nlohmann::ordered_json& document);

}  // namespace vossik::mcp_server
