// Ruby references: calls, constant paths used as types (receivers,
// superclasses, mixins), local bindings, instance/class variable accesses,
// `require` imports and the model classes that associations name.
#include <string>

#include "ruby/ruby_walker_internal.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::plugins::ruby {

namespace {

// Bounds the recursion of type_refs, which descends once for each scope and name step. A constant
// nested deeper than this gets no reference instead of using up the stack.
constexpr unsigned kMaxTypeDepth = 512;
// bind_targets stops once its depth reaches this value, so depths 0 to 6 are looked at and targets
// nested deeper stay unbound.
constexpr unsigned kMaxBindDepth = 7;
constexpr int kMaxNameSteps = 7;

// Superclass and mixin constants: the last segment is a supertype.
void supertype_refs(ExtractContext& ctx, TSNode node) {
  // Both flags are in force while type_refs runs, since ctx.type_ref_roles() is read there when a
  // constant is pushed. The guards must therefore be named locals that live until the call below
  // returns.
  ScopedFlag type_position(ctx.in_type_position, true);
  ScopedFlag supertype(ctx.in_supertype, true);
  type_refs(ctx, node, 0, false, std::nullopt);
}

// `include A, B::C` yields supertype references for both arguments. Arguments of other kinds, such
// as a call that builds a module, are passed over because they name no constant.
void mixin_refs(ExtractContext& ctx, TSNode call) {
  const auto arguments = child_by_field(call, "arguments");
  if (!arguments) return;
  for (TSNode arg : node_named_children(*arguments)) {
    if (kind_is(arg, "constant") || kind_is(arg, "scope_resolution")) supertype_refs(ctx, arg);
  }
}

void require_import(ExtractContext& ctx, TSNode call) {
  const auto arguments = child_by_field(call, "arguments");
  if (!arguments) return;
  for (TSNode arg : node_named_children(*arguments)) {
    // A computed path such as `require File.join("a", "b")` has a call as its argument, not a
    // string, so it gives no import.
    if (!kind_is(arg, "string")) continue;
    std::string module = string_text(arg, ctx.source);
    if (!module.empty()) {
      // tree-sitter rows count from 0 and the record's line from 1. The line is that of the call,
      // even if the string stands on a later one.
      ctx.push_import_record({std::move(module), std::nullopt, ts_node_start_point(call).row + 1});
    }
    // The first string argument ends the search, even when its text is empty and nothing was
    // pushed.
    return;
  }
}

// The last constant of a scope-resolution chain (`Api::Client` -> "Client").
std::optional<std::string> last_constant_name(const ExtractContext& ctx, TSNode node) {
  int steps = 0;
  while (kind_is(node, "scope_resolution")) {
    const auto name = child_by_field(node, "name");
    if (!name) break;
    // Seven steps are allowed; the eighth gives up with no name, which the caller treats like a
    // receiver that is no constant.
    if (++steps > kMaxNameSteps) return std::nullopt;
    node = *name;
  }
  if (!kind_is(node, "constant")) return std::nullopt;
  const std::string_view text = trim_white_space(ctx.text_of(node));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void push_binding(ExtractContext& ctx, TSNode node, std::optional<std::string_view> qualifier) {
  // A node with blank text, such as the zero-width one tree-sitter inserts to recover from a
  // syntax error, must not become a binding with no name.
  if (trim_white_space(ctx.text_of(node)).empty()) return;
  ctx.push_binding_ref(node, qualifier);
}

// has_many :line_items -> LineItem; class_name: overrides the inferred name.
void association_ref(ExtractContext& ctx, TSNode call, bool plural) {
  const auto arguments = child_by_field(call, "arguments");
  if (!arguments) return;
  std::optional<std::string> name;
  TSPoint start{}, end{};
  std::optional<std::string> class_text;
  bool unusable = false;
  for (TSNode arg : node_named_children(*arguments)) {
    if (kind_is(arg, "simple_symbol")) {
      // The first non-empty symbol names the association. Later ones are skipped, but the loop
      // goes on because a class_name pair usually follows the name.
      if (name) continue;
      std::string text = symbol_text(arg, ctx.source);
      if (text.empty()) continue;
      name = std::move(text);
      start = ts_node_start_point(arg);
      end = ts_node_end_point(arg);
    } else if (kind_is(arg, "pair")) {
      const auto key = child_by_field(arg, "key");
      const auto value = child_by_field(arg, "value");
      if (!key || !value) continue;
      // The key is written `class_name:` or `:class_name =>`, so colons are stripped from both
      // ends before the comparison.
      std::string_view key_text = ctx.text_of(*key);
      while (!key_text.empty() && key_text.front() == ':') key_text.remove_prefix(1);
      while (!key_text.empty() && key_text.back() == ':') key_text.remove_suffix(1);
      if (key_text != "class_name") continue;
      if (kind_is(*value, "simple_symbol")) {
        class_text = symbol_text(*value, ctx.source);
      } else if (kind_is(*value, "string")) {
        class_text = string_text(*value, ctx.source);
      } else {
        // The class is given by an expression, for example a method call, so its name can't be
        // read here. This is remembered because the name inferred from the symbol would then point
        // at the wrong class.
        unusable = true;
      }
    }
  }
  // Without a symbol there is neither a name to infer from nor a position for the reference, so
  // even a readable class_name gives nothing.
  if (!name) return;
  std::string class_name;
  if (class_text) {
    // Just the last segment is kept: in "Shop::LineItem" the separator is at 4, so the text from 6
    // on, "LineItem", is used. A given class name is neither singularized nor camelized.
    const std::size_t sep = class_text->rfind("::");
    class_name = sep == std::string::npos ? *class_text : class_text->substr(sep + 2);
  } else if (unusable) {
    return;
  } else {
    // `has_many :line_items` is singularized to "line_item" and then camelized to "LineItem". For
    // has_one and belongs_to the symbol is taken as singular already, so `belongs_to :status`
    // gives "Status".
    class_name = camelize(plural ? singularize(*name) : *name);
  }
  if (class_name.empty()) return;
  ExtractedRef ref;
  ref.name = std::move(class_name);
  ref.kind = "type";
  // Byte columns, as the association's name symbol is located by them.
  ref.set_span({start.row + 1, start.column + 1, end.row + 1, end.column + 1});
  ctx.push_ref_record(std::move(ref));
}

// `@a, (@b, *@c) = ...`: the target list's own kind contains "assignment",
// which stops the shared climb one level too early, so the list shapes are
// climbed here to reach the assignment.
bool is_multiple_assignment_target(const NodePath& path) {
  const NodePath* n = &path;
  // Four climbs are enough for the `@c` in the example above: rest_assignment,
  // destructured_left_assignment, left_assignment_list, then the assignment itself on the fourth.
  // A target nested deeper is reported as no target.
  for (int climbs = 0; climbs < 4 && n->parent != nullptr; ++climbs) {
    const NodePath* p = n->parent;
    const std::string_view k = p->kind();
    if (k == "left_assignment_list" || k == "destructured_left_assignment" || k == "rest_assignment") {
      n = p;
      continue;
    }
    // Reaching the assignment with no list climbed means a plain `@a = 1`, or a variable directly
    // on the right-hand side. Both are left to is_assignment_target.
    if (n == &path || k != "assignment") return false;
    const auto left = child_by_field(p->node, "left");
    return left && same_node(*left, n->node);
  }
  return false;
}

// Whether the walk records a reference ending where the receiver does: a
// constant path, an instance or class variable, a call ending at its
// method's name (`a.b` of `a.b.c`).
bool receiver_ends_in_reference(TSNode receiver) {
  if (kind_is(receiver, "constant") || kind_is(receiver, "scope_resolution") ||
      kind_is(receiver, "instance_variable") || kind_is(receiver, "class_variable")) {
    return true;
  }
  if (!kind_is(receiver, "call")) return false;
  const auto method = child_by_field(receiver, "method");
  // Equal end bytes mean nothing follows the method name. `a.b` passes, while in `f(x)` the name
  // ends at byte 1 and the call at byte 4, so the reference to `f` does not touch the next dot.
  return method && kind_is(*method, "identifier") && ts_node_end_byte(*method) == ts_node_end_byte(receiver);
}

}  // namespace

std::string string_text(TSNode node, std::string_view source) {
  if (const auto content = first_named_child_of_kind(node, "string_content")) {
    return std::string(node_text(*content, source).value_or(""));
  }
  // Reached when the node has no string_content child, as with the literal `""`, which comes out
  // empty once its quotes are gone.
  std::string_view text = trim_white_space(node_text(node, source).value_or(""));
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return std::string(text);
}

std::string symbol_text(TSNode node, std::string_view source) {
  std::string_view text = node_text(node, source).value_or("");
  while (!text.empty() && text.front() == ':') text.remove_prefix(1);
  return std::string(text);
}

std::string name_argument_text(TSNode node, std::string_view source) {
  if (kind_is(node, "simple_symbol")) return symbol_text(node, source);
  if (kind_is(node, "string")) return string_text(node, source);
  return {};
}

void call_refs(ExtractContext& ctx, TSNode call, std::optional<std::size_t> parent) {
  const auto receiver = child_by_field(call, "receiver");
  const auto method = child_by_field(call, "method");
  if (receiver && (kind_is(*receiver, "constant") || kind_is(*receiver, "scope_resolution"))) {
    // A constant receiver is recorded as a type before the method's own reference, so
    // `Api::Client.new` yields Api, Client and then new.
    type_refs(ctx, *receiver, 0, false, std::nullopt);
  }
  const std::string_view method_text = method ? ctx.text_of(*method) : std::string_view{};
  if (method && kind_is(*method, "identifier") && !method_text.empty()) {
    std::optional<std::string> qualifier;
    if (receiver && (kind_is(*receiver, "self") || kind_is(*receiver, "identifier"))) {
      const std::string_view r = ctx.text_of(*receiver);
      if (!r.empty()) qualifier = std::string(r);
    }
    // A call keeps no qualifier for a receiver that is no plain name, like
    // one with no receiver written (`name`, a call on `self`); the
    // reference ending just before the name tells most apart (`@x.m`,
    // `a.b.m`, `Const.m`). A receiver that ends in no reference of its own
    // (`1.kilobyte`, `"x".m`, `[a, b].m`, `(expr).m`, `f(x).m`, `$g.m`) is
    // marked as written instead.
    const bool unnamed_receiver = receiver && !qualifier && !receiver_ends_in_reference(*receiver);
    // `obj.name = v` calls the writer `name=`, which a class declares apart
    // from its reader.
    std::string name(method_text);
    if (receiver) {
      // The parent is null at the root, so that is tested before its kind. The call must be the
      // left side itself: in `x = obj.name` it is the right side and the name stays `name`.
      const TSNode up = ts_node_parent(call);
      const auto left = ts_node_is_null(up) || !kind_is(up, "assignment") ? std::nullopt : child_by_field(up, "left");
      if (left && ts_node_eq(*left, call)) name += '=';
    }
    // The name may have gained a `=`, but the node passed is still the method identifier, so the
    // position is that of the written name.
    ctx.push_ref(std::move(name), receiver ? "method_call" : "call", std::move(qualifier), unnamed_receiver, *method);
  }
  // The names below are class-body macros just when written without a receiver. `Foo.include Bar`
  // ends here with its type and call references, while a bare `include Bar` goes on to mixin_refs
  // as well.
  if (receiver || method_text.empty()) return;

  const std::string_view m = method_text;
  if (m == "public") {
    visibility_call(ctx, call, Visibility::Exported, parent, false);
  } else if (m == "private" || m == "protected") {
    visibility_call(ctx, call, Visibility::File, parent, false);
  } else if (m == "public_class_method") {
    visibility_call(ctx, call, Visibility::Exported, parent, true);
  } else if (m == "private_class_method") {
    visibility_call(ctx, call, Visibility::File, parent, true);
  } else if (m == "attr_reader" || m == "attr_writer" || m == "attr_accessor" || m == "class_attribute") {
    attr_fields(ctx, call, m, parent);
  } else if (m == "alias_method" || m == "delegate") {
    declared_methods(ctx, call, m, parent);
  } else if (m == "include" || m == "extend" || m == "prepend") {
    mixin_refs(ctx, call);
  } else if (m == "require" || m == "require_relative") {
    require_import(ctx, call);
  } else if (m == "has_many" || m == "has_and_belongs_to_many") {
    association_ref(ctx, call, true);
  } else if (m == "has_one" || m == "belongs_to") {
    association_ref(ctx, call, false);
  }
}

void type_refs(ExtractContext& ctx, TSNode node, unsigned depth, bool qualified,
               std::optional<std::string> qualifier) {
  if (depth > kMaxTypeDepth) return;
  if (kind_is(node, "scope_resolution")) {
    const auto scope = child_by_field(node, "scope");
    if (scope) {
      // Leading segments are namespaces, not the type being used, so the flag is off for them. The
      // block ends before the name is visited, which lets the last segment see the caller's
      // setting again.
      ScopedFlag namespace_segment(ctx.in_type_position, false);
      type_refs(ctx, *scope, depth + 1, qualified, qualifier);
    }
    const auto name = child_by_field(node, "name");
    if (!name) return;
    std::optional<std::string> inner;
    if (scope && (kind_is(*scope, "scope_resolution") || kind_is(*scope, "constant"))) {
      const std::string_view t = trim_white_space(ctx.text_of(*scope));
      if (!t.empty()) inner = std::string(t);
    }
    // For `A::B::C` the scope `A::B` is handled first, giving A unqualified and B with qualifier
    // "A"; then C is pushed here with qualifier "A::B". For `::C` there is no scope, so C is
    // marked qualified but carries no qualifier.
    type_refs(ctx, *name, depth + 1, true, std::move(inner));
    return;
  }
  if (kind_is(node, "constant")) {
    const std::string_view t = trim_white_space(ctx.text_of(node));
    if (t.empty()) return;
    ctx.push_ref(std::string(t), "type", std::move(qualifier), qualified, node, ctx.type_ref_roles());
  }
}

void superclass_refs(ExtractContext& ctx, TSNode class_node) {
  const auto superclass = child_by_field(class_node, "superclass");
  if (!superclass) return;
  // A superclass that is an expression, like `Struct.new(:a)`, passes through type_refs without a
  // reference, since that handles constants and scope resolutions alone.
  for (TSNode child : node_named_children(*superclass)) supertype_refs(ctx, child);
}

void assignment_bindings(ExtractContext& ctx, TSNode assignment) {
  const auto left = child_by_field(assignment, "left");
  if (!left) return;
  if (kind_is(*left, "identifier")) {
    const auto right = child_by_field(assignment, "right");
    if (!right) return;
    // Declared outside the branch because push_binding takes a view of it. For `c =
    // Api::Client.new` it holds "Client", tying the variable to its class; other right-hand sides
    // leave it empty and the name is still bound.
    std::optional<std::string> qualifier;
    if (kind_is(*right, "call")) {
      const auto method = child_by_field(*right, "method");
      const auto receiver = child_by_field(*right, "receiver");
      if (method && receiver && ctx.text_of(*method) == "new") qualifier = last_constant_name(ctx, *receiver);
    }
    push_binding(ctx, *left, qualifier);
  } else if (kind_is(*left, "left_assignment_list")) {
    bind_targets(ctx, *left, 0);
  }
}

void bind_targets(ExtractContext& ctx, TSNode node, unsigned depth) {
  if (depth >= kMaxBindDepth) return;
  const std::string_view kind = node_kind(node);
  if (kind == "identifier") {
    push_binding(ctx, node, std::nullopt);
  } else if (kind == "splat_argument" || kind == "rest_assignment" || kind == "left_assignment_list" ||
             kind == "destructured_parameter" || kind == "destructured_left_assignment") {
    // Nested lists are opened one level at a time, so `a, (b, *c) = v` binds a, b and c. Targets
    // such as `@x` or `obj.y` match no kind here and bind no local.
    for (TSNode child : node_named_children(node)) bind_targets(ctx, child, depth + 1);
  }
}

void parameter_bindings(ExtractContext& ctx, TSNode parameters) {
  for (TSNode child : node_named_children(parameters)) {
    const std::string_view kind = node_kind(child);
    if (kind == "identifier" || kind == "destructured_parameter") {
      bind_targets(ctx, child, 0);
    } else if (kind == "splat_parameter" || kind == "block_parameter" || kind == "keyword_parameter" ||
               kind == "optional_parameter" || kind == "hash_splat_parameter") {
      // Going through the name field keeps default values out: `b = other` binds b, not other. An
      // anonymous `*` or `&` has no name and binds nothing.
      if (const auto name = child_by_field(child, "name")) bind_targets(ctx, *name, 0);
    }
  }
}

void variable_access(ExtractContext& ctx, const NodePath& path) {
  std::string_view name = ctx.text_of(path.node);
  std::uint32_t sigils = 0;
  while (!name.empty() && name.front() == '@') {
    name.remove_prefix(1);
    ++sigils;
  }
  if (name.empty()) return;
  Span span = ctx.span(path.node);
  // The sigils are cut from the name, so the span has to start after them too: `@@count` at column
  // 5 is recorded as `count` at column 7.
  span.start_col += sigils;
  const bool write = is_assignment_target(path) || is_multiple_assignment_target(path);
  ctx.push_ref_record(new_access_ref(name, span, write, std::string("self"), false));
}

std::string singularize(std::string_view word) {
  struct Irregular {
    std::string_view plural;
    std::string_view singular;
  };
  static constexpr Irregular kIrregular[] = {
      {"people", "person"},    {"children", "child"}, {"men", "man"},          {"women", "woman"},
      {"mice", "mouse"},       {"geese", "goose"},    {"feet", "foot"},        {"teeth", "tooth"},
      {"statuses", "status"},  {"buses", "bus"},      {"quizzes", "quiz"},     {"indices", "index"},
      {"matrices", "matrix"},  {"vertices", "vertex"}, {"analyses", "analysis"},
  };
  // Whole-word exceptions come before the suffix rules, which would turn "statuses" into "statuse"
  // and "quizzes" into "quizz". The lookup ignores ASCII case and returns the table's lower-case
  // form.
  const std::string lower = platform::ascii_lower(word);
  for (const Irregular& entry : kIrregular) {
    if (lower == entry.plural) return std::string(entry.singular);
  }
  const std::size_t n = word.size();
  // From here the order matters, as the longer endings must be tried before the plain "s":
  // "categories" gives "category", "boxes" gives "box" and not "boxe", "addresses" gives
  // "address".
  if (n > 3 && word.ends_with("ies")) return std::string(word.substr(0, n - 3)) + "y";
  if (n > 3 && (word.ends_with("ches") || word.ends_with("shes"))) return std::string(word.substr(0, n - 2));
  if (word.ends_with("xes")) return std::string(word.substr(0, n - 2));
  if (n > 3 && (word.ends_with("sses") || word.ends_with("zzes"))) return std::string(word.substr(0, n - 2));
  // Must precede the next rule, or a word that is singular already, like "address", would lose its
  // last letter.
  if (word.ends_with("ss")) return std::string(word);
  if (word.ends_with("s")) return std::string(word.substr(0, n - 1));
  return std::string(word);
}

std::string capitalize_first(std::string_view text) {
  std::string out(text);
  // Changes an ASCII letter only, so a name starting with a multi-byte UTF-8 character keeps its
  // bytes. The rest of the text is untouched.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string camelize(std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= word.size()) {
    std::size_t next = word.find('_', pos);
    if (next == std::string_view::npos) next = word.size();
    const std::string_view part = word.substr(pos, next - pos);
    if (!part.empty()) out += capitalize_first(part);
    // Steps past the underscore. After the last part this is word.size() + 1, which ends the loop;
    // an empty word makes one pass and adds nothing, and doubled underscores give an empty part
    // that is skipped.
    pos = next + 1;
  }
  return out;
}

}  // namespace vossik::plugins::ruby
