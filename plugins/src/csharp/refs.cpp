// C# references: type names, base lists, invocations, member access chains,
// implicit `this` members, conditional accesses, property patterns and
// generic constraints.
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "csharp/csharp_walker_internal.hpp"

namespace vossik::plugins::csharp {
namespace {

// Types of the standard library and common packages: references to them
// would never resolve inside a project.
constexpr std::array<std::string_view, 180> kFrameworkTypes = {
    "Uri", "Math", "File", "Path", "Type", "Task", "Lazy", "List", "Func", "Byte", "Char", "Guid", "Span",
    "Debug", "Trace", "IList", "Queue", "Stack", "Int32", "Int64", "Tuple", "Array", "XName", "XNode",
    "XText", "Regex", "Match", "Group", "Mutex", "Buffer", "Thread", "Action", "String", "Object", "Double",
    "Single", "Memory", "XCData", "Stream", "JArray", "JToken", "JValue", "Console", "Convert", "Process",
    "HashSet", "Boolean", "Decimal", "DataSet", "DataRow", "XmlNode", "Capture", "JObject", "Monitor",
    "Barrier", "Encoding", "Assembly", "DateTime", "TimeSpan", "Nullable", "DataView", "XElement",
    "XComment", "FileInfo", "EventLog", "TypeInfo", "Volatile", "Directory", "Activator", "AppDomain",
    "Predicate", "EventArgs", "Exception", "Queryable", "DataTable", "XDocument", "XmlReader", "XmlWriter",
    "WebClient", "Stopwatch", "JProperty", "FieldInfo", "EventInfo", "Semaphore", "ThreadPool",
    "Dictionary", "LinkedList", "SortedList", "ValueTuple", "Enumerable", "DataColumn", "XAttribute",
    "XNamespace", "XmlElement", "FileStream", "TextReader", "TextWriter", "HttpClient", "WebRequest",
    "JsonReader", "JsonWriter", "MethodInfo", "MemberInfo", "RegionInfo", "Environment", "IEnumerable",
    "ICollection", "IDictionary", "IEnumerator", "XmlDocument", "XmlNodeList", "HttpContent", "JsonElement",
    "JsonConvert", "Interlocked", "CultureInfo", "BitConverter", "KeyValuePair", "EventHandler",
    "ReadOnlySpan", "DataRelation", "XmlAttribute", "MemoryStream", "StreamReader", "StreamWriter",
    "BinaryReader", "BinaryWriter", "JsonDocument", "PropertyInfo", "BindingFlags", "TimeZoneInfo",
    "IReadOnlyList", "ConcurrentBag", "ImmutableList", "DirectoryInfo", "StringBuilder", "XmlSerializer",
    "ParameterInfo", "SemaphoreSlim", "ImmutableArray", "DateTimeOffset", "ReadOnlyMemory",
    "JsonSerializer", "AutoResetEvent", "ConcurrentQueue", "ConcurrentStack", "FormatException",
    "MatchCollection", "ConstructorInfo", "SortedDictionary", "ImmutableHashSet", "TimeoutException",
    "ManualResetEvent", "NumberFormatInfo", "CancellationToken", "ArgumentException", "OverflowException",
    "BlockingCollection", "AggregateException", "HttpRequestMessage", "PerformanceCounter",
    "DateTimeFormatInfo", "IReadOnlyCollection", "IReadOnlyDictionary", "ImmutableDictionary",
    "HttpResponseMessage", "ConcurrentDictionary", "KeyNotFoundException", "ReaderWriterLockSlim",
    "NotSupportedException", "ArgumentNullException", "DivideByZeroException", "TaskCanceledException",
    "NullReferenceException", "CancellationTokenSource", "NotImplementedException",
    "IndexOutOfRangeException", "InvalidOperationException", "OperationCanceledException",
    "ArgumentOutOfRangeException",
};

constexpr std::array<std::string_view, 20> kBuiltinTypeKeywords = {
    "int",   "var",   "bool",   "byte",  "char",   "uint",   "long",   "void",   "nint",    "sbyte",
    "float", "ulong", "short",  "nuint", "double", "object", "ushort", "string", "decimal", "dynamic",
};

using ViewSet = std::unordered_set<std::string_view>;

// Built once on first use. The set holds views of string literals, which live as long as the
// program, so nothing is copied.
const ViewSet& framework_set() {
  static const ViewSet set(kFrameworkTypes.begin(), kFrameworkTypes.end());
  return set;
}

const ViewSet& keyword_set() {
  static const ViewSet set(kBuiltinTypeKeywords.begin(), kBuiltinTypeKeywords.end());
  return set;
}

// Last filter for names met by the type walk: keywords, framework types and type parameters in
// scope are dropped. Inside `class Box<T>` a use of `T` therefore gives no reference, even if the
// project has a type of that name. The roles are fetched at the push, so callers must set the
// context flags first.
void push_type_ref(ExtractContext& ctx, TSNode node, bool qualified, std::optional<std::string> qualifier) {
  const std::string_view name = ctx.text_of(node);
  if (name.empty() || is_builtin_type_keyword(name) || is_framework_type(name)) return;
  if (scopes_contain_name(cs_state(ctx).type_parameter_scopes, name)) return;
  ctx.push_ref(std::string(name), "type", std::move(qualifier), qualified, node, ctx.type_ref_roles());
}

std::optional<std::string> owned_text(const ExtractContext& ctx, std::optional<TSNode> node) {
  if (!node) return std::nullopt;
  return std::string(ctx.text_of(*node));
}

// Height of a dotted name (`a` 0, `a.b` 1, ...), none when not dotted;
// iterative, for chains past the walk's depth limit.
std::optional<unsigned> dotted_height(TSNode node) {
  // Counts the links while stepping left: `a.b.c` passes two and ends at `a`, giving 2. `this.a`
  // gives none because `this` is not an identifier, and so does a link whose name is generic, as
  // in `a.F<int>.b`.
  unsigned links = 0;
  for (;;) {
    const std::string_view kind = node_kind(node);
    if (kind == "identifier") return links;
    const char* left_field = kind == "member_access_expression" ? "expression"
                             : kind == "qualified_name"         ? "qualifier"
                                                                : nullptr;
    if (left_field == nullptr) return std::nullopt;
    const auto name = child_by_field(node, "name");
    const auto left = child_by_field(node, left_field);
    if (!name || !is_identifier(*name) || !left) return std::nullopt;
    // Each step moves to a child node, so the loop ends at the leftmost part of the chain at the
    // latest.
    node = *left;
    ++links;
  }
}

// The qualifier of a chain link: the object's text when it is a dotted name
// the depth limit still accepts.
std::optional<std::string> dotted_qualifier(const ExtractContext& ctx, std::optional<TSNode> object,
                                            std::optional<unsigned> height) {
  // The height is worked out by the caller, which spares a second walk over the object. A height
  // of 0, a lone identifier, is a valid qualifier.
  if (!object || !height || *height > kMaxWalkDepth) return std::nullopt;
  return std::string(ctx.text_of(*object));
}

// References for one member access chain, leftmost link first. Gives the
// dotted height of `node` so that each link's qualifier test costs O(1):
// a chain of n links is handled in O(n) node steps.
std::optional<unsigned> member_access_refs(ExtractContext& ctx, TSNode node, unsigned depth, bool is_write) {
  // Past the limit no references are pushed, but the height is still computed, so the links nearer
  // the root can judge their own qualifiers correctly.
  if (depth > kMaxWalkDepth) return dotted_height(node);
  const std::string_view kind = node_kind(node);
  if (kind == "identifier") {
    const std::string_view name = ctx.text_of(node);
    // A leftmost name that is not known in scope is taken for a type: `Store.Default` reports
    // "Store", while `s.Name` with a local `s` reports nothing for `s`.
    if (!name.empty() && !is_framework_type(name) && !is_known_name(ctx, name)) {
      ctx.push_ref(std::string(name), "type", std::nullopt, false, node);
    }
    // The height is 0 whether or not a reference was pushed, because it depends on the syntax
    // alone.
    return 0u;
  }
  if (kind == "member_access_expression" || kind == "qualified_name") {
    const bool is_member = kind == "member_access_expression";
    const auto object = child_by_field(node, is_member ? "expression" : "qualifier");
    std::optional<unsigned> object_height;
    // Recursing before the push below gives the left-to-right order. The write flag is false for
    // the object, since `a.b.c = 1` writes `c` and only reads `a.b`.
    if (object) object_height = member_access_refs(ctx, *object, depth + 1, false);
    const auto name_field = child_by_field(node, "name");
    std::optional<unsigned> height;
    // This tests the raw field, before unwrapping, to agree with dotted_height. For `a.F<int>.b`,
    // `F` is still reported, but the chain has no height from there on and `b` gets no qualifier.
    if (object_height && name_field && is_identifier(*name_field)) height = *object_height + 1;
    const auto name_node = unwrap_generic_name(name_field);
    if (!name_node) return height;
    const std::string_view name = ctx.text_of(*name_node);
    if (name.empty()) return height;
    // In `a.b.c` the object `a.b` has height 1, so `c` is pushed with qualifier "a.b". In
    // `Get().x` or `this.x.y` the object has no height, so the last name is pushed without a
    // qualifier.
    if (is_member) {
      // `this.x` is the implicit member access written out: the same "this".
      std::optional<std::string> qualifier = object && kind_is(*object, "this")
                                                 ? std::optional<std::string>("this")
                                                 : dotted_qualifier(ctx, object, object_height);
      ctx.push_ref_record(new_access_ref(name, ctx.span(*name_node), is_write, std::move(qualifier), true));
    } else if (!is_framework_type(name)) {
      // A qualified name stands for a type, not a member, and takes the object's text as it is,
      // with no height test.
      ctx.push_ref(std::string(name), "type", owned_text(ctx, object), true, *name_node);
    }
    return height;
  }
  // A chain may start at a generic type: `Box<Item>.Empty` reports `Box` and `Item` through the
  // type walk. No height is returned, so `Empty` carries no qualifier.
  if (kind == "generic_name") type_refs(ctx, node, 0);
  return std::nullopt;
}

// Compares node identity, not text, which tells apart the roles of equal names: in `f(f)` only the
// first `f` is the "function" field.
bool is_field_of(TSNode parent, std::string_view field, TSNode child) {
  const auto f = child_by_field(parent, field);
  return f && same_node(*f, child);
}

}  // namespace

bool is_framework_type(std::string_view name) {
  // The bounds are the shortest and longest names in the table, "Uri" with 3 characters and
  // "ArgumentOutOfRangeException" with 27. They save hashing for other lengths, and must be
  // widened if a name outside them is added, or it would never match.
  if (name.size() < 3 || name.size() > 27) return false;
  return framework_set().contains(name);
}

bool is_builtin_type_keyword(std::string_view name) { return keyword_set().contains(name); }

// --- type walk

void type_refs(ExtractContext& ctx, TSNode node, unsigned depth) {
  // The depth bounds the recursion on nested types; a part below the limit is left out while its
  // siblings are still walked.
  if (depth > kMaxWalkDepth) return;
  const std::string_view kind = node_kind(node);
  if (kind == "identifier") {
    push_type_ref(ctx, node, false, std::nullopt);
  } else if (kind == "generic_name") {
    // The type itself and its arguments are reported separately: `Dictionary<string, Store>` drops
    // `Dictionary` as a framework type and still reports `Store`.
    for (TSNode c : node_named_children(node)) {
      if (kind_is(c, "identifier")) {
        type_refs(ctx, c, depth + 1);
      } else if (kind_is(c, "type_argument_list")) {
        for (TSNode arg : node_named_children(c)) type_refs(ctx, arg, depth + 1);
      }
    }
  } else if (kind == "qualified_name") {
    const auto qualifier = child_by_field(node, "qualifier");
    if (qualifier) {
      // The left part of `A.B.C` is a namespace or an outer type, so it is walked with the flag
      // off. The inner scope matters: the flag is restored before `C` is pushed. The references
      // come out as `A`, then `B` qualified by "A", then `C` qualified by "A.B".
      ScopedFlag namespace_part(ctx.in_type_position, false);
      type_refs(ctx, *qualifier, depth + 1);
    }
    const auto name = child_by_field(node, "name");
    if (!name) return;
    if (is_identifier(*name)) {
      push_type_ref(ctx, *name, true, owned_text(ctx, qualifier));
    } else if (kind_is(*name, "generic_name")) {
      // `System.ServiceModel.ClientBase<T>` keeps its qualifier, which alone
      // finds a type its file imports no namespace of.
      for (TSNode c : node_named_children(*name)) {
        if (kind_is(c, "identifier")) {
          push_type_ref(ctx, c, true, owned_text(ctx, qualifier));
        } else if (kind_is(c, "type_argument_list")) {
          // Arguments are walked after the flag is restored, so they count as types in their own
          // right, unlike the qualifier.
          for (TSNode arg : node_named_children(c)) type_refs(ctx, arg, depth + 1);
        }
      }
    } else {
      type_refs(ctx, *name, depth + 1);
    }
  } else if (kind == "ref_type" || kind == "array_type" || kind == "scoped_type" || kind == "pointer_type" ||
             kind == "nullable_type" || kind == "function_pointer_type") {
    // A function pointer's own type is its return type, in field "returns".
    auto inner = child_by_field(node, kind == "function_pointer_type" ? "returns" : "type");
    // Where the expected field is absent, the first named child is taken as the wrapped type.
    if (!inner) inner = first_named_child(node);
    if (inner) type_refs(ctx, *inner, depth + 1);
  } else if (kind == "tuple_type") {
    // Only the type field is followed. In `(Store s, Item i)` the names `s` and `i` are
    // identifiers too and would otherwise be reported as types.
    for (TSNode element : node_named_children(node)) {
      if (!kind_is(element, "tuple_element")) continue;
      if (const auto type = child_by_field(element, "type")) type_refs(ctx, *type, depth + 1);
    }
  }
}

// Entry point for a position known to hold a type. An absent node is accepted, so callers can pass
// a field lookup directly, and the earlier flag value returns when the scope ends.
void type_walk(ExtractContext& ctx, std::optional<TSNode> node) {
  if (!node) return;
  ScopedFlag in_type(ctx.in_type_position, true);
  type_refs(ctx, *node, 0);
}

void base_list_refs(ExtractContext& ctx, TSNode declaration) {
  for (TSNode list : node_named_children(declaration)) {
    if (!kind_is(list, "base_list")) continue;
    for (TSNode entry : node_named_children(list)) {
      // Both flags are needed: a base type is a type reference and also a supertype. They cover
      // the whole entry, so in `class A : Repo<Item>` the argument `Item` is walked with them set
      // as well.
      ScopedFlag in_type(ctx.in_type_position, true);
      ScopedFlag in_super(ctx.in_supertype, true);
      type_refs(ctx, entry, 0);
    }
  }
}

void constraint_refs(ExtractContext& ctx, TSNode clause) {
  for (TSNode constraint : node_named_children(clause)) {
    if (!kind_is(constraint, "type_parameter_constraint")) continue;
    if (const auto type = child_by_field(constraint, "type")) {
      type_walk(ctx, type);
    } else {
      // Without a type field the constraint's named children are walked instead; kinds that
      // type_refs does not handle add nothing.
      for (TSNode c : node_named_children(constraint)) type_walk(ctx, c);
    }
  }
}

// --- calls

void invocation_ref(ExtractContext& ctx, TSNode node) {
  const auto function = child_by_field(node, "function");
  if (!function) return;
  const std::string_view kind = node_kind(*function);
  if (kind == "identifier") {
    const std::string_view name = ctx.text_of(*function);
    // `nameof(x)` parses like a call but is a language operator, so it has no target to resolve.
    if (name.empty() || name == "nameof") return;
    ctx.push_ref(std::string(name), "call", std::nullopt, false, *function);
  } else if (kind == "qualified_name") {
    const auto name_node = unwrap_generic_name(child_by_field(*function, "name"));
    if (!name_node) return;
    const std::string_view name = ctx.text_of(*name_node);
    if (name.empty()) return;
    // The reference points at the unwrapped name, so for `A.Run<int>` the text and the position
    // are those of `Run`, without the type arguments.
    ctx.push_ref(std::string(name), "call", owned_text(ctx, child_by_field(*function, "qualifier")), true, *name_node);
  } else if (kind == "member_access_expression") {
    const auto name_node = unwrap_generic_name(child_by_field(*function, "name"));
    if (!name_node) return;
    const std::string_view name = ctx.text_of(*name_node);
    if (name.empty()) return;
    std::optional<std::string> qualifier;
    const auto object = child_by_field(*function, "expression");
    // A simple receiver is kept as written: `store.Save()` gives "store" and `base.Init()` gives
    // "base".
    if (object && (kind_is(*object, "this") || kind_is(*object, "identifier") || kind_is(*object, "base"))) {
      qualifier = std::string(ctx.text_of(*object));
    } else if (object && kind_is(*object, "member_access_expression")) {
      // A field of the object at hand (`this.store.Save()`), which its
      // declared type types.
      const auto inner = child_by_field(*object, "expression");
      const auto member = child_by_field(*object, "name");
      // Exactly one field below `this` is accepted: `this.store.Save()` gives "this.store",
      // whereas `a.b.Save()` is left without a qualifier.
      if (inner && member && kind_is(*inner, "this") && kind_is(*member, "identifier")) {
        const std::string_view text = ctx.text_of(*member);
        if (!text.empty()) qualifier = "this." + std::string(text);
      }
    }
    // The call is pushed even when no qualifier was found, so `Get().Save()` still reports "Save".
    ctx.push_ref(std::string(name), "method_call", std::move(qualifier), false, *name_node);
  }
}

// --- member accesses

void member_access_action(ExtractContext& ctx, const NodePath& path) {
  const NodePath* parent = path.parent;
  // An inner link of a longer chain: the enclosing access already reported
  // it, with the same facts, so it is not reported again.
  if (parent != nullptr && parent->kind() == "member_access_expression" &&
      is_field_of(parent->node, "expression", path.node)) {
    return;
  }
  // A chain is an expression even when the walk reaches it from inside a type position, so the
  // flag is cleared while its links are reported.
  ScopedFlag not_a_type(ctx.in_type_position, false);
  if (parent != nullptr && parent->kind() == "invocation_expression" &&
      is_field_of(parent->node, "function", path.node)) {
    // For `a.b.Save()` only `a.b` is reported as an access; `Save` is left to invocation_ref,
    // which would otherwise have it counted twice.
    if (const auto object = child_by_field(path.node, "expression")) member_access_refs(ctx, *object, 0, false);
    return;
  }
  // The write flag belongs to the outermost link alone; member_access_refs passes false to all
  // links left of it.
  member_access_refs(ctx, path.node, 0, is_assignment_target(path));
}

// Turns a bare name into an access on "this" when a surrounding type declares such a member. It
// relies on the scopes in CSharpState being filled before the name is visited, and the cheap scope
// tests come before those on the parent.
void implicit_member_access(ExtractContext& ctx, const NodePath& path) {
  const std::string_view name = ctx.trimmed_of(path.node);
  if (name.empty()) return;
  CSharpState& st = cs_state(ctx);
  if (!scopes_contain_name(st.member_scopes, name)) return;
  // Locals, parameters and type parameters hide members: with a field `name` and a parameter
  // `name`, the bare `name` means the parameter and is not reported.
  if (scopes_contain_name(st.local_scopes, name) || scopes_contain_name(st.type_parameter_scopes, name)) return;
  const NodePath* parent = path.parent;
  if (parent == nullptr) return;
  const TSNode p = parent->node;
  const std::string_view k = parent->kind();
  // Under these parents the identifier has another role, for instance a type in `nullable_type` or
  // a label in `labeled_statement`, even if a member has the same name. The set is built on the
  // first call that gets this far.
  static const ViewSet kNeverMember = {
      "parameter",          "attribute",           "base_list",          "array_type",
      "generic_name",       "pointer_type",        "tuple_element",      "nullable_type",
      "type_parameter",     "qualified_name",      "using_directive",    "catch_declaration",
      "labeled_statement",  "type_argument_list",  "variable_declarator", "alias_qualified_name",
      "enum_member_declaration", "member_binding_expression",
  };
  if (kNeverMember.contains(k)) return;
  if (k == "invocation_expression") {
    // The name being called is reported by invocation_ref. An identifier elsewhere in the call
    // goes on to the push.
    if (is_field_of(p, "function", path.node)) return;
  } else if (k == "assignment_expression") {
    // In `new P { Name = v }` the `Name` on the left belongs to the object being built, not to
    // `this`.
    if (parent->parent != nullptr && parent->parent->kind() == "initializer_expression") return;
  } else if (k == "member_access_expression") {
    // In `count.Value` the bare `count` may be a member of `this`. In `other.count` it is the name
    // side, which the chain walk reports with its own qualifier.
    if (!is_field_of(p, "expression", path.node)) return;
  } else if (k.ends_with("_declaration")) {
    // The name of a declaration introduces the member and is not a use of it.
    if (is_field_of(p, "name", path.node)) return;
  }
  // The qualifier "this" gives `x` and `this.x` the same form, so both can be matched to the
  // member in one way.
  ctx.push_ref_record(new_access_ref(name, ctx.span(path.node), is_assignment_target(path), "this", true));
}

// Handles the `.b` of `a?.b`. The object is not inside this node, so the qualifier has to come
// from the parent's condition.
void conditional_member_access(ExtractContext& ctx, const NodePath& path) {
  const auto name_node = unwrap_generic_name(child_by_field(path.node, "name"));
  if (!name_node) return;
  const std::string_view name = ctx.text_of(*name_node);
  if (name.empty()) return;
  std::optional<std::string> qualifier;
  bool is_write = false;
  const NodePath* parent = path.parent;
  if (parent != nullptr && parent->kind() == "conditional_access_expression") {
    // `a.b?.c` gives `c` the qualifier "a.b". If the condition is not a dotted name, or the parent
    // is of another kind, the access is still reported, without a qualifier.
    qualifier = dotted_name_text(ctx, child_by_field(parent->node, "condition"));
    // The question is put to the parent, because in an assignment the whole conditional access is
    // the target, not the part after the `?`.
    is_write = is_assignment_target(*parent);
  }
  ctx.push_ref_record(new_access_ref(name, ctx.span(*name_node), is_write, std::move(qualifier), true));
}

// For `x is Store { Name: "a" }` this reports `Name` as an access on "Store". The qualifier is the
// type's name and not the variable `x`, since the pattern itself states the type.
void property_pattern_refs(ExtractContext& ctx, const NodePath& path) {
  const NodePath* parent = path.parent;
  if (parent == nullptr || parent->kind() != "recursive_pattern") return;
  std::optional<TSNode> type;
  // The type is a sibling of the property clause, so it is looked up among the parent's children;
  // the first one of these kinds is taken.
  for (TSNode c : node_named_children(parent->node)) {
    if (kind_is(c, "qualified_name") || kind_is(c, "generic_name") || kind_is(c, "identifier")) {
      type = c;
      break;
    }
  }
  if (!type) return;
  // Only the simple name is kept: `A.Store { Name: "a" }` also gives "Store". With no usable type
  // name nothing is reported.
  const auto type_name = type_base_name(ctx, type);
  if (!type_name || type_name->empty()) return;
  for (TSNode x : csharp_subpattern_names(path.node)) {
    const std::string_view name = ctx.text_of(x);
    if (name.empty()) continue;
    // A pattern only reads the properties it tests, so the write flag is always false.
    ctx.push_ref_record(new_access_ref(name, ctx.span(x), false, *type_name, true));
  }
}

}  // namespace vossik::plugins::csharp
