/*
 * Reads facts about Python code out of tree-sitter nodes: assignment targets, names bound by
 * imports and definitions, pytest fixtures and test classes, dotted names and class-like
 * annotations. The functions keep no state between calls; they look at node kinds and fields, and
 * take text from the source the tree was parsed from. Walks down the tree are bounded by a depth
 * or step limit, and a shape that is not recognised gives an empty, false or absent result instead
 * of an error.
 */
#include "core/python_syntax_internal.hpp"

#include <array>

namespace vossik::plugins {

namespace {

// Node text, "" when not valid UTF-8.
std::string_view text_of(TSNode node, std::string_view source) { return node_text(node, source).value_or(""); }

// None means the field is missing; a field whose text is not valid UTF-8 comes back present but
// empty, so callers that need a name also test for empty.
std::optional<std::string_view> field_text(TSNode node, std::string_view field, std::string_view source) {
  const auto child = child_by_field(node, field);
  if (!child) return std::nullopt;
  return text_of(*child, source);
}

bool is_import_kind(std::string_view k) {
  return k == "import_statement" || k == "import_from_statement" || k == "future_import_statement";
}

// These are lowercase, so python_is_class_like_name would turn them down;
// python_is_class_annotation accepts them by this list.
constexpr std::array<std::string_view, 14> kBuiltinTypeNames = {
    "set",  "str",   "int",    "dict",   "list",    "type",      "bool",
    "tuple", "float", "bytes", "object", "complex", "frozenset", "bytearray",
};

}  // namespace

// Appends the targets in source order, flattening nested patterns: `a, (b, *c)` gives a and b, and
// c only with include_splats. Anything that is not a pattern, such as `x.y` or `x[0]`, is added
// whole as one target. Nodes at depth 7 or deeper are left out.
void python_collect_targets(TSNode node, bool include_splats, unsigned depth, std::vector<TSNode>& out) {
  if (depth >= 7) return;
  const std::string_view k = node_kind(node);
  if (k == "pattern_list" || k == "list_pattern" || k == "tuple_pattern") {
    for (TSNode child : node_named_children(node)) python_collect_targets(child, include_splats, depth + 1, out);
    return;
  }
  if (k == "list_splat_pattern" || k == "dictionary_splat_pattern") {
    if (!include_splats) return;
    for (TSNode child : node_named_children(node)) python_collect_targets(child, include_splats, depth + 1, out);
    return;
  }
  out.push_back(node);
}

// Gives the names a statement binds in its scope, not the modules it loads: `import a.b` gives a,
// `import a.b as c` gives c, and `from m import x` gives x.
std::vector<std::string> python_import_names(TSNode statement, std::string_view source) {
  std::vector<std::string> names;
  const std::string_view kind = node_kind(statement);
  if (!is_import_kind(kind)) return names;
  const bool plain_import = kind == "import_statement";
  const auto module = child_by_field(statement, "module_name");

  for (TSNode c : node_named_children(statement)) {
    // The module of a from-import is a named child too and would be taken for an imported name.
    // Nodes are compared, not text, so `from m import m` still gives m.
    if (module && ts_node_eq(c, *module)) continue;
    const std::string_view ck = node_kind(c);
    std::string_view name;
    if (ck == "aliased_import") {
      if (const auto alias = field_text(c, "alias", source)) {
        name = *alias;
      } else if (!plain_import) {
        name = field_text(c, "name", source).value_or("");
      }
    } else if (ck == "dotted_name" || ck == "identifier") {
      const std::string_view text = text_of(c, source);
      if (plain_import) {
        name = text.substr(0, text.find('.'));
      } else {
        const std::size_t dot = text.rfind('.');
        name = dot == std::string_view::npos ? text : text.substr(dot + 1);
      }
    } else {
      // Other children bind no name that can be read here, such as the star of `from m import *`.
      continue;
    }
    name = trim_white_space(name);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// Collects names of classes, functions and imports, also those inside blocks such as `if` or
// `try`, because these bind in the same scope. It does not enter class or function bodies, whose
// names are their own, and assigned variables are not collected.
void python_module_names(TSNode node, std::string_view source, unsigned depth, NameSet& names) {
  if (depth > kMaxWalkDepth) return;
  const std::string_view k = node_kind(node);
  if (k == "class_definition" || k == "function_definition") {
    if (const auto name = field_text(node, "name", source); name && !name->empty()) {
      names.emplace(*name);
    }
    return;
  }
  if (is_import_kind(k)) {
    for (std::string& n : python_import_names(node, source)) names.insert(std::move(n));
    return;
  }
  if (k == "expression_statement") return;
  for (TSNode child : node_children(node)) python_module_names(child, source, depth + 1, names);
}

// The grammar puts decorators beside the definition, under a shared decorated_definition parent,
// so they are looked up there and not among the definition's children.
std::vector<TSNode> python_decorators(const NodePath& definition) {
  std::vector<TSNode> out;
  const auto parent = definition.parent_node();
  if (!parent || !kind_is(*parent, "decorated_definition")) return out;
  for (TSNode child : node_named_children(*parent)) {
    if (kind_is(child, "decorator")) out.push_back(child);
  }
  return out;
}

// Gives the literal's content as written, with escape sequences left undecoded. A child other than
// content or quotes, such as the interpolation of an f-string, makes the value unknown and gives
// none; a literal without content gives an empty string.
std::optional<std::string> python_string_value(TSNode node, std::string_view source) {
  if (!kind_is(node, "string")) return std::nullopt;
  std::string value;
  for (TSNode child : node_named_children(node)) {
    const std::string_view k = node_kind(child);
    if (k == "string_content") {
      value += text_of(child, source);
    } else if (k != "string_start" && k != "string_end") {
      return std::nullopt;
    }
  }
  return value;
}

// Accepts both ways of writing the names: `"a, b"` and `["a", "b"]` give a and b. One element that
// is not a plain string literal makes the whole result none, since a partial set would pass for a
// complete one.
std::optional<NameSet> python_parametrize_names(TSNode node, std::string_view source) {
  const std::string_view k = node_kind(node);
  if (k == "list" || k == "tuple") {
    NameSet names;
    for (TSNode child : node_named_children(node)) {
      auto value = python_string_value(child, source);
      if (!value) return std::nullopt;
      names.insert(std::move(*value));
    }
    return names;
  }
  if (k == "string") {
    const auto value = python_string_value(node, source);
    if (!value) return std::nullopt;
    NameSet names;
    std::string_view rest = *value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) names.emplace(piece);
      // Must come before the prefix is removed: npos + 1 is 0, so the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return names;
  }
  return std::nullopt;
}

// Recognises `fixture` and `pytest.fixture`, each with or without a call, and stops at the first
// such decorator. The comparison is on text, so pytest imported under another name is not matched.
std::optional<PytestFixture> python_pytest_fixture(const NodePath& function, std::string_view source) {
  const auto parent = function.parent_node();
  if (!parent || !kind_is(*parent, "decorated_definition")) return std::nullopt;
  for (TSNode decorator : node_named_children(*parent)) {
    if (!kind_is(decorator, "decorator")) continue;
    const auto expr = first_named_child(decorator);
    if (!expr) continue;
    TSNode callee = *expr;
    std::optional<TSNode> arguments;
    if (kind_is(*expr, "call")) {
      const auto fn = child_by_field(*expr, "function");
      if (!fn) continue;
      callee = *fn;
      arguments = child_by_field(*expr, "arguments");
    }
    bool names_fixture = false;
    if (kind_is(callee, "identifier")) {
      names_fixture = text_of(callee, source) == "fixture";
    } else if (kind_is(callee, "attribute")) {
      names_fixture = field_text(callee, "object", source) == std::optional<std::string_view>("pytest") &&
                      field_text(callee, "attribute", source) == std::optional<std::string_view>("fixture");
    }
    if (!names_fixture) continue;

    PytestFixture fixture;
    if (arguments) {
      for (TSNode arg : node_named_children(*arguments)) {
        if (!kind_is(arg, "keyword_argument")) continue;
        if (field_text(arg, "name", source) != std::optional<std::string_view>("name")) continue;
        const auto value = child_by_field(arg, "value");
        // Only a literal string counts as an explicit name; `name=SOME_CONSTANT` leaves it unset.
        fixture.explicit_name = value ? python_string_value(*value, source) : std::nullopt;
      }
    }
    return fixture;
  }
  return std::nullopt;
}

// The class must sit directly in the module, where a decorated_definition between the two is
// stepped over. A class nested in another class or in an `if` block does not count, whatever its
// name.
bool python_is_test_class(const NodePath& class_definition, std::string_view source) {
  if (!kind_is(class_definition.node, "class_definition")) return false;
  const auto name = field_text(class_definition.node, "name", source);
  if (!name || name->size() < 4 || !name->starts_with("Test")) return false;
  const NodePath* at = &class_definition;
  if (at->parent != nullptr && at->parent->kind() == "decorated_definition") at = at->parent;
  return at->parent != nullptr && at->parent->kind() == "module";
}

// True for `a` and `a.b.c`, false once a call or subscript is in the chain, as in `f().b`.
bool python_is_dotted_name(TSNode node, unsigned depth) {
  if (depth > kMaxWalkDepth) return false;
  const std::string_view k = node_kind(node);
  if (k == "identifier") return true;
  if (k != "attribute") return false;
  const auto object = child_by_field(node, "object");
  const auto attribute = child_by_field(node, "attribute");
  return object && python_is_dotted_name(*object, depth + 1) && attribute && kind_is(*attribute, "identifier");
}

std::optional<std::string> python_dotted_text(TSNode node, std::string_view source) {
  if (!python_is_dotted_name(node, 0)) return std::nullopt;
  return std::string(text_of(node, source));
}

// Follows the object side down to the leftmost identifier: `a.b.c` gives a, while `f().b` gives
// none because the chain starts with a call.
std::optional<std::string> python_attribute_base(TSNode node, std::string_view source) {
  TSNode current = node;
  for (int step = 0; step < 512; ++step) {
    const std::string_view k = node_kind(current);
    if (k == "identifier") return std::string(text_of(current, source));
    if (k != "attribute") return std::nullopt;
    const auto object = child_by_field(current, "object");
    if (!object) return std::nullopt;
    current = *object;
  }
  return std::nullopt;
}

// Needs an ASCII capital after leading underscores and a lowercase letter somewhere behind it:
// `_Foo` and `HTTPServer` pass, while `MAX_SIZE` and a type variable like `T` do not.
bool python_is_class_like_name(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '_') ++i;
  if (i >= text.size() || text[i] < 'A' || text[i] > 'Z') return false;
  for (++i; i < text.size(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') return true;
  }
  return false;
}

// Tells from spelling whether an annotation names classes. Unless lenient, a dotted name must also
// start from an entry of names: `m.Foo` passes only if m is there. Each nested level uses up
// depth, and at 9 the answer is false.
bool python_is_class_annotation(TSNode node, std::string_view source, const NameSet& names, bool lenient,
                                unsigned depth) {
  if (depth >= 9) return false;
  const std::string_view k = node_kind(node);
  if (k == "identifier") {
    const std::string_view text = text_of(node, source);
    if (python_is_class_like_name(text)) return true;
    for (std::string_view b : kBuiltinTypeNames) {
      if (b == text) return true;
    }
    return false;
  }
  if (k == "attribute") {
    const auto attribute = field_text(node, "attribute", source);
    if (!attribute) return false;
    const bool class_like = python_is_class_like_name(*attribute);
    if (lenient || !class_like) return class_like;
    const auto base = python_attribute_base(node, source);
    return base && names.find(*base) != names.end();
  }
  if (k == "subscript") {
    const auto value = child_by_field(node, "value");
    // Only the subscripted part is judged, the type arguments are ignored. It is judged leniently,
    // so `m.List[x]` passes even when m is not in names.
    return value && python_is_class_annotation(*value, source, names, true, depth + 1);
  }
  if (k == "binary_operator") {
    if (field_text(node, "operator", source) != std::optional<std::string_view>("|")) return false;
    const auto left = child_by_field(node, "left");
    if (!left) return false;
    // Each side of a union must be class-like or None: `int | None` passes, `int | foo` does not.
    // An annotation that is None alone is refused at the end.
    if (!kind_is(*left, "none") && !python_is_class_annotation(*left, source, names, lenient, depth + 1)) {
      return false;
    }
    const auto right = child_by_field(node, "right");
    if (!right) return false;
    if (kind_is(*right, "none")) return true;
    return python_is_class_annotation(*right, source, names, lenient, depth + 1);
  }
  if (k == "parenthesized_expression") {
    const auto inner = first_named_child(node);
    return inner && python_is_class_annotation(*inner, source, names, lenient, depth + 1);
  }
  return false;
}

// Leading white space is kept. A blank first line gives none, even when later lines have text.
std::optional<std::string> python_first_line(TSNode node, std::string_view source) {
  std::string_view text = text_of(node, source);
  const std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    text = text.substr(0, nl);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  text = trim_white_space_end(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Adds a dot only where one is needed: "a" and "b" give "a.b", and "." and "b" give ".b".
std::string python_join_qualified(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  if (!prefix.ends_with('.')) out += '.';
  out += name;
  return out;
}

}  // namespace vossik::plugins
