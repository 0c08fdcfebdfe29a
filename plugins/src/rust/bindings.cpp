// Rust bindings: every local name a parameter, `let`, `for`, closure or
// plain assignment introduces, with the type name the source shows for it
// (the annotation, or the type whose constructor built the value), so that
// method calls on the local can be tied to that type.
#include <string>

#include "rust/rust_walker_internal.hpp"

namespace vossik::plugins::rust {

namespace {

// bind_pattern works at depths 0 to 6; names nested deeper are not bound.
constexpr unsigned kMaxPatternDepth = 7;
// Bounds the loops of both base_type_name and constructed_type; a longer chain gives no type.
constexpr int kMaxTypeSteps = 8;

void push_binding(ExtractContext& ctx, TSNode node, const std::optional<std::string>& type) {
  ctx.push_binding_ref(node, type ? std::optional<std::string_view>(*type) : std::nullopt);
}

// `except` is the child that is not a pattern, such as the type path of a struct pattern. It is
// matched by node identity, so a binding with the same text is kept.
void bind_named_children_except(ExtractContext& ctx, TSNode node, std::optional<TSNode> except, unsigned depth) {
  for (TSNode child : node_named_children(node)) {
    if (except && same_node(child, *except)) continue;
    bind_pattern(ctx, child, depth + 1);
  }
}

// `Type::new` / `Type::default` -> "Type"; anything else none.
std::optional<std::string> constructor_call_type(std::string_view source, TSNode scoped) {
  const auto name = child_by_field(scoped, "name");
  if (!name) return std::nullopt;
  const std::string_view n = node_text(*name, source).value_or("");
  if (n != "new" && n != "default") return std::nullopt;
  const auto path = child_by_field(scoped, "path");
  if (!path) return std::nullopt;
  return keep_if_capitalized(base_type_name(source, *path));
}

// Methods that constructed_type looks through: it goes on with their receiver as if the call were
// not there.
bool is_unwrap_like(std::string_view method) {
  return method == "unwrap" || method == "expect" || method == "context" || method == "map_err" ||
         method == "with_context" || method == "unwrap_or_else";
}

}  // namespace

// Peels one layer per step until a plain name is left: `&Vec<T>` goes from reference to generic
// type to `Vec`, and `std::fs::File` gives `File`. Tuples, arrays and other kinds have no single
// name and give none.
std::optional<std::string> base_type_name(std::string_view source, TSNode node) {
  for (int step = 0; step < kMaxTypeSteps; ++step) {
    const std::string_view kind = node_kind(node);
    std::optional<TSNode> next;
    if (kind == "identifier" || kind == "type_identifier") {
      return std::string(node_text(node, source).value_or(""));
    } else if (kind == "generic_type" || kind == "pointer_type" || kind == "reference_type") {
      next = child_by_field(node, "type");
    } else if (kind == "scoped_identifier" || kind == "scoped_type_identifier") {
      next = child_by_field(node, "name");
    }
    if (!next) return std::nullopt;
    node = *next;
  }
  return std::nullopt;
}

// A written annotation wins. Otherwise the value is unwrapped from the outside in:
// `File::open(p).unwrap()` steps from the `unwrap` call to its receiver and gives `File::open`,
// while `Config::new()` gives `Config`.
std::optional<std::string> constructed_type(std::optional<std::string> declared, TSNode let_node,
                                            std::string_view source) {
  if (declared) return declared;
  const auto value = child_by_field(let_node, "value");
  if (!value) return std::nullopt;
  TSNode node = *value;
  for (int step = 0; step < kMaxTypeSteps; ++step) {
    // The `?` operator is skipped, and the expression it is applied to is examined instead.
    if (kind_is(node, "try_expression")) {
      const auto inner = first_named_child(node);
      if (!inner) return std::nullopt;
      node = *inner;
      continue;
    }
    if (!kind_is(node, "call_expression")) return std::nullopt;
    const auto function = child_by_field(node, "function");
    if (!function) return std::nullopt;
    if (kind_is(*function, "scoped_identifier")) {
      const auto name_node = child_by_field(*function, "name");
      const auto path = child_by_field(*function, "path");
      if (!name_node || !path) return std::nullopt;
      const auto type = keep_if_capitalized(base_type_name(source, *path));
      if (!type) return std::nullopt;
      const std::string_view name = node_text(*name_node, source).value_or("");
      if (name == "new" || name == "default") return type;
      // Only `new` and `default` are taken to return the type itself. For other functions the
      // result keeps the function's name, so it stays distinct from a plain type name.
      return *type + "::" + std::string(name);
    }
    if (kind_is(*function, "field_expression")) {
      const auto field = child_by_field(*function, "field");
      // Any other method may return an unrelated type, so the search stops instead of guessing.
      if (!field || !is_unwrap_like(node_text(*field, source).value_or(""))) return std::nullopt;
      const auto receiver = child_by_field(*function, "value");
      if (!receiver) return std::nullopt;
      node = *receiver;
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes parameters as well as `let` nodes. Only a single name gets a type; a parameter with a
// destructuring pattern binds nothing here.
void bind_declaration(ExtractContext& ctx, TSNode node) {
  const auto pattern = child_by_field(node, "pattern");
  if (!pattern) return;
  const auto type_node = child_by_field(node, "type");
  const std::optional<std::string> declared =
      type_node ? base_type_name(ctx.source, *type_node) : std::optional<std::string>{};
  if (kind_is(node, "parameter")) {
    if (!kind_is(*pattern, "identifier")) return;
    push_binding(ctx, *pattern, declared);
    return;
  }
  TSNode ident = *pattern;
  if (kind_is(*pattern, "mut_pattern")) {
    // The `mut` keyword is a named child of its own; the bound pattern
    // follows it.
    std::optional<TSNode> inner;
    for (TSNode child : node_named_children(*pattern)) {
      if (!kind_is(child, "mutable_specifier")) {
        inner = child;
        break;
      }
    }
    // Only `mut name` is handled; any other pattern behind `mut` binds nothing.
    if (!inner || !kind_is(*inner, "identifier")) return;
    ident = *inner;
  } else if (!kind_is(*pattern, "identifier")) {
    // A destructuring `let` binds its names without a type, because the annotation describes the
    // whole value: in `let (a, b): Pair = p`, neither `a` nor `b` is a `Pair`.
    bind_pattern(ctx, *pattern, 0);
    return;
  }
  push_binding(ctx, ident, constructed_type(declared, node, ctx.source));
}

// Descends to the names in a pattern and binds each without a type. Kinds not listed, such as
// literals, bind nothing.
void bind_pattern(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (depth >= kMaxPatternDepth) return;
  const std::string_view kind = node_kind(node);
  if (kind == "identifier" || kind == "shorthand_field_identifier") {
    push_binding(ctx, node, std::nullopt);
  } else if (kind == "or_pattern" || kind == "mut_pattern" || kind == "ref_pattern" || kind == "tuple_pattern" ||
             kind == "slice_pattern" || kind == "captured_pattern" || kind == "reference_pattern" ||
             kind == "parenthesized_pattern") {
    bind_named_children_except(ctx, node, std::nullopt, depth);
  } else if (kind == "field_pattern") {
    // In `Point { x: a }` only `a` becomes a local, since `x` names the field. In `Point { x }`
    // there is no inner pattern, and the shorthand name itself is bound.
    if (const auto inner = child_by_field(node, "pattern")) {
      bind_pattern(ctx, *inner, depth + 1);
    } else {
      bind_named_children_except(ctx, node, std::nullopt, depth);
    }
  } else if (kind == "struct_pattern" || kind == "tuple_struct_pattern") {
    // Without the exception `Some` in `Some(x)` would be bound as if it were a local.
    bind_named_children_except(ctx, node, child_by_field(node, "type"), depth);
  }
}

void bind_closure_parameters(ExtractContext& ctx, TSNode closure) {
  const auto params = child_by_field(closure, "parameters");
  if (!params) return;
  for (TSNode child : node_named_children(*params)) {
    // An annotated parameter is a `parameter` node, the form bind_declaration takes along with its
    // type. Only the bare patterns, as in `|a, (b, c)|`, are bound here.
    if (!kind_is(child, "parameter")) bind_pattern(ctx, child, 0);
  }
}

// Targets such as `self.x` or `a[i]` introduce no local and are passed over. The type is known
// only for a direct `Type::new` or `Type::default` call; `x = Foo::new().unwrap()` is bound
// without one, unlike in a `let`.
void assignment_binding(ExtractContext& ctx, TSNode assignment) {
  const auto left = child_by_field(assignment, "left");
  if (!left || !kind_is(*left, "identifier")) return;
  std::optional<std::string> type;
  const auto right = child_by_field(assignment, "right");
  if (right && kind_is(*right, "call_expression")) {
    const auto function = child_by_field(*right, "function");
    if (function && kind_is(*function, "scoped_identifier")) type = constructor_call_type(ctx.source, *function);
  }
  push_binding(ctx, *left, type);
}

}  // namespace vossik::plugins::rust
