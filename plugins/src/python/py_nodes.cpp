/*
 * Reads a node's last named child, and all its children with their field names, giving a null node
 * or an empty list when there is nothing to read.
 */
#include "python/py_nodes_internal.hpp"

namespace vossik::plugins::python {

TSNode last_named(TSNode n) {
  if (ts_node_is_null(n)) return TSNode{};
  const uint32_t count = ts_node_named_child_count(n);
  if (count == 0) return TSNode{};
  // Indexed access rescans the children, so it serves short lists only; longer ones are read once
  // through node_named_children.
  if (count <= 8) return ts_node_named_child(n, count - 1);
  const std::vector<TSNode> kids = node_named_children(n);
  return kids.empty() ? TSNode{} : kids.back();
}

std::vector<FieldChild> children_with_fields(TSNode n) {
  std::vector<FieldChild> out;
  if (ts_node_is_null(n) || ts_node_child_count(n) == 0) return out;
  TSTreeCursor c = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&c)) {
    do {
      const char* f = ts_tree_cursor_current_field_name(&c);
      out.push_back(FieldChild{ts_tree_cursor_current_node(&c), f ? std::string_view(f) : std::string_view{}});
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
  return out;
}

}  // namespace vossik::plugins::python
