/*
 * Gives each tool an `envelope` string property in its input schema, overwriting one already there
 * and skipping tools whose schema has no `properties` object.
 */
#include "main/index_server_internal.hpp"

namespace vossik::mcp_server {

void add_envelope_property(std::vector<ToolEntry>& tools) {
  for (ToolEntry& tool : tools) {
    auto properties = tool.input_schema.find("properties");
    if (properties == tool.input_schema.end() || !properties->is_object()) continue;
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["type"] = "string";
    (*properties)["envelope"] = std::move(envelope);
  }
}

}  // namespace vossik::mcp_server
