// The documentation topics compiled into the programs: long reference
// material that stays out of the tool descriptions and is served as the
// resources `vossik://docs/<slug>`. `reason-codes` is the hub of the code
// catalogue; the code topics point back to it.
#pragma once

#include <span>
#include <string_view>

namespace vossik::core {

struct DocTopic {
  std::string_view slug;         // the topic name in the URI
  std::string_view title;
  std::string_view description;  // one line
  std::string_view content;      // Markdown, opening with its level-1 heading
};

// The eleven topics, in table order.
std::span<const DocTopic> docs_table();
// The topic whose slug equals `slug` byte for byte, or null.
const DocTopic* find_doc_topic(std::string_view slug);

}  // namespace vossik::core
