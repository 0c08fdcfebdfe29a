/*
 * Computes the closing blocks for a resource document and leaves attaching them to the caller.
 */
#include "resources/read_resource_internal.hpp"
#include "server/answer_provenance_internal.hpp"
#include "server/evidence_census_internal.hpp"

namespace vossik::mcp_server {

ResourceReplyBlocks resource_reply_blocks(const IndexServer& server, std::string_view uri,
                                          const nlohmann::ordered_json& document) {
  ResourceReplyBlocks blocks;
  // A document that already has `evidence_gaps` keeps its own; the block stays empty so that it is
  // not replaced.
  if (!document.contains("evidence_gaps")) blocks.evidence_gaps = evidence_gaps_for_reply(server, uri, document);
  blocks.answer_provenance = build_answer_provenance(server);
  return blocks;
}

}  // namespace vossik::mcp_server
