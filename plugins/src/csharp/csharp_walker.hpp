// The C# walker's per-file state and pieces: the walk, scopes and symbols
// (walk.cpp), type/member/call references (refs.cpp), bindings and using
// directives (bindings.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::csharp {

struct CSharpState : LanguageState {
  // Type parameter names of the declarations being walked.
  std::vector<NameSet> type_parameter_scopes;
  // Parameters and locals of blocks, statements, functions and lambdas.
  std::vector<NameSet> local_scopes;
  // Fields, events, properties and primary-constructor parameters of types.
  std::vector<NameSet> member_scopes;
  // The symbol of a top-level `namespace A.B;`: it parents the top-level
  // nodes after it (the grammar makes them its siblings, not its children).
  std::optional<std::size_t> file_namespace;
};

inline CSharpState& cs_state(ExtractContext& ctx) { return ctx.state<CSharpState>(); }

// Node text, "" when not valid UTF-8.
inline std::string_view text_of(const ExtractContext& ctx, TSNode node) {
  return node_text(node, ctx.source).value_or("");
}
inline std::string_view trimmed_of(const ExtractContext& ctx, TSNode node) {
  return trim_white_space(text_of(ctx, node));
}

// --- shared node helpers (walk.cpp)

// A "generic_name" gives its identifier; any other node itself.
std::optional<TSNode> unwrap_generic_name(std::optional<TSNode> node);
// The simple name of a type (`List<int>` -> "List", `A.B?` -> "B"); none for
// predefined, array and tuple types.
std::optional<std::string> type_base_name(const ExtractContext& ctx, std::optional<TSNode> node);
bool is_dotted_name(TSNode node, unsigned depth);
std::optional<std::string> dotted_name_text(const ExtractContext& ctx, std::optional<TSNode> node);
bool is_known_name(ExtractContext& ctx, std::string_view name);
bool is_function_scope_node(TSNode node);

// --- references (refs.cpp)

bool is_framework_type(std::string_view name);
bool is_builtin_type_keyword(std::string_view name);
void type_refs(ExtractContext& ctx, TSNode node, unsigned depth);
// type_refs with in_type_position set for the duration.
void type_walk(ExtractContext& ctx, std::optional<TSNode> node);
void base_list_refs(ExtractContext& ctx, TSNode declaration);
void invocation_ref(ExtractContext& ctx, TSNode node);
void member_access_action(ExtractContext& ctx, const NodePath& path);
void implicit_member_access(ExtractContext& ctx, const NodePath& path);
void conditional_member_access(ExtractContext& ctx, const NodePath& path);
void property_pattern_refs(ExtractContext& ctx, const NodePath& path);
void constraint_refs(ExtractContext& ctx, TSNode clause);

// --- bindings and usings (bindings.cpp)

void parameter_binding(ExtractContext& ctx, const NodePath& parameter);
void local_variable_bindings(ExtractContext& ctx, TSNode declaration);
void pattern_bindings(ExtractContext& ctx, TSNode node, unsigned depth);
void assignment_bindings(ExtractContext& ctx, const NodePath& assignment);
void using_directive(ExtractContext& ctx, TSNode node);

}  // namespace vossik::plugins::csharp
