// A list of texts as a JSON value, for replies that are bare lists.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::daemon::wire {

inline nlohmann::ordered_json text_list(const std::vector<std::string>& values) { return wire_json(values); }

}  // namespace vossik::daemon::wire
