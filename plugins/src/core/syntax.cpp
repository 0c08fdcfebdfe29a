/*
 * Holds the shared steps between a tree-sitter tree and the extracted records. Node helpers read
 * children, fields and text and give an empty answer for a null node. Walkers gather symbols,
 * references and imports in an ExtractContext, which take_output empties at the end. Searches for
 * decorations and doc comments go backwards through the siblings of a NodePath and climb its
 * parent chain, so the paths above a node must stay alive during the call. Access references are
 * built while walking, but can be deduplicated only once the list is complete.
 */
#include "core/syntax_internal.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text_internal.hpp"

namespace vossik::plugins {

namespace {

bool contains_word(const std::vector<std::string_view>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// An empty prefix list matches nothing.
bool starts_with_any(std::string_view text, const std::vector<std::string_view>& prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// The children of a path's parent and the path's place among them. Borrowed
// from the walker when it has them, else collected here.
struct SiblingList {
  std::vector<TSNode> owned;
  const TSNode* data = nullptr;
  std::uint32_t count = 0;
  std::uint32_t index = 0;
  bool known = false;

  SiblingList() = default;
  // Not copyable, because `data` may point into this object's own `owned` vector and a copy would
  // keep pointing into the original.
  SiblingList(const SiblingList&) = delete;
  SiblingList& operator=(const SiblingList&) = delete;

  explicit SiblingList(const NodePath& path) {
    if (path.siblings != nullptr && path.index < path.sibling_count) {
      data = path.siblings;
      count = path.sibling_count;
      index = path.index;
      known = true;
      return;
    }
    // For a root without borrowed siblings `known` stays false, as it does when the node is not
    // found under its parent. Users must test it before reading `data`.
    if (path.parent == nullptr) return;
    owned = node_children(path.parent->node);
    for (std::uint32_t i = 0; i < owned.size(); ++i) {
      if (ts_node_eq(owned[i], path.node)) {
        data = owned.data();
        count = static_cast<std::uint32_t>(owned.size());
        index = i;
        known = true;
        return;
      }
    }
  }
};

// The node at `j` trails a line of code: its previous sibling ends on the row
// where it starts, at a column past 0.
bool trails_code(const SiblingList& sibs, std::uint32_t j) {
  if (j == 0) return false;
  const TSPoint prev_end = ts_node_end_point(sibs.data[j - 1]);
  const TSPoint start = ts_node_start_point(sibs.data[j]);
  // The column test covers a sibling that includes its line break: it ends at column 0 of the next
  // row, the row where the node starts, yet no code stands before the node. A sibling ending at
  // column 12 of that row does count.
  return prev_end.row == start.row && prev_end.column > 0;
}

bool is_signature_trailer(char32_t c) { return c == ':' || c == '{' || text_internal::is_white_space(c); }

}  // namespace

// ---------------------------------------------------------------------------
// Node access

std::string_view node_kind(TSNode node) {
  if (ts_node_is_null(node)) return {};
  const char* t = ts_node_type(node);
  return t != nullptr ? std::string_view(t) : std::string_view();
}

// Named and anonymous children in source order. A cursor passes over them once, where asking for
// each child by index would start from the first again.
std::vector<TSNode> node_children(TSNode node) {
  std::vector<TSNode> out;
  if (ts_node_is_null(node)) return out;
  const std::uint32_t count = ts_node_child_count(node);
  if (count == 0) return out;
  out.reserve(count);
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::vector<TSNode> node_named_children(TSNode node) {
  std::vector<TSNode> out;
  if (ts_node_is_null(node) || ts_node_named_child_count(node) == 0) return out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode n = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(n)) out.push_back(n);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) {
  if (ts_node_is_null(node)) return std::nullopt;
  // The length is passed along, so the field name need not end in a null byte.
  TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::optional<TSNode> first_named_child(TSNode node) {
  if (ts_node_is_null(node) || ts_node_named_child_count(node) == 0) return std::nullopt;
  TSNode child = ts_node_named_child(node, 0);
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// Looks at direct children, anonymous ones included. The loop leaves by break, not return, so that
// the cursor is deleted on a match too.
std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind) {
  if (ts_node_is_null(node) || ts_node_child_count(node) == 0) return std::nullopt;
  std::optional<TSNode> found;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode n = ts_tree_cursor_current_node(&cursor);
      if (node_kind(n) == kind) {
        found = n;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view kind) {
  if (ts_node_is_null(node) || ts_node_named_child_count(node) == 0) return std::nullopt;
  std::optional<TSNode> found;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode n = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(n) && node_kind(n) == kind) {
        found = n;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// None means the text cannot be used; a node of zero width gives an empty view instead, so callers
// that need a name test for both. The view points into `source` and lives no longer than it.
std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return std::nullopt;
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // Guards against a tree that was parsed from a longer text than the one given.
  if (start > end || end > source.size()) return std::nullopt;
  std::string_view text = source.substr(start, end - start);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<TSNode> previous_sibling(const NodePath& path) {
  SiblingList sibs(path);
  if (!sibs.known || sibs.index == 0) return std::nullopt;
  return sibs.data[sibs.index - 1];
}

// ---------------------------------------------------------------------------
// Extraction context

ExtractContext::ExtractContext(std::string_view src) : source(src), line_index(build_line_index(src)) {}

// The returned index serves as the parent of nested symbols, so entries must not be reordered or
// removed while the walk goes on.
std::size_t ExtractContext::push_symbol_record(RawSymbol symbol) {
  symbols.push_back(std::move(symbol));
  return symbols.size() - 1;
}

void ExtractContext::push_ref_record(ExtractedRef ref) { refs.push_back(std::move(ref)); }

void ExtractContext::push_ref(std::string name, std::string_view kind, std::optional<std::string> qualifier,
                              bool qualified, TSNode span_node, std::uint32_t roles) {
  ExtractedRef ref;
  ref.name = std::move(name);
  ref.kind = std::string(kind);
  ref.qualifier = std::move(qualifier);
  ref.qualified = qualified;
  ref.roles = roles;
  ref.set_span(span(span_node));
  push_ref_record(std::move(ref));
}

void ExtractContext::push_import_record(ExtractedImport import) { imports.push_back(std::move(import)); }

void ExtractContext::push_binding_ref(TSNode node, std::optional<std::string_view> qualifier) {
  const auto name = node_text(node, source);
  if (!name || name->empty()) return;
  ExtractedRef ref;
  ref.name = std::string(*name);
  ref.kind = "binding";
  // The qualifier is stored for information while `qualified` stays false; an empty qualifier
  // counts as none.
  if (qualifier && !qualifier->empty()) ref.qualifier = std::string(*qualifier);
  ref.qualified = false;
  ref.roles = 0;
  ref.set_span(span(node));
  refs.push_back(std::move(ref));
}

// The supertype bit is given only together with the type position bit; in_supertype alone has no
// effect.
std::uint32_t ExtractContext::type_ref_roles() const {
  if (!in_type_position) return 0;
  return roles::TYPE_POSITION | (in_supertype ? roles::SUPERTYPE : 0);
}

ExtractOutput ExtractContext::take_output() {
  ExtractOutput out;
  out.symbols = std::move(symbols);
  out.refs = std::move(refs);
  out.imports = std::move(imports);
  // A moved-from vector has no guaranteed content, so clearing makes the context's lists certainly
  // empty.
  symbols.clear();
  refs.clear();
  imports.clear();
  return out;
}

// ---------------------------------------------------------------------------
// Declarations

std::optional<std::string> declaration_signature(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return std::nullopt;
  const std::size_t start = ts_node_start_byte(node);
  const std::size_t node_end = ts_node_end_byte(node);
  if (start > node_end || node_end > source.size()) return std::nullopt;
  std::size_t end = node_end;
  const auto body = child_by_field(node, "body");
  // A declaration with a body field is cut where the body starts, so braces or semicolons in the
  // head do no harm. A body at the very start would leave no head, and is treated like a missing
  // one.
  if (body && ts_node_start_byte(*body) > start) {
    end = std::min<std::size_t>(ts_node_start_byte(*body), node_end);
  } else {
    const auto text = node_text(node, source);
    if (!text) return std::nullopt;  // not valid UTF-8: nothing usable
    // Without a body the first "{" or ";" ends the signature: "type Id = u32;" gives "type Id =
    // u32". With neither, the whole node is taken.
    const std::size_t cut = text->find_first_of("{;");
    if (cut != std::string_view::npos) end = start + cut;
  }
  std::string_view head = source.substr(start, end - start);
  // When a body was found, its text has not been checked, so bytes that are not UTF-8 inside it do
  // not cost the declaration its signature.
  if (!is_valid_utf8(head)) return std::nullopt;
  // Drops what leads into the body: "class Foo:" followed by a line break and indentation becomes
  // "class Foo".
  head = text_internal::trim_end_while(head, is_signature_trailer);
  head = trim_white_space(head);
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

const DocCommentStyle& typescript_doc_style() {
  static const DocCommentStyle style{{"comment"},
                                     {"export", "default", "declare", "abstract"},
                                     {"export_statement", "ambient_declaration"},
                                     {"/**"},
                                     {"/***", "/**/"}};
  return style;
}

const DocCommentStyle& php_doc_style() {
  static const DocCommentStyle style{{"comment"}, {}, {}, {"/**"}, {"/***", "/**/"}};
  return style;
}

// Line doc comments count here as well, and "////" must be excluded because it starts with "///".
const DocCommentStyle& rust_doc_style() {
  static const DocCommentStyle style{
      {"line_comment", "block_comment"}, {}, {}, {"///", "/**"}, {"////", "/***", "/**/"}};
  return style;
}

const DocCommentStyle& csharp_doc_style() {
  static const DocCommentStyle style{{"comment"}, {}, {}, {"///", "/**"}, {"////", "/***", "/**/"}};
  return style;
}

// In order: the decoration kinds, the wrappers to climb out of, and the kinds that may stand
// between a decoration and the declaration.
const DecorationKinds& typescript_decoration_kinds() {
  static const DecorationKinds kinds{
      {"decorator"}, {"ambient_declaration"}, {"export", "default", "declare", "abstract", "comment"}};
  return kinds;
}

const DecorationKinds& rust_decoration_kinds() {
  static const DecorationKinds kinds{{"attribute_item"}, {}, {"line_comment", "block_comment"}};
  return kinds;
}

// Gives the path of the earliest decoration in front of a declaration. Without one, the result is
// the declaration or, if it sits in wrappers, the outermost of these.
NodePath leading_decoration_start(const NodePath& path, const DecorationKinds& kinds) {
  const NodePath* climbed = &path;
  while (climbed->parent != nullptr && contains_word(kinds.wrapper_kinds, climbed->parent->kind())) {
    climbed = climbed->parent;
  }
  const NodePath& c = *climbed;

  SiblingList sibs(c);
  if (!sibs.known) return c;
  std::optional<std::uint32_t> start;
  std::uint32_t passed = 0;
  // Counts down from the sibling just before the node; the test comes before the decrement, so
  // index 0 ends the loop without wrapping round.
  for (std::uint32_t j = sibs.index; j-- > 0;) {
    const std::string_view k = node_kind(sibs.data[j]);
    if (contains_word(kinds.decoration_kinds, k)) {
      start = j;
    } else if (contains_word(kinds.skip_kinds, k)) {
      // The limit counts skipped siblings over the whole scan, not in a row. The 33rd gives up,
      // even if a decoration was already seen.
      if (++passed > 32) return c;
    } else {
      break;
    }
  }
  // A decoration that starts behind code on the same line is taken to belong to that code.
  if (!start || trails_code(sibs, *start)) return c;

  NodePath result(sibs.data[*start], c.parent);
  // A list collected here dies with `sibs`, so the result then carries no siblings, and a later
  // SiblingList collects them again through the parent.
  if (sibs.owned.empty()) {  // borrowed from the walker: stays valid
    result.siblings = sibs.data;
    result.sibling_count = sibs.count;
    result.index = *start;
  }
  return result;
}

std::optional<TSNode> leading_doc_comment(const NodePath& path, std::string_view source,
                                          const DocCommentStyle& style) {
  const NodePath* current = &path;
  for (int level = 0; level < 4; ++level) {
    SiblingList sibs(*current);
    std::optional<std::uint32_t> first;
    bool ended = false;
    if (sibs.known) {
      std::uint32_t steps = 0;
      for (std::uint32_t j = sibs.index; j-- > 0;) {
        // Bounds the work for a declaration behind a very long run of comments; past the limit the
        // answer is none, even if doc comments were seen.
        if (++steps > 512) return std::nullopt;
        const TSNode sib = sibs.data[j];
        const std::string_view k = node_kind(sib);
        if (contains_word(style.comment_kinds, k)) {
          const auto text = node_text(sib, source);
          if (text && !starts_with_any(*text, style.excluded_prefixes) &&
              starts_with_any(*text, style.doc_prefixes)) {
            // Keeps going, so a block of three "///" lines gives its first line and not the one
            // next to the declaration.
            first = j;
            continue;
          }
          // An ordinary comment ends the run, but doc comments already found below it still count.
          ended = true;
          break;
        }
        if (contains_word(style.skip_kinds, k)) continue;
        ended = true;
        break;
      }
    }
    if (first) {
      if (trails_code(sibs, *first)) return std::nullopt;
      return sibs.data[*first];
    }
    // Something other than a doc comment or skipped kind stands directly before the node, so a
    // comment further up belongs to that and not to this declaration.
    if (ended) return std::nullopt;
    if (current->parent == nullptr || style.wrapper_kinds.empty() ||
        !contains_word(style.wrapper_kinds, current->parent->kind())) {
      return std::nullopt;
    }
    current = current->parent;
  }
  return std::nullopt;
}

LeadingLines leading_region_lines(const NodePath& declaration, std::string_view source,
                                  const DecorationKinds& decorations, const DocCommentStyle& style) {
  LeadingLines lines;
  const NodePath start = leading_decoration_start(declaration, decorations);
  if (!ts_node_eq(start.node, declaration.node)) {
    lines.attr_start_line = ts_node_start_point(start.node).row + 1;
  }
  if (const auto doc = leading_doc_comment(start, source, style)) {
    lines.doc_start_line = ts_node_start_point(*doc).row + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Access references

bool is_assignment_target(const NodePath& path) {
  // Climbs from a node through destructuring containers to an assignment, then tests whether it
  // came up through the left side. In "[a, b] = x" the array is passed and both names are targets,
  // while "x" is not.
  const NodePath* n = &path;
  for (int climbs = 0;; ++climbs) {
    const NodePath* p = n->parent;
    if (p == nullptr) return false;
    const std::string_view k = p->kind();
    // Matches by part of the kind name, which also covers kinds such as "augmented_assignment" and
    // "assignment_expression".
    if (k.find("assignment") != std::string_view::npos) {
      const auto left = child_by_field(p->node, "left");
      return left && ts_node_eq(*left, n->node);
    }
    // "list" also matches an "argument_list", but the call above it contains none of these words
    // and stops the climb, so the "a" in "x = f(a)" is not a target.
    if (k.find("pattern") == std::string_view::npos && k.find("list") == std::string_view::npos &&
        k.find("array") == std::string_view::npos && k.find("tuple") == std::string_view::npos) {
      return false;
    }
    // Four containers may be passed; a fifth ancestor that is yet another container gives false.
    if (climbs == 4) return false;
    n = p;
  }
}

ExtractedRef new_access_ref(std::string_view name, const Span& span, bool is_write,
                            std::optional<std::string> qualifier, bool receiver_ambiguous) {
  ExtractedRef ref;
  ref.name = std::string(name);
  ref.kind = is_write ? "write" : "read";
  ref.qualifier = std::move(qualifier);
  ref.qualified = true;
  ref.set_span(span);
  ref.roles = is_write ? roles::WRITE : roles::READ;
  // The restriction to data members is set only when the caller is sure of the receiver; an
  // ambiguous one leaves the bit out.
  if (!receiver_ambiguous) ref.roles |= roles::DATA_MEMBER_ONLY;
  return ref;
}

NameSet declared_or_bound_names(const ExtractContext& ctx) {
  NameSet taken;
  for (const RawSymbol& s : ctx.symbols) taken.insert(s.name);
  for (const ExtractedRef& r : ctx.refs) {
    // Bindings marked as pytest fixtures do not make a name count as taken.
    if (r.kind == "binding" && (r.roles & roles::PYTEST_FIXTURE) == 0) taken.insert(r.name);
  }
  return taken;
}

void dedupe_access_refs(std::vector<ExtractedRef>& refs) {
  auto key = [](const ExtractedRef& r) {
    return (static_cast<std::uint64_t>(r.start_line) << 32) | r.start_col;
  };
  auto is_access = [](const ExtractedRef& r) { return r.kind == "read" || r.kind == "write"; };
  std::unordered_set<std::uint64_t> starts;
  for (const ExtractedRef& r : refs) {
    // Bindings are left out, so an access that starts where a binding does is kept.
    if (!is_access(r) && r.kind != "binding") starts.insert(key(r));
  }
  if (starts.empty()) return;
  // Drops a read or write that starts where another kind of reference, such as a call, does. Two
  // accesses at one start do not remove each other. Later entries move up, so indexes into the
  // list are void afterwards.
  std::erase_if(refs, [&](const ExtractedRef& r) { return is_access(r) && starts.contains(key(r)); });
}

// ---------------------------------------------------------------------------
// Small helpers

std::vector<TSNode> csharp_subpattern_names(TSNode pattern) {
  std::vector<TSNode> out;
  for (TSNode child : node_named_children(pattern)) {
    if (!kind_is(child, "subpattern")) continue;
    // Takes the first named child of a subpattern when it is an identifier; other shapes are
    // passed over, and nested patterns are not opened.
    const auto first = first_named_child(child);
    if (first && is_identifier(*first)) out.push_back(*first);
  }
  return out;
}

std::string_view ExtractContext::trimmed_of(TSNode node) const { return trim_white_space(text_of(node)); }

// Builds the symbol without storing it, so the caller can add signature and visibility before
// pushing it. The span covers the whole declaration, not just the name.
std::optional<RawSymbol> ExtractContext::named_declaration(TSNode declaration, std::string_view kind,
                                                           std::optional<std::size_t> parent) const {
  const auto name_node = child_by_field(declaration, "name");
  if (!name_node) return std::nullopt;
  const std::string_view name = text_of(*name_node);
  if (name.empty()) return std::nullopt;
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = std::string(kind);
  symbol.set_span(span(declaration));
  return symbol;
}

}  // namespace vossik::plugins
