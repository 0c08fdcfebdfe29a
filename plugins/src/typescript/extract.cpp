// TypeScript, TSX and JavaScript: the walk over one file and the symbols it
// declares (classes, interfaces, type aliases, enums, functions, methods,
// fields and top-level variables), with their visibility. Imports and
// references are in their own files.
#include <unordered_map>

#include "core/text_internal.hpp"
#include "typescript/ts_internal.hpp"
#include "core/walkers_internal.hpp"

namespace vossik::plugins {

namespace typescript {

// Null in, null out, so lookups can be chained without a check at each step. The length goes along
// with the name, which therefore needs no terminating zero.
TSNode field(TSNode n, std::string_view name) {
  if (ts_node_is_null(n)) return TSNode{};
  return ts_node_child_by_field_name(n, name.data(), static_cast<std::uint32_t>(name.size()));
}

std::string_view text_or_empty(TSNode n, std::string_view source) {
  if (ts_node_is_null(n)) return {};
  return node_text(n, source).value_or(std::string_view{});
}

std::string_view trimmed_text(TSNode n, std::string_view source) {
  return trim_white_space(text_or_empty(n, source));
}

// Reads the `type_parameters` lists directly under the node, not those deeper down: `<T, K extends
// keyof T>` gives T and K. ts_visit_node keeps the result as a scope for the node's subtree.
NameSet ts_type_parameter_names(TSNode node, std::string_view source) {
  NameSet names;
  for (TSNode child : node_children(node)) {
    if (!is_kind(child, "type_parameters")) continue;
    for (TSNode param : node_named_children(child)) {
      if (!is_kind(param, "type_parameter")) continue;
      TSNode name = field(param, "name");
      if (is_null(name)) {
        if (auto n = first_named_child_of_kind(param, "type_identifier")) {
          name = *n;
        } else if (auto m = first_named_child_of_kind(param, "identifier")) {
          name = *m;
        } else {
          continue;
        }
      }
      const std::string_view text = trimmed_text(name, source);
      if (!text.empty()) names.insert(std::string(text));
    }
  }
  return names;
}

namespace {

// What ts_visit_node can do at a node. Several grammar kinds share one value where their handling
// is the same, as `lexical_declaration` and `variable_declaration` share Declaration.
enum class Action {
  None,
  Class,
  Interface,
  TypeAlias,
  Enum,
  Method,
  Function,
  PublicField,
  JsField,
  PropertySignature,
  Declaration,
  Assignment,
  Import,
  Export,
  Call,
  Member,
  New,
  TypeAnnotation,
  JsxElement,
  Parameter,
  Parameters,
  Catch,
  Arrow,
  ObjectPattern,
  ForIn,
  Value,
  Comment,
};

// What the walk does at a node kind; asked once per visit.
Action action_of(std::string_view kind) {
  static const std::unordered_map<std::string_view, Action> table = {
      {"class_declaration", Action::Class},
      {"abstract_class_declaration", Action::Class},
      {"interface_declaration", Action::Interface},
      {"type_alias_declaration", Action::TypeAlias},
      {"enum_declaration", Action::Enum},
      {"method_definition", Action::Method},
      {"method_signature", Action::Method},
      {"function_declaration", Action::Function},
      {"generator_function_declaration", Action::Function},
      {"public_field_definition", Action::PublicField},
      {"field_definition", Action::JsField},
      {"property_signature", Action::PropertySignature},
      {"lexical_declaration", Action::Declaration},
      {"variable_declaration", Action::Declaration},
      {"assignment_expression", Action::Assignment},
      {"import_statement", Action::Import},
      {"export_statement", Action::Export},
      {"call_expression", Action::Call},
      {"member_expression", Action::Member},
      {"new_expression", Action::New},
      {"type_annotation", Action::TypeAnnotation},
      {"jsx_opening_element", Action::JsxElement},
      {"jsx_self_closing_element", Action::JsxElement},
      {"required_parameter", Action::Parameter},
      {"optional_parameter", Action::Parameter},
      {"formal_parameters", Action::Parameters},
      {"catch_clause", Action::Catch},
      {"arrow_function", Action::Arrow},
      {"object_pattern", Action::ObjectPattern},
      {"for_in_statement", Action::ForIn},
      {"identifier", Action::Value},
      {"shorthand_property_identifier", Action::Value},
      {"comment", Action::Comment},
  };
  // A kind missing from the table is no error: it gets None, and the walk still goes into its
  // children.
  const auto it = table.find(kind);
  return it == table.end() ? Action::None : it->second;
}

// Kinds that declare type parameters visible in their subtree. Function
// expressions, generator functions, signatures, class expressions and
// function types are generic too, so their parameters are never taken for
// type references.
bool declares_type_parameters(std::string_view kind) {
  static const NameSet kinds = {
      "function_expression",    "arrow_function",
      "method_signature",       "class_declaration",
      "method_definition",      "function_declaration",
      "interface_declaration",  "type_alias_declaration",
      "abstract_class_declaration", "generator_function_declaration",
      "generator_function",     "function_signature",
      "abstract_method_signature", "call_signature",
      "construct_signature",    "class",
      "function_type",          "constructor_type",
  };
  return kinds.contains(kind);
}

bool enclosing_kind_is(const ExtractContext& ctx, std::optional<std::size_t> enclosing,
                       std::string_view kind) {
  return enclosing && *enclosing < ctx.symbols.size() && ctx.symbols[*enclosing].kind == kind;
}

// The first word of the text, words split at Unicode white space.
std::string_view first_word(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = text_internal::decode_at(text, i, &len);
    if (text_internal::is_white_space(c)) break;
    i += len;
  }
  return text.substr(0, i);
}

}  // namespace

LeadingLines ts_decoration_and_doc_lines(ExtractContext& ctx, const NodePath& path) {
  return leading_region_lines(path, ctx.source, typescript_decoration_kinds(), typescript_doc_style());
}

// Decides in order: a declaration directly under an `export` is Exported; one without an enclosing
// symbol goes by the file's export lists; a member goes by the kind of its owner. The owner must
// already be in ctx.symbols with its visibility set, since members of classes and interfaces
// inherit it.
Visibility ts_visibility(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> enclosing,
                         std::optional<std::string_view> name) {
  if (path.parent != nullptr && path.parent->kind() == "export_statement") return Visibility::Exported;
  if (!enclosing || *enclosing >= ctx.symbols.size()) {
    const TsState& st = ts_state(ctx);
    // A `const` or `let` statement has no name of its own, so ts_variable_symbols passes the
    // declarator's name; the other callers leave it out and the `name` field is read.
    const std::string_view key = name ? *name : trimmed_text(field(path.node, "name"), ctx.source);
    // ES exports win: once the file has an export statement, the CommonJS names are not looked at.
    // With `class A {}`, `class B {}` and `export { A }`, A is Exported and B is File.
    if (st.has_es_exports) return st.listed_exports.contains(key) ? Visibility::Exported : Visibility::File;
    // A file that exports in neither way gives no evidence, so the answer is Unknown rather than
    // File.
    if (st.commonjs_exports.empty()) return Visibility::Unknown;
    return st.commonjs_exports.contains(key) ? Visibility::Exported : Visibility::File;
  }
  const RawSymbol& e = ctx.symbols[*enclosing];
  if (e.kind == "class") {
    if (is_kind(field(path.node, "name"), "private_property_identifier")) return Visibility::File;
    if (const auto modifier = first_child_of_kind(path.node, "accessibility_modifier")) {
      const std::string_view word = trimmed_text(*modifier, ctx.source);
      if (word == "private" || word == "protected") return Visibility::File;
    }
    // A member that is not hidden reaches as far as its class: a public method of a class marked
    // File is File as well.
    return e.visibility;
  }
  if (e.kind == "method" || e.kind == "function") return Visibility::Local;
  if (e.kind == "interface") return e.visibility;
  return Visibility::File;
}

// Returns the new symbol's index, which the walk hands to the children as their enclosing symbol,
// or none when no declaration could be made from the node; nothing is recorded then.
std::optional<std::size_t> ts_push_declaration(ExtractContext& ctx, const NodePath& path,
                                               std::string_view kind,
                                               std::optional<std::size_t> enclosing) {
  auto s = ctx.named_declaration(path.node, kind, enclosing);
  if (!s) return std::nullopt;
  s->signature = declaration_signature(path.node, ctx.source);
  const LeadingLines lines = ts_decoration_and_doc_lines(ctx, path);
  s->attr_start_line = lines.attr_start_line;
  s->doc_start_line = lines.doc_start_line;
  s->visibility = ts_visibility(ctx, path, enclosing, std::nullopt);
  return ctx.push_symbol_record(std::move(*s));
}

// Records a field, or updates the record already there under the same owner and name. member_index
// maps (owner index, name) to the field's place in ctx.symbols and is shared with
// push_constructor_field.
void ts_push_field(ExtractContext& ctx, const NodePath& path, std::string_view name_field,
                   std::optional<std::size_t> enclosing) {
  const std::string_view name = text_or_empty(field(path.node, name_field), ctx.source);
  if (name.empty()) return;

  std::optional<std::string> signature;
  if (const TSNode type = field(path.node, "type"); !is_null(type)) {
    // The type node's text begins with its colon, so `: string` is cut to ` string` and needs the
    // second trim to become `string`.
    std::string_view t = trim_white_space(text_or_empty(type, ctx.source));
    while (t.starts_with(':')) t.remove_prefix(1);
    t = trim_white_space(t);
    if (!t.empty()) signature = std::string(t);
  }
  const Visibility visibility = ts_visibility(ctx, path, enclosing, std::nullopt);
  const LeadingLines lines = ts_decoration_and_doc_lines(ctx, path);
  const Span span = ctx.span(path.node);

  TsState& st = ts_state(ctx);
  if (enclosing) {
    const auto it = st.member_index.find(std::make_pair(*enclosing, std::string(name)));
    // The constructor may come first in the class body: for `constructor() { this.x = 1 }`
    // followed by `x: number`, the assignment has already recorded x. The declaration then takes
    // over the span, signature, visibility and lines, while the index and parent stay, so indexes
    // held elsewhere remain right.
    if (it != st.member_index.end() && it->second < ctx.symbols.size()) {
      RawSymbol& existing = ctx.symbols[it->second];
      existing.set_span(span);
      existing.signature = std::move(signature);
      existing.visibility = visibility;
      existing.attr_start_line = lines.attr_start_line;
      existing.doc_start_line = lines.doc_start_line;
      return;
    }
  }
  RawSymbol s;
  s.parent = enclosing;
  s.name = std::string(name);
  s.kind = "field";
  s.signature = std::move(signature);
  s.attr_start_line = lines.attr_start_line;
  s.doc_start_line = lines.doc_start_line;
  s.set_span(span);
  s.visibility = visibility;
  const std::size_t index = ctx.push_symbol_record(std::move(s));
  if (enclosing) st.member_index.emplace(std::make_pair(*enclosing, std::string(name)), index);
}

namespace {

// The class whose constructor `enclosing` is; none outside a class's constructor.
std::optional<std::size_t> constructor_class(const ExtractContext& ctx, std::optional<std::size_t> enclosing) {
  if (!enclosing || *enclosing >= ctx.symbols.size()) return std::nullopt;
  const RawSymbol& e = ctx.symbols[*enclosing];
  // A method called `constructor` in an interface is turned away by the parent's kind. Arrow
  // functions record no symbol, so code in an arrow inside the constructor still has the
  // constructor as `enclosing`; code in a nested function declaration does not.
  if (e.kind != "method" || e.name != "constructor" || !e.parent) return std::nullopt;
  if (*e.parent >= ctx.symbols.size() || ctx.symbols[*e.parent].kind != "class") return std::nullopt;
  return e.parent;
}

// A field `name` of class `owner` that a constructor declares, unless the
// class already has a member of that name.
void push_constructor_field(ExtractContext& ctx, std::size_t owner, std::string_view name, const Span& span,
                            Visibility visibility, std::string signature) {
  TsState& st = ts_state(ctx);
  auto key = std::make_pair(owner, std::string(name));
  // The first record stays as it is, unlike in ts_push_field, where a later declaration
  // overwrites: repeated assignments to `this.x` keep the span of the first.
  if (st.member_index.contains(key)) return;
  RawSymbol s;
  s.parent = owner;
  s.name = std::string(name);
  s.kind = "field";
  if (!signature.empty()) s.signature = std::move(signature);
  s.set_span(span);
  s.visibility = visibility;
  const std::size_t index = ctx.push_symbol_record(std::move(s));
  st.member_index.emplace(std::move(key), index);
}

}  // namespace

// Turns `this.count = 0` in a constructor into a field `count` whose span is the assignment.
// Elsewhere it returns at once, so the walk may call it for each assignment.
void ts_constructor_field(ExtractContext& ctx, TSNode assignment, std::optional<std::size_t> enclosing) {
  const std::optional<std::size_t> cls = constructor_class(ctx, enclosing);
  if (!cls) return;
  const std::size_t owner = *cls;
  const TSNode left = field(assignment, "left");
  // The object must be `this` itself: in `this.a.b = 1` the object is `this.a`, so no field comes
  // of it.
  if (!is_kind(left, "member_expression") || !is_kind(field(left, "object"), "this")) return;
  const TSNode property = field(left, "property");
  if (!is_kind(property, "property_identifier") && !is_kind(property, "private_property_identifier")) {
    return;
  }
  const std::string_view name = text_or_empty(property, ctx.source);
  if (name.empty()) return;
  push_constructor_field(ctx, owner, name, ctx.span(assignment),
                         name.starts_with('#') ? Visibility::File : ctx.symbols[owner].visibility, {});
}

// `constructor(private store: Store)`: a parameter property is a field of
// the class, declared at the parameter (before the body's `this.store = `,
// which then adds none).
void ts_parameter_property(ExtractContext& ctx, TSNode parameter, std::optional<std::size_t> enclosing) {
  const std::optional<std::size_t> cls = constructor_class(ctx, enclosing);
  if (!cls) return;
  const std::size_t owner = *cls;
  const auto modifier = first_child_of_kind(parameter, "accessibility_modifier");
  bool readonly = false;
  // All children are looked at, not just the named ones, because `readonly` is a bare keyword
  // token in the tree.
  for (TSNode child : node_children(parameter)) readonly = readonly || node_kind(child) == "readonly";
  // `constructor(store: Store)` declares a plain parameter; a modifier or `readonly` is what makes
  // it a field.
  if (!modifier && !readonly) return;
  const TSNode pattern = field(parameter, "pattern");
  if (!is_kind(pattern, "identifier")) return;
  const std::string_view name = text_or_empty(pattern, ctx.source);
  if (name.empty()) return;
  std::string signature;
  if (const TSNode type = field(parameter, "type"); !is_null(type)) {
    std::string_view t = trim_white_space(text_or_empty(type, ctx.source));
    while (t.starts_with(':')) t.remove_prefix(1);
    signature = std::string(trim_white_space(t));
  }
  const std::string_view word = modifier ? trimmed_text(*modifier, ctx.source) : std::string_view();
  // `word` is empty for a lone `readonly`, which like `public` gives the field the class's
  // visibility.
  push_constructor_field(ctx, owner, name, ctx.span(parameter),
                         word == "private" || word == "protected" ? Visibility::File : ctx.symbols[owner].visibility,
                         std::move(signature));
}

// Adds one symbol per declarator, each with its own span: `let a = 1, b = 2` gives a and b. `let`
// and `var` both get the kind "static".
void ts_variable_symbols(ExtractContext& ctx, const NodePath& declaration) {
  const std::string_view kind =
      first_word(text_or_empty(declaration.node, ctx.source)) == "const" ? "const" : "static";
  for (TSNode declarator : node_named_children(declaration.node)) {
    if (!is_kind(declarator, "variable_declarator")) continue;
    const TSNode name = field(declarator, "name");
    // A destructuring such as `const { a } = x` adds no symbol; the binding and import steps in
    // ts_visit_node read the declaration separately.
    if (!is_kind(name, "identifier")) continue;
    const std::string_view name_text = text_or_empty(name, ctx.source);
    if (name_text.empty()) continue;
    RawSymbol s;
    s.name = std::string(name_text);
    s.kind = std::string(kind);
    s.signature = declaration_signature(declarator, ctx.source);
    s.set_span(ctx.span(declarator));
    // The declaration's path is needed because `export` wraps the whole statement, and the
    // declarator's name because the export lists go by name.
    s.visibility = ts_visibility(ctx, declaration, std::nullopt, name_text);
    ctx.push_symbol_record(std::move(s));
  }
}

// Handles the node first, then its children, with `enclosing` the index of the nearest recorded
// symbol around it. Scopes are pushed before the handler runs and popped after the children, so a
// handler finds the scopes of the node itself and of its ancestors in place.
void ts_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> enclosing,
                   unsigned depth) {
  // Returning before anything is pushed keeps the scope stacks balanced. The subtree below the
  // limit is left out.
  if (depth > kMaxWalkDepth) return;
  const TSNode node = path.node;
  const std::string_view kind = path.kind();

  bool pushed_scope = false;
  if (declares_type_parameters(kind)) {
    NameSet names = ts_type_parameter_names(node, ctx.source);
    if (!names.empty()) {
      ts_state(ctx).type_param_scopes.push_back(std::move(names));
      pushed_scope = true;
    }
  }

  bool pushed_values = false;
  if (is_ts_value_scope(kind)) {
    ts_state(ctx).value_scopes.push_back(ts_value_scope_names(node, ctx.source));
    pushed_values = true;
  }

  // Stays at the outer symbol when the node declares nothing or its declaration could not be
  // recorded; the children then attach to the outer one.
  std::optional<std::size_t> inner = enclosing;
  switch (action_of(kind)) {
    case Action::None: break;
    case Action::Class:
      if (auto i = ts_push_declaration(ctx, path, "class", enclosing)) inner = i;
      ts_class_heritage_refs(ctx, node);
      break;
    case Action::Interface:
      if (auto i = ts_push_declaration(ctx, path, "interface", enclosing)) inner = i;
      ts_interface_extends_refs(ctx, node);
      break;
    case Action::TypeAlias:
      if (auto i = ts_push_declaration(ctx, path, "type_alias", enclosing)) inner = i;
      if (const TSNode value = field(node, "value"); !is_null(value)) {
        ts_type_refs_at(ctx, value, node, false);
      }
      break;
    case Action::Enum:
      if (auto i = ts_push_declaration(ctx, path, "enum", enclosing)) inner = i;
      break;
    case Action::Method:
      if (auto i = ts_push_declaration(ctx, path, "method", enclosing)) inner = i;
      break;
    case Action::Function: {
      const bool member =
          enclosing_kind_is(ctx, enclosing, "class") || enclosing_kind_is(ctx, enclosing, "interface");
      if (auto i = ts_push_declaration(ctx, path, member ? "method" : "function", enclosing)) inner = i;
      break;
    }
    case Action::PublicField: ts_push_field(ctx, path, "name", enclosing); break;
    case Action::JsField: ts_push_field(ctx, path, "property", enclosing); break;
    case Action::PropertySignature:
      // In `interface A { b: { c: string } }`, b is recorded and c is not, since c sits in a
      // nested object type.
      if (path.parent != nullptr && path.parent->kind() == "interface_body") {
        ts_push_field(ctx, path, "name", enclosing);
      }
      break;
    case Action::Declaration:
      // Tests for no enclosing symbol rather than for nesting depth, so a `const` in a file-level
      // `if` block is recorded too. Bindings and imports are also taken from declarations inside
      // functions.
      if (!enclosing) ts_variable_symbols(ctx, path);
      ts_declarator_bindings(ctx, node);
      ts_declarator_imports(ctx, node);
      break;
    case Action::Assignment:
      ts_constructor_field(ctx, node, enclosing);
      ts_assignment_bindings(ctx, node);
      break;
    case Action::Import: ts_import_statement(ctx, node); break;
    case Action::Export: ts_export_from(ctx, node); break;
    case Action::Call:
      ts_statement_call_import(ctx, path);
      ts_call_refs(ctx, path);
      break;
    case Action::Member: ts_member_access(ctx, path); break;
    case Action::New:
      if (const TSNode ctor = field(node, "constructor"); !is_null(ctor)) {
        ts_type_refs_at(ctx, ctor, node, false);
      }
      break;
    case Action::TypeAnnotation:
      if (const auto first = first_named_child(node)) ts_type_refs_at(ctx, *first, node, false);
      break;
    case Action::JsxElement: ts_jsx_component_ref(ctx, node); break;
    case Action::Parameter:
      ts_parameter_property(ctx, node, enclosing);
      ts_parameter_bindings(ctx, path);
      break;
    case Action::Parameters: ts_script_parameter_bindings(ctx, path); break;
    case Action::Catch: ts_pattern_bindings(ctx, field(node, "parameter"), 0); break;
    case Action::Arrow: ts_arrow_parameter_binding(ctx, node); break;
    case Action::ObjectPattern: ts_typed_pattern_reads(ctx, path); break;
    case Action::ForIn: ts_for_in_bindings(ctx, node); break;
    case Action::Value: ts_value_ref(ctx, path); break;
    case Action::Comment: ts_doc_link_refs(ctx, node); break;
  }

  // The names in an import statement are handled by ts_import_statement; walking on would send its
  // identifiers to the Value case as if they were uses.
  if (kind != "import_statement") {
    for_each_child(path, [&](const NodePath& child) { ts_visit_node(ctx, child, inner, depth + 1); });
  }

  if (pushed_values) ts_state(ctx).value_scopes.pop_back();
  if (pushed_scope) ts_state(ctx).type_param_scopes.pop_back();
}

}  // namespace typescript

// Collects the export lists, walks the tree, then runs the passes that need the whole file's
// references. A null tree gives an empty output.
ExtractOutput typescript_extract(const TSTree* tree, std::string_view source) {
  using namespace typescript;
  if (tree == nullptr) return {};
  ExtractContext ctx(source);
  const NodePath root(ts_tree_root_node(tree));
  TsState& st = ts_state(ctx);
  const std::vector<TSNode> top = node_children(root.node);
  // The lists must be complete before the walk because `export { A }` may stand below `class A
  // {}`, and ts_visibility asks while A is being recorded.
  for (TSNode child : top) {
    if (is_kind(child, "export_statement")) {
      // A re-export counts as well: after `export * from "m"`, a class without `export` is File
      // rather than Unknown.
      st.has_es_exports = true;
      collect_listed_exports(child, source, st.listed_exports);
    }
  }
  st.commonjs_exports = collect_commonjs_exports(root.node, source);
  for_each_child(root, [&](const NodePath& child) { ts_visit_node(ctx, child, std::nullopt, 0); });
  dedupe_access_refs(ctx.refs);
  // Both passes wait for the walk to end, since an import or a declaration that decides about a
  // reference may come later in the file than the reference.
  ts_rewrite_namespace_calls(ctx);
  ts_settle_qualified_type_names(ctx);
  return ctx.take_output();
}

}  // namespace vossik::plugins
