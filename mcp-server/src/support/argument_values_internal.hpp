// The three argument values that take more than one JSON shape. Each is a
// type of its own, so a record member's type alone says how it is decoded.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossik::mcp_server {

// A query given as one text or as a list of texts.
using QueryInput = std::variant<std::string, std::vector<std::string>>;

// A symbol given as its integer id or as text; an id arrives as its decimal
// text, so `42` and `"42"` read the same.
struct SymbolIdOrString {
  std::string text;
};

// What `read_code` reads: one target (an id arrives as its decimal text), or
// a list of targets kept as the values given, judged one by one later.
using ReadTarget = std::variant<std::string, std::vector<nlohmann::ordered_json>>;

}  // namespace vossik::mcp_server
