// The functions the Ruby walker's source files share: the walk, local scopes and declarations
// (walk.cpp) and the reference, import and association emitters (refs.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::ruby {

// Local variables of one scope. Hard scopes (file, class, module, def,
// singleton class) end name lookup; soft ones (blocks, lambdas) see through.
struct LocalScope {
  bool hard = true;
  NameSet names;
};

enum class PendingTarget { None, InstanceDef, SingletonDef };

struct RubyState final : LanguageState {
  RubyState() { local_scopes.push_back(LocalScope{true, {}}); }

  // Default visibility of defs in each class/module body under way.
  std::vector<Visibility> visibility_stack;
  std::vector<LocalScope> local_scopes;
  // Symbols appended for `def self.x`.
  std::unordered_set<std::size_t> singleton_methods;
  // Set by `private def ...`; consumed by the next def.
  Visibility pending_value = Visibility::Exported;
  PendingTarget pending_target = PendingTarget::None;
  // How many `class << self` bodies are under way: what they declare
  // belongs to the class object, not to its instances.
  unsigned singleton_class_depth = 0;
};


// --- walk.cpp

void declare_local(ExtractContext& ctx, std::string_view name);
bool lookup_local(ExtractContext& ctx, std::string_view name);
// Names of the named capture groups of a regex literal, in order.
std::vector<std::string> regex_capture_names(std::string_view text);
// First character 'A'..'Z' and some lower-case letter (Unicode) anywhere.
bool looks_like_type_name(std::string_view text);
void visibility_call(ExtractContext& ctx, TSNode call, Visibility value, std::optional<std::size_t> parent,
                     bool class_method);
// `attr_accessor :a, :b` (and `attr_reader`, `attr_writer`,
// `class_attribute`): a field for each name, its signature the macro and
// the name (`attr_reader :a`), which tells a reader from a writer.
void attr_fields(ExtractContext& ctx, TSNode call, std::string_view macro, std::optional<std::size_t> parent);
// The methods a class body declares by name: `alias_method :new, :old`,
// `delegate :a, :b, to: :x` (without a `prefix:`, which renames them).
void declared_methods(ExtractContext& ctx, TSNode call, std::string_view macro, std::optional<std::size_t> parent);
// `alias new old`.
void alias_method_symbol(ExtractContext& ctx, TSNode alias, std::optional<std::size_t> parent);

// --- refs.cpp

// The text of the first "string_content" child; else the whole text without
// surrounding white space and quotes.
std::string string_text(TSNode node, std::string_view source);
// The text without its leading ':' characters.
std::string symbol_text(TSNode node, std::string_view source);
// A method name given as an argument (`:name` or "name"); empty for any
// other kind of argument.
std::string name_argument_text(TSNode node, std::string_view source);

void call_refs(ExtractContext& ctx, TSNode call, std::optional<std::size_t> parent);
void type_refs(ExtractContext& ctx, TSNode node, unsigned depth, bool qualified,
               std::optional<std::string> qualifier);
void superclass_refs(ExtractContext& ctx, TSNode class_node);
void assignment_bindings(ExtractContext& ctx, TSNode assignment);
void bind_targets(ExtractContext& ctx, TSNode node, unsigned depth);
void parameter_bindings(ExtractContext& ctx, TSNode parameters);
void variable_access(ExtractContext& ctx, const NodePath& path);

// Inflection used for association class names.
std::string singularize(std::string_view word);
std::string camelize(std::string_view word);
std::string capitalize_first(std::string_view text);

}  // namespace vossik::plugins::ruby
