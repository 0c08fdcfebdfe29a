// TypeScript/JavaScript references: calls and method calls, member chains,
// type names in type positions (annotations, `new`, alias values, heritage
// clauses, JSX components), binding facts that tie a local name to the type
// it holds, and member reads of typed destructuring.
#include "typescript/ts_internal.hpp"

namespace vossik::plugins::typescript {

namespace {

// Caps the unwrapping of a type expression to its named type.
constexpr int kTypeNameNodes = 8;
// Patterns nested deeper than this bind nothing.
constexpr unsigned kPatternDepth = 7;

bool any_of_kind(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// The qualifier of `this.m()`: "this" inside a class, none inside a plain
// function or an object-literal method. Arrow functions pass `this` through.
std::optional<std::string> this_qualifier(const NodePath& from) {
  for (const NodePath* p = &from; p != nullptr; p = p->parent) {
    const std::string_view kind = p->kind();
    if (kind == "class_body") return std::string("this");
    if (kind == "method_definition") {
      if (p->parent != nullptr && p->parent->kind() == "class_body") return std::string("this");
      return std::nullopt;
    }
    if (any_of_kind(kind, {"function_expression", "function_declaration", "generator_function",
                           "generator_function_declaration"})) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_ts_builtin_global(std::string_view name) {
  static const NameSet names = {
      "Map", "Set", "URL", "Math", "JSON", "Date", "Intl", "Pick", "Omit", "Blob", "File", "Node",
      "self", "Array", "Proxy", "Error", "Event", "fetch", "Object", "Symbol", "Number", "String",
      "RegExp", "BigInt", "Record", "Worker", "Crypto", "window", "Buffer", "NodeJS", "Promise",
      "Reflect", "WeakMap", "WeakSet", "WeakRef", "Boolean", "Console", "Partial", "Exclude",
      "Extract", "Awaited", "NoInfer", "Atomics", "Headers", "Request", "Element", "Storage",
      "console", "process", "history", "Function", "Required", "Readonly", "DataView", "Response",
      "FormData", "FileList", "Document", "NodeList", "document", "location", "URIError", "Iterator",
      "Iterable", "Uppercase", "Lowercase", "Int8Array", "DragEvent", "CryptoKey", "navigator",
      "TypeError", "EvalError", "Generator", "Parameters", "ReturnType", "Capitalize", "Uint8Array",
      "Int16Array", "Int32Array", "FileReader", "MouseEvent", "TouchEvent", "WheelEvent",
      "FocusEvent", "SVGElement", "ShadowRoot", "globalThis", "RangeError", "ReadonlyMap",
      "ReadonlySet", "NonNullable", "ArrayBuffer", "Uint16Array", "Uint32Array", "AbortSignal",
      "HTMLElement", "CustomEvent", "MessagePort", "IDBDatabase", "TextEncoder", "TextDecoder",
      "SyntaxError", "InstanceType", "Uncapitalize", "Float32Array", "Float64Array", "PointerEvent",
      "SubtleCrypto", "localStorage", "DOMException", "EventEmitter", "ReadonlyArray",
      "BigInt64Array", "KeyboardEvent", "ProgressEvent", "ServiceWorker", "AsyncIterator",
      "AsyncIterable", "BigUint64Array", "HTMLCollection", "ClipboardEvent", "ReadableStream",
      "WritableStream", "MessageChannel", "IDBTransaction", "sessionStorage", "ReferenceError",
      "AggregateError", "IteratorResult", "AsyncGenerator", "URLSearchParams", "AbortController",
      "TransformStream", "DocumentFragment", "BroadcastChannel", "ThisParameterType",
      "OmitThisParameter", "SharedArrayBuffer", "Uint8ClampedArray", "FinalizationRegistry",
      "ConstructorParameters", "ServiceWorkerRegistration",
  };
  return names.contains(name);
}

// ---------------------------------------------------------------------------
// Calls and member chains

void ts_call_refs(ExtractContext& ctx, const NodePath& call) {
  const TSNode fn = field(call.node, "function");
  if (is_null(fn)) return;
  if (is_kind(fn, "identifier")) {
    const std::string_view name = text_or_empty(fn, ctx.source);
    if (name.empty()) return;
    ctx.push_ref(std::string(name), "call", std::nullopt, false, fn);
    return;
  }
  if (!is_kind(fn, "member_expression")) return;
  const TSNode property = field(fn, "property");
  const std::string_view name = text_or_empty(property, ctx.source);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  const TSNode object = field(fn, "object");
  if (is_kind(object, "identifier")) {
    const std::string_view receiver = text_or_empty(object, ctx.source);
    if (!receiver.empty()) qualifier = std::string(receiver);
  } else if (is_kind(object, "this")) {
    // The member expression's ancestors start at the call.
    qualifier = this_qualifier(call);
  } else if (is_kind(object, "super")) {
    // The members the enclosing class inherits, never its own.
    qualifier = std::string("super");
  } else if (is_kind(object, "member_expression") && is_kind(field(object, "object"), "this")) {
    // A property of the object at hand (`this.store.save()`), which its
    // declared type types.
    const TSNode prop = field(object, "property");
    const std::string_view prop_name = text_or_empty(prop, ctx.source);
    if (!prop_name.empty() && (is_kind(prop, "property_identifier") || is_kind(prop, "private_property_identifier")) &&
        this_qualifier(call)) {
      qualifier = "this." + std::string(prop_name);
    }
  }
  ctx.push_ref(std::string(name), "method_call", std::move(qualifier), false, property);
}

void ts_member_access(ExtractContext& ctx, const NodePath& member) {
  if (member.parent != nullptr && member.parent->kind() == "member_expression") {
    // The enclosing chain already gave this object's references, identical
    // in name, kind and span. Giving them again at every level would make a
    // chain of k members cost k*k references (and k*k*k qualifier bytes).
    const TSNode object = field(member.parent->node, "object");
    if (!is_null(object) && ts_node_eq(object, member.node)) return;
  }
  if (member.parent != nullptr && member.parent->kind() == "call_expression") {
    const TSNode fn = field(member.parent->node, "function");
    if (!is_null(fn) && ts_node_eq(fn, member.node)) {
      // The property itself is the method call's.
      const TSNode object = field(member.node, "object");
      if (!is_null(object)) ts_member_chain_refs(ctx, object, 0, false, member);
      return;
    }
  }
  ts_member_chain_refs(ctx, member.node, 0, is_assignment_target(member), member);
}

bool ts_member_chain_refs(ExtractContext& ctx, TSNode node, unsigned depth, bool is_write, const NodePath& at) {
  if (depth > kMaxWalkDepth || is_null(node)) return false;
  const std::string_view kind = node_kind(node);
  if (kind == "member_expression") {
    const TSNode object = field(node, "object");
    // Dotted-ness of the object comes back from the recursion, so a chain
    // is measured once per level instead of once per prefix.
    const bool object_dotted = !is_null(object) && ts_member_chain_refs(ctx, object, depth + 1, false, at);
    const TSNode property = field(node, "property");
    const bool dotted = object_dotted && is_kind(property, "property_identifier");
    const std::string_view name = text_or_empty(property, ctx.source);
    if (name.empty()) return dotted;
    std::optional<std::string> qualifier;
    if (object_dotted) {
      if (auto t = node_text(object, ctx.source)) qualifier = std::string(*t);
    } else if (is_kind(object, "super")) {
      qualifier = std::string("super");
    } else if (is_kind(object, "this")) {
      // As `this.m()` is: the object at hand inside a class, none where a
      // plain function's `this` is whatever it is called on.
      qualifier = this_qualifier(at);
    }
    ctx.push_ref_record(new_access_ref(name, ctx.span(property), is_write, std::move(qualifier), true));
    return dotted;
  }
  if (kind == "identifier") {
    const std::string_view name = text_or_empty(node, ctx.source);
    if (!name.empty() && !is_ts_builtin_global(name)) {
      ctx.push_ref(std::string(name), "type", std::nullopt, false, node);
    }
    return true;
  }
  return kind == "nested_identifier";
}

bool is_dotted_js_name(TSNode node, unsigned depth) {
  for (;; ++depth) {
    if (depth > kMaxWalkDepth || is_null(node)) return false;
    const std::string_view kind = node_kind(node);
    if (kind == "identifier" || kind == "nested_identifier") return true;
    if (kind != "member_expression") return false;
    if (!is_kind(field(node, "property"), "property_identifier")) return false;
    node = field(node, "object");
  }
}

std::optional<std::string_view> ts_dotted_name_text(TSNode node, std::string_view source) {
  if (!is_dotted_js_name(node, 0)) return std::nullopt;
  return node_text(node, source);
}

// ---------------------------------------------------------------------------
// Type references

std::optional<std::string> ts_member_object_text(TSNode parent, std::string_view source) {
  if (is_null(parent)) return std::nullopt;
  const std::string_view kind = node_kind(parent);
  if (kind == "nested_type_identifier" || kind == "nested_identifier") {
    TSNode object = field(parent, "module");
    if (is_null(object)) object = field(parent, "object");
    if (is_null(object)) return std::nullopt;
    if (auto t = node_text(object, source)) return std::string(*t);
    return std::nullopt;
  }
  if (kind == "member_expression") {
    if (auto t = ts_dotted_name_text(field(parent, "object"), source)) return std::string(*t);
  }
  return std::nullopt;
}

void ts_type_refs(ExtractContext& ctx, TSNode node, TSNode parent, unsigned depth) {
  if (depth > kMaxWalkDepth || is_null(node)) return;
  const std::string_view kind = node_kind(node);
  if (kind == "identifier" || kind == "type_identifier") {
    const std::string_view name = text_or_empty(node, ctx.source);
    if (name.empty() || scopes_contain_name(ts_state(ctx).type_param_scopes, name) ||
        is_ts_builtin_global(name)) {
      return;
    }
    ctx.push_ref(std::string(name), "type", std::nullopt, false, node, ctx.type_ref_roles());
    return;
  }
  if (kind == "property_identifier") {
    const std::string_view name = text_or_empty(node, ctx.source);
    if (name.empty()) return;
    ctx.push_ref(std::string(name), "type", ts_member_object_text(parent, ctx.source), true, node, ctx.type_ref_roles());
    return;
  }
  if (kind == "generic_type") {
    const TSNode name = field(node, "name");
    ts_type_refs(ctx, name, node, depth + 1);
    const TSNode args = field(node, "type_arguments");
    // The built-in types that keep the members of their first argument:
    // `interface Policy extends Omit<VerifyOptions, "x">` has the members
    // of VerifyOptions, which its reads reach through the hierarchy.
    static const NameSet member_keeping = {"Omit", "Pick", "Partial", "Required", "Readonly"};
    if (ctx.in_supertype && is_kind(name, "type_identifier") && !is_null(args) &&
        member_keeping.contains(text_or_empty(name, ctx.source))) {
      bool first = true;
      for (TSNode arg : node_named_children(args)) {
        ScopedFlag in_super(ctx.in_supertype, first);
        first = false;
        ts_type_refs(ctx, arg, args, depth + 1);
      }
      return;
    }
    ts_type_refs(ctx, args, node, depth + 1);
    return;
  }
  if (kind == "type_arguments") {
    // A type argument of a supertype is a use of that type, not a
    // supertype of the class: `interface Messages extends Record<string,
    // Messages>` does not extend itself. A class's superclass keeps its
    // arguments beside it (`extends Base<Item>`).
    ScopedFlag in_super(ctx.in_supertype, false);
    for (TSNode arg : node_named_children(node)) ts_type_refs(ctx, arg, node, depth + 1);
    return;
  }
  if (kind == "member_expression") {
    ts_type_refs(ctx, field(node, "property"), node, depth + 1);
    return;
  }
  if (kind == "nested_type_identifier") {
    // `Kernel.Runs` names the export `Runs` of what `Kernel` stands for (a
    // namespace import, a namespace), never whatever `Runs` the file itself
    // declares: recorded bare, `class Runs implements Kernel.Runs` was bound
    // to the class itself (27 classes of the TypeScript corpus extended
    // themselves so). The qualifier leaves it to the qualified tier.
    const TSNode name = field(node, "name");
    const std::string_view text = text_or_empty(name, ctx.source);
    if (text.empty() || is_null(name)) return;
    ctx.push_ref(std::string(text), "type", ts_member_object_text(node, ctx.source), true, name, ctx.type_ref_roles());
    const ExtractedRef& pushed = ctx.refs.back();
    ts_state(ctx).qualified_type_names.emplace(pushed.start_line, pushed.start_col);
    return;
  }
  if (kind == "function_type" || kind == "constructor_type") {
    // A generic function type is met here before the walk reaches it and
    // opens its scope, so its own type parameters are opened here too.
    NameSet names = ts_type_parameter_names(node, ctx.source);
    const bool pushed = !names.empty();
    if (pushed) ts_state(ctx).type_param_scopes.push_back(std::move(names));
    for (TSNode child : node_named_children(node)) ts_type_refs(ctx, child, node, depth + 1);
    if (pushed) ts_state(ctx).type_param_scopes.pop_back();
    return;
  }
  if (any_of_kind(kind, {"union_type", "intersection_type", "rest_type", "array_type", "tuple_type",
                         "lookup_type", "readonly_type", "optional_type", "parenthesized_type"})) {
    for (TSNode child : node_named_children(node)) ts_type_refs(ctx, child, node, depth + 1);
  }
}

void ts_type_refs_at(ExtractContext& ctx, TSNode node, TSNode parent, bool supertype) {
  ScopedFlag in_type(ctx.in_type_position, true);
  ScopedFlag in_super(ctx.in_supertype, supertype);
  ts_type_refs(ctx, node, parent, 0);
}

void ts_class_heritage_refs(ExtractContext& ctx, TSNode class_node) {
  for (TSNode heritage : node_named_children(class_node)) {
    if (!is_kind(heritage, "class_heritage")) continue;
    for (TSNode part : node_named_children(heritage)) {
      if (is_kind(part, "extends_clause") || is_kind(part, "implements_clause")) {
        for (TSNode type : node_named_children(part)) ts_type_refs_at(ctx, type, part, true);
      } else {
        // JavaScript: the superclass expression sits in the heritage itself.
        ts_type_refs_at(ctx, part, heritage, true);
      }
    }
  }
}

void ts_interface_extends_refs(ExtractContext& ctx, TSNode interface_node) {
  for (TSNode clause : node_named_children(interface_node)) {
    if (!is_kind(clause, "extends_type_clause")) continue;
    for (TSNode type : node_named_children(clause)) ts_type_refs_at(ctx, type, clause, true);
  }
}

void ts_jsx_component_ref(ExtractContext& ctx, TSNode element) {
  const TSNode name = field(element, "name");
  if (is_null(name)) return;
  TSNode test = name;
  if (is_kind(name, "member_expression")) {
    test = field(name, "property");
    if (is_null(test)) return;
  }
  const std::string_view text = text_or_empty(test, ctx.source);
  // Components are capitalised; lower-case names are host elements.
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return;
  ts_type_refs_at(ctx, name, element, false);
}

// ---------------------------------------------------------------------------
// Bindings

std::optional<std::string> ts_type_name(TSNode node, std::string_view source) {
  TSNode n = node;
  for (int examined = 0; examined < kTypeNameNodes; ++examined) {
    if (is_null(n)) return std::nullopt;
    const std::string_view kind = node_kind(n);
    if (kind == "identifier" || kind == "type_identifier" || kind == "property_identifier") {
      const std::string_view text = text_or_empty(n, source);
      if (text.empty()) return std::nullopt;
      return std::string(text);
    }
    if (kind == "type_annotation" || kind == "readonly_type" || kind == "parenthesized_type") {
      n = first_named_child(n).value_or(TSNode{});
    } else if (kind == "generic_type" || kind == "nested_type_identifier") {
      n = field(n, "name");
    } else if (kind == "member_expression") {
      n = field(n, "property");
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void ts_pattern_bindings(ExtractContext& ctx, TSNode pattern, unsigned depth) {
  if (depth >= kPatternDepth || is_null(pattern)) return;
  const std::string_view kind = node_kind(pattern);
  if (kind == "identifier" || kind == "shorthand_property_identifier_pattern") {
    ctx.push_binding_ref(pattern, std::nullopt);
  } else if (kind == "array_pattern" || kind == "object_pattern" || kind == "rest_pattern") {
    for (TSNode child : node_named_children(pattern)) ts_pattern_bindings(ctx, child, depth + 1);
  } else if (kind == "pair_pattern") {
    ts_pattern_bindings(ctx, field(pattern, "value"), depth + 1);
  } else if (kind == "assignment_pattern" || kind == "object_assignment_pattern") {
    ts_pattern_bindings(ctx, field(pattern, "left"), depth + 1);
  }
}

void ts_declarator_bindings(ExtractContext& ctx, TSNode declaration) {
  for (TSNode declarator : node_named_children(declaration)) {
    if (!is_kind(declarator, "variable_declarator")) continue;
    const TSNode name = field(declarator, "name");
    if (is_null(name)) continue;
    if (!is_kind(name, "identifier")) {
      ts_pattern_bindings(ctx, name, 0);
      continue;
    }
    std::optional<std::string> type;
    if (const TSNode annotation = field(declarator, "type"); !is_null(annotation)) {
      type = ts_type_name(annotation, ctx.source);
    }
    const TSNode value = field(declarator, "value");
    if (!type && is_kind(value, "new_expression")) {
      if (const TSNode ctor = field(value, "constructor"); !is_null(ctor)) {
        type = ts_type_name(ctor, ctx.source);
      }
    }
    if (type) {
      ctx.push_binding_ref(name, *type);
    } else if (!is_null(value)) {
      ctx.push_binding_ref(name, std::nullopt);
    }
  }
}

void ts_assignment_bindings(ExtractContext& ctx, TSNode assignment) {
  const TSNode left = field(assignment, "left");
  if (is_null(left)) return;
  if (is_kind(left, "identifier")) {
    const TSNode right = field(assignment, "right");
    if (is_null(right)) return;
    std::optional<std::string> type;
    if (is_kind(right, "new_expression")) {
      if (const TSNode ctor = field(right, "constructor"); !is_null(ctor)) {
        type = ts_type_name(ctor, ctx.source);
      }
    }
    ctx.push_binding_ref(left, type);
  } else if (is_kind(left, "array_pattern") || is_kind(left, "object_pattern")) {
    ts_pattern_bindings(ctx, left, 0);
  }
}

void ts_parameter_bindings(ExtractContext& ctx, const NodePath& parameter) {
  const TSNode pattern = field(parameter.node, "pattern");
  if (is_null(pattern)) return;
  std::optional<std::string> type;
  if (const TSNode annotation = field(parameter.node, "type"); !is_null(annotation)) {
    type = ts_type_name(annotation, ctx.source);
  }
  if (is_kind(pattern, "identifier") && type) {
    ctx.push_binding_ref(pattern, *type);
    return;
  }
  if (type) return;
  // Untyped parameters bind only in function expressions and arrows, where
  // they are the usual callback form.
  const NodePath* list = parameter.parent;
  const NodePath* function = list != nullptr ? list->parent : nullptr;
  if (function != nullptr &&
      (function->kind() == "function_expression" || function->kind() == "arrow_function")) {
    ts_pattern_bindings(ctx, pattern, 0);
  }
}

// JavaScript writes a parameter as its pattern alone, with no parameter
// node around it: the same rule as above, so that a callback's parameter
// hides a local of its name outside (`const n = new Vector3();
// list.forEach((n) => n.norm())`: 53 of 7,707 calls typed by a local in the
// JavaScript corpus read such a parameter).
void ts_script_parameter_bindings(ExtractContext& ctx, const NodePath& parameters) {
  const NodePath* function = parameters.parent;
  if (function == nullptr || (function->kind() != "function_expression" && function->kind() != "arrow_function")) return;
  for (TSNode child : node_named_children(parameters.node)) {
    if (any_of_kind(node_kind(child), {"identifier", "object_pattern", "array_pattern", "assignment_pattern", "rest_pattern"})) {
      ts_pattern_bindings(ctx, child, 0);
    }
  }
}

void ts_arrow_parameter_binding(ExtractContext& ctx, TSNode arrow) {
  const TSNode parameter = field(arrow, "parameter");
  if (is_kind(parameter, "identifier")) ctx.push_binding_ref(parameter, std::nullopt);
}

void ts_for_in_bindings(ExtractContext& ctx, TSNode statement) {
  const TSNode left = field(statement, "left");
  if (!is_null(left)) ts_pattern_bindings(ctx, left, 0);
}

void ts_typed_pattern_reads(ExtractContext& ctx, const NodePath& object_pattern) {
  if (object_pattern.parent == nullptr) return;
  const NodePath& owner = *object_pattern.parent;
  if (!any_of_kind(owner.kind(), {"required_parameter", "optional_parameter", "variable_declarator"})) {
    return;
  }
  const TSNode annotation = field(owner.node, "type");
  if (is_null(annotation)) return;
  const auto type = ts_type_name(annotation, ctx.source);
  if (!type || type->empty()) return;
  for (TSNode child : node_named_children(object_pattern.node)) {
    TSNode taken;
    const std::string_view kind = node_kind(child);
    if (kind == "shorthand_property_identifier_pattern") {
      taken = child;
    } else if (kind == "object_assignment_pattern") {
      taken = field(child, "left");
    } else if (kind == "pair_pattern") {
      taken = field(child, "key");
    } else {
      continue;
    }
    // Computed and string keys name no member.
    if (!is_kind(taken, "shorthand_property_identifier_pattern") && !is_kind(taken, "property_identifier")) {
      continue;
    }
    const std::string_view name = text_or_empty(taken, ctx.source);
    if (name.empty()) continue;
    ctx.push_ref_record(new_access_ref(name, ctx.span(taken), false, *type, true));
  }
}

}  // namespace vossik::plugins::typescript
