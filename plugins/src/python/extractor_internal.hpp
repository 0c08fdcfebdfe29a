// The Python extractor's per-file state and the stages of its walk: symbols
// (extract.cpp), imports and the module-alias rewrite (imports.cpp), and
// references (refs.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "python/scope_internal.hpp"
#include "vossik/plugins/records.hpp"
#include "core/syntax_internal.hpp"

namespace vossik::plugins::python {

struct PythonState : LanguageState {
  std::optional<PythonScopeTable> scope_table;
  // Names bound at module level by def, class and imports.
  NameSet module_names;
  // Names already given a module-level assignment symbol; the first wins.
  NameSet emitted_module_names;
  // (class symbol index, field name): one field per class and name.
  std::set<std::pair<std::size_t, std::string>, std::less<>> class_field_keys;
  // (class symbol index, name) of every function its body defines: a
  // `self.x = ...` in a method of a class that defines `x` (a property's
  // setter, a method replaced on the instance) makes no field.
  std::set<std::pair<std::size_t, std::string>, std::less<>> class_function_names;
  // (local name, module path) bound by `import` statements, in order.
  std::vector<std::pair<std::string, std::string>> import_bindings;
};

inline PythonState& py_state(ExtractContext& ctx) { return ctx.state<PythonState>(); }

// Roles of the scope analysis for a name used at the node.
std::uint32_t locally_bound(ExtractContext& ctx, std::string_view name, TSNode node);

// --- walk and symbols (extract.cpp)

void python_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> enclosing,
                       unsigned depth);
// The head name of an annotation: `Foo`, `mod.Foo` -> "Foo", `List[Foo]` -> "List".
std::optional<std::string> python_annotation_head(TSNode node, std::string_view source);
bool python_in_function_body(const std::vector<RawSymbol>& symbols, std::optional<std::size_t> enclosing);

// --- imports (imports.cpp)

void python_import_statement(ExtractContext& ctx, TSNode node);
void python_from_import(ExtractContext& ctx, TSNode node, std::optional<std::string_view> fixed_module);
void python_rewrite_module_calls(ExtractContext& ctx);

// --- references (refs.cpp)

void python_call_rule(ExtractContext& ctx, TSNode call);
void python_attribute_rule(ExtractContext& ctx, const NodePath& attribute);
void python_visit_access(ExtractContext& ctx, TSNode node, unsigned depth, bool is_write);
void python_visit_type(ExtractContext& ctx, TSNode node, unsigned depth);
// Type walk of a node with in_type_position set (and in_supertype as given,
// or unchanged when none).
void python_type_walk(ExtractContext& ctx, TSNode node, std::optional<bool> in_supertype);
void python_push_type_ref(ExtractContext& ctx, TSNode name, bool qualified,
                          std::optional<std::string> qualifier);
void python_superclass_list(ExtractContext& ctx, TSNode class_definition);
void python_push_target_bindings(ExtractContext& ctx, TSNode node);
void python_lambda_parameter_bindings(ExtractContext& ctx, TSNode parameters);
void python_local_assignment_binding(ExtractContext& ctx, TSNode assignment);
void python_typed_parameter_binding(ExtractContext& ctx, TSNode parameter);
void python_as_pattern_bindings(ExtractContext& ctx, TSNode as_pattern);
void python_keyword_pattern(ExtractContext& ctx, const NodePath& keyword_pattern);
void python_fixture_row(ExtractContext& ctx, const NodePath& function);

}  // namespace vossik::plugins::python
