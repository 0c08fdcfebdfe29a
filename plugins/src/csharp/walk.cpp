// C# walk: scope stacks (type parameters, locals, members), declaration
// symbols with their visibilities, and dispatch to the reference and binding
// handlers.
#include <string>
#include <utility>

#include "csharp/csharp_walker.hpp"
#include "core/walkers_internal.hpp"

namespace vossik::plugins {
namespace csharp {

// --- shared node helpers

std::optional<TSNode> unwrap_generic_name(std::optional<TSNode> node) {
  // Absent input stays absent, so the result of a field lookup can be passed straight in.
  if (!node) return std::nullopt;
  // For `List<int>` the result is the `List` identifier. Other kinds pass through unchanged, and a
  // generic_name without an identifier child gives none.
  if (kind_is(*node, "generic_name")) return first_named_child_of_kind(*node, "identifier");
  return node;
}

// Peels one wrapper per pass until a plain identifier is left. `Foo.Bar<int>?` goes nullable_type,
// qualified_name, generic_name, identifier and returns "Bar" on the fourth pass. A kind that is
// not listed, such as a predefined or tuple type, gives none.
std::optional<std::string> type_base_name(const ExtractContext& ctx, std::optional<TSNode> node) {
  // The limit counts examined nodes including the final identifier, so a name under more than
  // seven wrappers gives none.
  constexpr int kMaxNodes = 8;
  for (int seen = 0; seen < kMaxNodes && node; ++seen) {
    const std::string_view kind = node_kind(*node);
    if (kind == "identifier") return std::string(text_of(ctx, *node));
    if (kind == "generic_name") {
      node = first_named_child_of_kind(*node, "identifier");
    } else if (kind == "qualified_name") {
      node = child_by_field(*node, "name");
    } else if (kind == "ref_type" || kind == "scoped_type" || kind == "nullable_type" || kind == "pointer_type") {
      auto next = child_by_field(*node, "type");
      node = next ? next : first_named_child(*node);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// For `a.b.c` the loop checks that `c` is an identifier, moves to `a.b`, checks `b`, and ends at
// `a` with true. In `a.b().c` the left side is an invocation, so the whole chain is rejected. The
// count continues from the caller's depth.
bool is_dotted_name(TSNode node, unsigned depth) {
  // Iterative down the left spine: `a.b.c` is dotted when every link is a
  // plain identifier.
  for (;; ++depth) {
    if (depth > kMaxWalkDepth) return false;
    const std::string_view kind = node_kind(node);
    if (kind == "identifier") return true;
    const char* left_field = nullptr;
    if (kind == "member_access_expression") {
      left_field = "expression";
    } else if (kind == "qualified_name") {
      left_field = "qualifier";
    } else {
      return false;
    }
    const auto name = child_by_field(node, "name");
    const auto left = child_by_field(node, left_field);
    if (!name || !is_identifier(*name) || !left) return false;
    node = *left;
  }
}

std::optional<std::string> dotted_name_text(const ExtractContext& ctx, std::optional<TSNode> node) {
  if (!node || !is_dotted_name(*node, 0)) return std::nullopt;
  return std::string(text_of(ctx, *node));
}

// Says only that the name is known, not which kind of scope knows it. The stacks hold what the
// enclosing csharp_visit_node calls have pushed, so the answer holds only for the node being
// visited at that moment.
bool is_known_name(ExtractContext& ctx, std::string_view name) {
  CSharpState& st = cs_state(ctx);
  return scopes_contain_name(st.type_parameter_scopes, name) || scopes_contain_name(st.local_scopes, name) ||
         scopes_contain_name(st.member_scopes, name);
}

bool is_function_scope_node(TSNode node) {
  const std::string_view k = node_kind(node);
  return k == "lambda_expression" || k == "local_function_statement" || k == "anonymous_method_expression";
}

namespace {

// An absent node or blank text adds nothing, which lets callers pass the result of child_by_field
// without checking it.
void add_node_text_to_set(const ExtractContext& ctx, std::optional<TSNode> node, NameSet& set) {
  if (!node) return;
  const std::string_view t = trimmed_of(ctx, *node);
  if (!t.empty()) set.emplace(t);
}

// Each keyword is a modifier node of its own, so a pair such as `protected internal` is recognised
// by asking twice, once per word.
bool has_modifier(const ExtractContext& ctx, TSNode node, std::string_view word) {
  for (TSNode c : node_children(node)) {
    if (kind_is(c, "modifier") && trimmed_of(ctx, c) == word) return true;
  }
  return false;
}

// Both marks are required, as in `static int Size(this Foo f)`. Only the first parameter is
// examined, because that is the one place where C# gives `this` this meaning.
bool is_extension_method(const ExtractContext& ctx, TSNode node) {
  if (!has_modifier(ctx, node, "static")) return false;
  const auto list = first_child_of_kind(node, "parameter_list");
  if (!list) return false;
  const auto first = first_named_child_of_kind(*list, "parameter");
  return first && has_modifier(ctx, *first, "this");
}

// Explicit modifiers win over the defaults, and the order of the tests settles the combinations.
// `protected internal` must meet the `protected` test first to come out Exported, and `private
// protected` must be caught there too, or the plain `private` test would make it File instead of
// Module.
Visibility visibility_of(const ExtractContext& ctx, TSNode node, std::optional<std::size_t> parent,
                         std::string_view kind) {
  if (kind == "module") return Visibility::Exported;
  if (has_modifier(ctx, node, "public")) return Visibility::Exported;
  if (has_modifier(ctx, node, "protected")) {
    return has_modifier(ctx, node, "private") ? Visibility::Module : Visibility::Exported;
  }
  if (has_modifier(ctx, node, "internal")) return Visibility::Module;
  if (has_modifier(ctx, node, "private")) return Visibility::File;
  if (has_modifier(ctx, node, "file")) return Visibility::File;
  // With no access modifier the default depends on the container. The parent index is checked
  // against the symbol list first; an invalid one counts as no parent.
  std::optional<std::string_view> parent_kind;
  if (parent && *parent < ctx.symbols.size()) parent_kind = ctx.symbols[*parent].kind;
  if (kind == "enum" || kind == "class" || kind == "struct" || kind == "interface" || kind == "type_alias") {
    // A type at file or namespace level is internal by default in C#, hence Module, while one
    // nested in another declaration gets File.
    return !parent_kind || *parent_kind == "module" ? Visibility::Module : Visibility::File;
  }
  if (kind == "function") {
    // A function directly inside a method or another function is visible only there, so it is
    // Local.
    return parent_kind && (*parent_kind == "function" || *parent_kind == "method") ? Visibility::Local
                                                                                   : Visibility::File;
  }
  // Interface members are public unless they say otherwise; the remaining members are private by
  // default.
  return parent_kind && *parent_kind == "interface" ? Visibility::Exported : Visibility::File;
}

std::optional<std::uint32_t> doc_line(const ExtractContext& ctx, const NodePath& path) {
  const auto doc = leading_doc_comment(path, ctx.source, csharp_doc_style());
  if (!doc) return std::nullopt;
  // Tree-sitter rows start at 0 and the stored lines at 1.
  return ts_node_start_point(*doc).row + 1;
}

// Returns the new symbol's index, which csharp_visit_node passes to the children as their parent.
// A declaration with no name, as error recovery can leave behind, gives none, and its children
// then stay with the outer parent.
std::optional<std::size_t> push_declaration(ExtractContext& ctx, const NodePath& path, std::string_view kind,
                                            std::optional<std::size_t> parent) {
  const auto name_node = child_by_field(path.node, "name");
  if (!name_node) return std::nullopt;
  const std::string_view name = text_of(ctx, *name_node);
  if (name.empty()) return std::nullopt;
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = std::string(kind);
  symbol.signature = declaration_signature(path.node, ctx.source);
  symbol.doc_start_line = doc_line(ctx, path);
  symbol.set_span(ctx.span(path.node));
  // The parent is already in the symbol list at this point, because the walk records a declaration
  // before it enters its children, so its kind can be looked up.
  symbol.visibility = visibility_of(ctx, path.node, parent, kind);
  return ctx.push_symbol_record(std::move(symbol));
}

// One declaration can hold several names: `private int a, b;` makes two field symbols that share a
// visibility, each with the span of its own declarator.
void field_declaration(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent) {
  const Visibility visibility = visibility_of(ctx, path.node, parent, "field");
  bool first = true;
  for (TSNode declaration : node_named_children(path.node)) {
    if (!kind_is(declaration, "variable_declaration")) continue;
    for (TSNode declarator : node_named_children(declaration)) {
      if (!kind_is(declarator, "variable_declarator")) continue;
      const auto name_node = child_by_field(declarator, "name");
      if (!name_node) continue;
      const std::string_view name = trimmed_of(ctx, *name_node);
      if (name.empty()) continue;
      RawSymbol symbol;
      symbol.parent = parent;
      symbol.name = std::string(name);
      symbol.kind = "field";
      symbol.set_span(ctx.span(declarator));
      symbol.visibility = visibility;
      // Attributes and the doc comment go to the first recorded declarator only. The flag is
      // cleared after the name checks, so a skipped nameless declarator does not use it up.
      if (first) {
        first = false;
        if (const auto attrs = first_named_child_of_kind(path.node, "attribute_list")) {
          const std::uint32_t attr_row = ts_node_start_point(*attrs).row;
          // Set only when the attribute starts on an earlier row than the declarator. An attribute
          // on row 9 with the name on row 10 gives 10; with both on row 9 it stays unset.
          if (attr_row < ts_node_start_point(declarator).row) symbol.attr_start_line = attr_row + 1;
        }
        symbol.doc_start_line = doc_line(ctx, path);
      }
      ctx.push_symbol_record(std::move(symbol));
    }
  }
}

// `class Map<K, V>` gives K and V. A declaration without type parameters gives none instead of an
// empty set, so the caller pushes no scope for it.
std::optional<NameSet> type_parameter_set(const ExtractContext& ctx, TSNode node) {
  NameSet names;
  for (TSNode list : node_children(node)) {
    if (!kind_is(list, "type_parameter_list")) continue;
    for (TSNode param : node_named_children(list)) {
      if (!kind_is(param, "type_parameter")) continue;
      auto name = child_by_field(param, "name");
      if (!name) name = first_named_child_of_kind(param, "identifier");
      add_node_text_to_set(ctx, name, names);
    }
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// Gathers the names before the body is walked, so a method that uses a field declared further down
// still finds it. Fields, events and properties are collected; methods and nested types are not.
NameSet member_set(const ExtractContext& ctx, TSNode node) {
  NameSet names;
  for (TSNode child : node_named_children(node)) {
    // Parameters on the type itself, as in `record Point(int X, int Y)`, count as members X and Y.
    if (kind_is(child, "parameter_list")) {
      for (TSNode p : node_named_children(child)) {
        if (kind_is(p, "parameter")) add_node_text_to_set(ctx, child_by_field(p, "name"), names);
      }
    } else if (kind_is(child, "declaration_list")) {
      for (TSNode member : node_named_children(child)) {
        const std::string_view k = node_kind(member);
        if (k == "field_declaration" || k == "event_field_declaration") {
          const auto declaration = first_named_child_of_kind(member, "variable_declaration");
          if (!declaration) continue;
          for (TSNode d : node_named_children(*declaration)) {
            if (kind_is(d, "variable_declarator")) add_node_text_to_set(ctx, child_by_field(d, "name"), names);
          }
        } else if (k == "property_declaration" || k == "event_declaration") {
          add_node_text_to_set(ctx, child_by_field(member, "name"), names);
        }
      }
    }
  }
  return names;
}

// `(a, (b, c))` adds all three names. The top node has depth 0, so a name nested at depth 7 or
// deeper is left out.
void collect_pattern_names(const ExtractContext& ctx, TSNode node, NameSet& names, unsigned depth) {
  if (depth >= 7) return;
  const std::string_view k = node_kind(node);
  if (k == "identifier") {
    add_node_text_to_set(ctx, node, names);
  } else if (k == "tuple_pattern" || k == "parenthesized_variable_designation") {
    for (TSNode c : node_named_children(node)) collect_pattern_names(ctx, c, names, depth + 1);
  }
}

// The fallback is requested only for lambdas and anonymous methods, to accept a parameter whose
// identifier carries no `name` field.
void add_parameters(const ExtractContext& ctx, TSNode list, NameSet& names, bool identifier_fallback) {
  for (TSNode p : node_named_children(list)) {
    if (!kind_is(p, "parameter")) continue;
    auto name = child_by_field(p, "name");
    if (!name && identifier_fallback) name = first_named_child_of_kind(p, "identifier");
    add_node_text_to_set(ctx, name, names);
  }
}

// The names a node's own local scope starts with; none when the node opens
// no scope.
std::optional<NameSet> local_scope_set(const ExtractContext& ctx, TSNode node) {
  const std::string_view k = node_kind(node);
  NameSet names;
  // An empty set still opens a scope. declare_locals fills it as the walk reaches the
  // declarations, so `i` in `for (int i = 0; ...)` disappears with the loop.
  if (k == "block" || k == "for_statement" || k == "switch_section" || k == "using_statement" ||
      k == "fixed_statement") {
    return names;
  }
  // `catch (IOException e)` starts with `e`; a bare `catch` starts with an empty scope.
  if (k == "catch_clause") {
    if (const auto declaration = first_named_child_of_kind(node, "catch_declaration")) {
      add_node_text_to_set(ctx, child_by_field(*declaration, "name"), names);
    }
    return names;
  }
  if (k == "foreach_statement") {
    // The left side is either a single identifier or a tuple pattern, and both are covered by the
    // recursive collection.
    if (const auto left = child_by_field(node, "left")) collect_pattern_names(ctx, *left, names, 0);
    return names;
  }
  if (k == "method_declaration" || k == "constructor_declaration" || k == "destructor_declaration" ||
      k == "operator_declaration" || k == "conversion_operator_declaration" || k == "indexer_declaration" ||
      k == "delegate_declaration" || k == "local_function_statement") {
    for (TSNode c : node_children(node)) {
      if (kind_is(c, "parameter_list") || kind_is(c, "bracketed_parameter_list")) {
        add_parameters(ctx, c, names, false);
      }
    }
    return names;
  }
  if (k == "lambda_expression" || k == "anonymous_method_expression") {
    for (TSNode c : node_named_children(node)) {
      if (kind_is(c, "parameter_list")) {
        add_parameters(ctx, c, names, true);
      } else if (kind_is(c, "implicit_parameter")) {
        // In `x => x + 1` the parameter is a bare node with no inner name, so its own text is the
        // name.
        add_node_text_to_set(ctx, c, names);
      }
    }
    return names;
  }
  // None means that no scope is opened, which differs from the empty sets returned above.
  return std::nullopt;
}

// Local variable names of a declaration statement join the innermost scope.
void declare_locals(ExtractContext& ctx, const NodePath& path) {
  const std::string_view parent_kind = path.parent ? path.parent->kind() : std::string_view();
  // Field and event declarations also contain a variable_declaration. Their parent kind is not
  // listed here, which keeps fields out of the local scopes.
  if (parent_kind != "for_statement" && parent_kind != "using_statement" && parent_kind != "fixed_statement" &&
      parent_kind != "local_declaration_statement") {
    return;
  }
  CSharpState& st = cs_state(ctx);
  // A local of a top-level statement may have no enclosing scope to join, and its name is then not
  // recorded.
  if (st.local_scopes.empty()) return;
  NameSet names;
  for (TSNode d : node_named_children(path.node)) {
    if (!kind_is(d, "variable_declarator")) continue;
    const auto name = child_by_field(d, "name");
    if (name && is_identifier(*name)) {
      add_node_text_to_set(ctx, name, names);
    } else if (const auto tuple = first_named_child_of_kind(d, "tuple_pattern")) {
      collect_pattern_names(ctx, *tuple, names, 0);
    }
  }
  // The names are known from here on: to the declaration's own initializers, which are visited
  // after this call, and to later statements in the same scope.
  NameSet& innermost = st.local_scopes.back();
  for (const std::string& n : names) innermost.insert(n);
}

// Constructors pass this test because they are recorded as "method". Code in a property accessor
// does not, since its nearest symbol is the property's "field".
bool parent_is_callable(const ExtractContext& ctx, std::optional<std::size_t> parent) {
  if (!parent || *parent >= ctx.symbols.size()) return false;
  const std::string& k = ctx.symbols[*parent].kind;
  return k == "function" || k == "method";
}

bool is_type_declaration(std::string_view k) {
  return k == "class_declaration" || k == "struct_declaration" || k == "record_declaration" ||
         k == "interface_declaration";
}

}  // namespace
}  // namespace csharp

// One call handles a node and its whole subtree in a fixed order: open scopes, record the node,
// visit the children, close the scopes. Each push must be matched by a pop at the end, so a return
// placed between them would leave names behind for unrelated nodes.
void csharp_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent,
                       unsigned depth) {
  using namespace csharp;
  if (depth > kMaxWalkDepth) return;
  const TSNode node = path.node;
  const std::string_view kind = path.kind();
  // `namespace A;` has no braces, so the declarations it covers are its siblings in the tree. Its
  // symbol is kept in the state, and later depth 0 nodes that arrive without a parent take it as
  // theirs.
  const bool top_file_namespace = depth == 0 && kind == "file_scoped_namespace_declaration";
  if (top_file_namespace) {
    parent = std::nullopt;
  } else if (depth == 0 && !parent) {
    parent = cs_state(ctx).file_namespace;
  }

  // Scopes open before the node's own action, so a method's type parameters
  // and parameters are known to its return type and parameter handling.
  bool pushed_type_params = false;
  if (kind == "class_declaration" || kind == "struct_declaration" || kind == "record_declaration" ||
      kind == "interface_declaration" || kind == "method_declaration" || kind == "delegate_declaration" ||
      kind == "local_function_statement") {
    if (auto set = type_parameter_set(ctx, node)) {
      cs_state(ctx).type_parameter_scopes.push_back(std::move(*set));
      pushed_type_params = true;
    }
  }
  const bool pushed_members = is_type_declaration(kind);
  // The set is pushed even when empty, so the flag alone decides about the pop.
  if (pushed_members) cs_state(ctx).member_scopes.push_back(member_set(ctx, node));
  bool pushed_locals = false;
  if (auto set = local_scope_set(ctx, node)) {
    cs_state(ctx).local_scopes.push_back(std::move(*set));
    pushed_locals = true;
  }

  std::optional<std::size_t> declared;
  bool visit_children = true;
  if (kind == "parameter") {
    type_walk(ctx, child_by_field(node, "type"));
    parameter_binding(ctx, path);
  } else if (kind == "identifier") {
    implicit_member_access(ctx, path);
  } else if (kind == "cast_expression" || kind == "typeof_expression" || kind == "object_creation_expression") {
    type_walk(ctx, child_by_field(node, "type"));
  } else if (kind == "using_directive") {
    using_directive(ctx, node);
    // The names inside are dealt with as a whole. Visiting them as well would send each identifier
    // to implicit_member_access.
    visit_children = false;
  } else if (kind == "enum_declaration") {
    declared = push_declaration(ctx, path, "enum", parent);
  } else if (kind == "class_declaration" || kind == "record_declaration") {
    declared = push_declaration(ctx, path, "class", parent);
    base_list_refs(ctx, node);
  } else if (kind == "struct_declaration") {
    declared = push_declaration(ctx, path, "struct", parent);
    base_list_refs(ctx, node);
  } else if (kind == "interface_declaration") {
    declared = push_declaration(ctx, path, "interface", parent);
    base_list_refs(ctx, node);
  } else if (kind == "delegate_declaration") {
    declared = push_declaration(ctx, path, "type_alias", parent);
  } else if (kind == "namespace_declaration" || kind == "file_scoped_namespace_declaration") {
    declared = push_declaration(ctx, path, "module", parent);
  } else if (kind == "method_declaration") {
    declared = push_declaration(ctx, path, "method", parent);
    type_walk(ctx, child_by_field(node, "returns"));
    // The index is tested first because a method without a name was never recorded.
    if (declared && is_extension_method(ctx, node)) ctx.symbols[*declared].is_extension = true;
  } else if (kind == "constructor_declaration") {
    declared = push_declaration(ctx, path, "method", parent);
  } else if (kind == "local_function_statement") {
    declared = push_declaration(ctx, path, "function", parent);
    type_walk(ctx, child_by_field(node, "type"));
  } else if (kind == "property_declaration") {
    declared = push_declaration(ctx, path, "field", parent);
    type_walk(ctx, child_by_field(node, "type"));
  } else if (kind == "field_declaration" || kind == "event_field_declaration") {
    // `declared` stays unset, so types and initializers below a field belong to the enclosing
    // type, not to the field. The type itself is walked when the variable_declaration child is
    // visited.
    field_declaration(ctx, path, parent);
  } else if (kind == "variable_declaration") {
    type_walk(ctx, child_by_field(node, "type"));
    declare_locals(ctx, path);
    // Fields reach this branch too. Their type is walked like any other, but without a callable
    // parent they make no local binding.
    if (parent_is_callable(ctx, parent)) local_variable_bindings(ctx, node);
  } else if (kind == "foreach_statement") {
    if (const auto left = child_by_field(node, "left")) pattern_bindings(ctx, *left, 0);
  } else if (kind == "lambda_expression") {
    const auto params = child_by_field(node, "parameters");
    // Covers only the form `x => ...`. Parameters written in parentheses are `parameter` nodes and
    // get their binding from the branch for that kind.
    if (params && kind_is(*params, "implicit_parameter")) ctx.push_binding_ref(*params, std::nullopt);
  } else if (kind == "assignment_expression") {
    assignment_bindings(ctx, path);
  } else if (kind == "invocation_expression") {
    invocation_ref(ctx, node);
  } else if (kind == "member_access_expression") {
    member_access_action(ctx, path);
  } else if (kind == "member_binding_expression") {
    conditional_member_access(ctx, path);
  } else if (kind == "property_pattern_clause") {
    property_pattern_refs(ctx, path);
  } else if (kind == "type_parameter_constraints_clause") {
    constraint_refs(ctx, node);
  }
  // Stored before the children are visited and before the next top-level node, which reads it. A
  // namespace without a name resets it to none.
  if (top_file_namespace) cs_state(ctx).file_namespace = declared;

  if (visit_children) {
    const std::optional<std::size_t> inner = declared ? declared : parent;
    for_each_child(path, [&](const NodePath& child) { csharp_visit_node(ctx, child, inner, depth + 1); });
  }

  // Runs after the children, so they saw the scopes, while the node's later siblings do not.
  CSharpState& st = cs_state(ctx);
  if (pushed_locals) st.local_scopes.pop_back();
  if (pushed_members) st.member_scopes.pop_back();
  if (pushed_type_params) st.type_parameter_scopes.pop_back();
}

}  // namespace vossik::plugins
