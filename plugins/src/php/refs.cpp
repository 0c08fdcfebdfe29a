// PHP reference emitters: calls, property accesses, bindings and type names.
#include <string>
#include <utility>

#include "php/php_walker_internal.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::plugins::php {
namespace {

// A depth past which nested destructuring and type unwrapping give up.
constexpr unsigned kDestructureDepth = 7;
constexpr unsigned kTypeNameSteps = 7;

bool is_php_name_kind(TSNode node) {
  return kind_is(node, "qualified_name") || kind_is(node, "relative_scope") || kind_is(node, "name");
}

// `self`, `static` and `parent` name the enclosing classes, not a type of
// their own; this grammar spells them as plain names in type positions.
bool is_relative_scope_word(std::string_view name) {
  // PHP ignores the case of these words, so `SELF` has to match as well.
  return platform::ascii_iequal(name, "self") || platform::ascii_iequal(name, "static") ||
         platform::ascii_iequal(name, "parent");
}

// The roles are read from the context at the moment of the push, so callers have to set the
// position flags before they descend into a type.
void push_type_ref(ExtractContext& ctx, TSNode node, bool qualified, std::optional<std::string> qualifier) {
  const std::string_view name = ctx.trimmed_of(node);
  if (name.empty() || is_relative_scope_word(name)) return;
  ctx.push_ref(std::string(name), "type", std::move(qualifier), qualified, node, ctx.type_ref_roles());
}

void push_binding(ExtractContext& ctx, TSNode variable, std::optional<std::string> qualifier) {
  const std::string_view name = ctx.trimmed_of(variable);
  if (name.empty()) return;
  // An empty qualifier becomes none, leaving a single form for a variable whose type is not known.
  if (qualifier && qualifier->empty()) qualifier.reset();
  ctx.push_ref(std::string(name), "binding", std::move(qualifier), false, variable);
}

// The simple class name of a type: `?\App\User` -> "User".
std::optional<std::string> type_name(const ExtractContext& ctx, TSNode node) {
  // `?\App\User` takes four steps: optional_type, named_type, qualified_name, name. Seven nodes
  // may be examined before the search gives up. A union gives none, since it has no single class
  // name.
  for (unsigned step = 0; step <= kTypeNameSteps; ++step) {
    if (step == kTypeNameSteps) return std::nullopt;
    const std::string_view kind = node_kind(node);
    if (kind == "name") return trimmed_nonempty(ctx, node);
    if (kind == "named_type" || kind == "optional_type" || kind == "nullable_type") {
      const auto next = first_named_child(node);
      if (!next) return std::nullopt;
      node = *next;
    } else if (kind == "qualified_name") {
      std::optional<TSNode> last;
      // The class name comes after the namespace part, so the last `name` child is the one wanted.
      for (TSNode c : node_named_children(node)) {
        if (kind_is(c, "name")) last = c;
      }
      if (!last) return std::nullopt;
      node = *last;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Used on a `new` expression: `new User($x)` gives "User", while `new $class` has no name child
// and gives none.
std::optional<std::string> child_type_name(const ExtractContext& ctx, TSNode node) {
  for (TSNode c : node_named_children(node)) {
    if (kind_is(c, "qualified_name") || kind_is(c, "name")) return type_name(ctx, c);
  }
  return std::nullopt;
}

}  // namespace

bool is_closure_node(TSNode node) {
  const std::string_view k = node_kind(node);
  return k == "arrow_function" || k == "anonymous_function" || k == "anonymous_function_creation_expression";
}

// --- calls

void function_call_ref(ExtractContext& ctx, TSNode node) {
  const auto function = child_by_field(node, "function");
  if (!function) return;
  // A call through a variable, `$f()`, matches neither branch and makes no reference.
  if (kind_is(*function, "name")) {
    const std::string_view name = ctx.text_of(*function);
    if (!name.empty()) ctx.push_ref(std::string(name), "call", std::nullopt, false, *function);
  } else if (kind_is(*function, "qualified_name")) {
    const auto split = split_once_backslash(ctx.text_of(*function));
    if (!split || split->second.empty()) return;
    std::optional<std::string> qualifier;
    // `App\run()` gives `run` with qualifier `App`. For `\strlen()` the part before the backslash
    // is empty, so there is no qualifier, but the reference is still marked as qualified.
    if (!split->first.empty()) qualifier = std::string(split->first);
    ctx.push_ref(std::string(split->second), "call", std::move(qualifier), true, *function);
  }
}

void member_call_ref(ExtractContext& ctx, TSNode node) {
  const auto name_node = child_by_field(node, "name");
  if (!name_node) return;
  const std::string_view name = ctx.text_of(*name_node);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  const auto object = child_by_field(node, "object");
  // The qualifier keeps the dollar sign: `$repo->save()` is recorded as `save` with `$repo`.
  if (object && kind_is(*object, "variable_name")) {
    qualifier = trimmed_nonempty(ctx, *object);
  } else if (object && (kind_is(*object, "member_access_expression") || kind_is(*object, "nullsafe_member_access_expression"))) {
    // A property of the object at hand (`$this->store->save()`), which its
    // declared type types.
    const auto inner = child_by_field(*object, "object");
    const auto property = child_by_field(*object, "name");
    // Only a property directly on `$this` is accepted. In `$this->a->b->save()` the inner object
    // is itself a member access, so the call is recorded without a qualifier.
    if (inner && property && kind_is(*inner, "variable_name") && kind_is(*property, "name") &&
        ctx.text_of(*inner) == "$this") {
      const std::string_view prop = ctx.text_of(*property);
      if (!prop.empty()) qualifier = "$this->" + std::string(prop);
    }
  }
  ctx.push_ref(std::string(name), "method_call", std::move(qualifier), false, *name_node);
}

void scoped_call_ref(ExtractContext& ctx, TSNode node) {
  const auto name_node = child_by_field(node, "name");
  if (!name_node) return;
  const std::string_view name = ctx.text_of(*name_node);
  const auto scope = child_by_field(node, "scope");
  if (!name.empty()) {
    std::optional<std::string> qualifier;
    // `Foo::bar()` gets the qualifier `Foo`. A scope that is not a name, as in `$obj::make()`,
    // leaves the qualifier out, but the call is still recorded and marked as qualified.
    if (scope && is_php_name_kind(*scope)) qualifier = trimmed_nonempty(ctx, *scope);
    ctx.push_ref(std::string(name), "call", std::move(qualifier), true, *name_node);
  }
  // A class-name scope is also a (roleless) use of that class.
  if (scope) type_refs(ctx, *scope, 0);
}

// `new Foo()` makes two references to the same class: a "call" for the construction and a "type"
// for the use of the name. Each loop stops at its first match, so neither is made twice.
void object_creation_refs(ExtractContext& ctx, TSNode node, unsigned depth) {
  const std::vector<TSNode> kids = node_named_children(node);
  for (TSNode c : kids) {
    if (!kind_is(c, "qualified_name") && !kind_is(c, "name")) continue;
    const std::string_view text = ctx.trimmed_of(c);
    if (kind_is(c, "name")) {
      if (!text.empty()) ctx.push_ref(std::string(text), "call", std::nullopt, false, c);
    } else {
      const auto split = split_once_backslash(text);
      // Without a split the whole text serves as the name, and blank text makes no call.
      const std::string_view name = trim_white_space(split ? split->second : text);
      if (!name.empty()) ctx.push_ref(std::string(name), "call", text_before_pattern(text, "\\"), true, c);
    }
    break;
  }
  for (TSNode c : kids) {
    if (kind_is(c, "qualified_name") || kind_is(c, "named_type") || kind_is(c, "name")) {
      type_refs_in_position(ctx, c, depth + 1);
      break;
    }
  }
}

// --- property accesses

void member_access_ref(ExtractContext& ctx, const NodePath& path) {
  const auto name_node = child_by_field(path.node, "name");
  if (!name_node || !kind_is(*name_node, "name")) return;  // `$obj->$prop` is dynamic
  const std::string_view name = ctx.trimmed_of(*name_node);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  const auto object = child_by_field(path.node, "object");
  // Other receivers, such as the result of a call, are left out as qualifiers, but the access
  // itself is recorded.
  if (object && (kind_is(*object, "name") || kind_is(*object, "qualified_name") ||
                 kind_is(*object, "variable_name"))) {
    qualifier = trimmed_nonempty(ctx, *object);
  }
  // The span covers only the property name, not the whole expression, and the assignment test
  // separates a write such as `$a->b = 1` from a read.
  ctx.push_ref_record(new_access_ref(name, ctx.span(*name_node), is_assignment_target(path),
                                     std::move(qualifier), false));
}

void static_property_access(ExtractContext& ctx, const NodePath& path) {
  auto name_node = child_by_field(path.node, "name");
  if (!name_node) return;
  // In `Foo::$bar` the name is wrapped in a variable_name node. Going one level down gives `bar`
  // without the dollar sign, the same form that `$obj->bar` gives.
  if (kind_is(*name_node, "variable_name")) {
    name_node = first_named_child(*name_node);
    if (!name_node) return;
  }
  if (!kind_is(*name_node, "name")) return;
  const std::string_view name = ctx.trimmed_of(*name_node);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  const auto scope = child_by_field(path.node, "scope");
  // `self::$count` keeps `self` as its qualifier, although push_type_ref drops that word as a
  // type.
  if (scope && is_php_name_kind(*scope)) qualifier = trimmed_nonempty(ctx, *scope);
  ctx.push_ref_record(new_access_ref(name, ctx.span(*name_node), is_assignment_target(path),
                                     std::move(qualifier), false));
}

// --- bindings

void destructure_bindings(ExtractContext& ctx, TSNode node, unsigned depth) {
  // In `[$a, [$b, $c]]` the outer list has depth 0, `$a` has 1, and `$b` and `$c` have 2.
  // Variables at depth 7 or deeper are not bound.
  if (depth >= kDestructureDepth) return;
  const std::string_view kind = node_kind(node);
  if (kind == "variable_name") {
    push_binding(ctx, node, std::nullopt);
  } else if (kind == "pair" || kind == "by_ref" || kind == "list_literal") {
    // Other kinds end the descent, so the string key in `['id' => $id]` adds nothing and only
    // `$id` is bound.
    for (TSNode c : node_named_children(node)) destructure_bindings(ctx, c, depth + 1);
  }
}

void parameter_binding(ExtractContext& ctx, const NodePath& parameter) {
  const auto name = child_by_field(parameter.node, "name");
  if (!name || !kind_is(*name, "variable_name")) return;
  if (const auto type = child_by_field(parameter.node, "type")) {
    // `User $u` binds `$u` to `User`. A type without a single class name, such as `int` or a
    // union, falls through and is treated like a missing type.
    if (auto qualifier = type_name(ctx, *type)) {
      push_binding(ctx, *name, std::move(qualifier));
      return;
    }
  }
  // Untyped parameters only bind inside closures.
  const NodePath* list = parameter.parent;
  // The parameter's parent is the list and the list's parent is the function. Either link can be
  // null at the top of the path.
  const NodePath* owner = list ? list->parent : nullptr;
  if (owner && is_closure_node(owner->node)) push_binding(ctx, *name, std::nullopt);
}

void assignment_bindings(ExtractContext& ctx, TSNode node) {
  const auto left = child_by_field(node, "left");
  if (!left) return;
  // Targets other than a plain variable or a list, such as `$this->x`, make no binding here.
  if (kind_is(*left, "variable_name")) {
    const auto right = child_by_field(node, "right");
    if (!right) return;
    std::optional<std::string> qualifier;
    // `$u = new User()` binds `$u` to `User`. Any other right side still binds the variable, but
    // without a type.
    if (kind_is(*right, "object_creation_expression")) qualifier = child_type_name(ctx, *right);
    push_binding(ctx, *left, std::move(qualifier));
  } else if (kind_is(*left, "list_literal")) {
    destructure_bindings(ctx, *left, 0);
  }
}

// --- type names

void type_refs(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (depth > kMaxWalkDepth) return;
  const std::string_view kind = node_kind(node);
  if (kind == "name") {
    push_type_ref(ctx, node, false, std::nullopt);
  } else if (kind == "named_type" || kind == "optional_type" || kind == "nullable_type" ||
             kind == "union_type" || kind == "intersection_type" || kind == "disjunctive_normal_form_type") {
    // Each member of a composite type is reported separately, so `A|B` makes two references.
    for (TSNode c : node_named_children(node)) type_refs(ctx, c, depth + 1);
  } else if (kind == "qualified_name") {
    // The grammar gives a qualified name one `name` after its namespace
    // part. That name is written in full, as a call's is: qualified, with
    // the text before its last backslash as qualifier (none for `\Foo`,
    // whose qualifier would be the leading backslash alone), so that the
    // resolver reads `\Exception` as the global class and never as a
    // project class named `Exception`.
    std::optional<TSNode> last;
    for (TSNode c : node_named_children(node)) {
      if (kind_is(c, "name")) last = c;
    }
    if (!last) return;
    const std::string_view whole = ctx.trimmed_of(node);
    const bool written_in_full = whole.find('\\') != std::string_view::npos;
    push_type_ref(ctx, *last, written_in_full, written_in_full ? text_before_pattern(whole, "\\") : std::nullopt);
  }
}

// The flag applies to the references pushed during this one call, which is how they get the type
// position among their roles.
void type_refs_in_position(ExtractContext& ctx, TSNode node, unsigned depth) {
  ScopedFlag in_type(ctx.in_type_position, true);
  type_refs(ctx, node, depth);
}

void trait_use_refs(ExtractContext& ctx, TSNode use, unsigned depth) {
  for (TSNode entry : node_named_children(use)) {
    // A trait block with `insteadof` or `as` rules is a child of another kind, so the names in it
    // are not taken for supertypes.
    if (!kind_is(entry, "name") && !kind_is(entry, "qualified_name")) continue;
    ScopedFlag in_type(ctx.in_type_position, true);
    ScopedFlag in_super(ctx.in_supertype, true);
    type_refs(ctx, entry, depth);
  }
}

void supertype_refs(ExtractContext& ctx, TSNode declaration, unsigned depth) {
  for (TSNode clause : node_named_children(declaration)) {
    // In PHP these two clauses hold the `extends` and `implements` names; the rest of the
    // declaration, including its body, is passed over.
    if (!kind_is(clause, "base_clause") && !kind_is(clause, "class_interface_clause")) continue;
    for (TSNode entry : node_named_children(clause)) {
      // Both flags have to be set while type_refs runs, since the roles are read when each
      // reference is pushed.
      ScopedFlag in_type(ctx.in_type_position, true);
      ScopedFlag in_super(ctx.in_supertype, true);
      type_refs(ctx, entry, depth);
    }
  }
}

}  // namespace vossik::plugins::php
