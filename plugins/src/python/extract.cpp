// Python: the walk over one file and the symbols it declares (classes,
// functions, methods, class fields, module constants, type aliases and
// module-level lambdas). Imports and references are in their own files.
#include <string>

#include "python/extractor_internal.hpp"
#include "python/py_nodes_internal.hpp"
#include "core/walkers_internal.hpp"
#include "core/python_syntax_internal.hpp"

namespace vossik::plugins {

namespace python {

namespace {

// Five characters is the least that leaves something between the two pairs of underscores. Without
// the size test `__` or `____` would pass, as its start and end could be the same characters.
bool is_dunder(std::string_view name) {
  return name.size() >= 5 && name.starts_with("__") && name.ends_with("__");
}

// `_x` and `__x` are private, `__init__` is not.
bool is_private_name(std::string_view name) { return name.starts_with("_") && !is_dunder(name); }

// Visibility of a class or function symbol, or of a class field (with the
// class as `enclosing`).
Visibility definition_visibility(const std::vector<RawSymbol>& symbols,
                                 std::optional<std::size_t> enclosing, std::string_view name) {
  // At the top level the name alone decides: `_load` is File, `load` is Exported.
  if (!enclosing) return is_private_name(name) ? Visibility::File : Visibility::Exported;
  const RawSymbol& d = symbols[*enclosing];
  // A public member can be no more visible than its class: `run` in a class `_Impl`, itself File,
  // becomes File too. Anything directly inside a function or method is Local, whatever its name.
  if (d.kind == "class") return is_private_name(name) ? Visibility::File : d.visibility;
  return Visibility::Local;
}

std::optional<std::uint32_t> python_decorated_start(const NodePath& path) {
  if (path.parent == nullptr || !kind_is(path.parent->node, "decorated_definition")) {
    return std::nullopt;
  }
  return ts_node_start_point(path.parent->node).row + 1;
}

std::optional<std::string> trimmed_annotation(ExtractContext& ctx, TSNode type) {
  if (is_null(type)) return std::nullopt;
  const std::string_view t = trim_white_space(text_or_empty(type, ctx.source));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The header of a class or function, up to the ":" that closes it: comments
// between that ":" and the first statement are children of the definition
// before its body, and are no part of the signature.
std::optional<std::string> header_signature(TSNode node, std::string_view source) {
  // Looks at direct children alone, so the colons of parameter annotations, which sit deeper, do
  // not end the header: `def f(a: int) -> str:` gives `def f(a: int) -> str`.
  for (TSNode c : node_children(node)) {
    if (ts_node_is_named(c) || node_kind(c) != ":") continue;
    const std::size_t start = ts_node_start_byte(node);
    const std::size_t end = ts_node_start_byte(c);
    if (end < start || end > source.size()) break;
    const std::string_view head = trim_white_space(source.substr(start, end - start));
    // A header that is not valid UTF-8 leaves the symbol without a signature; it does not fall
    // through to the general signature below.
    if (head.empty() || !is_valid_utf8(head)) return std::nullopt;
    return std::string(head);
  }
  // Reached when the definition has no ":" of its own, as in a broken parse, or when the offsets
  // do not fit the source.
  return declaration_signature(node, source);
}

// The shared path for classes, functions and methods. A definition without a name pushes nothing
// and returns nullopt, and the walk then leaves its children under the outer symbol. `enclosing`,
// when set, has to be a valid index, since the visibility lookup does not check it.
std::optional<std::size_t> push_named_definition(ExtractContext& ctx, const NodePath& path,
                                                 std::optional<std::size_t> enclosing,
                                                 std::string kind) {
  const TSNode node = path.node;
  const std::string_view name = text_or_empty(field(node, "name"), ctx.source);
  if (name.empty()) return std::nullopt;
  RawSymbol s;
  s.parent = enclosing;
  s.name = std::string(name);
  s.kind = std::move(kind);
  s.signature = header_signature(node, ctx.source);
  s.set_span(ctx.span(node));
  s.visibility = definition_visibility(ctx.symbols, enclosing, name);
  s.attr_start_line = python_decorated_start(path);
  return ctx.push_symbol_record(std::move(s));
}

std::optional<std::size_t> python_push_definition(ExtractContext& ctx, const NodePath& path,
                                                  std::optional<std::size_t> enclosing) {
  std::optional<std::size_t> index = push_named_definition(ctx, path, enclosing, "class");
  if (!index) return index;
  // The functions the class body defines, decorated ones included, known
  // before its methods are walked.
  const TSNode body = field(path.node, "body");
  if (is_null(body)) return index;
  PythonState& st = py_state(ctx);
  // Just the statements directly in the body are read. A method defined under an `if` inside the
  // class is not recorded.
  const std::uint32_t n = ts_node_named_child_count(body);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode def = ts_node_named_child(body, i);
    // Unwraps the decorated form, so a property `x` and its `@x.setter` both lead to the name `x`,
    // and the set keeps a single entry for them.
    if (is_kind(def, "decorated_definition")) def = field(def, "definition");
    if (is_null(def) || !is_kind(def, "function_definition")) continue;
    if (const std::string_view name = text_or_empty(field(def, "name"), ctx.source); !name.empty())
      st.class_function_names.emplace(*index, std::string(name));
  }
  return index;
}

std::optional<std::size_t> python_push_function(ExtractContext& ctx, const NodePath& path,
                                                std::optional<std::size_t> enclosing) {
  // Tests the nearest symbol only: a function nested in a method has the method around it and is a
  // "function".
  const bool in_class = enclosing && ctx.symbols[*enclosing].kind == "class";
  std::optional<std::size_t> index =
      push_named_definition(ctx, path, enclosing, in_class ? "method" : "function");
  if (index) python_fixture_row(ctx, path);
  return index;
}

// Works in two modes. Directly in a class body, plain names such as `size = 0` become fields. In a
// method, `self.size = 0` becomes a field of the class that owns the method, and plain names are
// left alone as locals. Under any other symbol, or at module level, nothing is made.
void python_class_fields(ExtractContext& ctx, TSNode assignment, std::optional<std::size_t> enclosing) {
  if (!enclosing) return;
  std::size_t owner = 0;
  bool method_mode = false;
  {
    // This reference points into the symbol list, which grows in the loop below. The inner block
    // ends its life first, and just the index is carried on.
    const RawSymbol& d = ctx.symbols[*enclosing];
    if (d.kind == "class") {
      owner = *enclosing;
    } else if (d.kind == "method" && d.parent && ctx.symbols[*d.parent].kind == "class") {
      owner = *d.parent;
      method_mode = true;
    } else {
      return;
    }
  }
  const TSNode left = field(assignment, "left");
  if (is_null(left)) return;
  const std::optional<std::string> signature = trimmed_annotation(ctx, field(assignment, "type"));
  // Every target of one assignment gets this same span and annotation: `a, b = 0, 1` in a class
  // body yields two fields with equal spans.
  const Span span = ctx.span(assignment);

  std::vector<TSNode> targets;
  python_collect_targets(left, false, 0, targets);
  PythonState& st = py_state(ctx);
  for (TSNode t : targets) {
    std::string_view name;
    if (!method_mode) {
      if (!is_kind(t, "identifier")) continue;
      name = text_or_empty(t, ctx.source);
    } else {
      if (!is_kind(t, "attribute")) continue;
      // The receiver is compared with the literal text `self`. A method that names its first
      // parameter otherwise adds no fields.
      if (text_or_empty(field(t, "object"), ctx.source) != "self") continue;
      const TSNode attr = field(t, "attribute");
      if (!is_kind(attr, "identifier")) continue;
      name = text_or_empty(attr, ctx.source);
    }
    if (name.empty()) continue;
    auto key = std::make_pair(owner, std::string(name));
    // Applies to method mode alone: an assignment in the class body still makes a field even if a
    // function there has the same name.
    if (method_mode && st.class_function_names.contains(key)) continue;
    // The first assignment met in the walk supplies span and signature. After `self.n = 0` in one
    // method, `self.n: int = 1` in a later one changes nothing.
    if (st.class_field_keys.contains(key)) continue;
    st.class_field_keys.insert(std::move(key));

    RawSymbol s;
    s.parent = owner;
    s.name = std::string(name);
    s.kind = "field";
    s.signature = signature;
    s.set_span(span);
    s.visibility = definition_visibility(ctx.symbols, owner, name);
    ctx.push_symbol_record(std::move(s));
  }
}

void python_push_module_symbol(ExtractContext& ctx, std::string_view name,
                               std::optional<std::string_view> kind, const Span& span,
                               std::optional<std::string> signature) {
  // An empty kind is how the caller says that an assignment is no symbol. Dunder names such as
  // `__all__` are dropped here as well.
  if (!kind || name.empty() || is_dunder(name)) return;
  PythonState& st = py_state(ctx);
  // A def, class or import of the same name takes precedence wherever it stands, because this set
  // is filled before the walk: `run = None` above a later `def run()` makes no symbol.
  if (st.module_names.contains(name)) return;
  if (name_set_insert(st.emitted_module_names, std::string(name))) return;
  RawSymbol s;
  s.name = std::string(name);
  s.kind = std::string(*kind);
  s.signature = std::move(signature);
  s.set_span(span);
  // Dunders were turned away above, so a leading underscore is enough to mark the name private.
  s.visibility = name.starts_with("_") ? Visibility::File : Visibility::Exported;
  ctx.push_symbol_record(std::move(s));
}

// The callee name of a call: `f(...)` -> f, `m.f(...)` -> f.
std::string_view callee_name(TSNode call, std::string_view source) {
  // Any other callee, such as the call in `f()()`, gives an empty name, which `is_call_to` treats
  // as no match.
  const TSNode f = field(call, "function");
  if (is_kind(f, "identifier")) return text_or_empty(f, source);
  if (is_kind(f, "attribute")) return text_or_empty(field(f, "attribute"), source);
  return {};
}

bool is_call_to(TSNode value, std::string_view source, std::initializer_list<std::string_view> names) {
  if (!is_kind(value, "call")) return false;
  const std::string_view n = callee_name(value, source);
  if (n.empty()) return false;
  for (std::string_view c : names) {
    if (n == c) return true;
  }
  return false;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// "_"* followed by exactly one capital letter: `T`, `_T`.
bool is_single_capital(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] == '_') ++i;
  // The length is compared first, so `name[i]` is never read past the end. For `_T`, i is 1 and
  // the size 2, and `T` is tested; for `__`, i is 2 and the size 2, and the test stops there.
  return name.size() == i + 1 && is_ascii_upper(name[i]);
}

// "_"*, a capital letter, then only capitals, digits and "_": `MAX_SIZE`.
bool is_constant_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] == '_') ++i;
  if (i >= name.size() || !is_ascii_upper(name[i])) return false;
  // Starts after the capital already tested, so a lone `T` also counts as a constant name. Callers
  // that want it treated otherwise must test for that first.
  for (++i; i < name.size(); ++i) {
    const char c = name[i];
    if (!(is_ascii_upper(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void python_module_assignment(ExtractContext& ctx, TSNode assignment) {
  const TSNode left = field(assignment, "left");
  if (is_null(left)) return;
  TSNode annotation = field(assignment, "type");
  TSNode value = field(assignment, "right");
  // `A = B = 1`: the value is at the end of the chain.
  for (unsigned hops = 0; !is_null(value) && kind_is(value, "assignment"); ++hops) {
    // Caps the walk along the chain. Past it the value is dropped, and the kind then rests on the
    // annotation and the name alone.
    if (hops >= 511) {
      value = TSNode{};
      break;
    }
    value = field(value, "right");
  }
  const Span span = ctx.span(assignment);
  std::optional<std::string> signature = trimmed_annotation(ctx, annotation);
  // An annotation serves as the signature when there is one: `X: int = 3` gives `int`. A bare `X =
  // 3` falls back to the first line of the statement.
  if (!signature) signature = python_first_line(assignment, ctx.source);

  // With a target such as `A, B = f()` the value belongs to the pattern as a whole and says
  // nothing about one name. Both nodes are cleared, so each name is judged by its spelling: `A`
  // becomes a const, `b` would become nothing.
  if (!kind_is(left, "identifier")) {
    annotation = TSNode{};
    value = TSNode{};
  }
  const std::optional<std::string> head =
      is_null(annotation) ? std::nullopt : python_annotation_head(annotation, ctx.source);

  std::vector<TSNode> targets;
  python_collect_targets(left, false, 0, targets);
  // For `A = B = 1` the left side here holds `A`. `B` gets its turn when the walk descends to the
  // nested assignment.
  for (TSNode t : targets) {
    if (!kind_is(t, "identifier")) continue;
    const std::string_view name = text_or_empty(t, ctx.source);
    std::optional<std::string_view> kind;
    // The first match wins, and the order matters because several tests can hold at once. The
    // spelling of the name comes last, as the weakest evidence.
    if (head && *head == "TypeAlias") {
      kind = "type_alias";
    } else if (is_call_to(value, ctx.source, {"TypeVar", "TypeVarTuple", "ParamSpec"})) {
      // `T = TypeVar("T")` makes no symbol. This branch has to come before the constant test,
      // which `T` would pass.
      kind = std::nullopt;
    } else if (is_kind(value, "lambda")) {
      kind = "function";
    } else if (is_call_to(value, ctx.source, {"NamedTuple", "namedtuple", "TypedDict", "NewType"})) {
      kind = "type_alias";
    } else if (head && *head == "Final") {
      kind = "const";
    } else if (!is_null(value) && (python_is_class_like_name(name) || is_single_capital(name)) &&
               python_is_class_annotation(value, ctx.source, py_state(ctx).module_names, false, 0)) {
      kind = "type_alias";
    } else if (is_constant_name(name)) {
      // A name that fails this last test too, as in `count = 0`, keeps an empty kind and is
      // dropped by the push.
      kind = "const";
    }
    python_push_module_symbol(ctx, name, kind, span, signature);
  }
}

void python_type_alias_statement(ExtractContext& ctx, TSNode statement) {
  const TSNode left = field(statement, "left");
  if (is_null(left)) return;
  // The left side may carry type parameters: for `type Pair[T] = tuple[T, T]` the head is `Pair`,
  // which names the symbol.
  const std::optional<std::string> head = python_annotation_head(left, ctx.source);
  if (!head) return;
  python_push_module_symbol(ctx, *head, "type_alias", ctx.span(statement),
                            python_first_line(statement, ctx.source));
}

}  // namespace

std::uint32_t locally_bound(ExtractContext& ctx, std::string_view name, TSNode node) {
  return python_is_locally_bound(py_state(ctx).scope_table, name, node);
}

// Only the nearest symbol counts, so the body of a class defined inside a function is not a
// function body.
bool python_in_function_body(const std::vector<RawSymbol>& symbols, std::optional<std::size_t> enclosing) {
  if (!enclosing) return false;
  const std::string& k = symbols[*enclosing].kind;
  return k == "function" || k == "method";
}

std::optional<std::string> python_annotation_head(TSNode node, std::string_view source) {
  TSNode n = node;
  // Peels one layer per turn and looks at no more than eight nodes. `typing.Final[int]`, seen as
  // type, subscript, attribute and identifier, is settled on the fourth as `Final`. A quoted
  // annotation matches no branch and gives nullopt.
  for (int examined = 0; examined < 8; ++examined) {
    if (is_null(n)) return std::nullopt;
    const std::string_view k = node_kind(n);
    if (k == "type" || k == "generic_type") {
      n = first_named(n);
    } else if (k == "attribute") {
      n = field(n, "attribute");
    } else if (k == "subscript") {
      n = field(n, "value");
    } else if (k == "identifier") {
      const std::string_view t = text_or_empty(n, source);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void python_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> enclosing,
                       unsigned depth) {
  if (depth > kMaxWalkDepth) return;
  const TSNode node = path.node;
  const std::string_view kind = node_kind(node);
  std::optional<std::size_t> children_enclosing = enclosing;

  if (kind == "call") {
    python_call_rule(ctx, node);
  } else if (kind == "attribute") {
    python_attribute_rule(ctx, path);
  } else if (kind == "lambda") {
    python_lambda_parameter_bindings(ctx, field(node, "parameters"));
  } else if (kind == "assignment") {
    const TSNode type = field(node, "type");
    if (!is_null(type)) python_type_walk(ctx, type, std::nullopt);
    python_class_fields(ctx, node, enclosing);
    // Blocks such as `if` or `try` declare no symbol, so an assignment inside one at module level
    // still arrives without an enclosing symbol and counts as a module assignment.
    if (!enclosing) python_module_assignment(ctx, node);
    if (python_in_function_body(ctx.symbols, enclosing)) python_local_assignment_binding(ctx, node);
  } else if (kind == "as_pattern") {
    if (python_in_function_body(ctx.symbols, enclosing)) python_as_pattern_bindings(ctx, node);
  } else if (kind == "for_statement") {
    // Loop targets are bound inside functions and methods alone; at module or class level they
    // give no binding.
    if (python_in_function_body(ctx.symbols, enclosing)) {
      python_push_target_bindings(ctx, field(node, "left"));
    }
  } else if (kind == "typed_parameter" || kind == "typed_default_parameter") {
    const TSNode type = field(node, "type");
    if (!is_null(type)) python_type_walk(ctx, type, std::nullopt);
    python_typed_parameter_binding(ctx, node);
  } else if (kind == "keyword_pattern") {
    python_keyword_pattern(ctx, path);
  } else if (kind == "class_definition") {
    // When the push fails the children stay under the outer symbol, yet the base classes are still
    // read.
    if (auto index = python_push_definition(ctx, path, enclosing)) children_enclosing = index;
    python_superclass_list(ctx, node);
  } else if (kind == "function_definition") {
    if (auto index = python_push_function(ctx, path, enclosing)) children_enclosing = index;
    const TSNode ret = field(node, "return_type");
    if (!is_null(ret)) python_type_walk(ctx, ret, std::nullopt);
  } else if (kind == "type_alias_statement") {
    // Inside a class or function the statement makes no symbol, but the types on its right side
    // are still walked.
    if (!enclosing) python_type_alias_statement(ctx, node);
    const TSNode right = field(node, "right");
    if (!is_null(right)) python_type_walk(ctx, right, std::nullopt);
  } else if (kind == "import_statement") {
    python_import_statement(ctx, node);
    // Imports are handled whole by their own stage, so the walk does not go down into their names.
    return;
  } else if (kind == "import_from_statement") {
    python_from_import(ctx, node, std::nullopt);
    return;
  } else if (kind == "future_import_statement") {
    python_from_import(ctx, node, "__future__");
    return;
  }

  for_each_child(path, [&](const NodePath& child) {
    python_visit_node(ctx, child, children_enclosing, depth + 1);
  });
}

}  // namespace python

ExtractOutput python_extract(const TSTree* tree, std::string_view source) {
  using namespace python;
  if (tree == nullptr) return {};
  ExtractContext ctx(source);
  PythonState& st = py_state(ctx);
  const TSNode root = ts_tree_root_node(tree);
  // Both tables must be complete before the walk starts. It asks whether a module name is also
  // defined further down, and `locally_bound` reads the scope table at any node.
  python_module_names(root, source, 0, st.module_names);
  st.scope_table = build_python_scopes(root, source);

  const NodePath root_path(root);
  // Starts at the root's children with no enclosing symbol, which is how the rules above recognise
  // module level.
  for_each_child(root_path, [&](const NodePath& child) {
    python_visit_node(ctx, child, std::nullopt, 0);
  });

  // These passes wait for the end of the walk, when all references and import bindings are known:
  // an import may stand below a function that uses it.
  dedupe_access_refs(ctx.refs);
  python_rewrite_module_calls(ctx);
  return ctx.take_output();
}

}  // namespace vossik::plugins
