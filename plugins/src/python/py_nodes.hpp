// Node accessors for the Python passes that return a null node instead of an
// optional, so the many "field missing: skip" rules read plainly. Children
// are read through a tree cursor (core's node_children); ts_node_child(i)
// and the sibling calls rescan in this runtime.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::python {

inline bool is_null(TSNode n) { return ts_node_is_null(n); }

inline bool is_kind(TSNode n, std::string_view k) {
  return !ts_node_is_null(n) && node_kind(n) == k;
}

// The child in the field, or a null node.
inline TSNode field(TSNode n, std::string_view name) {
  if (ts_node_is_null(n)) return TSNode{};
  return ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
}

// First named child, or a null node.
inline TSNode first_named(TSNode n) {
  if (ts_node_is_null(n) || ts_node_named_child_count(n) == 0) return TSNode{};
  return ts_node_named_child(n, 0);
}

// Last named child, or a null node.
TSNode last_named(TSNode n);

// One child with the name of the field it fills (empty when none).
struct FieldChild {
  TSNode node;
  std::string_view field;
};

// Every child of `n` (named and anonymous) in order, with its field name.
std::vector<FieldChild> children_with_fields(TSNode n);

// The node's text, or "" when it is null or not valid UTF-8.
inline std::string_view text_or_empty(TSNode n, std::string_view source) {
  if (ts_node_is_null(n)) return {};
  return node_text(n, source).value_or(std::string_view{});
}

}  // namespace vossik::plugins::python
