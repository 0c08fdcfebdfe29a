// Python imports: import records, "import" references for from-imported
// names, and the rewrite of calls through module aliases (`np.zeros()` after
// `import numpy as np` is a call qualified by "numpy").
#include <unordered_map>

#include "python/extractor_internal.hpp"
#include "python/py_nodes_internal.hpp"
#include "core/python_syntax_internal.hpp"

namespace vossik::plugins::python {

namespace {

std::uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

// Builds the record for one `name as alias` clause. `prefix` is empty for a plain import and holds
// the module text for a from-import. `line` is the statement's, so the clauses of an import spread
// over several lines share it. Without a name field there is no record.
std::optional<ExtractedImport> python_aliased_import(std::string_view source, TSNode node,
                                                     std::string_view prefix, std::uint32_t line) {
  const TSNode name = field(node, "name");
  if (is_null(name)) return std::nullopt;
  ExtractedImport imp;
  imp.module = python_join_qualified(prefix, text_or_empty(name, source));
  const TSNode alias = field(node, "alias");
  const std::string_view alias_text = text_or_empty(alias, source);
  if (!alias_text.empty()) imp.alias = std::string(alias_text);
  imp.line = line;
  return imp;
}

// A module text names a container when it holds a letter, digit or "_".
// Grammar-valid module names hold only identifier characters and dots, so a
// non-ASCII byte there belongs to an identifier and the name has a letter.
bool names_container(std::string_view prefix) {
  for (unsigned char c : prefix) {
    if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        c >= 0x80) {
      return true;
    }
  }
  return false;
}

// A prefix of dots alone, as in `from . import x`, names no container and gives no reference,
// while `.pkg` passes.
void python_push_import_ref(ExtractContext& ctx, TSNode name_node, std::string_view prefix) {
  if (!names_container(prefix)) return;
  const std::string_view name = trim_white_space(text_or_empty(name_node, ctx.source));
  if (name.empty()) return;
  ctx.push_ref(std::string(name), "import", std::string(prefix), true, name_node);
}

}  // namespace

void python_import_statement(ExtractContext& ctx, TSNode node) {
  const std::uint32_t line = line_of(node);
  PythonState& st = py_state(ctx);
  for (TSNode c : node_named_children(node)) {
    if (kind_is(c, "aliased_import")) {
      std::optional<ExtractedImport> imp = python_aliased_import(ctx.source, c, "", line);
      if (!imp) continue;
      // Has to come before the record is moved away below; python_rewrite_module_calls reads these
      // pairs later.
      if (imp->alias) st.import_bindings.emplace_back(*imp->alias, imp->module);
      ctx.push_import_record(std::move(*imp));
    } else if (kind_is(c, "dotted_name")) {
      const std::string_view t = text_or_empty(c, ctx.source);
      // `import os.path` binds only `os` in Python, so the record keeps module `os.path` with
      // alias `os`, and the binding maps `os` to itself. For `import os` the head equals the whole
      // text and no alias is set.
      const std::string_view head = t.substr(0, t.find('.'));
      ExtractedImport imp;
      imp.module = std::string(t);
      if (!head.empty() && head != t) imp.alias = std::string(head);
      imp.line = line;
      if (!head.empty()) st.import_bindings.emplace_back(std::string(head), std::string(head));
      ctx.push_import_record(std::move(imp));
    }
  }
}

// A given `fixed_module` wins over the statement's own module field. Nothing is added to
// import_bindings here, so from-imported names supply no alias to python_rewrite_module_calls.
void python_from_import(ExtractContext& ctx, TSNode node, std::optional<std::string_view> fixed_module) {
  const std::uint32_t line = line_of(node);
  const TSNode module_name = field(node, "module_name");
  std::string prefix;
  if (fixed_module) {
    prefix = std::string(*fixed_module);
  } else if (!is_null(module_name)) {
    prefix = std::string(text_or_empty(module_name, ctx.source));
  }
  for (TSNode c : node_named_children(node)) {
    // The module is a named child too, and as a dotted_name it would be taken for an imported
    // name. Comparing byte ranges instead of text keeps the second `a` of `from a import a`.
    if (!is_null(module_name) && ts_node_start_byte(c) == ts_node_start_byte(module_name) &&
        ts_node_end_byte(c) == ts_node_end_byte(module_name)) {
      continue;
    }
    const std::string_view k = node_kind(c);
    if (k == "identifier" || k == "dotted_name") {
      ExtractedImport imp;
      imp.module = python_join_qualified(prefix, text_or_empty(c, ctx.source));
      imp.line = line;
      ctx.push_import_record(std::move(imp));
      python_push_import_ref(ctx, c, prefix);
    } else if (k == "aliased_import") {
      if (std::optional<ExtractedImport> imp = python_aliased_import(ctx.source, c, prefix, line)) {
        ctx.push_import_record(std::move(*imp));
      }
      // The reference carries the original name, not the alias: `from m import f as g` refers to
      // `f` in `m`.
      const TSNode name = field(c, "name");
      if (!is_null(name)) python_push_import_ref(ctx, name, prefix);
    } else if (k == "wildcard_import") {
      ExtractedImport imp;
      imp.module = python_join_qualified(prefix, "*");
      imp.line = line;
      ctx.push_import_record(std::move(imp));
    }
  }
}

// Edits ctx.refs in place, so it has to run once the references and import bindings have been
// gathered.
void python_rewrite_module_calls(ExtractContext& ctx) {
  PythonState& st = py_state(ctx);
  if (st.import_bindings.empty()) return;

  const NameSet taken = declared_or_bound_names(ctx);

  // Local name -> module path; none once two different modules claim it.
  std::unordered_map<std::string, std::optional<std::string>, NameHash, std::equal_to<>> aliases;
  for (const auto& [name, module] : st.import_bindings) {
    auto it = aliases.find(name);
    if (it == aliases.end()) {
      aliases.emplace(name, module);
    } else if (it->second && *it->second != module) {
      // The emptied entry stays in the map, so a third import of the same name cannot claim it
      // again.
      it->second.reset();
    }
  }

  for (ExtractedRef& r : ctx.refs) {
    // python_call_rule gives `os.path.join()` no qualifier, because its object is not a plain
    // identifier, so such a call stays as it is.
    if (r.kind != "method_call" || r.qualified || !r.qualifier) continue;
    auto it = aliases.find(*r.qualifier);
    if (it == aliases.end() || !it->second || taken.contains(it->first)) continue;
    r.kind = "call";
    r.qualified = true;
    r.qualifier = *it->second;
  }
}

}  // namespace vossik::plugins::python
