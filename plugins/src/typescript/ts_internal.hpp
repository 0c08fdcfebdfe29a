// The TypeScript/JavaScript extractor's per-file state and the stages of its
// walk: symbols and visibility (extract.cpp), imports, re-exports and the
// CommonJS export names (imports.cpp), references and bindings (refs.cpp).
// One walk serves the TypeScript, TSX and JavaScript grammars: a kind that
// one grammar lacks simply never occurs in its trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "vossik/plugins/records.hpp"
#include "core/syntax_internal.hpp"

namespace vossik::plugins::typescript {

// Names collected by the CommonJS pre-pass; only searched.
using ExportNames = std::set<std::string, std::less<>>;

struct TsState : LanguageState {
  // Type parameters of the enclosing generic declarations, innermost last.
  std::vector<NameSet> type_param_scopes;
  // (class or interface symbol, member name) -> field symbol, so a field
  // declared twice, or assigned in the constructor and then declared, stays
  // one symbol.
  std::map<std::pair<std::size_t, std::string>, std::size_t, std::less<>> member_index;
  ExportNames commonjs_exports;
  // A direct child of the root is an export statement.
  bool has_es_exports = false;
  // Local names the file's own export statements list (`export { A }`,
  // `export { A as B }`, `export default A`): declared apart from their
  // export, they are exported all the same.
  ExportNames listed_exports;
  // `import * as ns from "m"`: ns -> m, none once two modules claim ns.
  std::map<std::string, std::optional<std::string>, std::less<>> namespace_imports;
  // Names bound by the enclosing functions (parameters and locals), innermost
  // last: a value read of one of them is no reference (values.cpp).
  std::vector<NameSet> value_scopes;
  // The local names of imports under another name (`import { async as
  // asyncScheduler }`): a value use of one means the imported name, which
  // no reference of the local name can say, so it gives none.
  NameSet aliased_imports;
  // Where the qualified type names (`Kernel.Runs`) start, line and column:
  // their qualifier is kept only where an import binds its head.
  std::set<std::pair<std::uint32_t, std::uint32_t>> qualified_type_names;
};

// Member calls through a namespace import (`ns.f()` after `import * as ns`)
// become calls qualified by the namespace, as `new ns.C()` is: the name is a
// module's export, never a method of some class.
void ts_rewrite_namespace_calls(ExtractContext& ctx);

// A qualified type name whose head no import binds (`Request.From` of a
// namespace the file declares, the global `NodeJS.Timeout`) is recorded by
// its last name alone, which the file's own declarations may bind.
void ts_settle_qualified_type_names(ExtractContext& ctx);

inline TsState& ts_state(ExtractContext& ctx) { return ctx.state<TsState>(); }

// --- small node helpers (extract.cpp)

inline bool is_null(TSNode n) { return ts_node_is_null(n); }
inline bool is_kind(TSNode n, std::string_view k) { return !ts_node_is_null(n) && node_kind(n) == k; }
// The child in the field, or a null node.
TSNode field(TSNode n, std::string_view name);
// The node's text, "" when null or not valid UTF-8.
std::string_view text_or_empty(TSNode n, std::string_view source);
// The same, trimmed of white space.
std::string_view trimmed_text(TSNode n, std::string_view source);
// Names of the type parameters a generic node declares.
NameSet ts_type_parameter_names(TSNode node, std::string_view source);

// --- walk and symbols (extract.cpp)

void ts_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> enclosing,
                   unsigned depth);
// Appends the symbol of a named declaration; none when the name is missing,
// empty or not valid UTF-8.
std::optional<std::size_t> ts_push_declaration(ExtractContext& ctx, const NodePath& path,
                                               std::string_view kind,
                                               std::optional<std::size_t> enclosing);
void ts_push_field(ExtractContext& ctx, const NodePath& path, std::string_view name_field,
                   std::optional<std::size_t> enclosing);
void ts_constructor_field(ExtractContext& ctx, TSNode assignment, std::optional<std::size_t> enclosing);
void ts_variable_symbols(ExtractContext& ctx, const NodePath& declaration);
Visibility ts_visibility(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> enclosing,
                         std::optional<std::string_view> name);
LeadingLines ts_decoration_and_doc_lines(ExtractContext& ctx, const NodePath& path);

// --- imports and exports (imports.cpp)

void ts_import_statement(ExtractContext& ctx, TSNode node);
void ts_export_from(ExtractContext& ctx, TSNode node);
// The module a `require(...)` or `import(...)` expression names.
std::optional<std::string> ts_module_specifier(TSNode node, std::string_view source, unsigned depth);
// The call stands as a statement of its own (through await and parentheses).
bool ts_is_statement_call(const NodePath& call);
// The statement-level `require("x");` / `await import("x");` rule.
void ts_statement_call_import(ExtractContext& ctx, const NodePath& call);
// Imports bound by the declarators of a declaration whose value is a
// `require(...)` or `import(...)`.
void ts_declarator_imports(ExtractContext& ctx, TSNode declaration);
// Whether it appended at least one import.
bool ts_require_pattern_imports(ExtractContext& ctx, TSNode pattern, const std::string& module,
                                std::uint32_t line, unsigned depth);
void ts_push_import_ref(ExtractContext& ctx, TSNode name, std::string_view module);
ExportNames collect_commonjs_exports(TSNode root, std::string_view source);
// The local names an export statement without a module lists: each
// specifier's own name, and the name `export default` gives.
void collect_listed_exports(TSNode export_statement, std::string_view source, ExportNames& names);

// --- references (refs.cpp)

void ts_call_refs(ExtractContext& ctx, const NodePath& call);
// The member-access rule at a member_expression.
void ts_member_access(ExtractContext& ctx, const NodePath& member);
// Returns whether the node is a dotted name (`a`, `a.b.c`); `at` is the
// member access the chain belongs to, whose ancestors tell what `this` is.
bool ts_member_chain_refs(ExtractContext& ctx, TSNode node, unsigned depth, bool is_write, const NodePath& at);
bool is_dotted_js_name(TSNode node, unsigned depth);
std::optional<std::string_view> ts_dotted_name_text(TSNode node, std::string_view source);
// Type references of a type expression; `parent` is the node's parent (for
// the qualifier of a member name).
void ts_type_refs(ExtractContext& ctx, TSNode node, TSNode parent, unsigned depth);
// Runs ts_type_refs with the type-position flags set (and the supertype
// flag as given), restoring both afterwards.
void ts_type_refs_at(ExtractContext& ctx, TSNode node, TSNode parent, bool supertype);
std::optional<std::string> ts_member_object_text(TSNode parent, std::string_view source);
bool is_ts_builtin_global(std::string_view name);
void ts_class_heritage_refs(ExtractContext& ctx, TSNode class_node);
void ts_interface_extends_refs(ExtractContext& ctx, TSNode interface_node);
void ts_jsx_component_ref(ExtractContext& ctx, TSNode element);

std::optional<std::string> ts_type_name(TSNode node, std::string_view source);
void ts_pattern_bindings(ExtractContext& ctx, TSNode pattern, unsigned depth);
void ts_declarator_bindings(ExtractContext& ctx, TSNode declaration);
void ts_assignment_bindings(ExtractContext& ctx, TSNode assignment);
void ts_parameter_bindings(ExtractContext& ctx, const NodePath& parameter);
void ts_script_parameter_bindings(ExtractContext& ctx, const NodePath& parameters);
void ts_arrow_parameter_binding(ExtractContext& ctx, TSNode arrow);
void ts_for_in_bindings(ExtractContext& ctx, TSNode statement);
void ts_typed_pattern_reads(ExtractContext& ctx, const NodePath& object_pattern);

// --- value uses (values.cpp)

// A function-like node whose parameters and locals are a scope of their own.
bool is_ts_value_scope(std::string_view kind);
// The names such a node binds for its body: its parameters, its local
// declarations outside nested functions, and the names of the functions and
// classes it declares.
NameSet ts_value_scope_names(TSNode function, std::string_view source);
// The value-use rule at an `identifier` or `shorthand_property_identifier`.
void ts_value_ref(ExtractContext& ctx, const NodePath& path);
// The names a `/** ... */` comment links to with `{@link name}`.
void ts_doc_link_refs(ExtractContext& ctx, TSNode comment);

}  // namespace vossik::plugins::typescript
