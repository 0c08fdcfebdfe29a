// TypeScript/JavaScript value uses: a name read in any expression position
// (an argument, a default parameter value, an operand of `??`, the value of
// `export const flatMap = mergeMap`) is a reference of that name, as the head
// of a member chain is, and so is a name a documentation comment links to
// (`{@link mergeMap}`), which a rename must follow. A name bound in an
// enclosing function (a parameter, a local declaration) gives none: those
// uses never reach a declaration of the project, and on rxjs they are most
// of the names read.
#include "typescript/ts_internal.hpp"

namespace vossik::plugins::typescript {

namespace {

// Patterns nested deeper than this bind nothing (as for binding facts).
constexpr unsigned kPatternDepth = 7;

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

bool is_field(TSNode parent, std::string_view name, TSNode child) {
  const TSNode f = field(parent, name);
  return !is_null(f) && ts_node_eq(f, child);
}

void pattern_names(TSNode pattern, std::string_view source, unsigned depth, NameSet& out) {
  if (depth >= kPatternDepth || is_null(pattern)) return;
  const std::string_view kind = node_kind(pattern);
  if (kind == "identifier" || kind == "shorthand_property_identifier_pattern") {
    const std::string_view text = text_or_empty(pattern, source);
    if (!text.empty()) out.insert(std::string(text));
  } else if (kind == "array_pattern" || kind == "object_pattern" || kind == "rest_pattern") {
    for (TSNode child : node_named_children(pattern)) pattern_names(child, source, depth + 1, out);
  } else if (kind == "pair_pattern") {
    pattern_names(field(pattern, "value"), source, depth + 1, out);
  } else if (kind == "assignment_pattern" || kind == "object_assignment_pattern") {
    pattern_names(field(pattern, "left"), source, depth + 1, out);
  } else if (kind == "required_parameter" || kind == "optional_parameter") {
    pattern_names(field(pattern, "pattern"), source, depth + 1, out);
  }
}

void add_name(TSNode name, std::string_view source, NameSet& out) {
  const std::string_view text = text_or_empty(name, source);
  if (!text.empty()) out.insert(std::string(text));
}

// The names a function's body binds outside its nested functions: local
// declarations at any block depth, and the names of nested function and
// class declarations (their own bodies have scopes of their own).
void body_names(TSNode node, std::string_view source, unsigned depth, NameSet& out) {
  if (depth > kMaxWalkDepth || is_null(node)) return;
  for (TSNode child : node_named_children(node)) {
    const std::string_view kind = node_kind(child);
    if (one_of(kind, {"function_declaration", "generator_function_declaration", "class_declaration",
                      "abstract_class_declaration", "enum_declaration"})) {
      add_name(field(child, "name"), source, out);
      continue;
    }
    if (is_ts_value_scope(kind) || kind == "class") continue;
    if (kind == "variable_declarator") {
      pattern_names(field(child, "name"), source, 0, out);
    } else if (kind == "catch_clause") {
      pattern_names(field(child, "parameter"), source, 0, out);
    } else if (kind == "for_in_statement" && !is_null(field(child, "kind"))) {
      pattern_names(field(child, "left"), source, 0, out);
    }
    body_names(child, source, depth + 1, out);
  }
}

// Whether the identifier at `path` is read as a value: not a name being
// declared or bound, and not a position another rule already reports (a
// callee, the head of a member chain, a constructor, a supertype, a JSX tag).
bool is_value_position(const NodePath& path) {
  if (path.parent == nullptr) return false;
  const TSNode node = path.node;
  const TSNode parent = path.parent->node;
  const std::string_view pk = path.parent->kind();
  if (one_of(pk, {"variable_declarator", "function_declaration", "generator_function_declaration",
                  "function_expression", "generator_function", "class_declaration", "class",
                  "abstract_class_declaration", "function_signature", "enum_declaration", "internal_module",
                  "module", "type_alias_declaration", "interface_declaration", "method_definition",
                  "abstract_method_signature", "method_signature"})) {
    // Their identifiers are names being declared, but for a declarator's
    // value.
    return pk == "variable_declarator" && is_field(parent, "value", node);
  }
  if (one_of(pk, {"required_parameter", "optional_parameter", "assignment_pattern", "object_assignment_pattern"})) {
    // A default value is read; the name beside it is bound.
    return is_field(parent, "value", node) || is_field(parent, "right", node);
  }
  if (pk == "arrow_function") return !is_field(parent, "parameter", node);
  if (pk == "catch_clause") return false;
  if (pk == "call_expression") return !is_field(parent, "function", node);
  if (pk == "member_expression") return false;  // the head of the chain (its property is no identifier)
  if (pk == "new_expression") return !is_field(parent, "constructor", node);
  if (one_of(pk, {"assignment_expression", "augmented_assignment_expression", "for_in_statement"})) {
    return !is_field(parent, "left", node);
  }
  if (pk == "export_specifier") {
    // `export { a as b }` reads `a` of its own module; `export { a } from "m"`
    // is an import of "m".
    if (!is_field(parent, "name", node)) return false;
    const NodePath* clause = path.parent->parent;
    const NodePath* statement = clause != nullptr ? clause->parent : nullptr;
    return statement != nullptr && statement->kind() == "export_statement" &&
           is_null(field(statement->node, "source"));
  }
  if (pk == "extends_clause") return false;  // the supertype rule's
  if (one_of(pk, {"enum_assignment", "public_field_definition", "field_definition"})) {
    return is_field(parent, "value", node);
  }
  return !one_of(pk, {"formal_parameters", "array_pattern", "object_pattern", "rest_pattern", "pair_pattern",
                      "class_heritage", "implements_clause", "extends_type_clause", "nested_identifier",
                      "nested_type_identifier", "jsx_opening_element", "jsx_closing_element",
                      "jsx_self_closing_element", "import_specifier", "import_clause", "namespace_import",
                      "namespace_export", "import_require_clause", "import_alias", "labeled_statement",
                      "break_statement", "continue_statement", "type_predicate", "asserts",
                      "index_signature", "mapped_type_clause", "type_parameter", "enum_body",
                      "property_signature"});
}

bool is_skipped_value_name(std::string_view name) {
  return name == "undefined" || name == "arguments" || name == "NaN" || name == "Infinity" || name == "require" ||
         is_ts_builtin_global(name);
}

}  // namespace

bool is_ts_value_scope(std::string_view kind) {
  return one_of(kind, {"function_declaration", "generator_function_declaration", "function_expression",
                       "generator_function", "arrow_function", "method_definition", "class_static_block"});
}

NameSet ts_value_scope_names(TSNode function, std::string_view source) {
  NameSet names;
  const std::string_view kind = node_kind(function);
  // A function expression's own name is bound only inside it.
  if (kind == "function_expression" || kind == "generator_function") add_name(field(function, "name"), source, names);
  if (const TSNode single = field(function, "parameter"); is_kind(single, "identifier")) add_name(single, source, names);
  if (const TSNode parameters = field(function, "parameters"); !is_null(parameters)) {
    for (TSNode p : node_named_children(parameters)) pattern_names(p, source, 0, names);
  }
  const TSNode body = field(function, "body");
  if (!is_null(body) && !is_kind(body, "statement_block")) {
    // An arrow's expression body binds nothing, but the functions inside it
    // do, each for itself.
    return names;
  }
  body_names(is_null(body) ? function : body, source, 0, names);
  return names;
}

namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The point `offset` bytes into a node's text.
TSPoint point_at(TSPoint start, std::string_view text, std::size_t offset) {
  const std::size_t nl = text.substr(0, offset).rfind('\n');
  if (nl == std::string_view::npos) return {start.row, start.column + static_cast<std::uint32_t>(offset)};
  std::uint32_t rows = 0;
  for (std::size_t i = 0; i < offset; ++i) rows += text[i] == '\n' ? 1 : 0;
  return {start.row + rows, static_cast<std::uint32_t>(offset - nl - 1)};
}

}  // namespace

void ts_doc_link_refs(ExtractContext& ctx, TSNode comment) {
  const std::string_view text = text_or_empty(comment, ctx.source);
  if (!text.starts_with("/**")) return;
  const TSPoint start = ts_node_start_point(comment);
  for (std::size_t at = text.find("{@link"); at != std::string_view::npos; at = text.find("{@link", at + 1)) {
    std::size_t i = at + 6;
    while (i < text.size() && is_name_char(text[i])) ++i;  // {@linkcode}, {@linkplain}
    const std::size_t gap = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == gap || i >= text.size() || !is_name_start(text[i])) continue;
    // A dotted name: its head is a value read, each member after it a read
    // through what precedes it, as in a member chain. A URL names nothing.
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (;;) {
      const std::size_t from = i;
      while (i < text.size() && is_name_char(text[i])) ++i;
      parts.emplace_back(from, i);
      if (i + 1 < text.size() && text[i] == '.' && is_name_start(text[i + 1])) {
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == ':') continue;
    const auto span_of = [&](std::size_t from, std::size_t to) {
      return point_span(ctx.line_index, point_at(start, text, from), point_at(start, text, to));
    };
    const std::string head(text.substr(parts[0].first, parts[0].second - parts[0].first));
    if (!is_skipped_value_name(head) && !scopes_contain_name(ts_state(ctx).value_scopes, head)) {
      ExtractedRef ref;
      ref.name = head;
      ref.kind = "type";
      ref.set_span(span_of(parts[0].first, parts[0].second));
      ctx.push_ref_record(std::move(ref));
    }
    for (std::size_t k = 1; k < parts.size(); ++k) {
      const std::string_view name = text.substr(parts[k].first, parts[k].second - parts[k].first);
      const std::string qualifier(text.substr(parts[0].first, parts[k - 1].second - parts[0].first));
      ctx.push_ref_record(new_access_ref(name, span_of(parts[k].first, parts[k].second), false, qualifier, true));
    }
  }
}

void ts_value_ref(ExtractContext& ctx, const NodePath& path) {
  const std::string_view name = text_or_empty(path.node, ctx.source);
  if (name.empty() || is_skipped_value_name(name)) return;
  const TsState& st = ts_state(ctx);
  if (scopes_contain_name(st.value_scopes, name) || st.aliased_imports.contains(name)) return;
  if (!is_value_position(path)) return;
  ctx.push_ref(std::string(name), "type", std::nullopt, false, path.node);
}

}  // namespace vossik::plugins::typescript
