// Shared syntax-tree helpers of the built-in extractors: the per-file
// extraction context, node access that never hands tree-sitter a null node,
// ancestry carried down the walk, and the declaration/documentation/access
// helpers every language walker uses.
//
// Ancestry: tree-sitter's parent and previous-sibling lookups re-descend from
// the root, which makes large flat files quadratic. Walkers therefore carry a
// `NodePath` down the walk (built on the stack with `for_each_child`), and the
// helpers that look upwards or backwards take a `NodePath` instead of a bare
// node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "core/positions_internal.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::plugins {

// Whole-tree walks skip any node deeper than this (depth 0 = the root's
// children); the skip is silent.
inline constexpr unsigned kMaxWalkDepth = 512;

// ---------------------------------------------------------------------------
// Node access

// The node's kind ("" for a null node).
std::string_view node_kind(TSNode node);
inline bool kind_is(TSNode node, std::string_view kind) { return node_kind(node) == kind; }

// Every child, named and anonymous, in order (cursor walk).
std::vector<TSNode> node_children(TSNode node);
// The named children, in order.
std::vector<TSNode> node_named_children(TSNode node);
// The child in the given field; none when the field is empty.
std::optional<TSNode> child_by_field(TSNode node, std::string_view field);
std::optional<TSNode> first_named_child(TSNode node);
// The first child of that kind among ALL children (anonymous tokens such as
// "this", "(" or "::" included).
std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind);
// The first NAMED child of that kind.
std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view kind);
inline bool same_node(TSNode a, TSNode b) { return ts_node_eq(a, b); }

// Source bytes of the node when they form valid UTF-8; none otherwise.
// Callers that want "" for invalid text write `.value_or("")`.
std::optional<std::string_view> node_text(TSNode node, std::string_view source);

// A node with the way down to it.
struct NodePath {
  TSNode node;
  // Path of the parent; null at the top of the walk (the root, or a node
  // whose ancestry the caller does not know: it then counts as parentless).
  const NodePath* parent = nullptr;
  // The parent's children (named and anonymous) in order, when the walker has
  // them, and this node's index among them. Without them helpers collect the
  // parent's children themselves (one pass over the parent's children).
  const TSNode* siblings = nullptr;
  std::uint32_t sibling_count = 0;
  std::uint32_t index = 0;

  explicit NodePath(TSNode n) : node(n) {}
  NodePath(TSNode n, const NodePath* p) : node(n), parent(p) {}

  std::string_view kind() const { return node_kind(node); }
  // The parent node, when known.
  std::optional<TSNode> parent_node() const {
    if (parent == nullptr) return std::nullopt;
    return parent->node;
  }
};

// Calls `f(const NodePath& child)` for every child of `path.node`, named and
// anonymous, in order; each child's path knows its parent and siblings.
template <class F>
void for_each_child(const NodePath& path, F&& f) {
  const std::vector<TSNode> kids = node_children(path.node);
  for (std::uint32_t i = 0; i < kids.size(); ++i) {
    NodePath child(kids[i], &path);
    child.siblings = kids.data();
    child.sibling_count = static_cast<std::uint32_t>(kids.size());
    child.index = i;
    f(static_cast<const NodePath&>(child));
  }
}

// The previous sibling (named or anonymous) of the node, when it has one and
// its parent is known. The returned path shares `path.parent`.
std::optional<TSNode> previous_sibling(const NodePath& path);

// ---------------------------------------------------------------------------
// Name sets

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
// Owned names with lookup by string_view.
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Inserts the name; true when it was already present (the copy is dropped).
bool name_set_insert(NameSet& set, std::string name);
void name_set_extend(NameSet& set, const std::vector<std::string>& names);
// True when any set of the stack holds the name.
bool scopes_contain_name(const std::vector<NameSet>& scopes, std::string_view name);

// ---------------------------------------------------------------------------
// Extraction context

// Base of a language walker's own per-file state.
struct LanguageState {
  virtual ~LanguageState() = default;
};

// A call the Ruby walker emitted without a receiver: the index of that
// reference in `refs` and the class or module symbol enclosing the call.
struct PendingSelfCall {
  std::size_t ref_index = 0;
  std::optional<std::size_t> enclosing_type;
};

// The working state of one extract call. Walkers append; they never remove or
// reorder entries. Keep indices (never pointers or references) into
// `symbols` and `refs`: the lists grow while the walk runs.
class ExtractContext {
 public:
  // Builds the line index over `source`, which must outlive the context.
  explicit ExtractContext(std::string_view source);

  ExtractContext(const ExtractContext&) = delete;
  ExtractContext& operator=(const ExtractContext&) = delete;

  std::string_view source;
  LineIndex line_index;
  std::vector<RawSymbol> symbols;
  std::vector<ExtractedRef> refs;
  std::vector<ExtractedImport> imports;
  // Inside a type annotation, return type, supertype list or other
  // type-position subtree. Save, set, visit, restore (see ScopedFlag).
  bool in_type_position = false;
  // Inside a list of supertypes.
  bool in_supertype = false;
  // Ruby: calls emitted without a receiver, for the implicit-self post-pass.
  std::vector<PendingSelfCall> pending_self_calls;

  // Appends; the result is the new symbol's index (the length before).
  std::size_t push_symbol_record(RawSymbol symbol);
  // A declaration symbol named by the `name` field of `declaration`: its
  // parent, name, kind and span; none when the name is missing, empty or not
  // valid UTF-8. The walker adds what its language gives, then pushes it.
  std::optional<RawSymbol> named_declaration(TSNode declaration, std::string_view kind,
                                             std::optional<std::size_t> parent) const;
  void push_ref_record(ExtractedRef ref);
  // Appends a reference with the given fields and the span of `span_node`;
  // the name and qualifier are taken as they are (no trimming, no checks).
  void push_ref(std::string name, std::string_view kind, std::optional<std::string> qualifier, bool qualified,
                TSNode span_node, std::uint32_t roles = 0);
  void push_import_record(ExtractedImport import);
  // Appends a "binding" reference named by the node's text, with the node's
  // span, roles 0, qualified false, and the qualifier when present and not
  // empty; nothing when the text is empty or not valid UTF-8.
  void push_binding_ref(TSNode node, std::optional<std::string_view> qualifier);

  Span span(TSNode node) const { return node_span(line_index, node); }
  std::optional<std::string_view> text(TSNode node) const { return node_text(node, source); }
  // The node's text, "" when it is not valid UTF-8.
  std::string_view text_of(TSNode node) const { return node_text(node, source).value_or(""); }
  // The same without the white space around it.
  std::string_view trimmed_of(TSNode node) const;
  // Roles of a "type" reference appended now: TYPE_POSITION (+ SUPERTYPE
  // when in_supertype) when in_type_position, else 0.
  std::uint32_t type_ref_roles() const;

  // The walker's own state, created (default-constructed) on first use. One
  // context serves one language, so every call names the same T.
  template <class T>
  T& state() {
    if (!language_state_) language_state_ = std::make_unique<T>();
    return static_cast<T&>(*language_state_);
  }

  // Moves the three lists out.
  ExtractOutput take_output();

 private:
  std::unique_ptr<LanguageState> language_state_;
};

// Saves a flag, sets it, and restores the saved value on scope exit.
class ScopedFlag {
 public:
  ScopedFlag(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
  ~ScopedFlag() { flag_ = saved_; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// ---------------------------------------------------------------------------
// Declarations, documentation, decorations

// The declaration's head: up to its `body` field, or to the first "{" or ";",
// with trailing white space, ":" and "{" removed and white space trimmed;
// none when nothing is left or the bytes are not valid UTF-8.
std::optional<std::string> declaration_signature(TSNode node, std::string_view source);

// A language's documentation-comment rule.
struct DocCommentStyle {
  std::vector<std::string_view> comment_kinds;
  std::vector<std::string_view> skip_kinds;
  std::vector<std::string_view> wrapper_kinds;
  std::vector<std::string_view> doc_prefixes;
  std::vector<std::string_view> excluded_prefixes;  // tested first
};

const DocCommentStyle& typescript_doc_style();
const DocCommentStyle& php_doc_style();
const DocCommentStyle& rust_doc_style();
const DocCommentStyle& csharp_doc_style();

// A language's decorator/attribute lists for leading_decoration_start.
struct DecorationKinds {
  std::vector<std::string_view> decoration_kinds;
  std::vector<std::string_view> wrapper_kinds;
  std::vector<std::string_view> skip_kinds;
};

const DecorationKinds& typescript_decoration_kinds();
const DecorationKinds& rust_decoration_kinds();

// The first node of the attribute/decorator block in front of the
// declaration, or the (climbed) declaration itself. The result's `parent`
// points into the chain of `path`.
NodePath leading_decoration_start(const NodePath& path, const DecorationKinds& kinds);

// The first comment of the documentation block in front of the node; none
// when there is no such block or it trails a line of code.
std::optional<TSNode> leading_doc_comment(const NodePath& path, std::string_view source,
                                          const DocCommentStyle& style);

// attr_start_line and doc_start_line of a declaration (TypeScript and Rust):
// decoration start S; attr line when S is not the declaration; doc comment
// looked up from S.
struct LeadingLines {
  std::optional<std::uint32_t> attr_start_line;
  std::optional<std::uint32_t> doc_start_line;
};
LeadingLines leading_region_lines(const NodePath& declaration, std::string_view source,
                                  const DecorationKinds& decorations, const DocCommentStyle& style);

// ---------------------------------------------------------------------------
// Access references

// Whether the node is the `left` of an assignment, directly or through at
// most four enclosing pattern/list/array/tuple nodes.
bool is_assignment_target(const NodePath& path);

// A "read" or "write" reference: qualified, roles WRITE or READ, plus
// DATA_MEMBER_ONLY when the receiver is not ambiguous (Rust, PHP, Ruby).
ExtractedRef new_access_ref(std::string_view name, const Span& span, bool is_write,
                            std::optional<std::string> qualifier, bool receiver_ambiguous);

// Removes every "read"/"write" reference that starts where a reference of
// another kind (not "binding") starts; order kept. Last shared step of every
// extract.
void dedupe_access_refs(std::vector<ExtractedRef>& refs);

// The names a file declares (its symbols) or binds (its binding references,
// pytest fixture definitions left out): a module alias or namespace import
// of such a name is not that import everywhere in the file.
NameSet declared_or_bound_names(const ExtractContext& ctx);

// ---------------------------------------------------------------------------
// Small text and node helpers

// The text before the LAST occurrence of the pattern; none when it does not
// occur or its last occurrence is at position 0.
std::optional<std::string> text_before_pattern(std::string_view text, std::string_view pattern);
// Split at the LAST backslash: (before, after); none without a backslash.
std::optional<std::pair<std::string_view, std::string_view>> split_once_backslash(std::string_view text);
// The text without its trailing ':' characters.
std::string_view trim_trailing_colons(std::string_view text);
// The text, kept only when its first character is an ASCII capital A-Z.
std::optional<std::string> keep_if_capitalized(std::optional<std::string> text);

inline bool is_property_identifier(TSNode node) { return kind_is(node, "property_identifier"); }
inline bool is_field_identifier(TSNode node) { return kind_is(node, "field_identifier"); }
inline bool is_identifier(TSNode node) { return kind_is(node, "identifier"); }

// For each named child of kind "subpattern" of a C# pattern, its first named
// child when that is an "identifier"; others passed over.
std::vector<TSNode> csharp_subpattern_names(TSNode pattern);

// Unicode White_Space trimming (whole characters).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);

// Strict UTF-8 check.
bool is_valid_utf8(std::string_view text);

}  // namespace vossik::plugins
