// PHP `use` declarations: one import per imported name, and an "import"
// reference for names that carry a namespace.
#include <string>
#include <utility>

#include "php/php_walker_internal.hpp"

namespace vossik::plugins::php {
namespace {

// The name is kept as a node because the reference needs its position, while the alias is needed
// only as text.
struct ClauseParts {
  std::optional<TSNode> name;
  std::optional<std::string> alias;
};

ClauseParts use_clause_parts(const ExtractContext& ctx, TSNode clause) {
  ClauseParts parts;
  for (TSNode c : node_named_children(clause)) {
    if (kind_is(c, "name") || kind_is(c, "qualified_name") || kind_is(c, "namespace_name")) {
      parts.name = c;
      // Stopping at the first match keeps an alias, which is also a `name` node, from replacing
      // the imported name.
      break;
    }
  }
  if (const auto alias = child_by_field(clause, "alias")) {
    parts.alias = trimmed_nonempty(ctx, *alias);
  } else {
    // Older grammars wrap the alias in its own clause.
    for (TSNode c : node_named_children(clause)) {
      if (!kind_is(c, "namespace_aliasing_clause")) continue;
      std::optional<TSNode> last;
      for (TSNode n : node_named_children(c)) {
        if (kind_is(n, "name")) last = n;
      }
      if (last) parts.alias = trimmed_nonempty(ctx, *last);
    }
  }
  return parts;
}

// Splits off the last segment: `App\Models\User` gives the reference `User` with qualifier
// `App\Models`.
void push_import_ref(ExtractContext& ctx, TSNode name_node, std::string_view module) {
  std::optional<TSNode> segment;
  if (kind_is(name_node, "name")) {
    segment = name_node;
  } else if (kind_is(name_node, "qualified_name") || kind_is(name_node, "namespace_name")) {
    for (TSNode c : node_named_children(name_node)) {
      if (kind_is(c, "name")) segment = c;
    }
  }
  if (!segment) return;
  const std::string_view name = ctx.trimmed_of(*segment);
  if (name.empty()) return;
  // The qualifier comes from the joined module, not from the node. In `use App\{Foo};` the clause
  // holds only `Foo`, yet the reference is qualified by `App`. A module without a backslash, as in
  // `use Foo;`, makes no reference.
  auto qualifier = text_before_pattern(module, "\\");
  if (!qualifier) return;
  ctx.push_ref(std::string(name), "import", std::move(qualifier), true, *segment);
}

void import_clause(ExtractContext& ctx, TSNode clause, std::optional<std::string_view> prefix,
                   std::uint32_t line) {
  ClauseParts parts = use_clause_parts(ctx, clause);
  if (!parts.name) return;
  std::string module(ctx.trimmed_of(*parts.name));
  if (module.empty()) return;
  if (prefix && !prefix->empty()) module = std::string(*prefix) + "\\" + module;
  // Has to come before the next statement, which moves `module` away.
  push_import_ref(ctx, *parts.name, module);
  ctx.push_import_record(ExtractedImport{std::move(module), std::move(parts.alias), line});
}

}  // namespace

void use_declaration(ExtractContext& ctx, TSNode node) {
  // Every clause gets the line on which the `use` statement starts, even when a group spans
  // several lines.
  const std::uint32_t line = ts_node_start_point(node).row + 1;
  std::optional<std::string_view> prefix;
  std::optional<TSNode> group;
  const std::vector<TSNode> kids = node_named_children(node);
  for (TSNode c : kids) {
    // The prefix matters only for a group, where it stands directly under the declaration. In the
    // plain form the names sit inside the clauses.
    if (!prefix && (kind_is(c, "namespace_name") || kind_is(c, "qualified_name"))) prefix = ctx.trimmed_of(c);
    if (!group && kind_is(c, "namespace_use_group")) group = c;
  }
  if (group) {
    for (TSNode clause : node_named_children(*group)) {
      if (kind_is(clause, "namespace_use_clause") || kind_is(clause, "namespace_use_group_clause")) {
        import_clause(ctx, clause, prefix, line);
      }
    }
    return;
  }
  for (TSNode clause : kids) {
    if (kind_is(clause, "namespace_use_clause")) import_clause(ctx, clause, std::nullopt, line);
  }
}

}  // namespace vossik::plugins::php
