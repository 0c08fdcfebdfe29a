// Removing a member of an insertion-ordered reply object the way every
// reply edit does: the object's last member moves into the freed place (so
// the order of the other members is not kept, by design of the formats).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vossik::mcp_server {

// True when `key` was present. A non-object is left alone.
bool erase_moving_last(nlohmann::ordered_json& object, std::string_view key);

}  // namespace vossik::mcp_server
