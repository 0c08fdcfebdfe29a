// Rust macro invocations: the grammar keeps macro arguments as loose
// tokens, so the calls written inside them are recovered from token shapes
// (`x . m (`, `) . m (`, `A :: f (`, `f (`).
#include <string>

#include "rust/rust_walker_internal.hpp"

namespace vossik::plugins::rust {

namespace {

// Token trees nested deeper than this yield no tokens, which bounds the recursion.
constexpr unsigned kMaxTokenDepth = 512;

// Punctuation appears as unnamed nodes whose kind is their own text.
bool is_token(TSNode node, std::string_view token) { return !ts_node_is_named(node) && node_kind(node) == token; }
bool is_ident(TSNode node) { return ts_node_is_named(node) && node_kind(node) == "identifier"; }

void push_scan_ref(ExtractContext& ctx, TSNode name, std::string_view kind, std::optional<std::string> qualifier,
                   bool qualified) {
  ExtractedRef ref;
  ref.name = std::string(ctx.text_of(name));
  ref.kind = std::string(kind);
  ref.qualifier = std::move(qualifier);
  ref.qualified = qualified;
  ref.set_span(ctx.span(name));
  ctx.push_ref_record(std::move(ref));
}

}  // namespace

// Flattens nested token trees into one list in source order, parentheses included. Only
// identifiers and the four marks used by the call shapes are kept; commas, literals and operators
// are dropped.
std::vector<TSNode> macro_tokens(TSNode token_tree, unsigned depth) {
  std::vector<TSNode> tokens;
  if (depth > kMaxTokenDepth) return tokens;
  for (TSNode child : node_children(token_tree)) {
    if (is_ident(child) || is_token(child, "(") || is_token(child, ")") || is_token(child, ".") ||
        is_token(child, "::")) {
      tokens.push_back(child);
    } else if (ts_node_is_named(child) && kind_is(child, "token_tree")) {
      std::vector<TSNode> inner = macro_tokens(child, depth + 1);
      tokens.insert(tokens.end(), inner.begin(), inner.end());
    }
  }
  return tokens;
}

// Records the macro itself as a call, then scans its arguments. For `log::info!(..)` the name is
// `info`, the qualifier `log`, and the span covers the whole path.
void macro_invocation(ExtractContext& ctx, TSNode node) {
  const auto macro = child_by_field(node, "macro");
  if (!macro) return;
  TSNode name_node = *macro;
  std::optional<std::string> qualifier;
  bool qualified = false;
  if (kind_is(*macro, "scoped_identifier")) {
    const auto name = child_by_field(*macro, "name");
    if (!name) return;
    name_node = *name;
    qualifier = text_before_pattern(ctx.text_of(*macro), "::");
    qualified = true;
  } else if (!kind_is(*macro, "identifier")) {
    return;
  }
  const std::string_view name = ctx.text_of(name_node);
  if (name.empty()) return;
  ExtractedRef ref;
  ref.name = std::string(name);
  ref.kind = "call";
  ref.qualifier = std::move(qualifier);
  ref.qualified = qualified;
  ref.set_span(ctx.span(*macro));
  ctx.push_ref_record(std::move(ref));

  const auto tree = first_child_of_kind(node, "token_tree");
  if (!tree) return;
  const std::vector<TSNode> t = macro_tokens(*tree, 0);
  const std::size_t n = t.size();
  std::size_t p = 0;
  while (p < n) {
    // The four-token shapes are tried first; otherwise `m` in `x.m(` would be taken for a bare
    // call. A match moves on to just after `(`, so calls among the arguments are found too.
    if (p + 4 <= n && is_token(t[p + 3], "(") && is_ident(t[p + 2])) {
      if (is_ident(t[p]) && is_token(t[p + 1], ".")) {
        std::optional<std::string> receiver;
        // In `a.b.m(` the match starts at `b`, which follows a dot and is therefore a field, not a
        // variable, so no receiver is given.
        if (!(p > 0 && (is_token(t[p - 1], "::") || is_token(t[p - 1], ".")))) {
          receiver = std::string(ctx.text_of(t[p]));
        }
        push_scan_ref(ctx, t[p + 2], "method_call", std::move(receiver), false);
        p += 4;
        continue;
      }
      // A call on a call's result, as `g` in `f(x).g(`, has no named receiver.
      if (is_token(t[p], ")") && is_token(t[p + 1], ".")) {
        push_scan_ref(ctx, t[p + 2], "method_call", std::nullopt, false);
        p += 4;
        continue;
      }
      // In `a::B::f(` the match starts at `B`, so the qualifier is only the last segment before
      // the name.
      if (is_ident(t[p]) && is_token(t[p + 1], "::")) {
        push_scan_ref(ctx, t[p + 2], "call", std::string(ctx.text_of(t[p])), true);
        p += 4;
        continue;
      }
    }
    if (p + 2 <= n && is_ident(t[p]) && is_token(t[p + 1], "(")) {
      push_scan_ref(ctx, t[p], "call", std::nullopt, false);
      p += 2;
      continue;
    }
    ++p;
  }
}

}  // namespace vossik::plugins::rust
