// Python references: calls, attribute reads and writes with the names that
// head attribute chains, type names in annotations and supertype lists,
// local binding facts, the fixture row of a pytest fixture and the keywords
// of class patterns.
#include <algorithm>
#include <array>

#include "python/extractor_internal.hpp"
#include "python/py_nodes_internal.hpp"
#include "core/python_syntax_internal.hpp"

namespace vossik::plugins::python {

namespace {

// Builtins and decorators the access walk does not report as names, sorted
// for binary search.
constexpr auto kSkippedIdentifiers = [] {
  std::array<std::string_view, 62> a = {
      "id",        "cls",          "int",           "str",           "set",
      "len",       "zip",          "map",           "abs",           "pow",
      "self",      "None",         "True",          "list",          "dict",
      "bool",      "type",         "iter",          "next",          "open",
      "hash",      "repr",         "vars",          "eval",          "exec",
      "super",     "False",        "bytes",         "tuple",         "float",
      "range",     "print",        "input",         "round",         "object",
      "filter",    "format",       "divmod",        "sorted",        "complex",
      "hasattr",   "getattr",      "setattr",       "delattr",       "compile",
      "callable",  "reversed",     "property",      "frozenset",     "bytearray",
      "enumerate", "dataclass",    "memoryview",    "isinstance",    "issubclass",
      "classmethod", "staticmethod", "abstractmethod", "contextmanager", "cached_property",
      "abstractproperty", "asynccontextmanager",
  };
  std::sort(a.begin(), a.end());
  return a;
}();

bool is_skipped_identifier(std::string_view name) {
  return std::binary_search(kSkippedIdentifiers.begin(), kSkippedIdentifiers.end(), name);
}

std::uint32_t python_dotted_head_is_local(ExtractContext& ctx, const std::optional<std::string>& qualifier,
                                          TSNode node) {
  if (!qualifier) return 0;
  const std::string_view q = *qualifier;
  return locally_bound(ctx, q.substr(0, q.find('.')), node);
}

// `super()`, or `super(C, obj)` inside class C: the object at hand seen as
// an instance of the classes C descends from. Another class named first
// starts elsewhere in the line of ancestors, which the qualifier cannot say.
bool is_super_call(TSNode object, std::string_view source) {
  if (!is_kind(object, "call")) return false;
  const TSNode f = field(object, "function");
  if (!is_kind(f, "identifier") || text_or_empty(f, source) != "super") return false;
  const TSNode args = field(object, "arguments");
  if (is_null(args)) return false;
  const std::vector<TSNode> named = node_named_children(args);
  if (named.empty()) return true;
  if (named.size() != 2 || !is_kind(named[0], "identifier")) return false;
  for (TSNode up = ts_node_parent(object); !is_null(up); up = ts_node_parent(up)) {
    if (is_kind(up, "class_definition")) return text_or_empty(field(up, "name"), source) == text_or_empty(named[0], source);
  }
  return false;
}

}  // namespace

void python_call_rule(ExtractContext& ctx, TSNode call) {
  const TSNode f = field(call, "function");
  if (is_kind(f, "identifier")) {
    const std::string_view name = text_or_empty(f, ctx.source);
    if (name.empty()) return;
    ctx.push_ref(std::string(name), "call", std::nullopt, false, f, locally_bound(ctx, name, f));
  } else if (is_kind(f, "attribute")) {
    const TSNode attr = field(f, "attribute");
    const std::string_view name = text_or_empty(attr, ctx.source);
    if (name.empty()) return;
    std::optional<std::string> qualifier;
    const TSNode object = field(f, "object");
    if (is_kind(object, "identifier")) {
      qualifier = std::string(text_or_empty(object, ctx.source));
    } else if (is_super_call(object, ctx.source)) {
      qualifier = std::string("super");
    }
    // As on the other accesses, the mark says the receiver is a local name
    // (so never an imported module).
    const std::uint32_t local = python_dotted_head_is_local(ctx, qualifier, attr) & roles::LOCALLY_BOUND;
    ctx.push_ref(std::string(name), "method_call", std::move(qualifier), false, attr, local);
  }
}

void python_attribute_rule(ExtractContext& ctx, const NodePath& attribute) {
  const TSNode n = attribute.node;
  const std::optional<TSNode> parent = attribute.parent_node();
  if (parent && kind_is(*parent, "attribute") && same_node(field(*parent, "object"), n)) {
    // The enclosing attribute's access walk already gave this object's
    // references, identical in every field. Giving them again at every level
    // would make a chain of k names cost k*k references and k*k*k bytes.
    return;
  }
  if (parent && kind_is(*parent, "call") && same_node(field(*parent, "function"), n)) {
    // The callee's own name was reported by the call rule.
    const TSNode object = field(n, "object");
    if (!is_null(object)) python_visit_access(ctx, object, 0, false);
    return;
  }
  python_visit_access(ctx, n, 0, is_assignment_target(attribute));
}

namespace {

// Height of a dotted name: 0 for an identifier, one more per `attribute`
// whose `attribute` child is an identifier; none for anything else and for
// heights above kMaxWalkDepth (python_is_dotted_name's limit). The walks below
// hand the height of an object up to its attribute, so a chain's qualifiers
// cost one step per level instead of a rescan of the chain at every level.
using DottedHeight = std::optional<unsigned>;

// The height read off the tree, for a node the walks did not descend into.
DottedHeight dotted_height(TSNode node) {
  TSNode cur = node;
  for (unsigned h = 0; h <= kMaxWalkDepth; ++h) {
    if (is_kind(cur, "identifier")) return h;
    if (!is_kind(cur, "attribute") || !is_kind(field(cur, "attribute"), "identifier")) return std::nullopt;
    cur = field(cur, "object");
  }
  return std::nullopt;
}

DottedHeight attribute_height(TSNode object, DottedHeight object_height, TSNode attribute_child) {
  if (is_null(object) || !object_height || !is_kind(attribute_child, "identifier")) return std::nullopt;
  if (*object_height + 1 > kMaxWalkDepth) return std::nullopt;
  return *object_height + 1;
}

// python_dotted_text of an object whose height is known.
std::optional<std::string> dotted_text(TSNode object, DottedHeight object_height, std::string_view source) {
  if (is_null(object) || !object_height) return std::nullopt;
  return std::string(text_or_empty(object, source));
}

DottedHeight visit_access(ExtractContext& ctx, TSNode node, unsigned depth, bool is_write) {
  if (is_null(node)) return std::nullopt;
  if (depth > kMaxWalkDepth) return dotted_height(node);
  const std::string_view kind = node_kind(node);
  if (kind == "attribute") {
    const TSNode object = field(node, "object");
    const DottedHeight object_height =
        is_null(object) ? std::nullopt : visit_access(ctx, object, depth + 1, false);
    const TSNode m = field(node, "attribute");
    const DottedHeight height = attribute_height(object, object_height, m);
    const std::string_view name = text_or_empty(m, ctx.source);
    if (name.empty()) return height;
    std::optional<std::string> qualifier = dotted_text(object, object_height, ctx.source);
    if (!qualifier && is_super_call(object, ctx.source)) qualifier = std::string("super");
    const std::uint32_t local = python_dotted_head_is_local(ctx, qualifier, m);
    ExtractedRef r = new_access_ref(name, ctx.span(m), is_write, std::move(qualifier), true);
    r.roles |= local;
    ctx.push_ref_record(std::move(r));
    return height;
  }
  if (kind == "identifier") {
    const std::string_view name = text_or_empty(node, ctx.source);
    if (name.empty() || is_skipped_identifier(name)) return 0;
    ctx.push_ref(std::string(name), "type", std::nullopt, false, node, locally_bound(ctx, name, node));
    return 0;
  }
  return std::nullopt;
}

DottedHeight visit_type(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (is_null(node)) return std::nullopt;
  if (depth > kMaxWalkDepth) return dotted_height(node);
  const std::string_view kind = node_kind(node);
  if (kind == "type" || kind == "expression" || kind == "splat_type" || kind == "member_type" ||
      kind == "constrained_type" || kind == "primary_expression") {
    const TSNode c = first_named(node);
    if (!is_null(c)) visit_type(ctx, c, depth + 1);
  } else if (kind == "tuple" || kind == "subscript" || kind == "union_type" || kind == "generic_type" ||
             kind == "type_parameter") {
    for (TSNode c : node_named_children(node)) visit_type(ctx, c, depth + 1);
  } else if (kind == "binary_operator") {
    visit_type(ctx, field(node, "left"), depth + 1);
    visit_type(ctx, field(node, "right"), depth + 1);
  } else if (kind == "attribute") {
    const TSNode object = field(node, "object");
    DottedHeight object_height;
    if (!is_null(object)) {
      // The object of `typing.Optional` is a plain name, not a type.
      const ScopedFlag plain(ctx.in_type_position, false);
      object_height = visit_type(ctx, object, depth + 1);
    }
    const TSNode attr = field(node, "attribute");
    if (is_null(attr)) return std::nullopt;
    if (!kind_is(attr, "identifier")) {
      visit_type(ctx, attr, depth + 1);
      return std::nullopt;
    }
    python_push_type_ref(ctx, attr, true, dotted_text(object, object_height, ctx.source));
    return attribute_height(object, object_height, attr);
  } else if (kind == "identifier") {
    python_push_type_ref(ctx, node, false, std::nullopt);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

void python_visit_access(ExtractContext& ctx, TSNode node, unsigned depth, bool is_write) {
  visit_access(ctx, node, depth, is_write);
}

void python_type_walk(ExtractContext& ctx, TSNode node, std::optional<bool> in_supertype) {
  const ScopedFlag type_flag(ctx.in_type_position, true);
  const ScopedFlag super_flag(ctx.in_supertype, in_supertype.value_or(ctx.in_supertype));
  python_visit_type(ctx, node, 0);
}

void python_visit_type(ExtractContext& ctx, TSNode node, unsigned depth) { visit_type(ctx, node, depth); }

void python_push_type_ref(ExtractContext& ctx, TSNode name_node, bool qualified,
                          std::optional<std::string> qualifier) {
  const std::string_view name = text_or_empty(name_node, ctx.source);
  if (name.empty() || name == "None" || name == "True" || name == "False") return;
  std::uint32_t roles = ctx.type_ref_roles();
  if (!qualified) roles |= locally_bound(ctx, name, name_node);
  ctx.push_ref(std::string(name), "type", std::move(qualifier), qualified, name_node, roles);
}

void python_superclass_list(ExtractContext& ctx, TSNode class_definition) {
  const TSNode supers = field(class_definition, "superclasses");
  if (is_null(supers)) return;
  for (TSNode s : node_named_children(supers)) {
    if (kind_is(s, "keyword_argument")) {
      // `metaclass=Meta` is a type, not a supertype.
      const TSNode value = field(s, "value");
      if (!is_null(value)) python_type_walk(ctx, value, std::nullopt);
    } else {
      python_type_walk(ctx, s, true);
    }
  }
}

void python_push_target_bindings(ExtractContext& ctx, TSNode node) {
  if (is_null(node)) return;
  std::vector<TSNode> targets;
  python_collect_targets(node, true, 0, targets);
  for (TSNode t : targets) {
    if (kind_is(t, "identifier")) ctx.push_binding_ref(t, std::nullopt);
  }
}

void python_lambda_parameter_bindings(ExtractContext& ctx, TSNode parameters) {
  if (is_null(parameters)) return;
  for (TSNode p : node_named_children(parameters)) {
    const std::string_view k = node_kind(p);
    if (k == "identifier" || k == "tuple_pattern" || k == "list_splat_pattern" ||
        k == "dictionary_splat_pattern") {
      python_push_target_bindings(ctx, p);
    } else if (k == "default_parameter") {
      python_push_target_bindings(ctx, field(p, "name"));
    }
  }
}

void python_typed_parameter_binding(ExtractContext& ctx, TSNode parameter) {
  TSNode name{};
  if (kind_is(parameter, "typed_default_parameter")) {
    name = field(parameter, "name");
  } else {
    for (TSNode c : node_named_children(parameter)) {
      if (kind_is(c, "identifier")) {
        name = c;
        break;
      }
    }
  }
  const TSNode type = field(parameter, "type");
  if (is_null(name) || is_null(type)) return;
  const std::optional<std::string> head = python_annotation_head(type, ctx.source);
  if (!head) return;
  ctx.push_binding_ref(name, *head);
}

void python_as_pattern_bindings(ExtractContext& ctx, TSNode as_pattern) {
  const TSNode alias = field(as_pattern, "alias");
  if (!is_null(alias)) {
    for (TSNode c : node_named_children(alias)) python_push_target_bindings(ctx, c);
    return;
  }
  // `case ... as name` carries the name as a trailing identifier.
  const TSNode last = last_named(as_pattern);
  if (is_kind(last, "identifier")) python_push_target_bindings(ctx, last);
}

void python_local_assignment_binding(ExtractContext& ctx, TSNode assignment) {
  const TSNode left = field(assignment, "left");
  if (is_null(left)) return;
  const std::string_view k = node_kind(left);
  if (k == "identifier") {
    const TSNode type = field(assignment, "type");
    if (!is_null(type)) {
      if (std::optional<std::string> head = python_annotation_head(type, ctx.source)) {
        ctx.push_binding_ref(left, *head);
        return;
      }
    }
    const TSNode right = field(assignment, "right");
    if (is_kind(right, "call")) {
      // A constructor call: a class's name is capitalised, after the
      // underscores of a private one (`_Request(uri)`), and may be reached
      // through its module (`models.Order()`).
      TSNode f = field(right, "function");
      if (is_kind(f, "attribute")) f = field(f, "attribute");
      if (is_kind(f, "identifier")) {
        const std::string_view callee = text_or_empty(f, ctx.source);
        const std::size_t head = callee.find_first_not_of('_');
        if (head != std::string_view::npos && callee[head] >= 'A' && callee[head] <= 'Z') {
          ctx.push_binding_ref(left, callee);
          return;
        }
      }
    }
    if (!is_null(right)) ctx.push_binding_ref(left, std::nullopt);
  } else if (k == "pattern_list" || k == "list_pattern" || k == "tuple_pattern") {
    python_push_target_bindings(ctx, left);
  }
}

void python_keyword_pattern(ExtractContext& ctx, const NodePath& keyword_pattern) {
  const TSNode k = first_named(keyword_pattern.node);
  if (!is_kind(k, "identifier")) return;
  const std::string_view keyword = text_or_empty(k, ctx.source);
  if (keyword.empty()) return;
  const NodePath* p = keyword_pattern.parent;
  const NodePath* class_pattern = nullptr;
  if (p != nullptr && kind_is(p->node, "class_pattern")) {
    class_pattern = p;
  } else if (p != nullptr && p->parent != nullptr && kind_is(p->parent->node, "class_pattern")) {
    class_pattern = p->parent;
  }
  if (class_pattern == nullptr) return;
  const TSNode cls = first_named(class_pattern->node);
  if (!is_kind(cls, "dotted_name")) return;
  const std::string_view c = text_or_empty(cls, ctx.source);
  if (c.empty()) return;
  const std::uint32_t local = locally_bound(ctx, c.substr(0, c.find('.')), k);
  ExtractedRef r = new_access_ref(keyword, ctx.span(k), false, std::string(c), true);
  r.roles |= local;
  ctx.push_ref_record(std::move(r));
}

void python_fixture_row(ExtractContext& ctx, const NodePath& function) {
  const std::optional<PytestFixture> fixture = python_pytest_fixture(function, ctx.source);
  if (!fixture) return;
  const TSNode name = field(function.node, "name");
  const std::string_view text = text_or_empty(name, ctx.source);
  if (text.empty()) return;
  ctx.push_ref(std::string(text), "binding", fixture->explicit_name, false, name, roles::PYTEST_FIXTURE);
}

}  // namespace vossik::plugins::python
