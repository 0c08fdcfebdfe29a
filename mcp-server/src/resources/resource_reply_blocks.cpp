#include "encoding/evidence_gaps_internal.hpp"
#include "resources/read_resource_internal.hpp"
#include "server/answer_provenance_internal.hpp"
#include "server/evidence_census_internal.hpp"

namespace vossik::mcp_server {

ResourceReplyBlocks resource_reply_blocks(const IndexServer& server, std::string_view uri,
                                          const nlohmann::ordered_json& document) {
  ResourceReplyBlocks blocks;
  if (!document.contains("evidence_gaps")) {
    nlohmann::ordered_json copy = document;
    if (auto census = evidence_gaps_census(server, uri, copy, nullptr)) {
      if (auto value = partial_sources_to_json(*census); value.ok()) blocks.evidence_gaps = std::move(value).value();
    }
  }
  blocks.answer_provenance = build_answer_provenance(server);
  return blocks;
}

}  // namespace vossik::mcp_server
