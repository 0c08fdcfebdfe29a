/*
 * Builds a table of Python scopes from a syntax tree and answers whether a name at a byte offset
 * is bound locally. One walk creates the scopes, notes where each name is bound and records which
 * byte ranges belong to which scope. finish() then flattens the nested ranges into a sorted list
 * of offsets, which scope_at searches. A lookup starts at the scope found there and climbs the
 * parent links, following Python's rules for class bodies, `global`, `nonlocal` and imports. The
 * walk must be complete before any lookup, because a binding late in a function counts for its
 * whole body.
 */
#include "python/scope.hpp"

#include <algorithm>
#include <limits>

#include "python/py_nodes.hpp"
#include "core/python_syntax_internal.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::plugins::python {

namespace {

// Limits the recursion of bind_targets. Targets nested deeper are left out, whereas passing
// kMaxWalkDepth discards the whole table.
constexpr unsigned kMaxBindDepth = 8;

// A half-open byte range whose names are looked up from `scope`. Ranges nest or lie apart but do
// not partly overlap, which the sweep in finish() relies on.
struct ScopeRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint32_t scope = 0;
};

// Scopes refer to each other by index into scopes_, with 0 for the module. new_scope may
// reallocate that vector, so a reference to an element must not be held across a call that can
// create a scope.
class ScopeBuilder {
 public:
  explicit ScopeBuilder(std::string_view source) : source_(source) {
    scopes_.emplace_back();  // the module
  }

  void visit_children(const NodePath& path, std::uint32_t scope, unsigned depth);
  PythonScopeTable finish();
  bool depth_exceeded() const { return depth_exceeded_; }

 private:
  void visit(const NodePath& path, std::uint32_t scope, unsigned depth);

  std::uint32_t new_scope(PythonScopeKind kind, std::uint32_t parent) {
    PythonScope s;
    s.parent = parent;
    s.kind = kind;
    scopes_.push_back(std::move(s));
    return static_cast<std::uint32_t>(scopes_.size() - 1);
  }
  // The range may run from one node to another: type parameters open a range that lasts to the end
  // of their owner.
  void record(TSNode from, TSNode to, std::uint32_t scope) {
    regions_.push_back({ts_node_start_byte(from), ts_node_end_byte(to), scope});
  }
  bool is_class(std::uint32_t scope) const { return scopes_[scope].kind == PythonScopeKind::Class; }

  void bind_name(std::uint32_t scope, TSNode node, std::uint64_t offset);
  void bind_capture(std::uint32_t scope, TSNode node, std::uint64_t offset);
  void bind_targets(TSNode node, std::uint32_t scope, std::uint64_t offset, unsigned depth);
  void bind_parameters(const NodePath& parameters, std::uint32_t function_scope,
                       std::uint32_t default_scope, std::uint32_t annotation_scope, unsigned depth);
  std::uint32_t walrus_target_scope(std::uint32_t scope) const;
  void add_names(TSNode statement, NameSet& into);

  void enter_lambda(const NodePath& path, std::uint32_t scope, unsigned depth);
  void enter_function(const NodePath& path, std::uint32_t scope, unsigned depth);
  void enter_class(const NodePath& path, std::uint32_t scope, unsigned depth);
  void enter_comprehension(const NodePath& path, std::uint32_t scope, unsigned depth);
  std::uint32_t enter_type_params(TSNode type_params, const NodePath& owner, std::uint32_t scope,
                                  unsigned depth);
  void scope_type_alias(const NodePath& path, std::uint32_t scope, unsigned depth);
  bool is_pytest_function(const NodePath& function) const;
  void apply_parametrize(const NodePath& function, std::uint32_t function_scope);

  std::string_view source_;
  std::vector<PythonScope> scopes_;
  std::vector<ScopeRegion> regions_;
  bool depth_exceeded_ = false;
};

void ScopeBuilder::visit_children(const NodePath& path, std::uint32_t scope, unsigned depth) {
  for_each_child(path, [&](const NodePath& child) {
    if (ts_node_is_named(child.node)) visit(child, scope, depth + 1);
  });
}

void ScopeBuilder::visit(const NodePath& path, std::uint32_t scope, unsigned depth) {
  // A partial table would give wrong answers for the part not walked, so the flag makes
  // build_python_scopes return none.
  if (depth > kMaxWalkDepth) {
    depth_exceeded_ = true;
    return;
  }
  const TSNode node = path.node;
  // Most bindings take effect where their statement ends. The offset matters only in class bodies,
  // where python_is_locally_bound compares it with the place of use.
  const std::uint64_t end = ts_node_end_byte(node);
  const std::string_view kind = node_kind(node);

  if (kind == "lambda") return enter_lambda(path, scope, depth);
  if (kind == "function_definition") return enter_function(path, scope, depth);
  if (kind == "class_definition") return enter_class(path, scope, depth);
  if (kind == "list_comprehension" || kind == "set_comprehension" ||
      kind == "dictionary_comprehension" || kind == "generator_expression") {
    return enter_comprehension(path, scope, depth);
  }
  if (kind == "type_alias_statement") return scope_type_alias(path, scope, depth);

  if (kind == "assignment") {
    // A bare annotation in a class body declares, it does not bind.
    if (!(is_null(field(node, "right")) && is_class(scope))) {
      bind_targets(field(node, "left"), scope, end, 0);
    }
  } else if (kind == "augmented_assignment") {
    bind_targets(field(node, "left"), scope, end, 0);
  } else if (kind == "for_statement") {
    const TSNode body = field(node, "body");
    // The loop target has its value once the body begins, so uses inside the body of a class-level
    // loop already find it.
    bind_targets(field(node, "left"), scope, is_null(body) ? end : ts_node_start_byte(body), 0);
  } else if (kind == "except_clause") {
    bind_targets(field(node, "alias"), scope, end, 0);
  } else if (kind == "as_pattern") {
    const TSNode alias = field(node, "alias");
    if (!is_null(alias)) {
      bind_targets(alias, scope, end, 0);
    } else {
      // `case ... as name` carries the name as a trailing identifier.
      const TSNode last = last_named(node);
      if (is_kind(last, "identifier")) bind_capture(scope, last, end);
    }
  } else if (kind == "named_expression") {
    bind_name(walrus_target_scope(scope), field(node, "name"), end);
  } else if (kind == "delete_statement") {
    // `del x` makes `x` a local name of a function, but in a class body it gives the name no
    // value, so it does not count as a binding there.
    if (!is_class(scope)) {
      for (TSNode c : node_named_children(node)) bind_targets(c, scope, end, 0);
    }
  } else if (kind == "splat_pattern") {
    bind_capture(scope, first_named(node), end);
    return;
  } else if (kind == "dotted_name") {
    const std::optional<TSNode> parent = path.parent_node();
    // A single name in a pattern, as in `case x:`, captures the subject. `case Color.RED:` has two
    // parts and only reads a value, so it binds nothing.
    if (parent && (kind_is(*parent, "case_pattern") || kind_is(*parent, "keyword_pattern")) &&
        ts_node_named_child_count(node) == 1) {
      bind_capture(scope, first_named(node), end);
    }
    return;
  } else if (kind == "global_statement") {
    for (TSNode c : node_named_children(node)) {
      if (kind_is(c, "identifier")) {
        std::string_view t = text_or_empty(c, source_);
        // Kept apart from the bindings: the lookup stops at a global name even if the same scope
        // also assigns to it.
        if (!t.empty()) scopes_[scope].globals.emplace(t);
      }
    }
    return;
  } else if (kind == "nonlocal_statement") {
    for (TSNode c : node_named_children(node)) {
      if (kind_is(c, "identifier")) {
        std::string_view t = text_or_empty(c, source_);
        if (!t.empty()) scopes_[scope].nonlocals.emplace(t);
      }
    }
    return;
  } else if (kind == "import_statement" || kind == "import_from_statement" ||
             kind == "future_import_statement") {
    // Imported names are stored separately so that the lookup can end at them without reporting a
    // local binding.
    add_names(node, scopes_[scope].imported);
    return;
  }
  // Statements handled above without a return get here as well, because their expressions may hold
  // lambdas, comprehensions or further bindings.
  visit_children(path, scope, depth);
}

void ScopeBuilder::add_names(TSNode statement, NameSet& into) {
  for (std::string& name : python_import_names(statement, source_)) into.insert(std::move(name));
}

// Keeps the smallest offset at which the name is bound in the scope: bindings at 40 and then at 12
// leave 12. Nodes other than identifiers are ignored.
void ScopeBuilder::bind_name(std::uint32_t scope, TSNode node, std::uint64_t offset) {
  if (!is_kind(node, "identifier")) return;
  const std::string_view name = text_or_empty(node, source_);
  if (name.empty()) return;
  NameOffsets& b = scopes_[scope].bindings;
  auto it = b.find(name);
  if (it == b.end()) {
    b.emplace(std::string(name), offset);
  } else if (offset < it->second) {
    it->second = offset;
  }
}

void ScopeBuilder::bind_capture(std::uint32_t scope, TSNode node, std::uint64_t offset) {
  if (is_null(node)) return;
  if (text_or_empty(node, source_) == "_") return;  // the match wildcard
  bind_name(scope, node, offset);
}

// python_collect_targets unpacks the target, and containers that remain in its result are opened
// here by recursion. Only identifiers bind, so `obj.x = 1` and `a[0] = 1` add no name.
void ScopeBuilder::bind_targets(TSNode node, std::uint32_t scope, std::uint64_t offset,
                                unsigned depth) {
  if (is_null(node) || depth > kMaxBindDepth) return;
  std::vector<TSNode> targets;
  python_collect_targets(node, true, 0, targets);
  for (TSNode t : targets) {
    const std::string_view k = node_kind(t);
    if (k == "list" || k == "tuple" || k == "list_splat" || k == "expression_list" ||
        k == "as_pattern_target" || k == "parenthesized_expression") {
      for (TSNode c : node_named_children(t)) bind_targets(c, scope, offset, depth + 1);
    } else if (k == "identifier") {
      bind_name(scope, t, offset);
    }
  }
}

// `[y := f(x) for x in xs]` binds `y` outside the comprehension. With nested comprehensions the
// loop climbs until it reaches a scope of another kind.
std::uint32_t ScopeBuilder::walrus_target_scope(std::uint32_t scope) const {
  while (scopes_[scope].kind == PythonScopeKind::Comprehension && scopes_[scope].parent) {
    scope = *scopes_[scope].parent;
  }
  return scope;
}

// Parameters are bound at offset 0, since they hold from the start of the function. The three
// scopes differ because `def f[T](a: T = x)` binds `a` in the function, reads `x` where the def
// stands and finds `T` in the type-parameter scope.
void ScopeBuilder::bind_parameters(const NodePath& parameters, std::uint32_t function_scope,
                                   std::uint32_t default_scope, std::uint32_t annotation_scope,
                                   unsigned depth) {
  for_each_child(parameters, [&](const NodePath& cp) {
    const TSNode c = cp.node;
    if (!ts_node_is_named(c)) return;
    const std::string_view k = node_kind(c);
    if (k == "identifier" || k == "tuple_pattern" || k == "list_splat_pattern" ||
        k == "dictionary_splat_pattern") {
      bind_targets(c, function_scope, 0, 0);
    } else if (k == "default_parameter" || k == "typed_default_parameter") {
      bind_targets(field(c, "name"), function_scope, 0, 0);
    } else if (k == "typed_parameter") {
      // The first matching child is the parameter's name; going on could bind a later child that
      // belongs to the annotation.
      for (TSNode n : node_named_children(c)) {
        const std::string_view nk = node_kind(n);
        if (nk == "identifier" || nk == "list_splat_pattern" || nk == "dictionary_splat_pattern") {
          bind_targets(n, function_scope, 0, 0);
          break;
        }
      }
    }
    // Defaults are evaluated where the def stands, annotations in the
    // type-parameter scope (or there too).
    const TSNode value = field(c, "value");
    if (!is_null(value)) {
      // With type parameters the default lies inside their range, so it needs a range of its own
      // to lead back to the enclosing scope.
      record(value, value, default_scope);
      visit(NodePath(value, &cp), default_scope, depth + 1);
    }
    const TSNode type = field(c, "type");
    if (!is_null(type)) visit(NodePath(type, &cp), annotation_scope, depth + 1);
  });
}

// Only the body gets the lambda's scope. Defaults are read in the enclosing scope, which also
// stands in for the annotation scope.
void ScopeBuilder::enter_lambda(const NodePath& path, std::uint32_t scope, unsigned depth) {
  const std::uint32_t lambda = new_scope(PythonScopeKind::Function, scope);
  const TSNode params = field(path.node, "parameters");
  if (!is_null(params)) {
    bind_parameters(NodePath(params, &path), lambda, scope, scope, depth);
  }
  const TSNode body = field(path.node, "body");
  if (!is_null(body)) {
    record(body, body, lambda);
    visit(NodePath(body, &path), lambda, depth + 1);
  }
}

// Returns the scope in which the rest of the definition is to be read: a new one holding the type
// parameters, or `scope` itself when there are none. The new range reaches to the owner's end and
// so covers parameters, bases and body.
std::uint32_t ScopeBuilder::enter_type_params(TSNode type_params, const NodePath& owner,
                                              std::uint32_t scope, unsigned depth) {
  if (is_null(type_params)) return scope;
  const std::uint32_t t = new_scope(PythonScopeKind::Annotation, scope);
  record(type_params, owner.node, t);
  const NodePath tp_path(type_params, &owner);
  for_each_child(tp_path, [&](const NodePath& cp) {
    if (!ts_node_is_named(cp.node)) return;
    TSNode n = cp.node;
    // The name sits under wrapper nodes: for `T: int` the steps go through type, constrained_type
    // and type to the identifier. If no identifier is reached, bind_name does nothing.
    for (int i = 0; i < 4; ++i) {
      const std::string_view k = node_kind(n);
      if ((k == "type" || k == "splat_type" || k == "constrained_type") &&
          ts_node_named_child_count(n) > 0) {
        n = first_named(n);
      } else {
        break;
      }
    }
    bind_name(t, n, 0);
    visit(cp, t, depth + 1);
  });
  return t;
}

void ScopeBuilder::enter_class(const NodePath& path, std::uint32_t scope, unsigned depth) {
  const TSNode node = path.node;
  // The name is bound from the end of the definition, so in an enclosing class body an earlier use
  // of it looks further out.
  bind_name(scope, field(node, "name"), ts_node_end_byte(node));
  const std::uint32_t t = enter_type_params(field(node, "type_parameters"), path, scope, depth);
  const TSNode supers = field(node, "superclasses");
  if (!is_null(supers)) visit(NodePath(supers, &path), t, depth + 1);
  const TSNode body = field(node, "body");
  if (!is_null(body)) {
    const std::uint32_t c = new_scope(PythonScopeKind::Class, t);
    record(body, body, c);
    visit_children(NodePath(body, &path), c, depth);
  }
}

void ScopeBuilder::enter_function(const NodePath& path, std::uint32_t scope, unsigned depth) {
  const TSNode node = path.node;
  bind_name(scope, field(node, "name"), ts_node_end_byte(node));
  const std::uint32_t t = enter_type_params(field(node, "type_parameters"), path, scope, depth);
  const std::uint32_t f = new_scope(PythonScopeKind::Function, t);
  const TSNode params = field(node, "parameters");
  if (!is_null(params)) bind_parameters(NodePath(params, &path), f, scope, t, depth);

  // At this point the function's bindings hold its parameters alone. The copy has to be made
  // before the body is visited, or local variables would pass for fixture parameters.
  for (const auto& [name, offset] : scopes_[f].bindings) {
    (void)offset;
    scopes_[f].fixture_params.insert(name);
  }
  if (is_pytest_function(path)) {
    scopes_[f].is_pytest_function = true;
    apply_parametrize(path, f);
  }

  const TSNode ret = field(node, "return_type");
  if (!is_null(ret)) visit(NodePath(ret, &path), t, depth + 1);
  const TSNode body = field(node, "body");
  if (!is_null(body)) {
    record(body, body, f);
    visit_children(NodePath(body, &path), f, depth);
  }
}

// The node that stands in the enclosing block for a definition: its
// decorated_definition when it has one.
const NodePath* definition_holder(const NodePath& definition) {
  if (definition.parent != nullptr && kind_is(definition.parent->node, "decorated_definition")) {
    return definition.parent;
  }
  return &definition;
}

// Accepts a fixture, or a `test_` function that stands directly in the module or in the block of a
// test class. Decorators add a node between function and block, which definition_holder steps
// over.
bool ScopeBuilder::is_pytest_function(const NodePath& function) const {
  if (python_pytest_fixture(function, source_)) return true;
  const std::string_view name = text_or_empty(field(function.node, "name"), source_);
  if (name.size() < 5 || name.substr(0, 5) != "test_") return false;
  const NodePath* w = definition_holder(function);
  const NodePath* holder_parent = w->parent;
  if (holder_parent == nullptr) return false;
  if (kind_is(holder_parent->node, "module")) return true;
  return kind_is(holder_parent->node, "block") && holder_parent->parent != nullptr &&
         python_is_test_class(*holder_parent->parent, source_);
}

// Drops the parameters that get their value straight from a parametrize mark and so are not
// fixtures. With `@pytest.mark.parametrize("x", [1, 2])` on `def test_a(x, db)`, only `db` stays.
void ScopeBuilder::apply_parametrize(const NodePath& function, std::uint32_t function_scope) {
  std::vector<TSNode> decorators = python_decorators(function);
  const NodePath* w = definition_holder(function);
  if (w->parent != nullptr && kind_is(w->parent->node, "block") && w->parent->parent != nullptr &&
      kind_is(w->parent->parent->node, "class_definition")) {
    // Class-level marks apply to every method.
    for (TSNode d : python_decorators(*w->parent->parent)) decorators.push_back(d);
  }

  NameSet& fixture_params = scopes_[function_scope].fixture_params;
  NameSet excluded;
  // When a mark's names cannot be read, it is unknown which parameters it fills, so none is
  // reported as a fixture.
  const auto give_up = [&] { fixture_params.clear(); };

  for (TSNode d : decorators) {
    const TSNode e = first_named(d);
    if (!is_kind(e, "call")) continue;
    const TSNode callee = field(e, "function");
    if (!is_kind(callee, "attribute")) continue;
    if (text_or_empty(field(callee, "attribute"), source_) != "parametrize") continue;
    const std::string_view object = text_or_empty(field(callee, "object"), source_);
    if (object != "mark" && object != "pytest.mark") continue;

    const TSNode args = field(e, "arguments");
    if (is_null(args)) return give_up();

    TSNode argnames{};
    bool all_indirect = false;
    NameSet indirect;
    std::uint32_t number = 0;
    for (TSNode a : node_named_children(args)) {
      const std::uint32_t this_number = number++;
      if (kind_is(a, "keyword_argument")) {
        const std::string_view key = text_or_empty(field(a, "name"), source_);
        if (key == "argnames") {
          argnames = field(a, "value");
        } else if (key == "indirect") {
          const TSNode value = field(a, "value");
          if (is_null(value)) return give_up();
          const std::string_view v = text_or_empty(value, source_);
          indirect.clear();
          all_indirect = false;
          // `indirect=True` sends every value of this mark through a fixture, `False` sends none,
          // and a list names the parameters concerned. Those parameters remain fixtures.
          if (v == "True") {
            all_indirect = true;
          } else if (v != "False") {
            std::optional<NameSet> names = python_parametrize_names(value, source_);
            if (!names) return give_up();
            indirect = std::move(*names);
          }
        }
      } else if (this_number == 0) {
        argnames = a;
      }
    }
    if (is_null(argnames)) return give_up();
    std::optional<NameSet> names = python_parametrize_names(argnames, source_);
    if (!names) return give_up();
    if (!all_indirect) {
      for (const std::string& n : *names) {
        if (!indirect.contains(n)) excluded.insert(n);
      }
    }
  }
  // Exclusions are gathered over all marks first, so a parameter named by any one of them without
  // indirect is removed.
  for (const std::string& n : excluded) fixture_params.erase(n);
}

// The whole expression is recorded as one range, from which the first iterable is taken out again
// below. In `[x for x in x]` the last `x` is therefore looked up outside.
void ScopeBuilder::enter_comprehension(const NodePath& path, std::uint32_t scope, unsigned depth) {
  const std::uint32_t c = new_scope(PythonScopeKind::Comprehension, scope);
  record(path.node, path.node, c);
  bool first = true;
  for_each_child(path, [&](const NodePath& cp) {
    if (!ts_node_is_named(cp.node)) return;
    if (!kind_is(cp.node, "for_in_clause")) {
      visit(cp, c, depth + 1);
      return;
    }
    // Loop variables are bound for the whole comprehension.
    bind_targets(field(cp.node, "left"), c, 0, 0);
    std::vector<TSNode> rights;
    // Several children can fill the `right` field, and a lookup by field name would give just one.
    // Separators among them are passed over when visiting.
    for (const FieldChild& fc : children_with_fields(cp.node)) {
      if (fc.field == "right") rights.push_back(fc.node);
    }
    if (!rights.empty()) {
      // The first iterable is evaluated in the enclosing scope.
      if (first) record(rights.front(), rights.back(), scope);
      for (TSNode r : rights) {
        if (ts_node_is_named(r)) visit(NodePath(r, &cp), first ? scope : c, depth + 1);
      }
    }
    first = false;
  });
}

// In `type Pair[T] = tuple[T, T]`, `Pair` is bound in the enclosing scope and `T` in a new one
// that lasts to the end of the statement.
void ScopeBuilder::scope_type_alias(const NodePath& path, std::uint32_t scope, unsigned depth) {
  const TSNode node = path.node;
  const TSNode left = field(node, "left");
  if (is_null(left)) return;
  const std::uint64_t end = ts_node_end_byte(node);
  const TSNode n = first_named(left);
  TSNode type_params{};
  if (is_kind(n, "generic_type")) {
    const TSNode head = first_named(n);
    if (!is_null(head)) bind_name(scope, head, end);
    for (TSNode c : node_named_children(n)) {
      if (kind_is(c, "type_parameter")) {
        type_params = c;
        break;
      }
    }
  } else if (!is_null(n)) {
    bind_name(scope, n, end);
  }
  const std::uint32_t t = enter_type_params(type_params, path, scope, depth);
  const TSNode right = field(node, "right");
  if (!is_null(right)) visit(NodePath(right, &path), t, depth + 1);
}

// Sweeps the ranges with a stack of open ones. A function body 10 to 50 in scope 1 with a lambda
// body 20 to 30 in scope 2 gives (0,0), (10,1), (20,2), (30,1), (50,0). The scopes are moved out
// at the end, so it can be called once.
PythonScopeTable ScopeBuilder::finish() {
  // At equal starts the longer range comes first, so the outer one is opened before the inner. For
  // identical ranges, such as a lambda whose body is a comprehension, the stable sort keeps
  // recording order; a range must therefore be recorded before its contents are visited.
  std::stable_sort(regions_.begin(), regions_.end(), [](const ScopeRegion& a, const ScopeRegion& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });

  PythonScopeTable table;
  auto& out = table.scope_starts;
  out.emplace_back(0, 0);
  const auto emit = [&out](std::uint64_t offset, std::uint32_t scope) {
    // Offsets stay unique: when one range closes where another opens, the later scope replaces the
    // earlier entry.
    if (out.back().first == offset) {
      out.back().second = scope;
    } else {
      out.emplace_back(offset, scope);
    }
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> stack;  // (end, scope)
  // The module entry has an end no range reaches, so there is a scope to return to after each pop.
  stack.emplace_back(std::numeric_limits<std::uint64_t>::max(), 0);
  for (const ScopeRegion& r : regions_) {
    while (stack.size() > 1 && r.start >= stack.back().first) {
      const std::uint64_t closed = stack.back().first;
      stack.pop_back();
      emit(closed, stack.back().second);
    }
    emit(r.start, r.scope);
    stack.emplace_back(r.end, r.scope);
  }
  while (stack.size() > 1) {
    const std::uint64_t closed = stack.back().first;
    stack.pop_back();
    emit(closed, stack.back().second);
  }
  table.scopes = std::move(scopes_);
  return table;
}

}  // namespace

// Takes the last entry that starts at or before the offset. With entries at 20 and 30, offset 29
// belongs to the first and 30 to the second.
std::uint32_t PythonScopeTable::scope_at(std::uint64_t offset) const {
  auto it = std::upper_bound(scope_starts.begin(), scope_starts.end(), offset,
                             [](std::uint64_t b, const auto& entry) { return b < entry.first; });
  if (it == scope_starts.begin()) return 0;
  return std::prev(it)->second;
}

std::optional<PythonScopeTable> build_python_scopes(TSNode root, std::string_view source) {
  // A tree with syntax errors gives no table, and lookups without a table answer 0.
  if (ts_node_is_null(root) || ts_node_has_error(root)) return std::nullopt;
  ScopeBuilder builder(source);
  const NodePath root_path(root);
  builder.visit_children(root_path, 0, 0);
  if (builder.depth_exceeded()) return std::nullopt;
  return builder.finish();
}

// Climbs from the scope at `offset` to the module and returns role bits, or 0 if the name is not
// local. Names of the module itself count as not local.
std::uint32_t python_is_locally_bound(const PythonScopeTable* table, std::string_view name,
                                      std::uint64_t offset) {
  if (name.empty() || table == nullptr || table->scopes.empty()) return 0;
  std::uint32_t s = table->scope_at(offset);
  bool consult_class = true;
  while (s < table->scopes.size()) {
    const PythonScope& sc = table->scopes[s];
    // A class body's names are visible in the body itself and from an annotation scope directly
    // inside it, but not from its methods. `consult_class` tells which kind of scope the climb has
    // just left.
    bool skip = sc.kind == PythonScopeKind::Class && !consult_class;
    if (!skip) {
      if (sc.kind == PythonScopeKind::Module) return 0;
      if (sc.globals.contains(name)) return 0;
      // A nonlocal name belongs to an outer function, so this scope's own bindings are passed over
      // and the climb goes on.
      if (!sc.nonlocals.contains(name)) {
        auto it = sc.bindings.find(name);
        if (it != sc.bindings.end()) {
          // Class bodies run from top to bottom: a use at offset 5 of a name bound at 20 looks
          // further out. In a function the order does not matter.
          if (!(sc.kind == PythonScopeKind::Class && offset < it->second)) {
            if (sc.is_pytest_function && sc.fixture_params.contains(name)) {
              return roles::LOCALLY_BOUND | roles::PYTEST_FIXTURE;
            }
            return roles::LOCALLY_BOUND;
          }
        } else if (sc.imported.contains(name)) {
          return 0;
        }
      }
    }
    if (!sc.parent) return 0;
    consult_class = sc.kind == PythonScopeKind::Annotation;
    s = *sc.parent;
  }
  return 0;
}

std::uint32_t python_is_locally_bound(const std::optional<PythonScopeTable>& table,
                                      std::string_view name, TSNode node) {
  if (!table || ts_node_is_null(node)) return 0;
  return python_is_locally_bound(&*table, name, ts_node_start_byte(node));
}

}  // namespace vossik::plugins::python
