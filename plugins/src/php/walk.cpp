// PHP walk: declarations become symbols, and every node kind with facts of its
// own hands them to its emitter before the node's children are visited.
#include <string>

#include "php/php_walker_internal.hpp"
#include "core/walkers_internal.hpp"

namespace vossik::plugins {

namespace php {

// A missing node and a text of nothing but white space both come back as nullopt, so a caller can
// store the result straight into an optional signature without a test of its own.
std::optional<std::string> trimmed_nonempty(const ExtractContext& ctx, std::optional<TSNode> node) {
  if (!node) return std::nullopt;
  const std::string_view t = ctx.trimmed_of(*node);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The text of a `name` child is taken as it is. Without one, the node's own text loses each
// leading `$`, so `$$row` gives `row`. A text made up of nothing but `$` ends up empty and gives
// nullopt, which callers take as "no symbol".
std::optional<std::string> variable_name_text(TSNode node, std::string_view source) {
  std::string_view name;
  if (const auto inner = first_named_child_of_kind(node, "name")) {
    name = node_text(*inner, source).value_or("");
  } else {
    name = node_text(node, source).value_or("");
    while (!name.empty() && name.front() == '$') name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

namespace {

// "method" under a class, trait or interface; "function" anywhere else.
std::string_view function_kind(const ExtractContext& ctx, std::optional<std::size_t> parent) {
  // The nearest enclosing symbol alone decides. A function defined inside a method body has that
  // method as its parent, not the class, and so stays a "function".
  if (parent && *parent < ctx.symbols.size()) {
    const std::string& k = ctx.symbols[*parent].kind;
    if (k == "class" || k == "trait" || k == "interface") return "method";
  }
  return "function";
}

// One declaration can hold several elements: `private int $a, $b;` makes two fields, `a` and `b`,
// that share the type text and the visibility while each keeps the span of its own element.
void property_declaration(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent) {
  const Visibility visibility = php_member_visibility(ctx.source, path.node);
  const std::optional<std::string> type_text = trimmed_nonempty(ctx, child_by_field(path.node, "type"));
  bool doc_taken = false;
  for (TSNode element : node_named_children(path.node)) {
    if (!kind_is(element, "property_element")) continue;
    const auto variable = first_named_child_of_kind(element, "variable_name");
    if (!variable) continue;
    auto name = variable_name_text(*variable, ctx.source);
    if (!name) continue;
    RawSymbol symbol;
    symbol.parent = parent;
    symbol.name = std::move(*name);
    symbol.kind = "field";
    symbol.signature = type_text;
    symbol.set_span(ctx.span(element));
    symbol.visibility = visibility;
    // The doc comment goes to the first element that really yields a symbol, so an element skipped
    // above does not use it up. The flag is set even when no comment is found, which keeps the
    // lookup to one per declaration.
    if (!doc_taken) {
      doc_taken = true;
      if (const auto doc = leading_doc_comment(path, ctx.source, php_doc_style())) {
        symbol.doc_start_line = ts_node_start_point(*doc).row + 1;
      }
    }
    ctx.push_symbol_record(std::move(symbol));
  }
}

// A promoted constructor-style parameter is a field of the method's class.
void promoted_property(ExtractContext& ctx, TSNode node, std::optional<std::size_t> parent) {
  // The walk hands a method's own index to its children as their parent, so here `parent` is the
  // method and the class is one step further up. For `__construct(private int $id)` the field `id`
  // is therefore attached to the class, beside its declared properties.
  if (!parent || *parent >= ctx.symbols.size()) return;
  const RawSymbol& method = ctx.symbols[*parent];
  if (method.kind != "method" || !method.parent) return;
  // Copied out while `method` is still good: that reference points into the symbol list, which can
  // move once a record is pushed, so nothing may read it after the push.
  const std::optional<std::size_t> owner = method.parent;
  const auto name_node = child_by_field(node, "name");
  if (!name_node) return;
  auto name = variable_name_text(*name_node, ctx.source);
  if (!name) return;
  RawSymbol symbol;
  symbol.parent = owner;
  symbol.name = std::move(*name);
  symbol.kind = "field";
  symbol.signature = trimmed_nonempty(ctx, child_by_field(node, "type"));
  symbol.set_span(ctx.span(node));
  symbol.visibility = php_member_visibility(ctx.source, node);
  ctx.push_symbol_record(std::move(symbol));
}

void return_type_refs(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (const auto rt = child_by_field(node, "return_type")) type_refs_in_position(ctx, *rt, depth);
}

bool is_instanceof_text(std::string_view source, TSNode node) {
  return node_text(node, source).value_or("") == "instanceof";
}

}  // namespace
}  // namespace php

// Only the word `private` narrows a member to File. `protected`, `public`, a member with no
// modifier and declarations of other kinds all count as Exported.
Visibility php_member_visibility(std::string_view source, TSNode declaration) {
  const std::string_view kind = node_kind(declaration);
  if (kind != "method_declaration" && kind != "property_declaration" &&
      kind != "property_promotion_parameter") {
    return Visibility::Exported;
  }
  const auto modifier = first_child_of_kind(declaration, "visibility_modifier");
  if (!modifier) return Visibility::Exported;
  const std::string_view word = trim_white_space(node_text(*modifier, source).value_or(""));
  return word == "private" ? Visibility::File : Visibility::Exported;
}

void php_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent,
                    unsigned depth) {
  using namespace php;
  // Bounds the recursion: a node below the limit is dropped together with its whole subtree,
  // without an error.
  if (depth > kMaxWalkDepth) return;
  const TSNode node = path.node;
  const std::string_view kind = path.kind();
  // Stays empty when the node declares nothing or its declaration could not be pushed. The
  // children then keep the parent this call was given.
  std::optional<std::size_t> declared;

  if (kind == "namespace_definition") {
    // The module becomes the parent of nodes inside this one. Statements that stand beside it in
    // the tree, rather than within it, keep the outer parent.
    declared = php_push_declaration(ctx, path, "module", parent);
  } else if (kind == "class_declaration") {
    declared = php_push_declaration(ctx, path, "class", parent);
    supertype_refs(ctx, node, depth);
  } else if (kind == "interface_declaration") {
    declared = php_push_declaration(ctx, path, "interface", parent);
    supertype_refs(ctx, node, depth);
  } else if (kind == "enum_declaration") {
    declared = php_push_declaration(ctx, path, "enum", parent);
    supertype_refs(ctx, node, depth);
  } else if (kind == "trait_declaration") {
    declared = php_push_declaration(ctx, path, "trait", parent);
  } else if (kind == "method_declaration") {
    declared = php_push_declaration(ctx, path, "method", parent);
    return_type_refs(ctx, node, depth);
  } else if (kind == "function_definition") {
    declared = php_push_declaration(ctx, path, function_kind(ctx, parent), parent);
    return_type_refs(ctx, node, depth);
  } else if (kind == "property_declaration") {
    if (const auto type = child_by_field(node, "type")) type_refs_in_position(ctx, *type, depth);
    property_declaration(ctx, path, parent);
  } else if (kind == "property_promotion_parameter") {
    promoted_property(ctx, node, parent);
  } else if (kind == "simple_parameter") {
    if (const auto type = child_by_field(node, "type")) type_refs_in_position(ctx, *type, depth);
    parameter_binding(ctx, path);
  } else if (kind == "catch_clause") {
    if (const auto type = child_by_field(node, "type")) {
      // `catch (A | B $e)` lists its types in one node, so each member gets a type walk of its
      // own, one level deeper than a single type would.
      if (kind_is(*type, "type_list")) {
        for (TSNode member : node_named_children(*type)) type_refs_in_position(ctx, member, depth + 1);
      } else {
        type_refs_in_position(ctx, *type, depth);
      }
    }
  } else if (kind == "binary_expression") {
    const auto op = child_by_field(node, "operator");
    // In `$x instanceof Foo` the right operand stands in type position. Operands of other
    // operators get no treatment here and are reached through the plain descent below.
    if (op && is_instanceof_text(ctx.source, *op)) {
      if (const auto right = child_by_field(node, "right")) type_refs_in_position(ctx, *right, depth + 1);
    }
  } else if (kind == "object_creation_expression") {
    object_creation_refs(ctx, node, depth);
  } else if (kind == "function_call_expression") {
    function_call_ref(ctx, node);
  } else if (kind == "member_call_expression") {
    member_call_ref(ctx, node);
  } else if (kind == "scoped_call_expression") {
    scoped_call_ref(ctx, node);
  } else if (kind == "member_access_expression" || kind == "nullsafe_member_access_expression") {
    member_access_ref(ctx, path);
  } else if (kind == "scoped_property_access_expression") {
    static_property_access(ctx, path);
  } else if (kind == "assignment_expression") {
    assignment_bindings(ctx, node);
  } else if (kind == "foreach_statement") {
    const auto body = child_by_field(node, "body");
    // In `foreach ($rows as $k => $v) { ... }` the first named child, `$rows`, is read rather than
    // bound, and the body holds statements. What lies between them is the loop target, the part
    // that goes to the binding code.
    bool first = true;
    for (TSNode child : node_named_children(node)) {
      if (first) {
        first = false;  // the iterated expression
        continue;
      }
      if (body && same_node(child, *body)) continue;
      destructure_bindings(ctx, child, 0);
    }
  } else if (kind == "anonymous_function_use_clause") {
    for (TSNode child : node_named_children(node)) destructure_bindings(ctx, child, 0);
  } else if (kind == "use_declaration") {
    trait_use_refs(ctx, node, depth);
  } else if (kind == "namespace_use_declaration") {
    use_declaration(ctx, node);
    // Ends the visit here: the statement was handled as a whole, and its children are not walked.
    return;
  }

  // The optional is tested, not the number in it, so a declaration at index 0 still becomes the
  // parent of its children.
  const std::optional<std::size_t> inner = declared ? declared : parent;
  for_each_child(path, [&](const NodePath& child) { php_visit_node(ctx, child, inner, depth + 1); });
}

}  // namespace vossik::plugins
