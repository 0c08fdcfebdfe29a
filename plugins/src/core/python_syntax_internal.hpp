// Small pure operations over tree-sitter Python trees, shared by the Python
// scope analysis and extractor. None fails: a limit or an unexpected shape
// gives the negative answer (nothing appended, none, false). Node text that
// is not valid UTF-8 counts as empty. Callers start every depth at 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins {

// Leaves of a binding pattern: pattern_list/list_pattern/tuple_pattern are
// opened, splats only with include_splats, anything else appended as is;
// nothing at depth 7.
void python_collect_targets(TSNode node, bool include_splats, unsigned depth, std::vector<TSNode>& out);

// Names an import statement binds, in statement order.
std::vector<std::string> python_import_names(TSNode statement, std::string_view source);

// Names defined at module top level by def, class and imports (also inside
// if/try/with blocks); assignments are not collected.
void python_module_names(TSNode node, std::string_view source, unsigned depth, NameSet& names);

// The `decorator` children of the definition's decorated_definition parent.
std::vector<TSNode> python_decorators(const NodePath& definition);

struct PytestFixture {
  std::optional<std::string> explicit_name;  // from name="..."
};
// A fixture when the first fixture decorator (fixture / pytest.fixture,
// called or not) is present.
std::optional<PytestFixture> python_pytest_fixture(const NodePath& function, std::string_view source);

// The content of a plain string literal (no interpolation), escapes as written.
std::optional<std::string> python_string_value(TSNode node, std::string_view source);

// Argnames of a parametrize mark: a list/tuple of plain strings, or one
// comma-separated string; none for anything else.
std::optional<NameSet> python_parametrize_names(TSNode node, std::string_view source);

// A module-level class whose name starts with "Test" (at least 4 bytes).
bool python_is_test_class(const NodePath& class_definition, std::string_view source);

bool python_is_dotted_name(TSNode node, unsigned depth);
std::optional<std::string> python_dotted_text(TSNode node, std::string_view source);
// The head identifier of an attribute chain: `a.b.C` gives `a`.
std::optional<std::string> python_attribute_base(TSNode node, std::string_view source);
// CamelCase after leading underscores: `Foo`, `_Foo`, `HTTPServer`; not `FOO`.
bool python_is_class_like_name(std::string_view text);
// Whether an expression names a class type; `names` are the module names the
// caller knows (for `mod.Foo`).
bool python_is_class_annotation(TSNode node, std::string_view source, const NameSet& names,
                                bool lenient, unsigned depth);

// The node's first line, "\r" and trailing white space dropped; none if empty.
std::optional<std::string> python_first_line(TSNode node, std::string_view source);

// "" + x -> x; "." + x -> ".x"; "pkg.mod" + x -> "pkg.mod.x".
std::string python_join_qualified(std::string_view prefix, std::string_view name);

}  // namespace vossik::plugins
