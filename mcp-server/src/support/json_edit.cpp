#include "support/json_edit_internal.hpp"

#include <string>

namespace vossik::mcp_server {

bool erase_moving_last(nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto found = object.find(std::string(key));
  if (found == object.end()) return false;
  const std::size_t size = object.size();
  const auto removed = static_cast<std::size_t>(std::distance(object.begin(), found));
  if (removed + 1 == size) {
    object.erase(found);
    return true;
  }
  // The members are kept in a vector whose keys cannot be reassigned: build
  // the new order once.
  nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
  auto last = std::prev(object.end());
  std::size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    if (i + 1 == size) break;
    if (i == removed) rebuilt[last.key()] = std::move(last.value());
    else rebuilt[it.key()] = std::move(it.value());
  }
  object = std::move(rebuilt);
  return true;
}

}  // namespace vossik::mcp_server
