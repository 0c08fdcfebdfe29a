// C# bindings (parameters, locals, loop variables, deconstructions, plain
// assignments) and using directives.
#include <string>
#include <utility>

#include "csharp/csharp_walker_internal.hpp"

namespace vossik::plugins::csharp {

namespace {
// pattern_bindings works at depths 0 to 6 and drops what lies deeper. Where each element sits in
// an argument node, one tuple level costs two steps: in `((a, b), c)` the outer tuple is 0, its
// argument 1, the inner tuple 2, its argument 3 and `a` 4.
constexpr unsigned kPatternDepth = 7;

// The result borrows from `s`, so the string must stay alive until the push that takes the view
// has returned.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

// `Store s` binds `s` with qualifier "Store" under any owner. `int n` has no base name, since
// type_base_name gives none for predefined types, so it takes the same path as an untyped
// parameter.
void parameter_binding(ExtractContext& ctx, const NodePath& parameter) {
  const auto name = child_by_field(parameter.node, "name");
  if (!name || !is_identifier(*name)) return;
  std::optional<std::string> qualifier;
  if (const auto type = child_by_field(parameter.node, "type")) qualifier = type_base_name(ctx, type);
  if (!qualifier) {
    // Untyped or unnamed-type parameters bind only in lambdas, local
    // functions and anonymous methods.
    const NodePath* list = parameter.parent;
    // The list is one step up and the function two, so a missing link at either step ends in no
    // binding.
    const NodePath* owner = list ? list->parent : nullptr;
    if (owner == nullptr || !is_function_scope_node(owner->node)) return;
  }
  ctx.push_binding_ref(*name, view(qualifier));
}

// One declared type serves all declarators: `Store a, b;` gives two bindings, both qualified by
// "Store".
void local_variable_bindings(ExtractContext& ctx, TSNode declaration) {
  const auto type = child_by_field(declaration, "type");
  for (TSNode d : node_named_children(declaration)) {
    if (!kind_is(d, "variable_declarator")) continue;
    const auto name = child_by_field(d, "name");
    if (!name) {
      // A deconstruction such as `var (a, b) = pair;` has a tuple pattern in place of a name, and
      // its names bind without a qualifier.
      if (const auto tuple = first_named_child_of_kind(d, "tuple_pattern")) pattern_bindings(ctx, *tuple, 0);
      continue;
    }
    if (!is_identifier(*name)) continue;
    std::optional<std::string> qualifier;
    // `var` says nothing about the type, so the initializer is asked next: `var s = new Store();`
    // still gives "Store".
    if (type && !kind_is(*type, "implicit_type")) qualifier = type_base_name(ctx, type);
    if (!qualifier) {
      if (const auto creation = first_named_child_of_kind(d, "object_creation_expression")) {
        qualifier = type_base_name(ctx, child_by_field(*creation, "type"));
      }
    }
    if (qualifier) {
      ctx.push_binding_ref(*name, view(qualifier));
      continue;
    }
    // Without a type name only an initialised local is a binding.
    bool has_initializer = false;
    // Any named child besides the name counts as an initializer, so `int n = 5;` binds `n` without
    // a qualifier and `int n;` binds nothing.
    for (TSNode c : node_named_children(d)) has_initializer = has_initializer || !same_node(c, *name);
    if (has_initializer) ctx.push_binding_ref(*name, std::nullopt);
  }
}

void pattern_bindings(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (depth >= kPatternDepth) return;
  const std::string_view kind = node_kind(node);
  if (kind == "identifier") {
    ctx.push_binding_ref(node, std::nullopt);
  } else if (kind == "argument" || kind == "tuple_pattern" || kind == "tuple_expression" ||
             kind == "parenthesized_variable_designation") {
    for (TSNode c : node_named_children(node)) pattern_bindings(ctx, c, depth + 1);
  } else if (kind == "declaration_expression") {
    // Only the name is followed, so the type written in `(Store a, var b) = pair` does not become
    // a qualifier.
    if (const auto name = child_by_field(node, "name")) pattern_bindings(ctx, *name, depth + 1);
  }
}

// Only an assignment that is a whole statement counts. In `a = b = c;` the inner assignment has
// another assignment as its parent and is passed over.
void assignment_bindings(ExtractContext& ctx, const NodePath& assignment) {
  const NodePath* statement = assignment.parent;
  if (statement == nullptr || statement->kind() != "expression_statement") return;
  // Accessor bodies and object/with initializers introduce no locals.
  const NodePath* above = statement->parent;
  // Four ancestors are checked, starting with the statement's parent. For `set { if (c) { x = 1; }
  // }` they are block, if statement, block and accessor, so the accessor is found on the last
  // step.
  for (int level = 0; level < 4 && above != nullptr; ++level, above = above->parent) {
    const std::string_view k = above->kind();
    if (k == "with_initializer" || k == "accessor_declaration" || k == "initializer_expression") return;
  }
  const TSNode node = assignment.node;
  if (const auto op = child_by_field(node, "operator")) {
    // Compound operators such as `+=` update an existing value and bind nothing; a node without an
    // operator field is treated as a plain `=`.
    if (ctx.trimmed_of(*op) != "=") return;
  }
  const auto left = child_by_field(node, "left");
  if (!left) return;
  if (kind_is(*left, "identifier")) {
    const auto right = child_by_field(node, "right");
    if (!right) return;
    std::optional<std::string> qualifier;
    // Only `new T(...)` reveals a type here; for any other right side the name is bound with no
    // qualifier.
    if (kind_is(*right, "object_creation_expression")) {
      if (const auto type = child_by_field(*right, "type")) qualifier = type_base_name(ctx, type);
    }
    ctx.push_binding_ref(*left, view(qualifier));
  } else if (kind_is(*left, "tuple_expression")) {
    pattern_bindings(ctx, *left, 0);
  }
}

void using_directive(ExtractContext& ctx, TSNode node) {
  // Tree-sitter rows count from 0, the recorded line from 1.
  const std::uint32_t line = ts_node_start_point(node).row + 1;
  const auto alias_node = child_by_field(node, "name");
  std::optional<std::string> alias;
  if (alias_node) {
    const std::string_view a = ctx.trimmed_of(*alias_node);
    if (!a.empty()) alias = std::string(a);
  }
  std::optional<TSNode> target;
  for (TSNode c : node_named_children(node)) {
    // In `using L = A.B;` the alias is itself an identifier and comes first, so without this test
    // it would be taken for the target.
    if (alias_node && same_node(c, *alias_node)) continue;
    const std::string_view k = node_kind(c);
    if (k == "identifier" || k == "qualified_name" || k == "alias_qualified_name" || k == "generic_name") {
      target = c;
      break;
    }
  }
  if (!target) return;
  const std::string_view module = ctx.trimmed_of(*target);
  if (module.empty()) return;
  ctx.push_import_record(ExtractedImport{std::string(module), alias, line});

  // The import record is already pushed; only an alias of a dotted name adds a reference. `using L
  // = A.B.C;` yields name "C" with qualifier "A.B".
  if (!alias || (!kind_is(*target, "qualified_name") && !kind_is(*target, "alias_qualified_name"))) return;
  const auto name = unwrap_generic_name(child_by_field(*target, "name"));
  if (!name) return;
  const std::string_view name_text = ctx.trimmed_of(*name);
  if (name_text.empty()) return;
  // Cut at the last '.' before the name's own type arguments, so that
  // `List<System.Int32>` still gives the namespace, not "...List<System".
  const std::string_view full = ctx.text_of(*target);
  // For `A.List<System.Int32>` the unwrapped name is `List`, so the head is the first 6 bytes,
  // `A.List`, and the qualifier comes out as "A".
  const std::size_t head_len = std::min<std::size_t>(ts_node_end_byte(*name) - ts_node_start_byte(*target), full.size());
  auto qualifier = text_before_pattern(trim_white_space(full.substr(0, head_len)), ".");
  if (!qualifier) return;
  ctx.push_ref(std::string(name_text), "import", std::move(qualifier), true, *name);
}

}  // namespace vossik::plugins::csharp
