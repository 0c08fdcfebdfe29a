/*
 * Holds the fixed catalogue of documentation topics and looks entries up by slug. Each row pairs a
 * slug, a title and a one-line summary with Markdown text returned by an accessor from the
 * embedded docs header. Lookups walk the same table that callers can list, so a topic that is
 * listed can also be found.
 */
#include "vossik/core/docs_topics.hpp"

#include <array>

#include "docs/embedded_docs_internal.hpp"

namespace vossik::core {

std::span<const DocTopic> docs_table() {
  // Built on the first call, which is when the accessors run. The count must follow the rows: too
  // many rows fail to compile, while too few leave blank topics at the end.
  static const std::array<DocTopic, 11> table{{
      {"ref-kinds", "Reference kinds",
       "the complete ref-kind taxonomy and the language-conditional type/member_access split",
       embedded::doc_ref_kinds()},
      {"resolver-degradation", "Resolver degradation",
       "the three-state budget disclosure and how to clear it", embedded::doc_resolver_degradation()},
      {"cursors", "Pagination cursors", "fan-out vs single-project cursor rules", embedded::doc_cursors()},
      {"reason-codes", "Reason codes",
       "the hub: how to read the catalogue, the five vocabularies, and the Coverage family",
       embedded::doc_reason_codes()},
      {"extraction-codes", "Extraction and fact-validation codes",
       "what a sandboxed extractor may say, and what this host says back about its facts",
       embedded::doc_extraction_codes()},
      {"code-inventories", "Code inventories",
       "the codes nothing here produces: owed, retired, declared-unwritten", embedded::doc_code_inventories()},
      {"refusal-codes", "Refusal codes",
       "every code that refuses an install: the package, its signature, and the publisher trust store",
       embedded::doc_refusal_codes()},
      {"runtime-codes", "Runtime, confirmation and conformance codes",
       "every code that refuses a dispatch rather than an install", embedded::doc_runtime_codes()},
      {"answer-provenance", "Answer provenance", "which build answered, and which tree state it had read",
       embedded::doc_answer_provenance()},
      {"activation-offers", "Activation offers",
       "why an offered plugin package will not be enabled silently", embedded::doc_activation_offers()},
      {"envelope", "Reply envelope",
       "what `envelope: \"minimal\"` drops, what it keeps, and what it saves", embedded::doc_envelope()},
  }};
  // The returned span stays valid because the array is static.
  return table;
}

// The match is exact, and an unknown slug gives null. The pointer refers into the static table, so
// callers must not free it.
const DocTopic* find_doc_topic(std::string_view slug) {
  for (const DocTopic& topic : docs_table())
    if (topic.slug == slug) return &topic;
  return nullptr;
}

}  // namespace vossik::core
