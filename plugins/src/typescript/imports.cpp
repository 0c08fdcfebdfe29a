// TypeScript/JavaScript module forms: ES imports, re-exports, `require(...)`
// and dynamic `import(...)` (as statements and in declarators, destructured
// or not), and the names a file exports through CommonJS assignments.
#include "typescript/ts_internal.hpp"

namespace vossik::plugins::typescript {

namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

// Takes off as many matching characters as stand at either end: `"./a"` becomes `./a`. The result
// is a view into the same text, so it must not outlive the source.
std::string_view strip_chars(std::string_view text, bool (*strip)(char)) {
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return text;
}

// A `source` child's module text: trimmed, quotes stripped; none when empty.
std::optional<std::string> source_module(TSNode statement, std::string_view source) {
  const TSNode src = field(statement, "source");
  if (is_null(src)) return std::nullopt;
  const std::string_view text = strip_chars(trimmed_text(src, source), is_quote);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Tree-sitter counts rows from zero, while recorded lines start at one.
std::uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

void push_import(ExtractContext& ctx, const std::string& module, std::optional<std::string_view> alias,
                 std::uint32_t line) {
  ExtractedImport imp;
  imp.module = module;
  if (alias) imp.alias = std::string(*alias);
  imp.line = line;
  ctx.push_import_record(std::move(imp));
}

// Alias of an import or export specifier: its `alias` child, else its
// `name`; appended when not empty. Then the import reference of its name.
void specifier_import(ExtractContext& ctx, TSNode specifier, const std::string& module, std::uint32_t line,
                      bool& appended) {
  const TSNode alias = field(specifier, "alias");
  const TSNode name = field(specifier, "name");
  const TSNode bound = is_null(alias) ? name : alias;
  if (!is_null(bound)) {
    const std::string_view text = trimmed_text(bound, ctx.source);
    if (!text.empty()) {
      push_import(ctx, module, text, line);
      appended = true;
      // Notes a real renaming only: b for `a as b`, nothing for `a as a`.
      if (!is_null(alias) && text != trimmed_text(name, ctx.source)) ts_state(ctx).aliased_imports.insert(std::string(text));
    }
  }
  // The reference names what the module exports, so `a as b` gives one to a, not to b.
  if (!is_null(name)) ts_push_import_ref(ctx, name, module);
}

// The first `identifier` child whose trimmed text is not empty.
std::optional<std::string_view> first_identifier_text(TSNode node, std::string_view source) {
  for (TSNode child : node_named_children(node)) {
    if (!is_kind(child, "identifier")) continue;
    const std::string_view text = trimmed_text(child, source);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

bool is_specifier_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Names a CommonJS export-object replacement (`module.exports = <right>`)
// brings in.
void collect_replacement(TSNode right, std::string_view source, ExportNames& names) {
  // `module.exports = class Foo {}` gives Foo, and `{ a, b: c, "d": e, f() {} }` gives a, b, d and
  // f. For a pair the key counts, as that is the name seen from outside; a spread element leaves
  // the text empty and adds nothing.
  const std::string_view kind = node_kind(right);
  if (kind == "class" || kind == "function_expression" || kind == "generator_function") {
    const TSNode name = field(right, "name");
    if (!is_null(name)) {
      const std::string_view text = trimmed_text(name, source);
      if (!text.empty()) names.emplace(text);
    }
    return;
  }
  if (kind != "object") return;
  for (TSNode member : node_named_children(right)) {
    std::string_view text;
    const std::string_view mk = node_kind(member);
    if (mk == "method_definition") {
      text = trimmed_text(field(member, "name"), source);
    } else if (mk == "shorthand_property_identifier") {
      text = trimmed_text(member, source);
    } else if (mk == "pair") {
      text = strip_chars(trimmed_text(field(member, "key"), source), is_quote);
    }
    if (!text.empty()) names.emplace(text);
  }
}

// The names one assignment exports, when it assigns the export object or
// one of its members.
void collect_assignment(TSNode node, std::string_view source, ExportNames& names) {
  const TSNode left = field(node, "left");
  const TSNode right = field(node, "right");
  if (is_null(left) || is_null(right)) return;
  const std::string_view target = trimmed_text(left, source);
  if (target == "module.exports" || target == "exports") {
    collect_replacement(right, source, names);
    return;
  }
  std::string_view rest;
  if (target.starts_with("module.exports.")) {
    // 15 is the length of `module.exports.`, as 8 is that of `exports.` below.
    rest = target.substr(15);
  } else if (target.starts_with("exports.")) {
    rest = target.substr(8);
  } else {
    return;
  }
  // `exports.run = f` exports run; `exports.run.x = 1` leaves `run.x`, which sets a member of an
  // exported value and is dropped.
  if (!rest.empty() && rest.find('.') == std::string_view::npos) names.emplace(rest);
}

}  // namespace

// Records that the name is taken from the module. An empty module or name records nothing, so
// callers need not check first.
void ts_push_import_ref(ExtractContext& ctx, TSNode name, std::string_view module) {
  if (module.empty()) return;
  const std::string_view text = trimmed_text(name, ctx.source);
  if (text.empty()) return;
  ctx.push_ref(std::string(text), "import", std::string(module), true, name);
}

void ts_import_statement(ExtractContext& ctx, TSNode node) {
  // `import x = require("m")` keeps its source on an inner clause: no import.
  const auto module = source_module(node, ctx.source);
  if (!module) return;
  // One import record is made per bound name, all on the line where the statement begins: `import
  // D, { a, b as c } from "m"` gives D, a and c.
  const std::uint32_t line = line_of(node);
  bool appended = false;
  for (TSNode clause : node_named_children(node)) {
    if (!is_kind(clause, "import_clause")) continue;
    for (TSNode part : node_named_children(clause)) {
      const std::string_view kind = node_kind(part);
      if (kind == "identifier") {
        const std::string_view text = trimmed_text(part, ctx.source);
        if (!text.empty()) {
          push_import(ctx, *module, text, line);
          appended = true;
        }
      } else if (kind == "named_imports") {
        for (TSNode spec : node_named_children(part)) {
          if (is_kind(spec, "import_specifier")) specifier_import(ctx, spec, *module, line, appended);
        }
      } else if (kind == "namespace_import") {
        if (const auto alias = first_identifier_text(part, ctx.source)) {
          auto& known = ts_state(ctx).namespace_imports;
          auto [it, fresh] = known.emplace(std::string(*alias), std::string(*module));
          // The same alias for two different modules is ambiguous, so its entry is emptied but
          // kept: a third import cannot fill it again, and ts_rewrite_namespace_calls skips it.
          if (!fresh && it->second != std::optional<std::string>(std::string(*module))) it->second.reset();
          push_import(ctx, *module, *alias, line);
          appended = true;
        }
      }
    }
  }
  // `import "m"` and `import {} from "m"` bind no name, yet the file depends on the module, so one
  // record without an alias is made.
  if (!appended) push_import(ctx, *module, std::nullopt, line);
}

// `export { a as b } from "m"` records b and a reference to a, `export * as ns from "m"` records
// ns, and `export * from "m"` makes a record without an alias. Without a source the statement
// exports local names, which collect_listed_exports reads.
void ts_export_from(ExtractContext& ctx, TSNode node) {
  const auto module = source_module(node, ctx.source);
  if (!module) return;
  const std::uint32_t line = line_of(node);
  bool appended = false;
  for (TSNode part : node_named_children(node)) {
    const std::string_view kind = node_kind(part);
    if (kind == "namespace_export") {
      if (const auto alias = first_identifier_text(part, ctx.source)) {
        push_import(ctx, *module, *alias, line);
        appended = true;
      }
    } else if (kind == "export_clause") {
      for (TSNode spec : node_named_children(part)) {
        if (is_kind(spec, "export_specifier")) specifier_import(ctx, spec, *module, line, appended);
      }
    }
  }
  if (!appended) push_import(ctx, *module, std::nullopt, line);
}

// Looks through the wrappers around a load: `(await import("./m")).run` goes from the member
// access to the parentheses, the await and the call, giving `./m`. Other calls give none.
std::optional<std::string> ts_module_specifier(TSNode node, std::string_view source, unsigned depth) {
  if (depth > kMaxWalkDepth || is_null(node)) return std::nullopt;
  const std::string_view kind = node_kind(node);
  if (kind == "call_expression") {
    const TSNode fn = field(node, "function");
    const bool matches =
        is_kind(fn, "import") || (is_kind(fn, "identifier") && trimmed_text(fn, source) == "require");
    if (!matches) return std::nullopt;
    const TSNode args = field(node, "arguments");
    if (is_null(args)) return std::nullopt;
    for (TSNode arg : node_named_children(args)) {
      if (!is_kind(arg, "string") && !is_kind(arg, "template_string")) continue;
      const std::string_view text = strip_chars(trimmed_text(arg, source), is_specifier_quote);
      // The first string argument decides. A template with `${` in it gets its value at run time,
      // so it names no module here.
      if (text.empty() || text.find("${") != std::string_view::npos) return std::nullopt;
      return std::string(text);
    }
    return std::nullopt;
  }
  if (kind == "await_expression" || kind == "non_null_expression" || kind == "parenthesized_expression") {
    for (TSNode child : node_named_children(node)) {
      if (auto m = ts_module_specifier(child, source, depth + 1)) return m;
    }
    return std::nullopt;
  }
  if (kind == "member_expression") return ts_module_specifier(field(node, "object"), source, depth + 1);
  return std::nullopt;
}

// Climbs over `await` and parentheses: `await import("m");` counts, `const x = require("m")` does
// not, which keeps ts_statement_call_import from recording what ts_declarator_imports records.
bool ts_is_statement_call(const NodePath& call) {
  for (const NodePath* p = call.parent; p != nullptr; p = p->parent) {
    const std::string_view kind = p->kind();
    if (kind == "await_expression" || kind == "parenthesized_expression") continue;
    return kind == "expression_statement";
  }
  return false;
}

void ts_statement_call_import(ExtractContext& ctx, const NodePath& call) {
  if (!ts_is_statement_call(call)) return;
  if (auto module = ts_module_specifier(call.node, ctx.source, 0)) {
    push_import(ctx, *module, std::nullopt, line_of(call.node));
  }
}

// Returns whether a name was recorded. `const { a, b: { c }, ...rest } = require("m")` records a,
// c and rest as aliases, and references to a, b and c.
bool ts_require_pattern_imports(ExtractContext& ctx, TSNode pattern, const std::string& module,
                                std::uint32_t line, unsigned depth) {
  if (depth > kMaxWalkDepth || is_null(pattern)) return false;
  auto bind = [&](TSNode n) {
    const std::string_view text = trimmed_text(n, ctx.source);
    if (text.empty()) return false;
    push_import(ctx, module, text, line);
    return true;
  };
  const std::string_view kind = node_kind(pattern);
  if (kind == "identifier") return bind(pattern);
  if (kind == "shorthand_property_identifier_pattern") {
    const bool bound = bind(pattern);
    ts_push_import_ref(ctx, pattern, module);
    return bound;
  }
  if (kind == "pair_pattern") {
    if (const TSNode key = field(pattern, "key"); !is_null(key)) ts_push_import_ref(ctx, key, module);
    // The key belongs to the module and the value to this file: `{ b: x }` refers to b and binds
    // x.
    return ts_require_pattern_imports(ctx, field(pattern, "value"), module, line, depth + 1);
  }
  if (kind == "rest_pattern" || kind == "array_pattern" || kind == "object_pattern") {
    bool any = false;
    for (TSNode child : node_named_children(pattern)) {
      // The call stands before `|| any` so that it runs for each child; the other way round, the
      // first bound name would keep the rest from being recorded.
      any = ts_require_pattern_imports(ctx, child, module, line, depth + 1) || any;
    }
    return any;
  }
  if (kind == "assignment_pattern" || kind == "object_assignment_pattern") {
    return ts_require_pattern_imports(ctx, field(pattern, "left"), module, line, depth + 1);
  }
  return false;
}

// Several loads may share one statement, so each declarator has its own module and line. A pattern
// that binds nothing, as `{}`, still leaves a record without an alias.
void ts_declarator_imports(ExtractContext& ctx, TSNode declaration) {
  for (TSNode declarator : node_named_children(declaration)) {
    if (!is_kind(declarator, "variable_declarator")) continue;
    const TSNode value = field(declarator, "value");
    if (is_null(value)) continue;
    const auto module = ts_module_specifier(value, ctx.source, 0);
    if (!module) continue;
    const TSNode name = field(declarator, "name");
    if (is_null(name)) continue;
    const std::uint32_t line = line_of(declarator);
    if (!ts_require_pattern_imports(ctx, name, *module, line, 0)) {
      push_import(ctx, *module, std::nullopt, line);
    }
  }
}

// Gathers names from assignments at any depth. `exports.a = exports.b = f` gives a and b, because
// the walk goes on into the right side.
ExportNames collect_commonjs_exports(TSNode root, std::string_view source) {
  ExportNames names;
  if (is_null(root)) return names;
  // One cursor over the whole tree: the cursor keeps the way down itself,
  // so the pass needs no recursion and no per-node child lists.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_named(node) && is_kind(node, "assignment_expression")) {
      collect_assignment(node, source, names);
    }
    // Goes down first; from a leaf it climbs until some ancestor has a next sibling. When no
    // parent is left, the cursor is back at the root and the walk ends.
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return names;
}

// Gathers local names that a statement exports without declaring them, as Foo in `export default
// Foo`. `export class A {}` adds nothing here; ts_visibility sees the `export` above it.
void collect_listed_exports(TSNode node, std::string_view source, ExportNames& names) {
  // `export { A } from "m"` names another module's A, not this file's.
  if (!is_null(field(node, "source"))) return;
  if (const TSNode value = field(node, "value"); is_kind(value, "identifier")) {
    const std::string_view text = trimmed_text(value, source);
    if (!text.empty()) names.emplace(text);
    return;
  }
  for (TSNode part : node_named_children(node)) {
    if (!is_kind(part, "export_clause")) continue;
    for (TSNode spec : node_named_children(part)) {
      if (!is_kind(spec, "export_specifier")) continue;
      // A quoted name (`export { "a-b" as c }`) is no local binding.
      const TSNode name = field(spec, "name");
      if (!is_kind(name, "identifier")) continue;
      // The local name is kept, not the alias: for `export { A as B }` the lookup in ts_visibility
      // asks for A.
      const std::string_view text = trimmed_text(name, source);
      if (!text.empty()) names.emplace(text);
    }
  }
}

// After `import * as m from "x"`, the walk's method call `m.run()` is really a call of a module's
// function, so its kind becomes "call" and it is marked qualified. The qualifier keeps the alias
// m.
void ts_rewrite_namespace_calls(ExtractContext& ctx) {
  const auto& aliases = ts_state(ctx).namespace_imports;
  if (aliases.empty()) return;
  const NameSet taken = declared_or_bound_names(ctx);
  for (ExtractedRef& r : ctx.refs) {
    if (r.kind != "method_call" || r.qualified || !r.qualifier) continue;
    auto it = aliases.find(*r.qualifier);
    // Left alone when the qualifier is no namespace alias, when the alias was emptied as
    // ambiguous, or when the file also declares or binds the name, since it may then mean
    // something else.
    if (it == aliases.end() || !it->second || taken.contains(it->first)) continue;
    r.kind = "call";
    r.qualified = true;
  }
}

// Drops the qualifier of a type name such as `NS.Item` when NS is not an imported name. Only type
// references at the positions noted in qualified_type_names are touched.
void ts_settle_qualified_type_names(ExtractContext& ctx) {
  const auto& at = ts_state(ctx).qualified_type_names;
  if (at.empty()) return;
  NameSet imported;
  for (const ExtractedImport& imp : ctx.imports) {
    if (imp.alias) imported.emplace(*imp.alias);
  }
  for (ExtractedRef& r : ctx.refs) {
    if (r.kind != "type" || !r.qualified || !r.qualifier || !at.contains({r.start_line, r.start_col})) continue;
    // `A.B` gives A; without a dot, find returns npos and substr keeps the whole qualifier.
    const std::string_view head = std::string_view(*r.qualifier).substr(0, r.qualifier->find('.'));
    if (imported.contains(head)) continue;
    r.qualifier.reset();
    r.qualified = false;
  }
}

}  // namespace vossik::plugins::typescript
