// The extract entries and walker hooks each language's own source folder
// defines, reached by the registry and by the language folders themselves.
// Kept out of the public extractor interface so that it does not grow with
// each language.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <tree_sitter/api.h>

#include "vossik/plugins/records.hpp"
#include "vossik/plugins/extract.hpp"
#include "core/syntax_internal.hpp"

namespace vossik::plugins {

// ---------------------------------------------------------------------------
// Extract entries. Rust, C#, PHP and Ruby share the skeleton here (line
// index, context, root children at depth 0, post-pass, dedupe_access_refs);
// Python and TypeScript run their own passes.

ExtractOutput rust_extract(const TSTree* tree, std::string_view source);
ExtractOutput csharp_extract(const TSTree* tree, std::string_view source);
// Statement-form namespaces (`namespace A;`) become "module" symbols that
// parent the top-level declarations after them.
ExtractOutput php_extract(const TSTree* tree, std::string_view source);
// After the walk, calls in `pending_self_calls` whose (enclosing type, name)
// matches a "method"/"function" symbol become qualified by "self".
ExtractOutput ruby_extract(const TSTree* tree, std::string_view source);

// Appends a PHP declaration symbol named by the node's `name` field (kind as
// given, signature, span, visibility from php_member_visibility, doc start
// line from the PHP doc style); none and nothing appended when the name is
// missing, empty or not valid UTF-8.
std::optional<std::size_t> php_push_declaration(ExtractContext& ctx, const NodePath& declaration,
                                                std::string_view kind,
                                                std::optional<std::size_t> parent);

// The Ruby implicit-self rewrite on its own (run by ruby_extract).
void ruby_qualify_self_calls(ExtractContext& ctx);

// ---------------------------------------------------------------------------
// Walker hooks, each defined in its language's folder (plugins/src/<lang>/).
//
// The *_visit_node hooks visit one node and its descendants, appending to the
// context. `parent` is the index of the enclosing declaration symbol (none at
// top level); `depth` is 0 for the root's children and one more per nested
// visit; a node deeper than kMaxWalkDepth is skipped with its subtree. They
// never throw. Language state lives in `ctx.state<T>()` with T derived from
// LanguageState.

void rust_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                     unsigned depth);
void csharp_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                       unsigned depth);
void php_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                    unsigned depth);
// Also records the bare identifiers that may be implicit-self calls in
// ctx.pending_self_calls.
void ruby_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                     unsigned depth);

// PHP: "file" when the first "visibility_modifier" child of a method,
// property or promoted parameter reads "private"; "exported" otherwise.
Visibility php_member_visibility(std::string_view source, TSNode declaration);

// Whole extract entries of Python and TypeScript/JavaScript (the latter
// tells the dialect from ts_tree_language(tree)).
ExtractOutput python_extract(const TSTree* tree, std::string_view source);
ExtractOutput typescript_extract(const TSTree* tree, std::string_view source);

}  // namespace vossik::plugins
