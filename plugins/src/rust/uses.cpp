// Rust `use` trees: one import per imported path, and an "import" reference
// on the item name of every path that names something inside a module.
#include <string>

#include "rust/rust_walker_internal.hpp"

namespace vossik::plugins::rust {

namespace {

constexpr unsigned kMaxUseDepth = 512;

void push_import(ExtractContext& ctx, std::string module, std::optional<std::string> alias, std::uint32_t line) {
  // An empty module comes up when there is no prefix to stand for, as with a top-level `use self
  // as x;`, and is dropped here for all callers.
  if (module.empty()) return;
  ctx.push_import_record({std::move(module), std::move(alias), line});
}

// The qualifier joins the enclosing prefix with the path's own front part. In `use a::{b::C};` the
// prefix is "a" and the front part "b", so C is reported with qualifier "a::b".
void use_path_ref(ExtractContext& ctx, TSNode path, std::string_view prefix) {
  TSNode name_node = path;
  std::string qualifier;
  if (kind_is(path, "scoped_identifier")) {
    const auto name = child_by_field(path, "name");
    if (!name) return;
    name_node = *name;
    const auto before = text_before_pattern(ctx.trimmed_of(path), "::");
    qualifier = join_path(prefix, before.value_or(""));
  } else {
    qualifier = std::string(prefix);
  }
  // `use foo;` names nothing inside a module, so it stays an import without a ref.
  if (qualifier.empty()) return;
  const std::string_view name = ctx.trimmed_of(name_node);
  if (name.empty() || name == "self" || name == "crate" || name == "super") return;
  ctx.push_ref(std::string(name), "import", std::move(qualifier), true, name_node);
}

void use_tree(ExtractContext& ctx, TSNode node, const std::string& prefix, std::uint32_t line, unsigned depth) {
  if (depth > kMaxUseDepth) return;
  const std::string_view kind = node_kind(node);
  // Comments inside a use list are named children too; they import nothing.
  if (kind == "line_comment" || kind == "block_comment") return;
  if (kind == "self") {
    // `use a::b::{self};` imports the prefix itself, here "a::b".
    if (!prefix.empty()) push_import(ctx, prefix, std::nullopt, line);
  } else if (kind == "use_list") {
    for (TSNode child : node_named_children(node)) use_tree(ctx, child, prefix, line, depth + 1);
  } else if (kind == "use_wildcard") {
    // The node's text includes the star, so `use a::{b::*};` is recorded as "a::b::*". No item is
    // named, hence no ref.
    push_import(ctx, join_path(prefix, ctx.trimmed_of(node)), std::nullopt, line);
  } else if (kind == "use_as_clause") {
    std::optional<std::string> alias;
    if (const auto a = child_by_field(node, "alias")) {
      const std::string_view t = ctx.trimmed_of(*a);
      if (!t.empty()) alias = std::string(t);
    }
    const auto path = child_by_field(node, "path");
    if (!path) return;
    // Joining would give "a::self" for `use a::{self as x};`, so the prefix is used alone and x
    // becomes the alias of "a".
    if (kind_is(*path, "self")) {
      push_import(ctx, prefix, std::move(alias), line);
      return;
    }
    push_import(ctx, join_path(prefix, ctx.trimmed_of(*path)), std::move(alias), line);
    use_path_ref(ctx, *path, prefix);
  } else if (kind == "scoped_use_list") {
    // Works on a copy, so that siblings of this list keep the outer prefix.
    std::string inner = prefix;
    if (const auto path = child_by_field(node, "path")) inner = join_path(prefix, ctx.trimmed_of(*path));
    const auto list = child_by_field(node, "list");
    if (!list) return;
    for (TSNode child : node_named_children(*list)) use_tree(ctx, child, inner, line, depth + 1);
  } else {
    const std::string_view text = ctx.trimmed_of(node);
    if (text.empty()) return;
    push_import(ctx, join_path(prefix, text), std::nullopt, line);
    use_path_ref(ctx, node, prefix);
  }
}

}  // namespace

void use_declaration(ExtractContext& ctx, TSNode node) {
  const auto argument = child_by_field(node, "argument");
  if (!argument) return;
  // tree-sitter rows start at 0, lines here at 1. Every import of the tree gets the line of the
  // `use` itself, even when its name stands further down.
  use_tree(ctx, *argument, std::string(), ts_node_start_point(node).row + 1, 0);
}

}  // namespace vossik::plugins::rust
