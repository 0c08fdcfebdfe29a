// Rust references: calls and method calls, type-like path segments, type
// expressions, field reads and writes, struct literals and struct patterns.
#include <string>

#include "rust/rust_walker_internal.hpp"

namespace vossik::plugins::rust {

namespace {

// Depth limit for type_refs, which calls itself once per level of nesting; a node deeper than this
// adds no refs, and neither does anything below it.
constexpr unsigned kMaxTypeDepth = 512;
// Tallest receiver chain, in links, that field_access keeps as a qualifier. Each link copies the
// text of all links under it, so the cap also bounds how much text one long chain can add.
constexpr unsigned kMaxChainDepth = 512;

// `Vec`, `HashMap`, `Self`; not `T`, `FOO`, `io`.
bool is_type_like(std::string_view text) {
  // Only ASCII letters are looked at, so a name that starts with a non-ASCII capital is not
  // type-like. `HTTP2` fails as well, for want of a lower-case letter.
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') return true;
  }
  return false;
}

// Gives text for a bare receiver only: `self.run()` yields "self" and `conn.run()` yields "conn",
// while `a.b.run()` and `f().run()` yield nullopt and their method call goes out without a
// qualifier.
std::optional<std::string> receiver_text(const ExtractContext& ctx, TSNode field_expression) {
  const auto value = child_by_field(field_expression, "value");
  if (!value || !(kind_is(*value, "self") || kind_is(*value, "identifier"))) return std::nullopt;
  return std::string(ctx.text_of(*value));
}

void type_refs_children(ExtractContext& ctx, TSNode node, unsigned depth) {
  for (TSNode child : node_named_children(node)) type_refs(ctx, child, depth + 1);
}

void type_refs_field(ExtractContext& ctx, TSNode node, std::string_view field, unsigned depth) {
  if (const auto child = child_by_field(node, field)) type_refs(ctx, *child, depth + 1);
}

// Links from the node down to a `self` or identifier head, each link a
// field_expression with a named field; none for any other shape. Every link
// of a chain is visited by the walk, so heights are kept per node: a chain of
// k links costs k steps in total instead of k steps at every link.
std::optional<unsigned> self_field_chain_height(ExtractContext& ctx, TSNode node) {
  auto& heights = state(ctx).field_chain_heights;
  std::vector<TSNode> pending;
  std::optional<unsigned> height;
  for (;;) {
    // A stored nullopt counts as known too: it ends the descent and makes every pending link above
    // it fail as well.
    if (const auto known = heights.find(node.id); known != heights.end()) {
      height = known->second;
      break;
    }
    if (kind_is(node, "self") || kind_is(node, "identifier")) {
      height = 0u;
      break;
    }
    if (!kind_is(node, "field_expression")) break;
    const auto value = child_by_field(node, "value");
    if (!value) break;
    // Links are pushed outermost first, so heights must be filled in from the back. For `self.a.b`
    // pending holds [self.a.b, self.a]; the head `self` has height 0, then self.a gets 1 and
    // self.a.b gets 2.
    pending.push_back(node);
    node = *value;
  }
  // Links whose own field is not a plain name break the chain from there up.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const auto field = child_by_field(*it, "field");
    height = height && field && is_field_identifier(*field) ? std::optional<unsigned>(*height + 1) : std::nullopt;
    heights.emplace(it->id, height);
  }
  return height;
}

bool is_self_field_chain(ExtractContext& ctx, TSNode node) {
  const auto height = self_field_chain_height(ctx, node);
  // Height 0 is a valid chain (a bare `self` or identifier), so the test is for a missing height
  // and not for zero.
  return height && *height <= kMaxChainDepth;
}

bool is_function_field_of(const NodePath* parent, std::string_view kind, TSNode node) {
  // A null parent is accepted and means no match. The kind alone is not enough either: the
  // arguments of a call are also its child, so the node must be the one held in the `function`
  // field.
  if (parent == nullptr || parent->kind() != kind) return false;
  const auto function = child_by_field(parent->node, "function");
  return function && same_node(*function, node);
}

}  // namespace

// Emits at most one ref per call, placed on the callee's name. `foo(x)` gives a "call" to foo
// without qualifier, `self.run()` a "method_call" to run with qualifier "self", and `Vec::new()` a
// qualified "call" to new with qualifier "Vec".
void call_ref(ExtractContext& ctx, TSNode call) {
  auto function = child_by_field(call, "function");
  if (!function) return;
  // A turbofish call such as `foo::<u8>()` wraps its callee in a generic_function. It is unwrapped
  // here so that the branches below see the plain name, field or path inside.
  if (kind_is(*function, "generic_function")) {
    function = child_by_field(*function, "function");
    if (!function) return;
  }
  std::optional<TSNode> name_node;
  std::string_view kind = "call";
  std::optional<std::string> qualifier;
  bool qualified = false;
  const std::string_view fk = node_kind(*function);
  if (fk == "identifier") {
    name_node = function;
  } else if (fk == "field_expression") {
    name_node = child_by_field(*function, "field");
    kind = "method_call";
    qualifier = receiver_text(ctx, *function);
  } else if (fk == "scoped_identifier") {
    path_type_ref(ctx, *function);
    name_node = child_by_field(*function, "name");
    qualifier = text_before_pattern(ctx.text_of(*function), "::");
    qualified = true;
  }
  // Callees of other shapes, such as `(f)(x)` or `table[0](x)`, have no name to report and end
  // here. Their inner expressions are still reached by the walk.
  if (!name_node) return;
  const std::string_view name = ctx.text_of(*name_node);
  if (name.empty()) return;
  ctx.push_ref(std::string(name), kind, std::move(qualifier), qualified, *name_node);
}

// Reports the segment just before the last one when it looks like a type. `Shape::Circle` gives a
// ref to Shape; `geo::Shape::Circle` gives Shape with qualifier "geo", since the path field there
// is itself a scoped_identifier.
void path_type_ref(ExtractContext& ctx, TSNode path_node) {
  const auto path = child_by_field(path_node, "path");
  if (!path) return;
  TSNode candidate = *path;
  std::optional<std::string> qualifier;
  bool qualified = false;
  if (kind_is(*path, "scoped_identifier")) {
    const auto name = child_by_field(*path, "name");
    if (!name) return;
    candidate = *name;
    qualifier = text_before_pattern(ctx.text_of(*path), "::");
    qualified = true;
  } else if (!kind_is(*path, "identifier")) {
    // A generic path, as in `Vec::<u8>::new`, is left alone here: the walk reaches its
    // generic_type node later and type_node reports it.
    return;
  }
  const std::string_view text = ctx.text_of(candidate);
  // The syntax does not tell a module from a type in a path, so the spelling decides: `io::stdin`
  // adds nothing for io.
  if (!is_type_like(text)) return;
  ctx.push_ref(std::string(text), "type", std::move(qualifier), qualified, candidate);
}

// Must reach nested types by itself, because rust_visit_node does not descend below the nodes it
// hands to type_node. `HashMap<Id, Vec<Foo>>` gives HashMap, Id, Vec and Foo. Kinds that match no
// branch, such as primitive_type, add nothing.
void type_refs(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (depth > kMaxTypeDepth) return;
  const std::uint32_t roles = ctx.type_ref_roles();
  const std::string_view kind = node_kind(node);
  if (kind == "type_identifier") {
    const std::string_view text = ctx.text_of(node);
    // In `fn f<T>(x: T)` the T is a parameter and not a type declared elsewhere, so it gives no
    // ref. This relies on rust_visit_node having pushed the item's names before its children are
    // visited.
    if (text.empty() || scopes_contain_name(state(ctx).generic_scopes, text)) return;
    ctx.push_ref(std::string(text), "type", std::nullopt, false, node, roles);
  } else if (kind == "scoped_type_identifier") {
    if (const auto name = child_by_field(node, "name")) {
      const std::string_view text = ctx.text_of(*name);
      if (!text.empty()) {
        // Only single names are checked against generic_scopes: `T::Item` still gives a ref to
        // Item, with qualifier "T".
        ctx.push_ref(std::string(text), "type", text_before_pattern(ctx.text_of(node), "::"), true, *name, roles);
      }
    }
    const auto path = child_by_field(node, "path");
    // A plain path is left to path_type_ref. For `<V as Tr>::Out` the path is a bracketed_type
    // that holds types of its own, and they are picked up here.
    if (path && (kind_is(*path, "scoped_type_identifier") || kind_is(*path, "bracketed_type") ||
                 kind_is(*path, "qualified_type"))) {
      type_refs(ctx, *path, depth + 1);
    }
  } else if (kind == "generic_type") {
    type_refs_field(ctx, node, "type", depth);
    if (const auto args = child_by_field(node, "type_arguments")) type_refs_children(ctx, *args, depth);
  } else if (kind == "reference_type" || kind == "pointer_type" || kind == "type_binding") {
    // In `Iterator<Item = Foo>` only the `type` field of the type_binding is followed, so Foo is
    // reported and Item is not.
    type_refs_field(ctx, node, "type", depth);
  } else if (kind == "array_type") {
    if (const auto element = child_by_field(node, "element")) {
      type_refs(ctx, *element, depth + 1);
    } else {
      type_refs_children(ctx, node, depth);
    }
  } else if (kind == "dynamic_type" || kind == "abstract_type") {
    if (const auto trait = child_by_field(node, "trait")) {
      type_refs(ctx, *trait, depth + 1);
    } else {
      type_refs_children(ctx, node, depth);
    }
  } else if (kind == "function_type") {
    if (const auto params = child_by_field(node, "parameters")) type_refs_children(ctx, *params, depth);
    type_refs_field(ctx, node, "return_type", depth);
  } else if (kind == "qualified_type") {
    // `<V as Tr>` names two types, the one before `as` and the trait after it, and both are
    // followed.
    type_refs_field(ctx, node, "type", depth);
    type_refs_field(ctx, node, "alias", depth);
  } else if (kind == "tuple_type" || kind == "bounded_type" || kind == "trait_bounds" ||
             kind == "removed_trait_bound" || kind == "bracketed_type") {
    type_refs_children(ctx, node, depth);
  }
}

// Tells `a.run()` from a plain read of `a.run`, so that the walk does not add a field read on top
// of the method call that call_ref reports.
bool is_callee(const NodePath& path) {
  if (is_function_field_of(path.parent, "call_expression", path.node)) return true;
  if (is_function_field_of(path.parent, "generic_function", path.node)) {
    // For `a.run::<u8>()` the call is one level further up. path.parent cannot be null here, since
    // the test above has just matched it.
    return is_function_field_of(path.parent->parent, "call_expression", path.parent->node);
  }
  return false;
}

void field_access(ExtractContext& ctx, const NodePath& path) {
  const auto field = child_by_field(path.node, "field");
  if (!field || !is_field_identifier(*field)) return;
  const std::string_view name = ctx.text_of(*field);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  // The qualifier is the receiver chain as written: `self.a.b` gives field b with qualifier
  // "self.a". A receiver of another shape, as in `f().b`, still gives the ref, but without a
  // qualifier.
  if (const auto value = child_by_field(path.node, "value"); value && is_self_field_chain(ctx, *value)) {
    const std::string_view t = ctx.text_of(*value);
    if (!t.empty()) qualifier = std::string(t);
  }
  ctx.push_ref_record(new_access_ref(name, ctx.span(*field), is_assignment_target(path), std::move(qualifier), false));
}

void field_initializer_write(ExtractContext& ctx, const NodePath& path) {
  std::optional<TSNode> field;
  if (path.kind() == "field_initializer") {
    field = child_by_field(path.node, "field");
  } else {
    // The shorthand `P { x }` has no `field` field, so its first named child stands for both the
    // field and the value.
    field = first_named_child(path.node);
  }
  if (!field || !(kind_is(*field, "identifier") || kind_is(*field, "field_identifier"))) return;
  const std::string_view name = ctx.text_of(*field);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  // The qualifier is the struct's name as written, so `geo::P { x: 1 }` gives a write of x with
  // qualifier "geo::P". If the surrounding nodes are not the expected ones, the write is recorded
  // without a qualifier.
  const NodePath* list = path.parent;
  if (list != nullptr && list->kind() == "field_initializer_list" && list->parent != nullptr &&
      list->parent->kind() == "struct_expression") {
    if (const auto type = child_by_field(list->parent->node, "name")) {
      const std::string_view t = ctx.text_of(*type);
      if (!t.empty()) qualifier = std::string(t);
    }
  }
  ctx.push_ref_record(new_access_ref(name, ctx.span(*field), true, std::move(qualifier), false));
}

// Emits one read per named field, with the simple type name as qualifier: `geo::P { x, y: a }`
// reads x and y of P. A nested struct pattern is not entered here, since the walk visits it in its
// own right.
void struct_pattern_reads(ExtractContext& ctx, TSNode pattern) {
  const auto type = child_by_field(pattern, "type");
  if (!type) return;
  const auto type_name = base_type_name(ctx.source, *type);
  if (!type_name || type_name->empty()) return;
  for (TSNode child : node_named_children(pattern)) {
    if (!kind_is(child, "field_pattern")) continue;
    std::optional<TSNode> field;
    // The field name need not be the first child: in `P { mut x }` a mutable_specifier comes
    // before it. The search stops at the first match.
    for (TSNode inner : node_named_children(child)) {
      if (kind_is(inner, "shorthand_field_identifier") || kind_is(inner, "field_identifier")) {
        field = inner;
        break;
      }
    }
    if (!field) continue;
    const std::string_view name = ctx.text_of(*field);
    if (name.empty()) continue;
    ctx.push_ref_record(new_access_ref(name, ctx.span(*field), false, *type_name, false));
  }
}

}  // namespace vossik::plugins::rust
