// Every node kind and field name the shared extraction code compares against
// must exist in the linked grammars, so a grammar upgrade that renames one
// fails here instead of silently extracting less.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/grammars_internal.hpp"
#include "core/syntax_internal.hpp"

namespace vossik::plugins {
namespace {

struct Grammar {
  const char* name;
  const TSLanguage* (*language)();
};

// Anonymous tokens the code names (keywords the doc and decoration searches
// pass over); everything else is a named kind.
bool is_anonymous_token(std::string_view kind) {
  return kind == "export" || kind == "default" || kind == "declare" || kind == "abstract";
}

void expect_kind(const Grammar& g, std::string_view kind) {
  const bool named = !is_anonymous_token(kind);
  const TSSymbol symbol =
      ts_language_symbol_for_name(g.language(), kind.data(), static_cast<uint32_t>(kind.size()), named);
  EXPECT_NE(symbol, 0) << g.name << " has no " << (named ? "named" : "anonymous") << " kind `" << kind << "`";
}

void expect_field(const Grammar& g, std::string_view field) {
  const TSFieldId id = ts_language_field_id_for_name(g.language(), field.data(), static_cast<uint32_t>(field.size()));
  EXPECT_NE(id, 0) << g.name << " has no field `" << field << "`";
}

const Grammar kPython{"python", tree_sitter_python};
const Grammar kTypeScript{"typescript", tree_sitter_typescript};
const Grammar kTsx{"tsx", tree_sitter_tsx};
const Grammar kJavaScript{"javascript", tree_sitter_javascript};
const Grammar kRust{"rust", tree_sitter_rust};
const Grammar kCSharp{"c_sharp", tree_sitter_c_sharp};
const Grammar kPhp{"php", tree_sitter_php};
const Grammar kRuby{"ruby", tree_sitter_ruby};

void expect_style(const std::vector<Grammar>& grammars, const DocCommentStyle& style) {
  for (const Grammar& g : grammars) {
    for (const auto* list : {&style.comment_kinds, &style.skip_kinds, &style.wrapper_kinds}) {
      for (std::string_view k : *list) expect_kind(g, k);
    }
  }
}

void expect_decorations(const std::vector<Grammar>& grammars, const DecorationKinds& kinds) {
  for (const Grammar& g : grammars) {
    for (const auto* list : {&kinds.decoration_kinds, &kinds.wrapper_kinds, &kinds.skip_kinds}) {
      for (std::string_view k : *list) {
        // The JavaScript grammar has no `declare`/`abstract` keywords nor
        // ambient declarations; the lists are shared with TypeScript.
        if (g.language == tree_sitter_javascript &&
            (k == "declare" || k == "abstract" || k == "ambient_declaration")) {
          continue;
        }
        expect_kind(g, k);
      }
    }
  }
}

TEST(GrammarNames, DocumentationAndDecorationTables) {
  expect_style({kTypeScript, kTsx}, typescript_doc_style());
  expect_style({kPhp}, php_doc_style());
  expect_style({kRust}, rust_doc_style());
  expect_style({kCSharp}, csharp_doc_style());
  expect_decorations({kTypeScript, kTsx, kJavaScript}, typescript_decoration_kinds());
  expect_decorations({kRust}, rust_decoration_kinds());
  for (const Grammar& g : {kJavaScript}) {
    expect_kind(g, "comment");
    expect_kind(g, "export_statement");
  }
}

TEST(GrammarNames, SharedHelpers) {
  // declaration_signature reads `body`; is_assignment_target reads `left`.
  for (const Grammar& g : {kPython, kTypeScript, kTsx, kJavaScript, kRust, kCSharp, kPhp, kRuby}) {
    expect_field(g, "body");
    expect_field(g, "left");
    // is_identifier serves every walker but PHP's (PHP names are `name`).
    if (g.language != tree_sitter_php) expect_kind(g, "identifier");
  }
  for (const Grammar& g : {kTypeScript, kTsx, kJavaScript}) expect_kind(g, "property_identifier");
  expect_kind(kRust, "field_identifier");
  expect_kind(kCSharp, "subpattern");
  expect_kind(kCSharp, "property_pattern_clause");
  // The PHP statement-form namespace rule.
  expect_kind(kPhp, "namespace_definition");
  expect_field(kPhp, "name");
}

TEST(GrammarNames, PythonUtilities) {
  const char* kinds[] = {
      "pattern_list",     "list_pattern",          "tuple_pattern",      "list_splat_pattern",
      "dictionary_splat_pattern", "import_statement", "import_from_statement", "future_import_statement",
      "aliased_import",   "dotted_name",           "identifier",         "class_definition",
      "function_definition", "expression_statement", "decorated_definition", "decorator",
      "string",           "string_start",          "string_content",     "string_end",
      "list",             "tuple",                 "call",               "attribute",
      "keyword_argument", "module",                "subscript",          "binary_operator",
      "none",             "parenthesized_expression",
  };
  for (const char* k : kinds) expect_kind(kPython, k);
  const char* fields[] = {"module_name", "alias",  "name",   "function", "arguments", "object",
                          "attribute",   "value",  "operator", "left",   "right"};
  for (const char* f : fields) expect_field(kPython, f);
}

TEST(GrammarNames, CheckerCatchesARenamedKind) {
  // Guards the check itself: a name no grammar has must not resolve.
  EXPECT_EQ(ts_language_symbol_for_name(tree_sitter_python(), "class_defn", 10, true), 0);
  EXPECT_EQ(ts_language_field_id_for_name(tree_sitter_python(), "bodyy", 5), 0);
}

}  // namespace
}  // namespace vossik::plugins
