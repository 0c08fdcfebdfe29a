// The functions the PHP walker's source files share: the walk and its declarations (walk.cpp),
// reference emitters (refs.cpp) and `use` imports (imports.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::php {

// The optional node's trimmed text, none when absent or empty.
std::optional<std::string> trimmed_nonempty(const ExtractContext& ctx, std::optional<TSNode> node);

// The name of a "variable_name" without '$'; none when empty.
std::optional<std::string> variable_name_text(TSNode node, std::string_view source);

// --- references (refs.cpp)

void function_call_ref(ExtractContext& ctx, TSNode node);
void member_call_ref(ExtractContext& ctx, TSNode node);
void scoped_call_ref(ExtractContext& ctx, TSNode node);
void object_creation_refs(ExtractContext& ctx, TSNode node, unsigned depth);
void member_access_ref(ExtractContext& ctx, const NodePath& path);
void static_property_access(ExtractContext& ctx, const NodePath& path);

void type_refs(ExtractContext& ctx, TSNode node, unsigned depth);
// type_refs with in_type_position set for the duration.
void type_refs_in_position(ExtractContext& ctx, TSNode node, unsigned depth);
void supertype_refs(ExtractContext& ctx, TSNode declaration, unsigned depth);
// The traits a class body's `use A, B;` takes in: supertypes of the class.
void trait_use_refs(ExtractContext& ctx, TSNode use, unsigned depth);

void destructure_bindings(ExtractContext& ctx, TSNode node, unsigned depth);
void parameter_binding(ExtractContext& ctx, const NodePath& parameter);
void assignment_bindings(ExtractContext& ctx, TSNode node);

bool is_closure_node(TSNode node);

// --- imports (imports.cpp)

void use_declaration(ExtractContext& ctx, TSNode node);

}  // namespace vossik::plugins::php
