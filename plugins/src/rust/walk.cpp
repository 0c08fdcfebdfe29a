// Rust walk: items, impl blocks and struct fields become symbols; every
// other node kind with facts of its own hands them to its emitter before
// the node's children are visited.
#include <string>

#include "core/text_internal.hpp"
#include "rust/rust_walker.hpp"
#include "core/walkers_internal.hpp"

namespace vossik::plugins {

namespace rust {

namespace {

// Upper limit on the nodes impl_name looks at while it unwraps a self type.
constexpr int kMaxImplNameSteps = 8;

bool any_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// Calls `f(sibling)` for the preceding siblings of the node, nearest first,
// until it returns false.
template <class F>
void for_each_preceding_sibling(const NodePath& path, F&& f) {
  // When the path carries its sibling array, the index gives the position directly. The loop tests
  // before it decrements, so index 0 makes no call and the unsigned counter cannot wrap inside the
  // body.
  if (path.siblings != nullptr) {
    for (std::uint32_t i = path.index; i-- > 0;) {
      if (!f(path.siblings[i])) return;
    }
    return;
  }
  if (path.parent == nullptr) return;
  // Without the array the parent's children are listed again and the node is found by identity.
  // kids.size() stands for "not found".
  const std::vector<TSNode> kids = node_children(path.parent->node);
  std::size_t at = kids.size();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (same_node(kids[i], path.node)) at = i;
  }
  if (at == kids.size()) return;
  for (std::size_t i = at; i-- > 0;) {
    if (!f(kids[i])) return;
  }
}

// A missing or out-of-range index gives null. Callers finish with the pointer before they push the
// next symbol, which may move the stored ones.
const RawSymbol* symbol_at(const ExtractContext& ctx, std::optional<std::size_t> index) {
  if (!index || *index >= ctx.symbols.size()) return nullptr;
  return &ctx.symbols[*index];
}

// Bytes that may continue an identifier; any non-ASCII byte counts, since
// Unicode letters may.
bool continues_identifier(unsigned char c) {
  // The parameter must be unsigned: with a signed char, bytes from 0x80 up would be negative and
  // fail the last test. Callers cast for this reason.
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// `#[macro_export]`, also with arguments (`#[macro_export(local_inner_macros)]`).
bool is_macro_export_attribute(std::string_view text) {
  const std::size_t open = text.find("#[");
  if (open == std::string_view::npos) return false;
  std::string_view rest = trim_white_space_start(text.substr(open + 2));
  constexpr std::string_view kWord = "macro_export";
  if (rest.substr(0, kWord.size()) != kWord) return false;
  // The byte after the word decides: `]` or `(` ends it, while in `#[macro_exported]` the `e`
  // continues the identifier and the attribute is rejected.
  return rest.size() == kWord.size() || !continues_identifier(static_cast<unsigned char>(rest[kWord.size()]));
}

Visibility item_visibility(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent) {
  if (const auto modifier = first_child_of_kind(path.node, "visibility_modifier")) {
    // An explicit modifier wins over all rules below. Only plain `pub` is Exported; restricted
    // forms such as `pub(crate)` are Module.
    return trimmed_of(ctx, *modifier) == "pub" ? Visibility::Exported : Visibility::Module;
  }
  if (path.kind() == "macro_definition") {
    bool exported = false;
    // Looks back through the attributes and comments in front of the macro and stops at the first
    // other node, so an attribute that belongs to an earlier item is not counted.
    for_each_preceding_sibling(path, [&](TSNode sibling) {
      const std::string_view k = node_kind(sibling);
      if (k == "line_comment" || k == "block_comment") return true;
      if (k != "attribute_item") return false;
      if (is_macro_export_attribute(text_of(ctx, sibling))) {
        exported = true;
        return false;
      }
      return true;
    });
    if (exported) return Visibility::Exported;
  }
  if (const RawSymbol* owner = symbol_at(ctx, parent)) {
    // Members of a trait impl carry no `pub` of their own and are as visible as the trait makes
    // them. The set is filled by push_impl, which runs before the members are visited.
    if (owner->kind == "impl" && state(ctx).trait_impl_symbols.contains(*parent)) return Visibility::Exported;
    // Members of a trait take the visibility already stored for the trait, which is pushed before
    // its children are walked.
    if (owner->kind == "trait") return owner->visibility;
  }
  return Visibility::File;
}

// Attribute start and doc start of an item.
void leading_lines(const ExtractContext& ctx, const NodePath& path, RawSymbol& symbol) {
  const LeadingLines lines = leading_region_lines(path, ctx.source, rust_decoration_kinds(), rust_doc_style());
  symbol.attr_start_line = lines.attr_start_line;
  symbol.doc_start_line = lines.doc_start_line;
}

// The item's text up to the first '{' or ';', trimmed.
std::optional<std::string> item_signature(const ExtractContext& ctx, TSNode node) {
  const auto text = ctx.text(node);
  if (!text) return std::nullopt;
  // With neither character present, cut is npos and the whole text is kept. `fn f() -> u8 { 1 }`
  // gives `fn f() -> u8`.
  const std::size_t cut = text->find_first_of("{;");
  const std::string_view head = trim_white_space(text->substr(0, cut));
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

// White-space runs collapsed to one space, none at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    // Decodes a whole code point, so that a multi-byte character is copied in one piece and
    // non-ASCII white space is recognised too.
    const char32_t c = text_internal::decode_at(text, i, &len);
    if (text_internal::is_white_space(c)) {
      // A space is only noted here and written before the next visible character. Leading white
      // space is dropped because out is still empty, trailing because nothing follows: " Vec<A,\n
      // B> " becomes "Vec<A, B>".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Returns the new symbol's index, which rust_visit_node passes to the children as their parent.
// Without a readable name nothing is pushed, and the children go to the outer parent instead.
std::optional<std::size_t> push_declaration(ExtractContext& ctx, const NodePath& path, std::string_view kind,
                                            std::optional<std::size_t> parent) {
  const auto name_node = child_by_field(path.node, "name");
  if (!name_node) return std::nullopt;
  const std::string_view name = text_of(ctx, *name_node);
  if (name.empty()) return std::nullopt;
  if (kind == "function") {
    // Looks at the direct parent symbol only. A function nested in a method has that method as its
    // parent and stays a "function".
    if (const RawSymbol* owner = symbol_at(ctx, parent); owner && (owner->kind == "impl" || owner->kind == "trait")) {
      kind = "method";
    }
  }
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = std::string(kind);
  symbol.signature = item_signature(ctx, path.node);
  symbol.doc = doc_comment(path, ctx.source);
  leading_lines(ctx, path, symbol);
  symbol.set_span(ctx.span(path.node));
  symbol.visibility = item_visibility(ctx, path, parent);
  return ctx.push_symbol_record(std::move(symbol));
}

// The impl's name is the simple name of its self type.
std::string impl_name(const ExtractContext& ctx, TSNode type, std::string_view type_text) {
  // Peels wrappers until a named type is left: for `&geo::Shape<T>` the steps go from
  // reference_type to generic_type to the scoped name, and the part after the last "::" gives
  // "Shape". Tuples, slices and types still wrapped when the steps run out keep their full text.
  TSNode node = type;
  for (int step = 0; step < kMaxImplNameSteps; ++step) {
    const std::string_view k = node_kind(node);
    if (k == "generic_type" || k == "pointer_type" || k == "reference_type") {
      const auto inner = child_by_field(node, "type");
      if (!inner) break;
      node = *inner;
      continue;
    }
    if (k == "type_identifier" || k == "scoped_type_identifier" || k == "primitive_type") {
      const auto text = ctx.text(node);
      if (!text) break;
      const std::size_t sep = text->rfind("::");
      return std::string(trim_white_space(sep == std::string_view::npos ? *text : text->substr(sep + 2)));
    }
    break;
  }
  return std::string(type_text);
}

std::optional<std::size_t> push_impl(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent) {
  const auto type = child_by_field(path.node, "type");
  if (!type) return std::nullopt;
  const std::string_view type_text = trimmed_of(ctx, *type);
  const auto trait = child_by_field(path.node, "trait");

  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = impl_name(ctx, *type, type_text);
  symbol.kind = "impl";
  // The impl's own type parameters are left out: `impl<T> Draw for Vec<T>` gets the signature
  // "impl Draw for Vec<T>" and the name "Vec".
  symbol.signature = trait ? "impl " + std::string(trimmed_of(ctx, *trait)) + " for " + std::string(type_text)
                           : "impl " + std::string(type_text);
  symbol.doc = doc_comment(path, ctx.source);
  leading_lines(ctx, path, symbol);
  symbol.set_span(ctx.span(path.node));
  symbol.visibility = Visibility::File;
  const std::size_t index = ctx.push_symbol_record(std::move(symbol));
  // The index exists only after the push, and it must be in the set before the members are
  // visited, since item_visibility looks it up for each of them.
  if (trait) state(ctx).trait_impl_symbols.insert(index);
  return index;
}

bool is_struct_field(const NodePath& path) {
  const NodePath* list = path.parent;
  // Struct-like enum variants also hold a field_declaration_list, but its parent is an
  // enum_variant, so their fields do not become symbols.
  if (list == nullptr || list->kind() != "field_declaration_list" || list->parent == nullptr) return false;
  const std::string_view owner = list->parent->kind();
  return owner == "struct_item" || owner == "union_item";
}

void push_field(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent) {
  const auto name_node = child_by_field(path.node, "name");
  if (!name_node) return;
  const std::string_view name = text_of(ctx, *name_node);
  if (name.empty()) return;
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = "field";
  if (const auto type = child_by_field(path.node, "type")) {
    // A field's signature is its type on one line, however the source wraps it. Without a type the
    // signature stays unset.
    std::string sig = collapse_white_space(text_of(ctx, *type));
    if (!sig.empty()) symbol.signature = std::move(sig);
  }
  symbol.doc = doc_comment(path, ctx.source);
  leading_lines(ctx, path, symbol);
  symbol.set_span(ctx.span(path.node));
  symbol.visibility = item_visibility(ctx, path, parent);
  ctx.push_symbol_record(std::move(symbol));
}

// Type-parameter names declared by an item.
NameSet generic_names(const ExtractContext& ctx, TSNode item) {
  NameSet names;
  const auto params = child_by_field(item, "type_parameters");
  if (!params) return names;
  // For `<T, U: Ord, const N: usize>` the result is T and U. A const parameter matches none of the
  // kinds below, as it names a value and not a type.
  for (TSNode p : node_named_children(*params)) {
    const std::string_view k = node_kind(p);
    std::optional<TSNode> name;
    if (k == "type_parameter" || k == "optional_type_parameter") {
      name = child_by_field(p, "name");
    } else if (k == "constrained_type_parameter") {
      name = child_by_field(p, "left");
    } else if (k == "type_identifier") {
      name = p;
    }
    if (!name) continue;
    const std::string_view text = trimmed_of(ctx, *name);
    if (!text.empty()) name_set_insert(names, std::string(text));
  }
  return names;
}

// A type name that declares something (an item's or type parameter's own
// name) rather than using a type.
bool declares_name(const NodePath& path) {
  if (path.parent == nullptr) return false;
  const NodePath& p = *path.parent;
  const std::string_view pk = p.kind();
  // Only direct children of the list count as declarations. In `<U: Ord>` the bound sits deeper,
  // so Ord is still seen as a use.
  if (pk == "type_parameters") return true;
  std::string_view field;
  if (any_of(pk, {"mod_item", "enum_item", "type_item", "trait_item", "union_item", "struct_item", "type_parameter",
                  "optional_type_parameter"})) {
    field = "name";
  } else if (pk == "constrained_type_parameter") {
    field = "left";
  } else {
    return false;
  }
  const auto declared = child_by_field(p.node, field);
  // The parent's kind is not enough, as one item can hold both sorts of name: in `type Id = Key;`
  // Id is the `name` field and declares, while Key is a use.
  return declared && same_node(*declared, path.node);
}

void type_node(ExtractContext& ctx, const NodePath& path) {
  if (declares_name(path)) return;
  {
    // The flag has to be set while type_refs runs, because that function reads the roles from the
    // context. The inner block ends its life before path_type_ref is called.
    ScopedFlag in_type(ctx.in_type_position, true);
    type_refs(ctx, path.node, 0);
  }
  // type_refs reports the last segment of `Outer::Inner`; the segment in front of it is reported
  // here.
  if (path.kind() == "scoped_type_identifier") path_type_ref(ctx, path.node);
}

// An empty result means the node is not a declaration of this sort. impl_item is absent on purpose
// of the dispatch: it has no `name` field and goes through push_impl.
std::string_view declaration_kind_word(std::string_view kind) {
  struct Entry {
    std::string_view node;
    std::string_view word;
  };
  static constexpr Entry kEntries[] = {
      {"mod_item", "module"},   {"enum_item", "enum"},       {"struct_item", "struct"},
      {"union_item", "struct"}, {"trait_item", "trait"},     {"type_item", "type_alias"},
      {"const_item", "const"},  {"static_item", "static"},   {"function_item", "function"},
      {"function_signature_item", "function"},               {"macro_definition", "macro"},
  };
  for (const Entry& e : kEntries) {
    if (e.node == kind) return e.word;
  }
  return {};
}

}  // namespace

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out += "::";
  out += b;
  return out;
}

std::optional<std::string> doc_comment(const NodePath& path, std::string_view source) {
  std::vector<std::string> lines;
  for_each_preceding_sibling(path, [&](TSNode sibling) {
    const std::string_view k = node_kind(sibling);
    // Attributes may stand between the doc lines and the item, so they are passed over without
    // ending the search.
    if (k == "attribute_item" || k == "inner_attribute_item") return true;
    const std::string_view text = node_text(sibling, source).value_or("");
    // A fourth slash makes an ordinary comment, while a bare `///` is an empty doc line and is
    // kept as such.
    if (k == "line_comment" && text.starts_with("///") && (text.size() == 3 || text[3] != '/')) {
      std::string_view line = text.substr(3);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      lines.emplace_back(trim_white_space_end(line));
      return true;
    }
    if (k == "block_comment" && text.starts_with("/**") && (text.size() == 3 || (text[3] != '*' && text[3] != '/'))) {
      std::string_view body = text.substr(3);
      body = body.substr(0, body.find("*/"));
      lines.emplace_back(trim_white_space(body));
      return true;
    }
    // Anything else, a plain `//` comment included, ends the doc block, so text further up is not
    // attached to this item.
    return false;
  });
  if (lines.empty()) return std::nullopt;
  std::string doc;
  // Siblings were collected nearest first, so they are joined in reverse to restore source order.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it != lines.rbegin()) doc += '\n';
    doc += *it;
  }
  return doc;
}

}  // namespace rust

// Visits a node before its children: it opens the generic scope, lets one branch record the node's
// own facts, then recurses with the new symbol as parent. Nodes deeper than kMaxWalkDepth are
// dropped together with all below them.
void rust_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent,
                     unsigned depth) {
  using namespace rust;
  if (depth > kMaxWalkDepth) return;
  const TSNode node = path.node;
  // Only named nodes carry facts; punctuation and keywords are walked past.
  const std::string_view kind = ts_node_is_named(node) ? path.kind() : std::string_view{};
  RustState& st = state(ctx);

  bool pushed_generics = false;
  if (any_of(kind, {"enum_item", "type_item", "impl_item", "union_item", "trait_item", "struct_item", "function_item",
                    "function_signature_item"})) {
    NameSet names = generic_names(ctx, node);
    if (!names.empty()) {
      // Must happen before the children are visited, so that type_refs can skip these names. The
      // matching pop stands at the end of the function; a return in between would leave the scope
      // open for unrelated items.
      st.generic_scopes.push_back(std::move(names));
      pushed_generics = true;
    }
  }

  std::optional<std::size_t> declared;
  bool visit_children = true;
  if (const std::string_view word = declaration_kind_word(kind); !word.empty()) {
    declared = push_declaration(ctx, path, word, parent);
  } else if (kind == "impl_item") {
    declared = push_impl(ctx, path, parent);
  } else if (kind == "field_declaration") {
    if (is_struct_field(path)) push_field(ctx, path, parent);
  } else if (kind == "use_declaration") {
    use_declaration(ctx, node);
    // use_tree has covered the whole declaration. Walking on would feed its paths to path_type_ref
    // and record segments of an import as type uses.
    visit_children = false;
  } else if (kind == "generic_type" || kind == "type_identifier" || kind == "scoped_type_identifier") {
    type_node(ctx, path);
    // type_refs has already reported the nested types, so a further descent would report them
    // twice.
    visit_children = false;
  } else if (kind == "call_expression") {
    call_ref(ctx, node);
  } else if (kind == "field_expression") {
    // call_ref reports the callee itself, but its children are still walked: in `a.b.run()` the
    // read of b is recorded when `a.b` is visited.
    if (!is_callee(path)) field_access(ctx, path);
  } else if (kind == "scoped_identifier") {
    path_type_ref(ctx, node);
  } else if (kind == "macro_invocation") {
    macro_invocation(ctx, node);
  } else if (kind == "struct_pattern") {
    struct_pattern_reads(ctx, node);
  } else if (kind == "field_initializer" || kind == "shorthand_field_initializer") {
    field_initializer_write(ctx, path);
  } else if (kind == "parameter" || kind == "let_declaration") {
    bind_declaration(ctx, node);
  } else if (kind == "for_expression") {
    if (const auto pattern = child_by_field(node, "pattern")) bind_pattern(ctx, *pattern, 0);
  } else if (kind == "closure_expression") {
    bind_closure_parameters(ctx, node);
  } else if (kind == "assignment_expression") {
    assignment_binding(ctx, node);
  }

  if (visit_children) {
    // The trait of an impl and the bounds of a trait are supertype clauses.
    std::optional<TSNode> supertype_child;
    if (kind == "impl_item") {
      supertype_child = child_by_field(node, "trait");
    } else if (kind == "trait_item") {
      supertype_child = child_by_field(node, "bounds");
    }
    // Nodes that push no symbol hand their own parent down, so a closure or block does not break
    // the link between a nested item and the symbol around it.
    const std::optional<std::size_t> child_parent = declared ? declared : parent;
    for_each_child(path, [&](const NodePath& child) {
      // The flag covers only this one child, so types in the body of the impl or trait are not
      // taken for supertypes.
      if (supertype_child && same_node(child.node, *supertype_child)) {
        ScopedFlag supertype(ctx.in_supertype, true);
        rust_visit_node(ctx, child, child_parent, depth + 1);
      } else {
        rust_visit_node(ctx, child, child_parent, depth + 1);
      }
    });
  }

  // Popped only if pushed, since an item without type parameters adds no scope and a pop would
  // remove that of an enclosing item.
  if (pushed_generics) st.generic_scopes.pop_back();
}

}  // namespace vossik::plugins
