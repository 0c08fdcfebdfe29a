// Every node kind and field name the PHP and C# walkers compare must exist in
// the linked grammars, or the comparison silently never matches; a grammar
// upgrade that renames one fails here. Names that these grammar versions
// lack are listed with the name used in their place.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/grammars_internal.hpp"

namespace {

// Tree-sitter returns symbol 0 for a name the grammar does not know. The named flag selects
// between syntax nodes such as "class_declaration" and literal tokens such as "instanceof", so the
// right name with the wrong flag is reported as missing. The length is passed along because the
// lookup does not rely on a terminating zero.
bool has_kind(const TSLanguage* language, const char* kind, bool named) {
  return ts_language_symbol_for_name(language, kind, static_cast<uint32_t>(std::strlen(kind)), named) != 0;
}

// Field ids start at 1 in tree-sitter, so 0 can only mean that no field has this name.
bool has_field(const TSLanguage* language, const char* field) {
  return ts_language_field_id_for_name(language, field, static_cast<uint32_t>(std::strlen(field))) != 0;
}

// The lists are kept by hand and nothing here derives them from the walkers. A walker that starts
// to compare another kind or field is covered only once the name is added to the matching list.
TEST(CSharpPhpGrammarNames, PhpKindsAndFields) {
  const TSLanguage* php = tree_sitter_php();
  // These are looked up as named nodes. Tokens spelled out in the grammar, such as `instanceof`,
  // need the other flag and are checked on their own.
  const std::vector<const char*> kinds = {
      "anonymous_function", "anonymous_function_use_clause", "arrow_function", "assignment_expression",
      "augmented_assignment_expression", "base_clause", "binary_expression", "by_ref", "catch_clause",
      "class_declaration", "class_interface_clause", "comment", "disjunctive_normal_form_type",
      "enum_declaration", "foreach_statement", "function_call_expression", "function_definition",
      "interface_declaration", "intersection_type", "list_literal", "member_access_expression",
      "member_call_expression", "method_declaration", "name", "named_type", "namespace_definition",
      "namespace_name", "namespace_use_clause", "namespace_use_declaration", "namespace_use_group",
      "nullsafe_member_access_expression", "object_creation_expression", "optional_type", "pair",
      "property_declaration", "property_element", "property_promotion_parameter", "qualified_name",
      "relative_scope", "scoped_call_expression", "scoped_property_access_expression", "simple_parameter",
      "trait_declaration", "type_list", "union_type", "variable_name", "visibility_modifier",
  };
  // EXPECT lets the loop run on, so a single run after a grammar change names every missing kind
  // and not just the first.
  for (const char* k : kinds) EXPECT_TRUE(has_kind(php, k, true)) << k;
  // The walkers also compare older spellings that this version lacks and
  // that are harmless when absent: `nullable_type` (here `optional_type`),
  // `anonymous_function_creation_expression` (here `anonymous_function`),
  // `namespace_use_group_clause` (here `namespace_use_clause`) and
  // `namespace_aliasing_clause` (here the field "alias").
  for (const char* f : {"alias", "body", "function", "left", "name", "object", "operator", "return_type", "right",
                        "scope", "type"}) {
    // Fields are looked up for the grammar as a whole. A pass shows that the field exists
    // somewhere, not that a particular node kind carries it.
    EXPECT_TRUE(has_field(php, f)) << f;
  }
  // `instanceof` is a keyword token and not a syntax node, so it has to be looked up with named
  // set to false.
  EXPECT_TRUE(has_kind(php, "instanceof", false));
}

// Follows the same pattern as the PHP test, but against the C# grammar. The two lists are
// independent: a kind such as "class_declaration" has to be in both, because each grammar numbers
// and names its symbols on its own.
TEST(CSharpPhpGrammarNames, CSharpKindsAndFields) {
  const TSLanguage* cs = tree_sitter_c_sharp();
  const std::vector<const char*> kinds = {
      "accessor_declaration", "alias_qualified_name", "anonymous_method_expression", "argument", "array_type",
      "assignment_expression", "attribute", "attribute_list", "base_list", "block", "bracketed_parameter_list",
      "cast_expression", "catch_clause", "catch_declaration", "class_declaration", "comment",
      "conditional_access_expression", "constructor_declaration", "conversion_operator_declaration",
      "declaration_expression", "declaration_list", "delegate_declaration", "destructor_declaration",
      "enum_declaration", "enum_member_declaration", "event_declaration", "event_field_declaration",
      "expression_statement", "field_declaration", "file_scoped_namespace_declaration", "fixed_statement",
      "for_statement", "foreach_statement", "function_pointer_type", "generic_name", "identifier",
      "implicit_parameter", "implicit_type", "indexer_declaration", "initializer_expression",
      "interface_declaration", "invocation_expression", "labeled_statement", "lambda_expression",
      "local_declaration_statement", "local_function_statement", "member_access_expression",
      "member_binding_expression", "method_declaration", "modifier", "namespace_declaration", "nullable_type",
      "object_creation_expression", "operator_declaration", "parameter", "parameter_list",
      "parenthesized_variable_designation", "pointer_type", "property_declaration", "property_pattern_clause",
      "qualified_name", "record_declaration", "recursive_pattern", "ref_type", "scoped_type",
      "struct_declaration", "subpattern", "switch_section", "tuple_element", "tuple_expression",
      "tuple_pattern", "tuple_type", "type_argument_list", "type_parameter", "type_parameter_constraint",
      "type_parameter_constraints_clause", "type_parameter_list", "typeof_expression", "using_directive",
      "using_statement", "variable_declaration", "variable_declarator", "with_initializer",
  };
  // This proves only that the names exist. Whether a kind still appears at the place in the tree
  // where a walker looks for it is shown by tests that parse real snippets.
  for (const char* k : kinds) EXPECT_TRUE(has_kind(cs, k, true)) << k;
  // `this` is an anonymous token in this grammar.
  EXPECT_TRUE(has_kind(cs, "this", false));
  // A field name that the grammar lacks would make a child lookup by that name return a null node,
  // so the part of the tree behind it would be passed over without an error.
  for (const char* f : {"condition", "expression", "function", "left", "name", "operator", "parameters",
                        "qualifier", "returns", "right", "type"}) {
    EXPECT_TRUE(has_field(cs, f)) << f;
  }
}

}  // namespace
