// Ruby walk: local-variable scopes decide whether a bare name is a local or
// an implicit call; classes, modules, defs, constants and attributes become
// symbols with the visibility the surrounding body gives them.
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <string>

#include "core/text_internal.hpp"
#include "ruby/ruby_walker_internal.hpp"
#include "core/walkers_internal.hpp"

namespace vossik::plugins {

namespace ruby {

namespace {

using text_internal::decode_at;

// Character classes come from the built-in C.UTF-8 locale so that the answer
// does not depend on the process locale; ASCII only if it is missing.
locale_t unicode_locale() {
  // Built once on the first call and kept for the life of the process. A failed newlocale is kept
  // too, as a null handle, which is why the two callers below test for null before using it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// ASCII is answered by range tests without touching the locale. Other characters go to the locale
// tables, and if the locale could not be built they count as not lower-case.
bool is_lower_char(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  const locale_t loc = unicode_locale();
  // The null test has to come first: iswlower_l has undefined behaviour on a locale handle that is
  // not valid.
  return loc != static_cast<locale_t>(nullptr) && iswlower_l(static_cast<wint_t>(c), loc) != 0;
}

// Same split as is_lower_char: ASCII by ranges, the rest by locale, false without one. An
// underscore is not alphanumeric here, so regex_capture_names accepts it separately.
bool is_alnum_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t loc = unicode_locale();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

RubyState& state(ExtractContext& ctx) { return ctx.state<RubyState>(); }

// An empty or out-of-range index gives false, so callers can pass a parent as they have it.
bool is_class_or_module(const ExtractContext& ctx, std::optional<std::size_t> index) {
  if (!index || *index >= ctx.symbols.size()) return false;
  const std::string& k = ctx.symbols[*index].kind;
  return k == "class" || k == "module";
}

// Compares node identity, not text: in `x = x` both sides read the same, but only the first is the
// `left` field.
bool field_is(TSNode parent, std::string_view field, TSNode node) {
  const auto child = child_by_field(parent, field);
  return child && same_node(*child, node);
}

bool any_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// The nearest enclosing class or module symbol along the parent links.
std::optional<std::size_t> enclosing_type(const ExtractContext& ctx, std::optional<std::size_t> parent) {
  // The step count bounds the climb by the number of symbols, so the loop ends even if the parent
  // links were to form a cycle.
  std::size_t steps = 0;
  while (parent && *parent < ctx.symbols.size() && steps++ <= ctx.symbols.size()) {
    if (is_class_or_module(ctx, parent)) return parent;
    parent = ctx.symbols[*parent].parent;
  }
  return std::nullopt;
}

// Exactly one digit may follow the underscore: `_1` matches, while `_10` has three characters and
// is an ordinary name.
bool is_implicit_block_parameter(std::string_view text) {
  if (text == "it") return true;
  return text.size() == 2 && text[0] == '_' && text[1] >= '0' && text[1] <= '9';
}

// What a bare identifier is: a declared local, ignored, or a use.
enum class IdentifierRole { Ignored, Declared, Use };

// The role depends only on the direct parent's kind and, for some kinds, on which field of it the
// identifier fills. The checks run from the special cases down, and a parent that no rule names
// makes the identifier a use.
IdentifierRole identifier_role(const NodePath& path) {
  if (path.parent == nullptr) return IdentifierRole::Use;
  const TSNode p = path.parent->node;
  const std::string_view pk = path.parent->kind();
  if (pk == "ERROR") return IdentifierRole::Ignored;
  if (any_of(pk, {"alias", "undef", "method", "setter", "singleton_method", "scope_resolution",
                  "alternative_pattern", "variable_reference_pattern"})) {
    return IdentifierRole::Ignored;
  }
  // The called name is skipped because the `call` node itself is handed to call_refs; reporting it
  // here as well would count it twice. A receiver is a use: in `bar.foo`, `bar` goes on to the
  // local lookup and `foo` is ignored.
  if (pk == "call") return field_is(p, "method", path.node) ? IdentifierRole::Ignored : IdentifierRole::Use;
  struct FieldRule {
    std::string_view kind;
    std::string_view field;
  };
  // Kinds where one field declares and the other children are read. In `x = y` the identifier `x`
  // fills `left` and is declared, while `y` is a use; in a parameter `b = a`, the default `a` is a
  // use.
  static constexpr FieldRule kDeclaringFields[] = {
      {"for", "pattern"},           {"in_clause", "pattern"},     {"assignment", "left"},
      {"operator_assignment", "left"}, {"as_pattern", "name"},    {"keyword_pattern", "value"},
      {"keyword_parameter", "name"}, {"optional_parameter", "name"},
  };
  for (const FieldRule& rule : kDeclaringFields) {
    // The first rule with a matching kind settles the answer either way, so each kind may appear
    // just once in the table.
    if (pk == rule.kind) {
      return field_is(p, rule.field, path.node) ? IdentifierRole::Declared : IdentifierRole::Use;
    }
  }
  // In these kinds each identifier that is a direct child is a new local, whatever its field: both
  // names in `a, b = pair` sit in a left_assignment_list.
  if (any_of(pk, {"find_pattern", "array_pattern", "splat_parameter", "block_parameter", "rest_assignment",
                  "block_parameters", "method_parameters", "lambda_parameters", "exception_variable",
                  "hash_splat_parameter", "left_assignment_list", "destructured_parameter",
                  "destructured_left_assignment"})) {
    return IdentifierRole::Declared;
  }
  return IdentifierRole::Use;
}

// Lookup sees only what the walk has declared so far, so order in the source matters: in `y; y =
// 1` the first `y` is reported as a method call, and a `y` after the assignment is a local.
void identifier(ExtractContext& ctx, const NodePath& path, std::string_view text,
                std::optional<std::size_t> parent) {
  switch (identifier_role(path)) {
    case IdentifierRole::Ignored:
      return;
    case IdentifierRole::Declared:
      declare_local(ctx, text);
      return;
    case IdentifierRole::Use:
      break;
  }
  if (text.empty()) return;
  if (lookup_local(ctx, text)) return;
  RubyState& st = state(ctx);
  // True when the innermost scope is a class, module or method body, or when no scope is open;
  // false directly inside a block or lambda.
  const bool top_hard = st.local_scopes.empty() || st.local_scopes.back().hard;
  // `it` and `_1` stand for a block's argument only inside a block. Directly in a method body they
  // fall through and are recorded as calls.
  if (is_implicit_block_parameter(text) && !top_hard) return;
  // refs.size() is read before push_ref, so it is the index of the ref about to be added; after
  // the push it would point one past it. The type stored with it is empty when no class or module
  // encloses the name.
  if (top_hard) ctx.pending_self_calls.push_back({ctx.refs.size(), enclosing_type(ctx, parent)});
  ctx.push_ref(std::string(text), "method_call", std::nullopt, false, path.node);
}

// `public` / `private` / `protected` alone in a class or module body.
bool bare_visibility_keyword(ExtractContext& ctx, const NodePath& path, std::string_view text,
                             std::optional<std::size_t> parent) {
  // Left unset until a branch assigns it; other words return before it is read. `private` and
  // `protected` share one value, so they cannot be told apart later.
  Visibility value;
  if (text == "public") {
    value = Visibility::Exported;
  } else if (text == "private" || text == "protected") {
    value = Visibility::File;
  } else {
    return false;
  }
  // The word must stand as a statement of its own. In `x = private` the parent is the assignment,
  // so it is handled as a normal identifier.
  if (path.parent == nullptr || path.parent->kind() != "body_statement") return false;
  if (!is_class_or_module(ctx, parent)) return false;
  RubyState& st = state(ctx);
  // Replaces the level of the current body only. It holds for the members that follow and is
  // dropped when the visitor pops the level at the end of the class or module.
  if (!st.visibility_stack.empty()) st.visibility_stack.back() = value;
  // True tells the visitor that the word is used up, which keeps it from being recorded as a
  // method call.
  return true;
}

// `/(?<name>..)/ =~ s` declares the named groups as locals.
void regex_match_captures(ExtractContext& ctx, TSNode binary) {
  const auto op = child_by_field(binary, "operator");
  if (!op || ctx.text_of(*op) != "=~") return;
  const auto left = child_by_field(binary, "left");
  // Ruby assigns named groups to locals only when the regex literal is the left operand, so `s =~
  // /(?<name>..)/` declares nothing.
  if (!left || !kind_is(*left, "regex")) return;
  for (const std::string& name : regex_capture_names(ctx.text_of(*left))) declare_local(ctx, name);
}

// `in {name:}` declares `name`.
void key_only_pattern(ExtractContext& ctx, TSNode pattern) {
  // With a value, as in `in {name: n}`, the local is `n`, and identifier_role declares it through
  // its `keyword_pattern` rule. Only the short form needs the key.
  if (child_by_field(pattern, "value")) return;
  const auto key = child_by_field(pattern, "key");
  if (!key) return;
  declare_local(ctx, trim_trailing_colons(ctx.text_of(*key)));
}

// --- declarations

std::optional<std::size_t> push_class_or_module(ExtractContext& ctx, TSNode node, std::string_view kind,
                                                std::optional<std::size_t> parent) {
  // Returns the new symbol's index, or nothing when no name can be read; the visitor then hangs
  // the body's members on the outer parent.
  auto name_node = child_by_field(node, "name");
  if (!name_node) return std::nullopt;
  if (kind_is(*name_node, "scope_resolution")) {
    // For `class A::B` the symbol is named `B`. The `A` part is left out of the name, and the
    // parent stays the one of the surrounding code.
    name_node = child_by_field(*name_node, "name");
    if (!name_node) return std::nullopt;
  }
  const std::string_view name = ctx.text_of(*name_node);
  if (name.empty()) return std::nullopt;
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = std::string(kind);
  symbol.signature = declaration_signature(node, ctx.source);
  symbol.set_span(ctx.span(node));
  // The visibility stack is not consulted: in Ruby a bare `private` affects methods, not nested
  // classes or modules.
  symbol.visibility = Visibility::Exported;
  return ctx.push_symbol_record(std::move(symbol));
}

// Visibility comes from three places in order: a pending value left by visibility_call, the
// current level of the body, or Exported. The returned index becomes the parent of what the method
// body declares.
std::optional<std::size_t> push_method(ExtractContext& ctx, TSNode node, std::optional<std::size_t> parent) {
  RubyState& st = state(ctx);
  const PendingTarget pending = st.pending_target;
  const Visibility pending_value = st.pending_value;
  // Cleared before any early return, so that a def whose name cannot be read does not leave its
  // pending visibility to the next one.
  st.pending_target = PendingTarget::None;

  const auto name_node = child_by_field(node, "name");
  if (!name_node) return std::nullopt;
  const std::string_view name = ctx.text_of(*name_node);
  if (name.empty()) return std::nullopt;

  const bool singleton = kind_is(node, "singleton_method");
  // A def nested in another def has a method as its parent, not a class, so it becomes a
  // `function`, as a top-level def does.
  const std::string_view kind = is_class_or_module(ctx, parent) ? "method" : "function";
  Visibility visibility = Visibility::Exported;
  // The pending value applies only when the def has the form the macro acts on. `private def f`
  // gives `f` the pending value; `private def self.f` matches neither pair and, being a singleton
  // method, skips the body's level as well and stays Exported.
  if ((pending == PendingTarget::InstanceDef && !singleton) ||
      (pending == PendingTarget::SingletonDef && singleton)) {
    visibility = pending_value;
  } else if (kind == "method" && !singleton && !st.visibility_stack.empty()) {
    visibility = st.visibility_stack.back();
  }

  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = std::string(kind);
  symbol.signature = declaration_signature(node, ctx.source);
  symbol.set_span(ctx.span(node));
  symbol.visibility = visibility;
  const std::size_t index = ctx.push_symbol_record(std::move(symbol));
  // `def f` and `def self.f` in one class have the same name, kind and parent. This set is what
  // lets visibility_call tell them apart.
  if (singleton) st.singleton_methods.insert(index);
  return index;
}

// The assigned constant's name: a constant's text, or a scope resolution's
// last segment.
std::string_view constant_target_name(const ExtractContext& ctx, TSNode node) {
  // The result is a view into the source text. Other node kinds give an empty view, which
  // push_constant drops.
  if (kind_is(node, "constant")) return ctx.text_of(node);
  if (kind_is(node, "scope_resolution")) {
    if (const auto name = child_by_field(node, "name")) return ctx.text_of(*name);
  }
  return {};
}

// An alias needs a plain constant or path on the right and type-like names on both sides. `Foo =
// Bar` is a `type_alias`; `MAX = Limit` stays a `const` because `MAX` has no lower-case letter,
// and so does `Foo = 3`.
std::string_view constant_assignment_kind(const ExtractContext& ctx, TSNode assignment) {
  const auto right = child_by_field(assignment, "right");
  const auto left = child_by_field(assignment, "left");
  if (!right || !left) return "const";
  const bool right_is_path =
      kind_is(*right, "constant") || (kind_is(*right, "scope_resolution") && child_by_field(*right, "name"));
  if (!right_is_path) return "const";
  std::string_view left_name;
  if (kind_is(*left, "constant")) {
    left_name = ctx.text_of(*left);
  } else if (kind_is(*left, "scope_resolution")) {
    const auto name = child_by_field(*left, "name");
    if (!name) return "const";
    left_name = ctx.text_of(*name);
  } else {
    return "const";
  }
  // The left side is tested by its last segment, the right side by its whole text. So `Client =
  // Net::HTTP` is an alias thanks to the lower-case letters in `Net`, while `Url = URI` is a
  // constant.
  if (!looks_like_type_name(left_name) || !looks_like_type_name(ctx.text_of(*right))) return "const";
  return "type_alias";
}

void push_constant(ExtractContext& ctx, std::string_view name, std::string_view kind, TSNode span_node,
                   std::optional<std::size_t> parent) {
  if (name.empty()) return;
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::string(name);
  symbol.kind = std::string(kind);
  symbol.set_span(ctx.span(span_node));
  symbol.visibility = Visibility::Exported;
  ctx.push_symbol_record(std::move(symbol));
}

// Only constant targets give symbols. For `x = 1` nothing is added here, and the local is left to
// assignment_bindings, which the visitor calls next.
void constant_assignment(ExtractContext& ctx, TSNode assignment, std::optional<std::size_t> parent) {
  const auto left = child_by_field(assignment, "left");
  if (!left) return;
  if (kind_is(*left, "left_assignment_list")) {
    // In `A, b, C = 1, 2, 3` the symbols are `A` and `C`, both of kind `const`, since no single
    // right-hand side belongs to one target. Each spans its own element, where a single assignment
    // spans the whole statement.
    for (TSNode element : node_named_children(*left)) {
      if (kind_is(element, "constant") || kind_is(element, "scope_resolution")) {
        push_constant(ctx, constant_target_name(ctx, element), "const", element, parent);
      }
    }
    return;
  }
  if (kind_is(*left, "constant") || kind_is(*left, "scope_resolution")) {
    push_constant(ctx, constant_target_name(ctx, *left), constant_assignment_kind(ctx, assignment), assignment,
                  parent);
  }
}

void visit_children(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent,
                    unsigned depth) {
  // The depth grows here, once per tree level, and ruby_visit_node tests it on entry.
  for_each_child(path, [&](const NodePath& child) { ruby_visit_node(ctx, child, parent, depth + 1); });
}

}  // namespace

// Adds to the innermost scope, so a name first seen in a block is gone when the block's scope is
// popped. With no scope open the name is dropped.
void declare_local(ExtractContext& ctx, std::string_view name) {
  if (name.empty()) return;
  RubyState& st = state(ctx);
  if (st.local_scopes.empty()) return;
  NameSet& names = st.local_scopes.back().names;
  // Repeated assignments to one name are common; the lookup first means that a string is built
  // only for a new name.
  if (names.find(name) == names.end()) names.emplace(name);
}

// Searches from the innermost scope outwards and stops after the first hard one, which is itself
// still searched. A block inside a method sees the method's locals, but a method does not see
// those of the class body around it.
bool lookup_local(ExtractContext& ctx, std::string_view name) {
  const RubyState& st = state(ctx);
  for (auto it = st.local_scopes.rbegin(); it != st.local_scopes.rend(); ++it) {
    if (it->names.find(name) != it->names.end()) return true;
    if (it->hard) return false;
  }
  return false;
}

// In `/(?<y>\d+)-(?<m>\d+)/` the first `(?<` is at 1, the name starts at 4 and `>` is at 5, giving
// `y`; the search resumes from 5 and finds `m`. Each path moves `pos` past the opening it has
// handled, so the loop ends. A repeated name is listed again, which declare_local ignores.
std::vector<std::string> regex_capture_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("(?<", pos);
    if (open == std::string_view::npos) break;
    const std::size_t after = open + 3;
    // `(?<=` and `(?<!` open lookbehinds, not named groups.
    if (after < text.size() && (text[after] == '!' || text[after] == '=')) {
      pos = after;
      continue;
    }
    const std::size_t close = text.find('>', after);
    if (close == std::string_view::npos) {
      pos = after;
      continue;
    }
    const std::string_view candidate = text.substr(after, close - after);
    // An empty name, or one with a character that is neither alphanumeric nor an underscore, as in
    // `(?<a-b>`, is left out.
    bool ok = !candidate.empty();
    for (std::size_t i = 0; ok && i < candidate.size();) {
      std::size_t len = 1;
      const char32_t c = decode_at(candidate, i, &len);
      ok = c == U'_' || is_alnum_char(c);
      // Moves by the length that decode_at reports, so a multi-byte character is tested once as a
      // whole.
      i += len;
    }
    if (ok) names.emplace_back(candidate);
    pos = close;
  }
  return names;
}

// Needs an ASCII capital first and at least one lower-case letter somewhere. `Foo` and `Foo_BAR`
// pass; `MAX_SIZE` and `URI` do not.
bool looks_like_type_name(std::string_view text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, i, &len);
    if (is_lower_char(c)) return true;
    i += len;
  }
  return false;
}

// Covers three forms: no arguments sets the body's level, a def as argument leaves a pending value
// for push_method, and a name changes a symbol already recorded. `class_method` selects singleton
// methods instead of instance methods. It has to run before the walk enters the arguments.
void visibility_call(ExtractContext& ctx, TSNode call, Visibility value, std::optional<std::size_t> parent,
                     bool class_method) {
  RubyState& st = state(ctx);
  const auto arguments = child_by_field(call, "arguments");
  if (!arguments) {
    // The class-method form names its targets, so without arguments it has nothing to change and
    // leaves the level alone.
    if (!class_method && !st.visibility_stack.empty()) st.visibility_stack.back() = value;
    return;
  }
  for (TSNode arg : node_named_children(*arguments)) {
    if (kind_is(arg, "method") || kind_is(arg, "singleton_method")) {
      // The def is a child of this call and gets its symbol only when the walk reaches it, so the
      // value is parked in the state until then.
      st.pending_value = value;
      st.pending_target = class_method ? PendingTarget::SingletonDef : PendingTarget::InstanceDef;
      continue;
    }
    const std::string name = name_argument_text(arg, ctx.source);
    if (name.empty()) continue;
    // Goes backwards so that the latest definition of a name is the one changed; earlier ones keep
    // their visibility. A name with no matching symbol yet changes nothing.
    for (std::size_t i = ctx.symbols.size(); i-- > 0;) {
      RawSymbol& s = ctx.symbols[i];
      if (s.parent != parent || s.name != name || (s.kind != "function" && s.kind != "method")) continue;
      // With both `def f` and `def self.f` present, `private :f` must pass over the singleton one,
      // and the class-method form must pass over the other.
      if (st.singleton_methods.contains(i) != class_method) continue;
      s.visibility = value;
      break;
    }
  }
}

namespace {

// A member a class body declares with a macro rather than `def`, with the
// body's current visibility.
void push_declared_member(ExtractContext& ctx, std::string name, std::string_view kind, std::string signature, TSNode span,
                          std::optional<std::size_t> parent) {
  // Unlike push_method, this does not look at the pending target, so a value waiting for a def
  // stays in place.
  const RubyState& st = state(ctx);
  RawSymbol symbol;
  symbol.parent = parent;
  symbol.name = std::move(name);
  symbol.kind = std::string(kind);
  symbol.signature = std::move(signature);
  symbol.set_span(ctx.span(span));
  symbol.visibility = st.visibility_stack.empty() ? Visibility::Exported : st.visibility_stack.back();
  ctx.push_symbol_record(std::move(symbol));
}

// The key of a `key: value` pair without its colons.
std::string_view pair_key(const ExtractContext& ctx, TSNode pair) {
  // Strips colons at both ends, so `to: x` and `:to => x` both give `to`. The view points into the
  // source; a pair without a key gives an empty one.
  const auto key = child_by_field(pair, "key");
  if (!key) return {};
  std::string_view text = ctx.text_of(*key);
  while (!text.empty() && text.front() == ':') text.remove_prefix(1);
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  return text;
}

}  // namespace

// Each name becomes a field of its own: `attr_reader :a, :b` gives `a` with signature `attr_reader
// :a` and `b` with `attr_reader :b`. The span is the argument, not the whole call.
void attr_fields(ExtractContext& ctx, TSNode call, std::string_view macro, std::optional<std::size_t> parent) {
  const auto arguments = child_by_field(call, "arguments");
  if (!arguments) return;
  for (TSNode arg : node_named_children(*arguments)) {
    std::string name = name_argument_text(arg, ctx.source);
    if (name.empty()) continue;
    // Has to be built before the next statement moves `name` away.
    std::string signature = std::string(macro) + " :" + name;
    push_declared_member(ctx, std::move(name), "field", std::move(signature), arg, parent);
  }
}

// Records the methods that `alias_method` and delegation with `to:` create. All arguments are read
// first and symbols are pushed only afterwards, so a call that is given up adds none.
void declared_methods(ExtractContext& ctx, TSNode call, std::string_view macro, std::optional<std::size_t> parent) {
  // `class << self` pushes no symbol, so the parent there is still the outer class. Without the
  // depth test its aliases would be recorded as instance methods of that class.
  if (!is_class_or_module(ctx, parent) || state(ctx).singleton_class_depth > 0) return;
  const auto arguments = child_by_field(call, "arguments");
  if (!arguments) return;
  std::vector<TSNode> names;
  bool to = false, renamed = false;
  for (TSNode arg : node_named_children(*arguments)) {
    if (kind_is(arg, "pair")) {
      const std::string_view key = pair_key(ctx, arg);
      const auto value = child_by_field(arg, "value");
      if (key == "to") to = true;
      // A prefix gives the created methods other names than the ones written in the call. `prefix:
      // false` leaves them unchanged, so it does not count.
      if (key == "prefix" && !(value && ctx.text_of(*value) == "false")) renamed = true;
    } else if (!name_argument_text(arg, ctx.source).empty()) {
      names.push_back(arg);
    } else {
      return;  // a name computed at run time
    }
  }
  if (macro == "alias_method") {
    // The first name is the new method and the second the existing one; the symbol takes its name
    // and span from the first.
    if (names.size() != 2) return;
    std::string name = name_argument_text(names[0], ctx.source);
    std::string signature = "alias_method :" + name + ", :" + name_argument_text(names[1], ctx.source);
    push_declared_member(ctx, std::move(name), "method", std::move(signature), names[0], parent);
    return;
  }
  if (!to || renamed) return;
  // Takes the text of the first `to` value as written, so `delegate :name, to: :user` gives a
  // method `name` with the signature `delegate :name, to: :user`.
  const auto target = [&]() -> std::string {
    for (TSNode arg : node_named_children(*arguments)) {
      if (!kind_is(arg, "pair") || pair_key(ctx, arg) != "to") continue;
      const auto value = child_by_field(arg, "value");
      return value ? std::string(trim_white_space(ctx.text_of(*value))) : std::string();
    }
    return {};
  }();
  for (TSNode arg : names) {
    std::string name = name_argument_text(arg, ctx.source);
    std::string signature = "delegate :" + name + ", to: " + target;
    push_declared_member(ctx, std::move(name), "method", std::move(signature), arg, parent);
  }
}

// The grammar's `name` field holds the new name and its `alias` field the old one. The same guard
// as in declared_methods keeps aliases in `class << self` off the outer class.
void alias_method_symbol(ExtractContext& ctx, TSNode alias, std::optional<std::size_t> parent) {
  if (!is_class_or_module(ctx, parent) || state(ctx).singleton_class_depth > 0) return;
  const auto name = child_by_field(alias, "name");
  const auto old = child_by_field(alias, "alias");
  if (!name || !old) return;
  // Makes `alias :a :b` and `alias a b` read the same; both give `a` with the signature `alias a
  // b`.
  const auto text = [&](TSNode n) {
    std::string_view t = ctx.text_of(n);
    while (!t.empty() && t.front() == ':') t.remove_prefix(1);
    return std::string(t);
  };
  std::string new_name = text(*name);
  const std::string old_name = text(*old);
  // `alias $new $old` renames a global variable.
  if (new_name.empty() || old_name.empty() || new_name.front() == '$') return;
  std::string signature = "alias " + new_name + " " + old_name;
  push_declared_member(ctx, std::move(new_name), "method", std::move(signature), *name, parent);
}

}  // namespace ruby

// Handles the node first, then opens its scopes, visits the children and closes the scopes. For
// `class A; private; def f; end; end` the class pushes Exported, `private` turns that level into
// File, `f` takes File, and the level is popped at the end. A subtree deeper than kMaxWalkDepth is
// skipped whole.
void ruby_visit_node(ExtractContext& ctx, const NodePath& path, std::optional<std::size_t> parent,
                     unsigned depth) {
  using namespace ruby;
  if (depth > kMaxWalkDepth) return;
  const TSNode node = path.node;
  // Keyword tokens share some kind names ("class", "for", ...) but carry no
  // fields and open nothing; only named nodes are dispatched.
  const std::string_view kind = ts_node_is_named(node) ? path.kind() : std::string_view{};
  // Set only by classes, modules and methods whose symbol was pushed. It becomes the parent of
  // what lies below them.
  std::optional<std::size_t> declared;

  if (kind == "for") {
    if (const auto pattern = child_by_field(node, "pattern")) bind_targets(ctx, *pattern, 0);
  } else if (kind == "call") {
    call_refs(ctx, node, parent);
  } else if (kind == "class") {
    declared = push_class_or_module(ctx, node, "class", parent);
    superclass_refs(ctx, node);
  } else if (kind == "module") {
    declared = push_class_or_module(ctx, node, "module", parent);
  } else if (kind == "method" || kind == "singleton_method") {
    declared = push_method(ctx, node, parent);
  } else if (kind == "binary") {
    regex_match_captures(ctx, node);
  } else if (kind == "assignment") {
    constant_assignment(ctx, node, parent);
    assignment_bindings(ctx, node);
  } else if (kind == "identifier") {
    const std::string_view text = ctx.text_of(node);
    // Must come before identifier(), which would take the word for an implicit method call.
    if (bare_visibility_keyword(ctx, path, text, parent)) {
      visit_children(ctx, path, parent, depth);
      return;
    }
    identifier(ctx, path, text, parent);
  } else if (kind == "class_variable" || kind == "instance_variable") {
    variable_access(ctx, path);
  } else if (kind == "keyword_pattern") {
    key_only_pattern(ctx, node);
  } else if (kind == "alias") {
    alias_method_symbol(ctx, node, parent);
  } else if (kind == "block_parameters" || kind == "lambda_parameters") {
    // The enclosing block or lambda has already pushed its scope when its parameters are reached,
    // so these names belong to it and not to the code around.
    parameter_bindings(ctx, node);
  }

  RubyState& st = state(ctx);
  const bool opens_level = kind == "class" || kind == "module";
  // Only classes and modules start a new level. A nested class begins as Exported even after
  // `private` in the outer one, whose level is back once the inner one is popped.
  if (opens_level) st.visibility_stack.push_back(Visibility::Exported);
  // Hard scopes hide the locals around them; the soft ones of blocks and lambdas let lookup
  // continue outwards.
  const bool hard = opens_level || kind == "method" || kind == "singleton_method" || kind == "singleton_class";
  const bool soft = kind == "block" || kind == "do_block" || kind == "lambda";
  if (hard || soft) st.local_scopes.push_back(LocalScope{hard, {}});
  if (kind == "singleton_class") ++st.singleton_class_depth;

  // Without a symbol of its own the node passes its parent on, so members of a block in a class
  // body still belong to the class.
  visit_children(ctx, path, declared ? declared : parent, depth);

  // Each push above is undone here under the same condition. A return placed between them would
  // leave a scope or level open for the rest of the walk.
  if (kind == "singleton_class") --st.singleton_class_depth;
  if (hard || soft) st.local_scopes.pop_back();
  if (opens_level) st.visibility_stack.pop_back();
}

}  // namespace vossik::plugins
