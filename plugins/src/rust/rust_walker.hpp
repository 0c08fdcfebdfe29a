// The Rust walker's pieces: the walk and item symbols (walk.cpp), use trees
// (uses.cpp), calls, paths, types and fields (refs.cpp), bindings with
// receiver types (bindings.cpp) and macro invocations (macros.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::rust {

struct RustState final : LanguageState {
  // Type-parameter names of the items whose visit is under way.
  std::vector<NameSet> generic_scopes;
  // "impl" symbols that implement a trait.
  std::unordered_set<std::size_t> trait_impl_symbols;
  // Field-chain heights already worked out, by node id (see field_access).
  std::unordered_map<const void*, std::optional<unsigned>> field_chain_heights;
};

inline RustState& state(ExtractContext& ctx) { return ctx.state<RustState>(); }

// Node text, "" when not valid UTF-8.
inline std::string_view text_of(const ExtractContext& ctx, TSNode node) {
  return node_text(node, ctx.source).value_or("");
}
inline std::string_view trimmed_of(const ExtractContext& ctx, TSNode node) {
  return trim_white_space(text_of(ctx, node));
}
// a::b, or whichever of the two is not empty.
std::string join_path(std::string_view a, std::string_view b);

// --- walk.cpp

// The doc comment text in front of an item ("///" and "/**" lines, attributes
// passed over), lines joined with "\n".
std::optional<std::string> doc_comment(const NodePath& path, std::string_view source);

// --- uses.cpp

void use_declaration(ExtractContext& ctx, TSNode node);

// --- refs.cpp

void call_ref(ExtractContext& ctx, TSNode call);
void path_type_ref(ExtractContext& ctx, TSNode path_node);
void type_refs(ExtractContext& ctx, TSNode node, unsigned depth);
bool is_callee(const NodePath& path);
void field_access(ExtractContext& ctx, const NodePath& path);
void field_initializer_write(ExtractContext& ctx, const NodePath& path);
void struct_pattern_reads(ExtractContext& ctx, TSNode pattern);

// --- bindings.cpp

void bind_declaration(ExtractContext& ctx, TSNode node);
void bind_pattern(ExtractContext& ctx, TSNode node, unsigned depth);
void bind_closure_parameters(ExtractContext& ctx, TSNode closure);
void assignment_binding(ExtractContext& ctx, TSNode assignment);
// The simple name under references, pointers, generics and paths
// (`&mut Vec<Foo>` -> "Vec").
std::optional<std::string> base_type_name(std::string_view source, TSNode node);
// The type a `let` value was built by: the declared type when given, else
// `Type::new()`, `Type::other()` -> "Type::other", through `?` and unwrap-like
// calls.
std::optional<std::string> constructed_type(std::optional<std::string> declared, TSNode let_node,
                                            std::string_view source);

// --- macros.cpp

void macro_invocation(ExtractContext& ctx, TSNode node);
// Identifiers and the "(", ")", ".", "::" tokens of a token tree, flattened.
std::vector<TSNode> macro_tokens(TSNode token_tree, unsigned depth);

}  // namespace vossik::plugins::rust
